/* Capability probe of the sound device: the sink's template narrowed to the driver's formats,
 * rates and channel counts. */
#ifndef AUDIO_GSTQOVSND_H
#define AUDIO_GSTQOVSND_H

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "audio/snddrv_pcm.h"

G_BEGIN_DECLS

/* New caps, or NULL on failure (logged); TEMPLATE_CAPS is copied, never changed. OBJECT only
 * serves the log lines. */
GstCaps *gst_qovsnd_probe_supported_formats(GstObject *object, snddrv_pcm_t handle, const GstCaps *template_caps);

/* The device's channel order for 3 to 8 channels (CHANNELS entries), the layouts the probe
 * offers and the sink interleaves for; NULL for other counts. */
const GstAudioChannelPosition *gst_qovsnd_channel_order(gint channels);

/* The steps; each takes over CAPS and returns new caps or NULL. */
GstCaps *gst_qovsnd_detect_formats(GstObject *object, snddrv_pcm_hw_params_t *hw, GstCaps *caps);
GstCaps *gst_qovsnd_detect_rates(GstObject *object, snddrv_pcm_hw_params_t *hw, GstCaps *caps);
GstCaps *gst_qovsnd_detect_channels(GstObject *object, snddrv_pcm_hw_params_t *hw, GstCaps *caps);

G_END_DECLS

#endif
