/* The device's queue: GStreamer's queue with larger default limits and a 100 ms hold of the
 * upstream thread when a leaky queue is full by time. Registered under the factory name
 * "queue" by the core elements' row of the built-in plugin table. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_QUEUE_DEFAULT_MAX_SIZE_BUFFERS 1000u
#define GST_QUEUE_DEFAULT_MAX_SIZE_BYTES (50u * 1024u * 1024u)
#define GST_QUEUE_DEFAULT_MAX_SIZE_TIME (10 * GST_SECOND)
#define GST_QUEUE_HOLD_MS 100

/* Registers the device's queue as "queue" in PLUGIN, which must already have registered the
 * stock queue. An installed queue that the subclass cannot build on is reported with a warning
 * that names the queue seam, and leaves the stock queue registered; the result is TRUE, so
 * that the rest of PLUGIN stays usable. */
gboolean gst_queue_hold_register(GstPlugin *plugin);

/* Why the device's queue is not registered, or NULL when it is. */
const char *gst_queue_hold_problem(void);

/* Holds begun by all queues of the process so far. */
guint64 gst_queue_hold_count(void);

G_END_DECLS
