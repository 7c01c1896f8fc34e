// Decoding throughput of the video branch on the simulated VPU (sink not synchronising) against
// the stock software path in the same run, and the cost of the in-place sample conversion per
// sample for growing sample sizes. The software path runs first, before the demuxer change is
// installed in this process.
#include "framework/qtdemux/qtdemux_h264.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" GstPluginDesc gst_plugin_desc_vpuhw;

namespace {

void install_vpu()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qov_qtdemux_h264_install();
    const GstPluginDesc &d = gst_plugin_desc_vpuhw;
    gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                               d.license, d.source, d.package, d.origin);
}

// Runs DESC to its end; returns the pictures that reached the sink named "out", -1 on failure.
long run(const std::string &desc)
{
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    if (!pipe)
        return -1;
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    long frames = -1;
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        guint64 rendered = 0;
        GstStructure *stats = nullptr;
        g_object_get(out, "stats", &stats, nullptr);
        if (stats && gst_structure_get_uint64(stats, "rendered", &rendered))
            frames = static_cast<long>(rendered);
        if (stats)
            gst_structure_free(stats);
    }
    if (m)
        gst_message_unref(m);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(out);
    gst_object_unref(pipe);
    return frames;
}

const char *kClips[] = {"clip10.mp4", "hd1080.mp4"};

void decode(benchmark::State &state, bool vpu)
{
    const std::string clip = kClips[state.range(0)];
    const std::string src = std::string("filesrc location=") + QOV_MEDIA_DIR + "/" + clip + " ! qtdemux ! ";
    if (vpu)
        install_vpu();
    const std::string desc = src + (vpu ? "queue ! vpudec" : "h264parse ! avdec_h264") + " ! fakesink name=out sync=false";
    long frames = 0;
    for (auto _ : state) {
        long n = run(desc);
        if (n <= 0) {
            state.SkipWithError("pipeline failed");
            return;
        }
        frames += n;
    }
    state.SetItemsProcessed(frames);
    state.SetLabel(clip);
}

void BM_DecodeAvdecH264(benchmark::State &state)
{
    decode(state, false);
}

void BM_DecodeVpudec(benchmark::State &state)
{
    decode(state, true);
}

// One sample of SIZE bytes holding four NAL units; the prefixes are written back each time.
void BM_ConvertSample(benchmark::State &state)
{
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> s(size, 0x5a);
    const size_t unit = size / 4;
    auto prefixes = [&] {
        for (size_t i = 0; i < 4; i++) {
            const size_t at = i * unit;
            const auto n = static_cast<uint32_t>((i == 3 ? size - at : unit) - 4);
            s[at] = static_cast<uint8_t>(n >> 24);
            s[at + 1] = static_cast<uint8_t>(n >> 16);
            s[at + 2] = static_cast<uint8_t>(n >> 8);
            s[at + 3] = static_cast<uint8_t>(n);
        }
    };
    for (auto _ : state) {
        prefixes();
        benchmark::DoNotOptimize(qtdemux_h264_convert_sample(s.data(), s.size()));
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(size) + " bytes");
}

// The same through a writable buffer map, as the demuxer's probe does it.
void BM_ConvertBuffer(benchmark::State &state)
{
    const auto size = static_cast<size_t>(state.range(0));
    GstBuffer *b = gst_buffer_new_allocate(nullptr, size, nullptr);
    for (auto _ : state) {
        GstMapInfo m;
        gst_buffer_map(b, &m, GST_MAP_READWRITE);
        const size_t unit = size / 4;
        for (size_t i = 0; i < 4; i++) {
            const auto n = static_cast<uint32_t>((i == 3 ? size - i * unit : unit) - 4);
            uint8_t *p = m.data + i * unit;
            p[0] = static_cast<uint8_t>(n >> 24);
            p[1] = static_cast<uint8_t>(n >> 16);
            p[2] = static_cast<uint8_t>(n >> 8);
            p[3] = static_cast<uint8_t>(n);
        }
        benchmark::DoNotOptimize(qtdemux_h264_convert_sample(m.data, m.size));
        gst_buffer_unmap(b, &m);
    }
    gst_buffer_unref(b);
}

} // namespace

// Registration order is run order: the software path before the demuxer change is installed.
BENCHMARK(BM_DecodeAvdecH264)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_DecodeVpudec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_ConvertSample)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_ConvertBuffer)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

// Prints the decoder's throughput as a share of the software path's for each clip (goal: 0.8).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            const std::string name = r.benchmark_name();
            if (name.rfind("BM_Decode", 0) == 0)
                fps_[r.report_label][name.find("Vpudec") != std::string::npos] = it->second;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (auto &[arg, f] : fps_)
            if (f[0] > 0 && f[1] > 0)
                printf("vpudec / avdec_h264 pictures per second, clip %s: %.0f / %.0f = %.2f (goal >= 0.8)\n", arg.c_str(),
                       f[1], f[0], f[1] / f[0]);
    }

private:
    std::map<std::string, double[2]> fps_;
};

int main(int argc, char **argv)
{
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
