/* Audio sink over the sound-driver service. */
#ifndef AUDIO_GSTQOVSNDSINK_H
#define AUDIO_GSTQOVSNDSINK_H

#include <gst/audio/gstaudiosink.h>
#include <gst/gst.h>

#include "audio/snddrv_pcm.h"

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN(qovsnd_debug);

#define GST_TYPE_QOVSNDSINK (gst_qovsndsink_get_type())
#define GST_QOVSNDSINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QOVSNDSINK, GstQovsndSink))
#define GST_QOVSNDSINK_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), GST_TYPE_QOVSNDSINK, GstQovsndSinkClass))
#define GST_IS_QOVSNDSINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_QOVSNDSINK))

typedef struct _GstQovsndSink GstQovsndSink;
typedef struct _GstQovsndSinkClass GstQovsndSinkClass;

struct _GstQovsndSink {
    GstAudioSink sink;

    gchar *device;                  /* driver device name */
    snddrv_pcm_t handle;            /* open device, 0 while closed */
    snddrv_pcm_format_t format;     /* sample format code */
    guint32 rate;                   /* Hz */
    guint32 channels;
    guint32 bytes_per_frame;        /* one frame of all channels */
    guint32 buffer_time;            /* requested, us */
    guint32 period_time;            /* requested, us */
    guint32 buffer_size;            /* granted, frames */
    guint32 period_size;            /* granted, frames */
    GstCaps *cached_caps;           /* probed caps, one reference; none while closed */
    GMutex device_lock;             /* held for a whole write and for a reset */
    gint resets_waiting;            /* resets waiting for device_lock (atomic): a write that
                                     * is retrying or recovering gives up its segment */
    gboolean failed;                /* under device_lock: the device took nothing for the stall
                                     * limit; writes give up at once until the next reset */
};

struct _GstQovsndSinkClass {
    GstAudioSinkClass parent_class;
};

GType gst_qovsndsink_get_type(void);

G_END_DECLS

#endif
