/* Sound-driver service: function numbers, statuses, format codes and the records that the
 * callers own. Every operation is an extended service call (service number 0x15) whose
 * function code is (function number << 16) | (argument count << 8) | 0x15; the arguments go in
 * order in a block of machine words. */
#ifndef SND_SNDDRV_H
#define SND_SNDDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNDDRV_SVC 0x15
#define SNDDRV_FNCD(fn, argc) ((int32_t)(((uint32_t)(fn) << 16) | ((uint32_t)(argc) << 8) | SNDDRV_SVC))

/* Function numbers. */
enum {
    SNDDRV_FN_PCM_OPEN = 1,
    SNDDRV_FN_PCM_CLOSE = 2,
    SNDDRV_FN_PCM_GET_HW_PARAMS = 3,
    SNDDRV_FN_HW_GET_RATE_MIN = 4,
    SNDDRV_FN_HW_GET_RATE_MAX = 5,
    SNDDRV_FN_HW_GET_FORMAT_MASK = 6,
    SNDDRV_FN_HW_GET_CHANNELS_MIN = 7,
    SNDDRV_FN_HW_GET_CHANNELS_MAX = 8,
    SNDDRV_FN_HW_GET_BUFFER_SIZE = 9,
    SNDDRV_FN_HW_GET_PERIOD_SIZE = 10,
    SNDDRV_FN_PCM_SET_HW_PARAMS = 11,
    SNDDRV_FN_HW_SET_FORMAT = 12,
    SNDDRV_FN_HW_SET_CHANNELS = 13,
    SNDDRV_FN_HW_SET_RATE_NEAR = 14,
    SNDDRV_FN_HW_SET_BUFFER_TIME_NEAR = 15,
    SNDDRV_FN_HW_SET_PERIOD_TIME_NEAR = 16,
    SNDDRV_FN_HW_TEST_FORMAT_MASK = 17,
    SNDDRV_FN_PCM_GET_SW_PARAMS = 18,
    SNDDRV_FN_PCM_SET_SW_PARAMS = 19,
    SNDDRV_FN_SW_SET_START_THRESHOLD = 20,
    SNDDRV_FN_SW_SET_AVAIL_MIN = 21,
    SNDDRV_FN_BUILD_LINEAR_FORMAT = 22,
    SNDDRV_FN_PCM_GET_DELAY = 23,
    SNDDRV_FN_PCM_PREPARE = 24,
    SNDDRV_FN_PCM_WAIT = 25,
    SNDDRV_FN_PCM_WRITEI = 26,
    SNDDRV_FN_PCM_DROP = 27,
    SNDDRV_FN_PCM_HW_FREE = 28,
    SNDDRV_FN_LAST = 28
};

/* Statuses: main code in the upper 16 bits, sub-code in the lower. */
#define SNDDRV_E_BUSY ((int32_t)0xFFD70000)    /* open: device busy */
#define SNDDRV_E_TMOUT ((int32_t)0xFFCE0000)   /* wait: time-out */
#define SNDDRV_E_AGAIN ((int32_t)0xFFC70001)   /* write or wait: try again */
#define SNDDRV_E_XRUN ((int32_t)0xFFBF0000)    /* write or wait: underrun */
#define SNDDRV_E_IO ((int32_t)0xFFC70000)      /* device failure */
#define SNDDRV_E_PAR ((int32_t)0xFFEF0000)     /* bad argument or value refused */
#define SNDDRV_E_ID ((int32_t)0xFFEE0000)      /* no such handle */
#define SNDDRV_E_STATE ((int32_t)0xFFD70001)   /* not allowed in the device's state */
#define SNDDRV_E_NOEXS ((int32_t)0xFFD60000)   /* no such device */

/* Open handle; 0 is never a valid one. */
typedef uint32_t snddrv_pcm_t;
/* Sample format code: one bit of a format mask. */
typedef uint32_t snddrv_pcm_format_t;
typedef uint32_t snddrv_pcm_format_mask_t;
typedef uint32_t snddrv_pcm_uframes_t;

/* Format codes (0 is no format). */
#define SNDDRV_PCM_FORMAT_S8 0x1u
#define SNDDRV_PCM_FORMAT_U8 0x2u
#define SNDDRV_PCM_FORMAT_S16_LE 0x4u
#define SNDDRV_PCM_FORMAT_S16_BE 0x8u
#define SNDDRV_PCM_FORMAT_U16_LE 0x10u
#define SNDDRV_PCM_FORMAT_U16_BE 0x20u
#define SNDDRV_PCM_FORMAT_S24_LE 0x40u      /* 24 bits in 32 */
#define SNDDRV_PCM_FORMAT_S24_BE 0x80u
#define SNDDRV_PCM_FORMAT_U24_LE 0x100u
#define SNDDRV_PCM_FORMAT_U24_BE 0x200u
#define SNDDRV_PCM_FORMAT_S32_LE 0x400u
#define SNDDRV_PCM_FORMAT_S32_BE 0x800u
#define SNDDRV_PCM_FORMAT_U32_LE 0x1000u
#define SNDDRV_PCM_FORMAT_U32_BE 0x2000u
#define SNDDRV_PCM_FORMAT_S24_3LE 0x4000u   /* 24 bits in 3 bytes */
#define SNDDRV_PCM_FORMAT_S24_3BE 0x8000u
#define SNDDRV_PCM_FORMAT_U24_3LE 0x10000u
#define SNDDRV_PCM_FORMAT_U24_3BE 0x20000u

/* Caller-owned records, zero-filled by the caller; their contents belong to the driver. */
typedef struct {
    uint32_t w[27];
} snddrv_pcm_hw_params_t;   /* 108 bytes */
typedef struct {
    uint32_t w[3];
} snddrv_pcm_sw_params_t;   /* 12 bytes */

#ifdef __cplusplus
}
#endif

#endif
