// Cost of one display-sink render of a frame into a 1280 x 720 window, against the bare IPU task
// for the same conversion sent straight to the device, in the same run: a 1920 x 1080 NV12
// frame, and a 1366 x 768 I420 one whose rows are no multiple of 8 bytes, in the packed layout
// of the sink's pool (its video meta). The frame lives in memory whose allocator counts every
// processor mapping: the render path must map none (the device alone reads the frame's bytes).
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_isink.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <kit/gstbufmeta.h>
#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWinX = 0, kWinY = 40, kWinW = 1280, kWinH = 720;

// ---- memory that counts its mappings ------------------------------------------------------

std::atomic<int> g_maps{0};

// mem must stay the first member: GStreamer handles only the GstMemory pointer, and count_map
// casts it back to CountMem.
struct CountMem {
    GstMemory mem;
    uint8_t *data;
};

struct CountAllocator {
    GstAllocator parent;
};
struct CountAllocatorClass {
    GstAllocatorClass parent_class;
};

GType count_allocator_get_type();
// Generates count_allocator_get_type and ties in the class and instance init functions below, so
// their names must keep the count_allocator prefix.
G_DEFINE_TYPE(CountAllocator, count_allocator, GST_TYPE_ALLOCATOR)

gpointer count_map(GstMemory *mem, gsize, GstMapFlags)
{
    // Atomic, because a mapping may come from any thread. Read and write mappings count alike,
    // since the flags are ignored.
    g_maps.fetch_add(1);
    return reinterpret_cast<CountMem *>(mem)->data;
}
void count_unmap(GstMemory *) {}
// Frees the CountMem header alone, pairing with g_malloc0 in Frame::make; the pixels belong to the
// HwBuffer, which ~Frame releases.
void count_free(GstAllocator *, GstMemory *mem) { g_free(mem); }

void count_allocator_class_init(CountAllocatorClass *k) { GST_ALLOCATOR_CLASS(k)->free = count_free; }
void count_allocator_init(CountAllocator *a)
{
    GstAllocator *al = GST_ALLOCATOR(a);
    al->mem_type = "CountMem";
    al->mem_map = count_map;
    al->mem_unmap = count_unmap;
    // The class has no alloc function, so gst_allocator_alloc must not be used on it; Frame::make
    // builds the memory by hand instead.
    GST_OBJECT_FLAG_SET(al, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

// The frame of a run: W x H pixels, NV12 or I420 (planes one after another, rows exactly as
// long as each plane is wide).
struct Geometry {
    int w, h;
    bool i420;
    int bytes() const { return w * h * 3 / 2; }
};

Geometry geometry(const benchmark::State &state)
{
    return Geometry{int(state.range(0)), int(state.range(1)), state.range(2) != 0};
}

// A frame in hardware memory, wrapped in counting memory and carrying its physical address.
struct Frame {
    HwBuffer *hw = nullptr;
    uint32_t paddr = 0;
    uint8_t *vaddr = nullptr;
    GstBuffer *buf = nullptr;
    GstAllocator *alloc = nullptr;

    bool make(const Geometry &g)
    {
        void *v = nullptr;
        const int size = g.bytes();
        hw = mfw_new_hw_buffer(size, &paddr, &v, 0);
        if (!hw)
            return false;
        vaddr = static_cast<uint8_t *>(v);
        // A gradient picture, written once before timing.
        for (int y = 0; y < g.h; ++y)
            memset(vaddr + size_t(y) * g.w, 16 + (y * 219) / g.h, g.w);
        memset(vaddr + size_t(g.w) * g.h, 128, size_t(g.w) * g.h / 2);
        alloc = GST_ALLOCATOR(g_object_new(count_allocator_get_type(), nullptr));
        auto *m = static_cast<CountMem *>(g_malloc0(sizeof(CountMem)));
        gst_memory_init(&m->mem, GstMemoryFlags(0), alloc, nullptr, size, 0, 0, size);
        m->data = vaddr;
        buf = gst_buffer_new();
        gst_buffer_append_memory(buf, &m->mem);
        GstBufMeta *meta = gst_buffer_add_buf_meta(buf);
        meta->paddr = paddr;
        meta->priv = hw;
        if (g.i420) {
            gsize offset[3] = {0, gsize(g.w) * g.h, gsize(g.w) * g.h * 5 / 4};
            gint stride[3] = {g.w, g.w / 2, g.w / 2};
            gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, guint(g.w),
                                           guint(g.h), 3, offset, stride);
        }
        return true;
    }
    ~Frame()
    {
        if (buf)
            gst_buffer_unref(buf);
        if (alloc)
            gst_object_unref(alloc);
        mfw_free_hw_buffer(hw);
    }
};

struct Fb1 {
    int fd = -1;
    FbVarScreenInfo var{};
    uint32_t addr = 0;
    // Must succeed before bare_task, which takes the output size from var and the output address
    // from addr.
    bool open()
    {
        fd = ::open("/dev/fbb", O_RDWR);
        return fd > 0 && ioctl(fd, MXC_FB_REQ_GET_VAR, &var) == 0 && ioctl(fd, MXC_FB_REQ_GET_ADDR, &addr) == 0;
    }
    ~Fb1()
    {
        if (fd > 0)
            ::close(fd);
    }
};

// The task the sink sends for that frame and window, built by hand.
IpuTaskRecord bare_task(const Geometry &g, const Frame &f, const Fb1 &fb)
{
    IpuTaskRecord t;
    memset(&t, 0, sizeof t);
    t.input_width = uint32_t(g.w);
    t.input_height = uint32_t(g.h);
    t.input_format = g.i420 ? MXC_FMT_I420 : MXC_FMT_NV12;
    t.input_crop_width = uint32_t(g.w);
    t.input_crop_height = uint32_t(g.h);
    t.input_paddr = f.paddr;
    t.output_width = fb.var.xres;
    t.output_height = fb.var.yres;
    t.output_format = MXC_FMT_BGR3;
    t.output_crop_x = kWinX;
    t.output_crop_y = kWinY;
    t.output_crop_width = kWinW;
    t.output_crop_height = kWinH;
    t.output_paddr = fb.addr;
    t.priority = 1;
    t.timeout = 100;
    return t;
}

GstElement *make_sink(const Geometry &g)
{
    GstElement *el = gst_element_factory_make("mfw_isink", nullptr);
    if (!el)
        return nullptr;
    gst_object_ref_sink(el);
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, g.i420 ? "I420" : "NV12", "width",
                                        G_TYPE_INT, g.w, "height", G_TYPE_INT, g.h, nullptr);
    GST_BASE_SINK_GET_CLASS(el)->set_caps(GST_BASE_SINK(el), caps);
    gst_caps_unref(caps);
    g_object_set(el, "axis-left", kWinX, "axis-top", kWinY, "disp-width", kWinW, "disp-height", kWinH, "disp_mode",
                 1, nullptr);
    return el;
}

void drop_sink(GstElement *el)
{
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(el, GST_STATE_NULL);
    gst_object_unref(el);
}

void BM_BareIpuTask(benchmark::State &state)
{
    const Geometry g = geometry(state);
    Frame f;
    Fb1 fb;
    int ipu = ::open("/dev/mxc_ipua", O_RDWR);
    if (!f.make(g) || !fb.open() || ipu <= 0) {
        state.SkipWithError("devices not available");
        return;
    }
    IpuTaskRecord t = bare_task(g, f, fb);
    for (auto _ : state) {
        if (ioctl(ipu, MXC_IPU_REQ_TASK, &t) < 0) {
            state.SkipWithError("IPU task failed");
            break;
        }
    }
    ::close(ipu);
}

void BM_SinkRender(benchmark::State &state)
{
    const Geometry g = geometry(state);
    Frame f;
    GstElement *el = make_sink(g);
    if (!el || !f.make(g)) {
        state.SkipWithError("sink or memory not available");
        return;
    }
    mfw_gst_isink_show_frame(GST_BASE_SINK(el), f.buf);  // first frame: device opening and mask
    g_maps.store(0);
    for (auto _ : state)
        mfw_gst_isink_show_frame(GST_BASE_SINK(el), f.buf);
    state.counters["processor_maps"] = g_maps.load();
    if (g_maps.load() != 0)
        state.SkipWithError("the render path mapped the frame");
    drop_sink(el);
}

// Both in one loop, alternately, so that load on the machine weighs on them alike; the ratio
// of the summed times is the figure to compare with 1.1.
void BM_SinkOverBare(benchmark::State &state)
{
    const Geometry g = geometry(state);
    Frame f;
    Fb1 fb;
    int ipu = ::open("/dev/mxc_ipua", O_RDWR);
    GstElement *el = make_sink(g);
    if (!el || !f.make(g) || !fb.open() || ipu <= 0) {
        state.SkipWithError("devices not available");
        return;
    }
    IpuTaskRecord t = bare_task(g, f, fb);
    mfw_gst_isink_show_frame(GST_BASE_SINK(el), f.buf);
    g_maps.store(0);
    using clock = std::chrono::steady_clock;
    clock::duration bare{}, sink{};
    for (auto _ : state) {
        auto t0 = clock::now();
        ioctl(ipu, MXC_IPU_REQ_TASK, &t);
        auto t1 = clock::now();
        mfw_gst_isink_show_frame(GST_BASE_SINK(el), f.buf);
        auto t2 = clock::now();
        bare += t1 - t0;
        sink += t2 - t1;
    }
    double n = double(state.iterations());
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["sink_ms"] = std::chrono::duration<double, std::milli>(sink).count() / n;
    state.counters["ratio"] = double(sink.count()) / double(bare.count());
    state.counters["processor_maps"] = g_maps.load();
    drop_sink(el);
    ::close(ipu);
}

// {width, height, I420}
#define QOV_FRAMES ->Args({1920, 1080, 0})->Args({1366, 768, 1})
BENCHMARK(BM_BareIpuTask) QOV_FRAMES->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SinkRender) QOV_FRAMES->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SinkOverBare) QOV_FRAMES->Unit(benchmark::kMillisecond)->MinTime(4.0);

} // namespace

int main(int argc, char **argv)
{
    gst_init(nullptr, nullptr);
    // Must come before the benchmarks run, as make_sink finds the element by this name and returns
    // null without it.
    gst_element_register(nullptr, "mfw_isink", 257, MFW_GST_TYPE_ISINK);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
