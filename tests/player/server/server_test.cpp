// The service program in a second process, driven through TKSE messages.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/player/common/service.h"

using namespace qovtest;
using namespace std::chrono_literals;

namespace {

class PlayerServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_tmpdir("qovsrv");
        svc = std::make_unique<Service>(dir);
        ASSERT_TRUE(svc->start()) << "the service did not register its name: " << svc->output();
    }
    void TearDown() override
    {
        EXPECT_TRUE(svc->alive()) << "the service never exits by itself";
        svc.reset();
    }
    // Polls the state until it is STATE or the time runs out.
    bool wait_state(uint8_t state, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (svc->status() == state)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string dir;
    std::unique_ptr<Service> svc;
};

} // namespace

TEST_F(PlayerServer, EveryCodeIsRepliedUnknownOnesDoNothing)
{
    for (uint32_t code : {0u, 14u, 15u, 16u, 29u, 100u, 0xffffffffu, 0x80000000u}) {
        EXPECT_TRUE(svc->send(code, {3, 1}).replied) << code;
    }
    // No reply flag: the command is still performed, in order.
    svc->send(qovmf_c_SetVideoFile, {}, media("clip10.mp4").c_str(), 0, 0, false);
    int32_t missing = -1;
    EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
    EXPECT_EQ(missing, 0);
}

// Spare and unknown codes leave the state, the settings and loop mode as they were, whatever
// their arguments would mean to another command.
TEST_F(PlayerServer, SpareAndUnknownCodesChangeNothing)
{
    QOV_NEED_ELEMENTS(true);
    svc->send(qovmf_c_SetVideoFile, {}, media("clip10.mp4").c_str());
    svc->send(qovmf_c_SetDisplayArea, {100, 50, 640, 480, 0, 0});
    svc->send(qovmf_c_Play, {1});   // loop mode on
    ASSERT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    Reply times = svc->send(qovmf_c_GetPlayTimes, {}, nullptr, 2);
    ASSERT_EQ(times.r[0], 10);
    const Reply area = svc->send(qovmf_c_GetResizedArea, {}, nullptr, 4);

    for (uint32_t code : {15u, 16u, 29u, 0xffffffffu}) {
        SCOPED_TRACE(code);
        for (std::initializer_list<int32_t> args : {std::initializer_list<int32_t>{1, 3, 0, 0, 0, 0},
                                                    std::initializer_list<int32_t>{0, 0, 64, 8, 90, 1}})
            EXPECT_TRUE(svc->send(code, args).replied);
        int32_t missing = -1;
        EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_PLAY);
        EXPECT_EQ(missing, 0);
        Reply now = svc->send(qovmf_c_GetResizedArea, {}, nullptr, 4);
        EXPECT_EQ(std::vector<int32_t>(now.r, now.r + 4), std::vector<int32_t>(area.r, area.r + 4));
        times = svc->send(qovmf_c_GetPlayTimes, {}, nullptr, 2);
        EXPECT_EQ(times.r[0], 10) << "the cached total";
    }

    // Loop mode is still on: the end of the file plays it again from the start.
    svc->send(qovmf_c_PauseAndSeek, {9});
    ASSERT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_LT(svc->seconds(qovmf_c_GetCurrentPlayTime), 5);
    svc->send(qovmf_c_SetLoopMode, {0});
    svc->send(qovmf_c_Stop);
}

// A message whose reply flag id is 0 sets no flag, not even the one the message before named.
TEST_F(PlayerServer, FlagIdZeroSetsNoFlag)
{
    W flag = tkse_cre_flg(0, 0);
    ASSERT_GT(flag, 0);
    auto *msg = static_cast<player_command_message *>(Smalloc(sizeof(player_command_message)));
    std::memset(msg, 0, sizeof *msg);
    msg->type = MS_TYPE1;
    msg->size = QOV_MSG_BODY;
    msg->command = qovmf_c_Nop;
    msg->reply_flag_id = flag;
    msg->reply_flag_pattern = 0x4;
    ASSERT_GE(tkse_snd_msg(svc->pid(), msg, 0), 0);
    UW got = 0;
    ASSERT_GE(tkse_wai_flg(flag, 0x4, TWF_ORW | TWF_CLR, &got, 60000), 0);
    Sfree(msg);

    svc->patch_next([](player_command_message *m) { m->reply_flag_pattern = 0x8; });
    svc->send(qovmf_c_Nop, {}, nullptr, 0, 0, false);   // id 0, with a pattern
    ASSERT_TRUE(svc->send(qovmf_c_Nop).replied);         // served after it
    got = 0;
    EXPECT_EQ(tkse_wai_flg(flag, 0xffffffffu, TWF_ORW, &got, TMO_POL), E_TMOUT) << std::hex << got;
    tkse_del_flg(flag);
}

TEST_F(PlayerServer, WrongSizeIsDroppedWithoutReply)
{
    Reply r = svc->send(qovmf_c_Nop, {}, nullptr, 0, 1000, true, 300);
    EXPECT_FALSE(r.replied);
    EXPECT_NE(svc->output().find("gst-msg: error! don't know message.\n"), std::string::npos) << svc->output();
    EXPECT_TRUE(svc->send(qovmf_c_Nop).replied) << "the next message is served";
}

TEST_F(PlayerServer, QueriesStoreThroughSharedAddressesOnly)
{
    // State: a one-byte store; the other bytes of the variable stay.
    Reply st = svc->send(qovmf_c_GetPlayerStatus, {}, nullptr, 2);
    ASSERT_TRUE(st.replied);
    EXPECT_EQ((uint32_t)st.r[0], 0xa5a5a501u);
    EXPECT_EQ(st.r[1], 1);
    // Refused queries store the earlier values (none yet: 0).
    Reply area = svc->send(qovmf_c_GetResizedArea, {}, nullptr, 4);
    EXPECT_EQ(area.r[0], 0);
    EXPECT_EQ(area.r[3], 0);
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 0);
    Reply times = svc->send(qovmf_c_GetPlayTimes, {}, nullptr, 2);
    EXPECT_EQ(times.r[0], 0);
    EXPECT_EQ(times.r[1], 0);

    // Addresses outside the shared memory, or misaligned for the store, are refused and logged.
    int32_t local = 7;
    auto *shared = static_cast<uint8_t *>(Smalloc(16));
    std::memset(shared, 0x11, 16);
    const int32_t bad[] = {(int32_t)(uintptr_t)&local, 0, 0x1000, (int32_t)(uintptr_t)(shared + 1), -4};
    for (int32_t a : bad)
        EXPECT_TRUE(svc->send(qovmf_c_GetTotalPlayTime, {a}).replied);
    EXPECT_EQ(local, 7);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(shared[i], 0x11) << i;
    // A one-byte store needs no alignment.
    EXPECT_TRUE(svc->send(qovmf_c_GetPlayerStatus, {(int32_t)(uintptr_t)(shared + 1),
                                                    (int32_t)(uintptr_t)(shared + 8)}).replied);
    EXPECT_EQ(shared[1], 1);
    EXPECT_EQ(shared[8], 1);
    EXPECT_EQ(shared[9], 0);
    Sfree(shared);
    std::string out = svc->output();
    size_t n = 0;
    for (size_t p = 0; (p = out.find("gst-msg: error! result address", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, std::size(bad)) << out;
}

TEST_F(PlayerServer, SettingsThroughMessages)
{
    std::string good = dir + "/x.mp4";
    std::ofstream(good).put('x');
    int32_t missing = -1;
    svc->send(qovmf_c_SetVideoFile, {}, good.c_str());
    EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_STOP);
    EXPECT_EQ(missing, 0);
    svc->send(qovmf_c_SetDisplayArea, {0, 0, 63, 800, 0, 0});
    svc->status(&missing);
    EXPECT_EQ(missing, 0) << "a rejected area changes nothing";
    svc->send(qovmf_c_SetVideoFile, {}, (dir + "/missing.mp4").c_str());
    svc->status(&missing);
    EXPECT_EQ(missing, 1);
    EXPECT_NE(svc->output().find("gst_playlist: can not access playlist.\n"), std::string::npos);

    // A name that fills its field without NUL is read no further than the field.
    svc->send(qovmf_c_SetVideoFile, {}, good.c_str());
    svc->patch_next([](player_command_message *m) { std::memset(m->file_name, 'a', sizeof m->file_name); });
    EXPECT_TRUE(svc->send(qovmf_c_SetVideoFile).replied);
    svc->status(&missing);
    EXPECT_EQ(missing, 1);
}

TEST_F(PlayerServer, PlaybackCommands)
{
    QOV_NEED_ELEMENTS(true);
    const std::string clip = media("clip10.mp4");
    svc->send(qovmf_c_SetVideoFile, {}, clip.c_str());
    svc->send(qovmf_c_SetDisplayArea, {100, 50, 640, 480, 0, 0});
    EXPECT_EQ(svc->seconds(qovmf_c_GetTotalPlayTime), 10);
    Reply area = svc->send(qovmf_c_GetResizedArea, {}, nullptr, 4);
    EXPECT_EQ(area.r[0], 256);
    EXPECT_EQ(area.r[1], 170);
    EXPECT_EQ(area.r[2], 320);
    EXPECT_EQ(area.r[3], 240);

    svc->send(qovmf_c_Play);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    std::this_thread::sleep_for(1200ms);
    int32_t t = svc->seconds(qovmf_c_GetCurrentPlayTime);
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 2);
    svc->send(qovmf_c_Pause);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PAUSE);
    svc->send(qovmf_c_PauseAlias);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PAUSE);

    svc->send(qovmf_c_PauseAndSeek, {5});
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 5);
    svc->send(qovmf_c_SkipBackward);   // 5 - 10 -> 0
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 0);
    svc->send(qovmf_c_PlayAt, {3});   // refused while playing, and stops
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
    svc->send(qovmf_c_PlayAt, {3});
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 3);
    svc->send(qovmf_c_PlayFromTop);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 0);

    // Skip forward without a cached total does not clamp: 0 + 10 is refused as the end.
    svc->send(qovmf_c_SkipForward);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
    // With the total cached (command 24) a seek beyond it is clamped to it, still the end.
    svc->send(qovmf_c_Play);
    Reply times = svc->send(qovmf_c_GetPlayTimes, {}, nullptr, 2);
    EXPECT_EQ(times.r[0], 10);
    EXPECT_GE(times.r[1], 0);
    svc->send(qovmf_c_PauseAndSeek, {4});
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 4);
    svc->send(qovmf_c_PauseAndSeek, {-3});
    EXPECT_EQ(svc->seconds(qovmf_c_GetCurrentPlayTime), 0);
    svc->send(qovmf_c_PauseAndSeek, {99});
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);

    // Play while playing is refused and stops.
    svc->send(qovmf_c_Play);
    svc->send(qovmf_c_Play);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);

    svc->send(qovmf_c_Play);
    svc->send(qovmf_c_Stop);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
    svc->send(qovmf_c_StopAndTerminate);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
    // Terminated: nothing changed since, so nothing is rebuilt and the play fails.
    svc->send(qovmf_c_Play);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
    svc->send(qovmf_c_SetVideoFile, {}, clip.c_str());
    svc->send(qovmf_c_Play);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    svc->send(qovmf_c_Stop);
}

TEST_F(PlayerServer, OpenAndPlay)
{
    QOV_NEED_ELEMENTS(true);
    const std::string clip = media("clip10.mp4");
    Reply r = svc->send(qovmf_c_OpenAndPlay, {0, 0, 1280, 800, 0, 0}, clip.c_str());
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    Reply area = svc->send(qovmf_c_GetResizedArea, {}, nullptr, 4);
    EXPECT_EQ(area.r[0], 480);   // 320x240 in 1280x800: native size, centred
    EXPECT_EQ(area.r[1], 280);
    // While playing: nothing, even with another name.
    svc->send(qovmf_c_OpenAndPlay, {0, 0, 640, 480, 0, 0}, media("tone.m4a").c_str());
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(svc->seconds(qovmf_c_GetTotalPlayTime), 10);
    // Paused: only resumes.
    svc->send(qovmf_c_Pause);
    svc->send(qovmf_c_OpenAndPlay, {0, 0, 640, 480, 0, 0}, media("missing.mp4").c_str());
    int32_t missing = -1;
    EXPECT_EQ(svc->status(&missing), QOVMF_STATUS_PLAY);
    EXPECT_EQ(missing, 0);
    // Stopped: opens the new file and area (the cached total is cleared).
    svc->send(qovmf_c_Stop);
    svc->send(qovmf_c_OpenAndPlay, {0, 0, 640, 480, 0, 0}, media("tone.m4a").c_str());
    EXPECT_EQ(svc->status(), QOVMF_STATUS_PLAY);
    Reply times = svc->send(qovmf_c_GetPlayTimes, {}, nullptr, 2);
    EXPECT_EQ(times.r[0], 10);
    svc->send(qovmf_c_Stop);
}

TEST_F(PlayerServer, LoopModeOverAPlaylistOfTwoFiles)
{
    QOV_NEED_ELEMENTS(false);
    std::string one = cut_media(dir, "tone.m4a", "one.m4a", 1.0);
    std::string two = cut_media(dir, "tone.m4a", "two.m4a", 2.0);
    if (one.empty() || two.empty())
        GTEST_SKIP() << "ffmpeg could not cut the fixtures";
    std::ofstream(dir + "/list.m3u") << "one.m4a\ntwo.m4a\n";
    const std::string list = dir + "/list.m3u";

    svc->send(qovmf_c_SetVideoFile, {}, list.c_str());
    svc->send(qovmf_c_SetDisplayArea, {0, 0, 1280, 800, 0, 0});
    EXPECT_EQ(svc->seconds(qovmf_c_GetTotalPlayTime), 1);
    svc->send(qovmf_c_Play, {1});

    // Each end of stream resends area, name and play: the playlist's next entry plays.
    std::vector<int32_t> seen;
    auto end = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < end && seen.size() < 4) {
        if (svc->status() == QOVMF_STATUS_PLAY) {
            int32_t total = svc->seconds(qovmf_c_GetTotalPlayTime);
            if (seen.empty() || seen.back() != total)
                seen.push_back(total);
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 1, 2}));

    // Loop off: the file ends and the engine stays stopped.
    svc->send(qovmf_c_SetLoopMode, {0});
    EXPECT_TRUE(wait_state(QOVMF_STATUS_STOP, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(svc->status(), QOVMF_STATUS_STOP);
}
