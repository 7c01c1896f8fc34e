// Frame buffers "/dev/fba" to "/dev/fbd" and "/dev/fb0", the Linux name of frame buffer 0.
#include "display_state.h"
#include "parts.h"
#include "host.h"
#include "ipu_task.h"

#include <cerrno>
#include <cstring>

namespace qovdisplay {

namespace {

// Answers the control requests of four frame buffers out of the display state shared by the
// instance. A request takes the state's lock, works on the FbState entry chosen by the device's
// index and returns 0, or -1 with errno set by this helper. A new screen set-up passes valid_var
// before it replaces the old one, while pixel memory and alpha planes are made sure of by the
// requests that need them. The static registration object ties the device paths to their factories
// during static initialisation.
long fail(int err)
{
    errno = err;
    return -1;
}

// The request argument is used directly as a pointer because the device code runs in the caller's
// own process. Callers test it for zero first.
template <class T>
T *arg_ptr(unsigned long arg)
{
    return reinterpret_cast<T *>(arg);
}

// A variable screen information that this frame buffer can show: geometry, offsets, pixel
// format and memory within bounds.
bool valid_var(const FbVarScreenInfo &v)
{
    // The virtual size must cover the visible one; the subtractions in the offset test below rely
    // on this.
    if (v.xres == 0 || v.yres == 0 || v.xres_virtual < v.xres || v.yres_virtual < v.yres)
        return false;
    if (v.xres_virtual > kMaxDimension || v.yres_virtual > kMaxDimension * kPages)
        return false;
    // With 800 visible lines out of 2400 virtual ones, yoffset may go up to 1600.
    if (v.xoffset > v.xres_virtual - v.xres || v.yoffset > v.yres_virtual - v.yres)
        return false;
    if (v.bits_per_pixel != 16 && v.bits_per_pixel != 24 && v.bits_per_pixel != 32)
        return false;
    // Zero leaves the format to bits_per_pixel; another value must be known to pixel_format.
    if (v.nonstd && !pixel_format(v.nonstd))
        return false;
    // Needs 64 bits: the largest geometry allowed above, 8192 x 24576 at 32 bits, is more than 6.4
    // billion bits. A screen of 1280 x 2400 at 32 bits takes 12,288,000 bytes and passes.
    return static_cast<uint64_t>(v.xres_virtual) * v.yres_virtual * v.bits_per_pixel / 8 <= kMaxFbBytes;
}

class FrameBuffer : public qovhost::Device {
public:
    explicit FrameBuffer(int index) : index_(index) {}

    long ioctl(unsigned long request, unsigned long arg) override
    {
        DisplayShared *s = shared();
        if (!s)
            return fail(EIO);
        // Held until the request returns, so put_var, get_fix and the fb_ensure_ functions run
        // under it and must not take it again.
        Lock l(s);
        FbState &fb = s->fb[index_];
        switch (request) {
        case MXC_FB_REQ_GET_VAR:
        case MXC_FBIO_GET_VSCREENINFO:
            if (!arg)
                return fail(EFAULT);
            memcpy(arg_ptr<void>(arg), &fb.var, sizeof fb.var);
            return 0;
        case MXC_FB_REQ_PUT_VAR:
        case MXC_FBIO_PUT_VSCREENINFO: return put_var(fb, arg, request == MXC_FBIO_PUT_VSCREENINFO);
        case MXC_FBIO_GET_FSCREENINFO: return get_fix(fb, arg);
        case MXC_FBIO_PAN_DISPLAY: {
            if (!arg)
                return fail(EFAULT);
            const auto *v = arg_ptr<const FbVarScreenInfo>(arg);
            // Only the two offsets are taken from the caller's record. The subtraction cannot wrap
            // for a set-up accepted by valid_var, as its virtual size is at least the visible one.
            if (v->xoffset > fb.var.xres_virtual - fb.var.xres || v->yoffset > fb.var.yres_virtual - fb.var.yres)
                return fail(EINVAL);
            fb.var.xoffset = v->xoffset;
            fb.var.yoffset = v->yoffset;
            return 0;
        }
        case MXC_FB_REQ_BLANK:
            // This request knows just 0 and 1, while the Linux form below takes levels up to
            // MXC_FB_BLANK_POWERDOWN. Both write the same field, so the last one counts.
            if (arg > 1)
                return fail(EINVAL);
            fb.blank = static_cast<uint32_t>(arg);
            return 0;
        case MXC_FBIO_BLANK:
            if (arg > MXC_FB_BLANK_POWERDOWN)
                return fail(EINVAL);
            fb.blank = static_cast<uint32_t>(arg);
            return 0;
        case MXC_FB_REQ_GET_ADDR:
            if (!arg)
                return fail(EFAULT);
            if (!fb_ensure_memory(fb))
                return fail(ENOMEM);
            *arg_ptr<uint32_t>(arg) = fb.mem;
            return 0;
        case MXC_FB_REQ_LOCAL_ALPHA:
        case MXC_FBIO_SET_LOC_ALPHA: {
            if (!arg)
                return fail(EFAULT);
            auto *r = arg_ptr<LocalAlphaRequest>(arg);
            // The planes are needed even when the request switches local alpha off, because both
            // addresses are handed back on success.
            if (!fb_ensure_alpha(fb))
                return fail(ENOMEM);
            fb.alpha_enable = r->enable ? 1 : 0;
            fb.alpha_in_pixel = r->alpha_in_pixel ? 1 : 0;
            r->alpha_phy_addr0 = fb.alpha[0];
            r->alpha_phy_addr1 = fb.alpha[1];
            return 0;
        }
        case MXC_FB_REQ_LOCAL_ALPHA_BUF: {
            if (!arg)
                return fail(EFAULT);
            uint32_t addr = *arg_ptr<const uint32_t>(arg);
            // Plane addresses are 0 until requested, so without the zero test an address of 0
            // would match a plane that does not exist.
            if (!addr || (addr != fb.alpha[0] && addr != fb.alpha[1]))
                return fail(EINVAL);
            fb.alpha_in_use = addr == fb.alpha[0] ? 0 : 1;
            return 0;
        }
        case MXC_FBIO_SET_OVERLAY_POS:
            if (!arg)
                return fail(EFAULT);
            fb.pos = *arg_ptr<const FbOverlayPos>(arg);
            return 0;
        case MXC_FB_REQ_COLOR_KEY: {
            if (!arg)
                return fail(EFAULT);
            const auto *k = arg_ptr<const ColorKeyRequest>(arg);
            // The key has to fit in 24 bits.
            if (k->color_key > 0xFFFFFFu)
                return fail(EINVAL);
            fb.color_key_enable = k->enable ? 1 : 0;
            fb.color_key = k->color_key;
            return 0;
        }
        case MXC_FB_REQ_GLOBAL_ALPHA: {
            if (!arg)
                return fail(EFAULT);
            const auto *a = arg_ptr<const GlobalAlphaRequest>(arg);
            if (a->alpha > 255)
                return fail(EINVAL);
            fb.global_alpha_enable = a->enable ? 1 : 0;
            fb.global_alpha = a->alpha;
            return 0;
        }
        default: return fail(ENOTTY);
        }
    }

    // The memory of the frame buffer (offsets below its size, or its physical address range)
    // or of a local-alpha plane (at the plane's address), as the processor sees it.
    void *mmap(size_t len, int, int, uint64_t off) override
    {
        DisplayShared *s = shared();
        if (!s) {
            errno = EIO;
            return nullptr;
        }
        Lock l(s);
        FbState &fb = s->fb[index_];
        auto within = [&](uint32_t base, uint32_t size) {
            return base && off >= base && off - base <= size && len <= size - (off - base);
        };
        uint32_t addr = 0;
        for (uint32_t a : fb.alpha)
            if (!addr && within(a, fb.alpha_size))
                addr = static_cast<uint32_t>(off);
        if (!addr && (fb.mem || fb_ensure_memory(fb))) {
            if (within(fb.mem, fb.mem_size))
                addr = static_cast<uint32_t>(off);
            else if (off < fb.mem_size && len <= fb.mem_size - off)
                addr = fb.mem + static_cast<uint32_t>(off);
        }
        void *p = addr ? qovhost::phys_ptr(addr, len) : nullptr;
        if (!p)
            errno = EINVAL;
        return p;
    }

private:
    // Takes a new screen set-up; the memory grows when the new one needs more (the alpha
    // planes at the next local-alpha request). The Linux form also hands back what is in force.
    static long put_var(FbState &fb, unsigned long arg, bool write_back)
    {
        if (!arg)
            return fail(EFAULT);
        auto *in = arg_ptr<FbVarScreenInfo>(arg);
        if (!valid_var(*in))
            return fail(EINVAL);
        // The change is built on a copy, so a failed memory request leaves the entry with its
        // former set-up. The copy also carries over the fields that the request does not touch,
        // such as alpha and colour key.
        FbState next = fb;
        next.var = *in;
        fb_set_bitfields(next.var);
        if (!fb_ensure_memory(next))
            return fail(ENOMEM);
        fb = next;
        // The caller's record then also shows the colour bit fields set above.
        if (write_back)
            *in = fb.var;
        return 0;
    }

    static long get_fix(FbState &fb, unsigned long arg)
    {
        if (!arg)
            return fail(EFAULT);
        // Comes before the record is filled, since its start address and length are those of the
        // pixel memory.
        if (!fb_ensure_memory(fb))
            return fail(ENOMEM);
        FbFixScreenInfo f{};
        // The record starts zeroed and at most size - 1 characters are copied, so the name stays
        // terminated.
        strncpy(f.id, "mxc_fb", sizeof f.id - 1);
        f.smem_start = fb.mem;
        f.smem_len = fb.mem_size;
        f.visual = 2; // true colour
        f.xpanstep = 1;
        f.ypanstep = 1;
        f.line_length = fb_line_length(fb.var);
        memcpy(arg_ptr<void>(arg), &f, sizeof f);
        return 0;
    }

    int index_;
};

// The index is a template argument because a factory receives only the path. The objects hold
// nothing but their index, so several for one screen still agree through the shared state.
template <int N>
qovhost::Device *make_fb(const char *) { return new FrameBuffer(N); }

const qovhost::DeviceEntry kDevices[] = {
    {"/dev/fba", make_fb<0>}, {"/dev/fbb", make_fb<1>}, {"/dev/fbc", make_fb<2>},
    {"/dev/fbd", make_fb<3>}, {"/dev/fb0", make_fb<0>},
};

} // namespace

} // namespace qovdisplay

const qovhost::PlatformPart qovhost::parts::frame_buffers{qovdisplay::kDevices, {}};
