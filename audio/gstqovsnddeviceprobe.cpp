// Device and card names. The sound-driver service has no call that describes a device, so
// there is never a name to give.
#include "audio/gstqovsnddeviceprobe.h"

gchar *gst_qovsnd_find_device_name(GstObject *obj, const gchar *device, snddrv_pcm_t handle, gint stream)
{
    return NULL;
}

gchar *gst_qovsnd_find_card_name(GstObject *obj, const gchar *device, gint stream)
{
    return NULL;
}
