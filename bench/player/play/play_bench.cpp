// Play of a new file: time to the first picture on the screen, taken apart (fixed mutes, the
// build's preroll, the play's preroll, drawing), paired with two prerolls of the same file by the
// stock pipeline (a helper process of plain GStreamer), and to the first sound written to the
// driver. A 3840 x 2160 clip in real time: pictures drawn against pictures decoded.
// Trick play: seek times against the 0.5 s ticks, and pictures reaching the display sink per
// second during 8x fast forward. Run with QOV_NS set to a device instance of its own.
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "platform/display/display_state.h"
#include "platform/snd/snd_host.h"
#include "player/qovmf_qovplay.h"
#include "tk/tkse.h"
#include "bench/common/stats.h"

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
// The benchmark clips are made on first use.
bool have_media(const char *name)
{
    struct stat st{};
    if (stat(media(name).c_str(), &st) == 0 && st.st_size > 0)
        return true;
    const std::string cmd = std::string(QOV_MAKE_MEDIA) + " " + QOV_MEDIA_DIR + " --bench";
    printf("making the benchmark clips: %s\n", cmd.c_str());
    fflush(stdout);
    return system(cmd.c_str()) == 0 && stat(media(name).c_str(), &st) == 0 && st.st_size > 0;
}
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

// Pictures entering the decoder, and the end of the stream at the display sink.
std::atomic<long> decoded_in{0};
std::atomic<bool> sink_eos{false};

// Counted from the latest stream start: the play's, not the build's preroll.
GstPadProbeReturn count_from_stream_start(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    auto *n = static_cast<std::atomic<long> *>(counter);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        (*n)++;
    else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START)
        *n = 0;
    return GST_PAD_PROBE_OK;
}
std::atomic<long> queued_in{0}; // the clip's pictures, as the demuxer gives them to the video queue

GstPadProbeReturn on_sink_event(GstPad *, GstPadProbeInfo *info, gpointer)
{
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
        sink_eos = true;
    return GST_PAD_PROBE_OK;
}

// Every display sink the engine builds gets a buffer probe on its input, every decoder one that
// counts its input.
gboolean on_element_added(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    if (n < 2)
        return TRUE;
    GstElement *el = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory *f = gst_element_get_factory(el);
    const std::string name = f ? GST_OBJECT_NAME(f) : "";
    if (name == "mfw_isink") {
        GstPad *pad = gst_element_get_static_pad(el, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_video_buffer, nullptr, nullptr);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_sink_event, nullptr, nullptr);
        gst_object_unref(pad);
    } else if (name == "vpudec" || (name == "queue" && std::string(GST_OBJECT_NAME(el)) == "video_queue")) {
        GstPad *pad = gst_element_get_static_pad(el, "sink");
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          count_from_stream_start, name == "vpudec" ? &decoded_in : &queued_in, nullptr);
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

// ---- pictures drawn: the IPU tasks of the display devices -----------------------------------
uint32_t ipu_tasks()
{
    qovdisplay::DisplayShared *s = qovdisplay::shared();
    if (!s)
        return 0;
    return __atomic_load_n(&s->ipu[0].tasks, __ATOMIC_RELAXED) + __atomic_load_n(&s->ipu[1].tasks, __ATOMIC_RELAXED);
}

// ---- the stock pipeline's preroll, in a process of its own (plain GStreamer) ---------------
struct Stock {
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;

    bool start()
    {
        if (pid > 0)
            return true;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char *argv[] = {const_cast<char *>(QOV_STOCK_PREROLL), nullptr};
        int r = posix_spawn(&pid, QOV_STOCK_PREROLL, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (r != 0) {
            pid = -1;
            close(in[1]);
            close(out[0]);
            return false;
        }
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return to && from;
    }
    double preroll(const std::string &file)
    {
        double ms = -1;
        if (!start() || fprintf(to, "%s\n", file.c_str()) < 0 || fflush(to) != 0 || fscanf(from, "%lf", &ms) != 1)
            return -1;
        return ms;
    }
    ~Stock()
    {
        if (to)
            fclose(to); // end of input ends the helper
        if (from)
            fclose(from);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

void print_load(const char *when)
{
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) == 3)
        printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

const char *kPlayFiles[] = {"clip10.mp4", "real1080.mp4"};

// Play of a new file to its first picture on the screen (the IPU task that draws it into the
// frame buffer), taken apart: the fixed mutes, the build's preroll, the play's preroll, the
// drawing; paired in each round with two prerolls of the same file by the stock pipeline.
void BM_PlayNewFile(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const std::string file = media(kPlayFiles[state.range(0)]);
    if (!have_media(kPlayFiles[state.range(0)])) {
        state.SkipWithError("no benchmark clip (scripts/make-media --bench)");
        return;
    }
    Stock stock;
    const int rounds = 9;
    std::vector<double> total, mutes, pre1, pre2, draw, stock_pre, ratio, ours;
    print_load("before");
    for (auto _ : state) {
        for (int round = -1; round < rounds; round++) { // round -1 warms both sides up
            double st[2];
            for (double &v : st)
                v = stock.preroll(file);
            if (st[0] < 0 || st[1] < 0) {
                state.SkipWithError("stock preroll failed");
                return;
            }
            QOVMF_Stop();
            QOVMF_SetVideoFile(file.c_str()); // a new file: the play rebuilds
            QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0);
            video_in.clear();
            sleeps.clear();

            std::atomic<bool> stop{false};
            Clock::time_point first_audio{}, on_screen{};
            const uint32_t tasks0 = ipu_tasks();
            // The driver's count restarts with each installation of the hardware parameters (the
            // build's preroll): the first audio is the first count above 0 after that.
            std::thread poll([&] {
                bool reset = false;
                while (!stop && (first_audio == Clock::time_point{} || on_screen == Clock::time_point{})) {
                    if (on_screen == Clock::time_point{} && ipu_tasks() != tasks0)
                        on_screen = Clock::now();
                    uint64_t w = qovhost::snd::stats().written;
                    if (w == 0)
                        reset = true;
                    else if (reset && first_audio == Clock::time_point{})
                        first_audio = Clock::now();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            Clock::time_point t0 = Clock::now();
            counting = true;
            int r = QOVMF_Play();
            counting = false;
            Clock::time_point end = Clock::now() + std::chrono::seconds(5);
            while ((first_audio == Clock::time_point{} || on_screen == Clock::time_point{}) && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop = true;
            poll.join();
            auto arrivals = video_in.get();
            auto built = std::find_if(arrivals.begin(), arrivals.end(), [](auto &a) { return !a.second; });
            auto played = std::find_if(arrivals.begin(), arrivals.end(), [](auto &a) { return a.second; });
            if (r != QOVMF_OK || built == arrivals.end() || played == arrivals.end() ||
                first_audio == Clock::time_point{} || on_screen == Clock::time_point{}) {
                state.SkipWithError("play did not bring a picture on the screen and sound");
                return;
            }
            double mute_before[2] = {0, 0}, mute_all = 0; // before the build's and the play's first buffer
            for (const Sleep &s : sleeps) {
                if (s.ms != 50 || s.end > on_screen)
                    continue;
                mute_all += s.ms;
                if (s.end <= built->first)
                    mute_before[0] += s.ms;
                else if (s.end <= played->first)
                    mute_before[1] += s.ms;
            }
            if (round < 0)
                continue;
            total.push_back(ms_between(t0, on_screen));
            mutes.push_back(mute_all);
            pre1.push_back(ms_between(t0, built->first) - mute_before[0]);
            pre2.push_back(ms_between(built->first, played->first) - mute_before[1]);
            draw.push_back(ms_between(played->first, on_screen));
            stock_pre.push_back(st[0]);
            stock_pre.push_back(st[1]);
            ratio.push_back(total.back() / (mute_all + st[0] + st[1]));
            ours.push_back(total.back() - mute_all - st[0] - st[1]);
        }
    }
    QOVMF_Stop();
    print_load("after");
    printf("%s: Play to the first picture on the screen, %d rounds, ms (min / median / max)\n", kPlayFiles[state.range(0)],
           rounds);
    auto row = [](const char *name, const std::vector<double> &v) {
        qovbench::Stats s = qovbench::stats(v);
        printf("  %-44s %8.2f %8.2f %8.2f\n", name, s.min, s.median, s.max);
    };
    row("Play to picture on screen", total);
    row("  fixed mutes", mutes);
    row("  build: preroll (no mutes)", pre1);
    row("  play: READY, preroll (no mutes)", pre2);
    row("  first buffer at the sink to screen", draw);
    row("stock preroll (two per round)", stock_pre);
    row("ours beyond mutes + two stock prerolls", ours);
    row("ratio: ours / (mutes + two stock prerolls)", ratio);
    fflush(stdout);
    qovbench::Stats t = qovbench::stats(total), q = qovbench::stats(ratio);
    state.SetIterationTime(t.median / 1000.0);
    state.counters["on_screen_ms"] = t.median;
    state.counters["ratio_to_stock"] = q.median;
    state.SetLabel(kPlayFiles[state.range(0)]);
}
BENCHMARK(BM_PlayNewFile)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 3840 x 2160 clip played in real time to its end: pictures drawn (IPU tasks) against the
// clip's pictures as the demuxer hands them to the video queue in the play (since its stream
// start; not the build's preroll).
void BM_Play4K(benchmark::State &state)
{
    if (!engine_ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    if (!have_media("uhd2160.mp4")) {
        state.SkipWithError("no benchmark clip (scripts/make-media --bench)");
        return;
    }
    const std::string file = media("uhd2160.mp4");
    std::vector<double> share;
    print_load("before");
    for (auto _ : state) {
        QOVMF_Stop();
        QOVMF_SetVideoFile(file.c_str());
        QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0);
        decoded_in = 0;
        queued_in = 0;
        sink_eos = false;
        video_in.clear();
        const uint32_t tasks0 = ipu_tasks();
        Clock::time_point t0 = Clock::now();
        if (QOVMF_Play() != QOVMF_OK) {
            state.SkipWithError("play failed");
            return;
        }
        Clock::time_point end = Clock::now() + std::chrono::seconds(60);
        while (!sink_eos && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double secs = ms_between(t0, Clock::now()) / 1000.0;
        const uint32_t drawn = ipu_tasks() - tasks0;
        const long in = queued_in, decoded = decoded_in;
        QOVMF_Stop();
        if (!sink_eos || in <= 0) {
            state.SkipWithError("the clip did not play to its end");
            return;
        }
        const auto arrivals = video_in.get();
        const auto at_sink = std::count_if(arrivals.begin(), arrivals.end(), [](auto &a) { return a.second; });
        printf("uhd2160.mp4: %u of %ld pictures drawn in %.1f s (%ld entered the decoder, %ld reached the sink)\n",
               drawn, in, secs, decoded, static_cast<long>(at_sink));
        share.push_back(static_cast<double>(drawn) / static_cast<double>(in));
        state.SetIterationTime(secs);
    }
    print_load("after");
    qovbench::Stats s = qovbench::stats(share);
    printf("uhd2160.mp4: pictures drawn / pictures of the clip (min / median / max): %.3f %.3f %.3f (goal 1)\n", s.min,
           s.median, s.max);
    state.counters["drawn_share"] = s.median;
}
BENCHMARK(BM_Play4K)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
