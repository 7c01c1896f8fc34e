#include "vpu_test_util.h"

#include <filesystem>
#include <kit/gstbufmeta.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

Picture to_picture(GstBuffer *buf, GstCaps *caps, RunResult *r)
{
    Picture p{GST_BUFFER_PTS(buf), {}, 0};
    if (GstBufMeta *m = gst_buffer_get_buf_meta(buf))
        p.paddr = m->paddr;
    GstVideoInfo info;
    // Compressed samples stop here with an empty i420 but a valid timestamp, which is enough for a
    // pipeline that ends right after the demuxer.
    if (!gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") || !gst_video_info_from_caps(&info, caps))
        return p;
    r->width = GST_VIDEO_INFO_WIDTH(&info);
    r->height = GST_VIDEO_INFO_HEIGHT(&info);
    r->format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
    GstVideoFrame f;
    if (!gst_video_frame_map(&f, &info, buf, GST_MAP_READ))
        return p;
    // Chroma sizes round up so that an odd last column or row keeps its sample: a width of 5 gives
    // 3 chroma columns.
    const int w = r->width, h = r->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_I420, static_cast<guint>(w), static_cast<guint>(h));
    // Zero filling gives any padding at the end of the rows a fixed value; leftover bytes there
    // would make equal pictures compare as different.
    p.i420.assign(out.size, 0);
    auto plane = [&](int i) { return p.i420.data() + GST_VIDEO_INFO_PLANE_OFFSET(&out, i); };
    // Rows are copied one at a time because the decoder's stride may differ from that of the
    // packed layout.
    for (int y = 0; y < h; y++)
        memcpy(plane(0) + y * GST_VIDEO_INFO_PLANE_STRIDE(&out, 0),
               static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0), w);
    for (int y = 0; y < ch; y++) {
        uint8_t *u = plane(1) + y * GST_VIDEO_INFO_PLANE_STRIDE(&out, 1);
        uint8_t *v = plane(2) + y * GST_VIDEO_INFO_PLANE_STRIDE(&out, 2);
        // NV12 keeps U and V interleaved in plane 1, so they are split byte by byte; the other
        // branch reads three separate planes as in I420.
        if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12) {
            auto *uv = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1);
            for (int x = 0; x < cw; x++) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        } else {
            memcpy(u, static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1), cw);
            memcpy(v, static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2), cw);
        }
    }
    gst_video_frame_unmap(&f);
    return p;
}

static void on_handoff(GstElement *, GstBuffer *buf, GstPad *pad, gpointer user)
{
    auto *r = static_cast<RunResult *>(user);
    // A prerolled buffer is handed off again when it is rendered.
    if (buf == r->last)
        return;
    r->last = buf;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return;
    r->pics.push_back(to_picture(buf, caps, r));
    gst_caps_unref(caps);
}

RunResult run_pipeline(const std::string &desc, const std::function<void(GstElement *)> &on_paused, int timeout_s,
                       const std::function<void(GstElement *)> &on_built)
{
    vpu_test_init();
    RunResult r;
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(desc.c_str(), &err);
    if (!pipe) {
        r.error = err ? err->message : "parse failed";
        g_clear_error(&err);
        return r;
    }
    // The lookup returns a new reference, or null when the description has no such element; it is
    // released after the pipeline has stopped.
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    if (out) {
        // The handoff signals are off by default, and without sync the sink takes pictures as fast
        // as they are decoded instead of by their timestamps.
        g_object_set(out, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        g_signal_connect(out, "handoff", G_CALLBACK(on_handoff), &r);
        g_signal_connect(out, "preroll-handoff", G_CALLBACK(on_handoff), &r);
    }
    GstBus *bus = gst_element_get_bus(pipe);
    if (on_built)
        on_built(pipe);
    // Without this callback the pipeline goes straight to PLAYING. With it, the first buffer must
    // have reached the sink within 10 seconds, so that a seek made in the callback acts on a
    // running stream.
    if (on_paused) {
        gst_element_set_state(pipe, GST_STATE_PAUSED);
        if (gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS)
            on_paused(pipe);
        else
            r.error = "no preroll";
    }
    // Skipped after a failed preroll, which keeps "no preroll" as the result and avoids waiting
    // for the whole timeout.
    if (r.error.empty()) {
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        GstMessage *msg = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeout_s) * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (!msg) {
            r.error = "timeout";
        } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            r.eos = true;
        } else {
            GError *e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            r.error = e ? e->message : "error";
            g_clear_error(&e);
        }
        if (msg)
            gst_message_unref(msg);
    }
    // Stopping joins the streaming threads, so no handler can write to the result after it is
    // returned. Elements must also be in the NULL state before their last reference goes.
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    if (out)
        gst_object_unref(out);
    gst_object_unref(pipe);
    return r;
}

std::vector<std::vector<uint8_t>> reference_decode(const std::string &file, int width, int height)
{
    std::vector<std::vector<uint8_t>> pics;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qov-ref-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return pics;
    close(fd);
    std::string cmd = "gst-launch-1.0 -q filesrc location=\"" + file +
                      "\" ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                      tmpl + " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) {
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width), static_cast<guint>(height));
        std::ifstream in(tmpl, std::ios::binary);
        std::vector<uint8_t> pic(info.size);
        while (in.read(reinterpret_cast<char *>(pic.data()), static_cast<std::streamsize>(pic.size())))
            pics.push_back(pic);
    }
    unlink(tmpl.c_str());
    return pics;
}
