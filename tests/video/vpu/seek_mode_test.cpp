// The decoder's seek-mode gate: sequences of seeks, mode switches and pictures.
#include "video/vpudec_seek_mode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Each case is a small script: the test loop reads the words of steps from left to right, and
// pushed lists in order the pictures the gate let through.
struct GateCase {
    const char *name;
    const char *steps;  // on, off, seek, or a picture type I P B IDR BI
    const char *pushed; // the pictures that pass, in order
};

// A word outside the five picture names becomes 6, a value that none of them uses.
int type_of(const std::string &t)
{
    if (t == "I") return 0;
    if (t == "P") return 1;
    if (t == "B") return 2;
    if (t == "IDR") return 3;
    if (t == "BI") return 4;
    return 6;
}

class SeekGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(SeekGate, PassesOnlyTheFirstKeyPictureAfterEachSeek)
{
    // The gate keeps its state in globals, so both are cleared here; otherwise a case that ends
    // armed would change the result of the next one.
    seek_mode_enable = 0;
    seek_on = 0;
    // The same two events are sent at every "seek" step and released once after the loop, so the
    // handler must leave the caller's reference alone.
    GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                        GST_SEEK_TYPE_NONE, 0);
    GstEvent *other = gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 1.0, 0, 0);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    std::istringstream in(GetParam().steps);
    std::string step, pushed;
    while (in >> step) {
        if (step == "on" || step == "off") {
            g_value_set_int(&v, step == "on" ? 1 : 0);
            ASSERT_TRUE(gst_vpudec_seek_mode_set_property(VPUDEC_PROP_SEEK_MODE, &v));
        } else if (step == "seek") {
            gst_vpudec_seek_mode_src_event(other); // other events leave the gate alone
            gst_vpudec_seek_mode_src_event(seek);
        } else if (gst_vpudec_seek_mode_pass(type_of(step))) {
            pushed += (pushed.empty() ? "" : " ") + step;
        }
    }
    EXPECT_EQ(pushed, GetParam().pushed);
    gst_event_unref(seek);
    gst_event_unref(other);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SeekGate,
    ::testing::Values(GateCase{"OffPassesEverything", "seek P B I P seek B", "P B I P B"},
                      GateCase{"OnWithoutSeekPassesNothing", "on P I IDR B", ""},
                      GateCase{"SeekThenPBIP", "on seek P B I P", "I"},
                      GateCase{"IdrCountsAsI", "on seek P B IDR P I", "IDR"},
                      GateCase{"BiIsNotAKeyPicture", "on seek BI P I", "I"},
                      GateCase{"TwoSeeksOnePicture", "on seek P seek B I P I", "I"},
                      GateCase{"EachSeekOnePicture", "on seek I P seek B I", "I I"},
                      GateCase{"SeekWhileOffArmsNothing", "seek on P I IDR", ""},
                      GateCase{"OffWhileArmedStaysArmed", "on seek P off P B on P I P", "P B I"},
                      GateCase{"OffAfterDisarmStaysDisarmed", "on seek I off on I", "I"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SeekGateProperty, ReadsBackWhatWasWritten)
{
    seek_mode_enable = 0;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    ASSERT_TRUE(gst_vpudec_seek_mode_get_property(VPUDEC_PROP_SEEK_MODE, &v));
    EXPECT_EQ(g_value_get_int(&v), 0);
    // 7 shows that the value is stored as written and not reduced to 0 or 1.
    g_value_set_int(&v, 7);
    ASSERT_TRUE(gst_vpudec_seek_mode_set_property(VPUDEC_PROP_SEEK_MODE, &v));
    // Clearing the GValue first proves that the 7 read next comes from the getter and is not left
    // over from the write.
    g_value_set_int(&v, 0);
    ASSERT_TRUE(gst_vpudec_seek_mode_get_property(VPUDEC_PROP_SEEK_MODE, &v));
    EXPECT_EQ(g_value_get_int(&v), 7);
    EXPECT_FALSE(gst_vpudec_seek_mode_set_property(1, &v));
    EXPECT_FALSE(gst_vpudec_seek_mode_get_property(99, &v));
    // The 7 would otherwise leave the mode on for whatever test runs next in this process.
    seek_mode_enable = 0;
}

} // namespace
