// Figures of the whole playback path, with the engine in-process over the real pipeline, decoder,
// display sink, audio sink and simulated devices:
//  - trick play: each seek's arrival at the sinks against its own 0.5 s tick. The tick schedule
//    starts when the trick-play thread is created, right after the engine switches the
//    decoder's "seek_mode" on (its notify is the reference); a seek's target tells its tick
//    (target = start + (k + 1) x step for the tick at k x 0.5 s);
//  - pictures drawn per second during 8x fast forward (the display sink's "show-video-frame"
//    signal with "render-notify" on), and the normal-speed rate for comparison;
//  - holds of the leaky video queue during normal playback (the framework's hold counter).
// Runs in the device instance $QOV_NS (default "bench.system", removed afterwards).
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "bench/common/instance.h"
#include "framework/gstqueue.h"
#include "player/qovmf_qovplay.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string media(const char *name) { return std::string(QOV_MEDIA_DIR) + "/" + name; }
double ms_since(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- observations ---------------------------------------------------------------------------

struct Seek {
    Clock::time_point at;
    guint32 seqnum;
    double rate;
    gint64 target;
};

std::mutex g_mutex;
std::vector<Seek> g_seeks;
Clock::time_point g_trick_start; // "seek_mode" switched on
std::atomic<int> g_shown{0};     // pictures drawn
std::atomic<int> g_eos{0};
Clock::time_point g_eos_at;

void on_event(int event)
{
    if (event == QOVMF_EVENT_EOS) {
        std::lock_guard<std::mutex> g(g_mutex);
        g_eos_at = Clock::now();
        g_eos++;
    }
}

// A seek travels upstream from each sink in turn: its first arrival is when it was made.
GstPadProbeReturn on_upstream(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) != GST_EVENT_SEEK)
        return GST_PAD_PROBE_OK;
    Clock::time_point now = Clock::now();
    guint32 seq = gst_event_get_seqnum(ev);
    gdouble rate;
    GstFormat fmt;
    GstSeekFlags flags;
    GstSeekType st, et;
    gint64 start, stop;
    gst_event_parse_seek(ev, &rate, &fmt, &flags, &st, &start, &et, &stop);
    std::lock_guard<std::mutex> g(g_mutex);
    for (const Seek &s : g_seeks)
        if (s.seqnum == seq)
            return GST_PAD_PROBE_OK;
    g_seeks.push_back({now, seq, rate, start});
    return GST_PAD_PROBE_OK;
}

void on_seek_mode(GObject *obj, GParamSpec *, gpointer)
{
    gint v = 0;
    g_object_get(obj, "seek_mode", &v, nullptr);
    if (v == 1) {
        std::lock_guard<std::mutex> g(g_mutex);
        g_trick_start = Clock::now();
    }
}

void on_show(GstElement *, gpointer, gpointer) { g_shown++; }

// Probes and handlers on the pipeline the engine has just built.
struct Watch {
    GstPad *pads[2] = {};
    gulong probes[2] = {};
    GstElement *dec = nullptr, *sink = nullptr;
    gulong notify = 0, show = 0;

    bool attach()
    {
        const qovmf_gst_obj &o = g_qovmf_player.gst_obj;
        if (!o.pipeline || !o.audio_output || !o.video_output || !o.vpu_decoder)
            return false;
        GstElement *sinks[2] = {o.audio_output, o.video_output};
        for (int k = 0; k < 2; k++) {
            pads[k] = gst_element_get_static_pad(sinks[k], "sink");
            probes[k] = gst_pad_add_probe(pads[k], GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, nullptr, nullptr);
        }
        dec = GST_ELEMENT(gst_object_ref(o.vpu_decoder));
        notify = g_signal_connect(dec, "notify::seek-mode", G_CALLBACK(on_seek_mode), nullptr);
        sink = GST_ELEMENT(gst_object_ref(o.video_output));
        g_object_set(sink, "render-notify", TRUE, nullptr);
        show = g_signal_connect(sink, "show-video-frame", G_CALLBACK(on_show), nullptr);
        return true;
    }
    ~Watch()
    {
        for (int k = 0; k < 2; k++)
            if (pads[k]) {
                gst_pad_remove_probe(pads[k], probes[k]);
                gst_object_unref(pads[k]);
            }
        if (dec) {
            g_signal_handler_disconnect(dec, notify);
            gst_object_unref(dec);
        }
        if (sink) {
            g_signal_handler_disconnect(sink, show);
            gst_object_unref(sink);
        }
    }
};

void reset_observations()
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_seeks.clear();
    g_trick_start = {};
    g_eos = 0;
    g_shown = 0;
}

bool engine_ready()
{
    static bool ok = _QOVMF_Init(on_event) == QOVMF_OK;
    return ok;
}

// Plays FILE from SECONDS with a fresh pipeline and the watch attached.
bool start_playing(const char *file, int seconds, Watch *w)
{
    QOVMF_Stop();
    reset_observations();
    if (QOVMF_SetVideoFile(media(file).c_str()) != QOVMF_OK ||
        QOVMF_SetDisplayArea(0, 40, 1280, 720, 0, 1) != QOVMF_OK)
        return false;
    if (QOVMF_PlayAt(seconds) != QOVMF_OK)
        return false;
    return w->attach();
}

// ---- trick play: seeks against their ticks --------------------------------------------------

// Arg 0: the rate; arg 1: where the trick play starts (s). Runs until the end of the stream or
// for 6 s of wall clock.
void BM_TrickSeekTicks(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const int rate = static_cast<int>(state.range(0)), from = static_cast<int>(state.range(1));
    double worst = 0, sum = 0, late_max = 0;
    size_t n = 0, skipped = 0, runs = 0;
    for (auto _ : state) {
        Watch w;
        if (!start_playing("clip60.mp4", from, &w)) {
            state.SkipWithError("playback did not start");
            return;
        }
        sleep_ms(500);
        reset_observations();
        int r = rate > 0 ? QOVMF_FastFoward(rate) : QOVMF_FastRewind(rate);
        if (r != QOVMF_OK) {
            state.SkipWithError("fast request failed");
            return;
        }
        for (int i = 0; i < 60 && !g_eos; i++)
            sleep_ms(100);
        std::vector<Seek> seeks;
        Clock::time_point t0;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            seeks = g_seeks;
            t0 = g_trick_start;
        }
        QOVMF_Stop(); // ends trick play: a rate change, then the stop
        const int64_t step = static_cast<int64_t>(rate) * 500000000LL;
        int64_t last_k = 0;
        for (const Seek &s : seeks) {
            if (s.rate != 1.0 || ms_since(t0, s.at) < 0)
                continue;
            int64_t k = (s.target - seek_param.start) / step - 1;
            if ((s.target - seek_param.start) % step != 0 || k < 1)
                continue; // not a tick's seek
            double err = ms_since(t0, s.at) - 500.0 * static_cast<double>(k);
            worst = std::max(worst, std::fabs(err));
            late_max = std::max(late_max, err);
            sum += err;
            n++;
            skipped += static_cast<size_t>(std::max<int64_t>(0, k - last_k - 1));
            last_k = k;
        }
        runs++;
        state.SetIterationTime(worst / 1000.0);
    }
    if (n == 0) {
        state.SkipWithError("no trick-play seek observed");
        return;
    }
    state.counters["seeks"] = static_cast<double>(n) / static_cast<double>(runs);
    state.counters["skipped_ticks"] = static_cast<double>(skipped) / static_cast<double>(runs);
    state.counters["tick_err_mean_ms"] = sum / static_cast<double>(n);
    state.counters["tick_err_max_ms"] = worst;
}
BENCHMARK(BM_TrickSeekTicks)
    ->ArgNames({"rate", "from"})
    ->Args({2, 10})
    ->Args({4, 10})
    ->Args({8, 1})
    ->Args({-8, 50})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

// ---- pictures drawn during 8x fast forward ----------------------------------------------------

void BM_PicturesPerSecond(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    double normal = 0, fast = 0, seeks_per_s = 0, to_end = 0;
    for (auto _ : state) {
        Watch w;
        if (!start_playing("clip60.mp4", 1, &w)) {
            state.SkipWithError("playback did not start");
            return;
        }
        sleep_ms(500);
        reset_observations();
        Clock::time_point a = Clock::now();
        sleep_ms(2000);
        normal = g_shown / (ms_since(a, Clock::now()) / 1000.0);

        reset_observations();
        Clock::time_point f = Clock::now();
        if (QOVMF_FastFoward(8) != QOVMF_OK) {
            state.SkipWithError("fast forward failed");
            return;
        }
        for (int i = 0; i < 150 && !g_eos; i++)
            sleep_ms(100);
        Clock::time_point end;
        size_t nseeks;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            end = g_eos ? g_eos_at : Clock::now();
            nseeks = g_seeks.size();
        }
        double secs = ms_since(f, end) / 1000.0;
        fast = g_shown / secs;
        seeks_per_s = static_cast<double>(nseeks) / secs;
        to_end = secs;
        QOVMF_Stop();
        state.SetIterationTime(secs);
    }
    state.counters["pictures_per_s_1x"] = normal;
    state.counters["pictures_per_s_8x"] = fast;
    state.counters["seeks_per_s_8x"] = seeks_per_s;
    state.counters["ff8_to_end_s"] = to_end;
}
BENCHMARK(BM_PicturesPerSecond)->UseManualTime()->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond);

// ---- queue holds during normal playback -------------------------------------------------------

// Arg: file index; plays 12 s of clip60.mp4 (or the whole hd1080.mp4) at normal speed. The
// hold counter counts every queue of the process; only the leaky video queue can hold.
// first_hold_s: time from the play request to the first hold (-1: none).
void BM_QueueHolds(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const char *file = state.range(0) == 0 ? "clip60.mp4" : "hd1080.mp4";
    const int secs = state.range(0) == 0 ? 12 : 6;
    guint64 holds = 0;
    guint64 max_video_ns = 0, max_audio_ns = 0;
    double first_hold_s = -1;
    for (auto _ : state) {
        Watch w;
        guint64 before = gst_queue_hold_count();
        Clock::time_point a = Clock::now();
        if (!start_playing(file, 0, &w)) {
            state.SkipWithError("playback did not start");
            return;
        }
        for (int i = 0; i < secs * 10 && !g_eos; i++) {
            guint64 v = 0, au = 0;
            g_object_get(g_qovmf_player.gst_obj.video_queue, "current-level-time", &v, nullptr);
            g_object_get(g_qovmf_player.gst_obj.audio_queue, "current-level-time", &au, nullptr);
            max_video_ns = std::max(max_video_ns, v);
            max_audio_ns = std::max(max_audio_ns, au);
            if (first_hold_s < 0 && gst_queue_hold_count() != before)
                first_hold_s = ms_since(a, Clock::now()) / 1000.0;
            sleep_ms(100);
        }
        holds = gst_queue_hold_count() - before;
        QOVMF_Stop();
        state.SetIterationTime(ms_since(a, Clock::now()) / 1000.0);
    }
    state.SetLabel(file);
    state.counters["holds"] = static_cast<double>(holds);
    state.counters["first_hold_s"] = first_hold_s;
    state.counters["video_queue_max_s"] = static_cast<double>(max_video_ns) / 1e9;
    state.counters["audio_queue_max_s"] = static_cast<double>(max_audio_ns) / 1e9;
}
BENCHMARK(BM_QueueHolds)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The instance's files and IPC names.
} // namespace

int main(int argc, char **argv)
{
    const char *ns = getenv("QOV_NS");
    bool own = !ns || !*ns;
    if (own)
        setenv("QOV_NS", "bench.system", 1);
    std::string name = getenv("QOV_NS");
    if (own)
        qovbench::remove_instance(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QOVMF_Terminate();
    if (own)
        qovbench::remove_instance(name);
    return 0;
}
