// The demuxer's H.264 change on the installed qtdemux. A class handler of "pad-added" (it runs on
// the streaming thread after the connected handlers, before the pad's first buffer) replaces the
// pad's sticky caps with start-code codec data and puts a probe on the pad that converts every
// sample in place just before it goes downstream, and any later caps the same way. The class has
// no handler of its own in the installed version; one that appears is run first.
#include "framework/qtdemux/qtdemux_h264.h"

#include <gst/gst.h>

#include <atomic>
#include <mutex>

namespace {

struct PadState {
    bool convert;   // samples get start codes
    GstCaps *made;  // the last caps this change made for the pad (they pass the probe again)
};

// Start-code form of the caps of an H.264 stream. Returns new caps, or nullptr when the caps stay
// as they are. *convert tells whether the stream's samples are converted: the codec data and the
// samples change together or not at all, so the decoder never gets two forms of one stream.
// Caps without codec data (avc3 may have none) leave only the samples to convert; codec data that
// is not a version-1 avcC with 4-byte length prefixes (another version, too short, already start
// codes, 1- or 2-byte prefixes) leaves both unchanged.
GstCaps *convert_caps(GstCaps *caps, bool *convert)
{
    *convert = false;
    if (!caps || gst_caps_get_size(caps) < 1)
        return nullptr;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    if (!gst_structure_has_name(s, "video/x-h264"))
        return nullptr;
    const GValue *v = gst_structure_get_value(s, "codec_data");
    if (!v) {
        *convert = true;
        return nullptr;
    }
    if (!GST_VALUE_HOLDS_BUFFER(v))
        return nullptr;
    GstBuffer *avcc = gst_value_get_buffer(v);
    GstMapInfo m;
    if (!avcc || !gst_buffer_map(avcc, &m, GST_MAP_READ))
        return nullptr;
    QtdemuxAvcc a;
    if (!qtdemux_h264_parse_avcc(m.data, m.size, &a) || a.length_size != 4) {
        gst_buffer_unmap(avcc, &m);
        return nullptr;
    }
    GstCaps *out = gst_caps_copy(caps);
    GstStructure *os = gst_caps_get_structure(out, 0);
    const size_t n = qtdemux_h264_codec_data_size(a);
    if (n == 0) {
        gst_structure_remove_field(os, "codec_data"); // no parameter set: they come in the samples
    } else {
        GstBuffer *cd = gst_buffer_new_allocate(nullptr, n, nullptr);
        GstMapInfo w;
        if (!cd || !gst_buffer_map(cd, &w, GST_MAP_WRITE)) {
            if (cd)
                gst_buffer_unref(cd);
            gst_caps_unref(out);
            gst_buffer_unmap(avcc, &m);
            return nullptr; // no memory: the stream stays as it is
        }
        qtdemux_h264_write_codec_data(m.data, a, w.data);
        gst_buffer_unmap(cd, &w);
        gst_structure_set(os, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
        gst_buffer_unref(cd);
    }
    gst_buffer_unmap(avcc, &m);
    *convert = true;
    return out;
}

// Converts one sample; the buffer may be replaced when it was not writable.
void convert_buffer(GstBuffer **buf)
{
    const gsize size = gst_buffer_get_size(*buf);
    guint8 first = 1;
    if (size == 0 || gst_buffer_extract(*buf, 0, &first, 1) != 1 || first != 0)
        return;
    if (!gst_buffer_is_writable(*buf))
        *buf = gst_buffer_make_writable(*buf);
    GstMapInfo m;
    if (!gst_buffer_map(*buf, &m, GST_MAP_READWRITE))
        return;
    qtdemux_h264_convert_sample(m.data, m.size);
    gst_buffer_unmap(*buf, &m);
}

gboolean convert_in_list(GstBuffer **buf, guint, gpointer)
{
    convert_buffer(buf);
    return TRUE;
}

GstPadProbeReturn h264_probe(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    auto *st = static_cast<PadState *>(user);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (st->convert) {
            auto *buf = GST_PAD_PROBE_INFO_BUFFER(info);
            convert_buffer(&buf);
            GST_PAD_PROBE_INFO_DATA(info) = buf;
        }
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        if (st->convert) {
            GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            gst_buffer_list_foreach(list, convert_in_list, nullptr);
            GST_PAD_PROBE_INFO_DATA(info) = list;
        }
    } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(ev, &caps);
            if (st->made && caps && gst_caps_is_equal(caps, st->made))
                return GST_PAD_PROBE_OK; // already the start-code form
            if (GstCaps *c = convert_caps(caps, &st->convert)) {
                gst_caps_replace(&st->made, c);
                GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(c);
                gst_caps_unref(c);
                gst_event_unref(ev);
            }
        }
    }
    return GST_PAD_PROBE_OK;
}

void pad_state_free(gpointer p)
{
    auto *st = static_cast<PadState *>(p);
    if (st->made)
        gst_caps_unref(st->made);
    delete st;
}

using PadAddedFn = void (*)(GstElement *, GstPad *);

std::mutex install_lock;
PadAddedFn chained_pad_added;             // the class's own handler, run first
const char *install_problem = "not installed";
std::atomic<guint> pads_seen;

void qtdemux_h264_pad_added(GstElement *element, GstPad *pad)
{
    if (chained_pad_added)
        chained_pad_added(element, pad);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    pads_seen++;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps) {
        // The change relies on the demuxer setting caps before it adds a pad.
        g_warning("demuxer seam: pad %s:%s was added without caps; its samples are not converted",
                  GST_DEBUG_PAD_NAME(pad));
        return;
    }
    const GstStructure *s = gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!s || !gst_structure_has_name(s, "video/x-h264")) {
        gst_caps_unref(caps);
        return;
    }
    auto *st = new PadState{false, nullptr};
    if (GstCaps *c = convert_caps(caps, &st->convert)) {
        GstEvent *ev = gst_event_new_caps(c);
        gst_pad_store_sticky_event(pad, ev);
        gst_event_unref(ev);
        st->made = c;
    }
    gst_caps_unref(caps);
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      h264_probe, st, pad_state_free);
}

// The demuxer's element type, loading its plugin when it is not loaded yet; 0 when there is none.
GType qtdemux_type()
{
    GType type = g_type_from_name("GstQTDemux");
    if (type)
        return type;
    GstElementFactory *f = gst_element_factory_find("qtdemux");
    if (!f)
        return 0;
    auto *loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f)));
    gst_object_unref(f);
    if (!loaded)
        return 0;
    type = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    return type;
}

} // namespace

extern "C" void qov_qtdemux_h264_install(void)
{
    // Outside the lock: loading the plugin may install the change from the plugin's own init.
    GType type = qtdemux_type();
    std::lock_guard<std::mutex> hold(install_lock);
    if (!type || !g_type_is_a(type, GST_TYPE_ELEMENT)) {
        install_problem = type ? "GstQTDemux is not an element" : "no element type GstQTDemux";
        g_warning("demuxer seam: %s; H.264 leaves the demuxer unconverted", install_problem);
        return;
    }
    // The class stays referenced for the life of the process.
    auto *klass = static_cast<GstElementClass *>(g_type_class_ref(type));
    if (klass->pad_added == qtdemux_h264_pad_added)
        return; // installed before
    install_problem = nullptr;
    if (klass->pad_added) {
        // Not the class this change was made for: it runs the class's own handler first.
        chained_pad_added = klass->pad_added;
        install_problem = "GstQTDemux has a pad_added class handler of its own (chained to it)";
        g_warning("demuxer seam: %s", install_problem);
    }
    klass->pad_added = qtdemux_h264_pad_added;
}

extern "C" const char *qov_qtdemux_h264_problem(void)
{
    std::lock_guard<std::mutex> hold(install_lock);
    if (install_problem)
        return install_problem;
    GType type = g_type_from_name("GstQTDemux");
    auto *klass = type ? static_cast<GstElementClass *>(g_type_class_peek(type)) : nullptr;
    if (!klass || klass->pad_added != qtdemux_h264_pad_added)
        return "GstQTDemux's pad_added handler was replaced after the change was installed";
    return nullptr;
}

extern "C" unsigned qov_qtdemux_h264_pads_seen(void)
{
    return pads_seen.load();
}
