// Platform core: physical memory, device files, faults, instance paths, across processes.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace qovhost;

namespace {

// A device that answers request 1 with its argument plus one, and counts its instances.
int g_live = 0;
struct EchoDevice : Device {
    EchoDevice() { g_live++; }
    ~EchoDevice() override { g_live--; }
    long ioctl(unsigned long req, unsigned long arg) override
    {
        if (req == 1)
            return static_cast<long>(arg + 1);
        errno = ENOTTY;
        return -1;
    }
};
// Runs before main(), so the device exists for each test here. The comma expression turns the
// registration into a value the constant can hold.
const bool registered = (register_device("/dev/qov_echo", [](const char *) -> Device * { return new EchoDevice; }), true);

} // namespace

TEST(PlatformCore, PhysMemoryIsSharedAtOneAddress)
{
    ASSERT_TRUE(registered);
    // Sizes are rounded up to pages of 4096 bytes: 1 becomes 4096 and 4097 becomes 8192.
    uint32_t a = phys_alloc(1);
    uint32_t b = phys_alloc(4097);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(phys_size(a), 4096u);
    EXPECT_EQ(phys_size(b), 8192u);
    // The blocks must not overlap, whichever of them lies lower.
    EXPECT_TRUE(b >= a + 4096 || a >= b + 8192);
    auto *p = static_cast<uint8_t *>(phys_ptr(b, 8192));
    // A physical address is also the pointer's value, so addresses can be passed between processes
    // unchanged.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p), b);
    memset(p, 0, 8192);
    pid_t child = fork();
    if (child == 0) {
        // The child sees the same memory at the same address and writes into it.
        auto *q = static_cast<uint8_t *>(phys_ptr(b, 8192));
        q[8191] = 0x5a;
        _exit(phys_size(b) == 8192 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(p[8191], 0x5a);
    EXPECT_TRUE(phys_free(a));
    // Only the start of a live block can be freed: a second free and an address inside block b are
    // both refused.
    EXPECT_FALSE(phys_free(a));
    EXPECT_FALSE(phys_free(b + 4096));
    EXPECT_TRUE(phys_free(b));
    EXPECT_EQ(phys_ptr(0x10), nullptr);
    EXPECT_EQ(phys_alloc(kPhysSize + 1), 0u);
}

TEST(PlatformCore, DeviceFileRequestsAndClose)
{
    int fd = open("/dev/qov_echo", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_live, 1);
    // Goes through EchoDevice::ioctl, which returns 41 + 1.
    EXPECT_EQ(ioctl(fd, 1, 41UL), 42);
    errno = 0;
    EXPECT_EQ(ioctl(fd, 2, 0UL), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    EXPECT_EQ(g_live, 0);
    // A descriptor that is not a device reaches the C library.
    EXPECT_EQ(ioctl(fd, 1, 41UL), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformCore, InjectedFaults)
{
    fault_clear();
    // Names the device without "/dev/" and fails one open; the next one succeeds.
    ASSERT_TRUE(fault_set("qov_echo", Fault::Open, 0, 1));
    errno = 0;
    EXPECT_EQ(open("/dev/qov_echo", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    int fd = open("/dev/qov_echo", O_RDWR);
    ASSERT_GE(fd, 0);
    // Request 1 fails on its second call only, in another process's arming.
    pid_t child = fork();
    // Armed in the child but felt by the parent's descriptor, so the faults lie in shared state.
    // One call passes, one fails with EIO, and the third passes again.
    if (child == 0)
        _exit(fault_set("qov_echo", Fault::Request, 1, 1, 1) ? 0 : 1);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(ioctl(fd, 1, 1UL), 2);
    EXPECT_EQ(ioctl(fd, 1, 1UL), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, 1, 1UL), 2);
    close(fd);
    EXPECT_FALSE(fault_take("qov_echo", Fault::Request, 1));
}

TEST(PlatformCore, InstancePathsAndIpcNames)
{
    FILE *f = fopen("/sdc/qov_core_test.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    std::string host = ns_path("/sdc/qov_core_test.txt");
    // rfind() with position 0 tests for a prefix: the path must lie below the instance's
    // directory. The same check on a path with ".." shows that it cannot climb out.
    EXPECT_EQ(host.rfind(ns_dir(), 0), 0u);
    int fd = open("/sdc/qov_core_test.txt", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    close(fd);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(ns_path("/sdc/../../etc/passwd").rfind(ns_dir(), 0), 0u);

    // Removes what an interrupted run may have left; O_EXCL would fail on an existing semaphore.
    sem_unlink("/nsem/qov_core_test");
    sem_t *s = sem_open("/nsem/qov_core_test", O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    EXPECT_EQ(sem_unlink("/nsem/qov_core_test"), 0);
    // Inner slashes become dots, because a portable semaphore name has just the leading one, and
    // the instance's name keeps instances apart.
    EXPECT_EQ(ipc_name("/nsem/vss_lock"), "/qov." + ns_name() + ".nsem.vss_lock");
}

namespace {

// Runs FN in a child that is then killed with SIGKILL (left unreaped when ZOMBIE): FN's result
// byte comes back through a pipe before the kill.
template <class F>
int in_killed_child(F fn, bool zombie, pid_t *out_pid = nullptr)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        char c = static_cast<char>(fn());
        if (write(p[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(p[1]);
    char c = -1;
    if (read(p[0], &c, 1) != 1)
        c = -1;
    close(p[0]);
    kill(child, SIGKILL);
    if (zombie) {
        // Dead but not reaped: /proc still shows it, in state Z.
        for (int i = 0; i < 200; i++) {
            FILE *f = fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
            char buf[256] = {};
            if (f) {
                size_t n = fread(buf, 1, sizeof buf - 1, f);
                fclose(f);
                const char *rp = strrchr(buf, ')');
                if (n && rp && rp[2] == 'Z')
                    break;
            }
            usleep(5000);
        }
    } else {
        waitpid(child, nullptr, 0);
    }
    if (out_pid)
        *out_pid = child;
    return c;
}

} // namespace

// What a process held of the physical memory goes back once it has ended (killed, reaped or
// not); what it allocated for the device stays; a live process keeps its memory.
TEST(PlatformCore, PhysMemoryOfEndedProcessesGoesBack)
{
    const size_t base = phys_used();
    uint32_t mine = phys_alloc(8192);
    ASSERT_NE(mine, 0u);
    for (bool zombie : {false, true}) {
        pid_t child = 0;
        int ok = in_killed_child(
            [] {
                // Device memory first, then process memory up to the whole region.
                if (!phys_alloc(4096, PhysOwner::Device))
                    return 0;
                int n = 0;
                while (phys_alloc(16u << 20))
                    n++;
                return n >= 8 ? 1 : 0;
            },
            zombie, &child);
        ASSERT_EQ(ok, 1) << (zombie ? "zombie" : "reaped");
        // The next allocation does not fail for what the dead process held.
        uint32_t big = phys_alloc(64u << 20);
        EXPECT_NE(big, 0u) << (zombie ? "zombie" : "reaped");
        EXPECT_TRUE(phys_free(big));
        EXPECT_EQ(phys_used(), base + 8192 + 4096 * (zombie ? 2 : 1));
        if (zombie)
            waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(phys_size(mine), 8192u);
    EXPECT_TRUE(phys_free(mine));
}

// A record of a process is no longer alive once the process has ended, even while unreaped,
// and never matches another process that got the same id.
TEST(PlatformCore, ProcessRecords)
{
    ProcId me = proc_self();
    EXPECT_EQ(me.pid, getpid());
    EXPECT_NE(me.start, 0u);
    EXPECT_TRUE(proc_alive(me));
    EXPECT_FALSE(proc_alive(ProcId{me.pid, me.start + 1}));
    EXPECT_FALSE(proc_alive(ProcId{0, 0}));
    ProcId child_id{};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        ProcId c = proc_self(); // a child gets its own record, not its parent's
        _exit(write(p[1], &c, sizeof c) == sizeof c && c.pid == getpid() ? 0 : 1);
    }
    ASSERT_EQ(read(p[0], &child_id, sizeof child_id), static_cast<ssize_t>(sizeof child_id));
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(child_id.pid, child);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(proc_alive(child_id));
}

namespace {

const char *const kTestSem = "/nsem/qov_core_holder";

int sem_value(sem_t *s)
{
    int v = -100;
    return sem_getvalue(s, &v) == 0 ? v : -100;
}

timespec after_ms(int ms)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

// A process killed while it holds a named semaphore of the instance does not wedge it: what it
// held goes back, to a waiter already blocked as well as to the next one; what it posted stays.
TEST(PlatformCore, NamedSemaphoreOfAKilledHolder)
{
    sem_unlink(kTestSem);
    sem_t *s = sem_open(kTestSem, O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(s, SEM_FAILED);
    for (bool zombie : {false, true}) {
        // While the holder lives, the semaphore is taken.
        int p[2], q[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(pipe(q), 0);
        pid_t child = fork();
        if (child == 0) {
            sem_t *c = sem_open(kTestSem, 0);
            char ok = c != SEM_FAILED && sem_wait(c) == 0 ? 1 : 0;
            if (write(p[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char ok = 0;
        ASSERT_EQ(read(p[0], &ok, 1), 1);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(sem_value(s), 0);
        errno = 0;
        EXPECT_EQ(sem_trywait(s), -1);
        EXPECT_EQ(errno, EAGAIN);
        timespec soon = after_ms(300);
        EXPECT_EQ(sem_timedwait(s, &soon), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        // A waiter blocked when the holder is killed gets the semaphore.
        pid_t waiter = fork();
        if (waiter == 0) {
            close(q[0]);
            sem_t *c = sem_open(kTestSem, 0);
            timespec limit = after_ms(5000);
            char got = c != SEM_FAILED && sem_timedwait(c, &limit) == 0 ? 1 : 0;
            if (got)
                sem_post(c);
            _exit(write(q[1], &got, 1) == 1 ? 0 : 1);
        }
        close(q[1]);
        usleep(200000);
        kill(child, SIGKILL);
        if (!zombie)
            waitpid(child, nullptr, 0);
        char got = 0;
        EXPECT_EQ(read(q[0], &got, 1), 1);
        EXPECT_EQ(got, 1) << (zombie ? "zombie holder" : "reaped holder");
        waitpid(waiter, nullptr, 0);
        EXPECT_EQ(sem_value(s), 1);
        if (zombie)
            waitpid(child, nullptr, 0);
        for (int fd : {p[0], p[1], q[0]})
            close(fd);
    }
    // A post by a process that held nothing is a signal: it outlives its poster.
    pid_t poster = fork();
    if (poster == 0) {
        sem_t *c = sem_open(kTestSem, 0);
        _exit(c != SEM_FAILED && sem_post(c) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(poster, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(sem_value(s), 2);
    EXPECT_EQ(sem_trywait(s), 0);
    EXPECT_EQ(sem_value(s), 1);
    EXPECT_EQ(sem_close(s), 0);
    EXPECT_EQ(sem_unlink(kTestSem), 0);
    errno = 0;
    EXPECT_EQ(sem_open(kTestSem, 0), SEM_FAILED);
    EXPECT_EQ(errno, ENOENT);
    // Unnamed semaphores are the C library's own.
    sem_t local;
    ASSERT_EQ(sem_init(&local, 0, 1), 0);
    EXPECT_EQ(sem_trywait(&local), 0);
    EXPECT_EQ(sem_trywait(&local), -1);
    EXPECT_EQ(sem_post(&local), 0);
    EXPECT_EQ(sem_destroy(&local), 0);
}

// Processes that take and give back a lock as fast as they can, killed at random moments:
// afterwards it is neither lost nor doubled, and it never had two holders at once.
TEST(PlatformCore, NamedSemaphoreSurvivesKillsAtAnyMoment)
{
    sem_unlink(kTestSem);
    sem_t *s = sem_open(kTestSem, O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(s, SEM_FAILED);
    uint32_t counter = phys_alloc(4096); // shared: holders inside the lock
    ASSERT_NE(counter, 0u);
    auto *inside = static_cast<volatile int32_t *>(phys_ptr(counter, 4096));
    inside[0] = 0; // holders now
    inside[1] = 0; // most holders seen at once
    srand(12345);
    for (int round = 0; round < 40; round++) {
        pid_t kids[3];
        for (pid_t &k : kids) {
            k = fork();
            if (k == 0) {
                sem_t *c = sem_open(kTestSem, 0);
                for (;;) {
                    if (sem_wait(c) != 0)
                        continue;
                    int n = __atomic_add_fetch(&inside[0], 1, __ATOMIC_SEQ_CST);
                    if (n > inside[1])
                        inside[1] = n;
                    __atomic_sub_fetch(&inside[0], 1, __ATOMIC_SEQ_CST);
                    sem_post(c);
                }
            }
        }
        usleep(static_cast<useconds_t>(2000 + rand() % 20000));
        for (pid_t k : kids)
            kill(k, SIGKILL);
        for (pid_t k : kids)
            waitpid(k, nullptr, 0);
        inside[0] = 0; // a holder killed between its count and its post
        timespec limit = after_ms(3000);
        ASSERT_EQ(sem_timedwait(s, &limit), 0) << "round " << round;
        EXPECT_EQ(sem_value(s), 0) << "round " << round;
        ASSERT_EQ(sem_post(s), 0);
    }
    EXPECT_EQ(inside[1], 1);
    EXPECT_EQ(sem_value(s), 1);
    sem_close(s);
    sem_unlink(kTestSem);
    phys_free(counter);
}

// Records of semaphores that are closed and unlinked, or whose only user has ended, are used
// again: a process that makes and removes semaphores for ever does not run out.
TEST(PlatformCore, NamedSemaphoreRecordsAreReused)
{
    for (int i = 0; i < 300; i++) {
        sem_unlink(kTestSem);
        sem_t *s = sem_open(kTestSem, O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(s, SEM_FAILED) << i;
        ASSERT_EQ(sem_post(s), 0);
        ASSERT_EQ(sem_value(s), 1) << "a new semaphore starts from its own value";
        if (i % 2) {
            ASSERT_EQ(sem_close(s), 0);
        } else {
            // Left open by a process that ends.
            pid_t child = fork();
            if (child == 0) {
                sem_t *c = sem_open(kTestSem, 0);
                _exit(c != SEM_FAILED && sem_wait(c) == 0 ? 0 : 1);
            }
            int st = 0;
            waitpid(child, &st, 0);
            ASSERT_EQ(WEXITSTATUS(st), 0);
            EXPECT_EQ(sem_value(s), 1) << "the ended child's hold went back";
            ASSERT_EQ(sem_close(s), 0);
        }
    }
    EXPECT_EQ(sem_unlink(kTestSem), 0);
}
