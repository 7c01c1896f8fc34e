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
