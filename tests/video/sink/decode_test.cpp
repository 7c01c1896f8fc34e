// The display sink behind the hardware decoder: the decoder's frames are memory lent by the sink's
// pool, every picture is drawn in place by its physical address (never copied), and the clip
// shows in frame buffer 1 inside the window only.
#include "framework/qtdemux/qtdemux_h264.h"
#include "host.h"
#include "player/qovmf_area.h"
#include "tests/video/common/sink_fixture.h"
#include "video/mfw_gst_isink.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <kit/gstbufmeta.h>
#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

extern "C" {
extern GstPluginDesc gst_plugin_desc_vpuhw;
}

namespace {

using qovtest::register_plugin;

struct Counts {
    MfwGstISink *sink = nullptr;
    GstBuffer *prev = nullptr;   // the buffer before, still referenced as the sink's last buffer
    int buffers = 0;
    int with_meta = 0;
    int drawn_in_place = 0;      // the previous buffer became the last buffer itself, no copy
    std::set<uint32_t> paddrs;
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    auto *c = static_cast<Counts *>(user);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    ++c->buffers;
    if (GstBufMeta *m = gst_buffer_get_buf_meta(b); m && m->paddr) {
        ++c->with_meta;
        c->paddrs.insert(m->paddr);
    }
    if (c->prev && c->sink->last_buffer == c->prev)
        ++c->drawn_in_place;
    c->prev = b;
    return GST_PAD_PROBE_OK;
}

TEST(SinkDecode, ClipFromDecoderShowsInWindow)
{
    gst_init(nullptr, nullptr);
    qov_qtdemux_h264_install();
    register_plugin(gst_plugin_desc_vpuhw);
    register_plugin(gst_plugin_desc_isinkipu);
    if (!gst_element_factory_find("vpudec"))
        GTEST_SKIP() << "vpudec is not registered";

    qovtest::ReqLog log;
    log.open("sink-decode-reqlog");

    qovmf_display_area area = {{200, 120, 640, 480}, 0, 0};
    g_rect = &area;
    std::string desc = std::string("filesrc location=") + QOV_MEDIA_DIR +
                       "/clip10.mp4 ! qtdemux ! queue ! vpudec ! mfw_isink name=out sync=false";
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    ASSERT_NE(pipe, nullptr);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    // The fitted window of a 320 x 240 picture in that area, enlarged.
    g_object_set(out, "axis-left", 200, "axis-top", 120, "disp-width", 640, "disp-height", 480, "rotation", 0,
                 "disp_mode", 1, nullptr);
    Counts counts;
    counts.sink = MFW_GST_ISINK(out);
    GstPad *pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &counts, nullptr);
    gst_object_unref(pad);

    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *msg =
        gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
    gst_message_unref(msg);
    gst_object_unref(bus);

    EXPECT_EQ(counts.buffers, 250);
    EXPECT_EQ(counts.with_meta, 250);
    EXPECT_EQ(counts.drawn_in_place, 249);
    // A handful of decoder frames, all of them lent by the sink's pool.
    EXPECT_LE(counts.paddrs.size(), 32u);
    EXPECT_GE(log.count("mxc_ipua", MXC_IPU_REQ_ALLOC), static_cast<int>(counts.paddrs.size()));

    int fd = open("/dev/fbb", O_RDWR);
    ASSERT_GT(fd, 0);
    FbVarScreenInfo var{};
    uint32_t addr = 0;
    ASSERT_EQ(ioctl(fd, MXC_FB_REQ_GET_VAR, &var), 0);
    ASSERT_EQ(ioctl(fd, MXC_FB_REQ_GET_ADDR, &addr), 0);
    const uint8_t *mem = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
    size_t inside_lit = 0, outside_lit = 0;
    for (uint32_t y = 0; y < var.yres; ++y)
        for (uint32_t x = 0; x < var.xres; ++x) {
            const uint8_t *p = mem + (size_t(y) * var.xres + x) * 3;
            bool lit = (p[0] | p[1] | p[2]) != 0;
            bool in = x >= 200 && x < 840 && y >= 120 && y < 600;
            (in ? inside_lit : outside_lit) += lit;
        }
    close(fd);
    EXPECT_GT(inside_lit, size_t(640 * 480 * 9 / 10));
    EXPECT_EQ(outside_lit, 0u);

    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipe);
}

} // namespace
