// End to end: an AAC file decoded by the stock elements plays through qovsndsink at about real
// time, and the driver's capture holds the same sound as ffmpeg's decode of the file.
#include "../audio_test_util.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

using namespace qovtest;

namespace {

std::vector<int16_t> channel(const Wav &w, int ch)
{
    std::vector<int16_t> out;
    const auto *s = reinterpret_cast<const int16_t *>(w.data.data());
    size_t frames = w.data.size() / (2 * w.channels);
    out.reserve(frames);
    for (size_t i = 0; i < frames; i++)
        out.push_back(s[i * w.channels + ch]);
    return out;
}

// Lag of REF inside GOT (GOT[i + lag] is REF[i]): the lag with the smallest squared difference
// over a window one second into REF. AAC coding noise differs from one period of the tone to
// the next, so the right lag stands out from its neighbours a period away.
long find_lag(const std::vector<int16_t> &got, const std::vector<int16_t> &ref, long min_lag, long max_lag)
{
    const long start = 48000, win = 4800;
    if (long(ref.size()) < start + win)
        return LONG_MIN;
    double best = INFINITY;
    long best_lag = LONG_MIN;
    for (long lag = min_lag; lag <= max_lag; lag++) {
        if (start + lag < 0 || start + lag + win > long(got.size()))
            continue;
        double e = 0;
        for (long i = start; i < start + win && e < best; i++) {
            double d = double(got[i + lag]) - ref[i];
            e += d * d;
        }
        if (e < best) {
            best = e;
            best_lag = lag;
        }
    }
    return best_lag;
}

} // namespace

TEST(AudioPlay, ToneM4aPlaysInRealTimeAndMatchesReferenceDecode)
{
    init_gst();
    for (const char *f : {"qtdemux", "faad", "audioconvert", "filesrc"})
        if (!gst_element_factory_find(f))
            GTEST_SKIP() << "stock element " << f << " is not installed";
    std::string cap = qovhost::ns_dir() + "/play_capture.wav";
    setenv("QOV_SND_CAPTURE", cap.c_str(), 1);
    unlink(cap.c_str());

    std::string desc = std::string("filesrc location=") + QOV_MEDIA_DIR "/tone.m4a" +
                       " ! qtdemux ! faad ! audioconvert ! qovsndsink name=out";
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(desc.c_str(), &err);
    ASSERT_NE(pipe, nullptr) << (err ? err->message : "");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(msg, nullptr) << "no end of stream within 30 s";
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        ADD_FAILURE() << "pipeline error: " << e->message;
        g_error_free(e);
    }
    gst_message_unref(msg);
    // The sink provided the pipeline clock.
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    GstClock *clock = gst_element_get_clock(pipe);
    GstClock *provided = gst_element_provide_clock(out);
    EXPECT_EQ(clock, provided);
    if (clock)
        gst_object_unref(clock);
    if (provided)
        gst_object_unref(provided);
    gst_object_unref(out);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipe);

    // 10 s of sound, played at the device's pace.
    EXPECT_GT(secs, 9.0);
    EXPECT_LT(secs, 16.0);

    Wav got, ref;
    ASSERT_TRUE(read_wav(cap, got)) << cap;
    ASSERT_TRUE(read_wav(QOV_MEDIA_DIR "/tone.wav", ref));
    EXPECT_EQ(got.declared, got.data.size());
    ASSERT_EQ(got.rate, ref.rate);
    ASSERT_EQ(got.channels, ref.channels);
    ASSERT_EQ(got.bits, 16);
    ASSERT_EQ(ref.bits, 16);

    for (int ch = 0; ch < ref.channels; ch++) {
        auto g = channel(got, ch), r = channel(ref, ch);
        // The decoders may drop different amounts of priming at the start: up to 100 ms either way,
        // after up to a second of silence the device played before the sound arrived.
        long lag = find_lag(g, r, -long(got.rate) / 10, long(got.rate));
        ASSERT_NE(lag, LONG_MIN) << "reference not found in the capture";
        long last = long(g.size()) - 1;   // last sound in the capture
        while (last > 0 && std::abs(g[last]) < 64)
            last--;
        long begin = std::max(0L, -lag), end = std::min(long(r.size()), last - lag + 1);
        end -= long(got.rate) / 20;       // the decoders' ends differ
        ASSERT_GT(end, begin);
        // Everything but the ends was played.
        EXPECT_GT(end - begin, long(r.size()) - long(got.rate) / 5) << "lag " << lag;
        double es = 0, ss = 0;
        int worst = 0;
        for (long i = begin; i < end; i++) {
            double d = double(g[i + lag]) - r[i];
            es += d * d;
            ss += double(r[i]) * r[i];
            worst = std::max(worst, std::abs(int(g[i + lag]) - int(r[i])));
        }
        ASSERT_GT(ss, 0);
        double rel = std::sqrt(es / ss);
        RecordProperty("lag_ch" + std::to_string(ch), int(lag));
        EXPECT_LT(rel, 0.01) << "channel " << ch << " lag " << lag << " worst " << worst;
    }
}
