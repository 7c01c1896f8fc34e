// The service under hostile use, through its real command path (qovplay in a second process,
// driven by TKSE messages): terminate from every state, special files given as media or
// playlist, files that can never play through the fixed pipeline.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/player/common/service.h"

using namespace qovtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class HostileService : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_tmpdir("qovhost");
        svc = std::make_unique<Service>(dir);
        ASSERT_TRUE(svc->start()) << "the service did not register its name: " << svc->output();
    }
    void TearDown() override
    {
        EXPECT_TRUE(svc->alive()) << "the service never exits by itself";
        svc.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool wait_state(uint8_t state, std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (svc->status() == state)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Sets FILE and the whole screen as area and plays; true when the service then plays.
    bool play(const std::string &file)
    {
        svc->send(qovmf_c_SetVideoFile, {}, file.c_str());
        svc->send(qovmf_c_SetDisplayArea, {0, 0, 1280, 800, 0, 0});
        svc->send(qovmf_c_Play);
        return svc->status() == QOVMF_STATUS_PLAY;
    }
    // The service plays FILE and its position moves on.
    void expect_plays(const std::string &file, const std::string &what)
    {
        ASSERT_TRUE(play(file)) << what << "\n" << svc->output();
        int32_t t0 = svc->seconds(qovmf_c_GetCurrentPlayTime);
        std::this_thread::sleep_for(1200ms);
        EXPECT_GT(svc->seconds(qovmf_c_GetCurrentPlayTime), t0) << what << ": the position does not move";
        svc->send(qovmf_c_Stop);
        EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP) << what;
    }
    std::string dir;
    std::unique_ptr<Service> svc;
};

std::string ffmpeg_fixture(const std::string &out, const std::string &args)
{
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + media("clip10.mp4") + "' -t 2 " +
                      args + " '" + out + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? out : std::string();
}

} // namespace

// Every state has its way back: terminate releases the pipeline and leaves the engine stopped with
// its settings, stop then answers, and the next file plays.
TEST_F(HostileService, TerminateFromEveryState)
{
    QOV_NEED_ELEMENTS(true);
    const std::string clip = media("clip60.mp4");
    const std::string next = media("clip10.mp4");
    std::string brief = cut_media(dir, "clip10.mp4", "brief.mp4", 1.0);
    ASSERT_FALSE(brief.empty()) << "ffmpeg could not make the fixture";

    struct Case {
        const char *what;
        std::function<void()> reach;
        uint8_t shown;   // state reported before the terminate
    };
    const Case cases[] = {
        {"stopped, nothing built", [&] { svc->send(qovmf_c_SetVideoFile, {}, clip.c_str()); }, QOVMF_STATUS_STOP},
        {"stopped after a build",
         [&] {
             svc->send(qovmf_c_SetVideoFile, {}, clip.c_str());
             svc->send(qovmf_c_GetTotalPlayTime, {}, nullptr, 1);
         },
         QOVMF_STATUS_STOP},
        {"playing", [&] { ASSERT_TRUE(play(clip)); }, QOVMF_STATUS_PLAY},
        {"paused",
         [&] {
             ASSERT_TRUE(play(clip));
             svc->send(qovmf_c_Pause);
         },
         QOVMF_STATUS_PAUSE},
        {"fast forward",
         [&] {
             ASSERT_TRUE(play(clip));
             svc->send(qovmf_c_FastFoward, {4});
             std::this_thread::sleep_for(1200ms); // a few trick-play seeks
         },
         QOVMF_STATUS_FAST},
        {"rewind",
         [&] {
             ASSERT_TRUE(play(clip));
             svc->send(qovmf_c_Pause);
             svc->send(qovmf_c_PlayAt, {30});
             svc->send(qovmf_c_FastRewind, {-2});
             std::this_thread::sleep_for(800ms);
         },
         QOVMF_STATUS_FAST},
        {"fast forward from paused",
         [&] {
             ASSERT_TRUE(play(clip));
             svc->send(qovmf_c_Pause);
             svc->send(qovmf_c_FastFoward, {2});
         },
         QOVMF_STATUS_FAST},
        {"ended (end of stream not yet consumed)",
         [&] {
             ASSERT_TRUE(play(brief));
             ASSERT_TRUE(wait_state(QOVMF_STATUS_STOP, 10s));
         },
         QOVMF_STATUS_STOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.reach();
        if (HasFatalFailure())
            return;
        int32_t missing = -1;
        ASSERT_EQ(svc->status(&missing), c.shown);
        ASSERT_EQ(missing, 0);

        ASSERT_TRUE(svc->send(qovmf_c_Terminate, {}, nullptr, 0, 10000).replied);
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 0) << "terminate keeps the settings";
        // Give a trick-play thread time to find the pipeline gone, had it been left running.
        if (c.shown == QOVMF_STATUS_FAST)
            std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(svc->send(qovmf_c_Stop, {}, nullptr, 0, 10000).replied);
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 0);
        // The next file and area are taken and play.
        expect_plays(next, c.what);
        // Stop and terminate together, as the combined command does, also end stopped.
        svc->send(qovmf_c_StopAndTerminate);
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 0);
    }
    EXPECT_EQ(svc->output().find("still referenced"), std::string::npos) << svc->output();
}

// Media and playlist paths that name no regular file are refused like missing files, at once: the
// command thread never blocks in an open.
TEST_F(HostileService, SpecialFilesAreRefusedWithoutBlocking)
{
    QOV_NEED_ELEMENTS(true);
    namespace fs = std::filesystem;
    auto fifo = [&](const char *name) {
        std::string p = dir + "/" + name;
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << p;
        return p;
    };
    auto link = [&](const std::string &to, const char *name) {
        std::string p = dir + "/" + name;
        fs::create_symlink(to, p);
        return p;
    };
    auto subdir = [&](const char *name) {
        std::string p = dir + "/" + name;
        fs::create_directory(p);
        return p;
    };
    const std::string media_fifo = fifo("fifo.mp4");
    const std::string list_fifo = fifo("fifo.m3u");
    const std::string rejected[] = {
        media_fifo,
        fifo("fifo.m4a"),
        link(media_fifo, "link-to-fifo.mp4"),
        subdir("dir.mp4"),
        link("/dev/zero", "zero.mp4"),
        link("/dev/null", "null.m4a"),
        list_fifo,
        link(list_fifo, "link-to-fifo.m3u"),
        subdir("dir.m3u"),
        link("/dev/zero", "zero.m3u"),
    };
    for (const std::string &path : rejected) {
        SCOPED_TRACE(path);
        // A valid file first, so that a refusal is seen as the file setting withdrawn.
        svc->send(qovmf_c_SetVideoFile, {}, media("clip10.mp4").c_str());
        auto t0 = Clock::now();
        Reply r = svc->send(qovmf_c_SetVideoFile, {}, path.c_str(), 0, 5000);
        ASSERT_TRUE(r.replied) << "the service blocked on " << path;
        EXPECT_LT(Clock::now() - t0, 2s);
        int32_t missing = -1;
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 1) << "refused like a missing file";
        // Open-and-play takes the same path check.
        r = svc->send(qovmf_c_OpenAndPlay, {0, 0, 1280, 800, 0, 0}, path.c_str(), 0, 5000);
        ASSERT_TRUE(r.replied) << "the service blocked on " << path;
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 1);
    }
    // A FIFO, a directory and a device among a playlist's entries are skipped like missing files.
    link(media("clip10.mp4"), "good.mp4");
    std::string list = dir + "/list.m3u";
    std::ofstream(list) << "fifo.mp4\ndir.mp4\nzero.mp4\nlink-to-fifo.mp4\ngood.mp4\n";
    Reply r = svc->send(qovmf_c_SetVideoFile, {}, list.c_str(), 0, 5000);
    ASSERT_TRUE(r.replied) << "the service blocked on an entry of " << list;
    int32_t missing = -1;
    EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
    EXPECT_EQ(missing, 0) << "the playable entry was not found";
    expect_plays(list, "the playlist's regular entry");
    // Nothing was opened that waits for a writer: the FIFOs have had no reader.
    EXPECT_TRUE(svc->send(qovmf_c_Nop, {}, nullptr, 0, 5000).replied);
}

// Files whose streams the fixed pipeline cannot take fail every request that builds at once, not
// after the 30 s limit; the settings stay, and a playable file plays next.
TEST_F(HostileService, FilesThatCanNeverPrerollFailAtOnce)
{
    QOV_NEED_ELEMENTS(true);
    struct Case {
        const char *what;
        std::string file;
    };
    const Case cases[] = {
        {"H.264 without sound", ffmpeg_fixture(dir + "/video-only.mp4", "-an -c copy")},
        {"AAC only, as .mp4", ffmpeg_fixture(dir + "/aac-only.mp4", "-vn -c copy")},
        {"H.264 with MP3 sound", ffmpeg_fixture(dir + "/h264-mp3.mp4", "-c:v copy -c:a libmp3lame -b:a 64k")},
        {"MPEG-4 ASP video with AAC", ffmpeg_fixture(dir + "/mpeg4.mp4", "-c:v mpeg4 -q:v 10 -c:a copy")},
        {"H.264 only, as .m4a", ffmpeg_fixture(dir + "/video-only.m4a", "-an -c copy -f mp4")},
    };
    const uint32_t builders[] = {qovmf_c_Play, qovmf_c_GetTotalPlayTime, qovmf_c_GetResizedArea,
                                 qovmf_c_GetPlayTimes};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty()) << "ffmpeg could not make the fixture";
        svc->send(qovmf_c_SetVideoFile, {}, c.file.c_str());
        svc->send(qovmf_c_SetDisplayArea, {0, 0, 1280, 800, 0, 0});
        int32_t missing = -1;
        ASSERT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
        ASSERT_EQ(missing, 0) << "the file check accepts it";
        for (uint32_t code : builders) {
            auto t0 = Clock::now();
            Reply r = svc->send(code, {}, nullptr, code == qovmf_c_Play ? 0 : 4, 60000);
            double took = std::chrono::duration<double>(Clock::now() - t0).count();
            ASSERT_TRUE(r.replied);
            // Far below the 30 s limit of a preroll that could still complete.
            EXPECT_LT(took, 10.0) << "command " << code;
            std::printf("%-30s command %2u replied after %.3f s\n", c.what, code, took);
            EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
            EXPECT_EQ(missing, 0) << "the failed build keeps the settings";
        }
    }
    EXPECT_NE(svc->output().find("cannot be played"), std::string::npos) << svc->output();
    expect_plays(media("clip10.mp4"), "a playable file after them");
}
