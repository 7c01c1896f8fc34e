// The service process through its real programs: SIGTERM stops playback and ends the process
// promptly, also when the engine does not answer; a message of the wrong size costs no other
// sender its command.
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/common/reqlog.h"
#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

uint32_t le32(const std::string &b, size_t off)
{
    uint32_t v = 0;
    if (off + 4 <= b.size())
        std::memcpy(&v, b.data() + off, 4);
    return v;
}

} // namespace

// Playback stops as a StopAndTerminate would stop it (display off, the image processing unit's
// terminate request, the sound capture closed with its final sizes) and the process exits with 0.
TEST(SystemService, SigtermStopsPlaybackAndEnds)
{
    Session s("sigterm");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10));
    sleep_s(1.5);
    const size_t terminates = count_requests(slurp(s.reqlog_path()), "mxc_ipu*", "0x490008");

    double t0 = now_s();
    int st = s.signal_service(SIGTERM, 10);
    double took = now_s() - t0;
    ASSERT_NE(st, -1) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st << "\n" << s.log();
    EXPECT_LT(took, 3.0);
    EXPECT_NE(s.log().find("gst-msg: ending on SIGTERM.\n"), std::string::npos) << s.log();
    EXPECT_EQ(count_requests(slurp(s.reqlog_path()), "mxc_ipu*", "0x490008"), terminates + 1);

    const std::string wav = slurp(s.capture_path());
    ASSERT_GT(wav.size(), 44u + 44100u) << "a second of sound";
    EXPECT_EQ(le32(wav, 4), wav.size() - 8) << "RIFF size";
    EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "data size";
}

// A living process holds the video-surface semaphore, so that the service's display sink set-up
// waits for good and with it the engine. The process still ends within its bound after SIGTERM,
// exiting with 1 and saying why.
TEST(SystemService, SigtermEndsAServiceWhoseEngineHangs)
{
    Session s("sigstuck");
    const std::string held = s.dir() + "/holder.out";
    pid_t holder = s.spawn(QOV_HELPER, {"helper", "hold-sem", "/nsem/vss_lock"}, held);
    ASSERT_GT(holder, 0);
    for (double end = now_s() + 10; slurp(held).empty() && now_s() < end; sleep_s(0.02)) {
    }
    ASSERT_EQ(slurp(held), "held\n");
    s.start("qovplay", 1.0);
    ASSERT_TRUE(s.alive()) << s.log();
    // Wherever the set-up waits, at start or at the first play, the engine is stuck behind it.
    s.msg({"--timeout", "300", "--file", media("clip10.mp4"), "SetVideoFile"});
    s.msg({"--timeout", "300", "SetDisplayArea", "0", "0", "1280", "800", "0", "0"});
    s.msg({"--timeout", "300", "Play", "0"});

    double t0 = now_s();
    int st = s.signal_service(SIGTERM, 15);
    double took = now_s() - t0;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_NE(st, -1) << "still running 15 s after SIGTERM\n" << s.log();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "wait status " << st;
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 8.0);
    EXPECT_NE(s.log().find("ending anyway"), std::string::npos) << s.log();
}

// Twelve senders wait for their replies while the service is held; a 100-byte message arrives
// after the first six and before the others. It alone is dropped, with its line; every sender is
// answered.
TEST(SystemService, WrongSizeMessageIsDroppedAlone)
{
    Session s("wrongsize");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
    constexpr int kSenders = 12;
    std::vector<qovsys::Run> runs(kSenders);
    std::vector<std::thread> senders;
    auto send = [&](int i) {
        senders.emplace_back([&s, &runs, i] { runs[i] = s.msg({"--timeout", "20000", "GetPlayerStatus"}, 30); });
    };
    for (int i = 0; i < kSenders / 2; i++)
        send(i);
    sleep_s(1.5);   // they have queued their messages
    qovsys::Run bad = s.msg({"--raw", "--size", "100", "--no-reply", "0"});
    qovsys::Run bad2 = s.msg({"--raw", "--size", "600", "--no-reply", "24"});
    for (int i = kSenders / 2; i < kSenders; i++)
        send(i);
    sleep_s(0.5);
    ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
    for (auto &t : senders)
        t.join();

    EXPECT_EQ(bad.code, 0);
    EXPECT_EQ(bad2.code, 0);
    for (int i = 0; i < kSenders; i++)
        EXPECT_EQ(runs[i].out, "status=1 incomplete=1\n") << "sender " << i << " (exit " << runs[i].code << ")";
    const std::string log = s.log();
    size_t lines = 0;
    for (size_t p = 0; (p = log.find("gst-msg: error! don't know message.\n", p)) != std::string::npos; p++)
        lines++;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_TRUE(s.alive());
}
