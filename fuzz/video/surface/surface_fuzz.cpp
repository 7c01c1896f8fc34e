// The video-surface operations with any parameters, on the devices of any configuration file,
// against the simulated frame buffers and IPU of the fuzzer's own device instance.
//
// Input: byte 0 is the length N of the configuration text in bytes 1..N (N = 0: a default one
// of three devices); then operations, one byte each followed by their values. A value is read
// from one selector byte (small multiples of 8, one of the extremes, or four raw bytes).
#include "host.h"
#include "platform/core/instance_files.h"
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const char kDefaultConfig[] = "[YUV]\nfb_num=1\nformat=UYVY\nmode0=U:640x480p-60\nmode1=U:320x240p-60\n"
                              "[OVL]\nfb_num=2\nmain_fb_num=0\nformat=RGBP\n"
                              "[TV]\nfb_num=3\nformat=RGB4\nvsmax=8\nclose=0\n";

constexpr int kFrames = 3;
constexpr int kFrameSize = 640 * 480 * 4;
uint32_t g_frames[kFrames];

void check(bool ok)
{
    if (!ok)
        abort();
}

struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    uint32_t raw()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    int32_t value()
    {
        uint8_t s = byte();
        switch (s >> 5) {
        case 0:
        case 1:
        case 2: return static_cast<int32_t>(s & 0x7f) * 8;
        case 3: return -static_cast<int32_t>(s & 0x1f) * 8;
        case 4: {
            static const int32_t kEdges[] = {0, 1, -1, 7, 9, 15, 16, 17, INT_MAX, INT_MIN, INT_MAX - 7, INT_MIN + 8,
                                             640, 480, 1280, 800};
            return kEdges[s & 0xf];
        }
        default: return static_cast<int32_t>(raw());
        }
    }
};

uint32_t fourcc(Input &in)
{
    static const uint32_t kFormats[] = {MXC_FMT_UYVY, MXC_FMT_YUYV, MXC_FMT_RGBP, MXC_FMT_RGB4,
                                        MXC_FMT_ABGR, MXC_FMT_422P, MXC_FMT_RGBO, 0};
    uint8_t s = in.byte();
    return s < 0xf0 ? kFormats[s % 8] : in.raw();
}

uint32_t frame_addr(Input &in)
{
    uint8_t s = in.byte();
    uint32_t f = g_frames[s % kFrames];
    switch (s >> 4) {
    case 0: return 0;
    case 1: return f + kFrameSize - 8; // the picture runs past the buffer
    case 2: return in.raw();
    default: return f;
    }
}

// Each device's stacking list is a list of this process's live surfaces on it, as many as
// its count.
void check_block()
{
    for (const SurfaceDeviceRecord &d : gVSctl->devices) {
        int n = 0;
        for (SurfaceRecord *s = _vsSurfaceById(d.head); s; s = _vsSurfaceById(s->next)) {
            check(++n <= VS_MAX_SURFACES);
            check(s->status != VS_STATUS_FREE && s->dev_id == d.dev_id);
        }
        check(n == d.count);
    }
}

void reset(const std::string &config)
{
    video_surface_destroy();
    for (int &fd : gVSFBFds)
        if (fd > 0) {
            close(fd);
            fd = 0;
        }
    FILE *f = fopen(VS_CONFIG_FILE, "w");
    check(f != nullptr);
    fwrite(config.data(), 1, config.size(), f);
    fclose(f);
    check(_vsLockControl() == 0);
    memset(gVSctl, 0, sizeof *gVSctl);
    _initVSControl(gVSctl);
    gVSctl->initialised = 1;
    sem_post(gVSlock);
}

// The instance goes with the fuzzer.
void cleanup()
{
    video_surface_destroy();
    // Its directory and every object of it in /dev/shm (device memory included).
    (void)qovhost::remove_instance_files(qovhost::runtime_root(), qovhost::instance_name());
}

void init()
{
    // An instance of its own; the layer's messages go nowhere.
    const char *base = getenv("QOV_NS");
    std::string ns = std::string(base && *base ? base : "fuzz.surface") + "." + std::to_string(getpid());
    setenv("QOV_NS", ns.c_str(), 1);
    check(freopen("/dev/null", "w", stdout) != nullptr);
    for (uint32_t &a : g_frames) {
        void *v = nullptr;
        check(mfw_new_hw_buffer(kFrameSize, &a, &v, 0) != nullptr);
        memset(v, 0x80, kFrameSize);
    }
    atexit(cleanup);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (init(), true);
    (void)once;
    Input in{data, size};
    size_t n = in.byte();
    if (n > in.n)
        n = in.n;
    std::string config = n ? std::string(reinterpret_cast<const char *>(in.p), n) : std::string(kDefaultConfig);
    in.p += n;
    in.n -= n;
    reset(config);

    std::vector<SurfaceRecord *> made; // destroyed ones stay: they are used again
    auto pick = [&](Input &i) -> SurfaceRecord * {
        uint8_t s = i.byte();
        if (s >= 0xf0) // not a surface handle of the block
            return s == 0xff ? nullptr : reinterpret_cast<SurfaceRecord *>(reinterpret_cast<char *>(gVSctl) + s);
        return made.empty() ? nullptr : made[s % made.size()];
    };
    for (int op = 0; op < 64 && !in.empty(); op++) {
        switch (in.byte() % 5) {
        case 0: {
            int device = in.value(), mode = in.value();
            SurfaceSourceDesc src = {};
            src.width = in.value();
            src.height = in.value();
            src.format = fourcc(in);
            src.crop = SurfaceRect{in.value(), in.value(), in.value(), in.value()};
            SurfaceDestDesc dest = {};
            dest.win = SurfaceRect{in.value(), in.value(), in.value(), in.value()};
            dest.rotation = in.value();
            SurfaceRecord *s = createVideoSurface(device, mode, &src, &dest);
            if (s) {
                check(s->status == VS_STATUS_SHOWN || s->status == VS_STATUS_HIDDEN);
                made.push_back(s);
            }
            break;
        }
        case 1: {
            SurfaceRecord *s = pick(in);
            SurfaceFrameDesc f = {frame_addr(in)};
            int r = render2VideoSurface(s, &f);
            check(r == 0 || r == VS_ERR_ARGS || r == VS_RENDER_BUSY);
            break;
        }
        case 2: {
            SurfaceRecord *s = pick(in);
            int code = in.value();
            uint8_t kind = in.byte();
            SurfaceDestDesc dest = {};
            dest.win = SurfaceRect{in.value(), in.value(), in.value(), in.value()};
            dest.rotation = in.value();
            SurfaceConfigParam p = {kind & 1 ? in.value() : static_cast<int32_t>(sizeof dest), &dest};
            // The size may claim more than the record: the layer must read no more than its own.
            configVideoSurface(s, code, kind & 2 ? nullptr : &p);
            break;
        }
        case 3: {
            SurfaceRecord *s = pick(in);
            SubFrameDesc d = {{in.value(), in.value(), in.value(), in.value(), in.value()}};
            int r = updateSubFrame2VideoSurface(s, in.byte() & 1 ? nullptr : &d, in.value());
            check(r == 0 || r == VS_ERR_ARGS);
            break;
        }
        case 4: destroyVideoSurface(pick(in)); break;
        }
        check_block();
    }
    return 0;
}
