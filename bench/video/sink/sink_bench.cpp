// Cost of one display-sink render of a 1920 x 1080 NV12 frame into a 1280 x 720 window, against
// the bare IPU task for the same conversion sent straight to the device, in the same run. The
// frame lives in memory whose allocator counts every processor mapping: the render path must map
// none (the device alone reads the frame's bytes).
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_isink.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>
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

constexpr int kW = 1920, kH = 1080, kFrame = kW * kH * 3 / 2;
constexpr int kWinX = 0, kWinY = 40, kWinW = 1280, kWinH = 720;

// ---- memory that counts its mappings ------------------------------------------------------

std::atomic<int> g_maps{0};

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
G_DEFINE_TYPE(CountAllocator, count_allocator, GST_TYPE_ALLOCATOR)

gpointer count_map(GstMemory *mem, gsize, GstMapFlags)
{
    g_maps.fetch_add(1);
    return reinterpret_cast<CountMem *>(mem)->data;
}
void count_unmap(GstMemory *) {}
void count_free(GstAllocator *, GstMemory *mem) { g_free(mem); }

void count_allocator_class_init(CountAllocatorClass *k) { GST_ALLOCATOR_CLASS(k)->free = count_free; }
void count_allocator_init(CountAllocator *a)
{
    GstAllocator *al = GST_ALLOCATOR(a);
    al->mem_type = "CountMem";
    al->mem_map = count_map;
    al->mem_unmap = count_unmap;
    GST_OBJECT_FLAG_SET(al, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

// A frame in hardware memory, wrapped in counting memory and carrying its physical address.
struct Frame {
    HwBuffer *hw = nullptr;
    uint32_t paddr = 0;
    uint8_t *vaddr = nullptr;
    GstBuffer *buf = nullptr;
    GstAllocator *alloc = nullptr;

    bool make()
    {
        void *v = nullptr;
        hw = mfw_new_hw_buffer(kFrame, &paddr, &v, 0);
        if (!hw)
            return false;
        vaddr = static_cast<uint8_t *>(v);
        // A gradient picture, written once before timing.
        for (int y = 0; y < kH; ++y)
            memset(vaddr + size_t(y) * kW, 16 + (y * 219) / kH, kW);
        memset(vaddr + size_t(kW) * kH, 128, size_t(kW) * kH / 2);
        alloc = GST_ALLOCATOR(g_object_new(count_allocator_get_type(), nullptr));
        auto *m = static_cast<CountMem *>(g_malloc0(sizeof(CountMem)));
        gst_memory_init(&m->mem, GstMemoryFlags(0), alloc, nullptr, kFrame, 0, 0, kFrame);
        m->data = vaddr;
        buf = gst_buffer_new();
        gst_buffer_append_memory(buf, &m->mem);
        GstBufMeta *meta = gst_buffer_add_buf_meta(buf);
        meta->paddr = paddr;
        meta->priv = hw;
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
IpuTaskRecord bare_task(const Frame &f, const Fb1 &fb)
{
    IpuTaskRecord t;
    memset(&t, 0, sizeof t);
    t.input_width = kW;
    t.input_height = kH;
    t.input_format = MXC_FMT_NV12;
    t.input_crop_width = kW;
    t.input_crop_height = kH;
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

GstElement *make_sink()
{
    GstElement *el = gst_element_factory_make("mfw_isink", nullptr);
    if (!el)
        return nullptr;
    gst_object_ref_sink(el);
    GstCaps *caps = gst_caps_from_string("video/x-raw, format=NV12, width=1920, height=1080");
    GST_BASE_SINK_GET_CLASS(el)->set_caps(GST_BASE_SINK(el), caps);
    gst_caps_unref(caps);
    g_object_set(el, "axis-left", kWinX, "axis-top", kWinY, "disp-width", kWinW, "disp-height", kWinH, "disp_mode",
                 1, nullptr);
    return el;
}

void drop_sink(GstElement *el)
{
    gst_element_set_state(el, GST_STATE_NULL);
    gst_object_unref(el);
}

void BM_BareIpuTask(benchmark::State &state)
{
    Frame f;
    Fb1 fb;
    int ipu = ::open("/dev/mxc_ipua", O_RDWR);
    if (!f.make() || !fb.open() || ipu <= 0) {
        state.SkipWithError("devices not available");
        return;
    }
    IpuTaskRecord t = bare_task(f, fb);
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
    Frame f;
    GstElement *el = make_sink();
    if (!el || !f.make()) {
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
    Frame f;
    Fb1 fb;
    int ipu = ::open("/dev/mxc_ipua", O_RDWR);
    GstElement *el = make_sink();
    if (!el || !f.make() || !fb.open() || ipu <= 0) {
        state.SkipWithError("devices not available");
        return;
    }
    IpuTaskRecord t = bare_task(f, fb);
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

BENCHMARK(BM_BareIpuTask)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SinkRender)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SinkOverBare)->Unit(benchmark::kMillisecond)->MinTime(4.0);

} // namespace

int main(int argc, char **argv)
{
    gst_init(nullptr, nullptr);
    gst_element_register(nullptr, "mfw_isink", 257, MFW_GST_TYPE_ISINK);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
