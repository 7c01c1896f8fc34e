/* The built-in plugin table. Rows 1, 2, 5, 6 and 8 stand for the distribution's plugin
 * libraries, which the program links: their descriptors are our own records that run the
 * library's init function (from its gst_plugin_<name>_get_desc()). Rows 3, 4 and 7 are the
 * plugins of the decoder kit, the display sink and the audio sink; a program built without one
 * of them has an empty descriptor in its row (framework/absent/), and the module lookup
 * refuses to open that row. */
#include "framework/gst_fixed_plugins.h"

#include <cstring>

#include "framework/gstqueue.h"

extern "C" {
const GstPluginDesc *gst_plugin_coreelements_get_desc(void);
const GstPluginDesc *gst_plugin_isomp4_get_desc(void);
const GstPluginDesc *gst_plugin_faad_get_desc(void);
const GstPluginDesc *gst_plugin_audioconvert_get_desc(void);
const GstPluginDesc *gst_plugin_volume_get_desc(void);

extern GstPluginDesc gst_plugin_desc_vpuhw __attribute__((weak));
extern GstPluginDesc gst_plugin_desc_isinkipu __attribute__((weak));
extern GstPluginDesc gst_plugin_desc_qovsnd __attribute__((weak));

/* The demuxer's H.264 conversion, installed once isomp4 has registered qtdemux. */
void qov_qtdemux_h264_install(void) __attribute__((weak));
/* The device's queue; a program built without it keeps the stock queue. */
gboolean gst_queue_hold_register(GstPlugin *plugin) __attribute__((weak));
}

/* The core elements with the device's queue in place of the stock one. */
static gboolean coreelements_init(GstPlugin *plugin)
{
  if (!gst_plugin_coreelements_get_desc()->plugin_init(plugin))
    return FALSE;
  return gst_queue_hold_register ? gst_queue_hold_register(plugin) : TRUE;
}

static gboolean isomp4_init(GstPlugin *plugin)
{
  if (!gst_plugin_isomp4_get_desc()->plugin_init(plugin))
    return FALSE;
  if (qov_qtdemux_h264_install)
    qov_qtdemux_h264_install();
  return TRUE;
}

static gboolean faad_init(GstPlugin *plugin)
{
  return gst_plugin_faad_get_desc()->plugin_init(plugin);
}

static gboolean audioconvert_init(GstPlugin *plugin)
{
  return gst_plugin_audioconvert_get_desc()->plugin_init(plugin);
}

static gboolean volume_init(GstPlugin *plugin)
{
  return gst_plugin_volume_get_desc()->plugin_init(plugin);
}

extern "C" {

GstPluginDesc gst_plugin_desc_coreelements = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "coreelements", "standard GStreamer elements",
    coreelements_init, "0.10.35", "LGPL", "gstreamer", "GStreamer source release",
    "Unknown package origin", "2011-06-15", {nullptr}};

GstPluginDesc gst_plugin_desc_isomp4 = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "isomp4",
    "ISO base media file format support (mp4, 3gpp, qt, mj2)", isomp4_init, "0.10.35", "LGPL",
    "gstreamer", "GStreamer source release", "Unknown package origin", "2011-06-15", {nullptr}};

GstPluginDesc gst_plugin_desc_faad = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "faad", "Free AAC Decoder (FAAD)", faad_init,
    "0.10.11", "GPL", "gst-plugins-bad", "GStreamer Bad Plug-ins source release",
    "Unknown package origin", nullptr, {nullptr}};

GstPluginDesc gst_plugin_desc_audioconvert = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "audioconvert", "Convert audio to different formats",
    audioconvert_init, "0.10.35", "LGPL", "gst-plugins-base",
    "GStreamer Base Plug-ins source release", "Unknown package origin", "2011-06-15", {nullptr}};

GstPluginDesc gst_plugin_desc_volume = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "volume", "plugin for controlling audio volume",
    volume_init, "0.10.35", "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release",
    "Unknown package origin", "2011-06-15", {nullptr}};

const GstFixedPluginEntry gst_fixed_plugins_tbl[GST_FIXED_PLUGINS_ROWS + 1] = {
    {"libgstcoreelements.so", &gst_plugin_desc_coreelements},
    {"libgstisomp4.so", &gst_plugin_desc_isomp4},
    {"libmfw_vpu.so", &gst_plugin_desc_vpuhw},
    {"libmfw_gst_isink.so", &gst_plugin_desc_isinkipu},
    {"libgstfaad.so", &gst_plugin_desc_faad},
    {"libgstaudioconvert.so", &gst_plugin_desc_audioconvert},
    {"libgstqovsnd.so", &gst_plugin_desc_qovsnd},
    {"libgstvolume.so", &gst_plugin_desc_volume},
    {nullptr, nullptr},
};

gboolean gst_fixed_plugins_row_built(const GstFixedPluginEntry *row)
{
  return row && row->desc && row->desc->name;
}

const GstFixedPluginEntry *gst_fixed_plugins_find(const gchar *name)
{
  if (!name)
    return nullptr;
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row->filename; row++)
    if (std::strstr(name, row->filename))
      return row;
  return nullptr;
}

} /* extern "C" */
