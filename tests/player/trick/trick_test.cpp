// Trick play: the seeks of the trick-play thread against the wall clock, leaving trick play,
// ends of the stream at either end and failed seeks.
#include <cmath>

#include <gtest/gtest.h>

#include "tests/player/common/engine.h"

using namespace qovtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One seek event as the audio sink's pad saw it, with GStreamer's nanoseconds turned into seconds
// so that tests can compare targets directly with clip positions.
struct Seek {
    double at;        // seconds after the trick request began
    double rate;
    GstSeekFlags flags;
    double start;     // seconds
    double stop;      // seconds, -1 when none
};

// Seeks reaching the audio sink's pad (every pipeline seek passes there once).
struct SeekLog {
    // Guards seeks and t0: the probe adds entries from whichever thread sends the seek, usually
    // the trick-play thread, while the test thread reads and restarts the log.
    std::mutex m;
    std::vector<Seek> seeks;
    Clock::time_point t0 = Clock::now();
    gulong probe = 0;
    GstPad *pad = nullptr;

    // Needs a built pipeline, since the audio sink element is looked up here. The pad reference is
    // kept until the destructor, which needs it to remove the probe.
    void attach()
    {
        pad = gst_element_get_static_pad(g_qovmf_player.gst_obj.audio_output, "sink");
        probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                  [](GstPad *, GstPadProbeInfo *info, gpointer d) {
                                      GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
                                      if (GST_EVENT_TYPE(ev) == GST_EVENT_SEEK)
                                          static_cast<SeekLog *>(d)->add(ev);
                                      // Letting the event pass keeps the log a pure observer;
                                      // dropping it here would change the seek under test.
                                      return GST_PAD_PROBE_OK;
                                  },
                                  this, nullptr);
    }
    ~SeekLog()
    {
        // The log is a fixture member, so this runs after TearDown has reset the engine; the
        // reference held on the pad keeps it valid until then. The pad is still null when a test
        // was skipped before attach().
        if (pad) {
            gst_pad_remove_probe(pad, probe);
            gst_object_unref(pad);
        }
    }
    void add(GstEvent *ev)
    {
        gdouble rate;
        GstFormat fmt;
        GstSeekFlags flags;
        GstSeekType st, sp;
        gint64 start, stop;
        gst_event_parse_seek(ev, &rate, &fmt, &flags, &st, &start, &sp, &stop);
        std::lock_guard<std::mutex> g(m);
        seeks.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), rate, flags,
                         start / 1e9, sp == GST_SEEK_TYPE_NONE ? -1.0 : stop / 1e9});
    }
    // Entries and time origin change under one lock, so a seek arriving meanwhile is not stored
    // with a time from the old origin.
    void restart() { std::lock_guard<std::mutex> g(m); seeks.clear(); t0 = Clock::now(); }
    std::vector<Seek> get() { std::lock_guard<std::mutex> g(m); return seeks; }
    // N counts the seeks logged since restart(), not new ones from the time of the call; to wait
    // for further seeks, add the size seen before. Polling through get() holds the lock just for
    // the copy, so the probe is hardly delayed.
    bool wait(size_t n, std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (get().size() >= n)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<double> targets()
    {
        std::vector<double> t;
        for (auto &s : get())
            t.push_back(s.start);
        return t;
    }
};

// Flushing drops queued data so the jump shows at once, and the key-unit flag lets the decoder
// resume at a key picture instead of decoding up to the exact target.
constexpr GstSeekFlags kTrickFlags = (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);

class PlayerTrick : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_reset();
        std::string m = missing_elements(true);
        if (!m.empty())
            GTEST_SKIP() << "pipeline elements not in this build:" << m;
    }
    void TearDown() override { engine_reset(); }

    // Plays clip60.mp4 from START seconds, pauses exactly there and attaches the seek log.
    void play_from(int start)
    {
        ASSERT_EQ(QOVMF_SetVideoFile(media("clip60.mp4").c_str()), QOVMF_OK);
        ASSERT_EQ(QOVMF_PlayAt(start), QOVMF_OK);
        ASSERT_EQ(QOVMF_Pause(), QOVMF_OK);
        qovmf_player *p = &g_qovmf_player;
        // The pipeline is used directly here, behind the API's back, so the engine's own lock has
        // to be held.
        pthread_mutex_lock(&p->lock);
        // The clip ran on between PlayAt and Pause. The accurate seek takes that drift away,
        // because expect_timeline compares targets with START for equality.
        ASSERT_TRUE(gst_element_seek_simple(p->gst_obj.pipeline, GST_FORMAT_TIME,
                                            (GstSeekFlags)(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                            start * GST_SECOND));
        // A flushing seek completes asynchronously; this waits, up to 5 s, for the paused pipeline
        // to settle at the new position before trick play reads it.
        gst_element_get_state(p->gst_obj.pipeline, nullptr, nullptr, 5 * GST_SECOND);
        pthread_mutex_unlock(&p->lock);
        // Attached after the positioning seek so that the log holds nothing but what the test
        // itself causes.
        log.attach();
        log.restart();
    }
    int seek_mode() { return int_prop(g_qovmf_player.gst_obj.vpu_decoder, "seek_mode"); }
    double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

    SeekLog log;
};

// The seeks of one trick-play run from START seconds at RATE: the tick at k x 0.5 s of wall clock
// seeks to start + (k + 1) x rate x 0.5 s. The first tick is at 0.5 s, or at once when the
// thread's first pass found no time elapsed; ticks follow every 0.5 s.
void expect_timeline(const std::vector<Seek> &s, double start, int rate, size_t count)
{
    // COUNT must be at least 1, as s[0] is read below.
    ASSERT_GE(s.size(), count);
    const double step = rate * 0.5;
    // Derives the first tick from the first target. From 10 s at rate 2 the step is 1 s: a first
    // seek to 11 gives k0 = 0, one to 12 gives k0 = 1. With a negative rate both difference and
    // step are negative, so the same formula holds.
    const long k0 = std::lround((s[0].start - start) / step) - 1;
    EXPECT_TRUE(k0 == 0 || k0 == 1) << "first seek to " << s[0].start;
    EXPECT_NEAR(s[0].at, 0.5 * (double)k0, 0.2) << "first seek";
    for (size_t j = 0; j < count; j++) {
        // With start 10, rate 2 and k0 = 1 the expected targets are 12, 13, 14, 15. They come from
        // the tick number, not from the previous seek, so errors cannot add up.
        EXPECT_DOUBLE_EQ(s[j].start, start + (double)(k0 + (long)j + 1) * step) << "seek " << j;
        EXPECT_EQ(s[j].flags, kTrickFlags) << "seek " << j;
        EXPECT_EQ(s[j].rate, 1.0);
        EXPECT_NEAR(s[j].at - s[0].at, 0.5 * (double)j, 0.15) << "seek " << j;
    }
}

} // namespace

TEST_F(PlayerTrick, FastForwardTwoFromTenSeconds)
{
    play_from(10);
    ASSERT_EQ(QOVMF_FastFoward(2), QOVMF_OK);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_FAST);
    EXPECT_EQ(g_qovmf_player.rate, 2);
    EXPECT_EQ(seek_mode(), 1);
    EXPECT_TRUE(bool_prop(g_qovmf_player.gst_obj.audio_volume, "mute"));
    ASSERT_TRUE(log.wait(4, 3s));
    EXPECT_DOUBLE_EQ(seek_param.start / 1e9, 10.0);
    EXPECT_DOUBLE_EQ(seek_param.upper / 1e9, 60.0);
    expect_timeline(log.get(), 10, 2, 4);
    // The same request again changes nothing.
    ASSERT_EQ(QOVMF_FastFoward(2), QOVMF_OK);
    ASSERT_EQ(QOVMF_Stop(), QOVMF_OK);
    EXPECT_EQ(seek_mode(), 0);
    EXPECT_EQ(g_qovmf_player.rate, 0);
    size_t n = log.get().size();
    // Longer than the 0.5 s tick, so a thread that outlived the stop would show up in the log.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.get().size(), n) << "no seek after the stop";
    EXPECT_TRUE(event_codes().empty());
}

TEST_F(PlayerTrick, FastForwardPastTheEndIsAnEndOfStream)
{
    play_from(50);
    Clock::time_point t = Clock::now();
    ASSERT_EQ(QOVMF_FastFoward(8), QOVMF_OK);
    ASSERT_TRUE(wait_events(1, 3s));
    double at = since(t);
    EXPECT_EQ(event_codes(), std::vector<int>{QOVMF_EVENT_EOS});
    // The step is 4 s, so 62 falls on the tick at 1.0 s whether or not there was a seek at once.
    EXPECT_NEAR(at, 1.05, 0.25);
    // 54 (only at once), 58, then 62 is past the end.
    auto targets = log.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), 58);
    expect_timeline(log.get(), 50, 8, targets.size());
    // The next operation consumes the end: stopped, settings kept, trick play over.
    int32_t missing = -1;
    EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_STOP);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    EXPECT_EQ(seek_mode(), 0);
    int32_t sec = -1;
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
    EXPECT_EQ(sec, 0) << "from the beginning after an end of stream";
}

TEST_F(PlayerTrick, RewindEightFromThreeSecondsEndsAtOnce)
{
    play_from(3);
    Clock::time_point t = Clock::now();
    ASSERT_EQ(QOVMF_FastRewind(-8), QOVMF_OK);
    ASSERT_TRUE(wait_events(1, 2s));
    // The step is -4 s: -1 s is reached by a tick at once, -5 s by a first tick at 0.5 s. The
    // limit covers both.
    EXPECT_LT(since(t), 0.75);
    EXPECT_TRUE(log.get().empty()) << "the first target, -1 s or -5 s, is not sought";
    EXPECT_EQ(event_codes(), std::vector<int>{QOVMF_EVENT_EOS});
}

TEST_F(PlayerTrick, RewindTwoFromTenSeconds)
{
    play_from(10);
    Clock::time_point t = Clock::now();
    ASSERT_EQ(QOVMF_FastRewind(-2), QOVMF_OK);
    ASSERT_TRUE(wait_events(1, 7s));
    double at = since(t);
    auto s = log.get();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().start, 1) << "0 s already counts as leaving the stream";
    expect_timeline(s, 10, -2, s.size());
    // The step is -1 s, so 1 s is sought at 4.0 s and the target 0 comes up on the tick at 4.5 s,
    // which ends the run.
    EXPECT_NEAR(at, 4.55, 0.2);
}

TEST_F(PlayerTrick, BusyEngineLockSkipsATick)
{
    play_from(10);
    ASSERT_EQ(QOVMF_FastFoward(2), QOVMF_OK);
    ASSERT_TRUE(log.wait(1, 2s));
    // Counted from the first seek, the lock is held from about 0.2 s to 0.75 s, covering the tick
    // at 0.5 s and leaving the one at 1.0 s free. A thread that waited for the lock would seek at
    // 0.75 s instead and fail the timing check below.
    std::this_thread::sleep_for(200ms);
    pthread_mutex_lock(&g_qovmf_player.lock);   // over the next tick
    std::this_thread::sleep_for(550ms);
    pthread_mutex_unlock(&g_qovmf_player.lock);
    ASSERT_TRUE(log.wait(2, 2s));
    auto s = log.get();
    EXPECT_EQ(s[1].start, s[0].start + 2) << "the tick after the skipped one seeks to its own time";
    EXPECT_NEAR(s[1].at - s[0].at, 1.0, 0.15);
}

TEST_F(PlayerTrick, PauseDuringFastForward)
{
    play_from(10);
    ASSERT_EQ(QOVMF_FastFoward(2), QOVMF_OK);
    ASSERT_TRUE(log.wait(2, 3s));
    // Places the pause between two ticks, so the last two entries are the final trick seek and the
    // seek made by Pause.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(QOVMF_Pause(), QOVMF_OK);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_PAUSE);
    EXPECT_EQ(seek_mode(), 0);
    EXPECT_EQ(g_qovmf_player.rate, 1);
    // Pausing leaves trick play but keeps the sound off; the next test shows Play turning it on
    // again.
    EXPECT_TRUE(bool_prop(g_qovmf_player.gst_obj.audio_volume, "mute"));
    auto s = log.get();
    ASSERT_GE(s.size(), 3u);
    const Seek &last = s[s.size() - 2], &normal = s.back();
    // The normal-speed seek from the position reached to the end.
    EXPECT_EQ(normal.rate, 1.0);
    EXPECT_EQ(normal.flags, kTrickFlags);
    EXPECT_NEAR(normal.start, last.start, 0.5);
    EXPECT_DOUBLE_EQ(normal.stop, 60.0);
    int32_t sec = -1;
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
    EXPECT_EQ(sec, (int)normal.start) << "paused at the key picture of the position reached";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(log.get().size(), s.size());
}

TEST_F(PlayerTrick, PlayDuringFastForwardAndChangeOfDirection)
{
    play_from(10);
    ASSERT_EQ(QOVMF_FastFoward(4), QOVMF_OK);
    ASSERT_TRUE(log.wait(1, 2s));
    // The step at rate 4 is 2 s: 12 for a first tick at once, 14 for one at 0.5 s.
    EXPECT_TRUE(log.get()[0].start == 12 || log.get()[0].start == 14);
    // Rewind at 2 from where fast forward got to: a new thread, a new start.
    size_t before = log.get().size();
    ASSERT_EQ(QOVMF_FastRewind(-2), QOVMF_OK);
    EXPECT_EQ(g_qovmf_player.rate, -2);
    // (the fast-forward thread may still seek once while it is joined)
    ASSERT_TRUE(log.wait(before + 2, 2s));
    double from = seek_param.start / 1e9;
    EXPECT_GE(from, 11.5);
    auto all = log.get();
    double back = -1;
    // Picks the first target below the rewind's start, which passes over a late forward seek since
    // that one lies ahead. The rewind steps by -1 s, so its first target is 1 s or 2 s back.
    for (size_t k = before; k < all.size() && back < 0; k++)
        if (all[k].start < from)
            back = all[k].start;
    EXPECT_TRUE(back == from - 1 || back == from - 2) << back << " from " << from;

    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_PLAY);
    EXPECT_FALSE(bool_prop(g_qovmf_player.gst_obj.audio_volume, "mute"));
    EXPECT_EQ(seek_mode(), 0);
    auto s = log.get();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.back().rate, 1.0);
    EXPECT_DOUBLE_EQ(s.back().stop, 60.0);
    int32_t sec = -1;
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
    EXPECT_GE(sec, (int)s.back().start);
    EXPECT_LE(sec, (int)s.back().start + 2);
}

TEST_F(PlayerTrick, FailedSeekIsAnError)
{
    play_from(10);
    ASSERT_EQ(QOVMF_FastFoward(2), QOVMF_OK);
    ASSERT_TRUE(log.wait(1, 2s));
    // Without a pipeline the thread's next seek fails (the slot is emptied behind the engine's
    // back: terminate itself ends trick play first).
    qovmf_player *p = &g_qovmf_player;
    pthread_mutex_lock(&p->lock);
    GstElement *pipeline = p->gst_obj.pipeline;
    p->gst_obj.pipeline = nullptr;
    pthread_mutex_unlock(&p->lock);
    bool failed = wait_events(1, 2s);
    std::this_thread::sleep_for(700ms);
    pthread_mutex_lock(&p->lock);
    p->gst_obj.pipeline = pipeline;
    (void)gst_element_set_state(pipeline, GST_STATE_NULL);
    pthread_mutex_unlock(&p->lock);
    ASSERT_TRUE(failed);
    EXPECT_EQ(event_codes(), std::vector<int>{QOVMF_EVENT_ERROR});
    EXPECT_EQ(g_qovmf_player.pending_end, QOVMF_END_ERROR);
    EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_STATE);
    int32_t missing = -1;
    EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_STOP);
    EXPECT_EQ(missing, 3);
    EXPECT_EQ(QOVMF_FastFoward(2), QOVMF_ERR_STATE) << "trick play needs a playing or paused engine";
}
