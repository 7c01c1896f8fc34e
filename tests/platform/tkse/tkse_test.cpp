// TKSE services across processes of one instance: messages, the receiver id 2, flags, names,
// the shared heap and its address check, TRON code, and the qovmsg sender end to end.
#include "platform/tkse/tkse_host.h"
#include "player/gst_msg_commands.h"

#include <filesystem>
#include <tk/tkse.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- children --------------------------------------------------------------------------------

std::vector<pid_t> g_children;

// Runs FN in a child process; its result is the child's exit status. A failed expectation in
// the child makes it exit with 100.
pid_t spawn_child(const std::function<int()> &fn)
{
    // Buffered output would otherwise be copied by the fork and printed by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        // The child inherits the parent's test state, so a failure recorded before the fork also
        // turns its result into 100.
        if (::testing::Test::HasFailure())
            rc = 100;
        fflush(nullptr);
        // Skips the exit handlers and static destructors copied from the parent. Nothing flushes
        // the streams after this, hence the flush just above.
        _exit(rc);
    }
    // TearDown finds children through this list, so a test that stops at a failed assertion leaves
    // none behind.
    if (pid > 0)
        g_children.push_back(pid);
    return pid;
}

// Gives the exit status, 128 plus the signal number for a killed child (SIGKILL gives 137), or -1
// if the wait fails. The pid leaves the list because, once reaped, it may be given to another
// process, which TearDown must not kill.
int reap(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    std::erase(g_children, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A child that has already ended is reaped by this call, and a later reap() of it then returns -1.
// Use it where the child is expected to be alive.
bool still_running(pid_t pid)
{
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == 0;
}

// The 8 bytes of type and size count towards kMsgMax, and SIZE gives the length of the body alone.
struct Msg {
    int32_t type;
    int32_t size;
    uint8_t body[qovtkse::kMsgMax - 8];
};

// FILL covers the whole body whatever SIZE says, so a size that is out of range can be put in the
// header without touching memory past the structure.
Msg make_msg(int32_t type, int32_t size, uint8_t fill = 0)
{
    Msg m{};
    m.type = type;
    m.size = size;
    memset(m.body, fill, sizeof m.body);
    return m;
}

// Sends to RECEIVER until it exists (a child that has not yet reached its receive), 5 s at most.
ER send_when_there(W receiver, const Msg &m)
{
    auto end = Clock::now() + std::chrono::seconds(5);
    ER er;
    // Only E_NOEXS is tried again. Any other result, good or bad, goes back to the caller at once.
    while ((er = tkse_snd_msg(receiver, &m, 0)) == E_NOEXS && Clock::now() < end)
        usleep(2000);
    return er;
}

// A child that takes receiver id 2 (it receives one type-1 message sent to 2) and then runs FN.
pid_t start_service(const std::function<int()> &fn)
{
    // Id 2 falls to the first receiver, so no other live process may hold it when this child
    // starts. Exit status 90 marks a wrong first message.
    pid_t pid = spawn_child([fn] {
        Msg m{};
        if (tkse_rcv_msg(1 << 0, &m, sizeof m, 0) != 1)
            return 90;
        return fn();
    });
    Msg go = make_msg(1, 0);
    // A successful send shows that id 2 has a holder, so the caller may address the service
    // without retrying.
    EXPECT_EQ(send_when_there(qovtkse::kServiceId, go), E_OK);
    return pid;
}

class Tkse : public ::testing::Test {
protected:
    // A child left over from a failed test would go on holding id 2 and take the messages of the
    // next test.
    void TearDown() override
    {
        for (pid_t p : g_children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        g_children.clear();
    }
};

int64_t ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// ---- messages --------------------------------------------------------------------------------

TEST_F(Tkse, MessageWithReplyFlagBetweenProcesses)
{
    W flg = tkse_cre_flg(0, 0);
    ASSERT_GT(flg, 0);
    // Allocated before the fork and in the shared heap, so what the child stores there is visible
    // here, unlike a write to ordinary memory.
    auto *result = static_cast<int32_t *>(Smalloc(sizeof(int32_t)));
    ASSERT_NE(result, nullptr);
    *result = 0;

    pid_t child = spawn_child([] {
        Msg m{};
        // Bit n of the mask stands for type n + 1, so 1 << 24 selects type 25. The call returns
        // the type of the message it took.
        ER er = tkse_rcv_msg(1 << 24, &m, sizeof m, 0);
        EXPECT_EQ(er, 25);
        EXPECT_EQ(m.type, 25);
        EXPECT_EQ(m.size, 512);
        // The body begins with three 32-bit words: the result address, the flag id and the pattern
        // to set.
        int32_t addr, id, ptn;
        memcpy(&addr, m.body, 4);
        memcpy(&id, m.body + 4, 4);
        memcpy(&ptn, m.body + 8, 4);
        EXPECT_EQ(m.body[511], 0x5a);
        EXPECT_TRUE(tkse_chk_addr(static_cast<uintptr_t>(addr), 4, 4));
        *reinterpret_cast<int32_t *>(static_cast<uintptr_t>(addr)) = 1234;
        // The flag is set after the result is stored, so the woken parent can read the value
        // without any other locking.
        EXPECT_EQ(tkse_set_flg(id, static_cast<UW>(ptn)), E_OK);
        // Blocks until the second message comes.
        er = tkse_rcv_msg(1 << 24, &m, sizeof m, 0);
        EXPECT_EQ(er, 25);
        return m.body[0] == 7 ? 0 : 1;
    });
    Msg m = make_msg(25, 512);
    // The address travels as a signed 32-bit value and is widened again in the child, so on a
    // 64-bit host it survives only if the block lies below 2 GiB.
    int32_t addr = static_cast<int32_t>(reinterpret_cast<uintptr_t>(result));
    int32_t id = flg, ptn = 0x40;
    memcpy(m.body, &addr, 4);
    memcpy(m.body + 4, &id, 4);
    memcpy(m.body + 8, &ptn, 4);
    m.body[511] = 0x5a;
    ASSERT_EQ(send_when_there(qovtkse::kServiceId, m), E_OK);
    UW seen = 0;
    ASSERT_EQ(tkse_wai_flg(flg, 0x40, TWF_ORW | TWF_CLR, &seen, 5000), E_OK);
    EXPECT_EQ(seen, 0x40u);
    EXPECT_EQ(*result, 1234);

    // Gives the child time to enter its second receive, where it must stay blocked since nothing
    // else has been sent.
    usleep(200 * 1000);
    EXPECT_TRUE(still_running(child)) << "the receive returned without a message";
    Msg second = make_msg(25, 512);
    second.body[0] = 7;
    ASSERT_EQ(tkse_snd_msg(qovtkse::kServiceId, &second, 0), E_OK);
    EXPECT_EQ(reap(child), 0);
    Sfree(result);
    EXPECT_EQ(tkse_del_flg(flg), E_OK);
}

TEST_F(Tkse, ReceiverId2RuleAndDeadHolders)
{
    // One pipe serves both children in turn: each writes its id and the parent reads it before
    // going on.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // First receiver takes id 2 and says what tkse_get_pid returns there.
    pid_t first = start_service([fds] {
        W id = tkse_get_pid();
        EXPECT_EQ(write(fds[1], &id, sizeof id), static_cast<ssize_t>(sizeof id));
        Msg m{};
        tkse_rcv_msg(MM_ALL, &m, sizeof m, 0); // holds id 2 until killed
        return 0;
    });
    W id = 0;
    ASSERT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    EXPECT_EQ(id, 2);

    // Another receiver keeps its host pid as id; its messages do not go to id 2.
    pid_t other = spawn_child([fds] {
        // This child calls the receive directly rather than through start_service, because id 2 is
        // still held by the first one.
        Msg m{};
        ER er = tkse_rcv_msg(1 << 2, &m, sizeof m, 0);
        W me = tkse_get_pid();
        EXPECT_EQ(write(fds[1], &me, sizeof me), static_cast<ssize_t>(sizeof me));
        return er == 3 ? 0 : 1;
    });
    Msg m3 = make_msg(3, 4);
    // The pid from fork serves as the receiver id, so a successful send already shows that the
    // mailbox is under the host pid.
    ASSERT_EQ(send_when_there(other, m3), E_OK);
    ASSERT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    EXPECT_EQ(id, other);
    EXPECT_EQ(reap(other), 0);
    EXPECT_EQ(tkse_snd_msg(other, &m3, 0), E_NOEXS);

    // Killed while waiting: seen dead at once, even before it is reaped.
    kill(first, SIGKILL);
    Msg m = make_msg(5, 0);
    auto t0 = Clock::now();
    // SIGKILL does not act at the moment kill() returns. Sends may still succeed for a short
    // while, so the loop goes on until the holder is seen dead, 5 s at most.
    while (tkse_snd_msg(2, &m, 0) == E_OK && ms_since(t0) < 5000)
        usleep(1000);
    EXPECT_EQ(tkse_snd_msg(2, &m, 0), E_NOEXS);
    // The host pid must fail as well, since both ids stood for the same dead receiver.
    EXPECT_EQ(tkse_snd_msg(first, &m, 0), E_NOEXS);
    reap(first);

    // The next receiver takes id 2 over; its host pid reaches the same mailbox.
    pid_t second = start_service([] {
        Msg r{};
        EXPECT_EQ(tkse_get_pid(), 2);
        EXPECT_EQ(tkse_rcv_msg(1 << 5, &r, sizeof r, 0), 6);
        EXPECT_EQ(r.body[0], 0x11);
        return 0;
    });
    Msg m6 = make_msg(6, 1, 0x11);
    // The parent uses the host pid although the child sees itself as 2, so both ids have to lead
    // to one queue.
    EXPECT_EQ(tkse_snd_msg(second, &m6, 0), E_OK);
    EXPECT_EQ(reap(second), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Tkse, SelectiveReceiveAndClear)
{
    // The child is both sender and receiver, which fixes the order of the queue without any
    // timing.
    pid_t child = spawn_child([] {
        W me = tkse_get_pid();
        auto send = [me](int32_t type, uint8_t tag) {
            Msg m = make_msg(type, 1, tag);
            EXPECT_EQ(tkse_snd_msg(me, &m, 0), E_OK);
        };
        // Packs type and tag into one number: 25002 is the type-25 message with tag 2. An error
        // code, being negative, cannot match an expected value.
        auto next = [](W mask) {
            Msg m{};
            ER er = tkse_rcv_msg(mask, &m, sizeof m, 0);
            return er * 1000 + m.body[0];
        };
        // The oldest message of a masked type comes first; others wait their turn.
        send(1, 1);
        send(25, 2);
        send(3, 3);
        send(25, 4);
        EXPECT_EQ(next(1 << 24), 25002);
        // Left in the queue are types 1, 3 and 25. The mask admits the last two, and type 3 was
        // sent before the second type 25.
        EXPECT_EQ(next((1 << 2) | (1 << 24)), 3003);
        // What the service does after a malformed message: every queued type-25 message goes.
        send(25, 5);
        send(2, 6);
        // Tags 4 and 5 are the type-25 messages still queued, hence a count of 2. Types 1 and 2
        // stay and are received further down.
        EXPECT_EQ(tkse_clr_msg(1 << 24, MM_ALL), 2);
        send(25, 7);
        EXPECT_EQ(next(1 << 24), 25007);
        EXPECT_EQ(next(MM_ALL), 1001);
        EXPECT_EQ(next(MM_ALL), 2006);
        // Only up to the last message of a LAST_MASK type.
        send(25, 8);
        send(4, 9);
        send(25, 10);
        // The queue is 25, 4, 25. Clearing stops at the type-4 message, so tag 8 goes and tag 10,
        // which is behind it, stays.
        EXPECT_EQ(tkse_clr_msg(1 << 24, 1 << 3), 1);
        EXPECT_EQ(tkse_clr_msg(1 << 24, 1 << 10), 0); // no type 11 queued: nothing goes
        EXPECT_EQ(next(MM_ALL), 4009);
        EXPECT_EQ(next(MM_ALL), 25010);
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
}

TEST_F(Tkse, MessageLimitsAndTruncation)
{
    // Reaped before its pid is used, so the pid stands for a receiver that does not exist.
    pid_t gone = spawn_child([] { return 0; });
    reap(gone);
    pid_t child = spawn_child([gone] {
        W me = tkse_get_pid();
        // The largest body is what kMsgMax leaves after the 8-byte header.
        constexpr int32_t kMaxBody = static_cast<int32_t>(qovtkse::kMsgMax - 8);
        // The accepted types run from 1 to 31, one for each bit of a positive mask. Ids of 0 and
        // below are E_ID, while a well-formed id without a receiver is E_NOEXS. Only the last row
        // puts a message in the queue.
        struct Case {
            int32_t type, size;
            W to;
            ER want;
        } cases[] = {
            {0, 0, me, E_PAR},          {32, 0, me, E_PAR},          {-1, 0, me, E_PAR},
            {25, -1, me, E_PAR},        {25, kMaxBody + 1, me, E_PAR}, {25, INT32_MAX, me, E_PAR},
            {25, 0, 0, E_ID},           {25, 0, -7, E_ID},           {25, 0, gone, E_NOEXS},
            {31, kMaxBody, me, E_OK},
        };
        for (auto &c : cases) {
            Msg m = make_msg(c.type, c.size, 0x33);
            EXPECT_EQ(tkse_snd_msg(c.to, &m, 0), c.want) << "type " << c.type << " size " << c.size;
        }
        EXPECT_EQ(tkse_snd_msg(me, nullptr, 0), E_PAR);
        Msg big{};
        // Getting type 31 first shows that none of the refused messages was queued.
        ER er = tkse_rcv_msg(MM_ALL, &big, sizeof big, 0);
        EXPECT_EQ(er, 31);
        EXPECT_EQ(big.size, kMaxBody);
        EXPECT_EQ(big.body[kMaxBody - 1], 0x33);

        // A buffer smaller than the message: what fits, and the type with kRcvTruncated.
        Msg m = make_msg(25, 512, 0x44);
        EXPECT_EQ(tkse_snd_msg(me, &m, 0), E_OK);
        // 20 bytes take the header and the first 12 bytes of the body, so small[19] is the last
        // body byte that fits.
        uint8_t small[20];
        memset(small, 0, sizeof small);
        er = tkse_rcv_msg(MM_ALL, small, sizeof small, 0);
        EXPECT_EQ(er, 25 | qovtkse::kRcvTruncated);
        int32_t size;
        memcpy(&size, small + 4, 4);
        // The header keeps the full length, from which a receiver can tell how much was cut off.
        EXPECT_EQ(size, 512);
        EXPECT_EQ(small[19], 0x44);
        // Bad receive parameters.
        EXPECT_EQ(tkse_rcv_msg(MM_ALL, small, 7, 0), E_PAR);
        EXPECT_EQ(tkse_rcv_msg(0, small, sizeof small, 0), E_PAR);
        EXPECT_EQ(tkse_rcv_msg(MM_ALL, nullptr, 520, 0), E_PAR);
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
}

TEST_F(Tkse, FullMailboxMakesTheSenderWait)
{
    // UP carries the receiver's id to the parent, and DOWN tells the receiver that the queue is
    // full.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t rcv = spawn_child([up, down] {
        // The parent sends as soon as it has this id and does not retry, so the mailbox has to
        // exist before the child's first receive.
        W me = tkse_get_pid();
        EXPECT_EQ(write(up[1], &me, sizeof me), static_cast<ssize_t>(sizeof me));
        char c;
        EXPECT_EQ(read(down[0], &c, 1), 1); // the sender has filled the mailbox
        // Keeps the queue full long enough for the parent to start its extra send and be held up
        // in it.
        usleep(200 * 1000);
        Msg m{};
        // Runs one past the queue depth, to take the message whose sender had to wait. It must
        // come last, so waiting does not upset the order.
        for (int i = 0; i <= qovtkse::kQueueDepth; i++) {
            EXPECT_EQ(tkse_rcv_msg(MM_ALL, &m, sizeof m, 0), 1);
            EXPECT_EQ(m.body[0], i & 0xff);
        }
        return 0;
    });
    W id = 0;
    ASSERT_EQ(read(up[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    for (int i = 0; i < qovtkse::kQueueDepth; i++) {
        Msg m = make_msg(1, 1, static_cast<uint8_t>(i));
        ASSERT_EQ(tkse_snd_msg(id, &m, 0), E_OK);
    }
    ASSERT_EQ(write(down[1], "x", 1), 1);
    auto t0 = Clock::now();
    Msg last = make_msg(1, 1, qovtkse::kQueueDepth);
    EXPECT_EQ(tkse_snd_msg(id, &last, 0), E_OK);
    // The bound is below the receiver's 200 ms because the clock starts only after the byte is
    // written, when part of the pause may be over.
    EXPECT_GE(ms_since(t0), 150);
    EXPECT_EQ(reap(rcv), 0);
    for (int fd : {up[0], up[1], down[0], down[1]})
        close(fd);
}

// A bounded send gives up on a mailbox that stays full; one with room takes the message at once.
TEST_F(Tkse, BoundedSendToAFullMailbox)
{
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t rcv = spawn_child([up] {
        W me = tkse_get_pid();
        EXPECT_EQ(write(up[1], &me, sizeof me), static_cast<ssize_t>(sizeof me));
        pause(); // receives nothing
        return 0;
    });
    W id = 0;
    ASSERT_EQ(read(up[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    Msg m = make_msg(1, 1);
    for (int i = 0; i < qovtkse::kQueueDepth; i++)
        ASSERT_EQ(qovtkse::snd_msg_tmo(id, &m, 1000), E_OK) << i;
    auto t0 = Clock::now();
    EXPECT_EQ(qovtkse::snd_msg_tmo(id, &m, TMO_POL), E_TMOUT);
    EXPECT_LT(ms_since(t0), 50);
    t0 = Clock::now();
    EXPECT_EQ(qovtkse::snd_msg_tmo(id, &m, 250), E_TMOUT);
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(qovtkse::snd_msg_tmo(id, &m, -2), E_PAR);
    kill(rcv, SIGKILL);
    reap(rcv);
    EXPECT_EQ(qovtkse::snd_msg_tmo(id, &m, 250), E_NOEXS);
    close(up[0]);
    close(up[1]);
}

// ---- event flags -----------------------------------------------------------------------------

TEST_F(Tkse, FlagWaitModes)
{
    // AFTER is the pattern left when the wait is over. With TWF_CLR the whole pattern goes, not
    // just the awaited bits: 0x7 waited on with 0x5 leaves 0 rather than 0x2. SEEN still reports
    // the pattern as it was before clearing.
    struct Case {
        UW init, wait;
        W mode;
        ER want;
        UW after;
    } cases[] = {
        {0x3, 0x1, TWF_ORW, E_OK, 0x3},
        {0x3, 0x5, TWF_ORW, E_OK, 0x3},
        {0x3, 0x5, TWF_ANDW, E_TMOUT, 0x3},
        {0x7, 0x5, TWF_ANDW, E_OK, 0x7},
        {0x7, 0x5, TWF_ANDW | TWF_CLR, E_OK, 0x0},
        {0x4, 0x6, TWF_ORW | TWF_CLR, E_OK, 0x0},
        {0x0, 0x1, TWF_ORW | TWF_CLR, E_TMOUT, 0x0},
    };
    for (auto &c : cases) {
        W f = tkse_cre_flg(c.init, 0);
        ASSERT_GT(f, 0);
        UW seen = 0xdead;
        // TMO_POL tests the flag once without waiting, so the rows that cannot be satisfied return
        // E_TMOUT at once.
        EXPECT_EQ(tkse_wai_flg(f, c.wait, c.mode, &seen, TMO_POL), c.want) << c.init << " " << c.wait;
        if (c.want == E_OK) {
            EXPECT_EQ(seen, c.init);
        }
        UW now = 0;
        // Reads the pattern through a poll for any bit, without TWF_CLR so that it changes
        // nothing. An empty pattern cannot satisfy it, so E_TMOUT stands for 0.
        EXPECT_EQ(tkse_wai_flg(f, 0xffffffffu, TWF_ORW, &now, TMO_POL), c.after ? E_OK : E_TMOUT);
        if (c.after) {
            EXPECT_EQ(now, c.after);
        }
        EXPECT_EQ(tkse_del_flg(f), E_OK);
    }
    // Time-out, pattern clearing (bits of CLRPTN are kept) and bad calls.
    W f = tkse_cre_flg(0x0f, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(tkse_wai_flg(f, 0x10, TWF_ORW, nullptr, 100), E_TMOUT);
    EXPECT_GE(ms_since(t0), 100);
    EXPECT_EQ(tkse_clr_flg(f, ~0x2u), E_OK);
    UW seen = 0;
    EXPECT_EQ(tkse_wai_flg(f, 0xff, TWF_ORW, &seen, TMO_POL), E_OK);
    // 0x0f and ~0x02 leave 0x0d, so only the bit that is zero in the argument was cleared.
    EXPECT_EQ(seen, 0x0du);
    EXPECT_EQ(tkse_wai_flg(f, 0, TWF_ORW, &seen, TMO_POL), E_PAR);
    // 0x4 alone is not an accepted mode, and the next line's -2 is a negative time other than
    // TMO_FEVR.
    EXPECT_EQ(tkse_wai_flg(f, 1, 0x4, &seen, TMO_POL), E_PAR);
    EXPECT_EQ(tkse_wai_flg(f, 1, TWF_ORW, &seen, -2), E_PAR);
    EXPECT_EQ(tkse_del_flg(f), E_OK);
    // All three are positive numbers without a flag behind them, the first because it was just
    // deleted, and give E_NOEXS. Zero and negative numbers are refused as ids with E_ID.
    for (W bad : {f, f + 256, 12345}) {
        EXPECT_EQ(tkse_set_flg(bad, 1), E_NOEXS);
        EXPECT_EQ(tkse_clr_flg(bad, 0), E_NOEXS);
        EXPECT_EQ(tkse_del_flg(bad), E_NOEXS);
        EXPECT_EQ(tkse_wai_flg(bad, 1, TWF_ORW, &seen, TMO_POL), E_NOEXS);
    }
    EXPECT_EQ(tkse_set_flg(0, 1), E_ID);
    EXPECT_EQ(tkse_set_flg(-5, 1), E_ID);
}

TEST_F(Tkse, FlagWaitAcrossProcesses)
{
    W f = tkse_cre_flg(0, 0);
    ASSERT_GT(f, 0);
    pid_t waiter = spawn_child([f] {
        UW seen = 0;
        EXPECT_EQ(tkse_wai_flg(f, 0x6, TWF_ANDW | TWF_CLR, &seen, TMO_FEVR), E_OK);
        EXPECT_EQ(seen, 0x6u);
        // Deleted while waiting.
        EXPECT_EQ(tkse_wai_flg(f, 0x1, TWF_ORW, &seen, TMO_FEVR), E_NOEXS);
        return 0;
    });
    // Lets the waiter block first, so that the next call is a change of the flag during the wait
    // and not its starting pattern.
    usleep(50 * 1000);
    EXPECT_EQ(tkse_set_flg(f, 0x2), E_OK);
    usleep(50 * 1000);
    EXPECT_TRUE(still_running(waiter)) << "AND wait satisfied by one bit";
    EXPECT_EQ(tkse_set_flg(f, 0x4), E_OK);
    auto t0 = Clock::now();
    UW seen = 1;
    // The waiter clears the flag when it wakes. The poll succeeds as long as bits are left, so
    // this loop waits for that clearing, 5 s at most.
    while (tkse_wai_flg(f, 0xffffffffu, TWF_ORW, &seen, TMO_POL) == E_OK && ms_since(t0) < 5000)
        usleep(1000);
    EXPECT_EQ(tkse_wai_flg(f, 0xffffffffu, TWF_ORW, &seen, TMO_POL), E_TMOUT) << "not cleared";
    // Time for the waiter to enter its second wait, so that the deletion finds it blocked.
    usleep(50 * 1000);
    EXPECT_EQ(tkse_del_flg(f), E_OK);
    EXPECT_EQ(reap(waiter), 0);
}

// ---- names -----------------------------------------------------------------------------------

std::vector<TC> tc(const char *s)
{
    // One element for each byte and one for the terminator is enough, since a character takes at
    // least one byte in EUC.
    std::vector<TC> v(strlen(s) + 1);
    EXPECT_GE(eucstotcs(v.data(), s), 0);
    return v;
}

TEST_F(Tkse, GlobalNames)
{
    auto a = tc("tkse-test-a");
    W v = 0;
    ASSERT_EQ(tkse_cre_nam(a.data(), 42, 0), E_OK);
    // The second value must not replace the first; the lookup below still finds 42.
    EXPECT_EQ(tkse_cre_nam(a.data(), 43, 0), E_OBJ);
    EXPECT_EQ(tkse_get_nam(a.data(), &v), E_OK);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(tkse_get_nam(a.data(), nullptr), E_PAR);
    EXPECT_EQ(tkse_del_nam(a.data()), E_OK);
    EXPECT_EQ(tkse_get_nam(a.data(), &v), E_NOEXS);
    EXPECT_EQ(tkse_del_nam(a.data()), E_NOEXS);

    // Length: 255 characters are a name, 256 and none are not.
    std::vector<TC> longest(256, 'n'), too_long(257, 'n'), empty(1, 0);
    // The terminator takes the last element, which leaves 255 characters here and 256 in the
    // longer one.
    longest[255] = 0;
    too_long[256] = 0;
    EXPECT_EQ(tkse_cre_nam(longest.data(), 1, 0), E_OK);
    EXPECT_EQ(tkse_get_nam(longest.data(), &v), E_OK);
    // A comparison that stopped short of the 255th character would still find the name.
    longest[254] = 'm'; // differs in the last character
    EXPECT_EQ(tkse_get_nam(longest.data(), &v), E_NOEXS);
    longest[254] = 'n';
    EXPECT_EQ(tkse_del_nam(longest.data()), E_OK);
    EXPECT_EQ(tkse_cre_nam(too_long.data(), 1, 0), E_PAR);
    EXPECT_EQ(tkse_get_nam(too_long.data(), &v), E_PAR);
    EXPECT_EQ(tkse_cre_nam(empty.data(), 1, 0), E_PAR);
    EXPECT_EQ(tkse_cre_nam(nullptr, 1, 0), E_PAR);

    // A name tied to its creator (the service's option word) goes with it; one without stays.
    auto tied = tc("tkse-test-tied"), kept = tc("tkse-test-kept");
    // This name outlives its creator, so an interrupted run could have left it behind. The result
    // does not matter, as the name is usually absent.
    tkse_del_nam(kept.data());
    // Capturing by reference works across the fork because the child has its own copy of the
    // parent's stack.
    pid_t child = spawn_child([&] {
        EXPECT_EQ(tkse_cre_nam(tied.data(), getpid(), 0x01000006), E_OK);
        EXPECT_EQ(tkse_cre_nam(kept.data(), 7, 0), E_OK);
        return 0;
    });
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(tkse_get_nam(tied.data(), &v), E_NOEXS);
    // The name is free again after its creator's death. This time the creator is the test process,
    // which is alive, so the lookup finds it.
    EXPECT_EQ(tkse_cre_nam(tied.data(), 5, 0x01000006), E_OK);
    EXPECT_EQ(tkse_get_nam(tied.data(), &v), E_OK);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(tkse_get_nam(kept.data(), &v), E_OK);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(tkse_del_nam(tied.data()), E_OK);
    EXPECT_EQ(tkse_del_nam(kept.data()), E_OK);
}

// ---- shared heap -----------------------------------------------------------------------------

// Id 2 goes with the service program, not with a name: a process of another program that
// registers the service's name (or any other) leaves id 2 with the receiver that holds it.
TEST_F(Tkse, NamesDoNotTakeId2)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t foreign = start_service([fds] {
        Msg m{};
        for (;;) {
            ER er = tkse_rcv_msg(MM_ALL, &m, sizeof m, 0);
            W me = tkse_get_pid();
            int32_t report[2] = {er, me};
            EXPECT_EQ(write(fds[1], report, sizeof report), static_cast<ssize_t>(sizeof report));
        }
        return 0;
    });
    Msg m7 = make_msg(7, 0);
    ASSERT_EQ(tkse_snd_msg(2, &m7, 0), E_OK);
    int32_t report[2] = {};
    ASSERT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report[0], 7);
    EXPECT_EQ(report[1], 2) << "the foreign receiver holds id 2 while there is no service";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t named = spawn_child([ready] {
        W ids[2] = {};
        auto other = tc("not-the-service");
        EXPECT_EQ(tkse_cre_nam(other.data(), getpid(), 0x01000006), E_OK);
        ids[0] = tkse_get_pid();
        auto name = tc(qovtkse::kServiceName);
        EXPECT_EQ(tkse_cre_nam(name.data(), getpid(), 0x01000006), E_OK);
        ids[1] = tkse_get_pid();
        EXPECT_EQ(write(ready[1], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
        return 0;
    });
    W ids[2] = {};
    ASSERT_EQ(read(ready[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    EXPECT_EQ(ids[0], named);
    EXPECT_EQ(ids[1], named) << "the service's name took id 2";
    EXPECT_EQ(reap(named), 0);
    Msg m8 = make_msg(8, 0);
    ASSERT_EQ(tkse_snd_msg(2, &m8, 0), E_OK);
    ASSERT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report[0], 8);
    EXPECT_EQ(report[1], 2);
    EXPECT_EQ(tkse_snd_msg(foreign, &m7, 0), E_OK);
    for (int fd : {fds[0], fds[1], ready[0], ready[1]})
        close(fd);
}

TEST_F(Tkse, ResultAddressCheck)
{
    // The table below counts on Q directly following P, each with a 16-byte header in front.
    auto *p = static_cast<uint8_t *>(Smalloc(16));
    ASSERT_NE(p, nullptr);
    auto *q = static_cast<uint8_t *>(Smalloc(16)); // a used neighbour after p
    ASSERT_NE(q, nullptr);
    auto a = reinterpret_cast<uintptr_t>(p);
    int on_stack = 0;
    auto *on_heap = static_cast<int *>(malloc(sizeof(int)));
    uintptr_t lo = qovtkse::heap_begin(), hi = qovtkse::heap_end();
    // A range passes only if it lies wholly inside one block in use and its address is a multiple
    // of ALIGN, where 0 asks for no alignment. With SIZE_MAX the sum of address and size wraps to
    // a - 1, so a plain comparison of the end would accept it.
    struct Case {
        const char *what;
        uintptr_t addr;
        size_t size, align;
        int want;
    } cases[] = {
        {"block start", a, 4, 4, 1},
        {"last word of block", a + 12, 4, 4, 1},
        {"whole block", a, 16, 16, 1},
        {"odd address, no alignment asked", a + 3, 4, 0, 1},
        {"misaligned", a + 2, 4, 4, 0},
        {"straddles block end", a + 14, 4, 2, 0},
        {"into the next block's header", a + 16, 4, 4, 0},
        {"block header", a - 16, 4, 4, 0},
        {"size 0", a, 0, 4, 0},
        {"size wraps around", a, SIZE_MAX, 1, 0},
        {"heap start (a header)", lo, 4, 4, 0},
        {"straddles heap end", hi - 2, 4, 1, 0},
        {"at heap end", hi, 4, 4, 0},
        {"free heap memory", hi - 64, 4, 4, 0},
        {"tables before the heap", lo - 4096, 4, 4, 0},
        {"process stack", reinterpret_cast<uintptr_t>(&on_stack), 4, 4, 0},
        {"process heap", reinterpret_cast<uintptr_t>(on_heap), 4, 4, 0},
        {"null", 0, 4, 4, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(tkse_chk_addr(c.addr, c.size, c.align), c.want) << c.what;
    Sfree(p);
    // The address is still within the heap, so the answer has to come from the state of the block
    // and not from the range alone.
    EXPECT_FALSE(tkse_chk_addr(a, 4, 4)) << "freed block";
    EXPECT_TRUE(tkse_chk_addr(reinterpret_cast<uintptr_t>(q), 4, 4));
    Sfree(q);
    free(on_heap);
}

TEST_F(Tkse, SharedHeapAcrossProcessesAndReuse)
{
    EXPECT_EQ(Smalloc(0), nullptr);
    // A block as large as the whole heap leaves no room for its header.
    EXPECT_EQ(Smalloc(qovtkse::heap_end() - qovtkse::heap_begin()), nullptr);
    auto *v = static_cast<int32_t *>(Smalloc(8));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 16, 0u);
    v[0] = 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pointer is used unchanged, because the shared heap is mapped before the fork and stays
    // at the same address in the child.
    pid_t child = spawn_child([v, fds] {
        // Same address in the child; a block from the child is seen by the parent too.
        v[1] = v[0] + 1;
        auto *w = static_cast<int32_t *>(Smalloc(4));
        EXPECT_NE(w, nullptr);
        *w = 99;
        EXPECT_EQ(write(fds[1], &w, sizeof w), static_cast<ssize_t>(sizeof w));
        return 0;
    });
    // Reaping before reading the pipe cannot lock up: one pointer fits in the pipe's buffer, so
    // the child's write does not wait for a reader.
    EXPECT_EQ(reap(child), 0);
    int32_t *w = nullptr;
    ASSERT_EQ(read(fds[0], &w, sizeof w), static_cast<ssize_t>(sizeof w));
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(v[1], 2);
    ASSERT_TRUE(tkse_chk_addr(reinterpret_cast<uintptr_t>(w), 4, 4));
    EXPECT_EQ(*w, 99);
    Sfree(w);

    // Freed blocks merge: after freeing many small ones, most of the heap comes in one piece.
    Sfree(v);
    // The sizes run from 1 to 200 bytes and repeat, so the free pieces differ in length.
    std::vector<void *> blocks;
    for (int i = 0; i < 1000; i++)
        blocks.push_back(Smalloc(1 + i % 200));
    // Freeing every second block first leaves holes between blocks in use. Each block of the next
    // loop then has to merge with free neighbours on both sides.
    for (size_t i = 0; i < blocks.size(); i += 2)
        Sfree(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
        Sfree(blocks[i]);
    // Three quarters of the heap can be had only if the pieces have become one again.
    size_t big = (qovtkse::heap_end() - qovtkse::heap_begin()) * 3 / 4;
    void *b = Smalloc(big);
    EXPECT_NE(b, nullptr);
    EXPECT_TRUE(tkse_chk_addr(reinterpret_cast<uintptr_t>(b) + big - 4, 4, 4));
    int x = 0;
    Sfree(&x);      // not a block: ignored
    Sfree(static_cast<uint8_t *>(b) + 16); // inside a block: ignored, the block stays
    EXPECT_TRUE(tkse_chk_addr(reinterpret_cast<uintptr_t>(b), 4, 4));
    Sfree(b);
}

// ---- TRON code -------------------------------------------------------------------------------

TEST(TkseTcode, EucToTronCode)
{
    // For a row with E_PAR, WANT holds what was converted before the bad byte. A two-byte
    // character loses the top bit of both bytes, so a4 a2 becomes 0x2422, while 8e b1 becomes the
    // single value 0xb1.
    struct Case {
        const char *euc;
        W count;
        std::vector<TC> want;
    } cases[] = {
        {"", 0, {}},
        {"qovplay", 7, {'q', 'o', 'v', 'p', 'l', 'a', 'y'}},
        {"\x01\x7f", 2, {0x01, 0x7f}},
        {"\xa4\xa2", 1, {0x2422}},                      // hiragana a
        {"\xb4\xc1\xbb\xfa", 2, {0x3441, 0x3b7a}},      // kanji
        {"\xa1\xa1\xfe\xfe", 2, {0x2121, 0x7e7e}},      // range ends
        {"\x8e\xb1\x8e\xa1\x8e\xdf", 3, {0xb1, 0xa1, 0xdf}}, // half-width kana
        {"a\xa4\xa2z", 3, {'a', 0x2422, 'z'}},
        {"\xa4", E_PAR, {}},                            // truncated
        {"ab\xa4\x41", E_PAR, {'a', 'b'}},               // bad trail byte
        {"\xa4\xff", E_PAR, {}},
        {"\x8e\xe0", E_PAR, {}},                         // not a half-width kana
        {"\x8e", E_PAR, {}},
        {"\x8f\xa1\xa1", E_PAR, {}},                     // JIS X 0212
        {"\x80", E_PAR, {}},
        {"\xa0\xa1", E_PAR, {}},
        {"\xff", E_PAR, {}},
    };
    for (auto &c : cases) {
        TC out[16];
        // Filled with a value no row expects, so an element the function did not write, the
        // terminator included, cannot pass by luck.
        for (auto &t : out)
            t = 0xffff;
        EXPECT_EQ(eucstotcs(out, c.euc), c.count) << c.euc;
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(out[i], c.want[i]) << c.euc << " at " << i;
        // Checked on errors as well: "ab" followed by a bad pair must leave a, b and 0.
        EXPECT_EQ(out[c.want.size()], 0) << c.euc << ": not terminated";
    }
    TC out[4];
    EXPECT_EQ(eucstotcs(out, nullptr), E_PAR);
    EXPECT_EQ(eucstotcs(nullptr, "a"), E_PAR);
}

// ---- task delay ------------------------------------------------------------------------------

TEST_F(Tkse, DelayAndSleep)
{
    auto t0 = Clock::now();
    EXPECT_EQ(tkse_dly_tsk(60), E_OK);
    EXPECT_GE(ms_since(t0), 60);
    EXPECT_EQ(tkse_dly_tsk(-1), E_PAR);
    t0 = Clock::now();
    // Nobody wakes the sleeper, so running out of time is the normal end here. The delay above
    // reports the same passing of time as E_OK.
    EXPECT_EQ(tkse_slp_tsk(60), E_TMOUT);
    EXPECT_GE(ms_since(t0), 60);
    EXPECT_EQ(tkse_slp_tsk(TMO_POL), E_TMOUT);
    EXPECT_EQ(tkse_slp_tsk(-2), E_PAR);
}

// ---- qovmsg ----------------------------------------------------------------------------------

struct ToolRun {
    // Stays -1 when the program could not be started, which no exit status can equal.
    int rc = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ToolRun run_qovmsg(const std::vector<std::string> &args, const char *ns_env = nullptr)
{
    std::string bin = std::string(QOV_BIN_DIR) + "/qovmsg";
    std::string dir = (std::filesystem::temp_directory_path() / ("qov-tkse-test." + std::to_string(getpid()))).string();
    mkdir(dir.c_str(), 0700);
    std::string out = dir + "/out", err = dir + "/err";
    std::vector<char *> argv{const_cast<char *>(bin.c_str())};
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        if (!ns_env || strncmp(*e, "QOV_NS=", 7) != 0)
            envs.emplace_back(*e);
    if (ns_env)
        envs.push_back(std::string("QOV_NS=") + ns_env);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    ToolRun r;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
    return r;
}

bool have_qovmsg() { return access((std::string(QOV_BIN_DIR) + "/qovmsg").c_str(), X_OK) == 0; }

// What a receiver expects of one command message and what it stores.
struct Expect {
    // The defaults are those of an ordinary command: type 25 with a body of 512 bytes. A case
    // names just the fields that differ.
    int32_t type = 25, size = 512, code = 0;
    std::vector<std::pair<int, int32_t>> args; // index, value
    std::string file;
    std::vector<int32_t> results;              // stored at args[0..]; for code 13 the first as a byte
    bool reply = true;
};

// Receives one message and checks it against E; 0 when all matched.
int serve_one(const Expect &e)
{
    // The usual message takes 520 bytes; the rest is for the raw ones with larger bodies. The
    // zeros also end the file name when the message brings none.
    std::vector<uint8_t> buf(520 + 2048, 0);
    ER er = tkse_rcv_msg(1 << (e.type - 1), buf.data(), static_cast<W>(buf.size()), 0);
    // Offsets count from the start of the message, header included: command code at 8, arguments
    // from 16, flag id at 256, pattern at 260, file name at 264.
    auto rd = [&](size_t off) {
        int32_t v;
        memcpy(&v, buf.data() + off, 4);
        return v;
    };
    EXPECT_EQ(er, e.type);
    EXPECT_EQ(rd(0), e.type);
    EXPECT_EQ(rd(4), e.size);
    EXPECT_EQ(rd(8), e.code);
    EXPECT_EQ(rd(12), 0);
    for (auto &[i, v] : e.args)
        EXPECT_EQ(rd(16 + 4 * i), v) << "args[" << i << "]";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data() + 264)), e.file);
    for (size_t i = 0; i < e.results.size(); i++) {
        // Goes through an unsigned 32-bit value so that a high address is not sign-extended on its
        // way to a pointer.
        auto addr = static_cast<uintptr_t>(static_cast<uint32_t>(rd(16 + 4 * i)));
        EXPECT_TRUE(tkse_chk_addr(addr, 4, 4)) << "result address " << i;
        // The expectation above does not stop the function, so this keeps the child from writing
        // through a bad address.
        if (!tkse_chk_addr(addr, 4, 4))
            continue;
        // The sender fills each result word with this pattern first, so a word that the receiver
        // left alone can be told from a real 0.
        EXPECT_EQ(*reinterpret_cast<uint32_t *>(addr), 0xa5a5a5a5u) << "not pre-filled";
        // Only one byte is written and the other three keep 0xa5, so the tool prints "status=2"
        // only if it reads that single byte.
        if (e.code == 13 && i == 0)
            *reinterpret_cast<uint8_t *>(addr) = static_cast<uint8_t>(e.results[i]);
        else
            *reinterpret_cast<int32_t *>(addr) = e.results[i];
    }
    W id = rd(256);
    if (!e.reply) {
        EXPECT_EQ(id, 0);
        return 0;
    }
    EXPECT_NE(id, 0);
    // Setting the flag comes last, because the tool may read the results as soon as it wakes.
    EXPECT_EQ(tkse_set_flg(id, static_cast<UW>(rd(260))), E_OK);
    return 0;
}

TEST_F(Tkse, QovmsgCommands)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    struct Case {
        std::vector<std::string> argv;
        Expect e;
        std::string out;
    } cases[] = {
        {{"GetResizedArea"}, {.code = 10, .results = {0, 40, 1280, 720}}, "x=0 y=40 width=1280 height=720\n"},
        {{"11"}, {.code = 11, .results = {5}}, "seconds=5\n"},
        {{"qovmf_c_GetTotalPlayTime"}, {.code = 12, .results = {-3}}, "seconds=-3\n"},
        {{"GetPlayerStatus"}, {.code = 13, .results = {2, 0x10}}, "status=2 incomplete=16\n"},
        {{"GetPlayTimes"}, {.code = 24, .results = {10, 5}}, "total=10 current=5\n"},
        {{"--file", "/media/a b.mp4", "SetVideoFile"}, {.code = 1, .file = "/media/a b.mp4"}, "ok\n"},
        {{"SetDisplayArea", "0", "40", "1280", "720", "90", "1"},
         {.code = 9, .args = {{0, 0}, {1, 40}, {2, 1280}, {3, 720}, {4, 90}, {5, 1}}}, "ok\n"},
        {{"Play", "0xffffffff"}, {.code = 2, .args = {{0, -1}}}, "ok\n"},
        {{"PauseAndSeek", "30"}, {.code = 26, .args = {{0, 30}}}, "ok\n"},
        {{"SetIPU", "1"}, {.code = 28, .args = {{0, 1}}}, "ok\n"},
        {{"15"}, {.code = 15}, "ok\n"},
        {{"--file", "/m.mp4", "OpenAndPlay", "1", "2", "640", "480", "0", "1"},
         {.code = 18, .args = {{0, 1}, {1, 2}, {2, 640}, {3, 480}, {4, 0}, {5, 1}}, .file = "/m.mp4"}, "ok\n"},
        {{"--raw", "--type", "25", "--size", "300", "77", "9"}, {.size = 300, .code = 77, .args = {{0, 9}}}, "ok\n"},
        {{"--raw", "--size", "1000", "-1"}, {.size = 1000, .code = -1}, "ok\n"},
        {{"--raw", "--type", "3", "4"}, {.type = 3, .code = 4}, "ok\n"},
        {{"--raw", "--no-reply", "0"}, {.code = 0, .reply = false}, "ok\n"},
        // Options after the command, before the numbers.
        {{"SetVideoFile", "--file", "/media/c.mp4"}, {.code = 1, .file = "/media/c.mp4"}, "ok\n"},
        {{"PlayAt", "--timeout", "5000", "--file", "f", "12"}, {.code = 3, .args = {{0, 12}}, .file = "f"}, "ok\n"},
        {{"4", "--raw", "--type", "3", "-5"}, {.type = 3, .code = 4, .args = {{0, -5}}}, "ok\n"},
    };
    for (auto &c : cases) {
        Expect e = c.e;
        pid_t svc = start_service([e] { return serve_one(e); });
        ToolRun r = run_qovmsg(c.argv);
        std::string what = c.argv.back();
        EXPECT_EQ(r.rc, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(reap(svc), 0) << what;
    }
}

// Every row of the command table by its name: the code, the numbers it takes (here 1, 2, ...)
// in args[], the result variables before them, and the results printed by their names.
TEST_F(Tkse, QovmsgSendsEveryCommandOfTheTable)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    for (const qovmf_command_desc &c : qovmf_commands) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{c.name};
        Expect e{.code = static_cast<int32_t>(c.code)};
        const int nres = qovmf_word_count(c.results), nargs = qovmf_word_count(c.args);
        for (int k = 0; k < nargs; k++) {
            argv.push_back(std::to_string(k + 1));
            e.args.emplace_back(nres + k, k + 1);
        }
        if (c.file) {
            argv.insert(argv.begin(), {"--file", "/sdc/a.mp4"});
            e.file = "/sdc/a.mp4";
        }
        std::string out;
        std::istringstream names(c.results);
        for (std::string n; names >> n;) {
            e.results.push_back(static_cast<int32_t>(e.results.size()) + 7);
            out += (out.empty() ? "" : " ") + n + "=" + std::to_string(e.results.back());
        }
        out = (out.empty() ? "ok" : out) + "\n";
        if (c.code == 15 || c.code == 16)
            argv[0] = std::to_string(c.code);   // "Nop" names code 0
        pid_t svc = start_service([e] { return serve_one(e); });
        ToolRun r = run_qovmsg(argv);
        EXPECT_EQ(r.rc, 0) << r.err;
        if (r.rc != 0)
            kill(svc, SIGKILL);   // it got nothing
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(reap(svc), 0);
    }
}

// --wait: a service that comes up within the wait gets the message; none that does is an error
// after the wait.
TEST_F(Tkse, QovmsgWaitsForALateService)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    auto t0 = Clock::now();
    ToolRun r = run_qovmsg({"--wait", "300", "Nop"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_GE(ms_since(t0), 300);
    EXPECT_NE(r.err.find("no such receiver"), std::string::npos) << r.err;

    pid_t late = spawn_child([] {
        usleep(400000);
        auto n = tc("qovmsg-late");
        EXPECT_EQ(tkse_cre_nam(n.data(), getpid(), 0x01000006), E_OK);
        return serve_one({.code = 0});
    });
    r = run_qovmsg({"--wait", "10000", "--name", "qovmsg-late", "Nop"});
    EXPECT_EQ(r.rc, 0) << r.err;
    if (r.rc != 0)
        kill(late, SIGKILL);   // it got nothing
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(reap(late), 0);
}

TEST_F(Tkse, QovmsgFindsTheServiceByName)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    // An id-2 holder that must not get the message, and a named service that must.
    pid_t decoy = start_service([] {
        Msg m{};
        tkse_rcv_msg(MM_ALL, &m, sizeof m, 0);
        return 1;
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t named = spawn_child([fds] {
        // The decoy holds id 2, so this child is reached under its host pid, and that pid is the
        // value stored with the name.
        auto n = tc("tkse-named");
        EXPECT_EQ(tkse_cre_nam(n.data(), getpid(), 0x01000006), E_OK);
        // Tells the parent that the name exists; the tool must not look it up earlier.
        EXPECT_EQ(write(fds[1], "r", 1), 1);
        return serve_one({.code = 11, .results = {8}});
    });
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    // --ns names the instance even when the environment says otherwise.
    const char *ns = getenv("QOV_NS");
    std::vector<std::string> argv{"--name", "tkse-named", "GetCurrentPlayTime"};
    if (ns)
        argv.insert(argv.begin(), {"--ns", ns});
    // With a wrong instance in the environment, only the option can lead the tool to the named
    // service. If QOV_NS is not set here, both the option and the override are left out.
    ToolRun r = run_qovmsg(argv, ns ? "tkse.elsewhere" : nullptr);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "seconds=8\n");
    EXPECT_EQ(reap(named), 0);
    // A decoy that had received the message would have exited with 1. TearDown ends it.
    EXPECT_TRUE(still_running(decoy));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Tkse, QovmsgTimeOutAndNoService)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    // A service that takes the message and never answers.
    pid_t mute = start_service([] {
        Msg m{};
        tkse_rcv_msg(MM_ALL, &m, sizeof m, 0);
        pause();
        return 0;
    });
    ToolRun r = run_qovmsg({"--timeout", "200", "GetPlayTimes"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
    kill(mute, SIGKILL);
    reap(mute);
    // A receiver whose mailbox stays full: the time-out bounds the send as well.
    pid_t stuck = start_service([] {
        pause();
        return 0;
    });
    Msg m = make_msg(25, 512);
    for (int i = 0; i < qovtkse::kQueueDepth; i++)
        ASSERT_EQ(qovtkse::snd_msg_tmo(2, &m, 1000), E_OK) << i;
    auto t0 = Clock::now();
    // Should the send not give up, the receiver's end after 5 s ends it.
    int cancel[2];
    ASSERT_EQ(pipe(cancel), 0);
    std::thread watchdog([stuck, cancel] {
        pollfd pf{cancel[0], POLLIN, 0};
        if (poll(&pf, 1, 5000) == 0)
            kill(stuck, SIGKILL);
    });
    r = run_qovmsg({"--timeout", "300", "GetPlayTimes"});
    int64_t took = ms_since(t0);
    EXPECT_EQ(write(cancel[1], "x", 1), 1);
    watchdog.join();
    close(cancel[0]);
    close(cancel[1]);
    EXPECT_EQ(r.rc, 1);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 4000);
    EXPECT_NE(r.err.find("stayed full"), std::string::npos) << r.err;
    kill(stuck, SIGKILL);
    reap(stuck);
    // Nobody at id 2.
    r = run_qovmsg({"--timeout", "200", "Play", "0"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("receiver 2"), std::string::npos) << r.err;
}

TEST_F(Tkse, QovmsgUsageErrors)
{
    if (!have_qovmsg())
        GTEST_SKIP() << "qovmsg is not built";
    std::string name256(256, 'f');
    std::vector<std::vector<std::string>> bad = {
        {},
        {"Bogus"},
        {"29"},
        {"-1"},
        {"Play", "x"},
        {"Play", "4294967296"},
        {"Play", "1", "2", "3", "4", "5", "6", "7"},
        {"GetResizedArea", "1", "2", "3"},
        {"--timeout"},
        {"--timeout", "-2", "Play"},
        {"--file", "/" + name256, "SetVideoFile"},
        {"--size", "5", "Play"},
        {"--no-reply", "Play"},
        {"--raw", "x"},
        {"--bogus", "Play"},
        {"Play", "--bogus"},
        {"PlayAt", "1", "--timeout", "5"},
        {"SetVideoFile", "--file"},
        // A command given fewer or more numbers than it takes, or no file when it takes one.
        {"27"},
        {"Play"},
        {"Stop", "1"},
        {"SetDisplayArea", "0", "0", "1280", "800", "0"},
        {"GetPlayTimes", "0"},
        {"SetVideoFile"},
        {"OpenAndPlay", "0", "0", "1280", "800", "0", "0"},
        {"--wait", "-5", "Nop"},
        {"--wait"},
    };
    for (auto &argv : bad) {
        ToolRun r = run_qovmsg(argv);
        std::string what;
        for (auto &a : argv)
            what += a.substr(0, 20) + " ";
        EXPECT_EQ(r.rc, 2) << what;
        EXPECT_NE(r.err.find("usage"), std::string::npos) << what;
    }
}

} // namespace
