// Play of a new file: time to the first frame at the display sink and to the first sound
// written to the driver, with the share of the engine's fixed waits (mute pauses, state polls).
// Trick play: seek times against the 0.5 s ticks, and pictures reaching the display sink per
// second during 8x fast forward. Run with QOV_NS set to a device instance of its own.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "platform/snd/snd_host.h"
#include "player/qovmf_qovplay.h"
#include "tk/tkse.h"

using Clock = std::chrono::steady_clock;

// ---- the engine's sleeps, on the calling (command) thread -----------------------------------
extern "C" ER __real_tkse_dly_tsk(W ms);
namespace {
thread_local bool counting = false;
struct Sleep {
    Clock::time_point end;
    int ms;
};
std::vector<Sleep> sleeps;
}
extern "C" ER __wrap_tkse_dly_tsk(W ms)
{
    ER r = __real_tkse_dly_tsk(ms);
    if (counting)
        sleeps.push_back({Clock::now(), ms});
    return r;
}

namespace {

std::string media(const char *name) { return std::string(QOV_MEDIA_DIR) + "/" + name; }
double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Buffers reaching the display sink, with whether the pipeline was headed for PLAYING.
struct Arrivals {
    std::mutex m;
    std::vector<std::pair<Clock::time_point, bool>> at;
    void clear() { std::lock_guard<std::mutex> g(m); at.clear(); }
    std::vector<std::pair<Clock::time_point, bool>> get() { std::lock_guard<std::mutex> g(m); return at; }
} video_in;

GstPadProbeReturn on_video_buffer(GstPad *pad, GstPadProbeInfo *, gpointer)
{
    GstElement *pipeline = g_qovmf_player.gst_obj.pipeline;
    bool playing = pipeline && GST_STATE_TARGET(pipeline) == GST_STATE_PLAYING;
    std::lock_guard<std::mutex> g(video_in.m);
    video_in.at.emplace_back(Clock::now(), playing);
    return GST_PAD_PROBE_OK;
}

// Every display sink the engine builds gets a buffer probe on its input.
gboolean on_element_added(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    if (n < 2)
        return TRUE;
    GstElement *el = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory *f = gst_element_get_factory(el);
    if (f && std::string(GST_OBJECT_NAME(f)) == "mfw_isink") {
        GstPad *pad = gst_element_get_static_pad(el, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_video_buffer, nullptr, nullptr);
        gst_object_unref(pad);
    }
    return TRUE;
}

bool engine_ready()
{
    static bool ok = [] {
        if (_QOVMF_Init(nullptr) != QOVMF_OK)
            return false;
        g_signal_add_emission_hook(g_signal_lookup("element-added", GST_TYPE_BIN), 0, on_element_added, nullptr,
                                   nullptr);
        return true;
    }();
    return ok;
}

void BM_PlayNewFile(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const std::string file = media("clip10.mp4");
    double sum_audio = 0, sum_shown = 0, sum_first = 0, sum_waits = 0, sum_mute = 0, sum_poll = 0;
    for (auto _ : state) {
        QOVMF_Stop();
        QOVMF_SetVideoFile(file.c_str());   // a new file: the play rebuilds
        QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0);
        video_in.clear();
        sleeps.clear();

        std::atomic<bool> stop{false};
        Clock::time_point first_audio{};
        // The driver's count restarts with each installation of the hardware parameters (the
        // build's preroll): the first audio is the first count above 0 after that.
        std::thread poll([&] {
            bool reset = false;
            while (!stop && first_audio == Clock::time_point{}) {
                uint64_t w = qovhost::snd::stats().written;
                if (w == 0)
                    reset = true;
                else if (reset)
                    first_audio = Clock::now();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        Clock::time_point t0 = Clock::now();
        counting = true;
        int r = QOVMF_Play();
        counting = false;
        Clock::time_point end = Clock::now() + std::chrono::seconds(3);
        while (first_audio == Clock::time_point{} && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        poll.join();
        auto arrivals = video_in.get();
        auto shown = std::find_if(arrivals.begin(), arrivals.end(), [](auto &a) { return a.second; });
        if (r != QOVMF_OK || arrivals.empty() || shown == arrivals.end() || first_audio == Clock::time_point{}) {
            state.SkipWithError("play did not bring a frame and sound");
            return;
        }
        double shown_ms = ms_between(t0, shown->first);
        double audio_ms = ms_between(t0, first_audio);
        double waits = 0, mute = 0, polls = 0;
        for (const Sleep &s : sleeps) {
            if (s.end <= shown->first) {
                waits += s.ms;
                (s.ms == 50 ? mute : polls) += s.ms;
            }
        }
        state.SetIterationTime(shown_ms / 1000.0);
        sum_first += ms_between(t0, arrivals.front().first);
        sum_shown += shown_ms;
        sum_audio += audio_ms;
        sum_waits += waits;
        sum_mute += mute;
        sum_poll += polls;
    }
    double n = (double)state.iterations();
    state.counters["first_buffer_ms"] = sum_first / n;
    state.counters["first_frame_ms"] = sum_shown / n;
    state.counters["first_audio_ms"] = sum_audio / n;
    state.counters["fixed_waits_ms"] = sum_waits / n;
    state.counters["mute_waits_ms"] = sum_mute / n;
    state.counters["poll_waits_ms"] = sum_poll / n;
    state.counters["fixed_share"] = sum_waits / sum_shown;
    QOVMF_Stop();
}
BENCHMARK(BM_PlayNewFile)->UseManualTime()->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Seeks reaching the sinks during trick play: the pipeline gives each seek to both sinks one
// after the other, so the first arrival of a seek (by its sequence number) is when it was made.
struct Seeks {
    std::mutex m;
    std::vector<std::pair<Clock::time_point, guint32>> at;
} seeks;

GstPadProbeReturn on_seek(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_SEEK) {
        guint32 seq = gst_event_get_seqnum(ev);
        std::lock_guard<std::mutex> g(seeks.m);
        for (auto &a : seeks.at)
            if (a.second == seq)
                return GST_PAD_PROBE_OK;
        seeks.at.emplace_back(Clock::now(), seq);
    }
    return GST_PAD_PROBE_OK;
}

void BM_TrickPlay(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const std::string file = media("clip60.mp4");
    double worst = 0, pictures = 0, runs = 0;
    for (auto _ : state) {
        QOVMF_Stop();
        QOVMF_SetVideoFile(file.c_str());
        QOVMF_PlayAt(0);
        GstPad *pads[2] = {gst_element_get_static_pad(g_qovmf_player.gst_obj.audio_output, "sink"),
                           gst_element_get_static_pad(g_qovmf_player.gst_obj.video_output, "sink")};
        gulong ids[2];
        for (int k = 0; k < 2; k++)
            ids[k] = gst_pad_add_probe(pads[k], GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_seek, nullptr, nullptr);
        seeks.at.clear();
        video_in.clear();

        // 2x for 4 s: each seek against the first one and the 0.5 s schedule.
        QOVMF_FastFoward(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(4100));
        QOVMF_Pause();
        std::vector<std::pair<Clock::time_point, guint32>> s;
        {
            std::lock_guard<std::mutex> g(seeks.m);
            s = seeks.at;
        }
        if (s.size() < 4) {
            state.SkipWithError("too few seeks");
            return;
        }
        s.pop_back();   // the normal-speed seek of the pause
        for (size_t j = 0; j < s.size(); j++)
            worst = std::max(worst, std::fabs(ms_between(s[0].first, s[j].first) - 500.0 * (double)j));

        // 8x: pictures reaching the display sink per second, over 3 s.
        QOVMF_PlayAt(0);
        QOVMF_FastFoward(8);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        video_in.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        pictures += (double)video_in.get().size() / 3.0;
        QOVMF_Stop();
        for (int k = 0; k < 2; k++) {
            gst_pad_remove_probe(pads[k], ids[k]);
            gst_object_unref(pads[k]);
        }
        runs++;
        state.SetIterationTime(worst / 1000.0);
    }
    state.counters["tick_error_max_ms"] = worst;
    state.counters["pictures_per_s_8x"] = pictures / runs;
}
BENCHMARK(BM_TrickPlay)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
