// Plugin "vpuhw": the kit's VPU decoder and encoder elements.
#include "gstvpudec.h"

#include <gst/gst.h>

GType gst_vpuenc_type(void);

extern "C" gboolean mfw_vpu_plugin_init(GstPlugin *plugin)
{
    // The decoder registers first; if that fails, the encoder is not tried. A FALSE result from
    // either makes GStreamer treat the plugin as failed, so both elements must register for it to
    // load.
    return gst_element_register(plugin, "vpudec", 257, GST_TYPE_VPUDEC) &&
           gst_element_register(plugin, "vpuenc", 257, gst_vpuenc_type());
}

extern "C" {
GstPluginDesc gst_plugin_desc_vpuhw = {
    GST_VERSION_MAJOR,
    GST_VERSION_MINOR,
    "vpuhw",
    "VPU-based video codec",
    mfw_vpu_plugin_init,
    "3.0.5",
    "LGPL",
    "gst-vendor-plugins",
    "qovplay host platform kit",
    "qovplay host platform",
    nullptr,
    {nullptr},
};
}
