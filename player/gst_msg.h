/* Command server of the player service: the command message, the receive loop, the playlist
 * lookup. */
#ifndef GST_MSG_H
#define GST_MSG_H

#include <stdint.h>

#include "tk/tkse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command message: platform header (type, size) and a 512-byte body. */
typedef struct player_command_message {
    int32_t type;                  /* MS_TYPE1 */
    int32_t size;                  /* 512 */
    uint32_t command;              /* qovmf_command */
    int32_t reserved1;
    int32_t args[6];               /* values, or addresses of 32-bit results */
    uint8_t reserved2[216];
    int32_t reply_flag_id;         /* 0: no reply */
    uint32_t reply_flag_pattern;
    char file_name[256];           /* commands 1 and 18 */
} player_command_message;

enum qovmf_command {
    qovmf_c_Nop = 0,
    qovmf_c_SetVideoFile = 1,
    qovmf_c_Play = 2,
    qovmf_c_PlayAt = 3,
    qovmf_c_Stop = 4,
    qovmf_c_Pause = 5,
    qovmf_c_FastRewind = 6,
    qovmf_c_FastFoward = 7,
    qovmf_c_Terminate = 8,
    qovmf_c_SetDisplayArea = 9,
    qovmf_c_GetResizedArea = 10,
    qovmf_c_GetCurrentPlayTime = 11,
    qovmf_c_GetTotalPlayTime = 12,
    qovmf_c_GetPlayerStatus = 13,
    qovmf_c_IsSettingIncomplete = 14,
    qovmf_c_Nop15 = 15,
    qovmf_c_Nop16 = 16,
    qovmf_c_TerminateAlias = 17,
    qovmf_c_OpenAndPlay = 18,
    qovmf_c_StopAndTerminate = 19,
    qovmf_c_PlayFromTop = 20,
    qovmf_c_SkipForward = 21,
    qovmf_c_SkipBackward = 22,
    qovmf_c_PauseAlias = 23,
    qovmf_c_GetPlayTimes = 24,
    qovmf_c_SetLoopMode = 25,
    qovmf_c_PauseAndSeek = 26,
    qovmf_c_SetFrameBuffer = 27,
    qovmf_c_SetIPU = 28,
};

#define QOV_MSG_SIZE 520
#define QOV_MSG_BODY 512
#define QOV_MSG_RECEIVER 2          /* the service's receiver id */

/* Command thread: engine initialisation, then the receive loop. */
void *GST_Msg_Main(void *arg);

/* One received message (RCV_RESULT is what the receive returned): checks, performs, replies.
 * Returns 0 to go on receiving, -1 when the command thread is to end. */
int gst_msg_serve(player_command_message *msg, ER rcv_result);

/* Playlist lookup: NAME (NUL-terminated, at most 255 characters) to the media path in OUT
 * (256 bytes). 0, or -1 to -4 on failure. */
int get_playlist_data(const char *name, char *out);
/* Forgets the playlist reading position (for tests). */
void gst_playlist_reset(void);

#ifdef __cplusplus
}
#endif

#endif
