// Audio output figures against the simulated sound driver:
//  - ClockDrift: the pipeline clock (provided by qovsndsink) against the sound the driver has
//    consumed, over ARG seconds of playback (goal: drift under 10 ms over 60 s);
//  - WritePathCpu: processor time of the sink's write path (wait, write and the driver's work)
//    per second of audio.
// Runs in the device instance $QOV_NS (default "bench.audio").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiosink.h>
#include <gst/gst.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "audio/gstqovsndplugin.h"
#include "host.h"
#include "snd_host.h"

namespace {

void init()
{
    static bool done = [] {
        gst_init(nullptr, nullptr);
        const GstPluginDesc &d = gst_plugin_desc_qovsnd;
        gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                                   d.license, d.source, d.package, d.origin);
        setenv("QOV_SND_CAPTURE", (qovhost::ns_dir() + "/bench_capture.wav").c_str(), 1);
        return true;
    }();
    (void)done;
}

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Samples every 100 ms (clock running time minus consumed sound) after a settling second.
// drift_ms is the least-squares trend over the run; max_dev_ms the largest single sample off
// the first one. A sample can fall between the driver taking a period and the ring buffer
// counting it, which reads up to one period (10 ms) low without lasting.
void ClockDrift(benchmark::State &state)
{
    init();
    const double seconds = double(state.range(0));
    double drift = 0, max_dev = 0, median_dev = 0, offset = 0, cpu = 0;
    for (auto _ : state) {
        GstElement *pipe = gst_parse_launch("audiotestsrc wave=sine ! audio/x-raw,format=S16LE,rate=48000,channels=2 "
                                            "! qovsndsink name=out",
                                            nullptr);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND);
        GstClock *clock = gst_element_get_clock(pipe);
        GstClockTime base = gst_element_get_base_time(pipe);
        double cpu0 = cpu_seconds();
        std::vector<double> ts, ds;
        gint64 t0 = g_get_monotonic_time();
        for (;;) {
            g_usleep(100000);
            double t = (g_get_monotonic_time() - t0) / 1e6;
            if (t > seconds + 1)
                break;
            double clock_s = double(gst_clock_get_time(clock) - base) / GST_SECOND;
            auto st = qovhost::snd::stats();
            double played_s = st.rate ? double(st.played) / st.rate : 0;
            if (t >= 1.0) {
                ts.push_back(t);
                ds.push_back(clock_s - played_s);
            }
        }
        cpu = cpu_seconds() - cpu0;
        gst_object_unref(clock);
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
        if (ds.size() < 2) {
            state.SkipWithError("no samples");
            return;
        }
        offset = ds[0];
        double n = double(ds.size()), st = 0, sd = 0, stt = 0, std_ = 0;
        for (size_t i = 0; i < ds.size(); i++) {
            st += ts[i];
            sd += ds[i];
            stt += ts[i] * ts[i];
            std_ += ts[i] * ds[i];
            max_dev = std::max(max_dev, std::fabs(ds[i] - offset));
        }
        double slope = (n * std_ - st * sd) / (n * stt - st * st);
        drift = slope * (ts.back() - ts.front());
        std::vector<double> dev;
        for (double d : ds)
            dev.push_back(std::fabs(d - offset));
        std::nth_element(dev.begin(), dev.begin() + dev.size() / 2, dev.end());
        median_dev = dev[dev.size() / 2];
    }
    state.counters["offset_ms"] = offset * 1e3;
    state.counters["drift_ms"] = drift * 1e3;
    state.counters["max_dev_ms"] = max_dev * 1e3;
    state.counters["median_dev_ms"] = median_dev * 1e3;
    state.counters["pipeline_cpu_ms_per_audio_s"] = cpu * 1e3 / (seconds + 1);
}
BENCHMARK(ClockDrift)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double thread_cpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void WritePathCpu(benchmark::State &state)
{
    init();
    const double seconds = double(state.range(0));
    GstElement *sink = gst_element_factory_make("qovsndsink", nullptr);
    gst_element_set_state(sink, GST_STATE_READY);
    GstAudioSinkClass *k = GST_AUDIO_SINK_GET_CLASS(sink);
    GstAudioRingBufferSpec spec{};
    spec.buffer_time = 200000;
    spec.latency_time = 10000;
    GstCaps *caps = gst_caps_from_string("audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=2");
    gst_audio_ring_buffer_parse_caps(&spec, caps);
    gst_caps_unref(caps);
    if (!k->prepare(GST_AUDIO_SINK(sink), &spec)) {
        state.SkipWithError("prepare failed");
        return;
    }
    std::vector<int16_t> seg(spec.segsize / 2);
    for (size_t i = 0; i < seg.size(); i++)
        seg[i] = int16_t(8000 * std::sin(i * 0.05));
    const size_t segments = size_t(seconds * 48000 * 4 / spec.segsize);
    double cpu = 0;
    for (auto _ : state) {
        double c0 = thread_cpu();
        for (size_t i = 0; i < segments; i++)
            k->write(GST_AUDIO_SINK(sink), seg.data(), spec.segsize);
        cpu = thread_cpu() - c0;
    }
    k->unprepare(GST_AUDIO_SINK(sink));
    gst_caps_replace(&spec.caps, nullptr);
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
    state.counters["cpu_us_per_audio_s"] = cpu * 1e6 / seconds;
    state.counters["xruns"] = qovhost::snd::stats().xruns;
}
BENCHMARK(WritePathCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    setenv("QOV_NS", getenv("QOV_NS") ? getenv("QOV_NS") : "bench.audio", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
