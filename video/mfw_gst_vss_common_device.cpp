/* Video-surface devices: what the surface operations do to a display device's frame buffer
 * (set-up, three pages, drawing one surface by an IPU task, panning, local alpha, close), the
 * table of frame-buffer formats, the pool buffers reached through the vendor library, and the
 * image routines that nothing calls. Every operation runs with the video-surface semaphore
 * held by its caller. */
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#define VS_IOCTL_ERROR VS_RED "%s:%d ioctl error, return %d\n" VS_RESET
#define VS_ALLOCATOR_DLL "libgstvendor-0.10.so"

int gVSFBFds[VS_FB_COUNT] = {0, 0, 0, 0};
int gVSIPUFd = 0;

namespace {

/* The library's own types: a call through a pointer of another function type is undefined. */
typedef HwBuffer *(*new_hwbuf_fn)(int size, uint32_t *paddr, void **vaddr, int unused);
typedef void (*free_hwbuf_fn)(HwBuffer *buf);

void *g_dlhandle = NULL;
new_hwbuf_fn g_new_hwbuf_handle = NULL;
free_hwbuf_fn g_free_hwbuf_handle = NULL;

/* Pool handles of this process, named in the 32-bit handle words by index + 1. */
constexpr int kMaxHandles = 64;
void *g_handles[kMaxHandles];

uint32_t handle_token(void *h)
{
    for (int i = 0; i < kMaxHandles; i++)
        if (!g_handles[i]) {
            g_handles[i] = h;
            return static_cast<uint32_t>(i + 1);
        }
    return 0;
}

void *handle_take(uint32_t token)
{
    if (token < 1 || token > kMaxHandles)
        return NULL;
    void *h = g_handles[token - 1];
    g_handles[token - 1] = NULL;
    return h;
}

/* ioctl REQ on FD with ARG, a failure reported with LINE, the number that names the call. */
template <typename Arg> int fb_ioctl(int fd, unsigned long req, Arg arg, int line)
{
    int ret = ioctl(fd, req, arg);
    if (ret < 0)
        printf(VS_IOCTL_ERROR, __FILE__, line, ret);
    return ret;
}

int32_t rect_w(const SurfaceRect &r) { return r.right - r.left; }
int32_t rect_h(const SurfaceRect &r) { return r.bottom - r.top; }

} // namespace

extern "C" uint32_t fmt2bit(uint32_t fourcc)
{
    switch (fourcc) {
    case MXC_FMT_RGBP:
    case MXC_FMT_RGBO:
    case MXC_FMT_YUYV:
    case MXC_FMT_UYVY: return 16;
    case MXC_FMT_RGB4:
    case MXC_FMT_ABGR: return 32;
    case MXC_FMT_422P: return 24;
    default: return 0;
    }
}

extern "C" int fmt2cs(uint32_t fourcc)
{
    switch (fourcc) {
    case MXC_FMT_RGBP:
    case MXC_FMT_RGB4:
    case MXC_FMT_RGBO:
    case MXC_FMT_ABGR: return 1;
    case MXC_FMT_YUYV:
    case MXC_FMT_UYVY:
    case MXC_FMT_422P: return 0;
    default: return -1;
    }
}

extern "C" int _getDevicefd(SurfaceDeviceRecord *dev)
{
    printf("_getDevicefd\n");
    if (dev->fb_num < 0 || dev->fb_num >= VS_FB_COUNT)
        return 0;
    int &cached = gVSFBFds[dev->fb_num];
    if (cached > 0)
        return cached;
    int fd = open(gVSFBPaths[dev->fb_num], O_RDWR);
    if (fd <= 0) {
        /* The callers would send the requests to descriptor 0; they stop instead. */
        if (fd == 0)
            close(fd);
        printf(VS_RED "can not open frame buffer %s\n" VS_RESET, gVSFBPaths[dev->fb_num]);
        return 0;
    }
    cached = fd;
    return fd;
}

extern "C" int _initVideoDevice(SurfaceDeviceRecord *dev, int mode)
{
    printf("_initVideoDevice\n");
    if (dev->fb_num == dev->main_fb_num && dev->mode_count > 0) {
        if (mode < 0 || mode >= dev->mode_count || mode >= VS_MAX_MODES)
            return -1;
        dev->cur_mode = mode;
        dev->max_w = dev->modes[mode].width;
        dev->max_h = dev->modes[mode].height;
    }
    dev->alpha = (getenv("VSALPHA") && dev->fb_num != dev->main_fb_num) ? 1 : 0;
    int fd = _getDevicefd(dev);
    if (!fd)
        return -1;
    FbVarScreenInfo var;
    if (fb_ioctl(fd, MXC_FBIO_GET_VSCREENINFO, &var, 584) < 0)
        return -1;
    memcpy(dev->saved_var, &var, sizeof dev->saved_var);
    return (dev->max_w && dev->max_h) ? 0 : -1;
}

extern "C" int _openDevice(SurfaceDeviceRecord *dev)
{
    printf("_openDevice\n");
    if (dev->mode_count <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/sys/class/graphics/fb%d/mode", dev->fb_num);
    FILE *f = fopen(path, "w");
    if (!f) {
        printf(VS_RED "No /sys/class/graphics/fb1/mode device to open\n" VS_RESET);
        return -1;
    }
    int k = dev->cur_mode >= 0 && dev->cur_mode < VS_MAX_MODES ? dev->cur_mode : 0;
    char text[VS_MODE_STR_MAX];
    int n = video_mode_to_str(text, &dev->modes[k]);
    if (n > 0)
        fwrite(text, 1, static_cast<size_t>(n), f);
    fflush(f);
    fclose(f);
    return 0;
}

extern "C" int _setDeviceConfig(SurfaceDeviceRecord *dev)
{
    printf("_setDeviceConfig\n");
    int fd = _getDevicefd(dev);
    if (!fd)
        return 0;
    FbOverlayPos pos = {0, 0};
    fb_ioctl(fd, MXC_FBIO_SET_OVERLAY_POS, &pos, 764);
    if (fb_ioctl(fd, MXC_FBIO_BLANK, MXC_FB_BLANK_POWERDOWN, 766) < 0)
        return 0;
    FbVarScreenInfo var;
    if (fb_ioctl(fd, MXC_FBIO_GET_VSCREENINFO, &var, 772) < 0)
        return 0;
    var.xres = var.xres_virtual = static_cast<uint32_t>(rect_w(dev->res));
    var.yres = static_cast<uint32_t>(rect_h(dev->res));
    var.yres_virtual = var.yres * 3;
    /* A page offset left from an earlier, larger screen would not fit the new one. */
    var.xoffset = 0;
    var.yoffset = 0;
    var.bits_per_pixel = fmt2bit(dev->format);
    var.nonstd = dev->format;
    var.activate |= MXC_FB_ACTIVATE_FORCE;
    if (fb_ioctl(fd, MXC_FBIO_PUT_VSCREENINFO, &var, 782) < 0)
        return 0;
    if (fb_ioctl(fd, MXC_FBIO_GET_VSCREENINFO, &var, 784) < 0)
        return 0;
    FbFixScreenInfo fix;
    if (fb_ioctl(fd, MXC_FBIO_GET_FSCREENINFO, &fix, 785) < 0)
        return 0;
    pos.x = static_cast<uint16_t>(dev->res.left);
    pos.y = static_cast<uint16_t>(dev->res.top);
    fb_ioctl(fd, MXC_FBIO_SET_OVERLAY_POS, &pos, 789);
    if (fb_ioctl(fd, MXC_FBIO_BLANK, MXC_FB_BLANK_UNBLANK, 792) < 0)
        return 0;
    for (uint32_t i = 0; i < 3; i++)
        dev->page_addr[i] = fix.smem_start + i * var.yres * fix.line_length;
    /* The pages not cleared here hold what the frame buffer held before (zeroed
     * memory is green in a YUV format, and an RGB device may show an earlier picture); each
     * gets the black background when it is first drawn. */
    dev->clear_mask |= 7u;
    if (fmt2cs(dev->format) == 0) {
        _clearBackground(dev);
        dev->clear_mask &= ~(1u << dev->cur_page);
    }
    return 0;
}

extern "C" int _closeDevice(SurfaceDeviceRecord *dev)
{
    int fd = _getDevicefd(dev);
    if (!fd)
        return 0;
    FbVarScreenInfo var;
    memcpy(&var, dev->saved_var, sizeof var);
    if (fb_ioctl(fd, MXC_FBIO_PUT_VSCREENINFO, &var, 815) < 0)
        return 0;
    if (dev->close) {
        if (fb_ioctl(fd, MXC_FBIO_BLANK, MXC_FB_BLANK_POWERDOWN, 818) < 0)
            return 0;
    }
    close(fd);
    gVSFBFds[dev->fb_num] = 0;
    return 0;
}

extern "C" int _needRender(const SurfaceRecord *s, const VsRegion *region, int page)
{
    if (s->paddr == 0 || s->status == VS_STATUS_HIDDEN)
        return 0;
    if (!(s->drawn_mask & (1u << page)))
        return 1;
    if (!region || !region->valid)
        return 0;
    const SurfaceRect &w = s->win, &r = region->rect;
    return (w.left < r.right && r.left < w.right && w.top < r.bottom && r.top < w.bottom) ? 1 : 0;
}

/* Descriptor of the first IPU, opened on first use and kept. */
extern "C" int _getVSIPUid(void)
{
    if (gVSIPUFd > 0)
        return gVSIPUFd;
    int fd = open("/dev/mxc_ipua", O_RDWR);
    if (fd <= 0)
        return 0;
    gVSIPUFd = fd;
    return fd;
}

extern "C" int _checkAndQueueTask(IpuTaskRecord *task)
{
    int ipu = _getVSIPUid();
    if (!ipu) {
        printf(VS_RED "can not open ipu device\n" VS_RESET);
        return -1;
    }
    int ret = ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, task);
    while (ret > 5) {
        uint32_t *crop;
        switch (ret) {
        case MXC_IPU_CHECK_IN_CROP_WIDTH: crop = &task->input_crop_width; break;
        case MXC_IPU_CHECK_IN_CROP_HEIGHT: crop = &task->input_crop_height; break;
        case MXC_IPU_CHECK_OUT_CROP_WIDTH: crop = &task->output_crop_width; break;
        case MXC_IPU_CHECK_OUT_CROP_HEIGHT: crop = &task->output_crop_height; break;
        default:
            /* Nothing would change, so checking again would never end. */
            printf(VS_RED "ipu task check result %d, task dropped\n" VS_RESET, ret);
            return -1;
        }
        if (*crop <= 8) {
            /* The crop would wrap around below zero. */
            printf(VS_RED "ipu task check result %d on a crop of %u, task dropped\n" VS_RESET, ret, *crop);
            return -1;
        }
        *crop -= 8;
        ret = ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, task);
    }
    return ioctl(ipu, MXC_IPU_REQ_QUEUE_TASK, task);
}

extern "C" int _renderSuface(SurfaceRecord *s, SurfaceDeviceRecord *dev, VsRegion *region)
{
    if (!region->valid) {
        region->valid = 1;
        region->rect = s->win;
    } else {
        SurfaceRect &r = region->rect;
        if (s->win.left < r.left)
            r.left = s->win.left;
        if (s->win.top < r.top)
            r.top = s->win.top;
        if (s->win.right > r.right)
            r.right = s->win.right;
        if (s->win.bottom > r.bottom)
            r.bottom = s->win.bottom;
    }
    const int page = _vsDrawPage(dev);
    _clearPageIfDue(dev);
    s->task.input_paddr = s->paddr;
    s->task.output_paddr = dev->page_addr[page];
    _checkAndQueueTask(&s->task);
    s->drawn_mask |= 1u << page;
    return 0;
}

extern "C" void _clearPageIfDue(SurfaceDeviceRecord *dev)
{
    const int page = _vsDrawPage(dev);
    if (dev->clear_mask & (1u << page)) {
        _clearBackground(dev);
        dev->clear_mask &= ~(1u << page);
    }
}

extern "C" int _FlipOnDevice(SurfaceDeviceRecord *dev)
{
    int fd = _getDevicefd(dev);
    if (!fd)
        return 0;
    FbVarScreenInfo var;
    if (fb_ioctl(fd, MXC_FBIO_GET_VSCREENINFO, &var, 1061) < 0)
        return 0;
    int page = _vsDrawPage(dev);
    var.yoffset = var.yres * static_cast<uint32_t>(page);
    if (fb_ioctl(fd, MXC_FBIO_PAN_DISPLAY, &var, 1067) < 0)
        return 0;
    dev->cur_page = (page + 1) % 3;
    return 0;
}

extern "C" void _clearBackground(SurfaceDeviceRecord *dev)
{
    printf("_clearBackground\n");
    DeviceBuffer buf = {};
    _dBufferRealloc(&buf, 640 * 480 * static_cast<int>(fmt2bit(MXC_FMT_RGBP)) / 8);
    if (!buf.vaddr) {
        /* The pool library or its memory is missing: the page keeps what it holds. */
        printf(VS_RED "no buffer to clear the background\n" VS_RESET);
        return;
    }
    memset(reinterpret_cast<void *>(static_cast<uintptr_t>(buf.vaddr)), 0, 640 * 480 * 2);
    IpuTaskRecord task;
    memset(&task, 0, sizeof task);
    task.input_width = 640;
    task.input_height = 480;
    task.input_format = MXC_FMT_RGBP;
    task.input_crop_width = 640;
    task.input_crop_height = 480;
    task.input_paddr = buf.paddr;
    task.output_format = dev->format;
    task.output_width = static_cast<uint32_t>(dev->max_w);
    task.output_height = static_cast<uint32_t>(dev->max_h);
    task.output_crop_width = static_cast<uint32_t>(dev->max_w);
    task.output_crop_height = static_cast<uint32_t>(dev->max_h);
    int page = _vsDrawPage(dev);
    task.output_paddr = dev->page_addr[page];
    _checkAndQueueTask(&task);
    _dBufferFree(&buf);
}

extern "C" void _fillDeviceLocalAlphaBuf(SurfaceDeviceRecord *dev, uint8_t *plane0, uint8_t *plane1)
{
    const int32_t w = rect_w(dev->res), h = rect_h(dev->res);
    for (SurfaceRecord *s = _vsSurfaceById(dev->head); s; s = _vsSurfaceById(s->next)) {
        if (s->clip & VS_CLIP_OUTSIDE)
            continue;
        /* Bounded to the planes: the window is clipped to the screen already. */
        int32_t l = s->win.left - dev->res.left, r = s->win.right - dev->res.left;
        int32_t t = s->win.top - dev->res.top, b = s->win.bottom - dev->res.top;
        l = l < 0 ? 0 : l;
        t = t < 0 ? 0 : t;
        r = r > w ? w : r;
        b = b > h ? h : b;
        for (int32_t y = t; y < b; y++) {
            if (l >= r)
                break;
            memset(plane0 + static_cast<size_t>(y) * w + l, 0xFF, static_cast<size_t>(r - l));
            memset(plane1 + static_cast<size_t>(y) * w + l, 0xFF, static_cast<size_t>(r - l));
        }
    }
}

extern "C" void _setAlpha(SurfaceDeviceRecord *dev)
{
    int fd = _getDevicefd(dev);
    if (!fd)
        return;
    LocalAlphaRequest req = {1, 0, 0, 0};
    if (fb_ioctl(fd, MXC_FBIO_SET_LOC_ALPHA, &req, 656) < 0)
        return;
    const int32_t w = rect_w(dev->res), h = rect_h(dev->res);
    if (w <= 0 || h <= 0)
        return;
    size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
    void *p0 = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(req.alpha_phy_addr0));
    if (p0 == MAP_FAILED) {
        printf(VS_RED "Error: failed to map alpha buffer 0 to memory.\n" VS_RESET);
        return;
    }
    void *p1 = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(req.alpha_phy_addr1));
    if (p1 == MAP_FAILED) {
        printf(VS_RED "Error: failed to map alpha buffer 1 to memory.\n" VS_RESET);
        munmap(p0, size);
        return;
    }
    memset(p0, 0, size);
    memset(p1, 0, size);
    _fillDeviceLocalAlphaBuf(dev, static_cast<uint8_t *>(p0), static_cast<uint8_t *>(p1));
    munmap(p0, size);
    munmap(p1, size);
}

extern "C" void open_allocator_dll(void)
{
    g_dlhandle = dlopen(VS_ALLOCATOR_DLL, RTLD_LAZY);
    if (!g_dlhandle) {
        printf("Can not open dll, %s.\n", dlerror());
        return;
    }
    const char *err;
    dlerror();
    g_new_hwbuf_handle = reinterpret_cast<new_hwbuf_fn>(dlsym(g_dlhandle, "mfw_new_hw_buffer"));
    if ((err = dlerror()) != NULL) {
        printf("Can load symbl for mfw_new_hw_buffer, %s\n", err);
        goto fail;
    }
    dlerror();
    g_free_hwbuf_handle = reinterpret_cast<free_hwbuf_fn>(dlsym(g_dlhandle, "mfw_free_hw_buffer"));
    if ((err = dlerror()) != NULL) {
        printf("Can load symbl for mfw_free_hw_buffer, %s\n", err);
        goto fail;
    }
    return;
fail:
    dlclose(g_dlhandle);
    g_dlhandle = NULL;
    g_new_hwbuf_handle = NULL;
    g_free_hwbuf_handle = NULL;
}

extern "C" void _dBufferRealloc(DeviceBuffer *buf, int size)
{
    if (!g_dlhandle)
        open_allocator_dll();
    if (buf->handle) {
        void *old = handle_take(buf->handle);
        if (old && g_free_hwbuf_handle)
            g_free_hwbuf_handle(static_cast<HwBuffer *>(old));
        buf->handle = 0;
    }
    if (!g_new_hwbuf_handle)
        return; /* nothing to call: the buffer stays without memory */
    uint32_t paddr = 0;
    void *vaddr = NULL;
    HwBuffer *h = g_new_hwbuf_handle(size, &paddr, &vaddr, 0);
    if (!h)
        return;
    uint32_t token = handle_token(h);
    if (!token) {
        g_free_hwbuf_handle(h);
        return;
    }
    buf->handle = token;
    buf->paddr = paddr;
    buf->vaddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vaddr));
    buf->size = size;
}

extern "C" int _dBufferFree(DeviceBuffer *buf)
{
    if (buf->handle) {
        void *h = handle_take(buf->handle);
        if (h && g_free_hwbuf_handle)
            g_free_hwbuf_handle(static_cast<HwBuffer *>(h));
    }
    buf->handle = 0;
    buf->size = 0;
    return 0;
}

/* ---- image routines ---------------------------------------------------------------------- */

extern "C" void _clearRect(uint8_t *buf, int width, int height, int stride, int bpp)
{
    for (int y = 0; y < height; y++)
        memset(buf + static_cast<ptrdiff_t>(y) * stride * bpp, 0, static_cast<size_t>(width) * bpp);
}

extern "C" void _clearImageARGB(uint32_t *image, int width, int height, int stride)
{
    for (int y = 0; y < height; y++)
        memset(image + static_cast<ptrdiff_t>(y) * stride, 0, static_cast<size_t>(width) * 4);
}

extern "C" void _copyImage(const uint32_t *src, uint32_t *dst, int width, int height, int dstride)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t p = src[static_cast<ptrdiff_t>(y) * width + x];
            if (p >> 24)
                dst[static_cast<ptrdiff_t>(y) * dstride + x] = p;
        }
}

extern "C" void _resizeImage(const uint32_t *src, int sw, int sh, uint32_t *dst, int width, int height,
                             int dstride)
{
    if (width <= 0 || height <= 0)
        return;
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++) {
            uint32_t p = src[static_cast<ptrdiff_t>(j * sh / height) * sw + i * sw / width];
            dst[static_cast<ptrdiff_t>(j) * dstride + i] = (p >> 24) ? p : 0;
        }
}

namespace {

void yuv_pixel(uint32_t p, uint16_t *word, uint8_t *alpha)
{
    int r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
    int y = (30 * r + 59 * g + 11 * b) / 100;
    int c = (reinterpret_cast<uintptr_t>(word) % 4 == 0) ? (50 * r - 42 * g - 8 * b + 12800) / 100
                                                          : (-17 * r - 33 * g + 50 * b + 12800) / 100;
    *word = static_cast<uint16_t>((y & 0xFF) | ((c & 0xFF) << 8));
    *alpha = static_cast<uint8_t>(p >> 24);
}

} // namespace

extern "C" void _copyImage2(const uint32_t *src, uint16_t *dst, uint8_t *alpha, int width, int height, int stride)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t p = src[static_cast<ptrdiff_t>(y) * width + x];
            if (p >> 24)
                yuv_pixel(p, dst + static_cast<ptrdiff_t>(y) * stride + x, alpha + static_cast<ptrdiff_t>(y) * stride + x);
        }
}

extern "C" void _resizeImage2(const uint32_t *src, int sw, int sh, uint16_t *dst, uint8_t *alpha, int width,
                              int height, int stride)
{
    if (width <= 0 || height <= 0)
        return;
    for (int j = 0; j < height; j++)
        for (int i = 0; i < width; i++) {
            uint32_t p = src[static_cast<ptrdiff_t>(j * sh / height) * sw + i * sw / width];
            if (p >> 24)
                yuv_pixel(p, dst + static_cast<ptrdiff_t>(j) * stride + i, alpha + static_cast<ptrdiff_t>(j) * stride + i);
        }
}
