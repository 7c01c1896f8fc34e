// Command server: receives command messages, performs them through the engine, stores results
// through the addresses they carry and sets the sender's reply flag. In loop mode the engine's
// callback sends the commands that play the file again.
#include "player/gst_msg.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "player/gst_msg_commands.h"
#include "player/qovmf_qovplay.h"

// Serves playback commands from a message queue: GST_Msg_Main receives into one reused buffer,
// gst_msg_serve checks the message and perform turns it into engine calls. Results are written to
// addresses given in the arguments before the reply flag is set, so a sender waiting on the flag
// finds them ready. The command thread records loop mode, area and file name under loop_mutex;
// msg_cb copies them and, at the end of a stream, queues commands that go through the same path as
// a client's. Buffers are allocated by QOV_MSG_SIZE and used as the structure, so both sizes must
// agree.
static_assert(sizeof(player_command_message) == QOV_MSG_SIZE, "command message layout");

namespace {

// Every type is received, so that messages of another type cannot fill the mailbox.
constexpr W kReceiveMask = MM_ALL;

// Shared with the loop-restart callback; written by the command thread only.
std::mutex loop_mutex;
// 1 makes msg_cb queue a replay at the end of the stream; 0 leaves the stream ended.
int32_t gst_loop_flg;
// Elements 2 and 3 are the width and height; a zero in either means that msg_cb sends no area
// command.
int32_t g_area[4];
int32_t g_rot;
int32_t g_auto;
// Keeps the name as requested, not the looked-up media path, because the replay goes through the
// lookup again. It may fill all 256 bytes without a NUL.
char fname[256];

// Command thread only.
int32_t gst_movie_totaltime;
char media_path[256];
qovmf_rect q_rect;
int32_t q_time;
int32_t q_total;
int32_t q_missing;

// The step through uint32_t stops sign extension where pointers are 64 bits wide: 0x80001000 is
// negative as int32_t and would otherwise become 0xffffffff80001000.
uintptr_t result_address(int32_t arg)
{
    return (uintptr_t)(uint32_t)arg;
}

// Results go only to memory shared with the senders, aligned; anything else is refused.
void store32(int32_t arg, int32_t value)
{
    // A refused address drops just this one result; the command carries on and the reply flag is
    // still set.
    uintptr_t addr = result_address(arg);
    if (!tkse_chk_addr(addr, 4, 4)) {
        std::printf("gst-msg: error! result address 0x%08x refused.\n", (unsigned)addr);
        return;
    }
    std::memcpy(reinterpret_cast<void *>(addr), &value, sizeof value);
}

// Writes a single byte, so the three bytes after it in the sender's memory stay untouched, and no
// alignment is needed.
void store8(int32_t arg, uint8_t value)
{
    uintptr_t addr = result_address(arg);
    if (!tkse_chk_addr(addr, 1, 1)) {
        std::printf("gst-msg: error! result address 0x%08x refused.\n", (unsigned)addr);
        return;
    }
    *reinterpret_cast<volatile uint8_t *>(addr) = value;
}

void set_loop(int32_t on)
{
    std::lock_guard<std::mutex> g(loop_mutex);
    gst_loop_flg = on;
}

// Command 1: lookup of the requested name, the engine gets the media path.
void set_video_file(const player_command_message *msg)
{
    char name[257];
    std::memcpy(name, msg->file_name, 256);
    name[256] = '\0';   // a name without NUL inside the field ends at the field's end
    (void)get_playlist_data(name, media_path);
    (void)QOVMF_SetVideoFile(media_path);
    // Taken only after the engine calls: msg_cb locks the same mutex, and a callback made from
    // inside such a call would deadlock if it were held here.
    std::lock_guard<std::mutex> g(loop_mutex);
    std::memcpy(fname, msg->file_name, sizeof fname);
}

void set_display_area(const player_command_message *msg)
{
    const int32_t *a = msg->args;
    {
        // The inner block releases the lock before the engine is called, and groups the six values
        // so that msg_cb cannot copy a half-updated area.
        std::lock_guard<std::mutex> g(loop_mutex);
        g_area[0] = a[0];
        g_area[1] = a[1];
        g_area[2] = a[2];
        g_area[3] = a[3];
        g_rot = a[4];
        g_auto = a[5];
    }
    (void)QOVMF_SetDisplayArea(a[0], a[1], a[2], a[3], a[4], a[5]);
}

void perform(const player_command_message *msg)
{
    if (msg->command >= qovmf_command_count)
        return;   // unknown codes do nothing; the reply is still sent
    const int32_t *a = msg->args;
    switch (msg->command) {
    case qovmf_c_Nop:
    case qovmf_c_Nop15:
    case qovmf_c_Nop16:
        break;
    case qovmf_c_SetVideoFile:
        set_video_file(msg);
        break;
    case qovmf_c_Play:
        if (a[0] == 1)
            set_loop(1);
        (void)QOVMF_Play();
        break;
    case qovmf_c_PlayAt:
        (void)QOVMF_PlayAt(a[0]);
        break;
    case qovmf_c_Stop:
        (void)QOVMF_Stop();
        break;
    case qovmf_c_Pause:
    case qovmf_c_PauseAlias:
        (void)QOVMF_Pause();
        break;
    case qovmf_c_FastRewind:
        (void)QOVMF_FastRewind(a[0]);
        break;
    case qovmf_c_FastFoward:
        (void)QOVMF_FastFoward(a[0]);
        break;
    case qovmf_c_Terminate:
    case qovmf_c_TerminateAlias:
        set_loop(0);
        (void)QOVMF_Terminate();
        break;
    case qovmf_c_SetDisplayArea:
        set_display_area(msg);
        break;
    case qovmf_c_GetResizedArea:
        (void)QOVMF_GetResizedArea(&q_rect);
        store32(a[0], q_rect.x);
        store32(a[1], q_rect.y);
        store32(a[2], q_rect.width);
        store32(a[3], q_rect.height);
        break;
    case qovmf_c_GetCurrentPlayTime:
        (void)QOVMF_GetCurrentPlayTime(&q_time);
        store32(a[0], q_time);
        break;
    case qovmf_c_GetTotalPlayTime:
        (void)QOVMF_GetTotalPlayTime(&q_total);
        store32(a[0], q_total);
        break;
    case qovmf_c_GetPlayerStatus: {
        uint8_t state = 0;
        QOVMF_GetPlayerStatus(&state, &q_missing);
        store8(a[0], state);
        store32(a[1], q_missing & 0xff);
        break;
    }
    case qovmf_c_IsSettingIncomplete:
        (void)QOVMF_IsSettingIncomplete(a[0], (uint8_t)a[1]);
        break;
    case qovmf_c_OpenAndPlay: {
        uint8_t state = 0;
        QOVMF_GetPlayerStatus(&state, &q_missing);
        if (q_missing == 0 && state == QOVMF_STATUS_PAUSE) {
            (void)QOVMF_Play();
        } else if (q_missing == 0 && state == QOVMF_STATUS_PLAY) {
            // already playing
        } else {
            set_video_file(msg);
            set_display_area(msg);
            gst_movie_totaltime = 0;
            (void)QOVMF_Play();
        }
        break;
    }
    case qovmf_c_StopAndTerminate:
        (void)QOVMF_Stop();
        (void)QOVMF_Terminate();
        break;
    case qovmf_c_PlayFromTop:
        (void)QOVMF_Pause();
        (void)QOVMF_PlayAt(0);
        break;
    case qovmf_c_SkipForward: {
        (void)QOVMF_Pause();
        (void)QOVMF_GetCurrentPlayTime(&q_time);
        int64_t t = (int64_t)q_time + 10;
        if (gst_movie_totaltime != 0 && t > gst_movie_totaltime)
            t = gst_movie_totaltime;
        (void)QOVMF_PlayAt(t > INT32_MAX ? INT32_MAX : (int32_t)t);
        break;
    }
    case qovmf_c_SkipBackward: {
        (void)QOVMF_Pause();
        (void)QOVMF_GetCurrentPlayTime(&q_time);
        int64_t t = (int64_t)q_time - 10;
        if (t < 0)
            t = 0;
        (void)QOVMF_PlayAt((int32_t)t);
        break;
    }
    case qovmf_c_GetPlayTimes:
        if (gst_movie_totaltime == 0)
            (void)QOVMF_GetTotalPlayTime(&gst_movie_totaltime);
        (void)QOVMF_GetCurrentPlayTime(&q_time);
        store32(a[0], gst_movie_totaltime);
        store32(a[1], q_time);
        break;
    case qovmf_c_SetLoopMode:
        if (a[0] == 0 || a[0] == 1)
            set_loop(a[0]);
        break;
    case qovmf_c_PauseAndSeek: {
        (void)QOVMF_Pause();
        int32_t t = a[0];
        if (t < 0)
            t = 0;
        if (gst_movie_totaltime != 0 && t > gst_movie_totaltime)
            t = gst_movie_totaltime;
        (void)QOVMF_PlayAt(t);
        break;
    }
    case qovmf_c_SetFrameBuffer:
        QOVMF_SetFrameBuffer(a[0]);
        break;
    case qovmf_c_SetIPU:
        QOVMF_SetIPU(a[0]);
        break;
    }
}

} // namespace

extern "C" int gst_msg_serve(player_command_message *msg, ER rcv_result)
{
    if (rcv_result < 0) {
        std::printf("gst-msg: error! system error. type != MS_TYPE1. er=%x\n", (unsigned)rcv_result);
        return -1;
    }
    if (msg->type != MS_TYPE1) {
        std::printf("gst-msg: error! message of type %d dropped.\n", (int)msg->type);
        return 0;
    }
    // Messages arrive whole: a wrong size is this message's fault alone. It is dropped without a
    // reply; the messages queued behind it, other senders' and loop restarts, are served.
    if (msg->size != QOV_MSG_BODY) {
        std::printf("gst-msg: error! don't know message.\n");
        return 0;
    }
    perform(msg);
    if (msg->reply_flag_id != 0)
        (void)tkse_set_flg(msg->reply_flag_id, msg->reply_flag_pattern);
    return 0;
}

extern "C" void *GST_Msg_Main(void *arg)
{
    int ret = QOVMF_Init();
    if (ret != 0) {
        std::printf("Error QOVMF_Init() %d\n", ret);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(loop_mutex);
        std::memset(g_area, 0, sizeof g_area);
        g_rot = 0;
        g_auto = 0;
    }
    auto *msg = static_cast<player_command_message *>(Smalloc(QOV_MSG_SIZE));
    if (!msg) {
        std::printf("gst-msg: error! no memory for the message buffer.\n");
        return nullptr;
    }
    for (;;) {
        std::memset(msg, 0, QOV_MSG_SIZE);
        ER er = tkse_rcv_msg(kReceiveMask, msg, QOV_MSG_SIZE, 0);
        if (gst_msg_serve(msg, er) != 0)
            return nullptr;
    }
}

// Loop restart: in loop mode an end of stream sends the set-area (when an area was given),
// set-file and play commands to the service's own receiver.
extern "C" void msg_cb(int event)
{
    auto *block = static_cast<player_command_message *>(Smalloc(QOV_MSG_SIZE));
    if (!block)
        return;

    int32_t loop, area[4], rot, fit;
    char name[256];
    {
        // Copying everything under one lock gives a matching set of values and keeps the mutex
        // free while messages are sent.
        std::lock_guard<std::mutex> g(loop_mutex);
        loop = gst_loop_flg;
        std::memcpy(area, g_area, sizeof area);
        rot = g_rot;
        fit = g_auto;
        std::memcpy(name, fname, sizeof name);
    }

    if (loop == 1 && event == QOVMF_EVENT_EOS) {
        std::memset(block, 0, QOV_MSG_SIZE);
        block->type = MS_TYPE1;
        block->size = QOV_MSG_BODY;
        block->reply_flag_id = 0;
        bool ok = true;
        // Sending in the order area, file, play lets the settings be in place before playback
        // starts.
        if (area[2] != 0 && area[3] != 0) {
            block->command = qovmf_c_SetDisplayArea;
            std::memcpy(block->args, area, sizeof area);
            block->args[4] = rot;
            block->args[5] = fit;
            if (tkse_snd_msg(QOV_MSG_RECEIVER, block, 0) < 0) {
                std::printf("gst resent \"qovmf_c_SetDisplayArea\" command failed.\n");
                ok = false;
            }
        }
        // A failed send stops the sequence, so play is not requested without its file command.
        if (ok) {
            block->command = qovmf_c_SetVideoFile;
            std::memcpy(block->file_name, name, sizeof block->file_name);
            if (tkse_snd_msg(QOV_MSG_RECEIVER, block, 0) < 0) {
                std::printf("gst resent \"qovmf_c_SetVideoFile\" command failed.\n");
                ok = false;
            }
        }
        if (ok) {
            block->command = qovmf_c_Play;
            // Overwrites the x value that the area command may have left here; an x of 1 would
            // otherwise read as a request to turn loop mode on.
            block->args[0] = 0;
            if (tkse_snd_msg(QOV_MSG_RECEIVER, block, 0) < 0)
                std::printf("gst resent \"qovmf_c_Play\" command failed.\n");
        }
    }
    Sfree(block);
}
