/* Video-surface teardown: the surfaces a process created are taken off their device and their
 * slots freed, one by one on request and all of them at process exit. */
#include "video/mfw_gst_vss_common_priv.h"

#include <cstdint>
#include <cstdio>

namespace {

/* Surface of id ID in the mapped block, or NULL. */
SurfaceRecord *surface_by_id(int64_t id)
{
    if (!gVSctl || id < 1 || id > VS_MAX_SURFACES)
        return NULL;
    return &gVSctl->surfaces[id - 1];
}

/* True when S is one of the block's surface records. */
bool in_block(const SurfaceRecord *s)
{
    if (!gVSctl)
        return false;
    uintptr_t base = reinterpret_cast<uintptr_t>(gVSctl->surfaces);
    uintptr_t p = reinterpret_cast<uintptr_t>(s);
    return p >= base && p < base + sizeof gVSctl->surfaces && (p - base) % sizeof(SurfaceRecord) == 0;
}

/* Takes S off the process's own list. */
void unlink_local(SurfaceRecord *s)
{
    if (gvslocal == s) {
        gvslocal = surface_by_id(s->local_next);
    } else {
        SurfaceRecord *prev = gvslocal;
        for (int n = 0; prev && n < VS_MAX_SURFACES; n++) {
            SurfaceRecord *next = surface_by_id(prev->local_next);
            if (next == s) {
                prev->local_next = s->local_next;
                break;
            }
            prev = next;
        }
    }
    s->local_next = 0;
}

/* Takes S off its device's stacking list; the walk is bounded, the block being shared. */
void remove_from_device(SurfaceDeviceRecord *dev, SurfaceRecord *s)
{
    if (dev->head == s->id) {
        dev->head = s->next;
    } else {
        SurfaceRecord *prev = surface_by_id(dev->head);
        for (int n = 0; prev && n < VS_MAX_SURFACES; n++) {
            if (prev->next == s->id) {
                prev->next = s->next;
                break;
            }
            prev = surface_by_id(prev->next);
        }
    }
    s->next = 0;
}

} // namespace

extern "C" void _destroyVideoSurface(SurfaceRecord *surface, int force)
{
    if (!surface || !in_block(surface))
        return;
    while (sem_wait(gVSlock) != 0) {
    }
    if (!force)
        unlink_local(surface);

    int32_t dev_id = surface->dev_id;
    if (dev_id >= 1 && dev_id <= VS_MAX_DEVICES) {
        SurfaceDeviceRecord *dev = &gVSctl->devices[dev_id - 1];
        remove_from_device(dev, surface);
        dev->clear_mask = 0xffffffffu;
        if (dev->count > 0)
            dev->count--;
        if (dev->head == 0)
            dev->set_up = 0;
    }
    printf(VS_BLUE "VS%d destroyed, force=%d!\n" VS_RESET, surface->id - 1, force);
    surface->status = VS_STATUS_FREE;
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
        SurfaceRecord *next = surface_by_id(s->local_next);
        _destroyVideoSurface(s, 1);
        s = next;
    }
    gvslocal = NULL;
}

__attribute__((destructor)) static void video_surface_at_exit(void)
{
    video_surface_destroy();
}
