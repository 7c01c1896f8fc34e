// The sink's caps: the template while closed, and once open the template narrowed to the
// simulated driver's configured formats, rates and channel counts, cached until close.
#include "../audio_test_util.h"

#include <gst/audio/audio.h>
#include <snd/snddrv.h>
#include <unistd.h>

#include "snd_host.h"

using namespace qovtest;

namespace {

// Fixture that owns one closed qovsndsink and its static sink pad. A test picks the simulated
// driver's capabilities through open, asks for caps through query, and reads from the request log
// whether the driver was consulted. Going back to NULL closes the device again.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_gst();
        qovhost::fault_clear();
        unsetenv("QOV_SND_CAPS");
        // The process id in the name keeps test processes that run side by side from mixing their
        // request logs; the unlink drops what an earlier test of this process logged.
        log_ = qovhost::ns_dir() + "/probe_reqlog." + std::to_string(getpid());
        unlink(log_.c_str());
        qovhost::reqlog_enable(log_.c_str());
        setenv("QOV_SND_CAPTURE", (qovhost::ns_dir() + "/probe_capture.wav").c_str(), 1);
        sink_ = gst_element_factory_make("qovsndsink", nullptr);
        ASSERT_NE(sink_, nullptr);
        pad_ = gst_element_get_static_pad(sink_, "sink");
    }

    void TearDown() override
    {
        gst_object_unref(pad_);
        gst_element_set_state(sink_, GST_STATE_NULL);
        gst_object_unref(sink_);
        unsetenv("QOV_SND_CAPS");
    }

    // Returns void because the ASSERT macros need it; a failure ends only this method, and the
    // calling test goes on. The environment is set first so that the capabilities are in place
    // when the device opens.
    void open(const char *caps_env)
    {
        setenv("QOV_SND_CAPS", caps_env, 1);
        ASSERT_EQ(gst_element_set_state(sink_, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    }

    GstCaps *query() { return gst_pad_query_caps(pad_, nullptr); }

    // Counts the logged driver calls other than open and close, which leaves the work of the
    // probe. The count runs from SetUp, so a caching check has to compare two readings.
    int probe_calls()
    {
        int n = 0;
        for (auto &c : snd_calls(log_))
            n += c.fn != SNDDRV_FN_PCM_OPEN && c.fn != SNDDRV_FN_PCM_CLOSE;
        return n;
    }

    GstElement *sink_ = nullptr;
    GstPad *pad_ = nullptr;
    std::string log_;
};

// Structure by structure, in order.
void expect_caps(GstCaps *got, const std::vector<std::string> &want)
{
    ASSERT_NE(got, nullptr);
    gchar *s = gst_caps_to_string(got);
    std::string all = s;
    g_free(s);
    // The sizes have to match before the loop, which indexes got by positions in want. An empty
    // want therefore demands empty caps; it does not skip the check.
    ASSERT_EQ(gst_caps_get_size(got), want.size()) << all;
    for (size_t i = 0; i < want.size(); i++) {
        // Parsing the expected text instead of comparing strings makes field order irrelevant,
        // while an extra or absent field still counts as a difference.
        GstStructure *w = gst_structure_from_string(want[i].c_str(), nullptr);
        ASSERT_NE(w, nullptr) << want[i];
        EXPECT_TRUE(gst_structure_is_equal(gst_caps_get_structure(got, i), w))
            << "structure " << i << ": want " << want[i] << "\ngot " << all;
        gst_structure_free(w);
    }
}

// Builds the text of one S16LE structure. The channels text goes last, so a caller can append a
// field to it: "3, channel-mask=(bitmask)0xb" adds the mask that goes with three channels.
std::string s16(const char *rate, const char *channels)
{
    return std::string("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=") + rate +
           ", channels=" + channels;
}

const char *kRate = "(int)[ 8000, 192000 ]";

struct ProbeCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *caps_env;
    std::vector<std::string> want;
};

class ProbeTableTest : public ProbeTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTableTest, DriverCapabilitiesNarrowTheTemplate)
{
    open(GetParam().caps_env);
    GstCaps *caps = query();
    expect_caps(caps, GetParam().want);
    gst_caps_unref(caps);
}

// Rates are clamped: a minimum below 4000 becomes 4000, a maximum of 0 becomes 2147483647, and a
// maximum under the minimum collapses to it, so 8000 to 2000 gives just 8000. For channels a
// minimum of 0 becomes 1, and -1 to 3 gives the same counts as 1 to 8. One and two channels carry
// no mask; each nonzero mask has one bit per channel, as 0x33 has four. The counts offered depend
// on where the range starts: 5 to 8 yields 5 and 7, but 1 to 8 includes 6 and 8.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTableTest,
    ::testing::Values(
        // Only the signed 16-bit code: one format, little-endian, signed.
        ProbeCase{"s16_only_1_to_8",
                  "formats=0x4",
                  {s16(kRate, "(int)[ 1, 2 ]"), s16(kRate, "3, channel-mask=(bitmask)0xb"),
                   s16(kRate, "4, channel-mask=(bitmask)0x33"), s16(kRate, "6, channel-mask=(bitmask)0x3f"),
                   s16(kRate, "8, channel-mask=(bitmask)0xc3f")}},
        ProbeCase{"rates_0_to_0", "formats=0x4 rate_min=0 rate_max=0 channels_min=2 channels_max=2",
                  {s16("(int)[ 4000, 2147483647 ]", "2")}},
        ProbeCase{"rates_48000_only", "formats=0x4 rate_min=48000 rate_max=48000 channels_min=2 channels_max=2",
                  {s16("48000", "2")}},
        ProbeCase{"rates_8000_to_2000", "formats=0x4 rate_min=8000 rate_max=2000 channels_min=2 channels_max=2",
                  {s16("8000", "2")}},
        ProbeCase{"rates_low_minimum", "formats=0x4 rate_min=1000 rate_max=96000 channels_min=2 channels_max=2",
                  {s16("(int)[ 4000, 96000 ]", "2")}},
        ProbeCase{"channels_2_to_2", "formats=0x4 channels_min=2 channels_max=2", {s16(kRate, "2")}},
        ProbeCase{"channels_1_to_1", "formats=0x4 channels_min=1 channels_max=1", {s16(kRate, "1")}},
        ProbeCase{"channels_0_to_2", "formats=0x4 channels_min=0 channels_max=2", {s16(kRate, "(int)[ 1, 2 ]")}},
        ProbeCase{"channels_5_to_8", "formats=0x4 channels_min=5 channels_max=8",
                  {s16(kRate, "5, channel-mask=(bitmask)0x37"), s16(kRate, "7, channel-mask=(bitmask)0x43f")}},
        ProbeCase{"channels_10_to_12", "formats=0x4 channels_min=10 channels_max=12",
                  {s16(kRate, "12, channel-mask=(bitmask)0x0")}},
        // Swapped by the probe, with a warning.
        ProbeCase{"channels_6_to_2", "formats=0x4 channels_min=6 channels_max=2",
                  {s16(kRate, "2"), s16(kRate, "3, channel-mask=(bitmask)0xb"),
                   s16(kRate, "4, channel-mask=(bitmask)0x33"), s16(kRate, "6, channel-mask=(bitmask)0x3f")}},
        ProbeCase{"channels_negative_min", "formats=0x4 channels_min=-1 channels_max=3",
                  {s16(kRate, "(int)[ 1, 2 ]"), s16(kRate, "3, channel-mask=(bitmask)0xb"),
                   s16(kRate, "4, channel-mask=(bitmask)0x33"), s16(kRate, "6, channel-mask=(bitmask)0x3f"),
                   s16(kRate, "8, channel-mask=(bitmask)0xc3f")}},
        // Every signed code: the template's order, little-endian only.
        ProbeCase{"all_signed_formats",
                  "formats=0x4445 channels_min=2 channels_max=2",
                  {"audio/x-raw, format=(string)S32LE, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], channels=2",
                   "audio/x-raw, format=(string)S24LE, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], channels=2",
                   "audio/x-raw, format=(string)S24_32LE, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], "
                   "channels=2",
                   "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], channels=2",
                   "audio/x-raw, format=(string)S8, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], channels=2"}},
        // Unsigned and big-endian codes are not in the table: nothing to offer.
        ProbeCase{"unsigned_and_big_endian_only", "formats=0x2a", {}},
        ProbeCase{"no_formats", "formats=0", {}}),
    [](const auto &i) { return std::string(i.param.name); });

// The sink is not opened here, so there is no device to ask: the query has to return the template
// unchanged and leave no probe call in the log.
TEST_F(ProbeTest, ClosedDeviceAnswersTheTemplate)
{
    GstCaps *caps = query();
    GstCaps *templ = gst_pad_get_pad_template_caps(pad_);
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, templ));
    EXPECT_EQ(gst_caps_get_size(templ), 5u);
    gst_caps_unref(templ);
    gst_caps_unref(caps);
    EXPECT_EQ(probe_calls(), 0);
}

// Caching is shown by the call count, since equal caps alone could also come from a second probe.
// The later open with other capabilities expects S32LE mono, which a kept S16LE stereo answer
// would not match.
TEST_F(ProbeTest, AnswerIsCachedUntilClose)
{
    open("formats=0x4 channels_min=2 channels_max=2");
    GstCaps *first = query();
    int calls = probe_calls();
    EXPECT_GT(calls, 0);
    GstCaps *second = query();
    EXPECT_EQ(probe_calls(), calls);   // no driver call for the second query
    EXPECT_TRUE(gst_caps_is_strictly_equal(first, second));
    gst_caps_unref(first);
    gst_caps_unref(second);

    // Close releases it: the next open probes the driver's new capabilities.
    gst_element_set_state(sink_, GST_STATE_NULL);
    open("formats=0x400 channels_min=1 channels_max=1");
    GstCaps *third = query();
    expect_caps(third, {"audio/x-raw, format=(string)S32LE, layout=(string)interleaved, rate=(int)[ 8000, 192000 ], "
                        "channels=1"});
    gst_caps_unref(third);
}

// The mask 0x4404 holds three of the five bits of the all_signed_formats row, so the driver has
// more than S16LE to offer. The filter names only the format; rate and channels in the result
// still come from the probe.
TEST_F(ProbeTest, FilterNarrowsTheAnswer)
{
    open("formats=0x4404 channels_min=2 channels_max=2");
    GstCaps *filter = gst_caps_from_string("audio/x-raw, format=S16LE");
    GstCaps *caps = gst_pad_query_caps(pad_, filter);
    expect_caps(caps, {s16(kRate, "2")});
    gst_caps_unref(caps);
    gst_caps_unref(filter);
}

TEST_F(ProbeTest, FailedProbeFallsBackToTemplateAndProbesAgain)
{
    open("formats=0x4");
    // Armed only after open, so it strikes inside the probe. One failing driver call voids the
    // narrowed answer as a whole: the query returns the full template, not a half-narrowed mix.
    qovhost::fault_set("snd", qovhost::Fault::Request, SNDDRV_FN_HW_GET_CHANNELS_MAX);
    GstCaps *caps = query();
    GstCaps *templ = gst_pad_get_pad_template_caps(pad_);
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, templ));
    gst_caps_unref(templ);
    gst_caps_unref(caps);
    // Nothing was cached: the next query probes and succeeds.
    caps = query();
    EXPECT_EQ(gst_caps_get_size(caps), 5u);
    gst_caps_unref(caps);
}

// Negotiation upstream works from the answer: the converter delivers the only format offered.
TEST_F(ProbeTest, ConverterNegotiatesTheOfferedFormat)
{
    for (const char *f : {"audiotestsrc", "audioconvert"})
        if (!gst_element_factory_find(f))
            GTEST_SKIP() << "stock element " << f << " is not installed";
    // Set directly instead of through open, because the pipeline brings its own qovsndsink; the
    // fixture's sink_ stays closed and so does not hold the device.
    setenv("QOV_SND_CAPS", "formats=0x400 rate_min=32000 rate_max=32000 channels_min=1 channels_max=1", 1);
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(
        "audiotestsrc num-buffers=20 ! audio/x-raw,rate=32000 ! audioconvert ! qovsndsink", &err);
    ASSERT_NE(pipe, nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipe);
    Wav w;
    ASSERT_TRUE(read_wav(qovhost::snd::capture_path(), w));
    EXPECT_EQ(w.bits, 32);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 32000u);
    // 20 * 1024 mono frames of 4 bytes make 81920 bytes. This is a lower bound, so silence around
    // the sound does not fail the check.
    EXPECT_GE(w.data.size(), 20u * 1024 * 4);   // 20 buffers of 1024 samples were played
}

// Six channels negotiated with the probe's layout reach the device in its interleave
// (FL FR RL RR FC LFE), not in the framework's (FL FR FC LFE RL RR).
TEST_F(ProbeTest, SixChannelsPlayInTheDeviceOrder)
{
    if (!gst_element_factory_find("appsrc"))
        GTEST_SKIP() << "stock element appsrc is not installed";
    setenv("QOV_SND_CAPS", "formats=0x4 rate_min=48000 rate_max=48000 channels_min=1 channels_max=8", 1);
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(
        "appsrc name=src format=time caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=6,"
        "channel-mask=(bitmask)0x3f ! qovsndsink",
        &err);
    ASSERT_NE(pipe, nullptr);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    const int frames = 4800;
    for (int b = 0; b < 5; b++) {
        GstBuffer *buf = gst_buffer_new_allocate(nullptr, frames * 12, nullptr);
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_WRITE);
        auto *s16 = reinterpret_cast<int16_t *>(map.data);
        for (int i = 0; i < frames * 6; i++)
            s16[i] = int16_t(1000 * (i % 6 + 1));   // FL FR FC LFE RL RR
        gst_buffer_unmap(buf, &map);
        // The timestamps follow on without a gap (0, 100 ms, 200 ms and so on), which gives the
        // sink no reason to insert silence or drop samples between buffers.
        GST_BUFFER_PTS(buf) = gst_util_uint64_scale(b * frames, GST_SECOND, 48000);
        GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(frames, GST_SECOND, 48000);
        GstFlowReturn ret;
        g_signal_emit_by_name(src, "push-buffer", buf, &ret);
        // The push-buffer signal does not take over the caller's reference, unlike
        // gst_app_src_push_buffer, so it is released here.
        gst_buffer_unref(buf);
    }
    GstFlowReturn ret;
    g_signal_emit_by_name(src, "end-of-stream", &ret);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(pipe);

    Wav w;
    ASSERT_TRUE(read_wav(qovhost::snd::capture_path(), w));
    ASSERT_EQ(w.channels, 6);
    const auto *s16 = reinterpret_cast<const int16_t *>(w.data.data());
    size_t n = w.data.size() / 12, sound = 0;
    // The sample value identifies the channel: the input order FL FR FC LFE RL RR carries 1000 to
    // 6000, so the device order FL FR RL RR FC LFE reads 1000 2000 5000 6000 3000 4000.
    const int16_t want[6] = {1000, 2000, 5000, 6000, 3000, 4000};
    for (size_t f = 0; f < n; f++) {
        // Front left is 1000 in each pushed frame, so a zero there marks a frame the test did not
        // send. The remaining ones must number 5 * 4800 = 24000.
        if (s16[f * 6] == 0)
            continue;   // silence before and after
        sound++;
        for (int c = 0; c < 6; c++)
            ASSERT_EQ(s16[f * 6 + c], want[c]) << "frame " << f << " channel " << c;
    }
    EXPECT_EQ(sound, size_t(5 * frames));
}

} // namespace
