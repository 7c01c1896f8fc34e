/* Video-surface layer: video surfaces that a client process places on the shared display
 * devices of the video-surface control, hands frames by physical address, moves, reconfigures
 * and destroys. The records below are the callers' arguments; SurfaceSourceDesc and
 * SurfaceDestDesc are also kept in the shared control block (32-bit little-endian words). */
#ifndef MFW_GST_VIDEO_SURFACE_H
#define MFW_GST_VIDEO_SURFACE_H

#include "video/mfw_gst_vss_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every rectangle of the video-surface code: width right - left, height bottom - top. */
typedef struct SurfaceRect {
    int32_t left;
    int32_t right;
    int32_t top;
    int32_t bottom;
} SurfaceRect;

/* The source picture in memory (32 bytes). */
typedef struct SurfaceSourceDesc {
    SurfaceRect crop;    /* part of the picture to show, in source pixels */
    int32_t width;       /* multiple of 8 */
    int32_t height;      /* multiple of 8 */
    uint32_t format;     /* fourcc, the IPU task's input format */
    int32_t reserved;
} SurfaceSourceDesc;

/* The window in device pixels (may reach beyond the screen) and the IPU rotation code 0..7. */
typedef struct SurfaceDestDesc {
    SurfaceRect win;
    int32_t rotation;
} SurfaceDestDesc;

/* Parameter of configVideoSurface: SIZE bytes at DATA. */
typedef struct SurfaceConfigParam {
    int32_t size;
    void *data;
} SurfaceConfigParam;

/* Five words kept without being interpreted. */
typedef struct SubFrameDesc {
    int32_t words[5];
} SubFrameDesc;

/* Frame given to render2VideoSurface: only its first word, the frame's physical address, is
 * read; the frame has the format, size and crop of the surface's source. */
typedef struct SurfaceFrameDesc {
    uint32_t paddr;
} SurfaceFrameDesc;

/* Configuration codes and their parameter sizes. */
#define VS_CONFIG_MASTER_LAYER 1   /* size 0: to the top of the device */
#define VS_CONFIG_MASTER_SURFACE 2 /* size 20: a new SurfaceDestDesc */
#define VS_CONFIG_DEINTERLACE 4    /* size 4: an int32 mode */

/* Results. */
#define VS_ERR_ARGS (-9)
#define VS_RENDER_BUSY 1

/* Clip flags of a window. */
#define VS_CLIP_LEFT 1
#define VS_CLIP_RIGHT 2
#define VS_CLIP_TOP 4
#define VS_CLIP_BOTTOM 8
#define VS_CLIP_OUTSIDE 16

/* A new surface on the device whose frame-buffer number is DEVICE, set up with display mode
 * MODE when it is its first surface; NULL when refused. SRC's crop and DEST's window are
 * aligned and clipped in place. */
SurfaceRecord *createVideoSurface(int device, int mode, SurfaceSourceDesc *src, SurfaceDestDesc *dest);
/* Configuration CODE with PARAM: 0, or -9 for a NULL surface or a size that does not fit. */
int configVideoSurface(SurfaceRecord *surface, int code, SurfaceConfigParam *param);
/* Draws the device with FRAME as the surface's frame: 0, 1 when another drawer holds the
 * device, -9 for a NULL argument. */
int render2VideoSurface(SurfaceRecord *surface, SurfaceFrameDesc *frame);
/* Stores (or with NULL removes) the surface's sub-frame: 0, or -9 for a NULL surface. */
int updateSubFrame2VideoSurface(SurfaceRecord *surface, SubFrameDesc *subframe, int index);

#ifdef __cplusplus
}
#endif

#endif
