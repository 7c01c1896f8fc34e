/* The audio output plugin "qovsnd", built into the program. */
#ifndef AUDIO_GSTQOVSNDPLUGIN_H
#define AUDIO_GSTQOVSNDPLUGIN_H

#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

extern GstPluginDesc gst_plugin_desc_qovsnd;

#ifdef __cplusplus
}
#endif

#endif
