// Cost of one drawing pass of the video-surface layer with two 1280 x 720 surfaces on one
// device (two NV12 frames drawn into a 1280 x 800 "RGBP" page, then the pan), against the bare
// IPU tasks of the same two conversions sent straight to the device, alternately in the same
// run. The frames are read-only for the processor for the whole run, and a pass whose IPU
// tasks are refused leaves the page it would draw byte for byte as it was: on this path the
// processor writes no pixel of a frame, the device alone does.
#include "host.h"
#include "platform/core/instance_files.h"
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1280, kH = 720, kFrame = kW * kH * 3 / 2;
bool g_own_instance = false;

struct Setup {
    SurfaceRecord *s[2] = {nullptr, nullptr};
    uint32_t frame[2] = {0, 0};
    void *frame_ptr[2] = {nullptr, nullptr};
    SurfaceDeviceRecord *dev = nullptr;
    int ipu = -1;
    bool ok = false;
};

// Two NV12 frames in pool memory (grey bands), read-only from here on.
bool make_frames(Setup &st)
{
    for (int i = 0; i < 2; i++) {
        void *v = nullptr;
        if (!mfw_new_hw_buffer(kFrame, &st.frame[i], &v, 0))
            return false;
        auto *p = static_cast<uint8_t *>(v);
        for (int y = 0; y < kH; y++)
            memset(p + y * kW, (y / 90) * 30 + i * 10, kW);
        memset(p + kW * kH, 128, kW * kH / 2);
        st.frame_ptr[i] = v;
        if (mprotect(v, (kFrame + 4095) / 4096 * 4096, PROT_READ) != 0)
            return false;
    }
    return true;
}

Setup &setup()
{
    static Setup st;
    static bool done = false;
    if (done)
        return st;
    done = true;
    if (!getenv("QOV_NS")) {
        setenv("QOV_NS", ("bench.surface." + std::to_string(getpid())).c_str(), 1);
        g_own_instance = true;
    }
    sem_unlink(VS_LOCK_NAME);
    shm_unlink(VS_SHMEM_NAME);
    shm_unlink(VS_OWNER_NAME);
    FILE *f = fopen(VS_CONFIG_FILE, "w");
    if (!f)
        return st;
    fputs("[BENCH]\nfb_num=1\nformat=RGBP\nmode0=U:1280x800p-60\n", f);
    fclose(f);
    if (!make_frames(st))
        return st;
    // Surface 2 over the lower part of surface 1: each pass draws both.
    const SurfaceRect wins[2] = {{0, kW, 0, kH}, {0, kW, 80, 800}};
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the layer's messages
    for (int i = 0; i < 2; i++) {
        SurfaceSourceDesc src{};
        src.width = kW;
        src.height = kH;
        src.format = MXC_FMT_NV12;
        src.crop = SurfaceRect{0, kW, 0, kH};
        SurfaceDestDesc dest{wins[i], 0};
        st.s[i] = createVideoSurface(1, 0, &src, &dest);
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    if (!st.s[0] || !st.s[1])
        return st;
    st.dev = _vsDeviceById(st.s[0]->dev_id);
    st.ipu = open("/dev/mxc_ipua", O_RDWR);
    st.ok = st.ipu > 0 && st.dev;
    return st;
}

int pass(Setup &st, int which)
{
    SurfaceFrameDesc f{st.frame[which]};
    return render2VideoSurface(st.s[which], &f);
}

// Warm-up: every page holds both frames, and the cleared backgrounds are done.
void warm(Setup &st)
{
    for (int i = 0; i < 6; i++)
        pass(st, i % 2);
}

// The two tasks of a pass into the page due next, as the layer builds them.
void bare_tasks(Setup &st, IpuTaskRecord t[2])
{
    for (int i = 0; i < 2; i++) {
        t[i] = st.s[i]->task;
        t[i].input_paddr = st.frame[i];
        t[i].output_paddr = st.dev->page_addr[st.dev->cur_page];
    }
}

void BM_BareIpuTasks(benchmark::State &state)
{
    Setup &st = setup();
    if (!st.ok) {
        state.SkipWithError("devices not available");
        return;
    }
    IpuTaskRecord t[2];
    bare_tasks(st, t);
    for (auto _ : state)
        for (auto &task : t)
            if (ioctl(st.ipu, MXC_IPU_REQ_QUEUE_TASK, &task) < 0)
                state.SkipWithError("IPU task failed");
}

void BM_SurfacePass(benchmark::State &state)
{
    Setup &st = setup();
    if (!st.ok) {
        state.SkipWithError("devices not available");
        return;
    }
    warm(st);
    int i = 0;
    for (auto _ : state)
        if (pass(st, i++ % 2) != 0)
            state.SkipWithError("pass failed");
}

// Both alternately in one loop; the ratio of the summed times is the figure to compare with
// 1.1. Then the proof that the pass writes no pixel itself.
void BM_SurfacePassOverBare(benchmark::State &state)
{
    Setup &st = setup();
    if (!st.ok) {
        state.SkipWithError("devices not available");
        return;
    }
    warm(st);
    using clock = std::chrono::steady_clock;
    clock::duration bare{}, layer{};
    IpuTaskRecord t[2];
    int i = 0;
    for (auto _ : state) {
        bare_tasks(st, t);
        auto t0 = clock::now();
        ioctl(st.ipu, MXC_IPU_REQ_QUEUE_TASK, &t[0]);
        ioctl(st.ipu, MXC_IPU_REQ_QUEUE_TASK, &t[1]);
        auto t1 = clock::now();
        pass(st, i++ % 2);
        auto t2 = clock::now();
        bare += t1 - t0;
        layer += t2 - t1;
    }
    double n = double(state.iterations());
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(layer).count() / n;
    state.counters["ratio"] = double(layer.count()) / double(bare.count());

    // With the device refusing every task, a pass must leave the page due next as it was.
    const uint32_t page = st.dev->page_addr[st.dev->cur_page];
    const size_t size = size_t(1280) * 800 * 2;
    auto *p = static_cast<uint8_t *>(qovhost::phys_ptr(page, size));
    std::vector<uint8_t> before(p, p + size);
    qovhost::fault_set("mxc_ipua", qovhost::Fault::Request, MXC_IPU_REQ_QUEUE_TASK, -1);
    pass(st, 0);
    pass(st, 1);
    qovhost::fault_clear();
    size_t changed = 0;
    for (size_t k = 0; k < size; k++)
        changed += before[k] != p[k];
    state.counters["processor_pixel_bytes"] = double(changed);
    if (changed)
        state.SkipWithError("the pass wrote pixels itself");
}

BENCHMARK(BM_BareIpuTasks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SurfacePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SurfacePassOverBare)->Unit(benchmark::kMillisecond)->MinTime(4.0);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The layer's console messages (one a flip) go to /dev/null, the figures to standard output.
    fflush(stdout);
    int out_fd = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    {
        std::ofstream out("/proc/self/fd/" + std::to_string(out_fd));
        benchmark::ConsoleReporter reporter(isatty(out_fd) ? benchmark::ConsoleReporter::OO_Defaults
                                                           : benchmark::ConsoleReporter::OO_Tabular);
        reporter.SetOutputStream(&out);
        reporter.SetErrorStream(&out);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    video_surface_destroy();
    sem_unlink(VS_LOCK_NAME);
    shm_unlink(VS_SHMEM_NAME);
    shm_unlink(VS_OWNER_NAME);
    // Its directory and every object of it in /dev/shm (device memory included).
    if (g_own_instance)
        (void)qovhost::remove_instance_files(qovhost::runtime_root(), qovhost::instance_name());
    return 0;
}
