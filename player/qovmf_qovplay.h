/* Playback engine: the QOVMF interface, its context record and its internal functions. */
#ifndef QOVMF_QOVPLAY_H
#define QOVMF_QOVPLAY_H

#include <pthread.h>
#include <stdint.h>

#include <gst/gst.h>

#include "player/qovmf_area.h"

/* Declares what a GStreamer playback engine and its callers share: numbered states, requests,
   results and events, the records behind them, and the functions. The interface functions take no
   player argument, while most internal ones are handed a player or its pipeline elements. One
   global player record embeds those elements together with its own mutex. Only the interface block
   and msg_cb get C linkage in a C++ file; the globals and internal functions are declared outside
   it. */
enum QOVMF_STATUS {
    QOVMF_STATUS_UNINIT = 0,
    QOVMF_STATUS_STOP = 1,
    QOVMF_STATUS_PLAY = 2,
    QOVMF_STATUS_PAUSE = 3,
    QOVMF_STATUS_FAST = 4,
    QOVMF_STATUS_TERMINATED = 5,
};

/* Numbered separately from the states: 3 is paused as a state but play-at as a request. Both
   travel as plain integers, so the compiler will not catch a mix-up. */
enum QOVMF_REQUEST {
    QOVMF_REQ_INIT = 0,
    QOVMF_REQ_SET_FILE = 1,
    QOVMF_REQ_PLAY = 2,
    QOVMF_REQ_PLAY_AT = 3,
    QOVMF_REQ_STOP = 4,
    QOVMF_REQ_PAUSE = 5,
    QOVMF_REQ_FAST = 6,
    QOVMF_REQ_TERMINATE = 7,
    QOVMF_REQ_SET_AREA = 8,
    QOVMF_REQ_GET_AREA = 9,
    QOVMF_REQ_GET_TIME = 10,
    QOVMF_REQ_GET_TOTAL_TIME = 11,
};

/* Success is 0, so a result tested as a boolean reads true on failure. */
enum QOVMF_RESULT {
    QOVMF_OK = 0,
    QOVMF_ERR_FAILED = 1,
    QOVMF_ERR_PARAM = 2,
    QOVMF_ERR_STATE = 3,
};

enum QOVMF_EVENT {
    QOVMF_EVENT_EOS = 0,
    QOVMF_EVENT_ERROR = 1,
};

/* One higher than the matching QOVMF_EVENT values because 0 is taken by none. Assigning an event
   directly would turn end of stream (0) into none and an error (1) into end of stream. */
enum QOVMF_END {
    QOVMF_END_NONE = 0,
    QOVMF_END_EOS = 1,
    QOVMF_END_ERROR = 2,
};

enum QOVMF_MEDIA {
    QOVMF_MEDIA_NONE = 0,
    QOVMF_MEDIA_VIDEO = 1,
    QOVMF_MEDIA_AUDIO = 2,
};

/* The first value is 0, so these work as bit numbers and not as masks: shifted they give 1 and 2,
   while unshifted the file path would set nothing. */
enum QOVMF_SETTING {
    QOVMF_SETTING_FILE_PATH = 0,
    QOVMF_SETTING_DISPLAY_AREA = 1,
};

/* Carries no user pointer, so a client has to reach its own state some other way. */
typedef void (*qovmf_callback)(int event);

typedef struct qovmf_gst_obj {
    GstElement *pipeline;
    GstElement *file_source;
    GstElement *qt_demuxer;
    GstElement *video_queue;
    GstElement *vpu_decoder;
    GstElement *video_output;
    GstElement *audio_queue;
    GstElement *aac_decoder;
    GstElement *audioconvert;
    GstElement *audio_output;
    GstElement *audio_volume;
    /* GLib source ids are greater than 0, which leaves 0 free to mean that no watch is installed. */
    guint bus_watch_id;
} qovmf_gst_obj;

/* The engine context. `lock` is the engine lock; the command thread holds it for each operation
 * and releases it only inside the functions marked so below (state waits, the join of the
 * trick-play thread), when the event handlers may take it. Per field: who guards or writes it. */
typedef struct qovmf_player {
    uint8_t status;             /* lock */
    uint8_t pending_end;        /* lock; set by the event handlers, consumed by the operations */
    int32_t rate;               /* lock */
    qovmf_callback callback;    /* written once by _QOVMF_Init; the handlers read it without lock */
    uint32_t dirty;             /* lock */
    uint32_t complete;          /* lock */
    char file_path[256];        /* lock; the no-more-pads handler reads it during a preroll */
    qovmf_display_area area;    /* lock, written only while stopped; the pad-added handler and,
                                   through g_rect, the display sink read it without lock */
    uint8_t media;              /* lock */
    int32_t video_width;        /* written without lock by the pad-added handler on the */
    int32_t video_height;       /* demuxer's thread while the command thread waits for a state */
    qovmf_rect resized;         /* change; the command thread writes and reads them under lock */
    int64_t duration;           /* lock */
    qovmf_gst_obj gst_obj;      /* lock; changed only by a build or a release on the command
                                   thread, so the demuxer's handlers read the slots without lock */
    pthread_mutex_t lock;       /* the engine lock, created by _QOVMF_Init */
} qovmf_player;

/* The loop has to be told to quit before the thread is joined, or the join waits for a loop that
   never returns. */
typedef struct qovmf_glib_obj {
    GMainLoop *loop;
    GThread *thread;
} qovmf_glib_obj;

typedef struct qovmf_seek_param {
    int32_t rate;
    int64_t start;
    int64_t lower;
    int64_t upper;
} qovmf_seek_param;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- interface ---- */
int QOVMF_Init(void);
int _QOVMF_Init(qovmf_callback callback);
int QOVMF_Terminate(void);
int QOVMF_SetVideoFile(const char *path);
int QOVMF_Stop(void);
int QOVMF_Play(void);
int QOVMF_PlayAt(int32_t seconds);
int QOVMF_Pause(void);
int QOVMF_FastRewind(int32_t rate);
int QOVMF_FastFoward(int32_t rate);
int QOVMF_SetDisplayArea(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rotate,
                         int32_t auto_fit);
int QOVMF_GetResizedArea(qovmf_rect *rect);
int QOVMF_GetCurrentPlayTime(int32_t *seconds);
int QOVMF_GetTotalPlayTime(int32_t *seconds);
void QOVMF_GetPlayerStatus(uint8_t *state, int32_t *missing);
int QOVMF_IsSettingIncomplete(int32_t mask, uint8_t bit);
void QOVMF_NotifyAsyncEvent(void);
void QOVMF_SetFrameBuffer(int32_t number);
void QOVMF_SetIPU(int32_t number);

/* The command server's client callback, installed by QOVMF_Init. */
void msg_cb(int event);

#ifdef __cplusplus
}
#endif

/* ---- engine globals ---- */
extern qovmf_player g_qovmf_player;
extern int is_init;                      /* changed by atomic compare-and-exchange only */
extern int is_gst_init;                  /* command thread */
extern qovmf_glib_obj g_qovmf_glib_obj;  /* written by _QOVMF_Init only */
extern int qovmf_seek_active;            /* written under the lock, read by the trick-play thread
                                            without it (atomic loads and stores) */
extern pthread_t qovmf_seek_thread;      /* lock */
extern qovmf_seek_param seek_param;      /* filled under the lock before the thread starts; the
                                            thread works on a copy */

/* ---- state machine ----
 * All with the engine lock held. "Releases the lock inside": the function lets the lock go for a
 * while and takes it again before it returns, so the event handlers may have run meanwhile. */

/* Releases the lock inside when it rebuilds the pipeline (entries with the readiness check). */
uint8_t qovmf_get_next_qovplay_status(qovmf_player *player, int request);
void qovmf_set_qovplay_dirty(qovmf_player *player, int bit);
void qovmf_set_qovplay_complete(qovmf_player *player, int bit);
/* Releases the lock inside: ends trick play, and waits for READY after an end of stream. */
void qovmf_autostop(qovmf_player *player);

/* ---- pipeline ---- */
/* Both release the lock inside (state waits). */
int qovmf_make_gst_obj(qovmf_player *player, qovmf_gst_obj *gst_obj);
int qovmf_clean_gst_obj(qovmf_player *player, qovmf_gst_obj *gst_obj);
void qovmf_gst_obj_unref_elements(qovmf_gst_obj *gst_obj);
/* Releases the lock inside, during each 200 ms pause between state polls. */
int qovmf_wait_request_complete(qovmf_player *player, GstState state, GstElement *element);
/* These three release the lock inside (qovmf_wait_request_complete). */
int qovmf_request_stop(qovmf_player *player);
int qovmf_request_pause(qovmf_player *player);
int qovmf_request_play(qovmf_player *player, int32_t seconds);
int qovmf_get_current_playtime(qovmf_player *player, int64_t *position);
void qovmf_gst_notify_audio_mute(qovmf_gst_obj *gst_obj, int mute);
void qovmf_gst_notify_set_display_mode(qovmf_gst_obj *gst_obj, int mode);
/* The demuxer's handlers, on its streaming thread without the lock. */
void on_pad_added(GstElement *demuxer, GstPad *pad, gpointer player);
void on_no_more_pads(GstElement *demuxer, gpointer player);
int qovmf_change_qovplay_video_file(qovmf_player *player, const char *path);

/* ---- fitting ---- */
void qovmf_calc_resized_area(qovmf_display_area *area, qovmf_rect *resized, int32_t video_width,
                             int32_t video_height);
void _qovmf_calc_resized_real(const qovmf_rect *area, qovmf_rect *out, int32_t sw, int32_t sh,
                              int32_t auto_fit);
int qovmf_gst_notify_display_area(qovmf_gst_obj *gst_obj, const qovmf_rect *rect, int32_t rotate);

/* ---- trick play and stream events ---- */
/* With the lock held; releases it inside while it joins a running trick-play thread and, for the
 * rates other than 0 and -1, in the wait for PAUSED. */
int qovmf_set_playback_rate(qovmf_player *player, int32_t rate);
void *qovmf_seek_func(void *param);
/* Has the signature of a bus watch: returning FALSE removes the watch, and no further messages
   would arrive here. */
gboolean bus_call(GstBus *bus, GstMessage *message, gpointer player);
/* Without the lock; they take it themselves. */
void qovmf_event_eos(qovmf_player *player);
void qovmf_event_error(qovmf_player *player);
gpointer qovmf_g_main_loop_func_entry(gpointer glib_obj);
void qovmf_notify_async_event(qovmf_player *player, int event);

#endif
