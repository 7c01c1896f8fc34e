// One IPU task (1920 x 1080 NV12 into a 1280 x 720 window of a 1280 x 800 BGR24 frame buffer)
// against a bare libswscale call of the same conversion, measured in the same run.
#include "display_state.h"
#include "host.h"
#include "ipu_task.h"
#include "mxc/mxc_display.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

constexpr int kInW = 1920, kInH = 1080, kOutW = 1280, kOutH = 720, kFbW = 1280, kFbH = 800, kWinY = 40;

struct Setup {
    int ipu = -1, fb = -1;
    uint32_t in = 0, out = 0;
    bool ok = false;

    Setup()
    {
        ipu = open("/dev/mxc_ipua", O_RDWR);
        fb = open("/dev/fbb", O_RDWR);
        in = qovhost::phys_alloc(kInW * kInH * 3 / 2);
        if (ipu < 0 || fb < 0 || !in || ioctl(fb, MXC_FB_REQ_GET_ADDR, &out) != 0)
            return;
        auto *p = static_cast<uint8_t *>(qovhost::phys_ptr(in, kInW * kInH * 3 / 2));
        for (int y = 0; y < kInH; y++)
            for (int x = 0; x < kInW; x++)
                p[y * kInW + x] = static_cast<uint8_t>(16 + (x + y) % 220);
        for (int i = 0; i < kInW * kInH / 2; i++)
            p[kInW * kInH + i] = static_cast<uint8_t>(64 + i % 128);
        ok = true;
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

IpuTaskRecord make_task(const Setup &s)
{
    IpuTaskRecord t{};
    t.input_width = kInW;
    t.input_height = kInH;
    t.input_format = MXC_FMT_NV12;
    t.input_crop_width = kInW;
    t.input_crop_height = kInH;
    t.input_paddr = s.in;
    t.output_width = kFbW;
    t.output_height = kFbH;
    t.output_format = MXC_FMT_BGR3;
    t.output_crop_y = kWinY;
    t.output_crop_width = kOutW;
    t.output_crop_height = kOutH;
    t.output_paddr = s.out;
    t.priority = 1;
    t.timeout = 100;
    return t;
}

// The same conversion called directly: the frame buffer's stride, the window's first row.
struct BareScale {
    SwsContext *c;
    const uint8_t *src[4];
    int sstride[4] = {kInW, kInW, 0, 0};
    uint8_t *dst[4];
    int dstride[4] = {kFbW * 3, 0, 0, 0};

    explicit BareScale(const Setup &s)
        : c(sws_getContext(kInW, kInH, AV_PIX_FMT_NV12, kOutW, kOutH, AV_PIX_FMT_BGR24,
                           qovdisplay::ipu_sws_flags(), nullptr, nullptr, nullptr))
    {
        auto *in = static_cast<uint8_t *>(qovhost::phys_ptr(s.in));
        auto *out = static_cast<uint8_t *>(qovhost::phys_ptr(s.out));
        src[0] = in;
        src[1] = in + kInW * kInH;
        src[2] = src[3] = nullptr;
        dst[0] = out + kWinY * kFbW * 3;
        dst[1] = dst[2] = dst[3] = nullptr;
    }
    ~BareScale() { sws_freeContext(c); }
    int run() { return sws_scale(c, src, sstride, 0, kInH, dst, dstride); }
};

void BM_IpuTask(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("display devices not available");
        return;
    }
    IpuTaskRecord t = make_task(s);
    for (auto _ : state) {
        if (ioctl(s.ipu, MXC_IPU_REQ_TASK, &t) != 0) {
            state.SkipWithError("task failed");
            break;
        }
    }
}

void BM_BareSwscale(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("display devices not available");
        return;
    }
    BareScale bare(s);
    for (auto _ : state)
        benchmark::DoNotOptimize(bare.run());
}

// Both in every iteration, in alternating order, so that a changing machine load falls on
// both alike; the counter "ratio" is the task's time over the bare call's.
void BM_TaskOverBare(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("display devices not available");
        return;
    }
    IpuTaskRecord t = make_task(s);
    BareScale bare(s);
    using clock = std::chrono::steady_clock;
    clock::duration task{}, direct{};
    bool task_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            auto t0 = clock::now();
            if (task_first == (k == 0)) {
                if (ioctl(s.ipu, MXC_IPU_REQ_TASK, &t) != 0)
                    state.SkipWithError("task failed");
                task += clock::now() - t0;
            } else {
                benchmark::DoNotOptimize(bare.run());
                direct += clock::now() - t0;
            }
        }
        task_first = !task_first;
    }
    state.counters["ratio"] = std::chrono::duration<double>(task) / std::chrono::duration<double>(direct);
}

// Alternating runs, so that both see the same machine state.
BENCHMARK(BM_BareSwscale)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_IpuTask)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_TaskOverBare)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Console output plus the ratio of the two medians and the median of the paired ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median_[r.run_name.function_name] = r.GetAdjustedRealTime();
                auto c = r.counters.find("ratio");
                if (c != r.counters.end())
                    paired_ = c->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto a = median_.find("BM_IpuTask"), b = median_.find("BM_BareSwscale");
        if (a != median_.end() && b != median_.end() && b->second > 0)
            printf("ratio IPU task / bare libswscale, separate runs: %.3f\n", a->second / b->second);
        if (paired_ > 0)
            printf("ratio IPU task / bare libswscale, paired: %.3f (goal 1.25 or less)\n", paired_);
    }

private:
    std::map<std::string, double> median_;
    double paired_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("QOV_NS"))
        setenv("QOV_NS", "bench.display", 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
