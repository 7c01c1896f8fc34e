// qovextframes: plays the H.264 video of an MP4 file through the display sink with frames of
// its own. It answers "allocate-video-frames" with frames in hardware-pool memory, counts the
// "show-video-frame" reports and checks that each names one of its frames. With --copy the
// decoder's caps lose "num-buffers-required", so the sink copies every picture into the frames.
#include "framework/qtdemux/qtdemux_h264.h"
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_isink.h"

#include <gst/gst.h>
#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

extern "C" {
extern GstPluginDesc gst_plugin_desc_vpuhw;
}

namespace {

struct App {
    std::mutex lock;
    std::set<const ExternalFrame *> frames;   // every frame supplied
    std::vector<HwBuffer *> memory;           // their memory, freed once the sink is gone
    std::set<const void *> seen;              // distinct payloads reported
    long shown = 0;
    long foreign = 0;                         // reports naming no frame of ours
    bool refused = false;
};

const char kUsage[] = "usage: qovextframes [--ns NAME] [--copy] FILE\n"
                      "  FILE      MP4 file with H.264 video\n"
                      "  --copy    the decoder does not write into the frames: the sink copies\n"
                      "  --ns NAME device instance (default: $QOV_NS)\n"
                      "  --help    this text\n"
                      "At the end one line \"frames=F shown=S distinct=D\": F frames supplied for the\n"
                      "sink's requests, S \"show-video-frame\" reports, D different frames they named.\n"
                      "Exit status 0; 1 when the file does not play, a request was refused, a report\n"
                      "named no frame of ours or nothing was shown; 2 for bad arguments.\n";

int usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "qovextframes: %s\n", msg);
    fputs(kUsage, stderr);
    return 2;
}

// Frames of the request in hardware-pool memory, planes one after another.
void on_allocate(GstElement *, gpointer arg, gpointer user)
{
    auto *app = static_cast<App *>(user);
    auto *rec = static_cast<SinkSignalRecord *>(arg);
    auto *req = static_cast<FrameRequest *>(rec->payload);
    std::lock_guard<std::mutex> g(app->lock);
    if (req->format != MXC_FMT_I420 && req->format != MXC_FMT_NV12) {
        fprintf(stderr, "qovextframes: frames of format %08x are not supported\n", req->format);
        app->refused = true;
        return;
    }
    std::vector<HwBuffer *> got;
    for (int32_t i = 0; i < req->count; i++) {
        ExternalFrame *f = req->frames[i];
        const long long luma = static_cast<long long>(f->width) * f->height;
        const long long size = luma * 3 / 2;
        uint32_t paddr = 0;
        void *vaddr = nullptr;
        HwBuffer *hw = (luma > 0 && size <= 0x7fffffff) ? mfw_new_hw_buffer(static_cast<int>(size), &paddr, &vaddr, 0)
                                                        : nullptr;
        if (!hw) {
            fprintf(stderr, "qovextframes: no memory for frame %d of %dx%d\n", i, f->width, f->height);
            for (HwBuffer *b : got)
                mfw_free_hw_buffer(b);
            app->refused = true;
            return;
        }
        got.push_back(hw);
        f->paddr = paddr;
        f->y = static_cast<guint8 *>(vaddr);
        f->u = f->y + luma;
        f->v = req->format == MXC_FMT_I420 ? f->u + luma / 4 : f->u;
    }
    for (int32_t i = 0; i < req->count; i++)
        app->frames.insert(req->frames[i]);
    app->memory.insert(app->memory.end(), got.begin(), got.end());
    rec->accepted = 1;
}

void on_show(GstElement *, gpointer arg, gpointer user)
{
    auto *app = static_cast<App *>(user);
    const void *frame = static_cast<SinkSignalRecord *>(arg)->payload;
    std::lock_guard<std::mutex> g(app->lock);
    app->shown++;
    app->seen.insert(frame);
    if (!app->frames.count(static_cast<const ExternalFrame *>(frame)))
        app->foreign++;
}

// --copy: the decoder's caps without "num-buffers-required".
GstPadProbeReturn strip_buffer_count(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(ev, &caps);
    GstCaps *plain = gst_caps_copy(caps);
    for (guint i = 0; i < gst_caps_get_size(plain); i++)
        gst_structure_remove_field(gst_caps_get_structure(plain, i), "num-buffers-required");
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(plain);
    gst_caps_unref(plain);
    gst_event_unref(ev);
    return GST_PAD_PROBE_OK;
}

// The picture fitted into frame buffer 1, centred, once its size is known.
void on_caps(GstPad *pad, GParamSpec *, gpointer sink)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return;
    int w = 0, h = 0;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    gst_caps_unref(caps);
    FbVarScreenInfo var{};
    int fd = open("/dev/fbb", O_RDWR);
    bool ok = fd >= 0 && ioctl(fd, MXC_FB_REQ_GET_VAR, &var) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok || w <= 0 || h <= 0 || var.xres == 0 || var.yres == 0)
        return;
    double scale = std::min({1.0, static_cast<double>(var.xres) / w, static_cast<double>(var.yres) / h});
    int ww = static_cast<int>(w * scale), wh = static_cast<int>(h * scale);
    g_object_set(sink, "axis-left", (static_cast<int>(var.xres) - ww) / 2, "axis-top",
                 (static_cast<int>(var.yres) - wh) / 2, "disp-width", ww, "disp-height", wh, nullptr);
}

void on_pad_added(GstElement *, GstPad *pad, gpointer queue)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    bool video = caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
    if (caps)
        gst_caps_unref(caps);
    if (!video)
        return;
    GstPad *sinkpad = gst_element_get_static_pad(GST_ELEMENT(queue), "sink");
    if (!gst_pad_is_linked(sinkpad) && gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK)
        fprintf(stderr, "qovextframes: cannot link the video stream\n");
    gst_object_unref(sinkpad);
}

void register_plugin(const GstPluginDesc &d)
{
    gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                               d.license, d.source, d.package, d.origin);
}

void sink_gone(gpointer flag, GObject *)
{
    *static_cast<bool *>(flag) = true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *ns = nullptr;
    const char *file = nullptr;
    bool copy = false;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--ns") {
            if (i + 1 >= argc)
                return usage("--ns needs a name");
            ns = argv[++i];
        } else if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--copy") {
            copy = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option");
        } else if (file) {
            return usage("one file only");
        } else {
            file = argv[i];
        }
    }
    if (!file)
        return usage(nullptr);
    // A FIFO or device would keep the file source waiting or reading for ever.
    struct stat st {};
    if (stat(file, &st) != 0 || access(file, R_OK) != 0) {
        fprintf(stderr, "qovextframes: cannot read %s: %s\n", file, strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "qovextframes: %s is not a regular file\n", file);
        return 1;
    }
    if (ns)
        setenv("QOV_NS", ns, 1);

    gst_init(nullptr, nullptr);
    register_plugin(gst_plugin_desc_vpuhw);
    register_plugin(gst_plugin_desc_isinkipu);
    qov_qtdemux_h264_install();

    GstElement *pipe = gst_pipeline_new("extframes");
    GstElement *src = gst_element_factory_make("filesrc", nullptr);
    GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
    GstElement *queue = gst_element_factory_make("queue", nullptr);
    GstElement *dec = gst_element_factory_make("vpudec", nullptr);
    GstElement *sink = gst_element_factory_make("mfw_isink", nullptr);
    if (!src || !demux || !queue || !dec || !sink) {
        fprintf(stderr, "qovextframes: an element of filesrc ! qtdemux ! queue ! vpudec ! mfw_isink is missing\n");
        return 1;
    }
    gst_bin_add_many(GST_BIN(pipe), src, demux, queue, dec, sink, nullptr);
    if (!gst_element_link(src, demux) || !gst_element_link_many(queue, dec, sink, nullptr)) {
        fprintf(stderr, "qovextframes: cannot link the pipeline\n");
        return 1;
    }
    g_object_set(src, "location", file, nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad_added), queue);

    App app;
    g_object_set(sink, "use-external-buffer", TRUE, "render-notify", TRUE, "disp_mode", 1, nullptr);
    g_signal_connect(sink, "allocate-video-frames", G_CALLBACK(on_allocate), &app);
    g_signal_connect(sink, "show-video-frame", G_CALLBACK(on_show), &app);
    GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
    g_signal_connect(sinkpad, "notify::caps", G_CALLBACK(on_caps), sink);
    gst_object_unref(sinkpad);
    if (copy) {
        GstPad *decsrc = gst_element_get_static_pad(dec, "src");
        gst_pad_add_probe(decsrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, strip_buffer_count, nullptr, nullptr);
        gst_object_unref(decsrc);
    }
    bool sink_finalized = false;
    g_object_weak_ref(G_OBJECT(sink), sink_gone, &sink_finalized);

    int rc = 0;
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fprintf(stderr, "qovextframes: the pipeline does not start\n");
        rc = 1;
    } else {
        GstBus *bus = gst_element_get_bus(pipe);
        GstMessage *msg =
            gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError *err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            fprintf(stderr, "qovextframes: %s\n", err ? err->message : "error");
            g_clear_error(&err);
            rc = 1;
        }
        gst_message_unref(msg);
        gst_object_unref(bus);
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    // Before the sink's finalisation, whose console line would run into the result line.
    printf("frames=%zu shown=%ld distinct=%zu\n", app.frames.size(), app.shown, app.seen.size());
    fflush(stdout);
    gst_object_unref(pipe);
    const char *mismatch = app.refused         ? "a request for frames was refused"
                           : app.frames.empty() ? "no frames were asked for"
                           : app.foreign > 0    ? "a report named no frame of ours"
                           : app.shown == 0     ? "nothing was shown"
                                                : nullptr;
    if (mismatch) {
        fprintf(stderr, "qovextframes: %s\n", mismatch);
        rc = 1;
    }
    // The frames' memory is ours to free only once the sink has given every frame back.
    if (sink_finalized) {
        for (HwBuffer *b : app.memory)
            mfw_free_hw_buffer(b);
    } else {
        fprintf(stderr, "qovextframes: the display sink still holds the frames\n");
        rc = 1;
    }
    return rc;
}
