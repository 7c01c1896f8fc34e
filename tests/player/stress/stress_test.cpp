// Flushing seeks from every state of the engine: paused, playing, trick play and while the
// video queue holds the demuxer. Worker processes, each in a device instance of its own, drive
// the engine in-process on a 1080p clip with a key picture every 50 frames. A preroll that has
// not completed after a few seconds is stuck (one that completes takes well under a second):
// the worker prints the pipeline's states, its last operations, every thread's stack and the
// last trace lines, and fails.
//
// Settings from the environment: QOV_STRESS_WORKERS (4), QOV_STRESS_SECONDS per worker (110),
// QOV_STRESS_LIMIT_MS (8000), QOV_STRESS_SEED (the time; worker k uses seed + k),
// QOV_STRESS_TRACE (GStreamer categories kept in memory), QOV_STRESS_KEEP (a directory that
// receives the output of failed workers), QOV_STRESS_CLIP_SECONDS (44).
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "framework/gstqueue.h"
#include "tests/player/common/engine.h"
#include "tests/system/common/instance.h"

extern char **environ;

using namespace qovtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int env_int(const char *name, int def)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : def;
}

// ---- tracing: the last lines of the traced categories, kept in memory ------------------------

struct LogRing {
    std::mutex m;
    std::deque<std::string> lines;
    size_t max = 8000;
};
LogRing &ring()
{
    static LogRing r;
    return r;
}

void ring_log(GstDebugCategory *cat, GstDebugLevel level, const gchar *file, const gchar *function, gint line,
              GObject *, GstDebugMessage *message, gpointer)
{
    if (level > gst_debug_category_get_threshold(cat))
        return;
    const char *base = strrchr(file, '/');
    const char *id = gst_debug_message_get_id(message);
    char head[256];
    snprintf(head, sizeof head, "%.6f %p %s %s %s:%d:%s <%s> ", (double)g_get_monotonic_time() / 1e6,
             (void *)g_thread_self(), gst_debug_level_get_name(level), gst_debug_category_get_name(cat),
             base ? base + 1 : file, line, function, id ? id : "");
    std::string s = head;
    s += gst_debug_message_get(message);
    LogRing &r = ring();
    std::lock_guard<std::mutex> g(r.m);
    r.lines.push_back(std::move(s));
    if (r.lines.size() > r.max)
        r.lines.pop_front();
}

const char *kTraced = "vpudec:6,queue_hold:6,videodecoder:5,basesink:5,qtdemux:4,queue_dataflow:5,mfw_isink:5";

// ---- the operation in progress, watched by a second thread --------------------------------

struct Watch {
    std::atomic<int64_t> started_us{0};   // 0: none in progress
    std::atomic<const char *> op{""};
    std::atomic<int> op_limit_ms{0};
    int limit_ms = 8000;
};
Watch &watch()
{
    static Watch w;
    return w;
}

// The last operations, with their results and times.
std::mutex history_lock;
std::deque<std::string> history;
void history_add(const std::string &line)
{
    std::lock_guard<std::mutex> g(history_lock);
    history.push_back(line);
    if (history.size() > 40)
        history.pop_front();
}

const char *state_name(GstState s) { return gst_element_state_get_name(s); }

// What the pipeline is doing, every thread's stack and the last trace lines.
void dump(const char *why)
{
    fprintf(stderr, "==== %s (op \"%s\")\n", why, watch().op.load());
    fprintf(stderr, "engine state %u, pending end %d, queue holds %" G_GUINT64_FORMAT "\n",
            (unsigned)g_qovmf_player.status, (int)g_qovmf_player.pending_end, gst_queue_hold_count());
    if (GstElement *p = g_qovmf_player.gst_obj.pipeline) {
        GstIterator *it = gst_bin_iterate_elements(GST_BIN(p));
        GValue v = G_VALUE_INIT;
        while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
            GstElement *el = GST_ELEMENT(g_value_get_object(&v));
            GstState cur, pend;
            gst_element_get_state(el, &cur, &pend, 0);
            fprintf(stderr, "  %-14s %s -> %s", GST_OBJECT_NAME(el), state_name(cur), state_name(pend));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(el), "current-level-buffers")) {
                guint buffers = 0;
                guint64 t = 0;
                g_object_get(el, "current-level-buffers", &buffers, "current-level-time", &t, NULL);
                fprintf(stderr, "  level %u buffers %.3f s", buffers, (double)t / 1e9);
            }
            fprintf(stderr, "\n");
            g_value_reset(&v);
        }
        g_value_unset(&v);
        gst_iterator_free(it);
        GstState cur, pend;
        gst_element_get_state(p, &cur, &pend, 0);
        fprintf(stderr, "  pipeline       %s -> %s\n", state_name(cur), state_name(pend));
    }
    {
        std::lock_guard<std::mutex> g(history_lock);
        for (auto &h : history)
            fprintf(stderr, "history: %s\n", h.c_str());
    }
    fflush(stderr);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "gdb -p %d -batch -ex 'thread apply all bt' 1>&2 2>/dev/null", (int)getpid());
    if (std::system(cmd) != 0)
        fprintf(stderr, "(no stacks: gdb failed)\n");
    LogRing &r = ring();
    std::lock_guard<std::mutex> g(r.m);
    fprintf(stderr, "==== last %zu trace lines\n", r.lines.size());
    for (auto &l : r.lines)
        fprintf(stderr, "%s\n", l.c_str());
    fprintf(stderr, "==== end\n");
    fflush(stderr);
}

void watchdog()
{
    for (;;) {
        std::this_thread::sleep_for(50ms);
        int64_t s = watch().started_us.load();
        if (s && g_get_monotonic_time() - s > (int64_t)watch().op_limit_ms.load() * 1000) {
            dump("STUCK: preroll past the limit");
            printf("RESULT stuck\n");
            fflush(stdout);
            _exit(3);
        }
    }
}

// ---- the worker ------------------------------------------------------------------------------

// Seeks reaching the display sink's pad: every pipeline seek passes there once.
std::atomic<int> g_seeks{0};
GstElement *g_counted_sink = nullptr;

void count_seeks()
{
    GstElement *sink = g_qovmf_player.gst_obj.video_output;
    if (!sink || sink == g_counted_sink)
        return;
    g_counted_sink = sink;
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      [](GstPad *, GstPadProbeInfo *info, gpointer) {
                          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEEK)
                              g_seeks++;
                          return GST_PAD_PROBE_OK;
                      },
                      nullptr, nullptr);
    gst_object_unref(pad);
}

struct Tally {
    int count = 0;
    double max_ms = 0;
    double sum_ms = 0;
};

class Worker {
public:
    explicit Worker(unsigned seed) : rng_(seed) {}

    std::map<std::string, Tally> tally;
    std::vector<std::string> failures;

    int rand_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Runs one operation that waits for a preroll (or a state change) under the watchdog.
    // EVENTS_FROM: the events that count as "during" the command start there (trick play can
    // end the stream before the command that leaves it).
    void timed(const char *name, const std::function<int()> &op, int limit_ms = 0, size_t events_from = SIZE_MAX)
    {
        watch().op = name;
        watch().op_limit_ms = limit_ms ? limit_ms : watch().limit_ms;
        size_t events = std::min(events_from, event_codes().size());
        int64_t t0 = g_get_monotonic_time();
        watch().started_us = t0;
        int r = op();
        watch().started_us = 0;
        double ms = (double)(g_get_monotonic_time() - t0) / 1000.0;
        Tally &t = tally[name];
        t.count++;
        t.sum_ms += ms;
        t.max_ms = std::max(t.max_ms, ms);
        // An end of the stream reached by trick play while the command ran makes it fail, as
        // the engine has it; anything else is a failure of the run.
        std::vector<int> ev = event_codes();
        bool ended = false;
        for (size_t i = events; i < ev.size(); i++) {
            if (ev[i] == QOVMF_EVENT_ERROR && failures.size() < 20)
                failures.push_back(std::string("error event during ") + name);
            ended = ended || ev[i] == QOVMF_EVENT_EOS;
        }
        char line[160];
        snprintf(line, sizeof line, "%.3f %s -> %d in %.1f ms, state %u%s", (double)t0 / 1e6, name, r, ms,
                 (unsigned)engine_state(), ended ? ", end of stream" : "");
        history_add(line);
        if (r != QOVMF_OK && !ended && failures.size() < 20)
            failures.push_back(std::string(name) + " returned " + std::to_string(r));
    }

    int seconds() { return rand_int(0, duration_s_ - 2); }

    void ensure(uint8_t want)
    {
        uint8_t s = engine_state();
        if (s == want)
            return;
        if (want == QOVMF_STATUS_PAUSE) {
            if (s == QOVMF_STATUS_STOP)
                timed("play at (from stopped)", [&] { return QOVMF_PlayAt(seconds()); });
            timed("pause", [] { return QOVMF_Pause(); });
        } else {
            timed("play", [] { return QOVMF_Play(); });
        }
    }

    // Flushing seeks straight on the pipeline, as the trick-play thread makes them, some of them
    // before the previous preroll completed; then the state wait with the limit.
    void seek_burst()
    {
        static const GstSeekFlags kFlags[] = {
            GST_SEEK_FLAG_FLUSH, (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
            (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE)};
        int n = rand_int(1, 4);
        timed("seek burst", [&] {
            qovmf_player *p = &g_qovmf_player;
            pthread_mutex_lock(&p->lock);
            GstElement *pipeline = p->gst_obj.pipeline;
            bool ok = pipeline != nullptr;
            for (int i = 0; ok && i < n; i++) {
                ok = gst_element_seek_simple(pipeline, GST_FORMAT_TIME, kFlags[rand_int(0, 2)],
                                             (gint64)rand_int(0, (duration_s_ - 2) * 10) * GST_SECOND / 10);
                if (i + 1 < n)
                    std::this_thread::sleep_for(std::chrono::milliseconds(rand_int(0, 120)));
            }
            GstStateChangeReturn r = ok ? gst_element_get_state(pipeline, nullptr, nullptr,
                                                                (GstClockTime)watch().limit_ms * GST_MSECOND * 2)
                                        : GST_STATE_CHANGE_FAILURE;
            pthread_mutex_unlock(&p->lock);
            return r == GST_STATE_CHANGE_SUCCESS ? QOVMF_OK : QOVMF_ERR_FAILED;
        });
    }

    // Waits until the video queue holds the demuxer (at most 600 ms).
    void wait_for_hold()
    {
        guint64 h = gst_queue_hold_count();
        for (int i = 0; i < 600 && gst_queue_hold_count() == h; i++)
            std::this_thread::sleep_for(1ms);
        if (gst_queue_hold_count() != h)
            holds_seen_++;
    }

    void step()
    {
        int kind = rand_int(0, 6);
        switch (kind) {
        case 0: // the case reported: play at a time from paused
            ensure(QOVMF_STATUS_PAUSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(rand_int(0, 300)));
            timed("play at from paused", [&] { return QOVMF_PlayAt(seconds()); });
            break;
        case 1: // flushing seeks while playing
            ensure(QOVMF_STATUS_PLAY);
            std::this_thread::sleep_for(std::chrono::milliseconds(rand_int(0, 400)));
            seek_burst();
            break;
        case 2: { // trick play, then back to play or pause
            if (engine_state() != QOVMF_STATUS_PLAY && engine_state() != QOVMF_STATUS_PAUSE)
                ensure(QOVMF_STATUS_PLAY);
            int rate = std::array<int, 6>{2, 4, 8, -2, -4, -8}[(size_t)rand_int(0, 5)];
            size_t events = event_codes().size();
            timed("trick start", [&] { return rate > 0 ? QOVMF_FastFoward(rate) : QOVMF_FastRewind(rate); });
            std::this_thread::sleep_for(std::chrono::milliseconds(rand_int(100, 1300)));
            if (rand_int(0, 1))
                timed("play after trick", [] { return QOVMF_Play(); }, 0, events);
            else
                timed("pause after trick", [] { return QOVMF_Pause(); }, 0, events);
            break;
        }
        case 3: // during the hold of the full video queue, paused
            ensure(QOVMF_STATUS_PAUSE);
            wait_for_hold();
            timed("play at during hold", [&] { return QOVMF_PlayAt(seconds()); });
            break;
        case 4:
            ensure(rand_int(0, 1) ? QOVMF_STATUS_PAUSE : QOVMF_STATUS_PLAY);
            if (rand_int(0, 1))
                wait_for_hold();
            seek_burst();
            break;
        case 5:
            ensure(QOVMF_STATUS_PLAY);
            timed("pause", [] { return QOVMF_Pause(); });
            break;
        default:
            ensure(QOVMF_STATUS_PAUSE);
            timed("play", [] { return QOVMF_Play(); });
            break;
        }
    }

    void run(const std::string &clip, int seconds_budget)
    {
        ASSERT_EQ(QOVMF_SetVideoFile(clip.c_str()), QOVMF_OK);
        // The first build prerolls once to read the duration: a longer limit.
        timed("first play", [] { return QOVMF_Play(); }, 30000);
        count_seeks();
        duration_s_ = (int)(g_qovmf_player.duration / GST_SECOND);
        ASSERT_GE(duration_s_, 10);
        auto end = Clock::now() + std::chrono::seconds(seconds_budget);
        while (Clock::now() < end && failures.empty()) {
            step();
            count_seeks(); // a failed build makes a new pipeline
        }
        timed("stop", [] { return QOVMF_Stop(); });
    }

    int holds_seen() const { return holds_seen_; }

private:
    std::mt19937 rng_;
    int duration_s_ = 0;
    int holds_seen_ = 0;
};

} // namespace

// One worker: runs when the parent test below started this program with the clip to use.
TEST(PlayerStressWorker, Run)
{
    const char *clip = getenv("QOV_STRESS_CLIP");
    if (!clip)
        GTEST_SKIP() << "started by PlayerStress only";
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    watch().limit_ms = env_int("QOV_STRESS_LIMIT_MS", 8000);
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(ring_log, nullptr, nullptr);
    const char *traced = getenv("QOV_STRESS_TRACE");
    gst_debug_set_threshold_from_string(traced ? traced : kTraced, TRUE);
    std::thread(watchdog).detach();

    engine_reset();
    Worker w((unsigned)env_int("QOV_STRESS_SEED", 1));
    w.run(clip, env_int("QOV_STRESS_SECONDS", 60));
    int ops = 0;
    for (auto &[name, t] : w.tally) {
        printf("op %-24s %5d  mean %7.1f ms  max %7.1f ms\n", name.c_str(), t.count, t.sum_ms / t.count, t.max_ms);
        ops += t.count;
    }
    printf("RESULT ops %d seeks %d holds-before-seek %d queue-holds %" G_GUINT64_FORMAT " failures %zu\n", ops,
           g_seeks.load(), w.holds_seen(), gst_queue_hold_count(), w.failures.size());
    for (auto &f : w.failures)
        printf("failure: %s\n", f.c_str());

    fflush(stdout);
    if (!w.failures.empty())
        dump("FAILED: an operation failed");
    EXPECT_TRUE(w.failures.empty());
    engine_reset();
}

namespace {

struct Cleanup {
    std::string dir, runtime;
    std::vector<std::string> instances;
    std::vector<pid_t> pids;
    ~Cleanup()
    {
        for (pid_t p : pids) {
            if (p > 0 && waitpid(p, nullptr, WNOHANG) == 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
        for (auto &ns : instances)
            qovsys::remove_instance(runtime, ns);
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

} // namespace

TEST(PlayerStress, EverySeekPrerollsInTime)
{
    if (getenv("QOV_STRESS_CLIP"))
        GTEST_SKIP() << "a worker";
    QOV_NEED_ELEMENTS(true);
    Cleanup c;
    c.dir = make_tmpdir("qovstress");
    c.runtime = qovhost::runtime_root();
    const char *base = getenv("QOV_NS");
    const std::string ns = std::string(base && *base ? base : "t.stress") + "." + std::to_string(getpid());

    // 1080p, 25 fps, a key picture every 50 frames, as the clip of the report.
    const int clip_s = env_int("QOV_STRESS_CLIP_SECONDS", 44);
    const std::string clip = c.dir + "/hd-gop50.mp4";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=1920x1080:rate=25:duration=" +
                      std::to_string(clip_s) + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                      std::to_string(clip_s) +
                      " -c:v libx264 -preset ultrafast -threads 2 -pix_fmt yuv420p -g 50 -keyint_min 50"
                      " -sc_threshold 0 -bf 0 -c:a aac -b:a 96k -ac 2 -movflags +faststart -shortest '" +
                      clip + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg could not make the clip";

    const int workers = env_int("QOV_STRESS_WORKERS", 4);
    const int budget = env_int("QOV_STRESS_SECONDS", 110);
    const int seed = env_int("QOV_STRESS_SEED", (int)time(nullptr));
    printf("seed %d, %d workers, %d s each\n", seed, workers, budget);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int k = 0; k < workers; k++) {
        std::string wns = ns + ".w" + std::to_string(k);
        c.instances.push_back(wns);
        std::vector<std::string> env;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "QOV_NS=", 7) != 0)
                env.emplace_back(*e);
        env.push_back("QOV_NS=" + wns);
        env.push_back("QOV_STRESS_CLIP=" + clip);
        env.push_back("QOV_STRESS_SEED=" + std::to_string(seed + k));
        env.push_back("QOV_STRESS_SECONDS=" + std::to_string(budget));
        std::vector<std::string> args{self, "--gtest_filter=PlayerStressWorker.Run"};
        std::vector<char *> a, e;
        for (auto &s : args)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (auto &s : env)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        std::string out = c.dir + "/worker" + std::to_string(k) + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        c.pids.push_back(pid);
    }
    for (int k = 0; k < workers; k++) {
        int st = 0;
        waitpid(c.pids[(size_t)k], &st, 0);
        c.pids[(size_t)k] = -1;
        std::string out = slurp(c.dir + "/worker" + std::to_string(k) + ".out");
        // A worker that ran: exit status 0 and a fair number of seeks made.
        int ops = 0, seeks = 0;
        size_t at = out.find("RESULT ops");
        bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && at != std::string::npos &&
                  sscanf(out.c_str() + at, "RESULT ops %d seeks %d", &ops, &seeks) == 2 && seeks >= 50;
        // The summary lines of a worker; its whole output when it failed.
        std::string summary;
        for (size_t pos = 0; pos < out.size();) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.starts_with("op ") || line.starts_with("RESULT") || line.starts_with("failure"))
                summary += line + "\n";
            pos = nl == std::string::npos ? out.size() : nl + 1;
        }
        printf("worker %d (status %d):\n%s", k, st, summary.c_str());
        EXPECT_TRUE(ok) << "worker " << k << " failed:\n" << out;
        if (!ok && getenv("QOV_STRESS_KEEP")) {
            std::string keep = std::string(getenv("QOV_STRESS_KEEP")) + "/worker" + std::to_string(k) + ".out";
            std::filesystem::copy_file(c.dir + "/worker" + std::to_string(k) + ".out", keep,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
}
