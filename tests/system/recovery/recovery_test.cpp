// The instance under hostile use, through the real programs: a killed holder of the
// video-surface semaphore, foreign messages, a foreign receiver holding id 2.
#include <gtest/gtest.h>

#include <thread>

#include "tests/system/common/files.h"
#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

// Plays clip10.mp4 from the start; true when the service reports playing and the video
// frame buffer shows a picture that is not all black.
::testing::AssertionResult plays_next_file(Session &s)
{
    if (!s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}) ||
        !s.cmd({"SetDisplayArea", "0", "0", "640", "480", "0", "0"}) || !s.cmd({"Play", "0"}))
        return ::testing::AssertionFailure() << "a command failed: " << s.log();
    if (s.status() != 2)
        return ::testing::AssertionFailure() << "not playing: " << s.log();
    sleep_s(1.0);
    auto [path, f] = s.snapshot(1, "playing.png");
    Picture pic;
    if (path.empty() || !read_png(path, &pic))
        return ::testing::AssertionFailure() << "no snapshot of frame buffer 1";
    size_t lit = 0;
    for (size_t i = 0; i < pic.rgb.size(); i++)
        lit += pic.rgb[i] > 16;
    if (lit < pic.rgb.size() / 50)
        return ::testing::AssertionFailure() << "frame buffer 1 shows no picture";
    return ::testing::AssertionSuccess();
}

} // namespace

// A process killed while it holds the video-surface semaphore: the next service still sets
// up its display sink and plays.
TEST(SystemRecovery, KilledHolderOfTheVideoSurfaceSemaphore)
{
    Session s("vsslock");
    qovsys::Run holder = s.run(QOV_HELPER, {"helper", "hold-sem", "/nsem/vss_lock"}, 1.5); // SIGKILL at 1.5 s
    ASSERT_EQ(holder.out, "held\n");
    ASSERT_EQ(holder.code, -1) << "the holder was to be killed";
    double t0 = now_s();
    ASSERT_TRUE(s.start()) << "the service wedged: " << s.log();
    EXPECT_LT(now_s() - t0, 8.0);
    EXPECT_TRUE(plays_next_file(s));
    // And a service killed after the display sink's set-up leaves nothing held either.
    s.stop_service();
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_TRUE(plays_next_file(s));
}

namespace {

pid_t service_pid(Session &s)
{
    qovsys::Run r = s.run(QOV_HELPER, {"helper", "service-pid"}, 30);
    auto f = fields(r.out);
    return r.code == 0 && f.contains("pid") ? f["pid"] : -1;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

// Messages of other types than the service's own are taken off its mailbox and dropped with a
// line each; the commands around them are served.
TEST(SystemRecovery, ForeignMessagesAreDropped)
{
    Session s("foreign");
    ASSERT_TRUE(s.start()) << s.log();
    // More than a mailbox holds, of several types and sizes (one longer than a command).
    const char *types[] = {"3", "1", "24", "26", "31"};
    for (int i = 0; i < 40; i++) {
        const char *size = i == 7 ? "1500" : "512";
        qovsys::Run r = s.msg({"--timeout", "5000", "--raw", "--type", types[i % 5], "--size", size, "--no-reply", "0"}, 30);
        ASSERT_EQ(r.code, 0) << "message " << i << " was not taken";
    }
    ASSERT_TRUE(s.cmd({"Nop"})) << s.log();
    std::string log = s.log();
    EXPECT_EQ(count_of(log, "gst-msg: error! message of type "), 40u) << log;
    EXPECT_EQ(count_of(log, "gst-msg: error! message of type 31 dropped.\n"), 8u) << log;
    EXPECT_TRUE(plays_next_file(s));
}

// qovmsg's time-out bounds the wait for room in a mailbox that stays full.
TEST(SystemRecovery, QovmsgTimeOutBoundsTheSend)
{
    Session s("fullbox");
    ASSERT_TRUE(s.start()) << s.log();
    pid_t pid = service_pid(s);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0); // receives nothing while stopped
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(s.msg({"--timeout", "2000", "--raw", "--type", "3", "--no-reply", "0"}, 30).code, 0) << i;
    double t0 = now_s();
    qovsys::Run r = s.msg({"--timeout", "500", "GetPlayerStatus"}, 30);
    double took = now_s() - t0;
    kill(pid, SIGCONT);
    EXPECT_EQ(r.code, 1);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(slurp(s.dir() + "/programs.err").find("stayed full for 500 ms"), std::string::npos);
    // Once it runs again it empties its mailbox and answers.
    EXPECT_EQ(s.status(), 1);
    EXPECT_TRUE(plays_next_file(s));
}

// A receiver that took id 2 while the service was down gives it up to the service, whatever name
// the service was started under: loop mode's restart commands reach the service, which plays the
// file again.
class LoopRestart : public ::testing::TestWithParam<const char *> {};

TEST_P(LoopRestart, ReachesTheServiceNotAnEarlierReceiver)
{
    Session s("id2");
    std::string clip = s.dir() + "/short.mp4";
    std::string cut = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + media("clip10.mp4") +
                      "' -t 2 -c copy '" + clip + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cut.c_str()), 0);
    qovsys::Run received;
    std::thread receiver([&] { received = s.run(QOV_HELPER, {"helper", "receive"}, 14); });
    // The receiver holds id 2 once a message to 2 (no service name yet) is taken.
    bool there = false;
    for (int i = 0; i < 100 && !there; i++) {
        there = s.msg({"--timeout", "1000", "--raw", "--type", "7", "--no-reply", "0"}, 30).code == 0;
        if (!there)
            sleep_s(0.05);
    }
    ASSERT_TRUE(there);
    ASSERT_TRUE(s.start(GetParam())) << s.log();
    ASSERT_TRUE(s.cmd({"--file", clip, "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "640", "480", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "1"}));
    // Three passes of the 2 s clip: still playing, near the start of a pass.
    sleep_s(5.0);
    EXPECT_EQ(s.status(), 2) << s.log();
    auto t = s.query("GetCurrentPlayTime");
    EXPECT_LE(t["seconds"], 2);
    receiver.join(); // killed at its limit
    EXPECT_NE(received.out.find("id=2\n"), std::string::npos) << received.out;
    EXPECT_NE(received.out.find("type=7 command=0\n"), std::string::npos) << received.out;
    // (Nop may reach it: the session's first calls go to id 2 before the service has made its first call.)
    for (const char *restart : {"type=25 command=9\n", "type=25 command=1\n", "type=25 command=2\n"})
        EXPECT_EQ(received.out.find(restart), std::string::npos) << "restart commands went to the receiver:\n"
                                                                 << received.out;
    EXPECT_TRUE(s.alive());
}

// Under another name the service registers that name: qovmsg finds no "qovplay" and sends to id 2.
INSTANTIATE_TEST_SUITE_P(SystemRecovery, LoopRestart, ::testing::Values("qovplay", "/opt/bin/player"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.index == 0 ? "AsQovplay" : "UnderAnotherName");
                         });
