// The loop-restart callback: what it sends to the receiver with id 2, which this process is.
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "player/gst_msg.h"
#include "player/qovmf_qovplay.h"

namespace {

player_command_message make(uint32_t code, std::initializer_list<int32_t> args = {}, const char *file = nullptr)
{
    player_command_message m{};
    m.type = MS_TYPE1;
    m.size = QOV_MSG_BODY;
    m.command = code;
    int k = 0;
    for (int32_t a : args)
        m.args[k++] = a;
    if (file)
        std::snprintf(m.file_name, sizeof m.file_name, "%s", file);
    return m;
}

// Messages queued for this process, up to a sentinel sent to itself.
std::vector<player_command_message> drain()
{
    player_command_message sentinel = make(qovmf_c_Nop, {0x5e471});
    (void)tkse_get_pid();   // known to the message services from the first call on
    if (tkse_snd_msg(getpid(), &sentinel, 0) < 0) {
        ADD_FAILURE() << "cannot send to myself";
        return {};
    }
    std::vector<player_command_message> got;
    for (;;) {
        player_command_message m{};
        ER er = tkse_rcv_msg(0x01000000, &m, sizeof m, 0);
        EXPECT_EQ(er, MS_TYPE1);
        if (er < 0 || (m.command == qovmf_c_Nop && m.args[0] == 0x5e471))
            return got;
        got.push_back(m);
    }
}

void serve(player_command_message m)
{
    ASSERT_EQ(gst_msg_serve(&m, MS_TYPE1), 0);
}

class PlayerRestart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QOVMF_Init(), QOVMF_OK);
        (void)drain();   // takes receiver id 2
        ASSERT_EQ(tkse_get_pid(), QOV_MSG_RECEIVER);
    }
};

} // namespace

TEST_F(PlayerRestart, SendsWhatTheLastCommandsRecorded)
{
    // Loop off: nothing, whatever the event.
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_TRUE(drain().empty());

    // Play with 0 or 2 and loop mode 2 leave it off.
    serve(make(qovmf_c_Play, {2}));
    serve(make(qovmf_c_Play, {0}));
    serve(make(qovmf_c_SetLoopMode, {2}));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_TRUE(drain().empty());

    // Loop on, no area yet: set-file and play only; the requested name, not a looked-up one.
    serve(make(qovmf_c_SetLoopMode, {1}));
    serve(make(qovmf_c_SetVideoFile, {}, "/no/such/list.m3u"));
    msg_cb(QOVMF_EVENT_ERROR);
    EXPECT_TRUE(drain().empty()) << "an error restarts nothing";
    msg_cb(QOVMF_EVENT_EOS);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, (uint32_t)qovmf_c_SetVideoFile);
    EXPECT_STREQ(got[0].file_name, "/no/such/list.m3u");
    EXPECT_EQ(got[1].command, (uint32_t)qovmf_c_Play);
    EXPECT_EQ(got[1].args[0], 0) << "the resent play leaves loop mode as it is";
    for (auto &m : got) {
        EXPECT_EQ(m.type, MS_TYPE1);
        EXPECT_EQ(m.size, QOV_MSG_BODY);
        EXPECT_EQ(m.reply_flag_id, 0);
    }

    // An area the engine rejects is still recorded and resent first.
    serve(make(qovmf_c_SetDisplayArea, {100, 50, 2000, 480, 45, 1}));
    msg_cb(QOVMF_EVENT_EOS);
    got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].command, (uint32_t)qovmf_c_SetDisplayArea);
    const int32_t expect[6] = {100, 50, 2000, 480, 45, 1};
    EXPECT_EQ(std::memcmp(got[0].args, expect, sizeof expect), 0);
    EXPECT_EQ(got[1].command, (uint32_t)qovmf_c_SetVideoFile);
    EXPECT_EQ(got[2].command, (uint32_t)qovmf_c_Play);

    // A width or height of 0 is not resent.
    serve(make(qovmf_c_SetDisplayArea, {0, 0, 640, 0, 0, 0}));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_EQ(drain().size(), 2u);

    // Stop-and-terminate leaves loop mode on; terminate and its alias turn it off.
    serve(make(qovmf_c_StopAndTerminate));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_EQ(drain().size(), 2u);
    serve(make(qovmf_c_Terminate));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_TRUE(drain().empty());
    serve(make(qovmf_c_Play, {1}));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_EQ(drain().size(), 2u);
    serve(make(qovmf_c_TerminateAlias));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_TRUE(drain().empty());
    serve(make(qovmf_c_SetLoopMode, {1}));
    serve(make(qovmf_c_Stop));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_EQ(drain().size(), 2u) << "stop leaves loop mode on";
    serve(make(qovmf_c_SetLoopMode, {0}));
    msg_cb(QOVMF_EVENT_EOS);
    EXPECT_TRUE(drain().empty());
}

TEST_F(PlayerRestart, NameWithoutNulIsResentAsItCame)
{
    player_command_message m = make(qovmf_c_SetVideoFile);
    std::memset(m.file_name, 'n', sizeof m.file_name);
    serve(m);
    serve(make(qovmf_c_SetLoopMode, {1}));
    msg_cb(QOVMF_EVENT_EOS);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::memcmp(got[0].file_name, m.file_name, sizeof m.file_name), 0);
    serve(make(qovmf_c_SetLoopMode, {0}));
}

TEST_F(PlayerRestart, MessageChecks)
{
    testing::internal::CaptureStdout();
    player_command_message m = make(qovmf_c_Nop);
    m.size = 300;
    EXPECT_EQ(gst_msg_serve(&m, MS_TYPE1), 0);
    m.type = 0;
    m.size = QOV_MSG_BODY;
    EXPECT_EQ(gst_msg_serve(&m, E_PAR), -1);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("gst-msg: error! don't know message.\n"), std::string::npos) << out;
    char line[100];
    std::snprintf(line, sizeof line, "gst-msg: error! system error. type != MS_TYPE1. er=%x\n", (unsigned)E_PAR);
    EXPECT_NE(out.find(line), std::string::npos) << out;
}
