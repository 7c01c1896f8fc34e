/* Human-readable names of the sound device and card. */
#ifndef AUDIO_GSTQOVSNDDEVICEPROBE_H
#define AUDIO_GSTQOVSNDDEVICEPROBE_H

#include <gst/gst.h>

#include "audio/snddrv_pcm.h"

G_BEGIN_DECLS

/* Newly allocated names, or NULL when the driver gives none. */
gchar *gst_qovsnd_find_device_name(GstObject *obj, const gchar *device, snddrv_pcm_t handle, gint stream);
gchar *gst_qovsnd_find_card_name(GstObject *obj, const gchar *device, gint stream);

G_END_DECLS

#endif
