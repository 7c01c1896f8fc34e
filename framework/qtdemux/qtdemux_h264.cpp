// The demuxer's H.264 change on the installed qtdemux. A class handler of "pad-added" (it runs on
// the streaming thread after the connected handlers, before the pad's first buffer) replaces the
// pad's sticky caps with start-code codec data and puts a probe on the pad that converts every
// sample in place just before it goes downstream, and any later caps the same way.
#include "framework/qtdemux/qtdemux_h264.h"

#include <gst/gst.h>

namespace {

struct PadState {
    unsigned length_size; // of the stream's avcC; samples are converted only for 4
};

// Replaces an avcC "codec_data" of H.264 caps with the start-code form. Returns new caps, or
// nullptr when there is nothing to change. *length_size gets the avcC's prefix length.
GstCaps *convert_caps(GstCaps *caps, unsigned *length_size)
{
    if (!caps || gst_caps_get_size(caps) < 1)
        return nullptr;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    if (!gst_structure_has_name(s, "video/x-h264"))
        return nullptr;
    const GValue *v = gst_structure_get_value(s, "codec_data");
    if (!v || !GST_VALUE_HOLDS_BUFFER(v))
        return nullptr;
    GstBuffer *avcc = gst_value_get_buffer(v);
    GstMapInfo m;
    if (!avcc || !gst_buffer_map(avcc, &m, GST_MAP_READ))
        return nullptr;
    QtdemuxAvcc a;
    if (!qtdemux_h264_parse_avcc(m.data, m.size, &a)) {
        gst_buffer_unmap(avcc, &m);
        return nullptr; // not an avcC (already start codes, or unknown): left as it is
    }
    *length_size = a.length_size;
    GstCaps *out = gst_caps_copy(caps);
    GstStructure *os = gst_caps_get_structure(out, 0);
    const size_t n = qtdemux_h264_codec_data_size(a);
    if (n == 0) {
        gst_structure_remove_field(os, "codec_data"); // no parameter set: they come in the samples
    } else {
        GstBuffer *cd = gst_buffer_new_allocate(nullptr, n, nullptr);
        GstMapInfo w;
        if (cd && gst_buffer_map(cd, &w, GST_MAP_WRITE)) {
            qtdemux_h264_write_codec_data(m.data, a, w.data);
            gst_buffer_unmap(cd, &w);
            gst_structure_set(os, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
        }
        if (cd)
            gst_buffer_unref(cd);
    }
    gst_buffer_unmap(avcc, &m);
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
        if (st->length_size == 4) {
            auto *buf = GST_PAD_PROBE_INFO_BUFFER(info);
            convert_buffer(&buf);
            GST_PAD_PROBE_INFO_DATA(info) = buf;
        }
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        if (st->length_size == 4) {
            GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            gst_buffer_list_foreach(list, convert_in_list, nullptr);
            GST_PAD_PROBE_INFO_DATA(info) = list;
        }
    } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(ev, &caps);
            unsigned ls = 4;
            if (GstCaps *c = convert_caps(caps, &ls)) {
                st->length_size = ls;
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
    delete static_cast<PadState *>(p);
}

void qtdemux_h264_pad_added(GstElement *, GstPad *pad)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return;
    const GstStructure *s = gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!s || !gst_structure_has_name(s, "video/x-h264")) {
        gst_caps_unref(caps);
        return;
    }
    auto *st = new PadState{4};
    if (GstCaps *c = convert_caps(caps, &st->length_size)) {
        GstEvent *ev = gst_event_new_caps(c);
        gst_pad_store_sticky_event(pad, ev);
        gst_event_unref(ev);
        gst_caps_unref(c);
    }
    gst_caps_unref(caps);
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      h264_probe, st, pad_state_free);
}

} // namespace

extern "C" void qov_qtdemux_h264_install(void)
{
    GType type = g_type_from_name("GstQTDemux");
    if (!type) {
        // Not loaded yet (outside the plugin's own registration): load it through its factory.
        GstElementFactory *f = gst_element_factory_find("qtdemux");
        if (!f)
            return;
        auto *loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f)));
        gst_object_unref(f);
        if (!loaded)
            return;
        type = gst_element_factory_get_element_type(loaded);
        gst_object_unref(loaded);
        if (!type)
            return;
    }
    // The class stays referenced for the life of the process.
    auto *klass = static_cast<GstElementClass *>(g_type_class_ref(type));
    klass->pad_added = qtdemux_h264_pad_added;
}
