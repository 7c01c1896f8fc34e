/* Display output of mfw_isink: the drawing state that every sink of the process shares, the
 * output selection and device tables, and the drawing of one frame as one IPU task into the
 * selected frame buffer (first-frame unblank and local-alpha mask, blanking while the video is
 * off, clearing at the close). */
#include "video/mfw_gst_isink_priv.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mxc/mxc_display.h>

#include "player/qovmf_area.h"

/* Output selection: written by the engine without a lock, read once per frame. */
extern "C" {
int32_t g_fb_num = 1;
int32_t g_ipu_num = 0;
}

namespace {

struct FbDesc {
    const char *path;
    int fd;          /* 0: not open */
    uint32_t addr;   /* memory of the frame buffer */
};
struct IpuDesc {
    const char *path;
    int fd;          /* 0: not open */
};

/* The drawing state of the process. mfw_gst_isink_disp_mutex guards every other field: the
 * draw, "disp_mode", the close and the device-table accessors hold it. It is set up statically
 * and never destroyed, so a second sink shares it instead of re-initialising it under the first
 * one's feet. */
struct IsinkDisplay {
    pthread_mutex_t mfw_gst_isink_disp_mutex;
    int32_t mfw_gst_isink_disp_enable;   /* the last "disp_mode" value */
    int32_t g_fb_unblank;                /* a frame has been drawn since the last close */
    uint32_t framebuf_adr;               /* memory of the selected frame buffer: the IPU output */
    FbVarScreenInfo fb_var;              /* screen information of frame buffer fb_var_num */
    int32_t fb_var_num;
    uint32_t g_fb_area;                  /* memory and size of the frame buffer opened last */
    uint32_t g_fb_size;
    uint32_t g_fb_drawn;                 /* bit n: frame buffer n drawn into since the last close */
    int32_t g_ipu_failing;               /* the last frame's IPU task failed */
    FbDesc gFBDescs[4];                  /* opened on first use and kept for the process */
    IpuDesc gIPUDesc[2];
};

IsinkDisplay disp = {
    .mfw_gst_isink_disp_mutex = PTHREAD_MUTEX_INITIALIZER,
    .mfw_gst_isink_disp_enable = 0,
    .g_fb_unblank = 0,
    .framebuf_adr = 0,
    .fb_var = {},
    .fb_var_num = -1,
    .g_fb_area = 0,
    .g_fb_size = 0,
    .g_fb_drawn = 0,
    .g_ipu_failing = 0,
    .gFBDescs = {{"/dev/fba", 0, 0}, {"/dev/fbb", 0, 0}, {"/dev/fbc", 0, 0}, {"/dev/fbd", 0, 0}},
    .gIPUDesc = {{"/dev/mxc_ipua", 0}, {"/dev/mxc_ipub", 0}},
};

struct DrawLock {
    DrawLock() { pthread_mutex_lock(&disp.mfw_gst_isink_disp_mutex); }
    ~DrawLock() { pthread_mutex_unlock(&disp.mfw_gst_isink_disp_mutex); }
    DrawLock(const DrawLock &) = delete;
    DrawLock &operator=(const DrawLock &) = delete;
};

/* ---- device tables, with the drawing lock held ------------------------------------------ */

/* Bytes of a frame buffer's memory: every virtual row. */
uint32_t fb_bytes(const FbVarScreenInfo &var)
{
    return (var.xres * var.yres_virtual * var.bits_per_pixel) >> 3;
}

int fbufopen(const char *path, uint32_t *addr)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("Unable to open %s\n", path);
        return -1;
    }
    FbVarScreenInfo var;
    memset(&var, 0, sizeof(var));
    if (ioctl(fd, MXC_FB_REQ_GET_VAR, &var) < 0) {
        printf("fbufopen: Get FB var info failed!\n");
        close(fd);
        return -1;
    }
    if (ioctl(fd, MXC_FB_REQ_PUT_VAR, &var) < 0) {
        printf("fbufopen: Put FB var info failed!\n");
        close(fd);
        return -1;
    }
    disp.g_fb_size = fb_bytes(var);
    uint32_t a = 0;
    if (ioctl(fd, MXC_FB_REQ_GET_ADDR, &a) < 0) {
        close(fd);
        return -1;
    }
    disp.g_fb_area = a;
    if (addr)
        *addr = a;
    return fd;
}

int framebuf_fd(int n)
{
    if (n < 0 || n > 3)
        return 0;
    FbDesc &d = disp.gFBDescs[n];
    if (d.fd)
        return d.fd;
    uint32_t addr = 0;
    int fd = fbufopen(d.path, &addr);
    if (fd <= 0)
        return 0;
    d.fd = fd;
    d.addr = addr;
    return fd;
}

uint32_t framebuf_adr(int n)
{
    if (n < 0 || n > 3)
        return 0;
    return disp.gFBDescs[n].addr;
}

int ipu_fd(int n)
{
    if (n < 0 || n > 1)
        return 0;
    IpuDesc &d = disp.gIPUDesc[n];
    if (d.fd)
        return d.fd;
    int fd = open(d.path, O_RDWR);
    if (fd <= 0)
        return 0;
    d.fd = fd;
    return fd;
}

/* ---- drawing, with the drawing lock held ------------------------------------------------ */

/* [lo, hi) of the indices below LIMIT that satisfy start <= i < start + len, all unsigned with
 * the sum taken in 32 bits. */
void mask_span(uint32_t start, uint32_t len, uint32_t limit, uint32_t *lo, uint32_t *hi)
{
    uint32_t end = start + len;
    *lo = start;
    *hi = end < limit ? end : limit;
    if (*lo >= *hi)
        *lo = *hi = 0;
}

/* Local alpha of frame buffer FD (screen fb_var): opaque over the requested display area,
 * transparent elsewhere; without a published area, over window OUT. */
void set_local_alpha(int fd, const DisplayOutputRecord *out)
{
    LocalAlphaRequest req = {1, 0, 0, 0};
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA, &req) < 0) {
        printf("Set local alpha failed\n");
    } else {
        uint32_t ax, ay, aw, ah;
        if (g_rect) {
            ax = (uint32_t)g_rect->rect.x;
            ay = (uint32_t)g_rect->rect.y;
            aw = (uint32_t)g_rect->rect.width;
            ah = (uint32_t)g_rect->rect.height;
        } else {
            ax = (uint32_t)out->left;
            ay = (uint32_t)out->top;
            aw = (uint32_t)out->right - (uint32_t)out->left;
            ah = (uint32_t)out->bottom - (uint32_t)out->top;
        }
        uint32_t xres = disp.fb_var.xres, yres = disp.fb_var.yres;
        uint32_t c0, c1, r0, r1;
        mask_span(ax, aw, xres, &c0, &c1);
        mask_span(ay, ah, yres, &r0, &r1);
        uint32_t bufs[2] = {req.alpha_phy_addr0, req.alpha_phy_addr1};
        for (uint32_t b : bufs) {
            if (b == 0)
                continue;
            uint8_t *alpha = reinterpret_cast<uint8_t *>((uintptr_t)b);
            memset(alpha, 0, (size_t)xres * yres);
            for (uint32_t r = r0; r < r1; ++r)
                memset(alpha + (size_t)r * xres + c0, 0xFF, c1 - c0);
        }
    }
    uint32_t word = req.alpha_phy_addr1;
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &word) < 0)
        printf("Set local alpha buf failed\n");
    word = req.alpha_phy_addr0;
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &word) < 0)
        printf("Set local alpha buf failed\n");
}

/* Frame buffer FB as the output: its descriptor (0 when it does not open), framebuf_adr its
 * memory and fb_var its screen. Screen information is read again whenever the frame buffer
 * changes, not only on its first open: a frame buffer opened before (by the blanking or an
 * earlier draw) would otherwise be drawn with another one's screen size, and a larger size
 * makes the task write past its memory. */
int select_framebuf(int fb)
{
    disp.framebuf_adr = framebuf_adr(fb);
    int fd = framebuf_fd(fb);
    if (fd > 0 && (disp.framebuf_adr == 0 || disp.fb_var_num != fb)) {
        ioctl(fd, MXC_FB_REQ_GET_VAR, &disp.fb_var);
        disp.fb_var_num = fb;
        disp.framebuf_adr = framebuf_adr(fb);
    }
    return fd;
}

/* The first frame drawn since the last close unblanks and masks frame buffer 1; on any frame
 * buffer it ends the first-frame state. */
void first_frame(int fb, int fd, const DisplayOutputRecord *out)
{
    if (disp.g_fb_unblank)
        return;
    if (fb == 1) {
        ioctl(fd, MXC_FB_REQ_BLANK, 0);
        set_local_alpha(fd, out);
    }
    disp.g_fb_unblank = 1;
}

void draw(const IsinkFrameGeometry *frame, const DisplayOutputRecord *out, uint32_t paddr)
{
    IpuTaskRecord task;
    memset(&task, 0, sizeof(task));
    task.input_width = (uint32_t)frame->width;
    task.input_height = (uint32_t)frame->height;
    task.input_format = frame->fmt;
    task.input_crop_x = 0;
    task.input_crop_y = 0;
    task.input_crop_width = (uint32_t)frame->x1 - (uint32_t)frame->x0;
    task.input_crop_height = (uint32_t)frame->y1 - (uint32_t)frame->y0;
    task.input_paddr = paddr;
    task.output_rotate = (uint8_t)(out->rot & 0xFF);
    task.output_crop_x = (uint32_t)out->left;
    task.output_crop_y = (uint32_t)out->top;
    task.output_crop_width = (uint32_t)out->right - (uint32_t)out->left;
    task.output_crop_height = (uint32_t)out->bottom - (uint32_t)out->top;
    if (task.output_crop_width < 64 || task.output_crop_height < 8)
        return;

    int fb = g_fb_num;
    int fd = select_framebuf(fb);
    if (disp.framebuf_adr == 0)
        return;
    first_frame(fb, fd, out);
    disp.g_fb_drawn |= 1u << fb;
    task.output_width = disp.fb_var.xres;
    task.output_height = disp.fb_var.yres;
    task.output_format = MXC_FMT_BGR3;
    task.output_paddr = disp.framebuf_adr;
    task.priority = 1;
    task.task_id = 0;
    task.timeout = 100;
    int ipu = ipu_fd(g_ipu_num);
    /* A lasting fault prints one line for each run of failed frames. */
    if (ipu <= 0 || ioctl(ipu, MXC_IPU_REQ_TASK, &task) < 0) {
        if (!disp.g_ipu_failing)
            printf("mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n");
        disp.g_ipu_failing = 1;
    } else {
        disp.g_ipu_failing = 0;
    }
}

} // namespace

void mfw_gst_isink_draw(const IsinkFrameGeometry *frame, const DisplayOutputRecord *out, uint32_t paddr)
{
    DrawLock lock;
    if (disp.mfw_gst_isink_disp_enable) {
        draw(frame, out, paddr);
    } else {
        int fd = framebuf_fd(g_fb_num);
        if (fd > 0)
            ioctl(fd, MXC_FB_REQ_BLANK, 1);
    }
}

void mfw_gst_isink_set_disp_mode(int32_t value)
{
    DrawLock lock;
    disp.mfw_gst_isink_disp_enable = value;
    if (value == 0) {
        int ipu = ipu_fd(g_ipu_num);
        if (ipu > 0)
            ioctl(ipu, MXC_IPU_REQ_DISPLAY_OFF, 0);
    }
}

void mfw_gst_isink_display_close(void)
{
    DrawLock lock;
    if (disp.g_fb_area)
        memset(reinterpret_cast<void *>((uintptr_t)disp.g_fb_area), 0, disp.g_fb_size);
    /* Every other frame buffer drawn into turns black as well, or a picture drawn before a
     * switch of frame buffer would stay around the next file's window. */
    for (int n = 0; n < 4; ++n) {
        const FbDesc &d = disp.gFBDescs[n];
        FbVarScreenInfo var;
        memset(&var, 0, sizeof(var));
        if (!(disp.g_fb_drawn & (1u << n)) || d.fd <= 0 || d.addr == 0 || d.addr == disp.g_fb_area ||
            ioctl(d.fd, MXC_FB_REQ_GET_VAR, &var) < 0)
            continue;
        memset(reinterpret_cast<void *>((uintptr_t)d.addr), 0, fb_bytes(var));
    }
    disp.g_fb_drawn = 0;
    if (disp.g_fb_unblank) {
        if (g_fb_num == 1) {
            int fd = framebuf_fd(1);
            if (fd > 0)
                ioctl(fd, MXC_FB_REQ_BLANK, 1);
        }
        disp.g_fb_unblank = 0;
    }
}

int _fbufopen(const char *path, uint32_t *addr)
{
    DrawLock lock;
    return fbufopen(path, addr);
}

int _get_framebuf_fd(int n)
{
    DrawLock lock;
    return framebuf_fd(n);
}

uint32_t _get_framebuf_adr(int n)
{
    DrawLock lock;
    return framebuf_adr(n);
}

int _getIPUid(int n)
{
    DrawLock lock;
    return ipu_fd(n);
}
