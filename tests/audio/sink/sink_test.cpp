// qovsndsink against the simulated driver: open, parameters, the write loop, delay, reset and
// close, driven through the audio-sink operations the base classes call.
#include "../audio_test_util.h"

#include <chrono>
#include <condition_variable>
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiosink.h>
#include <mutex>
#include <snd/snddrv.h>
#include <thread>
#include <unistd.h>

#include "snd_host.h"

using namespace qovtest;
using qovhost::Fault;

namespace {

// Fixture for one qovsndsink without a pipeline. Tests open the device by a state change and then
// call the audio sink's class functions themselves, so the logged driver calls are those the test
// caused and not those of a ring buffer thread. The usual order is open, prepare, then write,
// delay or reset, and last unprepare; the outcome is read from the request log, the bus and
// qovhost::snd::stats().
class SinkTest : public ::testing::Test {
public:
    // Public, like asink, because the writer thread in ResetWaitsForAWriteInProgress reaches both
    // through a SinkTest pointer, which gives a derived test no access to protected members.
    GstAudioSinkClass *klass() { return GST_AUDIO_SINK_GET_CLASS(sink_); }
    GstAudioSink *asink() { return GST_AUDIO_SINK(sink_); }

protected:
    void SetUp() override
    {
        init_gst();
        qovhost::fault_clear();
        unsetenv("QOV_SND_CAPS");
        log_ = qovhost::ns_dir() + "/sink_reqlog." + std::to_string(getpid());
        unlink(log_.c_str());
        qovhost::reqlog_enable(log_.c_str());
        setenv("QOV_SND_CAPTURE", (qovhost::ns_dir() + "/sink_capture.wav").c_str(), 1);
        sink_ = gst_element_factory_make("qovsndsink", nullptr);
        ASSERT_NE(sink_, nullptr);
        // Outside a pipeline an element has no bus, and its errors and warnings would be lost. The
        // fixture keeps its own reference until TearDown.
        bus_ = gst_bus_new();
        gst_element_set_bus(sink_, bus_);
    }

    void TearDown() override
    {
        if (spec_.caps)
            gst_caps_replace(&spec_.caps, nullptr);
        // The null checks matter because TearDown also runs when SetUp stopped at its ASSERT.
        if (sink_) {
            gst_element_set_state(sink_, GST_STATE_NULL);
            gst_object_unref(sink_);
        }
        if (bus_)
            gst_object_unref(bus_);
        qovhost::fault_clear();
        unsetenv("QOV_SND_CAPS");
    }

    bool open() { return gst_element_set_state(sink_, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS; }

    // Runs prepare for CAPS with the given buffer and latency times (us).
    bool prepare(const char *caps, guint64 buffer_time = 200000, guint64 latency_time = 10000)
    {
        GstCaps *c = gst_caps_from_string(caps);
        EXPECT_NE(c, nullptr) << caps;
        // The old caps reference has to go before the spec is overwritten, or it would leak.
        if (spec_.caps)
            gst_caps_replace(&spec_.caps, nullptr);
        spec_ = GstAudioRingBufferSpec{};
        // Both times must be in place before the caps are parsed, because parsing derives the
        // proposed segsize and segtotal from them; 200000 over 10000 proposes 20 segments. The
        // sink's prepare then replaces the proposal with what the driver granted, as the
        // period_refused row shows.
        spec_.buffer_time = buffer_time;
        spec_.latency_time = latency_time;
        EXPECT_TRUE(gst_audio_ring_buffer_parse_caps(&spec_, c)) << caps;
        gst_caps_unref(c);
        return klass()->prepare(asink(), &spec_);
    }

    // Calls of the driver since the last call of this function.
    std::vector<Call> calls()
    {
        // The log is read from its start each time, and seen_ marks how much was handed out
        // already; the min keeps the start iterator valid if the log is shorter than that. Tests
        // also call this and discard the result, to set the point from which later calls count.
        auto all = snd_calls(log_);
        std::vector<Call> out(all.begin() + std::min(seen_, all.size()), all.end());
        seen_ = all.size();
        return out;
    }

    std::vector<int> fns(const std::vector<Call> &c, bool skip_delay = true)
    {
        // Delay queries are left out by default, so a test may call delay between two checks
        // without disturbing the expected sequence.
        std::vector<int> out;
        for (auto &x : c)
            if (!skip_delay || x.fn != SNDDRV_FN_PCM_GET_DELAY)
                out.push_back(x.fn);
        return out;
    }

    GstElement *sink_ = nullptr;
    GstBus *bus_ = nullptr;
    GstAudioRingBufferSpec spec_{};
    std::string log_;
    size_t seen_ = 0;
};

const char *kS16Stereo48k = "audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=2";

std::vector<uint8_t> ramp(size_t frames, int channels)
{
    // Two bytes per sample, interleaved. The step of 7 wraps at 16 bits (sample 4681 is 32767, the
    // next -32762) and the values repeat only after 65536 samples, so in the tests' shorter
    // buffers a lost, repeated or shifted frame changes the data.
    std::vector<uint8_t> b(frames * channels * 2);
    auto *s = reinterpret_cast<int16_t *>(b.data());
    for (size_t i = 0; i < frames * channels; i++)
        s[i] = int16_t(i * 7);
    return b;
}

} // namespace

TEST_F(SinkTest, PropertiesDefaultsAndNullDevice)
{
    // The two name variables start at a bogus non-null value, so that a null afterwards proves the
    // getter wrote it.
    gchar *dev = nullptr, *dname = reinterpret_cast<gchar *>(1), *cname = reinterpret_cast<gchar *>(1);
    g_object_get(sink_, "device", &dev, nullptr);
    EXPECT_STREQ(dev, "default");
    g_free(dev);
    g_object_set(sink_, "device", "other", nullptr);
    g_object_get(sink_, "device", &dev, nullptr);
    EXPECT_STREQ(dev, "other");
    g_free(dev);
    g_object_set(sink_, "device", nullptr, nullptr);
    g_object_get(sink_, "device", &dev, "device-name", &dname, "card-name", &cname, nullptr);
    EXPECT_STREQ(dev, "default");
    EXPECT_EQ(dname, nullptr);
    EXPECT_EQ(cname, nullptr);
    g_free(dev);

    GstElementFactory *f = gst_element_get_factory(sink_);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), 256u);
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME), "Audio sink (QOVSND)");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "Sink/Audio");
    // The sink offers the pipeline clock.
    EXPECT_TRUE(GST_OBJECT_FLAG_IS_SET(sink_, GST_ELEMENT_FLAG_PROVIDE_CLOCK));
}

TEST_F(SinkTest, CloseOfNeverOpenedSinkOnlySucceeds)
{
    EXPECT_TRUE(klass()->close(asink()));
    EXPECT_TRUE(calls().empty());
}

struct OpenCase {
    const char *name;
    const char *device;
    Fault fault;             // armed for open, or 0
    bool second_open;        // another sink holds the device
    GstResourceError code;
    const char *text;
    const char *debug;
};

class SinkOpenTest : public SinkTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SinkOpenTest, FailurePostsResourceError)
{
    const OpenCase &c = GetParam();
    GstElement *holder = nullptr;
    // The holder opens before any fault is armed, so a fault hits the sink under test and not the
    // holder.
    if (c.second_open) {
        holder = gst_element_factory_make("qovsndsink", nullptr);
        ASSERT_EQ(gst_element_set_state(holder, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    }
    if (c.fault != Fault(0))
        qovhost::fault_set("snd", c.fault, SNDDRV_FN_PCM_OPEN);
    g_object_set(sink_, "device", c.device, nullptr);
    EXPECT_FALSE(open());
    auto msgs = drain(bus_);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, GST_MESSAGE_ERROR);
    EXPECT_EQ(msgs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(msgs[0].code, c.code);
    EXPECT_EQ(msgs[0].text, c.text);
    EXPECT_EQ(debug_tail(msgs[0].debug), c.debug);
    if (holder) {
        gst_element_set_state(holder, GST_STATE_NULL);
        gst_object_unref(holder);
        // Once the other user closed, the device opens.
        EXPECT_TRUE(open());
    }
}

// Busy must look the same whether it is injected or caused by a real second sink, and it has its
// own code and text. The other two failures share GST_RESOURCE_ERROR_OPEN_WRITE.
INSTANTIATE_TEST_SUITE_P(
    Open, SinkOpenTest,
    ::testing::Values(
        OpenCase{"busy_fault", "default", Fault::Busy, false, GST_RESOURCE_ERROR_BUSY,
                 "Could not open audio device for playback. Device is being used by another application.",
                 "Device 'default' is busy"},
        OpenCase{"held_by_other_sink", "default", Fault(0), true, GST_RESOURCE_ERROR_BUSY,
                 "Could not open audio device for playback. Device is being used by another application.",
                 "Device 'default' is busy"},
        OpenCase{"no_such_device", "nosuch", Fault(0), false, GST_RESOURCE_ERROR_OPEN_WRITE,
                 "Could not open audio device for playback.", "Playback open error on device 'nosuch'"},
        OpenCase{"device_fails", "default", Fault::Open, false, GST_RESOURCE_ERROR_OPEN_WRITE,
                 "Could not open audio device for playback.", "Playback open error on device 'default'"}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- parameters ---------------------------------------------------------------------------

TEST_F(SinkTest, SegmentSizesFollowTheGrantedPeriod)
{
    ASSERT_TRUE(open());
    // 16-bit stereo at 44100 Hz with the default 10 ms period: 441 frames, 1764 bytes.
    ASSERT_TRUE(prepare("audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2"));
    EXPECT_EQ(spec_.segsize, 1764);
    EXPECT_EQ(spec_.segtotal, 20);
    EXPECT_TRUE(klass()->unprepare(asink()));

    // A buffer of 1000 frames in periods of 300: three whole periods start the device.
    ASSERT_TRUE(prepare("audio/x-raw, format=S16LE, layout=interleaved, rate=10000, channels=1", 100000, 30000));
    // At 10000 Hz, 100 ms are 1000 frames and 30 ms are 300. A mono frame has 2 bytes, so a
    // segment has 600; 1000 / 300 rounds down to 3 segments, and the 100 frames left over count
    // neither in segtotal nor in the start threshold of 900.
    EXPECT_EQ(spec_.segsize, 600);
    EXPECT_EQ(spec_.segtotal, 3);
    auto st = qovhost::snd::stats();
    EXPECT_EQ(st.buffer_size, 1000u);
    EXPECT_EQ(st.period_size, 300u);
    EXPECT_EQ(st.start_threshold, 900u);
    EXPECT_EQ(st.avail_min, 300u);
    EXPECT_TRUE(drain(bus_).empty());
}

struct TimesCase {
    const char *name;
    const char *caps;
    std::vector<std::string> warnings;
    int hw_queries;             // get_hw_params calls: one plus one per restart
    uint32_t buffer_size, period_size;
};

class SinkTimesTest : public SinkTest, public ::testing::WithParamInterface<TimesCase> {};

// A refused time is not an error: prepare still succeeds, posts a warning and queries the hardware
// parameters afresh to go on without that time.
TEST_P(SinkTimesTest, RefusedTimesWarnAndRestart)
{
    const TimesCase &c = GetParam();
    setenv("QOV_SND_CAPS", c.caps, 1);
    ASSERT_TRUE(open());
    // Discards the calls made by open, so that the queries counted below are prepare's.
    calls();
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto msgs = drain(bus_);
    ASSERT_EQ(msgs.size(), c.warnings.size());
    for (size_t i = 0; i < msgs.size(); i++) {
        EXPECT_EQ(msgs[i].type, GST_MESSAGE_WARNING);
        EXPECT_EQ(msgs[i].domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(msgs[i].code, GST_RESOURCE_ERROR_SETTINGS);
        EXPECT_EQ(debug_tail(msgs[i].debug), c.warnings[i]);
    }
    int queries = 0;
    for (auto &x : calls())
        queries += x.fn == SNDDRV_FN_PCM_GET_HW_PARAMS;
    EXPECT_EQ(queries, c.hw_queries);
    auto st = qovhost::snd::stats();
    EXPECT_EQ(st.buffer_size, c.buffer_size);
    EXPECT_EQ(st.period_size, c.period_size);
    // A 16-bit stereo frame has 4 bytes. The segment follows the granted period, not the latency
    // time asked for: period_refused asks for 480 frames, gets 2400 and so expects 9600 bytes.
    EXPECT_EQ(uint32_t(spec_.segsize), c.period_size * 4);
}

// At 48 frames per millisecond, buffer_refused gets 4800 frames, the 100 ms its buffer_time_max
// allows, and keeps the 10 ms period. period_refused keeps 9600 frames and gets a quarter of them,
// 2400, as its period. both_refused gets 24000 and 6000 frames (500 and 125 ms) after three
// queries: the first and one for each refusal.
INSTANTIATE_TEST_SUITE_P(
    Times, SinkTimesTest,
    ::testing::Values(
        // 200 ms buffer, 10 ms periods at 48 kHz.
        TimesCase{"both_accepted", "", {}, 1, 9600, 480},
        // Buffer refused: the driver's 500 ms buffer with the asked 10 ms period.
        TimesCase{"buffer_refused", "buffer_time_max=100000", {"Unable to set buffer time 200000 for playback"}, 2,
                  4800, 480},
        // Period refused: 200 ms buffer in the driver's four periods.
        TimesCase{"period_refused", "period_time_min=20000", {"Unable to set period time 10000 for playback"}, 2,
                  9600, 2400},
        // Both refused: installed with neither, after two restarts.
        TimesCase{"both_refused",
                  "buffer_time_min=300000 period_time_min=20000",
                  {"Unable to set buffer time 200000 for playback", "Unable to set period time 10000 for playback"},
                  3, 24000, 6000}),
    [](const auto &i) { return std::string(i.param.name); });

struct FailCase {
    const char *name;
    const char *caps_env;       // driver capabilities
    const char *caps;           // negotiated caps
    int fail_fn;                // driver call made to fail, or 0
    const char *text;           // message text, empty for the standard text
    const char *debug;          // debug text, empty for none
    const char *step;           // prepare's own debug text, empty for none
    const char *accepted;       // caps the device takes afterwards; NULL: 48 kHz S16 stereo
};

class SinkPrepareFailTest : public SinkTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SinkPrepareFailTest, ErrorsNameTheFailingStep)
{
    const FailCase &c = GetParam();
    if (*c.caps_env)
        setenv("QOV_SND_CAPS", c.caps_env, 1);
    ASSERT_TRUE(open());
    if (c.fail_fn)
        qovhost::fault_set("snd", Fault::Request, c.fail_fn);
    EXPECT_FALSE(prepare(c.caps));
    auto msgs = drain(bus_);
    ASSERT_EQ(msgs.size(), *c.step ? 2u : 1u);
    gchar *standard = gst_error_get_message(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS);
    for (auto &m : msgs) {
        EXPECT_EQ(m.type, GST_MESSAGE_ERROR);
        EXPECT_EQ(m.domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(m.code, GST_RESOURCE_ERROR_SETTINGS);
    }
    EXPECT_EQ(msgs[0].text, *c.text ? std::string(c.text) : std::string(standard));
    if (*c.debug)
        EXPECT_EQ(debug_tail(msgs[0].debug), c.debug);
    else
        EXPECT_EQ(msgs[0].debug.find('\n'), std::string::npos) << msgs[0].debug; // location only
    if (*c.step) {
        EXPECT_EQ(msgs[1].text, standard);
        EXPECT_EQ(debug_tail(msgs[1].debug), c.step);
    }
    g_free(standard);
    // The device stays open: the next prepare with settings it takes works, without a new open.
    qovhost::fault_clear();
    calls();
    EXPECT_TRUE(prepare(c.accepted ? c.accepted : kS16Stereo48k));
    for (const Call &x : calls()) {
        EXPECT_NE(x.fn, SNDDRV_FN_PCM_OPEN);
        EXPECT_NE(x.fn, SNDDRV_FN_PCM_CLOSE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Prepare, SinkPrepareFailTest,
    ::testing::Values(
        FailCase{"float", "", "audio/x-raw, format=F32LE, layout=interleaved, rate=48000, channels=2", 0, "",
                 "Error parsing spec", ""},
        FailCase{"rate_mismatch", "rate_min=44100 rate_max=44100", kS16Stereo48k, 0, "",
                 "Rate doesn't match (requested 48000Hz, get 44100Hz)", "Setting of hwparams failed",
                 "audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2"},
        FailCase{"format_refused", "formats=0x400", kS16Stereo48k, 0, "", "Sample format not available for playback",
                 "Setting of hwparams failed", "audio/x-raw, format=S32LE, layout=interleaved, rate=48000, channels=2"},
        FailCase{"mono_refused", "channels_min=2", "audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=1",
                 0, "Could not open device for playback in mono mode.", "", "Setting of hwparams failed"},
        FailCase{"stereo_refused", "channels_max=1", kS16Stereo48k, 0,
                 "Could not open device for playback in stereo mode.", "", "Setting of hwparams failed",
                 "audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=1"},
        FailCase{"six_refused", "channels_max=2",
                 "audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=6, channel-mask=(bitmask)0x3f", 0,
                 "Could not open device for playback in 6-channel mode.", "", "Setting of hwparams failed"},
        FailCase{"no_configuration", "", kS16Stereo48k, SNDDRV_FN_PCM_GET_HW_PARAMS, "",
                 "Broken configuration for playback: no configurations available", "Setting of hwparams failed"},
        FailCase{"rate_fails", "", kS16Stereo48k, SNDDRV_FN_HW_SET_RATE_NEAR, "", "Rate 48000Hz not available for playback",
                 "Setting of hwparams failed"},
        FailCase{"install_fails", "", kS16Stereo48k, SNDDRV_FN_PCM_SET_HW_PARAMS, "",
                 "Unable to set hw params for playback", "Setting of hwparams failed"},
        FailCase{"buffer_size_fails", "", kS16Stereo48k, SNDDRV_FN_HW_GET_BUFFER_SIZE, "",
                 "Unable to get buffer size for playback", "Setting of hwparams failed"},
        FailCase{"period_size_fails", "", kS16Stereo48k, SNDDRV_FN_HW_GET_PERIOD_SIZE, "",
                 "Unable to get period size for playback", "Setting of hwparams failed"},
        FailCase{"sw_query_fails", "", kS16Stereo48k, SNDDRV_FN_PCM_GET_SW_PARAMS, "",
                 "Unable to determine current swparams for playback", "Setting of swparams failed"},
        FailCase{"threshold_fails", "", kS16Stereo48k, SNDDRV_FN_SW_SET_START_THRESHOLD, "",
                 "Unable to set start threshold mode for playback", "Setting of swparams failed"},
        FailCase{"avail_min_fails", "", kS16Stereo48k, SNDDRV_FN_SW_SET_AVAIL_MIN, "",
                 "Unable to set avail min for playback", "Setting of swparams failed"},
        FailCase{"sw_install_fails", "", kS16Stereo48k, SNDDRV_FN_PCM_SET_SW_PARAMS, "",
                 "Unable to set sw params for playback", "Setting of swparams failed"}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- write loop ---------------------------------------------------------------------------

TEST_F(SinkTest, WriteOfLessThanAFrameCallsNothing)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    calls();
    // 3 bytes are less than one 4-byte stereo frame, so there is no whole frame to send. The full
    // length is still returned, which lets the caller count the bytes as consumed.
    uint8_t b[3] = {};
    EXPECT_EQ(klass()->write(asink(), b, 3), 3);
    EXPECT_TRUE(calls().empty());
}

TEST_F(SinkTest, ShortWritesContinueFromTheFirstFrameNotTaken)
{
    ASSERT_TRUE(open());
    // 40 ms buffer of 10 ms periods; a segment of four buffers is taken piece by piece.
    ASSERT_TRUE(prepare(kS16Stereo48k, 40000, 10000));
    // The device buffer holds 1920 frames (40 ms), so these 7680 cannot go in at once. One call of
    // write has to advance through the data over several driver writes and return only when the
    // last frame is taken.
    const size_t frames = 1920 * 4;
    auto data = ramp(frames, 2);
    calls();
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    int short_writes = 0, total = 0;
    for (auto &c : calls())
        if (c.fn == SNDDRV_FN_PCM_WRITEI) {
            // A driver write that succeeds returns the number of frames it took, so the results
            // must add up to 7680.
            ASSERT_GT(c.result, 0);
            total += c.result;
            short_writes += c.result < long(frames);
        }
    EXPECT_EQ(total, int(frames));
    EXPECT_GT(short_writes, 1);
    // Wait for the device to play it all, then compare what it played.
    g_usleep(120000);
    // When write returned, at most one 40 ms buffer was still queued, so the 120 ms sleep covers
    // the rest.
    auto st = qovhost::snd::stats();
    EXPECT_EQ(st.written, frames);
    EXPECT_EQ(st.played, frames);
    gst_element_set_state(sink_, GST_STATE_NULL);
    Wav w;
    ASSERT_TRUE(read_wav(qovhost::snd::capture_path(), w));
    ASSERT_EQ(w.data.size(), data.size());
    EXPECT_EQ(w.data, data);
}

struct LoopCase {
    const char *name;
    Fault fault;
    int fn;                 // the call that fails (0: wait and write alike)
    int count;              // how many times
    std::vector<int> seq;   // driver calls of one write of one period
};

class SinkWriteLoopTest : public SinkTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(SinkWriteLoopTest, StatusesAreRetriedOrRecovered)
{
    const LoopCase &c = GetParam();
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(480, 2);
    calls();
    qovhost::fault_set("snd", c.fault, c.fn, c.count);
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_EQ(fns(calls()), c.seq);
    EXPECT_EQ(qovhost::snd::stats().written, 480u);
    EXPECT_TRUE(drain(bus_).empty()) << "a device that recovers is no error";
}

constexpr int W = SNDDRV_FN_PCM_WAIT, WR = SNDDRV_FN_PCM_WRITEI, P = SNDDRV_FN_PCM_PREPARE;

// SEQ repeated N times, then TAIL.
std::vector<int> times(std::vector<int> seq, int n, std::vector<int> tail)
{
    std::vector<int> out;
    for (int i = 0; i < n; i++)
        out.insert(out.end(), seq.begin(), seq.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Loop, SinkWriteLoopTest,
    ::testing::Values(LoopCase{"plain", Fault(0), 0, 0, {W, WR}},
                      LoopCase{"write_try_again", Fault::TryAgain, WR, 2, {W, WR, W, WR, W, WR}},
                      LoopCase{"wait_try_again", Fault::TryAgain, W, 1, {W, W, WR}},
                      LoopCase{"write_underrun", Fault::Underrun, WR, 1, {W, WR, P, W, WR}},
                      LoopCase{"wait_underrun", Fault::Underrun, W, 1, {W, P, W, WR}},
                      LoopCase{"wait_time_out", Fault::Timeout, W, 1, {W, WR}},
                      LoopCase{"underrun_five_times", Fault::Underrun, 0, 5, times({W, P}, 5, {W, WR})},
                      LoopCase{"try_again_fifty_times", Fault::TryAgain, 0, 50, times({W}, 50, {W, WR})}),
    [](const auto &i) { return std::string(i.param.name); });

// One write of DATA on a thread of its own.
class BackgroundWrite {
public:
    BackgroundWrite(SinkTest *t, std::vector<uint8_t> data) : data_(std::move(data))
    {
        thread_ = std::thread([this, t] {
            t->klass()->write(t->asink(), data_.data(), data_.size());
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
            cv_.notify_all();
        });
    }
    ~BackgroundWrite() { join(); }

    // True once the write has returned, waiting up to LIMIT_MS for it.
    bool returned(int limit_ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(limit_ms), [this] { return done_; });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::vector<uint8_t> data_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct EndlessCase {
    const char *name;
    Fault fault;
    int fn;                 // fails at every call
    int32_t status;         // the last status the error names
    bool underrun_first;    // an underrun on the first wait starts it
};

class SinkEndlessFaultTest : public SinkTest, public ::testing::WithParamInterface<EndlessCase> {};

// A device that never takes a frame ends the write with one error; later writes give up at once
// until a reset, after which the device plays again.
TEST_P(SinkEndlessFaultTest, EndsTheWriteWithOneError)
{
    const EndlessCase &c = GetParam();
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(480, 2);
    if (c.underrun_first)
        qovhost::fault_set("snd", Fault::Underrun, W, 1);
    qovhost::fault_set("snd", c.fault, c.fn, -1);
    {
        BackgroundWrite w(this, data);
        bool ended = w.returned(10000);
        if (!ended)
            qovhost::fault_clear();   // so that the write ends
        ASSERT_TRUE(ended) << "the write did not end";
    }
    auto msgs = drain(bus_);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, GST_MESSAGE_ERROR);
    EXPECT_EQ(msgs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(msgs[0].code, GST_RESOURCE_ERROR_WRITE);
    EXPECT_EQ(debug_tail(msgs[0].debug), "Device 'default' took no frames in 1000 ms of retries (last status " +
                                             std::to_string(c.status) + ")");
    EXPECT_EQ(qovhost::snd::stats().written, 0u);

    calls();
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_TRUE(calls().empty()) << "a failed device is not driven again before a reset";
    EXPECT_TRUE(drain(bus_).empty());

    qovhost::fault_clear();
    klass()->reset(asink());
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_EQ(qovhost::snd::stats().written, 480u);
    EXPECT_TRUE(drain(bus_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endless, SinkEndlessFaultTest,
    ::testing::Values(EndlessCase{"underrun_at_every_call", Fault::Underrun, 0, SNDDRV_E_XRUN, false},
                      EndlessCase{"write_underruns", Fault::Underrun, WR, SNDDRV_E_XRUN, false},
                      EndlessCase{"try_again_at_every_call", Fault::TryAgain, 0, SNDDRV_E_AGAIN, false},
                      EndlessCase{"prepare_fails", Fault::Request, P, SNDDRV_E_XRUN, true}),
    [](const auto &i) { return std::string(i.param.name); });

// A reset (the ring buffer pausing or stopping) ends a write that is recovering at its next
// pass: it does not wait until the write gives the device up.
TEST_F(SinkTest, ResetEndsAWriteInRecovery)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    qovhost::fault_set("snd", Fault::Underrun, 0, -1);
    auto data = ramp(480, 2);
    BackgroundWrite w(this, data);
    // Reset once the write is recovering.
    for (int i = 0; i < 500 && qovhost::snd::stats().xruns == 0; i++)
        g_usleep(10000);
    ASSERT_GT(qovhost::snd::stats().xruns, 0u);
    calls();
    klass()->reset(asink());
    w.join();
    EXPECT_TRUE(drain(bus_).empty()) << "the reset waited until the write gave the device up";
    auto after = fns(calls());
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(std::vector<int>(after.end() - 2, after.end()),
              (std::vector<int>{SNDDRV_FN_PCM_DROP, SNDDRV_FN_PCM_PREPARE}));
    // The reset did not mark the device failed: the next write drives it.
    qovhost::fault_clear();
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_EQ(qovhost::snd::stats().written, 480u);
}

// A status other than try-again or underrun ends the write with no retry and no prepare. The full
// length is returned although no frame was written, so the caller moves on to the next segment,
// and the device stays open and usable for it.
TEST_F(SinkTest, OtherStatusGivesUpTheSegmentAndKeepsTheDevice)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(480, 2);
    calls();
    qovhost::fault_set("snd", Fault::Request, SNDDRV_FN_PCM_WRITEI);
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    auto c = calls();
    EXPECT_EQ(fns(c), (std::vector<int>{W, WR}));
    EXPECT_EQ(c.back().result, SNDDRV_E_IO);
    EXPECT_EQ(qovhost::snd::stats().written, 0u);
    // Same device, next segment plays.
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_EQ(qovhost::snd::stats().written, 480u);
    EXPECT_TRUE(qovhost::snd::stats().open);
}

// Unlike a time-out, an error from the wait gives up the segment before any driver write; the full
// length is returned here too.
TEST_F(SinkTest, FailedWaitIsHandledAsAFailedWrite)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(480, 2);
    calls();
    qovhost::fault_set("snd", Fault::Request, SNDDRV_FN_PCM_WAIT);
    EXPECT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    EXPECT_EQ(fns(calls()), (std::vector<int>{W}));
    EXPECT_EQ(qovhost::snd::stats().written, 0u);
}

// ---- delay and reset ----------------------------------------------------------------------

TEST_F(SinkTest, DelayReportsQueuedFramesAndZeroOnFailure)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(960, 2);
    EXPECT_EQ(klass()->delay(asink()), 0u);
    ASSERT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    // Not started yet (the start threshold is the whole buffer): everything is queued.
    EXPECT_EQ(klass()->delay(asink()), 960u);
    // The delay is an unsigned frame count with no room for an error value, so a failed query
    // shows as 0 although the 960 frames are still queued.
    qovhost::fault_set("snd", Fault::Request, SNDDRV_FN_PCM_GET_DELAY);
    EXPECT_EQ(klass()->delay(asink()), 0u);
}

TEST_F(SinkTest, ResetDropsAndPreparesButNotAfterAFailedDrop)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    auto data = ramp(960, 2);
    ASSERT_EQ(klass()->write(asink(), data.data(), data.size()), int(data.size()));
    calls();
    // The drop discards the queued frames and the prepare readies the stream for the next write.
    // When the drop fails, reset stops there, without the prepare and without a message on the
    // bus.
    klass()->reset(asink());
    EXPECT_EQ(fns(calls()), (std::vector<int>{SNDDRV_FN_PCM_DROP, SNDDRV_FN_PCM_PREPARE}));
    EXPECT_EQ(klass()->delay(asink()), 0u);

    qovhost::fault_set("snd", Fault::Request, SNDDRV_FN_PCM_DROP);
    klass()->reset(asink());
    // The delay query made after the first reset is in this batch of calls as well; fns filters it
    // out.
    EXPECT_EQ(fns(calls()), (std::vector<int>{SNDDRV_FN_PCM_DROP}));
    EXPECT_TRUE(drain(bus_).empty());
}

TEST_F(SinkTest, ResetWaitsForAWriteInProgress)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k, 40000, 10000));
    // Two buffers: the write has to wait for the device to play half of it.
    BackgroundWrite w(this, ramp(3840, 2));
    g_usleep(5000);
    klass()->reset(asink());
    w.join();
    auto st = qovhost::snd::stats();
    // The whole segment went in before the reset dropped the queue.
    EXPECT_EQ(st.written, 3840u);
    EXPECT_EQ(klass()->delay(asink()), 0u);
}

TEST_F(SinkTest, UnprepareAndCloseReleaseTheDevice)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(prepare(kS16Stereo48k));
    calls();
    EXPECT_TRUE(klass()->unprepare(asink()));
    // unprepare stops playback first, then gives back the hardware configuration, and leaves the
    // device open. The change to NULL afterwards adds just the close, with no second drop or free.
    EXPECT_EQ(fns(calls()), (std::vector<int>{SNDDRV_FN_PCM_DROP, SNDDRV_FN_PCM_HW_FREE}));
    gst_element_set_state(sink_, GST_STATE_NULL);
    EXPECT_EQ(fns(calls()), (std::vector<int>{SNDDRV_FN_PCM_CLOSE}));
    EXPECT_FALSE(qovhost::snd::stats().open);
    // The device is free again for another user.
    EXPECT_TRUE(open());
}
