/* Video-surface control: the shared control block and the layer's internal operations. The
 * block is a format shared between processes: 32-bit little-endian words at fixed offsets. */
#ifndef MFW_GST_VSS_COMMON_PRIV_H
#define MFW_GST_VSS_COMMON_PRIV_H

#include "video/mfw_gst_video_surface.h"
#include "video/mfw_gst_vss_common.h"

#include <mxc/mxc_display.h>
#include <posix/proc_ident.h>

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VS_LOCK_NAME "/nsem/vss_lock"
#define VS_SHMEM_NAME "/shmem/vss_shmem"
#define VS_CONFIG_FILE "/sdc/vssconfig"
/* The creating process of each surface slot, beside the control block (whose layout has no
 * room for it): proc_ident_t[VS_MAX_SURFACES], guarded by the same semaphore. */
#define VS_OWNER_NAME "/shmem/vss_owner"
/* The largest configuration file read; a larger one is taken for no configuration. */
#define VS_CONFIG_MAX_SIZE (64 * 1024)

#define VS_MAX_SURFACES 8
#define VS_MAX_DEVICES 6
#define VS_MAX_MODES 3
#define VS_FB_COUNT 4

#define VS_STATUS_FREE 0
#define VS_STATUS_SHOWN 1
#define VS_STATUS_HIDDEN 2

#define VS_RED "\033[1;31m"
#define VS_BLUE "\033[1;34m"
#define VS_RESET "\033[0m"

/* A buffer of the hardware buffer pool, 16 bytes (part of the shared format in
 * SurfaceRecord.subframe_buf). HANDLE is a process-local token of the pool's handle (a host
 * address does not fit in 32 bits), 0 = none. */
typedef struct DeviceBuffer {
    int32_t size;
    uint32_t handle;
    uint32_t paddr;
    uint32_t vaddr;
} DeviceBuffer;

struct SurfaceRecord {
    int32_t id;              /* slot index + 1 */
    int32_t next;            /* next surface up the device's stacking list, 0 = top */
    int32_t dev_id;
    uint32_t paddr;          /* frame to show, 0 = none yet */
    int32_t main_frame;
    uint32_t subframe[6];    /* five sub-frame words, then its fourcc */
    DeviceBuffer subframe_buf[2];
    uint8_t reserved0[16];
    uint32_t drawn_mask;
    int32_t status;          /* VS_STATUS_* */
    SurfaceSourceDesc src;
    SurfaceDestDesc dest;
    SurfaceRect win;
    IpuTaskRecord task;      /* the IPU task that draws the surface */
    int32_t subframe_on;
    int32_t clip;
    /* Next surface created by the same process, as its id (0 = none): a process-local link
     * kept in 32 bits, since a host address does not fit. */
    uint32_t local_next;
};

typedef struct SurfaceDeviceRecord {
    int32_t head;            /* bottom surface of the stacking list, 0 = none */
    int32_t fb_num;          /* -1 = slot not configured */
    int32_t main_fb_num;
    int32_t cur_page;
    uint32_t clear_mask;
    uint32_t page_addr[3];
    uint32_t format;         /* fourcc */
    SurfaceRect res;
    int32_t max_w;
    int32_t max_h;
    int32_t dev_id;          /* slot index + 1 */
    int32_t set_up;
    int32_t alpha;
    uint8_t saved_var[160];
    int32_t count;
    uint8_t reserved0[8];
    int32_t vsmax;
    int32_t cur_mode;
    int32_t mode_count;
    int32_t rendering;
    int32_t close;
    VideoMode modes[VS_MAX_MODES];
    char name[8];
} SurfaceDeviceRecord;

/* The page of DEV being drawn: its current page, or the first when that is out of range. */
static inline int _vsDrawPage(const SurfaceDeviceRecord *dev)
{
    return dev->cur_page >= 0 && dev->cur_page < 3 ? dev->cur_page : 0;
}

typedef struct SurfaceControlBlock {
    struct SurfaceRecord surfaces[VS_MAX_SURFACES];
    SurfaceDeviceRecord devices[VS_MAX_DEVICES];
    int32_t initialised;
    uint8_t reserved[8904];
} SurfaceControlBlock;

#define VS_SHMEM_SIZE 13356

#ifdef __cplusplus
static_assert(sizeof(struct SurfaceRecord) == 316, "surface record");
static_assert(offsetof(struct SurfaceRecord, status) == 96, "surface status");
static_assert(offsetof(struct SurfaceRecord, src) == 100, "surface source");
static_assert(offsetof(struct SurfaceRecord, dest) == 132, "surface destination");
static_assert(offsetof(struct SurfaceRecord, task) == 168, "surface task");
static_assert(offsetof(struct SurfaceRecord, local_next) == 312, "surface local link");
static_assert(sizeof(SurfaceDeviceRecord) == 320, "device record");
static_assert(offsetof(SurfaceDeviceRecord, saved_var) == 72, "device saved_var");
static_assert(offsetof(SurfaceDeviceRecord, modes) == 264, "device modes");
static_assert(offsetof(SurfaceDeviceRecord, name) == 312, "device name");
static_assert(offsetof(SurfaceControlBlock, devices) == 2528, "block devices");
static_assert(offsetof(SurfaceControlBlock, initialised) == 4448, "block initialised");
static_assert(sizeof(SurfaceControlBlock) == VS_SHMEM_SIZE, "block size");
#endif

/* Per-process state of the layer. */
extern sem_t *gVSlock;
extern SurfaceControlBlock *gVSctl;
extern struct SurfaceRecord *gvslocal;
/* The mapped owner table (VS_OWNER_NAME), NULL until first use. */
extern proc_ident_t *gVSowners;

/* Opens (FLAGS bit 0: creates, bit 1: exclusively) the semaphore and takes it; NULL on failure. */
sem_t *_getAndLockVSLock(int flags);
/* Opens and maps the control block, initialising it when new; call with the semaphore held. */
SurfaceControlBlock *_getVSControl(int flags);
/* First initialisation of a new block from the configuration file. */
void _initVSControl(SurfaceControlBlock *ctl);
/* Maximum size of a configured device from its main frame buffer. */
void _getVideoDeviceInfo(SurfaceDeviceRecord *dev);

/* First four bytes of TEXT (up to its end), the first in the lowest byte. */
uint32_t fmt_from_str(const char *text);
/* Parses "U:<width>x<height><p|i>-<refresh>" into MODE; 0, or -1 when rejected. The 'x' of
 * TEXT is overwritten. */
int video_mode_from_str(char *text, VideoMode *mode);
/* Writes "U:%dx%d%s-%d\n" into BUF (room for VS_MODE_STR_MAX bytes); returns its length. */
#define VS_MODE_STR_MAX 40
int video_mode_to_str(char *buf, const VideoMode *mode);

/* Frame-buffer device paths, by frame-buffer number. */
extern const char *const gVSFBPaths[VS_FB_COUNT];

/* Surface teardown; FORCE 1 when the caller walks the process's own list. */
void _destroyVideoSurface(struct SurfaceRecord *surface, int force);

/* ---- layer internals ---- */
/* Surface or device of an id (1-based) in the mapped block; NULL for 0 or out of range. */
struct SurfaceRecord *_vsSurfaceById(int32_t id);
SurfaceDeviceRecord *_vsDeviceById(int32_t id);
/* Opens the semaphore and the block (taking the semaphore) on first use, or waits on the
 * semaphore; 0 with the semaphore held, -1 (nothing held) when they cannot be had. */
int _vsLockControl(void);
/* Copies the record of the device whose frame buffer is FB_NUM under the semaphore; 0, or -1
 * when there is none (or the block cannot be had). For clients that look at a device. */
int vsGetDeviceRecord(int fb_num, SurfaceDeviceRecord *out);
/* Clip flags of WIN on DEV; WIN is clipped and aligned in place unless entirely outside. */
int _adjustDestRect(SurfaceRect *win, const SurfaceDeviceRecord *dev);
/* Builds the surface's IPU task (and its status) from its source, window and device. */
void _initVSIPUTask(struct SurfaceRecord *s, const SurfaceDeviceRecord *dev);

/* Bounding box of the surfaces drawn in one pass. */
typedef struct VsRegion {
    int32_t valid;
    SurfaceRect rect;
} VsRegion;

/* ---- device steps; the caller holds the semaphore ---- */
uint32_t fmt2bit(uint32_t fourcc);
int fmt2cs(uint32_t fourcc);
int _getDevicefd(SurfaceDeviceRecord *dev);
int _initVideoDevice(SurfaceDeviceRecord *dev, int mode);
int _openDevice(SurfaceDeviceRecord *dev);
int _setDeviceConfig(SurfaceDeviceRecord *dev);
int _closeDevice(SurfaceDeviceRecord *dev);
int _needRender(const struct SurfaceRecord *s, const VsRegion *region, int page);
int _renderSuface(struct SurfaceRecord *s, SurfaceDeviceRecord *dev, VsRegion *region);
int _FlipOnDevice(SurfaceDeviceRecord *dev);
/* Clears the background of the page being drawn when its bit of clear_mask is set. */
void _clearPageIfDue(SurfaceDeviceRecord *dev);
void _clearBackground(SurfaceDeviceRecord *dev);
void _setAlpha(SurfaceDeviceRecord *dev);
void _fillDeviceLocalAlphaBuf(SurfaceDeviceRecord *dev, uint8_t *plane0, uint8_t *plane1);
/* Checks TASK with the first IPU, shrinking its crops as the check asks, then queues it;
 * returns the queue result, or -1 when the task was dropped. */
int _checkAndQueueTask(IpuTaskRecord *task);
void open_allocator_dll(void);
void _dBufferRealloc(DeviceBuffer *buf, int size);
int _dBufferFree(DeviceBuffer *buf);
/* Image routines that nothing calls. */
void _clearRect(uint8_t *buf, int width, int height, int stride, int bpp);
void _clearImageARGB(uint32_t *image, int width, int height, int stride);
void _copyImage(const uint32_t *src, uint32_t *dst, int width, int height, int dstride);
void _resizeImage(const uint32_t *src, int sw, int sh, uint32_t *dst, int width, int height, int dstride);
void _copyImage2(const uint32_t *src, uint16_t *dst, uint8_t *alpha, int width, int height, int stride);
void _resizeImage2(const uint32_t *src, int sw, int sh, uint16_t *dst, uint8_t *alpha, int width, int height,
                   int stride);

/* Frame-buffer descriptors of the device steps, by frame-buffer number, and the descriptor of
 * the first IPU; 0 = not open. They are the layer's own: the display sink's tables are private
 * to the sink, and a device closed here must not close a descriptor the sink uses. */
extern int gVSFBFds[VS_FB_COUNT];
extern int gVSIPUFd;
int _getVSIPUid(void);

#ifdef __cplusplus
}
#endif

#endif
