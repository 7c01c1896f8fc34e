// Playback through the real programs: controls and their status and times, the played sound
// against a reference decode, loop mode over a playlist, fast forward to the end.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/system/common/files.h"
#include "tests/system/common/reqlog.h"
#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

int seconds(Session &s, const char *command)
{
    auto m = s.query(command);
    return m.contains("seconds") ? m["seconds"] : -1;
}

off_t file_size(const std::string &path)
{
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<off_t>(n);
}

} // namespace

// Play, pause, play at, the end, play again, stop and terminate, with status and times between.
TEST(SystemPlayback, ControlsStatusAndTimes)
{
    Session s("controls");
    ASSERT_TRUE(s.start()) << s.log();
    auto st = s.query("GetPlayerStatus");
    EXPECT_EQ(st["status"], 1);
    EXPECT_EQ(st["incomplete"], 1) << "no file yet; the area has its default";

    ASSERT_TRUE(s.cmd({"--file", media("clip10.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "40", "1280", "720", "0", "1"}));
    EXPECT_EQ(s.query("GetPlayerStatus")["incomplete"], 0);
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    EXPECT_EQ(s.status(), 2);
    double started = now_s();
    sleep_s(2.2);
    auto t = s.query("GetPlayTimes");
    EXPECT_EQ(t["total"], 10);
    int expect = static_cast<int>(now_s() - started);
    EXPECT_GE(t["current"], expect - 1);
    EXPECT_LE(t["current"], expect);

    // Pause: the position holds and the sound stops reaching the driver.
    ASSERT_TRUE(s.cmd({"Pause"}));
    EXPECT_EQ(s.status(), 3);
    int paused_at = seconds(s, "GetCurrentPlayTime");
    sleep_s(0.8);
    off_t before = file_size(s.capture_path());
    sleep_s(1.0);
    off_t after = file_size(s.capture_path());
    EXPECT_EQ(seconds(s, "GetCurrentPlayTime"), paused_at);
    ASSERT_GT(before, 0) << "no sound captured while playing";
    EXPECT_LT(after - before, 44100 * 4 / 4) << "more than 0.25 s of sound during 1 s of pause";

    // Play at 7 s: three seconds to the end, which stops the playback.
    ASSERT_TRUE(s.cmd({"PlayAt", "7"}));
    double at7 = now_s();
    EXPECT_EQ(s.status(), 2);
    int pos = seconds(s, "GetCurrentPlayTime");
    EXPECT_GE(pos, 7);
    EXPECT_LE(pos, 8);
    ASSERT_TRUE(s.wait_status(1, 8)) << "no end of stream";
    double to_end = now_s() - at7;
    EXPECT_GT(to_end, 2.0);
    EXPECT_LT(to_end, 5.0);

    // After the end, play starts again from the beginning.
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    EXPECT_EQ(s.status(), 2);
    sleep_s(1.0);
    EXPECT_LE(seconds(s, "GetCurrentPlayTime"), 2);

    // Stop switches the display off at the selected IPU; terminate reaches the IPU driver and
    // leaves the state as it was.
    size_t off_before = count_requests(slurp(s.reqlog_path()), "mxc_ipua", "0x490006");
    ASSERT_TRUE(s.cmd({"Stop"}));
    EXPECT_EQ(s.status(), 1);
    EXPECT_GT(count_requests(slurp(s.reqlog_path()), "mxc_ipua", "0x490006"), off_before);
    EXPECT_EQ(count_requests(slurp(s.reqlog_path()), "mxc_ipu", "0x490008"), 0u);
    ASSERT_TRUE(s.cmd({"Terminate"}));
    EXPECT_EQ(count_requests(slurp(s.reqlog_path()), "mxc_ipu", "0x490008"), 1u);
    st = s.query("GetPlayerStatus");
    EXPECT_EQ(st["status"], 1);
    EXPECT_EQ(st["incomplete"], 0);
    EXPECT_TRUE(s.alive());
}

// tone.m4a through the service: the sound that reaches the driver is the reference decode,
// played in real time.
TEST(SystemPlayback, SoundOfM4aMatchesReferenceDecode)
{
    Wav ref;
    std::string why;
    ASSERT_TRUE(read_wav(media("tone.wav"), &ref, &why)) << why;
    ASSERT_EQ(ref.channels, 2);

    Session s("sound");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("tone.m4a"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    double started = now_s();
    EXPECT_EQ(s.query("GetPlayTimes")["total"], 10);
    ASSERT_TRUE(s.wait_status(1, 20)) << "no end of stream";
    double played = now_s() - started;
    EXPECT_GT(played, 9.5) << "faster than real time";
    EXPECT_LT(played, 11.5);
    ASSERT_TRUE(s.cmd({"Terminate"}));
    s.stop_service();

    Wav cap;
    ASSERT_TRUE(read_wav(s.capture_path(), &cap, &why)) << why;
    ASSERT_EQ(cap.rate, ref.rate);
    ASSERT_EQ(cap.channels, ref.channels);
    const int ch = ref.channels;
    const size_t nref = ref.frames(), ncap = cap.frames();

    // Offset: the lag of least squared difference of a 100 ms window of the reference taken at
    // 1 s (for a tone of steady level, the peak of the cross-correlation), over lags from
    // -0.5 s to +2 s. The coding noise differs from block to block, so a lag off by whole
    // periods of the tone does not match.
    const long win0 = ref.rate, len = ref.rate / 10;
    ASSERT_GT(nref, static_cast<size_t>(win0 + len));
    double best = -1;
    long lag = 0;
    for (long l = -static_cast<long>(ref.rate) / 2; l <= 2 * static_cast<long>(ref.rate); l++) {
        if (win0 + l < 0 || static_cast<size_t>(win0 + l + len) > ncap)
            continue;
        double sq = 0;
        for (long i = win0; i < win0 + len && (best < 0 || sq < best); i++)
            for (int c = 0; c < ch; c++) {
                double d = double(ref.samples[i * ch + c]) - cap.samples[(i + l) * ch + c];
                sq += d * d;
            }
        if (best < 0 || sq < best) {
            best = sq;
            lag = l;
        }
    }
    ASSERT_GE(best, 0) << "the capture is shorter than " << (win0 + len) << " frames";
    // The capture may miss at most the encoder's delay at the start (2048 frames).
    EXPECT_GE(lag, -2048);

    // The whole reference but its last 100 ms against the capture at that lag.
    const size_t tail = ref.rate / 10;
    size_t compared = 0, off = 0;
    int maxdiff = 0;
    double sq = 0;
    for (size_t i = 0; i + tail < nref; i++) {
        long j = static_cast<long>(i) + lag;
        if (j < 0)
            continue;
        if (static_cast<size_t>(j) >= ncap)
            break;
        for (int c = 0; c < ch; c++) {
            int d = std::abs(int(ref.samples[i * ch + c]) - int(cap.samples[j * ch + c]));
            maxdiff = std::max(maxdiff, d);
            sq += double(d) * d;
            if (d > 4)
                off++;
        }
        compared++;
    }
    EXPECT_GE(compared + tail + (lag < 0 ? -lag : 0), nref) << "the capture ends early: " << compared << " of "
                                                            << nref << " frames";
    ASSERT_GT(compared, 0u);
    double rms = std::sqrt(sq / (compared * ch));
    EXPECT_EQ(off, 0u) << "samples off by more than 4, max " << maxdiff << ", lag " << lag;
    EXPECT_LT(rms, 1.0);
    std::printf("lag %ld frames, max difference %d, rms %.3f, %zu frames compared\n", lag, maxdiff, rms,
                compared);
}

// A playlist of two files in loop mode: the second follows the first's end, then the first again.
TEST(SystemPlayback, LoopModeOverPlaylist)
{
    Session s("loop");
    namespace fs = std::filesystem;
    fs::create_symlink(media("quad.mp4"), s.dir() + "/first.mp4");
    fs::create_symlink(media("portrait.mp4"), s.dir() + "/second.mp4");
    std::string list = s.dir() + "/list.m3u";
    std::ofstream(list) << "first.mp4\nsecond.mp4\n";

    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", list, "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "0"}));
    ASSERT_TRUE(s.cmd({"Play", "1"}));
    // quad.mp4 lasts 6 s, portrait.mp4 5 s: the totals in the order the files play.
    std::vector<int> totals;
    std::string seen;
    double t0 = now_s(), end = t0 + 25;
    while (now_s() < end && totals.size() < 3) {
        int total = seconds(s, "GetTotalPlayTime");
        int status = s.status();
        char line[64];
        std::snprintf(line, sizeof line, "%.1f s: status %d total %d\n", now_s() - t0, status, total);
        seen += line;
        if (status == 2 && total > 0 && (totals.empty() || totals.back() != total))
            totals.push_back(total);
        sleep_s(0.2);
    }
    EXPECT_EQ(totals, (std::vector<int>{6, 5, 6})) << seen << s.log();
    // Terminate ends loop mode: the file's end then stops the playback.
    ASSERT_TRUE(s.cmd({"Terminate"}));
    EXPECT_TRUE(s.alive());
}

// Fast forward at 8 from about 1 s of clip60.mp4 runs to the end in about 7 s, showing about one
// picture per seek, and the service then reports the stop.
TEST(SystemPlayback, FastForward8ReachesTheEnd)
{
    Session s("ff8");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("clip60.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "40", "1280", "720", "0", "1"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10));
    sleep_s(1.0);
    size_t tasks_normal = count_requests(slurp(s.reqlog_path()), "mxc_ipu*", "0x490055");
    EXPECT_GE(tasks_normal, 15u) << "normal playback draws every picture";

    ASSERT_TRUE(s.cmd({"FastFoward", "8"}));
    double t0 = now_s();
    size_t tasks_start = count_requests(slurp(s.reqlog_path()), "mxc_ipu*", "0x490055");
    struct Sample {
        double t;
        int pos, status;
    };
    std::vector<Sample> seen;
    int status = 4;
    while (status == 4 && now_s() - t0 < 15) {
        int pos = seconds(s, "GetCurrentPlayTime");
        status = s.status();
        seen.push_back({now_s() - t0, pos, status});
        sleep_s(0.25);
    }
    double ended = now_s() - t0;
    size_t tasks_ff = count_requests(slurp(s.reqlog_path()), "mxc_ipu*", "0x490055") - tasks_start;
    ASSERT_EQ(status, 1) << "still in fast forward after 15 s";
    // From about 1 s to 60 s at 8x: 7.4 s; ticks fall on the wall clock.
    EXPECT_GT(ended, 5.5);
    EXPECT_LT(ended, 9.5);

    // Positions rise at about eight seconds a second and come near the end.
    int last = -1;
    for (const Sample &x : seen)
        if (x.status == 4) {
            EXPECT_GE(x.pos, last) << "at " << x.t << " s";
            last = x.pos;
        }
    EXPECT_GE(last, 50);
    std::vector<Sample> mid;
    for (const Sample &x : seen)
        if (x.status == 4 && x.t > 1.0 && x.pos < 55)
            mid.push_back(x);
    ASSERT_GE(mid.size(), 4u);
    double speed = (mid.back().pos - mid.front().pos) / (mid.back().t - mid.front().t);
    EXPECT_GT(speed, 6.0);
    EXPECT_LT(speed, 10.0);

    // The decoder's seek mode passes one key picture per seek, two seeks a second.
    double ticks = ended / 0.5;
    EXPECT_LE(static_cast<double>(tasks_ff), ticks + 3) << "pictures drawn during " << ended << " s";
    EXPECT_GE(tasks_ff, 3u) << "no picture shown during fast forward";
    std::printf("fast forward: %.2f s, speed %.1f, %zu pictures (%.1f a second)\n", ended, speed, tasks_ff,
                tasks_ff / ended);
    EXPECT_TRUE(s.alive());
}
