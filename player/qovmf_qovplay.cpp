// Playback engine: context, state machine, QOVMF operations, pipeline, trick play and events.
#include "player/qovmf_qovplay.h"
#include "player/regular_file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mxc/mxc_display.h"
#include "tk/tkse.h"
#include "video/mfw_gst_isink_output.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;

constexpr uint32_t setting_bit(int setting) { return 1u << setting; }
// Both settings: the file and the display area.
constexpr uint32_t kAllSettings =
    setting_bit(QOVMF_SETTING_FILE_PATH) | setting_bit(QOVMF_SETTING_DISPLAY_AREA);

// Initial image: everything zero but both settings marked changed.
qovmf_player make_initial_image()
{
    qovmf_player p{};
    p.dirty = kAllSettings;
    return p;
}

int64_t wall_clock_ns()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * kNsPerSec + (int64_t)tv.tv_usec * 1000;
}

void lock(qovmf_player *player) { pthread_mutex_lock(&player->lock); }
void unlock(qovmf_player *player) { pthread_mutex_unlock(&player->lock); }

bool has_property(GstElement *element, const char *name)
{
    return element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
}

// An element without the property is left alone, because setting an unknown property makes GLib
// log a warning.
void set_int_property(GstElement *element, const char *name, int value)
{
    if (has_property(element, name))
        g_object_set(element, name, value, NULL);
}

// Next-state table: the requests each status accepts and the status each leads to; every other
// pair of status and request is refused. READY marks the entries that need the readiness check.
struct Transition {
    uint8_t status;
    uint8_t request;
    uint8_t next;
    bool ready;
};
constexpr bool READY = true;
constexpr Transition kTable[] = {
    {QOVMF_STATUS_UNINIT, QOVMF_REQ_INIT, QOVMF_STATUS_STOP, false},

    {QOVMF_STATUS_STOP, QOVMF_REQ_SET_FILE, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_STOP, QOVMF_REQ_PLAY, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_STOP, QOVMF_REQ_PLAY_AT, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_STOP, QOVMF_REQ_STOP, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_STOP, QOVMF_REQ_TERMINATE, QOVMF_STATUS_TERMINATED, false},
    {QOVMF_STATUS_STOP, QOVMF_REQ_SET_AREA, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_STOP, QOVMF_REQ_GET_AREA, QOVMF_STATUS_STOP, READY},
    {QOVMF_STATUS_STOP, QOVMF_REQ_GET_TOTAL_TIME, QOVMF_STATUS_STOP, READY},

    {QOVMF_STATUS_PLAY, QOVMF_REQ_STOP, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_PLAY, QOVMF_REQ_PAUSE, QOVMF_STATUS_PAUSE, READY},
    {QOVMF_STATUS_PLAY, QOVMF_REQ_FAST, QOVMF_STATUS_FAST, READY},
    {QOVMF_STATUS_PLAY, QOVMF_REQ_GET_AREA, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_PLAY, QOVMF_REQ_GET_TIME, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_PLAY, QOVMF_REQ_GET_TOTAL_TIME, QOVMF_STATUS_PLAY, READY},

    {QOVMF_STATUS_PAUSE, QOVMF_REQ_PLAY, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_PLAY_AT, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_STOP, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_PAUSE, QOVMF_STATUS_PAUSE, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_FAST, QOVMF_STATUS_FAST, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_GET_AREA, QOVMF_STATUS_PAUSE, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_GET_TIME, QOVMF_STATUS_PAUSE, READY},
    {QOVMF_STATUS_PAUSE, QOVMF_REQ_GET_TOTAL_TIME, QOVMF_STATUS_PAUSE, READY},

    {QOVMF_STATUS_FAST, QOVMF_REQ_PLAY, QOVMF_STATUS_PLAY, READY},
    {QOVMF_STATUS_FAST, QOVMF_REQ_STOP, QOVMF_STATUS_STOP, false},
    {QOVMF_STATUS_FAST, QOVMF_REQ_PAUSE, QOVMF_STATUS_PAUSE, READY},
    {QOVMF_STATUS_FAST, QOVMF_REQ_FAST, QOVMF_STATUS_FAST, READY},
    {QOVMF_STATUS_FAST, QOVMF_REQ_GET_AREA, QOVMF_STATUS_FAST, READY},
    {QOVMF_STATUS_FAST, QOVMF_REQ_GET_TIME, QOVMF_STATUS_FAST, READY},
    {QOVMF_STATUS_FAST, QOVMF_REQ_GET_TOTAL_TIME, QOVMF_STATUS_FAST, READY},
};

const Transition *find_transition(uint8_t status, int request)
{
    for (const Transition &t : kTable)
        if (t.status == status && t.request == request)
            return &t;
    return nullptr;
}

// Calls QOVMF_Stop after a failed play, pause or fast request (the lock is already released).
int stop_on_failure(int result)
{
    // QOVMF_Stop takes the engine lock itself, hence the call after unlocking. Refused arguments
    // and states count as failures too, so they also stop playback; the caller still gets the
    // first error.
    if (result != QOVMF_OK)
        (void)QOVMF_Stop();
    return result;
}

} // namespace

qovmf_player g_qovmf_player = make_initial_image();
int is_init = 0;
int is_gst_init = 0;
qovmf_glib_obj g_qovmf_glib_obj = {nullptr, nullptr};
int qovmf_seek_active = 0;
pthread_t qovmf_seek_thread;
qovmf_seek_param seek_param = {0, 0, 0, 0};

// ============================================================================================
// State machine
// ============================================================================================

void qovmf_set_qovplay_dirty(qovmf_player *player, int bit)
{
    player->dirty |= setting_bit(bit);
    player->complete &= ~setting_bit(bit);
}

void qovmf_set_qovplay_complete(qovmf_player *player, int bit)
{
    player->complete |= setting_bit(bit);
}

uint8_t qovmf_get_next_qovplay_status(qovmf_player *player, int request)
{
    const Transition *t = find_transition(player->status, request);
    if (!t)
        return 0;
    if (!t->ready)
        return t->next;

    if ((player->complete & kAllSettings) != kAllSettings)
        return 0;
    if (player->dirty != 0) {
        // The release and the build release the engine lock inside.
        if (!qovmf_clean_gst_obj(player, &player->gst_obj))
            return 0;
        if (!qovmf_make_gst_obj(player, &player->gst_obj))
            return 0;
        player->dirty = 0;
    }
    return t->next;
}

// The rate changes and the stop release the engine lock inside.
void qovmf_autostop(qovmf_player *player)
{
    // After an error both settings become incomplete, so the file and the area must be set again
    // before playing. The event handler has already sent the pipeline to NULL.
    if (player->pending_end == QOVMF_END_ERROR) {
        qovmf_set_playback_rate(player, 0);
        qovmf_set_qovplay_dirty(player, QOVMF_SETTING_FILE_PATH);
        qovmf_set_qovplay_dirty(player, QOVMF_SETTING_DISPLAY_AREA);
        player->status = QOVMF_STATUS_STOP;
    } else if (player->pending_end == QOVMF_END_EOS) {
        // Ending the seek thread first keeps it from seeking in a pipeline that is being stopped.
        // The settings survive an end of stream, so the same file can be played again without a
        // rebuild.
        qovmf_set_playback_rate(player, 0);
        (void)qovmf_request_stop(player);
        player->status = QOVMF_STATUS_STOP;
    }
    player->pending_end = QOVMF_END_NONE;
}

// ============================================================================================
// Operations
// ============================================================================================

extern "C" int QOVMF_Init(void)
{
    return _QOVMF_Init(msg_cb);
}

// Starts the GLib main loop thread that delivers the bus messages, creates the lock and sets the
// defaults. Operations that take the lock rely on this having succeeded.
extern "C" int _QOVMF_Init(qovmf_callback callback)
{
    qovmf_player *player = &g_qovmf_player;
    int expected = 0;
    // The atomic exchange lets one caller through. A second call gets the state error and leaves
    // the running engine untouched.
    if (!__atomic_compare_exchange_n(&is_init, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return QOVMF_ERR_STATE;

    int result = QOVMF_OK;
    uint8_t next = qovmf_get_next_qovplay_status(player, QOVMF_REQ_INIT);
    if (next == 0) {
        result = QOVMF_ERR_STATE;
    } else if (!is_gst_init && !gst_init_check(nullptr, nullptr, nullptr)) {
        // Once GStreamer has been initialised is_gst_init stays set, so a retry after a later
        // failure does not repeat that step.
        result = QOVMF_ERR_FAILED;
    } else {
        is_gst_init = 1;
        // The loop must exist before the thread, whose entry function reads it from
        // g_qovmf_glib_obj. It uses the default context, where the pipeline's bus watch is
        // attached too.
        g_qovmf_glib_obj.loop = g_main_loop_new(nullptr, FALSE);
        if (!g_qovmf_glib_obj.loop) {
            result = QOVMF_ERR_FAILED;
        } else {
            g_qovmf_glib_obj.thread = g_thread_try_new("qovmf-loop", qovmf_g_main_loop_func_entry,
                                                       &g_qovmf_glib_obj, nullptr);
            if (!g_qovmf_glib_obj.thread) {
                g_main_loop_quit(g_qovmf_glib_obj.loop);
                g_main_loop_unref(g_qovmf_glib_obj.loop);
                g_qovmf_glib_obj.loop = nullptr;
                result = QOVMF_ERR_FAILED;
            } else if (pthread_mutex_init(&player->lock, nullptr) != 0) {
                // The loop may not be running yet: quit it from inside its own context.
                GMainLoop *loop = g_qovmf_glib_obj.loop;
                g_idle_add([](gpointer l) -> gboolean { g_main_loop_quit((GMainLoop *)l); return FALSE; },
                           loop);
                g_main_loop_quit(loop);
                // The thread still uses the loop until it returns, so it is joined before the loop
                // is released.
                g_thread_join(g_qovmf_glib_obj.thread);
                g_main_loop_unref(loop);
                g_qovmf_glib_obj.loop = nullptr;
                g_qovmf_glib_obj.thread = nullptr;
                result = QOVMF_ERR_FAILED;
            }
        }
    }
    // Giving the guard back allows another attempt after a failure.
    if (result != QOVMF_OK) {
        __atomic_store_n(&is_init, 0, __ATOMIC_SEQ_CST);
        return result;
    }

    player->gst_obj = qovmf_gst_obj{};
    std::memset(player->file_path, 0, sizeof player->file_path);
    // The file starts out missing, while the area is complete with the full screen as its default.
    // After initialisation a file is thus the one setting needed for playing.
    qovmf_set_qovplay_dirty(player, QOVMF_SETTING_FILE_PATH);
    qovmf_set_qovplay_complete(player, QOVMF_SETTING_DISPLAY_AREA);
    player->area.rect = qovmf_rect{0, 0, 1280, 800};
    player->area.rotate = 0;
    player->area.auto_fit = 0;
    player->pending_end = QOVMF_END_NONE;
    player->rate = 0;
    player->callback = callback;
    player->media = QOVMF_MEDIA_NONE;
    player->status = next;
    return QOVMF_OK;
}

extern "C" int QOVMF_Terminate(void)
{
    qovmf_player *player = &g_qovmf_player;
    lock(player);
    // No state may outlive its pipeline: trick play ends, and an engine that was playing, paused or
    // fast is stopped once the pipeline is gone. The settings and a pending end stay as they are.
    (void)qovmf_set_playback_rate(player, 0);   // releases the lock inside, as does the release
    if (qovmf_clean_gst_obj(player, &player->gst_obj) && player->status >= QOVMF_STATUS_PLAY &&
        player->status <= QOVMF_STATUS_FAST)
        player->status = QOVMF_STATUS_STOP;
    int fd = open("/dev/mxc_ipu", O_RDWR);
    if (fd >= 0) {
        (void)ioctl(fd, MXC_IPU_REQ_TERMINATE, 0);
        close(fd);
    }
    unlock(player);
    return QOVMF_OK;
}

// The frame of the operations that consult the table: under the engine lock, a pending end is
// consumed and the table asked for REQUEST; WORK runs only when the request is allowed, and the
// state the table gave is stored only when WORK gives QOVMF_OK. WORK may release the engine lock
// inside (state waits, rate changes); it is held again when WORK returns.
template <typename Work>
static int qovmf_run_request(int request, Work work)
{
    qovmf_player *player = &g_qovmf_player;
    lock(player);
    qovmf_autostop(player);   // releases the lock inside
    int result = QOVMF_ERR_STATE;
    uint8_t next = qovmf_get_next_qovplay_status(player, request);   // a rebuild releases it too
    if (next != 0) {
        result = work(player);
        if (result == QOVMF_OK)
            player->status = next;
    }
    unlock(player);
    return result;
}

// Unmutes, switches the display on and plays, from SECONDS unless it is -1.
static int qovmf_start_playing(qovmf_player *player, int32_t seconds)
{
    qovmf_gst_notify_audio_mute(&player->gst_obj, 0);
    qovmf_gst_notify_set_display_mode(&player->gst_obj, 1);
    return qovmf_request_play(player, seconds) ? QOVMF_OK : QOVMF_ERR_FAILED;   // releases the lock inside
}

extern "C" int QOVMF_SetVideoFile(const char *path)
{
    return qovmf_run_request(QOVMF_REQ_SET_FILE, [path](qovmf_player *player) -> int {
        return qovmf_change_qovplay_video_file(player, path) ? QOVMF_OK : QOVMF_ERR_PARAM;
    });
}

extern "C" int QOVMF_Stop(void)
{
    qovmf_player *player = &g_qovmf_player;
    lock(player);
    int result;
    uint8_t next = qovmf_get_next_qovplay_status(player, QOVMF_REQ_STOP);
    if (next == 0) {
        result = QOVMF_ERR_STATE;
    } else if (next == player->status) {
        // Already stopped: a pending error is dropped without touching the settings.
        player->pending_end = QOVMF_END_NONE;
        unlock(player);
        return QOVMF_OK;
    } else {
        // Both release the lock inside. Without a pipeline there is nothing to bring to READY:
        // the engine is stopped.
        qovmf_set_playback_rate(player, 0);
        if (player->gst_obj.pipeline && !qovmf_request_stop(player)) {
            result = QOVMF_ERR_FAILED;
        } else {
            qovmf_gst_notify_set_display_mode(&player->gst_obj, 0);
            player->status = QOVMF_STATUS_STOP;
            result = QOVMF_OK;
        }
    }
    if (player->pending_end == QOVMF_END_ERROR) {
        qovmf_set_qovplay_dirty(player, QOVMF_SETTING_FILE_PATH);
        qovmf_set_qovplay_dirty(player, QOVMF_SETTING_DISPLAY_AREA);
    }
    player->pending_end = QOVMF_END_NONE;
    unlock(player);
    return result;
}

extern "C" int QOVMF_Play(void)
{
    return stop_on_failure(qovmf_run_request(QOVMF_REQ_PLAY, [](qovmf_player *player) -> int {
        // Back to normal speed first; releases the lock inside.
        if (player->status == QOVMF_STATUS_FAST && !qovmf_set_playback_rate(player, 1))
            return QOVMF_ERR_FAILED;
        return qovmf_start_playing(player, -1);
    }));
}

extern "C" int QOVMF_PlayAt(int32_t seconds)
{
    return stop_on_failure(qovmf_run_request(QOVMF_REQ_PLAY_AT, [seconds](qovmf_player *player) -> int {
        if (seconds < 0 || (int64_t)seconds * kNsPerSec >= player->duration)
            return QOVMF_ERR_PARAM;
        return qovmf_start_playing(player, seconds);
    }));
}

extern "C" int QOVMF_Pause(void)
{
    return stop_on_failure(qovmf_run_request(QOVMF_REQ_PAUSE, [](qovmf_player *player) -> int {
        if (player->status == QOVMF_STATUS_PAUSE)
            return QOVMF_OK;
        qovmf_gst_notify_audio_mute(&player->gst_obj, 1);
        // Back to normal speed first; releases the lock inside.
        if (player->status == QOVMF_STATUS_FAST && !qovmf_set_playback_rate(player, 1))
            return QOVMF_ERR_FAILED;
        return qovmf_request_pause(player) ? QOVMF_OK : QOVMF_ERR_FAILED;   // releases the lock inside
    }));
}

// Fast forward or rewind at RATE, which must be one of FORWARD's rates; a rate outside them is
// refused before the table is asked.
static int qovmf_fast(int32_t rate, bool forward)
{
    bool valid = forward ? (rate == 2 || rate == 4 || rate == 8) : (rate == -2 || rate == -4 || rate == -8);
    if (!valid)
        return stop_on_failure(QOVMF_ERR_PARAM);
    return stop_on_failure(qovmf_run_request(QOVMF_REQ_FAST, [rate](qovmf_player *player) -> int {
        if (player->status == QOVMF_STATUS_FAST && player->rate == rate)
            return QOVMF_OK;
        qovmf_gst_notify_audio_mute(&player->gst_obj, 1);
        // Ends a running trick play and starts the new one; both release the lock inside.
        if (!qovmf_set_playback_rate(player, rate) || !qovmf_request_play(player, -1))
            return QOVMF_ERR_FAILED;
        return QOVMF_OK;
    }));
}

extern "C" int QOVMF_FastRewind(int32_t rate) { return qovmf_fast(rate, false); }
extern "C" int QOVMF_FastFoward(int32_t rate) { return qovmf_fast(rate, true); }

extern "C" int QOVMF_SetDisplayArea(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rotate,
                                    int32_t auto_fit)
{
    return qovmf_run_request(QOVMF_REQ_SET_AREA, [=](qovmf_player *player) -> int {
        // Sums in 64 bits: the arguments are outside input.
        bool valid = width >= 64 && width <= 1280 && height >= 8 && height <= 800 && x >= 0 && x <= 1280 &&
                     y >= 0 && y <= 800 && (int64_t)x + width <= 1280 && (int64_t)y + height <= 800 &&
                     (auto_fit == 0 || auto_fit == 1) &&
                     (rotate == 0 || rotate == 90 || rotate == 180 || rotate == 270);
        if (!valid)
            return QOVMF_ERR_PARAM;
        qovmf_set_qovplay_dirty(player, QOVMF_SETTING_DISPLAY_AREA);
        player->area.rotate = rotate;
        player->area.rect = qovmf_rect{x, y, width, height};
        player->area.auto_fit = auto_fit;
        qovmf_set_qovplay_complete(player, QOVMF_SETTING_DISPLAY_AREA);
        return QOVMF_OK;
    });
}

extern "C" int QOVMF_GetResizedArea(qovmf_rect *rect)
{
    return qovmf_run_request(QOVMF_REQ_GET_AREA, [rect](qovmf_player *player) -> int {
        *rect = player->resized;
        return QOVMF_OK;
    });
}

extern "C" int QOVMF_GetCurrentPlayTime(int32_t *seconds)
{
    return qovmf_run_request(QOVMF_REQ_GET_TIME, [seconds](qovmf_player *player) -> int {
        // Up to 11 queries, 50 ms after each failed one, with the lock held throughout.
        int64_t position = 0;
        for (int i = 0; i < 11; i++) {
            if (qovmf_get_current_playtime(player, &position)) {
                *seconds = (int32_t)(position / kNsPerSec);
                return QOVMF_OK;
            }
            tkse_dly_tsk(50);
        }
        return QOVMF_ERR_FAILED;
    });
}

extern "C" int QOVMF_GetTotalPlayTime(int32_t *seconds)
{
    return qovmf_run_request(QOVMF_REQ_GET_TOTAL_TIME, [seconds](qovmf_player *player) -> int {
        *seconds = (int32_t)(player->duration / kNsPerSec);
        return QOVMF_OK;
    });
}

extern "C" void QOVMF_GetPlayerStatus(uint8_t *state, int32_t *missing)
{
    qovmf_player *player = &g_qovmf_player;
    lock(player);
    *missing = (int32_t)(kAllSettings & ~player->complete);
    *state = player->pending_end != QOVMF_END_NONE ? (uint8_t)QOVMF_STATUS_STOP : player->status;
    unlock(player);
}

extern "C" int QOVMF_IsSettingIncomplete(int32_t mask, uint8_t bit)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such bit numbers count as not
    // set.
    if (bit >= 32)
        return 0;
    // The result is the bit itself, not 1: mask 2 with bit 1 gives 2. Callers should test for
    // nonzero.
    return (int)((uint32_t)mask & (1u << bit));
}

extern "C" void QOVMF_NotifyAsyncEvent(void) {}

extern "C" void QOVMF_SetFrameBuffer(int32_t number) { g_fb_num = number; }
extern "C" void QOVMF_SetIPU(int32_t number) { g_ipu_num = number; }

// ============================================================================================
// Pipeline
// ============================================================================================

int qovmf_wait_request_complete(qovmf_player *player, GstState state, GstElement *element)
{
    if (!element || gst_element_set_state(element, state) == GST_STATE_CHANGE_FAILURE)
        return 0;
    int64_t start = wall_clock_ns();
    for (;;) {
        GstState current = GST_STATE_VOID_PENDING;
        GstStateChangeReturn ret = gst_element_get_state(element, &current, nullptr, GST_SECOND);
        if (ret == GST_STATE_CHANGE_FAILURE)
            return 0;
        // The change has settled below the requested state, so waiting longer would not help. A
        // state above the target is still polled, as on the way down.
        if (ret == GST_STATE_CHANGE_SUCCESS && current < state)
            return 0;
        if (current == state)
            return 1;
        int64_t elapsed_ms = (wall_clock_ns() - start) / 1000000;
        // The limit is 30 s. If the wall clock was set back, the negative time becomes a large
        // unsigned number and ends the wait as well.
        if ((uint32_t)elapsed_ms > 30000)
            return 0;
        // The event handlers may take the lock meanwhile and change the pipeline's state.
        unlock(player);
        tkse_dly_tsk(200);
        lock(player);
    }
}

// Stopping goes to READY, not NULL, so the pipeline stays built and can play again.
int qovmf_request_stop(qovmf_player *player)
{
    return qovmf_wait_request_complete(player, GST_STATE_READY, player->gst_obj.pipeline);
}

int qovmf_request_pause(qovmf_player *player)
{
    return qovmf_wait_request_complete(player, GST_STATE_PAUSED, player->gst_obj.pipeline);
}

int qovmf_request_play(qovmf_player *player, int32_t seconds)
{
    // -1 means play on from the current position. Otherwise the pipeline is brought to PAUSED
    // first, so that the seek finds it prerolled, and the flush discards data queued from the old
    // position.
    if (seconds != -1) {
        if (!qovmf_request_pause(player))
            return 0;
        // Read after the wait, which released the lock.
        GstElement *pipeline = player->gst_obj.pipeline;
        if (!pipeline || !gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                                  (int64_t)seconds * kNsPerSec))
            return 0;
    }
    return qovmf_wait_request_complete(player, GST_STATE_PLAYING, player->gst_obj.pipeline);
}

// Leaves the result untouched on failure, which allows the caller to repeat the query.
int qovmf_get_current_playtime(qovmf_player *player, int64_t *position)
{
    GstElement *pipeline = player->gst_obj.pipeline;
    gint64 pos = 0;
    if (!pipeline || !gst_element_query_position(pipeline, GST_FORMAT_TIME, &pos))
        return 0;
    *position = pos;
    return 1;
}

// The 50 ms delay applies even without a volume element, so each call costs that time while the
// caller holds the lock.
void qovmf_gst_notify_audio_mute(qovmf_gst_obj *gst_obj, int mute)
{
    if (gst_obj->audio_volume)
        g_object_set(gst_obj->audio_volume, "mute", mute ? TRUE : FALSE, NULL);
    tkse_dly_tsk(50);
}

void qovmf_gst_notify_set_display_mode(qovmf_gst_obj *gst_obj, int mode)
{
    set_int_property(gst_obj->video_output, "disp_mode", mode);
}

void qovmf_gst_obj_unref_elements(qovmf_gst_obj *gst_obj)
{
    GstElement **order[] = {&gst_obj->video_output, &gst_obj->vpu_decoder, &gst_obj->video_queue,
                            &gst_obj->audio_volume, &gst_obj->audio_output, &gst_obj->audioconvert,
                            &gst_obj->aac_decoder,  &gst_obj->audio_queue,  &gst_obj->qt_demuxer,
                            &gst_obj->file_source};
    for (GstElement **slot : order) {
        if (*slot && !GST_OBJECT_PARENT(*slot))
            gst_object_unref(*slot);
        *slot = nullptr;
    }
    // A bus message still being dispatched may hold the pipeline's last reference; it then goes
    // with that message. Nothing waits for it: the pipeline is in NULL, its decoder has given its
    // decoding back, and the VPU descriptor stays open while any decoder of the process is alive.
    if (gst_obj->pipeline)
        gst_object_unref(gst_obj->pipeline);
    gst_obj->pipeline = nullptr;
}

// Removes the bus watch, if any, and releases the elements.
static void qovmf_release_gst_obj(qovmf_gst_obj *gst_obj)
{
    if (gst_obj->bus_watch_id) {
        g_source_remove(gst_obj->bus_watch_id);
        gst_obj->bus_watch_id = 0;
    }
    qovmf_gst_obj_unref_elements(gst_obj);
}

int qovmf_clean_gst_obj(qovmf_player *player, qovmf_gst_obj *gst_obj)
{
    // The wait releases the lock inside.
    if (gst_obj->pipeline && !qovmf_wait_request_complete(player, GST_STATE_NULL, gst_obj->pipeline))
        return 0;
    qovmf_release_gst_obj(gst_obj);
    return 1;
}

// The floating reference is sunk so that a failed build can release each element alike.
static GstElement *qovmf_make_element(const char *factory, const char *name)
{
    GstElement *el = gst_element_factory_make(factory, name);
    return el ? GST_ELEMENT(gst_object_ref_sink(el)) : nullptr;
}

// Makes the pipeline and the elements of the media's branches into their slots; false when any
// of them is missing.
static bool qovmf_make_elements(qovmf_gst_obj *gst_obj, bool video)
{
    gst_obj->pipeline = qovmf_make_element("pipeline", "qovplayer");
    gst_obj->file_source = qovmf_make_element("filesrc", "file-source");
    gst_obj->qt_demuxer = qovmf_make_element("qtdemux", "qt-demuxer");
    gst_obj->audio_queue = qovmf_make_element("queue", "audio_queue");
    gst_obj->aac_decoder = qovmf_make_element("faad", "aac-decoder");
    gst_obj->audioconvert = qovmf_make_element("audioconvert", "audioconvert");
    gst_obj->audio_output = qovmf_make_element("qovsndsink", "audio-output");
    gst_obj->audio_volume = qovmf_make_element("volume", "audio-volume");
    if (!gst_obj->pipeline || !gst_obj->file_source || !gst_obj->qt_demuxer || !gst_obj->audio_queue ||
        !gst_obj->aac_decoder || !gst_obj->audioconvert || !gst_obj->audio_output || !gst_obj->audio_volume)
        return false;
    if (!video)
        return true;
    gst_obj->video_queue = qovmf_make_element("queue", "video_queue");
    gst_obj->vpu_decoder = qovmf_make_element("vpudec", "vpu-decoder");
    gst_obj->video_output = qovmf_make_element("mfw_isink", "video-output");
    return gst_obj->video_queue && gst_obj->vpu_decoder && gst_obj->video_output;
}

// Adds the elements to the pipeline and links the fixed parts; the demuxer's pads are linked
// when it adds them (on_pad_added).
static bool qovmf_add_and_link(qovmf_gst_obj *gst_obj, bool video)
{
    GstBin *bin = GST_BIN(gst_obj->pipeline);
    GstElement *members[] = {gst_obj->file_source, gst_obj->qt_demuxer, gst_obj->audio_queue,
                             gst_obj->aac_decoder, gst_obj->audioconvert, gst_obj->audio_volume,
                             gst_obj->audio_output, gst_obj->video_queue, gst_obj->vpu_decoder,
                             gst_obj->video_output};
    for (GstElement *el : members) {
        if (el) {
            gst_bin_add(bin, el);
            gst_object_unref(el);   // the bin holds it now; the slot keeps a borrowed pointer
        }
    }
    return gst_element_link(gst_obj->file_source, gst_obj->qt_demuxer) &&
           gst_element_link_many(gst_obj->audio_queue, gst_obj->aac_decoder, gst_obj->audioconvert,
                                 gst_obj->audio_volume, gst_obj->audio_output, NULL) &&
           (!video || gst_element_link_many(gst_obj->video_queue, gst_obj->vpu_decoder,
                                            gst_obj->video_output, NULL));
}

static bool qovmf_add_bus_watch(qovmf_player *player, qovmf_gst_obj *gst_obj)
{
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(gst_obj->pipeline));
    if (!bus)
        return false;
    gst_obj->bus_watch_id = gst_bus_add_watch(bus, bus_call, player);
    gst_object_unref(bus);
    return true;
}

// To PAUSED (the demuxer adds its pads meanwhile), the duration read, back to READY. The waits
// release the engine lock inside.
static bool qovmf_preroll(qovmf_player *player, qovmf_gst_obj *gst_obj)
{
    if (!qovmf_wait_request_complete(player, GST_STATE_PAUSED, gst_obj->pipeline))
        return false;
    gint64 duration = 0;
    if (!gst_element_query_duration(gst_obj->pipeline, GST_FORMAT_TIME, &duration))
        return false;
    player->duration = duration;
    return qovmf_wait_request_complete(player, GST_STATE_READY, gst_obj->pipeline);
}

int qovmf_make_gst_obj(qovmf_player *player, qovmf_gst_obj *gst_obj)
{
    if (gst_obj->pipeline)
        return 0;
    // The file source opens the file itself: it must still be a regular file, or the open could
    // block (a FIFO put in its place) with the engine lock held.
    if (!qov_is_regular_file(player->file_path))
        return 0;
    const bool video = player->media == QOVMF_MEDIA_VIDEO;

    if (qovmf_make_elements(gst_obj, video) && qovmf_add_and_link(gst_obj, video) &&
        qovmf_add_bus_watch(player, gst_obj)) {
        g_object_set(gst_obj->file_source, "location", player->file_path, NULL);
        if (video)
            g_object_set(gst_obj->video_queue, "leaky", 2, NULL);
        g_signal_connect(gst_obj->qt_demuxer, "pad-added", G_CALLBACK(on_pad_added), player);
        g_signal_connect(gst_obj->qt_demuxer, "no-more-pads", G_CALLBACK(on_no_more_pads), player);
        qovmf_gst_notify_audio_mute(gst_obj, 1);
        if (qovmf_preroll(player, gst_obj))
            return 1;
        (void)qovmf_wait_request_complete(player, GST_STATE_NULL, gst_obj->pipeline);   // releases the lock
    }
    qovmf_release_gst_obj(gst_obj);
    return 0;
}

// Called by the demuxer while the build waits for PAUSED, often with the lock held, and so it
// works on the player without locking. It picks the queue matching the pad's type and links the
// two.
void on_pad_added(GstElement *demuxer, GstPad *pad, gpointer data)
{
    qovmf_player *player = static_cast<qovmf_player *>(data);
    // A pad without negotiated caps is asked what it could carry instead. Either call returns a
    // reference, released at the end.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    if (!caps)
        return;

    GstPad *target = nullptr;
    // If several structures are recognised, the last one decides the target, and the pad reference
    // taken for an earlier one is released.
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        const char *name = gst_structure_get_name(s);
        GstElement *queue = nullptr;
        if (g_str_has_prefix(name, "video/x-h264")) {
            gint w = 0, h = 0;
            bool has_w = gst_structure_get_int(s, "width", &w);
            bool has_h = gst_structure_get_int(s, "height", &h);
            if (has_w)
                player->video_width = w;
            if (has_h)
                player->video_height = h;
            // Fitting needs both sides. If one is missing, the resized area keeps the requested
            // rectangle it was given when the file was set.
            if (has_w && has_h) {
                qovmf_calc_resized_area(&player->area, &player->resized, player->video_width,
                                        player->video_height);
                qovmf_gst_notify_display_area(&player->gst_obj, &player->resized, player->area.rotate);
            }
            queue = player->gst_obj.video_queue;
            if (!queue) {
                // Audio media: no video branch; an earlier target is still replaced.
                if (target)
                    gst_object_unref(target);
                target = nullptr;
                continue;
            }
        } else if (g_str_has_prefix(name, "audio/mpeg")) {
            queue = player->gst_obj.audio_queue;
        } else {
            continue;
        }
        if (target)
            gst_object_unref(target);
        // The pad comes with a reference of its own, which is released after linking.
        target = queue ? gst_element_get_static_pad(queue, "sink") : nullptr;
    }
    if (target) {
        (void)gst_pad_link(pad, target);
        gst_object_unref(target);
    }
    gst_caps_unref(caps);
}

// The demuxer has announced all its streams. A branch of the pipeline that got none of them can
// never preroll (its sink waits for data that will not come), so the state change to PAUSED is
// failed now instead of at the time limit: the streams the file offers are not the ones the fixed
// pipeline plays (video without sound, sound without video in ".mp4", a codec no branch takes).
// That state change is still pending, since a sink has not prerolled: aborting it wakes the
// command thread's state poll, which then sees the failure.
void on_no_more_pads(GstElement *demuxer, gpointer data)
{
    qovmf_player *player = static_cast<qovmf_player *>(data);
    struct Branch {
        GstElement *queue;
        const char *name;
    } branches[] = {{player->gst_obj.audio_queue, "audio"}, {player->gst_obj.video_queue, "video"}};
    const char *missing = nullptr;
    for (const Branch &b : branches) {
        if (!b.queue)
            continue;
        GstPad *sink = gst_element_get_static_pad(b.queue, "sink");
        bool linked = sink && gst_pad_is_linked(sink);
        if (sink)
            gst_object_unref(sink);
        if (!linked) {
            missing = b.name;
            break;
        }
    }
    if (!missing)
        return;
    GstObject *parent = gst_object_get_parent(GST_OBJECT(demuxer));
    if (!parent)
        return;
    g_printerr("qovmf: %s has no stream for the %s branch: it cannot be played\n", player->file_path,
               missing);
    gst_element_abort_state(GST_ELEMENT(parent));
    gst_object_unref(parent);
}

int qovmf_change_qovplay_video_file(qovmf_player *player, const char *path)
{
    qovmf_set_qovplay_dirty(player, QOVMF_SETTING_FILE_PATH);
    if (!path)
        return 0;
    const char *dot = std::strrchr(path, '.');
    if (!dot)
        return 0;
    if (std::strcmp(dot, ".mp4") == 0) {
        player->media = QOVMF_MEDIA_VIDEO;
    } else if (std::strcmp(dot, ".m4a") == 0) {
        player->media = QOVMF_MEDIA_AUDIO;
    } else {
        player->media = QOVMF_MEDIA_NONE;
        return 0;
    }
    int n = std::snprintf(player->file_path, sizeof player->file_path, "%s", path);
    if (n < 0 || (size_t)n >= sizeof player->file_path)
        return 0;

    int fd = qov_open_regular_file(player->file_path);
    if (fd < 0)
        return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    if (end < 0)
        return 0;

    if (player->media == QOVMF_MEDIA_VIDEO) {
        player->video_width = 0;
        player->video_height = 0;
        player->resized = player->area.rect;
    }
    player->duration = 0;
    qovmf_set_qovplay_complete(player, QOVMF_SETTING_FILE_PATH);
    return 1;
}

// ============================================================================================
// Trick play and stream events
// ============================================================================================

int qovmf_set_playback_rate(qovmf_player *player, int32_t rate)
{
    if (__atomic_load_n(&qovmf_seek_active, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&qovmf_seek_active, 0, __ATOMIC_SEQ_CST);
        // The thread may be finishing a seek or reporting an end, both under the lock.
        unlock(player);
        pthread_join(qovmf_seek_thread, nullptr);
        lock(player);
        set_int_property(player->gst_obj.vpu_decoder, "seek_mode", 0);
    }
    if (rate == 0) {
        player->rate = 0;
        return 1;
    }
    if (rate == -1) {
        player->rate = 0;
        return 0;
    }
    if (player->pending_end != QOVMF_END_NONE)
        return 0;
    if (!qovmf_request_pause(player))   // releases the lock inside
        return 0;
    int64_t position = 0;
    if (!qovmf_get_current_playtime(player, &position))
        return 0;

    if (rate == 1) {
        GstElement *pipeline = player->gst_obj.pipeline;
        if (!pipeline ||
            !gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                              (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), GST_SEEK_TYPE_SET,
                              position, GST_SEEK_TYPE_SET, player->duration))
            return 0;
        player->rate = 1;
        return 1;
    }

    seek_param.rate = rate;
    seek_param.start = position;
    seek_param.lower = 0;
    seek_param.upper = player->duration;
    __atomic_store_n(&qovmf_seek_active, 1, __ATOMIC_SEQ_CST);
    set_int_property(player->gst_obj.vpu_decoder, "seek_mode", 1);
    if (pthread_create(&qovmf_seek_thread, nullptr, qovmf_seek_func, &seek_param) != 0) {
        __atomic_store_n(&qovmf_seek_active, 0, __ATOMIC_SEQ_CST);
        set_int_property(player->gst_obj.vpu_decoder, "seek_mode", 0);
        return 0;
    }
    player->rate = rate;
    return 1;
}

// Fast play is a series of seeks, one each half second, while the pipeline keeps running.
// Positions come from a fixed schedule and not from the pipeline, so slow seeks do not change the
// overall speed.
void *qovmf_seek_func(void *param)
{
    const qovmf_seek_param p = *static_cast<const qovmf_seek_param *>(param);
    qovmf_player *player = &g_qovmf_player;
    const int64_t tick = 500000000LL;
    // Distance in media time per half-second tick: rate 4 gives 2 s, rate -2 gives 1 s backwards.
    const int64_t step = (int64_t)p.rate * kNsPerSec / 2;
    const int64_t t0 = wall_clock_ns();
    int64_t i = 0;

    while (__atomic_load_n(&qovmf_seek_active, __ATOMIC_SEQ_CST)) {
        int64_t elapsed = wall_clock_ns() - t0;
        // Skips ticks that have already passed. With i = 2 and 1.7 s elapsed, i becomes 4, and the
        // delay lasts 300 ms until 2.0 s.
        if (i * tick < elapsed)
            i = elapsed / tick + 1;
        tkse_dly_tsk((int32_t)((i * tick - elapsed) / 1000000));
        // Raised before the position is worked out, so the target lies one step ahead. From 60 s
        // at rate 4, the tick at 1.0 s has i = 3 and seeks to 66 s.
        i++;
        int64_t position = p.start + i * step;
        // Reaching either limit counts as an end of stream, also when rewinding to the beginning.
        if (position <= p.lower || position >= p.upper) {
            qovmf_event_eos(player);
            return nullptr;
        }
        // If an operation holds the lock, this tick is dropped instead of waiting, and the loop
        // looks at the flag again. The next position still follows the schedule.
        if (pthread_mutex_trylock(&player->lock) != 0)
            continue;
        GstElement *pipeline = player->gst_obj.pipeline;
        bool ok = pipeline && gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                                      (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                                      position);
        // Released before reporting an error, because qovmf_event_end takes the same lock.
        unlock(player);
        if (!ok) {
            qovmf_event_error(player);
            return nullptr;
        }
    }
    return nullptr;
}

static void qovmf_event_end(qovmf_player *player, bool error, GstBus *from);

gboolean bus_call(GstBus *bus, GstMessage *message, gpointer data)
{
    qovmf_player *player = static_cast<qovmf_player *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        qovmf_event_end(player, false, bus);
        break;
    case GST_MESSAGE_ERROR:
        qovmf_event_end(player, true, bus);
        break;
    default:
        break;
    }
    return TRUE;
}

// FROM is the bus of the pipeline that reported the end, or null for the current pipeline (the
// trick-play thread). A message whose dispatch began before its pipeline was released (the
// handler waited for the lock meanwhile) is of a pipeline that is gone: it must not stop the one
// built since, nor restart anything.
static void qovmf_event_end(qovmf_player *player, bool error, GstBus *from)
{
    bool notify = false;
    lock(player);
    GstElement *pipeline = player->gst_obj.pipeline;
    if (from && (!pipeline || GST_ELEMENT_BUS(pipeline) != from)) {
        unlock(player);
        return;
    }
    if (player->pending_end == QOVMF_END_NONE || (error && player->pending_end == QOVMF_END_EOS)) {
        player->pending_end = error ? QOVMF_END_ERROR : QOVMF_END_EOS;
        if (player->gst_obj.pipeline)
            (void)gst_element_set_state(player->gst_obj.pipeline, error ? GST_STATE_NULL : GST_STATE_READY);
        notify = true;
    }
    // The display to switch off is the one of the pipeline that ended: the callback may restart
    // playback, and a sink taken after it would be the new pipeline's.
    GstElement *sink = player->gst_obj.video_output;
    if (sink)
        gst_object_ref(sink);
    unlock(player);
    if (notify)
        qovmf_notify_async_event(player, error ? QOVMF_EVENT_ERROR : QOVMF_EVENT_EOS);
    if (sink) {
        set_int_property(sink, "disp_mode", 0);
        gst_object_unref(sink);
    }
}

void qovmf_event_eos(qovmf_player *player) { qovmf_event_end(player, false, nullptr); }
void qovmf_event_error(qovmf_player *player) { qovmf_event_end(player, true, nullptr); }

// Blocks in the loop until it is quit, and so occupies the thread created by _QOVMF_Init.
gpointer qovmf_g_main_loop_func_entry(gpointer data)
{
    qovmf_glib_obj *glib_obj = static_cast<qovmf_glib_obj *>(data);
    if (glib_obj && glib_obj->loop)
        g_main_loop_run(glib_obj->loop);
    return nullptr;
}

// Calls on the thread that noticed the end. An engine initialised without a callback drops the
// event, but pending_end still holds it.
void qovmf_notify_async_event(qovmf_player *player, int event)
{
    if (player->callback)
        player->callback(event);
}
