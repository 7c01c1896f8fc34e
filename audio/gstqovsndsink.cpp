// qovsndsink: plays interleaved PCM through the sound-driver service. The audio-sink base
// classes own the ring buffer, its thread, the clock and synchronisation; this element opens
// the device, installs its parameters, writes segments with wait, retry and underrun
// recovery, reports the queued amount and resets the device.
#include "audio/gstqovsndsink.h"

#include "audio/gstqovsnd.h"
#include "audio/gstqovsnddeviceprobe.h"

#include <gst/audio/audio.h>

// Runs a playback device through the life cycle that the base class drives: open, caps query,
// prepare, write, unprepare, close. Open stores the handle, where 0 means closed, and the caps
// query then probes the device and caches a successful answer until close. Prepare copies the
// negotiated format into the sink, installs hardware and then software parameters, and gives the
// resulting period and buffer sizes back as the ring buffer's segment layout. Write and reset work
// on the same handle and serialise through device_lock, so a reset waits until a write in progress
// has returned.
GST_DEBUG_CATEGORY(qovsnd_debug);
#define GST_CAT_DEFAULT qovsnd_debug

enum {
    PROP_0,
    PROP_DEVICE,
    PROP_DEVICE_NAME,
    PROP_CARD_NAME,
};

#define DEFAULT_DEVICE "default"

// Widths and depths 32/32, 24/24, 32/24, 16/16 (both byte orders, signed and unsigned) and 8/8.
#define QOVSND_RAW(formats)                                                                                     \
    "audio/x-raw, format = (string) " formats ", layout = (string) interleaved, rate = (int) [ 1, MAX ], "  \
    "channels = (int) [ 1, MAX ]"

// Each width and depth pair has a structure of its own, since the probe rejects a structure whose
// formats differ in width or depth. Merging two of the lists would make the probe drop both.
static GstStaticPadTemplate qovsndsink_sink_factory = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(QOVSND_RAW("{ S32LE, S32BE, U32LE, U32BE }") "; " QOVSND_RAW("{ S24LE, S24BE, U24LE, U24BE }") "; "
                    QOVSND_RAW("{ S24_32LE, S24_32BE, U24_32LE, U24_32BE }") "; "
                    QOVSND_RAW("{ S16LE, S16BE, U16LE, U16BE }") "; " QOVSND_RAW("{ S8, U8 }")));

static void gst_qovsndsink_finalise(GObject *object);
static void gst_qovsndsink_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qovsndsink_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static GstCaps *gst_qovsndsink_getcaps(GstBaseSink *bsink, GstCaps *filter);
static gboolean gst_qovsndsink_open(GstAudioSink *asink);
static gboolean gst_qovsndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec);
static gboolean gst_qovsndsink_unprepare(GstAudioSink *asink);
static gboolean gst_qovsndsink_close(GstAudioSink *asink);
static gint gst_qovsndsink_write(GstAudioSink *asink, gpointer data, guint length);
static guint gst_qovsndsink_delay(GstAudioSink *asink);
static void gst_qovsndsink_reset(GstAudioSink *asink);

G_DEFINE_TYPE(GstQovsndSink, gst_qovsndsink, GST_TYPE_AUDIO_SINK)

static void gst_qovsndsink_class_init(GstQovsndSinkClass *klass)
{
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS(klass);
    GstAudioSinkClass *audiosink_class = GST_AUDIO_SINK_CLASS(klass);

    if (!qovsnd_debug)
        GST_DEBUG_CATEGORY_INIT(qovsnd_debug, "qovsnd", 0, "qovsnd plugins");

    gst_element_class_set_static_metadata(element_class, "Audio sink (QOVSND)", "Sink/Audio",
                                          "Output to a sound card via QOVSND", "QOV audio output");
    gst_element_class_add_static_pad_template(element_class, &qovsndsink_sink_factory);

    gobject_class->set_property = gst_qovsndsink_set_property;
    gobject_class->get_property = gst_qovsndsink_get_property;
    gobject_class->finalize = gst_qovsndsink_finalise;

    basesink_class->get_caps = GST_DEBUG_FUNCPTR(gst_qovsndsink_getcaps);

    audiosink_class->open = GST_DEBUG_FUNCPTR(gst_qovsndsink_open);
    audiosink_class->prepare = GST_DEBUG_FUNCPTR(gst_qovsndsink_prepare);
    audiosink_class->unprepare = GST_DEBUG_FUNCPTR(gst_qovsndsink_unprepare);
    audiosink_class->close = GST_DEBUG_FUNCPTR(gst_qovsndsink_close);
    audiosink_class->write = GST_DEBUG_FUNCPTR(gst_qovsndsink_write);
    audiosink_class->delay = GST_DEBUG_FUNCPTR(gst_qovsndsink_delay);
    audiosink_class->reset = GST_DEBUG_FUNCPTR(gst_qovsndsink_reset);

    g_object_class_install_property(
        gobject_class, PROP_DEVICE,
        g_param_spec_string("device", "Device", "QOVSND device, as defined in an asound configuration file",
                            DEFAULT_DEVICE, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(gobject_class, PROP_DEVICE_NAME,
                                    g_param_spec_string("device-name", "Device name",
                                                        "Human-readable name of the sound device", "",
                                                        (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(gobject_class, PROP_CARD_NAME,
                                    g_param_spec_string("card-name", "Card name",
                                                        "Human-readable name of the sound card", "",
                                                        (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

static void gst_qovsndsink_init(GstQovsndSink *sink)
{
    GST_DEBUG_OBJECT(sink, "initializing qovsndsink");
    sink->device = g_strdup(DEFAULT_DEVICE);
    sink->handle = 0;
    sink->cached_caps = NULL;
    g_mutex_init(&sink->device_lock);
    sink->resets_waiting = 0;
    sink->failed = FALSE;
}

static void gst_qovsndsink_finalise(GObject *object)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(object);

    g_free(sink->device);
    g_mutex_clear(&sink->device_lock);
    G_OBJECT_CLASS(gst_qovsndsink_parent_class)->finalize(object);
}

static void gst_qovsndsink_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(object);

    switch (prop_id) {
    case PROP_DEVICE:
        // The new name takes effect at the next open. A NULL value selects DEFAULT_DEVICE, so the
        // field stays a valid string.
        g_free(sink->device);
        sink->device = g_value_dup_string(value);
        if (sink->device == NULL)
            sink->device = g_strdup(DEFAULT_DEVICE);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_qovsndsink_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(object);

    switch (prop_id) {
    case PROP_DEVICE:
        g_value_set_string(value, sink->device);
        break;
    case PROP_DEVICE_NAME:
        g_value_take_string(value, gst_qovsnd_find_device_name(GST_OBJECT_CAST(sink), sink->device, sink->handle, 1));
        break;
    case PROP_CARD_NAME:
        g_value_take_string(value, gst_qovsnd_find_card_name(GST_OBJECT_CAST(sink), sink->device, 1));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstCaps *gst_qovsndsink_getcaps(GstBaseSink *bsink, GstCaps *filter)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(bsink);
    GstCaps *caps;

    // NULL makes the base sink answer with the pad template's caps, so negotiation can begin
    // before the device is open. A failed probe further down ends the same way.
    if (sink->handle == 0) {
        GST_DEBUG_OBJECT(sink, "device not open, using template caps");
        return NULL;
    }

    if (sink->cached_caps) {
        GST_LOG_OBJECT(sink, "Returning cached caps");
        caps = gst_caps_ref(sink->cached_caps);
    } else {
        GstPadTemplate *pad_template = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(sink), "sink");
        g_return_val_if_fail(pad_template != NULL, NULL);
        GstCaps *templ = gst_pad_template_get_caps(pad_template);
        // The probe copies the template, so the reference taken here is dropped right after it. A
        // failure is not cached, and the next query probes again.
        caps = gst_qovsnd_probe_supported_formats(GST_OBJECT_CAST(sink), sink->handle, templ);
        gst_caps_unref(templ);
        if (caps)
            sink->cached_caps = gst_caps_ref(caps);
        GST_INFO_OBJECT(sink, "returning caps %p", (void *)caps);
        if (!caps)
            return NULL;
    }

    // 1.x passes the caller's filter: the answer is our caps as the filter narrows them.
    if (filter) {
        // INTERSECT_FIRST keeps the order of the filter, so the caller's preferences come first in
        // the result.
        GstCaps *narrowed = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = narrowed;
    }
    return caps;
}

static gboolean gst_qovsndsink_open(GstAudioSink *asink)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);

    int32_t err = snddrv_pcm_open(&sink->handle, sink->device, 1, 0);
    if (err >= 0) {
        GST_LOG_OBJECT(sink, "Opened device %s", sink->device);
        return TRUE;
    }
    // A failed open may have touched the handle; clearing it keeps the caps query and close from
    // using it.
    sink->handle = 0;
    if (err == SNDDRV_E_BUSY) {
        GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
                          ("Could not open audio device for playback. Device is being used by another application."),
                          ("Device '%s' is busy", sink->device));
    } else {
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Could not open audio device for playback."),
                          ("Playback open error on device '%s'", sink->device));
    }
    return FALSE;
}

// ---- parameters ---------------------------------------------------------------------------

static gboolean qovsndsink_parse_spec(GstQovsndSink *sink, GstAudioRingBufferSpec *spec)
{
    if (spec->type != GST_AUDIO_RING_BUFFER_FORMAT_TYPE_RAW || !GST_AUDIO_INFO_IS_INTEGER(&spec->info))
        return FALSE;

    gint depth = GST_AUDIO_INFO_DEPTH(&spec->info);
    gint width = GST_AUDIO_INFO_WIDTH(&spec->info);
    gboolean sign = GST_AUDIO_INFO_IS_SIGNED(&spec->info);
    gboolean bigend = GST_AUDIO_INFO_IS_BIG_ENDIAN(&spec->info);
    GST_DEBUG_OBJECT(sink, "Linear format : depth=%d, width=%d, sign=%d, bigend=%d", depth, width, sign, bigend);

    // The call takes depth before width, then flags for unsigned and big endian, the first being
    // the reverse of the sign variable: S24_32LE passes 24, 32, 0, 0.
    sink->format = snddrv_pcm_build_linear_format(depth, width, sign ? 0 : 1, bigend ? 1 : 0);
    sink->rate = GST_AUDIO_INFO_RATE(&spec->info);
    sink->channels = GST_AUDIO_INFO_CHANNELS(&spec->info);
    // Both times are in microseconds. The latency time, which is the length of one segment,
    // becomes the period time. The cast narrows 64 bits to 32, and a value of -1 turns into the
    // mark that set_hwparams reads as unset.
    sink->buffer_time = (guint32)spec->buffer_time;
    sink->period_time = (guint32)spec->latency_time;
    return TRUE;
}

// Returns 0, or a negative value after posting an element error. Buffer and period time are wishes
// that can be dropped; format, channel count and rate are binding, and a refusal of one of them
// ends the attempt.
static int set_hwparams(GstQovsndSink *sink)
{
    snddrv_pcm_hw_params_t hw;
    int32_t err;
    guint32 rrate;
    // Local copies, because a retry may drop a time; sink->period_time must keep the requested
    // value, as write derives its timeout from it.
    guint32 buffer_time = sink->buffer_time;
    guint32 period_time = sink->period_time;
    const guint32 unset = (guint32)-1;

    memset(&hw, 0, sizeof hw);

// An attempt starts by reading the parameters again and repeats format, channels and rate. Each
// jump back first marks one of the two times as unset, so there are at most three attempts.
retry:
    err = snddrv_pcm_get_hw_params(sink->handle, &hw);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Broken configuration for playback: no configurations available"));
        return err;
    }
    err = snddrv_pcm_hw_params_set_format(sink->handle, &hw, sink->format);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Sample format not available for playback"));
        return err;
    }
    err = snddrv_pcm_hw_params_set_channels(sink->handle, &hw, sink->channels);
    if (err < 0) {
        if (sink->channels == 1)
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, ("Could not open device for playback in mono mode."), (NULL));
        else if (sink->channels == 2)
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, ("Could not open device for playback in stereo mode."),
                              (NULL));
        else
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                              ("Could not open device for playback in %d-channel mode.", (int)sink->channels), (NULL));
        return err;
    }
    rrate = sink->rate;
    err = snddrv_pcm_hw_params_set_rate_near(sink->handle, &hw, &rrate, NULL);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Rate %iHz not available for playback", (int)sink->rate));
        return err;
    }
    // The nearest rate is not good enough: 44100 Hz samples played at 48000 Hz would run fast and
    // high. Any negative value will do here, as prepare tests only for less than 0.
    if (rrate != sink->rate) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Rate doesn't match (requested %iHz, get %iHz)", (int)sink->rate, (int)rrate));
        return -22;
    }

    if (buffer_time != unset) {
        err = snddrv_pcm_hw_params_set_buffer_time_near(sink->handle, &hw, &buffer_time, NULL);
        if (err < 0) {
            GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                                ("Unable to set buffer time %i for playback", (int)buffer_time));
            buffer_time = unset;
            goto retry;
        }
        GST_DEBUG_OBJECT(sink, "buffer time %u", buffer_time);
    }
    if (period_time != unset) {
        err = snddrv_pcm_hw_params_set_period_time_near(sink->handle, &hw, &period_time, NULL);
        if (err < 0) {
            GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                                ("Unable to set period time %i for playback", (int)period_time));
            period_time = unset;
            goto retry;
        }
        GST_DEBUG_OBJECT(sink, "period time %u", period_time);
    }

    err = snddrv_pcm_set_hw_params(sink->handle, &hw);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set hw params for playback"));
        return err;
    }
    // The sizes are read after the parameters are installed, because prepare builds the segments
    // from what the driver settled on, which can differ from the requested times.
    err = snddrv_pcm_hw_params_get_buffer_size(&hw, &sink->buffer_size);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get buffer size for playback"));
        return err;
    }
    err = snddrv_pcm_hw_params_get_period_size(&hw, &sink->period_size, NULL);
    // A period of no frames, or larger than the buffer, would give the ring buffer no segment.
    if (err >= 0 && (sink->period_size == 0 || sink->period_size > sink->buffer_size))
        err = SNDDRV_E_PAR;
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get period size for playback"));
        return err;
    }
    GST_DEBUG_OBJECT(sink, "buffer size %lu, period size %lu", (unsigned long)sink->buffer_size,
                     (unsigned long)sink->period_size);
    return 0;
}

// Must run after set_hwparams, which fills in both sizes and rejects a period of 0; the division
// below relies on that.
static int set_swparams(GstQovsndSink *sink)
{
    snddrv_pcm_sw_params_t sw;
    int32_t err;

    memset(&sw, 0, sizeof sw);
    err = snddrv_pcm_get_sw_params(sink->handle, &sw);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to determine current swparams for playback"));
        return err;
    }
    // The threshold is rounded down to whole periods: a buffer of 10000 frames with periods of 960
    // gives 10 * 960 = 9600. That equals the segments the ring buffer gets, whereas 10000 would
    // lie beyond the last whole segment.
    err = snddrv_pcm_sw_params_set_start_threshold(sink->handle, &sw,
                                                   (sink->buffer_size / sink->period_size) * sink->period_size);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set start threshold mode for playback"));
        return err;
    }
    err = snddrv_pcm_sw_params_set_avail_min(sink->handle, &sw, sink->period_size);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set avail min for playback"));
        return err;
    }
    err = snddrv_pcm_set_sw_params(sink->handle, &sw);
    if (err < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set sw params for playback"));
        return err;
    }
    return err;
}

// Tells the ring buffer the device's channel order, so that it interleaves for the device.
static void qovsndsink_set_device_order(GstQovsndSink *sink, GstAudioRingBufferSpec *spec)
{
    gint channels = GST_AUDIO_INFO_CHANNELS(&spec->info);
    const GstAudioChannelPosition *order;
    guint64 ours = 0, theirs = 0;

    order = gst_qovsnd_channel_order(channels);
    if (!order || GST_AUDIO_INFO_IS_UNPOSITIONED(&spec->info))
        return;
    if (!gst_audio_channel_positions_to_mask(order, channels, FALSE, &ours) ||
        !gst_audio_channel_positions_to_mask(spec->info.position, channels, FALSE, &theirs) || ours != theirs)
        return;
    gst_audio_ring_buffer_set_channel_positions(GST_AUDIO_BASE_SINK(sink)->ringbuffer, order);
}

// The order of the steps matters: the hardware step uses the fields parsed from SPEC, and the
// software step uses the sizes that the hardware step read back.
static gboolean gst_qovsndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);

    if (!qovsndsink_parse_spec(sink, spec)) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Error parsing spec"));
        return FALSE;
    }
    if (set_hwparams(sink) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of hwparams failed"));
        return FALSE;
    }
    if (set_swparams(sink) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of swparams failed"));
        return FALSE;
    }

    sink->bytes_per_frame = GST_AUDIO_INFO_BPF(&spec->info);
    // Replaces the requested layout with the device's own, from which the ring buffer is
    // allocated. With 960-frame periods, a 9600-frame buffer and 4 bytes per frame, segsize is
    // 3840 bytes and segtotal is 10.
    spec->segsize = sink->period_size * sink->bytes_per_frame;
    spec->segtotal = sink->buffer_size / sink->period_size;
    qovsndsink_set_device_order(sink, spec);
    return TRUE;
}

// Undoes prepare but keeps the device open, so a new format can be prepared on the same handle.
// Queued samples are dropped first, then the parameters are released; driver errors here are
// ignored.
static gboolean gst_qovsndsink_unprepare(GstAudioSink *asink)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);

    snddrv_pcm_drop(sink->handle);
    snddrv_pcm_hw_free(sink->handle);
    return TRUE;
}

static gboolean gst_qovsndsink_close(GstAudioSink *asink)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);

    if (sink->handle) {
        snddrv_pcm_close(sink->handle);
        sink->handle = 0;
    }
    // The device name may change before the next open, so caps probed from this device must not
    // outlive its handle.
    gst_caps_replace(&sink->cached_caps, NULL);
    return TRUE;
}

// ---- playing ------------------------------------------------------------------------------

static int xrun_recovery(GstQovsndSink *sink, snddrv_pcm_t handle, int32_t err)
{
    GST_DEBUG_OBJECT(sink, "xrun recovery %d", err);
    if (err == SNDDRV_E_XRUN) {
        if (snddrv_pcm_prepare(handle) < 0)
            GST_WARNING_OBJECT(sink, "Can't recovery from underrun, prepare failed");
        return 0;
    }
    return err;
}

// A device that takes no frame for this long while every pass fails (try-again, underrun
// recovery, or nothing taken) has failed for good.
#define QOVSND_STALL_LIMIT_US G_USEC_PER_SEC

static gint gst_qovsndsink_write(GstAudioSink *asink, gpointer data, guint length)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);
    guint8 *ptr = (guint8 *)data;
    guint32 bpf = sink->bytes_per_frame;
    guint32 frames;
    guint32 timeout;
    gint64 stalled_since = 0;
    int32_t last = 0;
    gboolean failed_now = FALSE;

    GST_LOG_OBJECT(sink, "received audio samples buffer of %u bytes", length);
    frames = bpf ? length / bpf : 0;
    timeout = sink->period_time * 4 / 1000;

    g_mutex_lock(&sink->device_lock);
    if (sink->failed)
        frames = 0;
    while (frames > 0) {
        int32_t n;
        int32_t w = snddrv_pcm_wait(sink->handle, (int32_t)timeout);
        if (w == 0 || w == SNDDRV_E_TMOUT) {
            n = snddrv_pcm_writei(sink->handle, ptr, frames);
        } else {
            GST_DEBUG_OBJECT(sink, "wait error, %d", w);
            n = w;
        }
        GST_DEBUG_OBJECT(sink, "written %d frames out of %d", n, (int)frames);
        if (n > 0) {
            guint32 taken = MIN((guint32)n, frames);
            frames -= taken;
            ptr += (gsize)taken * bpf;
            stalled_since = 0;
            continue;
        }
        if (n < 0) {
            GST_DEBUG_OBJECT(sink, "Write error");
            if (n != SNDDRV_E_AGAIN && xrun_recovery(sink, sink->handle, n) < 0)
                break;
            last = n;
        }
        // Nothing taken in this pass. A state change waiting in reset must not wait behind
        // the retries, and a device that keeps failing ends the write.
        if (g_atomic_int_get(&sink->resets_waiting) > 0) {
            GST_DEBUG_OBJECT(sink, "reset waiting, segment given up");
            break;
        }
        gint64 now = g_get_monotonic_time();
        if (stalled_since == 0) {
            stalled_since = now;
        } else if (now - stalled_since >= QOVSND_STALL_LIMIT_US) {
            sink->failed = TRUE;
            failed_now = TRUE;
            break;
        }
    }
    g_mutex_unlock(&sink->device_lock);
    if (failed_now)
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, (NULL),
                          ("Device '%s' took no frames in %d ms of retries (last status %d)", sink->device,
                           (int)(QOVSND_STALL_LIMIT_US / 1000), (int)last));
    // A segment given up counts as written: the ring-buffer thread goes on with the next one.
    return length;
}

// Returns the number of frames queued in the device, which the base class uses for its clock.
// Takes no lock, so it does not wait behind a write.
static guint gst_qovsndsink_delay(GstAudioSink *asink)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);
    int32_t frames = 0;

    int32_t res = snddrv_pcm_get_delay(sink->handle, &frames);
    if (G_UNLIKELY(res < 0)) {
        GST_DEBUG_OBJECT(sink, "snddrv_pcm_get_delay returned %d", res);
        frames = 0;
    } else if (G_UNLIKELY(frames < 0)) {
        GST_WARNING_OBJECT(sink, "snddrv_pcm_get_delay returned negative delay");
        // The result is unsigned: a delay of -1 would otherwise turn into 4294967295 frames and
        // throw the clock off.
        frames = 0;
    }
    return (guint)frames;
}

static void gst_qovsndsink_reset(GstAudioSink *asink)
{
    GstQovsndSink *sink = GST_QOVSNDSINK(asink);

    g_atomic_int_inc(&sink->resets_waiting);
    g_mutex_lock(&sink->device_lock);
    g_atomic_int_add(&sink->resets_waiting, -1);
    sink->failed = FALSE;
    GST_DEBUG_OBJECT(sink, "drop");
    if (snddrv_pcm_drop(sink->handle) < 0) {
        GST_ERROR_OBJECT(sink, "qovsnd-reset: pcm drop error");
        goto done;
    }
    GST_DEBUG_OBJECT(sink, "prepare");
    if (snddrv_pcm_prepare(sink->handle) < 0)
        GST_ERROR_OBJECT(sink, "qovsnd-reset: pcm prepare error");
    else
        GST_DEBUG_OBJECT(sink, "reset done");
done:
    g_mutex_unlock(&sink->device_lock);
}
