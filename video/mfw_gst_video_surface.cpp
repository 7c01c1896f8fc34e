/* Video-surface layer: surfaces placed on the shared display devices, their windows clipped to
 * the device, the IPU task of each, the devices' stacking lists, drawing passes, the
 * configuration codes, sub-frames and the teardown, one by one on request and all of a
 * process's surfaces at its exit. */
#include "video/mfw_gst_vss_common_priv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

proc_ident_t *gVSowners = NULL;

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

/* The video-surface semaphore held for a scope: waited on (the block is open already), taken
 * with the block opened on first use (Open), or taken already (Adopt); posted at the end. */
class Held {
public:
    enum Open { kOpen };
    enum Adopt { kAdopt };
    Held() { wait_lock(); }
    explicit Held(Open) : held_(_vsLockControl() == 0) {}
    explicit Held(Adopt) {}
    ~Held()
    {
        if (held_)
            sem_post(gVSlock);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = true;
};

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
    /* With nothing drawn the page would still show the windows of before (a surface moved off
     * the screen, or to a rotation that is none). */
    _clearPageIfDue(dev);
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

/* The owner table, mapped on first use; NULL when it cannot be had, and then no owner is
 * recorded and no surface is ever taken for a dead process's. Semaphore held. */
proc_ident_t *owners()
{
    static bool told;
    if (gVSowners)
        return gVSowners;
    const size_t size = sizeof(proc_ident_t) * VS_MAX_SURFACES;
    int fd = shm_open(VS_OWNER_NAME, O_RDWR | O_CREAT, 0666);
    /* Its store reserved first: a full file system is an error here, not a bus error later. */
    int err = fd < 0 ? -1 : posix_fallocate(fd, 0, static_cast<off_t>(size));
    void *p = err == 0 ? mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED) {
        if (!told)
            printf(VS_RED "%s: can not get share memory %s, surface owners not recorded!\n" VS_RESET, "owners",
                   VS_OWNER_NAME);
        told = true;
        return NULL;
    }
    gVSowners = static_cast<proc_ident_t *>(p);
    return gVSowners;
}

void set_owner(const SurfaceRecord *s, bool self)
{
    if (proc_ident_t *own = owners()) {
        proc_ident_t &o = own[s->id - 1];
        if (self)
            proc_ident_self(&o);
        else
            o = proc_ident_t{};
    }
}

/* Teardown with the semaphore held. OWN: the surface is this process's; otherwise its process
 * has ended, and its process-local links and pool handles mean nothing here. */
void teardown(SurfaceRecord *surface, int force, bool own)
{
    if (own && !force)
        unlink_local(surface);
    SurfaceDeviceRecord *dev = device_of(surface);
    if (dev) {
        _removeVideoSurfaceFromDevice(dev, surface);
        if (own)
            _destroySubFrameBuffer(surface);
        else
            memset(surface->subframe_buf, 0, sizeof surface->subframe_buf);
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
    set_owner(surface, false);
}

/* Tears down, as their own exit would have, the surfaces whose creating process has ended; a
 * surface of a live process, or of none recorded, is left alone. Run before every create and
 * every pass that draws, so that no dead surface takes a slot or is drawn. Semaphore held. */
void _reclaimDeadSurfaces()
{
    proc_ident_t *own = owners();
    if (!own)
        return;
    proc_ident_t me;
    proc_ident_self(&me);
    SurfaceRecord *dead[VS_MAX_SURFACES];
    int n = 0;
    for (int i = 0; i < VS_MAX_SURFACES; i++) {
        SurfaceRecord *s = &gVSctl->surfaces[i];
        const proc_ident_t &o = own[i];
        const bool mine = o.pid == me.pid && o.start == me.start;
        if (s->status == VS_STATUS_FREE || o.pid == 0 || mine || proc_ident_alive(&o))
            continue;
        /* Its frame went back with its process: no redraw below may read it. */
        s->paddr = 0;
        dead[n++] = s;
    }
    for (int k = 0; k < n; k++) {
        printf(VS_BLUE "VS%d of ended process %d given back\n" VS_RESET, dead[k]->id - 1,
               own[dead[k]->id - 1].pid);
        teardown(dead[k], 1, false);
    }
}

int _configMasterVideoSurface(SurfaceRecord *s, void *data)
{
    auto *d = static_cast<SurfaceDestDesc *>(data);
    const SurfaceRect &o = s->dest.win, &w = d->win;
    printf(VS_BLUE "reconfig win from (%d,%d-%d,%d:%lldx%lld) to (%d,%d-%d,%d:%lldx%lld)\n" VS_RESET, o.left, o.top, o.right,
           o.bottom, rect_w(o), rect_h(o), w.left, w.top, w.right, w.bottom, rect_w(w), rect_h(w));
    Held held;
    _reclaimDeadSurfaces();
    SurfaceDeviceRecord *dev = device_of(s);
    if (!dev)
        return 0;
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
    return 0;
}

int _configMasterVideoLayer(SurfaceRecord *s, void *)
{
    Held held;
    _reclaimDeadSurfaces();
    SurfaceDeviceRecord *dev = device_of(s);
    if (dev && s->next != 0) {
        move_to_top(dev, s);
        _refreshOnDevice(dev);
    }
    return 0;
}

int _configDeinterlace(SurfaceRecord *s, void *data)
{
    int32_t mode;
    memcpy(&mode, data, sizeof mode);
    Held held;
    printf(VS_BLUE "set deinterlace mode %d\n" VS_RESET, mode);
    s->task.input_deinterlace_enable = mode != 0 ? 1 : 0;
    s->task.input_deinterlace_motion = static_cast<uint8_t>(mode & 0xFF);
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
    if (!out)
        return -1;
    Held held(Held::kOpen);
    SurfaceDeviceRecord *dev = held ? _getDevicebyDevID(fb_num) : NULL;
    if (dev)
        *out = *dev;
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

namespace {

/* The edge cuts of a clipped window in source pixels (by Cut), SH and SV the source crop's
 * extents along the screen's axes, each cut aligned down to 8; false when the window given is
 * empty, since the cuts divide by its extents. */
bool source_cuts(const SurfaceRecord *s, const SurfaceDeviceRecord *dev, int64_t sh, int64_t sv, int64_t cut[4])
{
    const SurfaceRect &w = s->dest.win;
    const int64_t W = rect_w(w), H = rect_h(w);
    if (W <= 0 || H <= 0)
        return false;
    cut[kLeft] = (s->clip & VS_CLIP_LEFT) ? (-static_cast<int64_t>(w.left) * sh) / W : 0;
    cut[kRight] = (s->clip & VS_CLIP_RIGHT) ? ((static_cast<int64_t>(w.right) - dev->max_w) * sh) / W : 0;
    cut[kTop] = (s->clip & VS_CLIP_TOP) ? (-static_cast<int64_t>(w.top) * sv) / H : 0;
    cut[kBottom] = (s->clip & VS_CLIP_BOTTOM) ? ((static_cast<int64_t>(w.bottom) - dev->max_h) * sv) / H : 0;
    for (int k = 0; k < 4; k++)
        cut[k] = cut[k] / 8 * 8;
    return true;
}

SurfaceRecord *free_slot()
{
    for (SurfaceRecord &s : gVSctl->surfaces)
        if (s.status == VS_STATUS_FREE)
            return &s;
    return NULL;
}

/* A new surface of DEV in slot S, shown until its task says otherwise. */
void fill_slot(SurfaceRecord *s, const SurfaceDeviceRecord *dev, const SurfaceSourceDesc *src,
               const SurfaceDestDesc *dest)
{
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
}

void print_created(const SurfaceRecord *s)
{
    const uint32_t f = s->src.format;
    const SurfaceRect &c = s->src.crop, &w = s->dest.win;
    printf(VS_BLUE "VS%d created. in fmt[%c%c%c%c] win(%d,%d-%d,%d:%lldx%lld) out win(%d,%d-%d,%d:%lldx%lld)\n" VS_RESET,
           s->id - 1, f & 0xFF, (f >> 8) & 0xFF, (f >> 16) & 0xFF, f >> 24, c.left, c.top, c.right, c.bottom,
           rect_w(c), rect_h(c), w.left, w.top, w.right, w.bottom, rect_w(w), rect_h(w));
}

} // namespace

extern "C" void _initVSIPUTask(SurfaceRecord *s, const SurfaceDeviceRecord *dev)
{
    const int rot = s->dest.rotation;
    /* Rotation codes outside 0..7 have no row in the table and no IPU turn. */
    if ((s->clip & VS_CLIP_OUTSIDE) || rot < 0 || rot > 7) {
        s->status = VS_STATUS_HIDDEN;
        return;
    }
    const SurfaceRect &crop = s->src.crop;
    int64_t cx = crop.left, cy = crop.top, cw = rect_w(crop), ch = rect_h(crop);
    if (s->clip) {
        /* The turned codes 4 to 7 run the source's width along the screen's height. */
        const bool turned = rot >= 4;
        int64_t cut[4];
        if (!source_cuts(s, dev, turned ? ch : cw, turned ? cw : ch, cut)) {
            s->status = VS_STATUS_HIDDEN;
            return;
        }
        cw -= turned ? cut[kTop] + cut[kBottom] : cut[kLeft] + cut[kRight];
        ch -= turned ? cut[kLeft] + cut[kRight] : cut[kTop] + cut[kBottom];
        cx += cut[g_vstable[rot][0]];
        cy += cut[g_vstable[rot][1]];
    }
    IpuTaskRecord &t = s->task;
    t.input_width = static_cast<uint32_t>(s->src.width);
    t.input_height = static_cast<uint32_t>(s->src.height);
    t.input_format = s->src.format;
    t.input_crop_x = static_cast<uint32_t>(cx);
    t.input_crop_y = static_cast<uint32_t>(cy);
    t.input_crop_width = static_cast<uint32_t>(cw);
    t.input_crop_height = static_cast<uint32_t>(ch);

    const int64_t ox = s->win.left - dev->res.left, oy = s->win.top - dev->res.top;
    const int64_t ow = rect_w(s->win), oh = rect_h(s->win);
    t.output_format = dev->format;
    t.output_width = static_cast<uint32_t>(rect_w(dev->res));
    t.output_height = static_cast<uint32_t>(rect_h(dev->res));
    t.priority = 0;
    t.task_id = 0;
    t.timeout = 0;
    t.output_crop_x = static_cast<uint32_t>(ox);
    t.output_crop_y = static_cast<uint32_t>(oy);
    t.output_crop_width = static_cast<uint32_t>(ow);
    t.output_crop_height = static_cast<uint32_t>(oh);
    t.output_rotate = static_cast<uint8_t>(rot & 0xFF);
    /* Compared as signed values, so that a crop cut below zero or an inverted window is not
     * taken for a large one; a negative origin likewise. */
    const bool too_small = cw < 16 || ch < 16 || ow < 16 || oh < 16 || cx < 0 || cy < 0;
    s->status = too_small ? VS_STATUS_HIDDEN : VS_STATUS_SHOWN;
}

extern "C" SurfaceRecord *createVideoSurface(int device, int mode, SurfaceSourceDesc *src, SurfaceDestDesc *dest)
{
    if (!src || !dest) {
        printf(VS_RED "%s: parameters error!\n" VS_RESET, "createVideoSurface");
        return NULL;
    }
    if (_checkSource(src) != 0)
        return NULL;
    Held held(Held::kOpen);
    if (!held)
        return NULL;
    _reclaimDeadSurfaces();
    SurfaceDeviceRecord *dev = _getDevicebyDevID(device);
    if (!dev) {
        printf(VS_RED "Can not find dev id %d!\n" VS_RESET, device);
        return NULL;
    }
    if (dev->count >= dev->vsmax) {
        printf(VS_RED "%s: max surfaces on device support on device%d exceeded!\n" VS_RESET, "createVideoSurface",
               device);
        return NULL;
    }
    SurfaceRecord *s = free_slot();
    if (!s) {
        printf(VS_RED "%s: max surface support exceeded!\n" VS_RESET, "createVideoSurface");
        return NULL;
    }
    fill_slot(s, dev, src, dest);
    if (!dev->set_up && _initVideoDevice(dev, mode) != 0) {
        printf(VS_RED "%s: error config!\n" VS_RESET, "createVideoSurface");
        s->status = VS_STATUS_FREE;
        return NULL;
    }
    s->clip = _adjustDestRect(&dest->win, dev);
    s->win = dest->win;
    print_created(s);
    set_owner(s, true);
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
    /* Read before the semaphore, as a hint only: it is written under the semaphore, and it
     * decides no more than whether this pass waits for the semaphore or only tries it. A stale 0
     * waits behind the drawer and draws after it; a stale 1 tries, and gives up only when the
     * semaphore is in fact held. Nothing is drawn without the semaphore either way. */
    if (dev->rendering) {
        if (sem_trywait(gVSlock) != 0)
            return VS_RENDER_BUSY;
    } else {
        wait_lock();
    }
    Held held(Held::kAdopt);
    _reclaimDeadSurfaces();
    dev->rendering = 1;
    VsRegion region = {};
    const int page = _vsDrawPage(dev);
    int n = 0;
    for (SurfaceRecord *s = _vsSurfaceById(dev->head); s && n < VS_MAX_SURFACES; s = _vsSurfaceById(s->next), n++)
        if (_needRender(s, &region, page))
            _renderSuface(s, dev, &region);
    _FlipOnDevice(dev);
    dev->rendering = 0;
    return 0;
}

extern "C" int updateSubFrame2VideoSurface(SurfaceRecord *surface, SubFrameDesc *subframe, int index)
{
    if (!live(surface))
        return VS_ERR_ARGS;
    Held held;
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
    return 0;
}

extern "C" void _destroyVideoSurface(SurfaceRecord *surface, int force)
{
    if (!surface || !in_block(surface))
        return;
    Held held;
    _reclaimDeadSurfaces();
    /* Destroyed already, it is on no device and in no list. */
    if (surface->status != VS_STATUS_FREE)
        teardown(surface, force, true);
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
