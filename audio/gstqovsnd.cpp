// Capability probe: narrows the sink's template to the sample formats, rates and channel
// counts that the sound driver reports, in three steps (formats, rates, channels).
#include "audio/gstqovsnd.h"

#include "audio/gstqovsndsink.h"

#include <gst/audio/audio.h>
#include <string.h>

// Turns the template caps into caps the opened device can play. The probe reads the driver's
// hardware parameters into one block and hands it through the formats, rates and channels steps,
// each of which consumes the caps it gets and passes on its result. The formats step goes first
// and drops structures the driver cannot play, the rates step rewrites what is left, and the
// channels step splits a structure into one per channel layout. A NULL from a step ends the probe,
// whereas empty caps count as a valid answer.
#define GST_CAT_DEFAULT qovsnd_debug

// width, depth, signed format code, unsigned format code
static const gint32 pcmformats[][4] = {
    {8, 8, 0x1, 0},
    {16, 16, 0x4, 0},
    {32, 24, 0x40, 0},
    {24, 24, 0x4000, 0},
    {32, 32, 0x400, 0},
};

// The device's interleave: the 3-channel list, and the 8-channel list whose first entries
// serve 4 to 7 channels.
static const GstAudioChannelPosition qovsnd_pos_3[3] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_LFE1};
// A layout of c channels uses the first c entries, so 4 gives the front and rear pairs and 6 adds
// front centre and LFE. The sink file holds the same order for reordering samples, and the two
// must agree.
static const GstAudioChannelPosition qovsnd_pos_8[8] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,   GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,    GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT};

const GstAudioChannelPosition *gst_qovsnd_channel_order(gint channels)
{
    if (channels == 3)
        return qovsnd_pos_3;
    if (channels >= 4 && channels <= 8)
        return qovsnd_pos_8;
    return NULL;
}

// ---- formats ------------------------------------------------------------------------------

// What one raw-audio structure's "format" field holds, in the terms of width, depth,
// signedness and byte order.
struct QovsndFormats {
    gint width = -1, depth = -1;
    gboolean is_signed = FALSE, is_unsigned = FALSE, little = FALSE, big = FALSE;
    gboolean valid = TRUE;      // all names known, one width and depth
    gboolean non_int = FALSE;   // a float (or other non-integer) format is among them
};

static void qovsnd_add_format(QovsndFormats *f, const GValue *v)
{
    if (!G_VALUE_HOLDS_STRING(v)) {
        f->valid = FALSE;
        return;
    }
    GstAudioFormat fmt = gst_audio_format_from_string(g_value_get_string(v));
    if (fmt == GST_AUDIO_FORMAT_UNKNOWN) {
        f->valid = FALSE;
        return;
    }
    const GstAudioFormatInfo *info = gst_audio_format_get_info(fmt);
    if (!GST_AUDIO_FORMAT_INFO_IS_INTEGER(info)) {
        f->non_int = TRUE;
        return;
    }
    gint width = GST_AUDIO_FORMAT_INFO_WIDTH(info), depth = GST_AUDIO_FORMAT_INFO_DEPTH(info);
    // A list such as { S16LE, S24LE } mixes widths and makes the structure invalid, because a
    // single table row has to describe all of it. The initial -1 lets the first name set the pair.
    if ((f->width >= 0 && f->width != width) || (f->depth >= 0 && f->depth != depth))
        f->valid = FALSE;
    f->width = width;
    f->depth = depth;
    if (GST_AUDIO_FORMAT_INFO_IS_SIGNED(info))
        f->is_signed = TRUE;
    else
        f->is_unsigned = TRUE;
    if (width > 8) {
        if (GST_AUDIO_FORMAT_INFO_IS_BIG_ENDIAN(info))
            f->big = TRUE;
        else
            f->little = TRUE;
    }
}

static QovsndFormats qovsnd_read_formats(const GstStructure *s)
{
    QovsndFormats f;
    const GValue *v = gst_structure_get_value(s, "format");
    if (!v) {
        f.valid = FALSE;
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        guint n = gst_value_list_get_size(v);
        if (n == 0)
            f.valid = FALSE;
        for (guint i = 0; i < n; i++)
            qovsnd_add_format(&f, gst_value_list_get_value(v, i));
    } else {
        qovsnd_add_format(&f, v);
    }
    return f;
}

// Sets "format" to the names of F's width and depth with its signedness and byte orders.
static void qovsnd_set_formats(GstStructure *s, const QovsndFormats &f)
{
    GValue list = G_VALUE_INIT, item = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    g_value_init(&item, G_TYPE_STRING);
    const gboolean signs[2] = {TRUE, FALSE};
    const gint orders[2] = {G_LITTLE_ENDIAN, G_BIG_ENDIAN};
    for (gboolean sign : signs) {
        if (sign ? !f.is_signed : !f.is_unsigned)
            continue;
        for (gint order : orders) {
            if (f.width > 8 && (order == G_LITTLE_ENDIAN ? !f.little : !f.big))
                continue;
            // Both byte orders build the same name at 8 bits; without this check S8 would be
            // listed twice.
            if (f.width == 8 && order == G_BIG_ENDIAN)
                continue;
            GstAudioFormat fmt = gst_audio_format_build_integer(sign, order, f.width, f.depth);
            if (fmt == GST_AUDIO_FORMAT_UNKNOWN)
                continue;
            g_value_set_string(&item, gst_audio_format_to_string(fmt));
            gst_value_list_append_value(&list, &item);
        }
    }
    // A single name is stored as a plain string, so S16LE alone gives a fixed format field rather
    // than a list of one.
    if (gst_value_list_get_size(&list) == 1)
        gst_structure_set_value(s, "format", gst_value_list_get_value(&list, 0));
    else
        gst_structure_set_value(s, "format", &list);
    g_value_unset(&item);
    g_value_unset(&list);
}

// Keeps the raw-audio structures whose width and depth the driver supports and rewrites their
// format names to what it takes. Takes over IN_CAPS on both paths. NULL comes back just when the
// mask cannot be allocated; if nothing matches, the result is empty caps.
GstCaps *gst_qovsnd_detect_formats(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps)
{
    snddrv_pcm_format_mask_t *mask = (snddrv_pcm_format_mask_t *)g_try_malloc(sizeof *mask);
    if (!mask) {
        gst_caps_unref(in_caps);
        return NULL;
    }
    *mask = 0;
    snddrv_pcm_hw_params_get_format_mask(hw, mask);

    GstCaps *caps = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(in_caps); ++i) {
        const GstStructure *s = gst_caps_get_structure(in_caps, i);
        if (!gst_structure_has_name(s, "audio/x-raw")) {
            GST_WARNING_OBJECT(obj, "skipping non-int format");
            continue;
        }
        QovsndFormats f = qovsnd_read_formats(s);
        if (f.non_int) {
            GST_WARNING_OBJECT(obj, "skipping non-int format");
            continue;
        }
        if (!f.valid || f.width <= 0 || f.width % 8 != 0)
            continue;

        // The row needs both numbers to match: S24_32LE is width 32 with depth 24 and finds the
        // third row, while S32LE finds the fifth.
        gint row = -1;
        for (guint r = 0; r < G_N_ELEMENTS(pcmformats); ++r) {
            if (pcmformats[r][0] == f.width && pcmformats[r][1] == f.depth) {
                row = (gint)r;
                break;
            }
        }
        if (row < 0)
            continue;

        gboolean has_signed = snddrv_pcm_hw_params_test_format_mask(mask, (snddrv_pcm_format_t)pcmformats[row][2]) != 0;
        gboolean has_unsigned =
            snddrv_pcm_hw_params_test_format_mask(mask, (snddrv_pcm_format_t)pcmformats[row][3]) != 0;
        if (!has_signed && !has_unsigned)
            continue;
        // When the driver supports one signedness, that one decides the names; the structure's own
        // flags stand when it supports both. If just the signed test succeeds, the template's {
        // S16LE, S16BE, U16LE, U16BE } shrinks to S16LE.
        if (!(has_signed && has_unsigned)) {
            f.is_signed = has_signed;
            f.is_unsigned = has_unsigned;
        }
        // The device is offered little-endian samples alone, whatever orders the structure listed.
        // Eight-bit formats keep both flags unset.
        if (f.width > 8) {
            f.little = TRUE;
            f.big = FALSE;
        }
        GstStructure *copy = gst_structure_copy(s);
        qovsnd_set_formats(copy, f);
        gst_caps_append_structure(caps, copy);
    }

    g_free(mask);
    gst_caps_unref(in_caps);
    return caps;
}

// ---- rates --------------------------------------------------------------------------------

GstCaps *gst_qovsnd_detect_rates(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps)
{
    guint32 min_rate = 0, max_rate = 0;
    gint32 dir = 0;

    GST_LOG_OBJECT(obj, "probing sample rates ...");

    if (snddrv_pcm_hw_params_get_rate_min(hw, &min_rate, &dir) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query minimum sample rate");
        gst_caps_unref(in_caps);
        return NULL;
    }
    if (snddrv_pcm_hw_params_get_rate_max(hw, &max_rate, &dir) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query maximum sample rate");
        gst_caps_unref(in_caps);
        return NULL;
    }

    // The signed cast turns driver values above G_MAXINT32 negative, so a maximum of 0xFFFFFFFF
    // ends up in the no-limit branch below and becomes G_MAXINT32.
    gint32 min = (gint32)min_rate, max = (gint32)max_rate;
    if (min < 4000)
        min = 4000;
    // A zero or negative maximum counts as no limit; one below 4000 collapses to the minimum. A
    // driver range of 2000 to 3000 thus becomes 4000 to 4000, and 0 to 0 becomes 4000 to
    // G_MAXINT32.
    if (max <= 0)
        max = G_MAXINT32;
    else if (max < 4000)
        max = min;
    GST_DEBUG_OBJECT(obj, "Min. rate = %u (%d)", (guint)min, (gint)min_rate);
    GST_DEBUG_OBJECT(obj, "Max. rate = %u (%d)", (guint)max, (gint)max_rate);

    // A range needs its start below its end; a driver reporting a maximum below its minimum
    // gives no usable answer.
    if (min > max) {
        GST_ERROR_OBJECT(obj, "minimum sample rate above maximum (%d > %d)", min, max);
        gst_caps_unref(in_caps);
        return NULL;
    }

    GstCaps *caps = gst_caps_make_writable(in_caps);
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure *s = gst_caps_get_structure(caps, i);
        // The driver's range replaces the rate field without intersecting it, which loses nothing
        // with a template that allows [ 1, MAX ]. Equal ends must be stored as a plain integer, as
        // GStreamer rejects a range of one value.
        if (min == max)
            gst_structure_set(s, "rate", G_TYPE_INT, min, NULL);
        else
            gst_structure_set(s, "rate", GST_TYPE_INT_RANGE, min, max, NULL);
    }
    return caps;
}

// ---- channels -----------------------------------------------------------------------------

static GstStructure *get_channel_free_structure(const GstStructure *in_structure)
{
    GstStructure *s = gst_structure_copy(in_structure);
    gst_structure_remove_field(s, "channels");
    return s;
}

static void qovsnd_append_positioned(GstCaps *caps, const GstStructure *in, gint c,
                                     const GstAudioChannelPosition *pos)
{
    // A mask of 0 marks the channels as unpositioned, which is the result when no table is passed
    // or the positions cannot be turned into a mask. Three channels give front left 0x1, front
    // right 0x2 and LFE 0x8, so 0xb.
    guint64 mask = 0;
    GstStructure *s = get_channel_free_structure(in);
    if (pos && !gst_audio_channel_positions_to_mask(pos, c, FALSE, &mask))
        mask = 0;
    gst_structure_set(s, "channels", G_TYPE_INT, c, "channel-mask", GST_TYPE_BITMASK, mask, NULL);
    gst_caps_append_structure(caps, s);
}

static void caps_add_channel_configuration(GstCaps *caps, const GstStructure *in_structure, gint min_chans,
                                           gint max_chans)
{
    GstStructure *s;
    gint c;

    g_return_if_fail(min_chans >= 1);

    if (min_chans == max_chans && max_chans <= 2) {
        s = get_channel_free_structure(in_structure);
        gst_structure_set(s, "channels", G_TYPE_INT, max_chans, NULL);
        gst_caps_append_structure(caps, s);
        return;
    }

    // Mono and stereo carry no positions.
    if (min_chans == 2) {
        s = get_channel_free_structure(in_structure);
        gst_structure_set(s, "channels", G_TYPE_INT, 2, NULL);
        gst_caps_append_structure(caps, s);
    } else if (min_chans == 1 && max_chans >= 2) {
        s = get_channel_free_structure(in_structure);
        gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, 2, NULL);
        gst_caps_append_structure(caps, s);
    }

    if (max_chans >= 3 && min_chans <= 3)
        qovsnd_append_positioned(caps, in_structure, 3, gst_qovsnd_channel_order(3));

    for (c = MAX(4, min_chans); c <= 8; c += 2) {
        if (c <= max_chans)
            qovsnd_append_positioned(caps, in_structure, c, gst_qovsnd_channel_order(c));
    }

    // Beyond 8 channels there are no positions: an unpositioned layout.
    for (gint64 n = MAX(9, min_chans); n <= max_chans; ++n)
        qovsnd_append_positioned(caps, in_structure, (gint)n, NULL);
}

GstCaps *gst_qovsnd_detect_channels(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps)
{
    gint32 min_chans = 0, max_chans = 0;

    GST_LOG_OBJECT(obj, "probing channels ...");

    if (snddrv_pcm_hw_params_get_channels_min(hw, &min_chans) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query minimum channel count");
        gst_caps_unref(in_caps);
        return NULL;
    }
    if (snddrv_pcm_hw_params_get_channels_max(hw, &max_chans) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query maximum channel count");
        gst_caps_unref(in_caps);
        return NULL;
    }

    gint32 min = min_chans, max = max_chans;
    // A negative minimum is taken as no answer, and the range falls back to 1 to 8 whatever the
    // maximum says.
    if (min < 0) {
        min = 1;
        max = 8;
    } else {
        if (max < 0)
            max = 8;
        if (min > max) {
            GST_WARNING_OBJECT(obj,
                               "minimum channels > maximum channels (%d > %d), please fix your soundcard drivers",
                               min_chans, max_chans);
            gint32 t = min;
            min = max;
            max = t;
        }
        // A device whose minimum exceeds 8 is offered at its maximum alone: 10 to 32 becomes 32.
        // Otherwise the range is cut to 1 to 8, so 2 to 32 becomes 2 to 8.
        if (min > 8) {
            GST_DEBUG_OBJECT(obj, "min_chans = %u, looks like a pro card", (guint)min);
            min = max;
        } else {
            if (min < 1)
                min = 1;
            if (max > 8)
                max = 8;
        }
    }
    GST_DEBUG_OBJECT(obj, "Min. channels = %d (%d)", min, min_chans);
    GST_DEBUG_OBJECT(obj, "Max. channels = %d (%d)", max, max_chans);

    GstCaps *caps = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(in_caps); ++i) {
        const GstStructure *s = gst_caps_get_structure(in_caps, i);
        const GValue *val = gst_structure_get_value(s, "channels");
        // Without a channels field the range worked out above applies as it is. The template's [
        // 1, MAX ] is clamped at both ends, giving 1 to 8 for a device that reports 1 to 32.
        gint c_min = min, c_max = max;
        if (val && G_VALUE_HOLDS_INT(val)) {
            c_min = c_max = g_value_get_int(val);
        } else if (val && GST_VALUE_HOLDS_INT_RANGE(val)) {
            c_min = CLAMP(gst_value_get_int_range_min(val), min, max);
            c_max = CLAMP(gst_value_get_int_range_max(val), min, max);
        }
        // A driver that reports no channel count at all (maximum 0) leaves nothing to offer.
        if (c_min < 1 || c_min > c_max)
            continue;
        caps_add_channel_configuration(caps, s, c_min, c_max);
    }

    gst_caps_unref(in_caps);
    return caps;
}

// ---- probe --------------------------------------------------------------------------------

GstCaps *gst_qovsnd_probe_supported_formats(GstObject *obj, snddrv_pcm_t handle, const GstCaps *template_caps)
{
    snddrv_pcm_hw_params_t *hw = (snddrv_pcm_hw_params_t *)g_try_malloc(sizeof *hw);
    if (!hw) {
        GST_ERROR_OBJECT(obj, "failed to allocate memory");
        return NULL;
    }
    memset(hw, 0, sizeof *hw);

    if (snddrv_pcm_get_hw_params(handle, hw) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query formats");
        g_free(hw);
        return NULL;
    }

    GstCaps *caps = gst_caps_copy(template_caps);
    // From here each step owns the caps it is given and releases them on failure, so the error
    // branch has just HW to free. The short-circuit keeps a NULL from reaching the next step.
    if (!(caps = gst_qovsnd_detect_formats(obj, hw, caps)) || !(caps = gst_qovsnd_detect_rates(obj, hw, caps)) ||
        !(caps = gst_qovsnd_detect_channels(obj, hw, caps))) {
        GST_ERROR_OBJECT(obj, "failed to query formats (subroutine error)");
        g_free(hw);
        return NULL;
    }

    g_free(hw);
    return caps;
}
