// The capability probe over arbitrary driver capabilities: format mask, rate and channel
// ranges as the simulated driver reports them. The answer must be valid caps inside the
// sink's template, with a channel mask on every layout of more than two channels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gst/gst.h>

#include "audio/gstqovsnd.h"
#include "audio/gstqovsndplugin.h"
#include "audio/snddrv_pcm.h"

namespace {

// Runs the setup once, on the first input. The plugin must be registered before the factory can
// make the sink, and the returned caps hold their own reference, so pad and sink can go.
GstCaps *template_caps()
{
    static GstCaps *templ = [] {
        setenv("QOV_NS", getenv("QOV_NS") ? getenv("QOV_NS") : "fuzz.audio", 1);
        gst_init(nullptr, nullptr);
        const GstPluginDesc &d = gst_plugin_desc_qovsnd;
        gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                                   d.license, d.source, d.package, d.origin);
        GstElement *sink = gst_element_factory_make("qovsndsink", nullptr);
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        GstCaps *c = gst_pad_get_pad_template_caps(pad);
        gst_object_unref(pad);
        gst_object_unref(sink);
        return c;
    }();
    return templ;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    GstCaps *templ = template_caps();
    int32_t w[5] = {0x4445, 8000, 192000, 1, 8};
    // A short input replaces only the leading bytes and the defaults stay behind it: 8 bytes set
    // the format mask and the minimum rate, leaving 192000 and 1 to 8 channels.
    memcpy(w, data, size < sizeof w ? size : sizeof w);
    char env[160];
    snprintf(env, sizeof env, "formats=%u rate_min=%d rate_max=%d channels_min=%d channels_max=%d", uint32_t(w[0]),
             w[1], w[2], w[3], w[4]);
    // Overwrites the value of the previous run, so no ranges carry over.
    setenv("QOV_SND_CAPS", env, 1);

    snddrv_pcm_t h = 0;
    if (snddrv_pcm_open(&h, "default", 1, 0) < 0)
        abort();
    GstCaps *caps = gst_qovsnd_probe_supported_formats(nullptr, h, templ);
    snddrv_pcm_close(h);
    // Having no caps to offer counts as a valid answer; the handle is already closed here.
    if (!caps)
        return 0;
    if (!gst_caps_is_subset(caps, templ))
        abort();
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        int ch = 0;
        if (!gst_structure_has_field(s, "format") || !gst_structure_has_field(s, "rate") ||
            !gst_structure_has_field(s, "channels"))
            abort();
        // gst_structure_get_int fails on a range or list, so the mask is demanded only where
        // channels is one fixed number: 2 passes without it, 6 does not.
        if (gst_structure_get_int(s, "channels", &ch) && ch > 2 && !gst_structure_has_field(s, "channel-mask"))
            abort();
    }
    gst_caps_unref(caps);
    return 0;
}
