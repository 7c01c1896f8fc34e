// Shared state of the display devices and the frame buffers' memory.
#include "display_state.h"

#include "host.h"
#include "ipu_task.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace qovdisplay {

namespace {

// Holds the display state that processes share, and the simulated physical memory behind each
// frame buffer. shared() maps the segment with init_state() as its initialiser, which sets up the
// mutex that Lock takes and gives each screen its default mode. Format, colour bitfields and line
// length are derived from the variable screen information. The fb_ensure functions size memory
// from that same record, so it must be updated before they are called; neither takes the lock
// itself.
constexpr uint32_t kPage = 4096;

void set_bitfields(FbVarScreenInfo &v)
{
    // Offsets count bits from the lowest bit of the little-endian pixel, so BGR3, whose first byte
    // is blue, has blue at 0 and red at 16. Formats without RGB fields get zero lengths.
    auto set = [](FbBitfield &b, uint32_t off, uint32_t len) { b = FbBitfield{off, len, 0}; };
    switch (fb_format(v)) {
    case MXC_FMT_RGBP: set(v.red, 11, 5); set(v.green, 5, 6); set(v.blue, 0, 5); set(v.transp, 0, 0); break;
    case MXC_FMT_RGBO: set(v.red, 10, 5); set(v.green, 5, 5); set(v.blue, 0, 5); set(v.transp, 0, 0); break;
    case MXC_FMT_BGR3: set(v.red, 16, 8); set(v.green, 8, 8); set(v.blue, 0, 8); set(v.transp, 0, 0); break;
    case MXC_FMT_RGB3: set(v.red, 0, 8); set(v.green, 8, 8); set(v.blue, 16, 8); set(v.transp, 0, 0); break;
    case MXC_FMT_RGB4:
    case MXC_FMT_ABGR: set(v.red, 0, 8); set(v.green, 8, 8); set(v.blue, 16, 8); set(v.transp, 24, 8); break;
    default: set(v.red, 0, 0); set(v.green, 0, 0); set(v.blue, 0, 0); set(v.transp, 0, 0); break;
    }
}

// Mode line of a screen in the form the display drivers write ("U:1280x800p-60\n").
void write_mode_file(int n, uint32_t xres, uint32_t yres)
{
    char path[64];
    snprintf(path, sizeof path, "/sys/class/graphics/fb%d/mode", n);
    std::string host = qovhost::ns_path(path);
    FILE *f = ::fopen(host.c_str(), "w");
    if (!f) {
        fprintf(stderr, "qov: cannot write %s\n", host.c_str());
        return;
    }
    fprintf(f, "U:%ux%up-60\n", xres, yres);
    fclose(f);
}

void init_state(void *base, size_t)
{
    auto *s = static_cast<DisplayShared *>(base);
    qovhost::init_shared_mutex(&s->lock);
    for (int i = 0; i < kFrameBuffers; i++) {
        FbState &fb = s->fb[i];
        FbVarScreenInfo &v = fb.var;
        v.xres = v.xres_virtual = kDefaultXres;
        v.yres = kDefaultYres;
        v.yres_virtual = kDefaultYres * kPages;
        v.bits_per_pixel = 24;
        v.height = v.width = 0xFFFFFFFFu; // size in millimetres unknown
        v.pixclock = 14000;
        // Must follow bits_per_pixel, from which the format is derived when nonstd is 0.
        set_bitfields(v);
        // The main screen starts shown, the overlays hidden until unblanked.
        fb.blank = i == 0 ? MXC_FB_BLANK_UNBLANK : MXC_FB_BLANK_NORMAL;
        fb.global_alpha = 255;
        write_mode_file(i, v.xres, v.yres);
    }
}

// Rounds up to whole pages: 1 gives 4096, 4096 stays, 4097 gives 8192.
uint32_t page_round(uint64_t n) { return static_cast<uint32_t>((n + kPage - 1) / kPage * kPage); }

} // namespace

DisplayShared *shared()
{
    // Mapped on the first call and kept for the life of the process.
    static DisplayShared *s =
        static_cast<DisplayShared *>(qovhost::map_segment("display", sizeof(DisplayShared), 0, init_state));
    return s;
}

Lock::Lock(DisplayShared *s) : s_(s) { qovhost::lock_shared_mutex(&s_->lock); }
Lock::~Lock() { pthread_mutex_unlock(&s_->lock); }

uint32_t fb_format(const FbVarScreenInfo &v)
{
    // An explicit fourcc wins over the depth; without one, any depth but 16 and 32 counts as BGR3.
    if (v.nonstd)
        return v.nonstd;
    switch (v.bits_per_pixel) {
    case 16: return MXC_FMT_RGBP;
    case 32: return MXC_FMT_RGB4;
    default: return MXC_FMT_BGR3;
    }
}

uint32_t fb_line_length(const FbVarScreenInfo &v) { return v.xres_virtual * v.bits_per_pixel / 8; }

bool fb_ensure_memory(FbState &fb)
{
    uint64_t need = static_cast<uint64_t>(fb_line_length(fb.var)) * fb.var.yres_virtual;
    if (fb.mem && need <= fb.mem_size)
        return true;
    uint32_t size = page_round(need);
    uint32_t addr = qovhost::phys_alloc(size, qovhost::PhysOwner::Device);
    if (!addr)
        return false;
    void *p = qovhost::phys_ptr(addr, size);
    memset(p, 0, size);
    if (fb.mem) {
        memcpy(p, qovhost::phys_ptr(fb.mem, fb.mem_size), fb.mem_size);
        qovhost::phys_free(fb.mem);
    }
    fb.mem = addr;
    fb.mem_size = size;
    return true;
}

bool fb_ensure_alpha(FbState &fb)
{
    uint64_t need = static_cast<uint64_t>(fb.var.xres) * fb.var.yres;
    if (fb.alpha[0] && need <= fb.alpha_size)
        return true;
    uint32_t size = page_round(need);
    uint32_t a0 = qovhost::phys_alloc(size, qovhost::PhysOwner::Device);
    uint32_t a1 = a0 ? qovhost::phys_alloc(size, qovhost::PhysOwner::Device) : 0;
    if (!a1) {
        if (a0)
            qovhost::phys_free(a0);
        return false;
    }
    memset(qovhost::phys_ptr(a0, size), 0, size);
    memset(qovhost::phys_ptr(a1, size), 0, size);
    for (uint32_t &a : fb.alpha)
        if (a)
            qovhost::phys_free(a);
    fb.alpha[0] = a0;
    fb.alpha[1] = a1;
    fb.alpha_size = size;
    fb.alpha_in_use = 0;
    return true;
}

void fb_set_bitfields(FbVarScreenInfo &v) { set_bitfields(v); }

} // namespace qovdisplay
