// Plugin "qovsnd": registers the audio sink.
#include "audio/gstqovsndplugin.h"

#include "audio/gstqovsndsink.h"

static gboolean plugin_init(GstPlugin *plugin)
{
    if (!gst_element_register(plugin, "qovsndsink", GST_RANK_PRIMARY, GST_TYPE_QOVSNDSINK))
        return FALSE;
    if (!qovsnd_debug)
        GST_DEBUG_CATEGORY_INIT(qovsnd_debug, "qovsnd", 0, "qovsnd plugins");
    return TRUE;
}

extern "C" {

GstPluginDesc gst_plugin_desc_qovsnd = {
    GST_VERSION_MAJOR,
    GST_VERSION_MINOR,
    "qovsnd",
    "QOVSND plugin library",
    plugin_init,
    "0.10.35",
    "LGPL",
    "gst-plugins-base",
    "GStreamer Base Plug-ins source release",
    "Unknown package origin",
    "2011-06-15",
    GST_PADDING_INIT,
};

// Kept for the plugin's link interface; nothing calls it.
void gstqovsndplugin_dummy_init(void) {}

} // extern "C"
