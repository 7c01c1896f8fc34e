/* Video-surface control: the display devices shared by every process that drives the displays. */
#ifndef MFW_GST_VSS_COMMON_H
#define MFW_GST_VSS_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VideoMode {
    int32_t width;
    int32_t height;
    int32_t refresh;     /* Hz */
    int32_t interlaced;  /* 0 progressive, 1 interlaced */
} VideoMode;

/* One display device as the query reports it (caller's memory). */
typedef struct DisplayDeviceInfo {
    char name[8];
    int32_t fb_num;
    int32_t max_w;
    int32_t max_h;
    int32_t mode_count;
    VideoMode modes[3];
} DisplayDeviceInfo;

typedef struct SurfaceRecord SurfaceRecord;

/* Fills INFO for configured device slot INDEX (0..5) and returns 0; -1 otherwise. The first
 * call of a process opens (or creates) the shared semaphore and control block. */
int queryVideoDevice(int index, DisplayDeviceInfo *info);
/* Tears down a surface (not forced); NULL returns at once. */
void destroyVideoSurface(SurfaceRecord *surface);
/* Exit routine: tears down, forced, the surfaces this process created. */
void video_surface_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
