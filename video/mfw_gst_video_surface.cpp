/* Video-surface layer: surfaces placed on the shared display devices, their windows clipped to
 * the device, the IPU task of each, the devices' stacking lists, drawing passes, the
 * configuration codes, sub-frames and the teardown, one by one on request and all of a
 * process's surfaces at its exit. */
#include "video/mfw_gst_vss_common_priv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

/* True when S is one of the block's surface records. */
bool in_block(const SurfaceRecord *s)
{
    if (!gVSctl || !s)
        return false;
    uintptr_t base = reinterpret_cast<uintptr_t>(gVSctl->surfaces);
    uintptr_t p = reinterpret_cast<uintptr_t>(s);
    return p >= base && p < base + sizeof gVSctl->surfaces && (p - base) % sizeof(SurfaceRecord) == 0;
}

/* True when S is a surface record in use: a destroyed surface is no handle any more. */
bool live(const SurfaceRecord *s)
{
    return in_block(s) && s->status != VS_STATUS_FREE;
}

void wait_lock()
{
    while (sem_wait(gVSlock) != 0) {
    }
}

/* Extents of any rectangle a caller gives, so in 64 bits. */
long long rect_w(const SurfaceRect &r) { return static_cast<long long>(r.right) - r.left; }
long long rect_h(const SurfaceRect &r) { return static_cast<long long>(r.bottom) - r.top; }

int32_t align_up8(int32_t v) { return static_cast<int32_t>((static_cast<int64_t>(v) + 7) & ~int64_t{7}); }
int32_t align_down8(int32_t v) { return static_cast<int32_t>(static_cast<int64_t>(v) & ~int64_t{7}); }

/* Which edge cut moves the input crop's x and y origin, by rotation code. */
enum Cut { kLeft, kRight, kTop, kBottom };
/* For the turned codes 4 to 7 the x column follows the IPU's turn (top, not bottom, for code
 * 4), so that a window clipped at the top or bottom shows the right part of the source. */
const Cut g_vstable[8][2] = {
    {kLeft, kTop},   {kLeft, kBottom}, {kRight, kTop},  {kRight, kBottom},
    {kTop, kRight},  {kBottom, kRight}, {kTop, kLeft},  {kBottom, kLeft},
};

/* Device with frame-buffer number FB, or NULL; a negative number is no device (it would
 * find the first unconfigured slot, whose number is -1). */
SurfaceDeviceRecord *_getDevicebyDevID(int fb)
{
    if (fb < 0)
        return NULL;
    for (int i = 0; i < VS_MAX_DEVICES; i++)
        if (gVSctl->devices[i].fb_num == fb)
            return &gVSctl->devices[i];
    return NULL;
}

SurfaceDeviceRecord *device_of(const SurfaceRecord *s) { return _vsDeviceById(s->dev_id); }

int _checkSource(SurfaceSourceDesc *src)
{
    /* An empty or negative picture is refused too. */
    if (src->width % 8 || src->height % 8 || src->width <= 0 || src->height <= 0) {
        printf(VS_RED "source fmt error\n" VS_RESET);
        return -1;
    }
    src->crop.left = align_up8(src->crop.left);
    src->crop.top = align_up8(src->crop.top);
    src->crop.right = align_down8(src->crop.right);
    src->crop.bottom = align_down8(src->crop.bottom);
    return 0;
}

/* The first configuration of a device is due when it is not set up yet. */
bool _checkOnDevice(SurfaceDeviceRecord *dev)
{
    if (dev->set_up)
        return false;
    dev->res = SurfaceRect{0, dev->max_w, 0, dev->max_h};
    return true;
}

void _reconfigAllVideoSurfaces(SurfaceDeviceRecord *dev)
{
    int n = 0;
    for (SurfaceRecord *s = _vsSurfaceById(dev->head); s && n < VS_MAX_SURFACES; s = _vsSurfaceById(s->next), n++)
        _initVSIPUTask(s, dev);
}

void _addVideoSurface2Device(SurfaceDeviceRecord *dev, SurfaceRecord *s)
{
    s->next = 0;
    SurfaceRecord *top = _vsSurfaceById(dev->head);
    if (!top) {
        dev->head = s->id;
        return;
    }
    for (int n = 0; top->next && n < VS_MAX_SURFACES; n++)
        top = _vsSurfaceById(top->next);
    top->next = s->id;
}

void _removeVideoSurfaceFromDevice(SurfaceDeviceRecord *dev, SurfaceRecord *s)
{
    if (dev->head == s->id) {
        dev->head = s->next;
    } else {
        SurfaceRecord *prev = _vsSurfaceById(dev->head);
        for (int n = 0; prev && n < VS_MAX_SURFACES; n++) {
            if (prev->next == s->id) {
                prev->next = s->next;
                break;
            }
            prev = _vsSurfaceById(prev->next);
        }
    }
    s->next = 0;
}

void move_to_top(SurfaceDeviceRecord *dev, SurfaceRecord *s)
{
    _removeVideoSurfaceFromDevice(dev, s);
    _addVideoSurface2Device(dev, s);
}

void _refreshOnDevice(SurfaceDeviceRecord *dev)
{
    VsRegion region = {};
    int n = 0;
    for (SurfaceRecord *s = _vsSurfaceById(dev->head); s && n < VS_MAX_SURFACES; s = _vsSurfaceById(s->next), n++) {
        if (s->paddr == 0 || s->status != VS_STATUS_SHOWN)
            continue;
        s->drawn_mask = 0;
        _renderSuface(s, dev, &region);
    }
    _FlipOnDevice(dev);
}

/* Takes S off the process's own list. */
void unlink_local(SurfaceRecord *s)
{
    if (gvslocal == s) {
        gvslocal = _vsSurfaceById(static_cast<int32_t>(s->local_next));
    } else {
        SurfaceRecord *prev = gvslocal;
        for (int n = 0; prev && n < VS_MAX_SURFACES; n++) {
            SurfaceRecord *next = _vsSurfaceById(static_cast<int32_t>(prev->local_next));
            if (next == s) {
                prev->local_next = s->local_next;
                break;
            }
            prev = next;
        }
    }
    s->local_next = 0;
}

/* Sub-frames are stored, not drawn: these steps do nothing. */
void _updateSubFrame(SurfaceRecord *) {}
void _reconfigSubFrameBuffer(SurfaceRecord *) {}

void _destroySubFrameBuffer(SurfaceRecord *s)
{
    _dBufferFree(&s->subframe_buf[0]);
    _dBufferFree(&s->subframe_buf[1]);
}

int _configMasterVideoSurface(SurfaceRecord *s, void *data)
{
    auto *d = static_cast<SurfaceDestDesc *>(data);
    const SurfaceRect &o = s->dest.win, &w = d->win;
    printf(VS_BLUE "reconfig win from (%d,%d-%d,%d:%lldx%lld) to (%d,%d-%d,%d:%lldx%lld)\n" VS_RESET, o.left, o.top, o.right,
           o.bottom, rect_w(o), rect_h(o), w.left, w.top, w.right, w.bottom, rect_w(w), rect_h(w));
    wait_lock();
    SurfaceDeviceRecord *dev = device_of(s);
    if (!dev) {
        sem_post(gVSlock);
        return 0;
    }
    s->dest = *d;
    s->clip = _adjustDestRect(&d->win, dev);
    s->win = d->win;
    if (s->next != 0)
        move_to_top(dev, s);
    dev->clear_mask = 0xffffffffu;
    if (_checkOnDevice(dev)) {
        _reconfigAllVideoSurfaces(dev);
        _setDeviceConfig(dev);
    } else {
        _initVSIPUTask(s, dev);
    }
    if (dev->alpha)
        _setAlpha(dev);
    s->main_frame = s->subframe_on ? 0 : 1;
    _refreshOnDevice(dev);
    sem_post(gVSlock);
    return 0;
}

int _configMasterVideoLayer(SurfaceRecord *s, void *)
{
    wait_lock();
    SurfaceDeviceRecord *dev = device_of(s);
    if (dev && s->next != 0) {
        move_to_top(dev, s);
        _refreshOnDevice(dev);
    }
    sem_post(gVSlock);
    return 0;
}

int _configDeinterlace(SurfaceRecord *s, void *data)
{
    int32_t mode;
    memcpy(&mode, data, sizeof mode);
    wait_lock();
    printf(VS_BLUE "set deinterlace mode %d\n" VS_RESET, mode);
    s->task.input_deinterlace_enable = mode != 0 ? 1 : 0;
    s->task.input_deinterlace_motion = static_cast<uint8_t>(mode & 0xFF);
    sem_post(gVSlock);
    return 0;
}

struct ConfigHandleEntry {
    int code;
    int size;
    int (*handler)(SurfaceRecord *, void *);
};

const ConfigHandleEntry gConfigHandleTable[] = {
    {VS_CONFIG_MASTER_SURFACE, static_cast<int>(sizeof(SurfaceDestDesc)), _configMasterVideoSurface},
    {VS_CONFIG_MASTER_LAYER, 0, _configMasterVideoLayer},
    {VS_CONFIG_DEINTERLACE, 4, _configDeinterlace},
    {0, 0, NULL},
};

} // namespace

extern "C" SurfaceRecord *_vsSurfaceById(int32_t id)
{
    if (!gVSctl || id < 1 || id > VS_MAX_SURFACES)
        return NULL;
    return &gVSctl->surfaces[id - 1];
}

extern "C" SurfaceDeviceRecord *_vsDeviceById(int32_t id)
{
    if (!gVSctl || id < 1 || id > VS_MAX_DEVICES)
        return NULL;
    return &gVSctl->devices[id - 1];
}

extern "C" int vsGetDeviceRecord(int fb_num, SurfaceDeviceRecord *out)
{
    if (!out || _vsLockControl() != 0)
        return -1;
    SurfaceDeviceRecord *dev = _getDevicebyDevID(fb_num);
    if (dev)
        *out = *dev;
    sem_post(gVSlock);
    return dev ? 0 : -1;
}

extern "C" int _adjustDestRect(SurfaceRect *win, const SurfaceDeviceRecord *dev)
{
    if (win->right <= 0 || win->left >= dev->max_w || win->bottom <= 0 || win->top >= dev->max_h)
        return VS_CLIP_OUTSIDE;
    int flags = 0;
    if (win->left < 0) {
        win->left = 0;
        flags |= VS_CLIP_LEFT;
    }
    if (win->top < 0) {
        win->top = 0;
        flags |= VS_CLIP_TOP;
    }
    if (win->right > dev->max_w) {
        win->right = dev->max_w;
        flags |= VS_CLIP_RIGHT;
    }
    if (win->bottom > dev->max_h) {
        win->bottom = dev->max_h;
        flags |= VS_CLIP_BOTTOM;
    }
    win->left = align_up8(win->left);
    win->top = align_up8(win->top);
    win->right = align_down8(win->right);
    win->bottom = align_down8(win->bottom);
    return flags;
}

extern "C" void _initVSIPUTask(SurfaceRecord *s, const SurfaceDeviceRecord *dev)
{
    if (s->clip & VS_CLIP_OUTSIDE) {
        s->status = VS_STATUS_HIDDEN;
        return;
    }
    s->status = VS_STATUS_SHOWN;
    IpuTaskRecord &t = s->task;
    const SurfaceRect &crop = s->src.crop;
    int64_t cx = crop.left, cy = crop.top, cw = rect_w(crop), ch = rect_h(crop);
    const int rot = s->dest.rotation;
    /* Rotation codes outside 0..7 have no row in the table and no IPU turn. */
    if (rot < 0 || rot > 7) {
        s->status = VS_STATUS_HIDDEN;
        return;
    }
    if (s->clip) {
        const SurfaceRect &w = s->dest.win;
        const int64_t W = static_cast<int64_t>(w.right) - w.left, H = static_cast<int64_t>(w.bottom) - w.top;
        /* The cuts divide by the window's extents, which must not be 0. */
        if (W <= 0 || H <= 0) {
            s->status = VS_STATUS_HIDDEN;
            return;
        }
        const bool turned = rot >= 4;
        const int64_t sh = turned ? ch : cw, sv = turned ? cw : ch;
        int64_t cut[4] = {0, 0, 0, 0};
        if (s->clip & VS_CLIP_LEFT)
            cut[kLeft] = (-static_cast<int64_t>(w.left) * sh) / W;
        if (s->clip & VS_CLIP_RIGHT)
            cut[kRight] = ((static_cast<int64_t>(w.right) - dev->max_w) * sh) / W;
        if (s->clip & VS_CLIP_TOP)
            cut[kTop] = (-static_cast<int64_t>(w.top) * sv) / H;
        if (s->clip & VS_CLIP_BOTTOM)
            cut[kBottom] = ((static_cast<int64_t>(w.bottom) - dev->max_h) * sv) / H;
        for (int64_t &c : cut)
            c = c / 8 * 8;
        if (!turned) {
            cw -= cut[kLeft] + cut[kRight];
            ch -= cut[kTop] + cut[kBottom];
        } else {
            cw -= cut[kTop] + cut[kBottom];
            ch -= cut[kLeft] + cut[kRight];
        }
        cx += cut[g_vstable[rot][0]];
        cy += cut[g_vstable[rot][1]];
    }
    t.input_width = static_cast<uint32_t>(s->src.width);
    t.input_height = static_cast<uint32_t>(s->src.height);
    t.input_format = s->src.format;
    t.input_crop_x = static_cast<uint32_t>(cx);
    t.input_crop_y = static_cast<uint32_t>(cy);
    t.input_crop_width = static_cast<uint32_t>(cw);
    t.input_crop_height = static_cast<uint32_t>(ch);

    t.output_format = dev->format;
    t.output_width = static_cast<uint32_t>(rect_w(dev->res));
    t.output_height = static_cast<uint32_t>(rect_h(dev->res));
    t.priority = 0;
    t.task_id = 0;
    t.timeout = 0;
    const int64_t ox = s->win.left - dev->res.left, oy = s->win.top - dev->res.top;
    const int64_t ow = rect_w(s->win), oh = rect_h(s->win);
    t.output_crop_x = static_cast<uint32_t>(ox);
    t.output_crop_y = static_cast<uint32_t>(oy);
    t.output_crop_width = static_cast<uint32_t>(ow);
    t.output_crop_height = static_cast<uint32_t>(oh);
    t.output_rotate = static_cast<uint8_t>(s->dest.rotation & 0xFF);
    /* Compared as signed values, so that a crop cut below zero or an inverted window
     * is not taken for a large one; a negative origin likewise. */
    if (cw < 16 || ch < 16 || ow < 16 || oh < 16 || cx < 0 || cy < 0)
        s->status = VS_STATUS_HIDDEN;
}

extern "C" SurfaceRecord *createVideoSurface(int device, int mode, SurfaceSourceDesc *src, SurfaceDestDesc *dest)
{
    if (!src || !dest) {
        printf(VS_RED "%s: parameters error!\n" VS_RESET, "createVideoSurface");
        return NULL;
    }
    if (_checkSource(src) != 0)
        return NULL;
    if (_vsLockControl() != 0)
        return NULL;
    SurfaceDeviceRecord *dev = _getDevicebyDevID(device);
    if (!dev) {
        printf(VS_RED "Can not find dev id %d!\n" VS_RESET, device);
        sem_post(gVSlock);
        return NULL;
    }
    if (dev->count >= dev->vsmax) {
        sem_post(gVSlock);
        printf(VS_RED "%s: max surfaces on device support on device%d exceeded!\n" VS_RESET, "createVideoSurface",
               device);
        return NULL;
    }
    SurfaceRecord *s = NULL;
    for (int i = 0; i < VS_MAX_SURFACES; i++)
        if (gVSctl->surfaces[i].status == VS_STATUS_FREE) {
            s = &gVSctl->surfaces[i];
            break;
        }
    if (!s) {
        sem_post(gVSlock);
        printf(VS_RED "%s: max surface support exceeded!\n" VS_RESET, "createVideoSurface");
        return NULL;
    }
    s->status = VS_STATUS_SHOWN;
    s->dev_id = dev->dev_id;
    s->src = *src;
    s->dest = *dest;
    s->main_frame = 1;
    s->subframe_on = 0;
    memset(&s->task, 0, sizeof s->task);
    /* A reused slot kept its last frame, which a redraw before the first frame drew. */
    s->paddr = 0;
    s->drawn_mask = 0;
    if (!dev->set_up && _initVideoDevice(dev, mode) != 0) {
        sem_post(gVSlock);
        printf(VS_RED "%s: error config!\n" VS_RESET, "createVideoSurface");
        s->status = VS_STATUS_FREE;
        return NULL;
    }
    s->clip = _adjustDestRect(&dest->win, dev);
    s->win = dest->win;
    const uint32_t f = s->src.format;
    const SurfaceRect &c = s->src.crop, &w = s->dest.win;
    printf(VS_BLUE "VS%d created. in fmt[%c%c%c%c] win(%d,%d-%d,%d:%lldx%lld) out win(%d,%d-%d,%d:%lldx%lld)\n" VS_RESET,
           s->id - 1, f & 0xFF, (f >> 8) & 0xFF, (f >> 16) & 0xFF, f >> 24, c.left, c.top, c.right, c.bottom,
           rect_w(c), rect_h(c), w.left, w.top, w.right, w.bottom, rect_w(w), rect_h(w));
    s->local_next = gvslocal ? static_cast<uint32_t>(gvslocal->id) : 0;
    gvslocal = s;
    if (++dev->count == 1)
        _openDevice(dev);
    _addVideoSurface2Device(dev, s);
    if (_checkOnDevice(dev)) {
        _reconfigAllVideoSurfaces(dev);
        _setDeviceConfig(dev);
    }
    dev->set_up = 1;
    _initVSIPUTask(s, dev);
    if (dev->alpha)
        _setAlpha(dev);
    sem_post(gVSlock);
    return s;
}

extern "C" int configVideoSurface(SurfaceRecord *surface, int code, SurfaceConfigParam *param)
{
    if (!live(surface))
        return VS_ERR_ARGS;
    for (const ConfigHandleEntry *e = gConfigHandleTable; e->handler; e++) {
        if (e->code != code)
            continue;
        /* A missing parameter record (or data the handler reads) is a bad argument. */
        if (!param || param->size != e->size || (e->size && !param->data))
            return VS_ERR_ARGS;
        return e->handler(surface, param->data);
    }
    return 0;
}

extern "C" int render2VideoSurface(SurfaceRecord *surface, SurfaceFrameDesc *frame)
{
    if (!surface || !frame || !live(surface)) {
        printf(VS_RED "%s: parameters error!\n" VS_RESET, "render2VideoSurface");
        return VS_ERR_ARGS;
    }
    surface->paddr = frame->paddr;
    surface->drawn_mask = 0;
    if (surface->status == VS_STATUS_HIDDEN)
        return 0;
    SurfaceDeviceRecord *dev = device_of(surface);
    if (!dev)
        return 0;
    if (dev->rendering) {
        if (sem_trywait(gVSlock) != 0)
            return VS_RENDER_BUSY;
    } else {
        wait_lock();
    }
    dev->rendering = 1;
    VsRegion region = {};
    const int page = _vsDrawPage(dev);
    int n = 0;
    for (SurfaceRecord *s = _vsSurfaceById(dev->head); s && n < VS_MAX_SURFACES; s = _vsSurfaceById(s->next), n++)
        if (_needRender(s, &region, page))
            _renderSuface(s, dev, &region);
    _FlipOnDevice(dev);
    dev->rendering = 0;
    sem_post(gVSlock);
    return 0;
}

extern "C" int updateSubFrame2VideoSurface(SurfaceRecord *surface, SubFrameDesc *subframe, int index)
{
    if (!live(surface))
        return VS_ERR_ARGS;
    wait_lock();
    if (!subframe) {
        surface->subframe_on = 0;
    } else {
        /* The record holds one sub-frame: any index stores into it. */
        for (int i = 0; i < 5; i++)
            surface->subframe[i] = static_cast<uint32_t>(subframe->words[i]);
        surface->subframe[5] = MXC_FMT_ABGR;
        surface->subframe_on = 1;
        surface->main_frame = 0;
        _updateSubFrame(surface);
        _reconfigSubFrameBuffer(surface);
    }
    sem_post(gVSlock);
    return 0;
}

extern "C" void _destroyVideoSurface(SurfaceRecord *surface, int force)
{
    if (!surface || !in_block(surface))
        return;
    wait_lock();
    if (surface->status == VS_STATUS_FREE) {
        /* Destroyed already: it is on no device and in no list. */
        sem_post(gVSlock);
        return;
    }
    if (!force)
        unlink_local(surface);
    SurfaceDeviceRecord *dev = device_of(surface);
    if (dev) {
        _removeVideoSurfaceFromDevice(dev, surface);
        _destroySubFrameBuffer(surface);
        dev->clear_mask = 0xffffffffu;
        if (dev->count > 0)
            dev->count--;
        if (dev->head == 0) {
            _closeDevice(dev);
            dev->set_up = 0;
        } else {
            if (_checkOnDevice(dev)) {
                _reconfigAllVideoSurfaces(dev);
                _setDeviceConfig(dev);
            }
            if (dev->alpha)
                _setAlpha(dev);
            _refreshOnDevice(dev);
        }
    }
    printf(VS_BLUE "VS%d destroyed, force=%d!\n" VS_RESET, surface->id - 1, force);
    surface->status = VS_STATUS_FREE;
    surface->paddr = 0;
    sem_post(gVSlock);
}

extern "C" void destroyVideoSurface(SurfaceRecord *surface)
{
    if (!surface)
        return;
    _destroyVideoSurface(surface, 0);
}

extern "C" void video_surface_destroy(void)
{
    SurfaceRecord *s = gvslocal;
    for (int n = 0; s && n < VS_MAX_SURFACES; n++) {
        SurfaceRecord *next = _vsSurfaceById(static_cast<int32_t>(s->local_next));
        _destroyVideoSurface(s, 1);
        s = next;
    }
    gvslocal = NULL;
}

__attribute__((destructor)) static void video_surface_at_exit(void)
{
    video_surface_destroy();
}
