// The decoder element on the simulated VPU: pictures and timestamps against a reference decode,
// the downstream pool's physical frames, failures of the VPU.
#include "vpu_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct DecodeCase {
    const char *file;
    const char *format;
    int frames;
};

class VpudecDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VpudecDecode, PicturesMatchReferenceDecode)
{
    const DecodeCase &c = GetParam();
    RunResult r = run_pipeline("filesrc location=" + media(c.file) + " ! qtdemux ! queue ! vpudec ! video/x-raw,format=" +
                               c.format + " ! fakesink name=out");
    ASSERT_TRUE(r.eos) << r.error;
    EXPECT_EQ(r.format, c.format);
    ASSERT_EQ(static_cast<int>(r.pics.size()), c.frames);
    auto ref = reference_decode(media(c.file), r.width, r.height);
    ASSERT_EQ(ref.size(), r.pics.size()) << "reference decode failed or differs in length";
    // Each picture carries its own sample's timestamp: the samples' timestamps in display order.
    RunResult samples = run_pipeline("filesrc location=" + media(c.file) + " ! qtdemux ! fakesink name=out");
    ASSERT_TRUE(samples.eos) << samples.error;
    std::vector<GstClockTime> pts;
    for (const Picture &p : samples.pics)
        pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), r.pics.size());
    for (size_t i = 0; i < r.pics.size(); i++) {
        ASSERT_EQ(r.pics[i].i420, ref[i]) << "picture " << i;
        EXPECT_EQ(r.pics[i].pts, pts[i]) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, VpudecDecode,
                         ::testing::Values(DecodeCase{"clip10.mp4", "I420", 250}, DecodeCase{"clip10.mp4", "NV12", 250},
                                           DecodeCase{"bframes.mp4", "I420", 250},
                                           DecodeCase{"bframes.mp4", "NV12", 250}),
                         [](const auto &info) {
                             std::string n = std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
                             return n + "_" + info.param.format;
                         });

} // namespace

namespace {

GstElement *find_decoder(GstElement *pipe)
{
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
    EXPECT_NE(dec, nullptr);
    return dec;
}

bool seek_and_preroll(GstElement *pipe, GstClockTime t)
{
    if (!gst_element_seek_simple(pipe, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), static_cast<gint64>(t)))
        return false;
    return gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
}

TEST(VpudecSeekMode, ShowsOneKeyPicturePerSeekThenEverythingWhenOff)
{
    for (const char *file : {"clip10.mp4", "bframes.mp4"}) {
        SCOPED_TRACE(file);
        RunResult r = run_pipeline(
            "filesrc location=" + media(file) + " ! qtdemux ! queue ! vpudec name=dec ! fakesink name=out",
            [&](GstElement *pipe) {
                GstElement *dec = find_decoder(pipe);
                g_object_set(dec, "seek_mode", 1, nullptr);
                // Another decoder instance shares the setting.
                GstElement *other = gst_element_factory_make("vpudec", nullptr);
                gint mode = 0;
                g_object_get(other, "seek_mode", &mode, nullptr);
                EXPECT_EQ(mode, 1);
                gst_object_unref(other);
                EXPECT_TRUE(seek_and_preroll(pipe, 2500 * GST_MSECOND));
                EXPECT_TRUE(seek_and_preroll(pipe, 6300 * GST_MSECOND));
                g_object_set(dec, "seek_mode", 0, nullptr);
                EXPECT_TRUE(seek_and_preroll(pipe, 8000 * GST_MSECOND));
                gst_object_unref(dec);
            });
        ASSERT_TRUE(r.eos) << r.error;
        // The first preroll picture, one key picture after each seek while on, then every picture
        // from the key picture at 8 s (the demuxer's key-unit segment may start a little earlier:
        // the picture before it is then clipped to the segment's start).
        ASSERT_GT(r.pics.size(), 3u);
        const GstClockTime first = r.pics[0].pts;
        std::vector<GstClockTime> got;
        for (const Picture &p : r.pics)
            got.push_back(p.pts);
        if (got[3] < 8 * GST_SECOND + first) {
            EXPECT_GE(got[3], 8 * GST_SECOND + first - GST_SECOND / 25);
            got.erase(got.begin() + 3);
        }
        std::vector<GstClockTime> want = {first, 2 * GST_SECOND + first, 6 * GST_SECOND + first};
        for (GstClockTime t = 8 * GST_SECOND; t < 10 * GST_SECOND; t += GST_SECOND / 25)
            want.push_back(t + first);
        EXPECT_EQ(got, want);
    }
}

} // namespace
