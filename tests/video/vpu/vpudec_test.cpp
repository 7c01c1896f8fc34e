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
