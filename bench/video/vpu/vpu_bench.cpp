// Decoding throughput of vpudec on the simulated VPU against avdec_h264, like with like, in one
// run: both decoders get the same byte stream through the same elements
//   filesrc ! qtdemux ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! queue !
//   DECODER ! fakesink sync=false
// warm (one untimed run of every side first), in interleaved rounds whose order rotates, each side
// once per round. avdec_h264 runs with the thread counts of the simulated VPU: 4 (pictures up to
// 1080p) and 1 (4K, whose frames leave room for one thread). Reported per clip: pictures per
// second and the process's CPU time per picture (min/median/max over the rounds), and the ratios
// of vpudec to each avdec_h264 side taken within each round (min/median/max): speed, and CPU per
// picture.
//
// Then (Google Benchmark) the cost of the demuxer's in-place sample conversion per sample for
// growing sample sizes.
//
// Options: --rounds=N (default 7), --clips=a.mp4,b.mp4 (default clip10, hd1080, real1080, uhd2160; the
// benchmark clips are made on demand by scripts/make-media --bench), then Google Benchmark's own.
#include "framework/qtdemux/qtdemux_h264.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "bench/common/stats.h"

extern "C" GstPluginDesc gst_plugin_desc_vpuhw;

namespace {

void install_vpu()
{
    const GstPluginDesc &d = gst_plugin_desc_vpuhw;
    gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                               d.license, d.source, d.package, d.origin);
}

std::string media(const std::string &name)
{
    return std::string(QOV_MEDIA_DIR) + "/" + name;
}

bool have(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The benchmark clips are made on first use.
bool ensure_clip(const std::string &name)
{
    if (have(media(name)))
        return true;
    const std::string cmd = std::string(QOV_MAKE_MEDIA) + " " + QOV_MEDIA_DIR + " --bench";
    printf("making the benchmark clips: %s\n", cmd.c_str());
    fflush(stdout);
    return system(cmd.c_str()) == 0 && have(media(name));
}

struct Result {
    long pictures = -1;
    double seconds = 0;
    double cpu = 0; // user + system time of the process
};

double cpu_now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Runs DESC from PLAYING to its end; the pictures that reached the sink named "out".
Result run(const std::string &desc)
{
    Result res;
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(desc.c_str(), &err);
    if (!pipe) {
        fprintf(stderr, "%s: %s\n", desc.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return res;
    }
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    GstBus *bus = gst_element_get_bus(pipe);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 300 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    res.cpu = cpu_now() - c0;
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        guint64 rendered = 0;
        GstStructure *stats = nullptr;
        g_object_get(out, "stats", &stats, nullptr);
        if (stats && gst_structure_get_uint64(stats, "rendered", &rendered))
            res.pictures = static_cast<long>(rendered);
        if (stats)
            gst_structure_free(stats);
    } else if (m) {
        GError *e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        fprintf(stderr, "%s: %s\n", desc.c_str(), e ? e->message : "?");
        g_clear_error(&e);
    }
    if (m)
        gst_message_unref(m);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(out);
    gst_object_unref(pipe);
    return res;
}

struct Side {
    const char *name;
    const char *decoder;
    std::vector<double> fps, cpu_ms; // per round: pictures per second, CPU ms per picture
};

void print_load(const char *when)
{
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) == 3)
        printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

// Interleaved rounds on CLIP; false when a pipeline fails.
bool decode_clip(const std::string &clip, int rounds)
{
    if (!ensure_clip(clip)) {
        fprintf(stderr, "no clip %s\n", clip.c_str());
        return false;
    }
    const std::string head = "filesrc location=" + media(clip) +
                             " ! qtdemux ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! queue ! ";
    const std::string tail = " ! fakesink name=out sync=false";
    std::vector<Side> sides = {{"avdec_h264 4 threads", "avdec_h264 max-threads=4", {}, {}},
                               {"avdec_h264 1 thread", "avdec_h264 max-threads=1", {}, {}},
                               {"vpudec", "vpudec", {}, {}}};
    std::vector<double> ratio4, ratio1, cpu4, cpu1;
    long pictures = -1;
    for (Side &s : sides) { // warm-up: plugin loading, first-run costs
        Result r = run(head + s.decoder + tail);
        if (r.pictures <= 0)
            return false;
        pictures = r.pictures;
    }
    for (int round = 0; round < rounds; round++) {
        double fps[3] = {0, 0, 0}, cpu[3] = {0, 0, 0};
        for (size_t k = 0; k < sides.size(); k++) {
            const size_t i = (k + static_cast<size_t>(round)) % sides.size();
            Result r = run(head + sides[i].decoder + tail);
            if (r.pictures != pictures) {
                fprintf(stderr, "%s on %s: %ld pictures, expected %ld\n", sides[i].name, clip.c_str(), r.pictures,
                        pictures);
                return false;
            }
            fps[i] = static_cast<double>(r.pictures) / r.seconds;
            cpu[i] = r.cpu * 1000 / static_cast<double>(r.pictures);
            sides[i].fps.push_back(fps[i]);
            sides[i].cpu_ms.push_back(cpu[i]);
        }
        ratio4.push_back(fps[2] / fps[0]);
        ratio1.push_back(fps[2] / fps[1]);
        cpu4.push_back(cpu[2] / cpu[0]);
        cpu1.push_back(cpu[2] / cpu[1]);
    }
    printf("\n%s, %ld pictures, %d rounds (min / median / max)\n", clip.c_str(), pictures, rounds);
    printf("  %-22s %-26s %s\n", "", "pictures per second", "CPU ms per picture");
    for (const Side &s : sides) {
        qovbench::Stats f = qovbench::stats(s.fps), c = qovbench::stats(s.cpu_ms);
        printf("  %-22s %7.0f %7.0f %7.0f     %6.2f %6.2f %6.2f\n", s.name, f.min, f.median, f.max, c.min, c.median,
               c.max);
    }
    for (auto [name, speed, cpu_ratio] : {std::tuple{"4 threads", &ratio4, &cpu4}, std::tuple{"1 thread", &ratio1, &cpu1}}) {
        qovbench::Stats a = qovbench::stats(*speed), b = qovbench::stats(*cpu_ratio);
        printf("  vpudec / avdec_h264 %-9s speed %.2f %.2f %.2f   CPU per picture %.2f %.2f %.2f\n", name, a.min,
               a.median, a.max, b.min, b.median, b.max);
    }
    fflush(stdout);
    return true;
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

BENCHMARK(BM_ConvertSample)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_ConvertBuffer)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

int main(int argc, char **argv)
{
    int rounds = 7;
    std::vector<std::string> clips = {"clip10.mp4", "hd1080.mp4", "real1080.mp4", "uhd2160.mp4"};
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, atoi(argv[i] + 9));
        } else if (strncmp(argv[i], "--clips=", 8) == 0) {
            clips.clear();
            std::string list = argv[i] + 8;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos)
                    comma = list.size();
                if (comma > at)
                    clips.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    gst_init(nullptr, nullptr);
    install_vpu();
    print_load("before");
    bool ok = true;
    for (const std::string &c : clips)
        ok = decode_clip(c, rounds) && ok;
    print_load("after");
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
