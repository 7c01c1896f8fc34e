/* Display sink mfw_isink, the element: format table, caps, properties and signals, the
 * allocation query, state changes and the render operation. The drawing is the display output's
 * (mfw_gst_isink_display.cpp), the frames' memory the pool's (mfw_gst_isink_pool.cpp). */
#include "video/mfw_gst_isink_priv.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include <gst/video/video.h>
#include <mxc/mxc_display.h>

GST_DEBUG_CATEGORY(mfw_gst_isink_debug);
#define GST_CAT_DEFAULT mfw_gst_isink_debug

static std::atomic<int> mfw_gst_isink_live{0};

/* ---- format table ----------------------------------------------------------------------- */

const IsinkFmtMapper g_isink_fmt_mappers[] = {
    {"video/x-raw, format=(string)NV12", MXC_FMT_NV12, 12, 0, 0},
    {"video/x-raw, format=(string)I420", MXC_FMT_I420, 12, 0, 0},
    {"video/x-raw, format=(string)YUY2", MXC_FMT_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)Y444", MXC_FMT_Y444, 24, 0, 0},
    {"video/x-raw, format=(string)Y42B", MXC_FMT_422P, 16, 0, 0},
    {"video/x-raw, format=(string)Y42B", MXC_FMT_422P, 16, 0, 0},
    {"video/x-raw, format=(string)UYVY", MXC_FMT_UYVY, 16, 0, 0},
    {"video/x-raw, format=(string)YUY2", MXC_FMT_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)YUY2", MXC_FMT_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)GRAY8", MXC_FMT_NV12, 12, 1, 0x80},
    {"video/x-raw, format=(string)GRAY8", MXC_FMT_NV12, 12, 1, 0x80},
    {"video/x-raw, format=(string)RGB16", MXC_FMT_RGBP, 16, 0, 0},
    {"video/x-raw, format=(string)RGB", MXC_FMT_RGB3, 24, 0, 0},
    {"video/x-raw, format=(string)RGBx", MXC_FMT_RGB4, 32, 0, 0},
    {NULL, 0, 0, 0, 0},
};

// Made once and kept: sinking the floating reference below leaves one that belongs to this
// variable.
static GstPadTemplate *templ = NULL;

static GstPadTemplate *mfw_gst_isink_sink_pad_template(void)
{
    if (templ == NULL) {
        GstCaps *caps = gst_caps_new_empty();
        for (const IsinkFmtMapper *m = g_isink_fmt_mappers; m->caps_str; ++m) {
            GstCaps *row = gst_caps_from_string(m->caps_str);
            // The table repeats some formats. A row already covered by the collected caps is
            // dropped, so YUY2, listed three times, appears once in the template.
            if (gst_caps_is_subset(row, caps))
                gst_caps_unref(row);
            else
                gst_caps_append(caps, row);
        }
        templ = gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps);
        gst_caps_unref(caps);
        gst_object_ref_sink(templ);
    }
    return templ;
}

/* ---- properties and signals ------------------------------------------------------------- */

enum {
    PROP_0,
    PROP_USE_EXTERNAL_BUFFER,
    PROP_RENDER_NOTIFY,
    PROP_CROP_LEFT,
    PROP_CROP_RIGHT,
    PROP_CROP_TOP,
    PROP_CROP_BOTTOM,
    PROP_DISP_MODE,
    PROP_COLORKEY_RED,
    PROP_COLORKEY_GREEN,
    PROP_COLORKEY_BLUE,
    PROP_DISPLAY,  /* 11: first of the nine properties of each output */
};

/* Properties of one output, in id order from PROP_DISPLAY + 9 * output. */
enum {
    // The order must match the name table in class_init, because both the id and the name are
    // derived from it. For axis-top of output 1 the id is 11 + 9 * 1 + 4 = 24.
    OUT_DISPLAY,
    OUT_MODE,
    OUT_ROTATION,
    OUT_AXIS_LEFT,
    OUT_AXIS_TOP,
    OUT_DISP_WIDTH,
    OUT_DISP_HEIGHT,
    OUT_DISP_CONFIG,
    OUT_DISP_DEINTERLACE,
    OUT_PROPS,
};

guint mfw_gst_isink_signals[SIGNAL_LAST];

G_DEFINE_TYPE_WITH_CODE(MfwGstISink, mfw_gst_isink, GST_TYPE_VIDEO_SINK,
                        GST_DEBUG_CATEGORY_INIT(mfw_gst_isink_debug, "mfw_isink", 0, "Isink"))

/* ---- caps ------------------------------------------------------------------------------- */

static void mfw_gst_isink_init_setting(MfwGstISink *sink, GstCaps *caps)
{
    sink->copy_mode = 0;
    memset(&sink->frame, 0, sizeof(sink->frame));
    memset(&sink->src, 0, sizeof(sink->src));
    sink->buffers_required = 0;
    int32_t bpp = 0;
    sink->frame_size = 0;
    sink->fill = 0;
    sink->fill_byte = 0;
    sink->bpp = 0;
    if (caps == NULL || !gst_video_info_from_caps(&sink->layout, caps))
        gst_video_info_init(&sink->layout);

    if (caps && gst_caps_get_size(caps) > 0) {
        GstStructure *s = gst_caps_get_structure(caps, 0);
        gint v = 0, crop_right = 0, crop_bottom = 0;
        if (gst_structure_get_int(s, "width", &v))
            sink->frame.width = v;
        if (gst_structure_get_int(s, "height", &v))
            sink->frame.height = v;
        if (gst_structure_get_int(s, "crop-left", &v))
            sink->frame.x0 = v;
        if (gst_structure_get_int(s, "crop-top", &v))
            sink->frame.y0 = v;
        gst_structure_get_int(s, "crop-right", &crop_right);
        gst_structure_get_int(s, "crop-bottom", &crop_bottom);
        /* Wrapping 32-bit arithmetic: absurd caps give absurd numbers, never undefined ones. */
        auto add = [](int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); };
        auto sub = [](int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); };
        sink->frame.x0 = add(sink->frame.x0, sink->crop_left);
        sink->frame.y0 = add(sink->frame.y0, sink->crop_top);
        sink->frame.x1 = sub(sink->frame.width, add(crop_right, sink->crop_right));
        sink->frame.y1 = sub(sink->frame.height, add(crop_bottom, sink->crop_bottom));
        if (gst_structure_get_int(s, "num-buffers-required", &v))
            sink->buffers_required = v;

        for (const IsinkFmtMapper *m = g_isink_fmt_mappers; m->caps_str; ++m) {
            GstCaps *row = gst_caps_from_string(m->caps_str);
            gboolean match = gst_caps_is_subset(caps, row);
            gst_caps_unref(row);
            if (!match)
                continue;
            sink->frame.fmt = m->ipu_fmt;
            bpp = m->bpp;
            sink->bpp = m->bpp;
            sink->fill = m->fill;
            sink->fill_byte = m->fill_byte;
            int64_t size = (int64_t)sink->frame.width * sink->frame.height * m->bpp / 8;
            sink->frame_size = (size > 0 && size <= G_MAXINT32) ? (int32_t)size : 0;
            break;
        }
    }
    if (sink->use_external_buffer)
        mfw_gst_isink_request_frames(sink, bpp);
    sink->parsed = 1;
    GST_DEBUG_OBJECT(sink, "frame %dx%d crop %d..%d x %d..%d fmt %08x size %d", sink->frame.width,
                     sink->frame.height, sink->frame.x0, sink->frame.x1, sink->frame.y0, sink->frame.y1,
                     sink->frame.fmt, sink->frame_size);
}

static gboolean mfw_gst_isink_setcaps(GstBaseSink *bsink, GstCaps *caps)
{
    MfwGstISink *sink = MFW_GST_ISINK(bsink);
    // The allocation query may have parsed the caps already. Whichever comes first does it, and
    // later caps leave the settings alone until the element goes from NULL to READY again.
    if (!sink->parsed)
        mfw_gst_isink_init_setting(sink, caps);
    gint sfd = 0;
    if (caps && gst_caps_get_size(caps) > 0 &&
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "sfd", &sfd)) {
        GST_DEBUG_OBJECT(sink, "sfd = %d.", sfd);
        // A maximum lateness of -1 tells the base sink not to drop frames for being late.
        if (sfd == 1)
            gst_base_sink_set_max_lateness(bsink, -1);
    } else {
        GST_DEBUG_OBJECT(sink, ">>I_SINK: no sfd field found in caps.");
    }
    return TRUE;
}

/* The allocation query: offer a pool of hardware-pool buffers carrying their physical address. */
static gboolean mfw_gst_isink_propose_allocation(GstBaseSink *bsink, GstQuery *query)
{
    MfwGstISink *sink = MFW_GST_ISINK(bsink);
    GstCaps *caps = NULL;
    gboolean need_pool = FALSE;
    gst_query_parse_allocation(query, &caps, &need_pool);
    if (caps == NULL)
        return FALSE;
    if (!sink->parsed)
        mfw_gst_isink_init_setting(sink, caps);
    if (sink->frame_size <= 0)
        return FALSE;

    guint size = (guint)sink->frame_size;
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_SIZE(&info) > size &&
        GST_VIDEO_INFO_SIZE(&info) <= (gsize)G_MAXINT32)
        size = (guint)GST_VIDEO_INFO_SIZE(&info);
    /* The application's frames hold exactly what was asked for. */
    if (sink->use_external_buffer && !sink->copy_mode && sink->ext_frame_size > 0)
        size = (guint)sink->ext_frame_size;
    guint min = sink->buffers_required > 0 ? (guint)sink->buffers_required : 0;

    GstBufferPool *pool = NULL;
    if (need_pool) {
        pool = mfw_gst_isink_pool_new(sink);
        GstStructure *config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, size, min, 0);
        if (!gst_buffer_pool_set_config(pool, config)) {
            gst_object_unref(pool);
            return FALSE;
        }
    }
    gst_query_add_allocation_pool(query, pool, size, min, 0);
    /* Frames in another layout say so in their video meta. */
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
    if (pool)
        gst_object_unref(pool);
    return TRUE;
}

/* ---- rendering -------------------------------------------------------------------------- */

GstFlowReturn mfw_gst_isink_show_frame(GstBaseSink *bsink, GstBuffer *buffer)
{
    MfwGstISink *sink = MFW_GST_ISINK(bsink);
    /* A buffer of the sink's own that stands for BUFFER, with the reference it came with. */
    GstBuffer *own = NULL;
    if (!mfw_gst_isink_notify_render(sink, buffer, &own))
        return GST_FLOW_OK;
    IsinkFrameGeometry in;
    GstBufMeta *meta = mfw_gst_isink_device_frame(sink, buffer, &own, &in);
    if (meta == NULL)
        return GST_FLOW_OK;
    mfw_gst_isink_draw(&in, &sink->outputs[0], meta->paddr);

    GstBuffer *prev = sink->last_buffer;
    sink->last_buffer = own ? own : gst_buffer_ref(buffer);
    if (prev)
        gst_buffer_unref(prev);
    return GST_FLOW_OK;
}

void mfw_gst_isink_close(MfwGstISink *sink)
{
    mfw_gst_isink_display_close();
    if (sink->last_buffer) {
        gst_buffer_unref(sink->last_buffer);
        sink->last_buffer = NULL;
    }
}

/* ---- helpers without a caller in the service -------------------------------------------- */

int32_t mfw_gst_isink_find_devid_by_name(MfwGstISink *sink, const char *name)
{
    // A string property may hold NULL, which gives -1 like an unknown name.
    if (name == NULL)
        return -1;
    for (int i = 0; i < MFW_GST_ISINK_DISP_NUM && sink->klass->devices[i].fb_num >= 0; ++i) {
        const DisplayDeviceInfo &d = sink->klass->devices[i];
        // The name field may be filled to its last byte without a terminator, so the comparison is
        // limited to its size. The length test then rejects a longer NAME that merely begins with
        // the stored one.
        if (strncmp(d.name, name, sizeof(d.name)) == 0 && strlen(name) < sizeof(d.name))
            return d.fb_num;
    }
    return -1;
}

// The list ends at the first entry with a negative number, or at the array's end when all of them
// are in use.
static const DisplayDeviceInfo *isink_device_by_fb(MfwGstISink *sink, int fb)
{
    for (int i = 0; i < MFW_GST_ISINK_DISP_NUM && sink->klass->devices[i].fb_num >= 0; ++i)
        if (sink->klass->devices[i].fb_num == fb)
            return &sink->klass->devices[i];
    return NULL;
}

int32_t mfw_gst_isink_get_default_width(MfwGstISink *sink, int fb, int i)
{
    const DisplayDeviceInfo *d = isink_device_by_fb(sink, fb);
    if (d == NULL)
        return 0;
    // A device without a mode list answers with its maximum, whatever the index. Otherwise an
    // index outside the list gives 0, and the limit of 3 guards the array against a larger
    // mode_count.
    if (d->mode_count == 0)
        return d->max_w;
    return (i >= 0 && i < d->mode_count && i < 3) ? d->modes[i].width : 0;
}

int32_t mfw_gst_isink_get_default_height(MfwGstISink *sink, int fb, int i)
{
    const DisplayDeviceInfo *d = isink_device_by_fb(sink, fb);
    if (d == NULL)
        return 0;
    if (d->mode_count == 0)
        return d->max_h;
    return (i >= 0 && i < d->mode_count && i < 3) ? d->modes[i].height : 0;
}

/* Colour key and global alpha of "/dev/fb0". */
void mfw_gst_isink_fb0_set_colorkey(MfwGstISink *sink)
{
    int fd = open("/dev/fb0", O_RDWR);
    if (fd <= 0)
        return;
    FbVarScreenInfo var;
    // Cleared so that after a failed read the depth is 0 and the 24-bit branch is taken.
    memset(&var, 0, sizeof(var));
    if (ioctl(fd, MXC_FB_REQ_GET_VAR, &var) < 0)
        g_print("get vscreen info failed.\n");
    uint32_t r = (uint32_t)sink->colorkey_red & 0xFF, g = (uint32_t)sink->colorkey_green & 0xFF,
             b = (uint32_t)sink->colorkey_blue & 0xFF;
    uint32_t key24 = r << 16 | g << 8 | b;
    uint32_t sent = key24;
    if (var.bits_per_pixel == 16) {
        // A 16-bit screen keeps 5, 6 and 5 bits per colour, so the key is cut to what a pixel can
        // hold and widened again by repeating the top bits. For 200, 100, 50 the parts are 25, 25,
        // 6: colorkey becomes 0xCB26 and 0xCE6531 is sent.
        uint32_t r5 = r >> 3, g6 = g >> 2, b5 = b >> 3;
        sink->colorkey = (int32_t)(r5 << 11 | g6 << 5 | b5);
        sent = ((r5 << 3 | r5 >> 2) << 16) | ((g6 << 2 | g6 >> 4) << 8) | (b5 << 3 | b5 >> 2);
    } else {
        sink->colorkey = (int32_t)key24;
    }
    GST_DEBUG_OBJECT(sink, "%08X:%08X:%8X", key24, (uint32_t)sink->colorkey, sent);
    ColorKeyRequest ck = {1, sent};
    if (ioctl(fd, MXC_FB_REQ_COLOR_KEY, &ck) < 0)
        g_print("set color key failed.\n");
    GlobalAlphaRequest ga = {1, 255};
    if (ioctl(fd, MXC_FB_REQ_GLOBAL_ALPHA, &ga) < 0)
        g_print("set color key failed.\n");
    g_print("\033[1;31mset color key\n\033[0m");
    close(fd);
}

/* Microseconds from T0 to T1, in 32 bits. */
int32_t mfw_gst_isink_diff_time(const struct timeval *t0, const struct timeval *t1)
{
    // Negative when T1 is earlier than T0. The 32-bit result covers a little over 35 minutes
    // either way.
    return (int32_t)((t1->tv_sec - t0->tv_sec) * 1000000 + (t1->tv_usec - t0->tv_usec));
}

/* ---- GObject ---------------------------------------------------------------------------- */

static void mfw_gst_isink_set_output(MfwGstISink *sink, int d, int which, const GValue *value)
{
    // The window is stored as edges while the properties speak of position and size, so the
    // setters convert. show_frame reads output 0 for every frame, so a change there shows with the
    // next one.
    DisplayOutputRecord &o = sink->outputs[d];
    switch (which) {
    case OUT_DISPLAY:
        o.device = mfw_gst_isink_find_devid_by_name(sink, g_value_get_string(value));
        break;
    case OUT_MODE:
        o.mode = g_value_get_int(value);
        break;
    case OUT_ROTATION:
        o.rot = g_value_get_int(value);
        break;
    case OUT_AXIS_LEFT: {
        int32_t v = g_value_get_int(value);
        // Moving the left edge takes the right edge along. With left 100 and right 740, a new left
        // of 50 gives right 690 and the width stays 640. Position and size can therefore be set in
        // either order.
        o.right = (int32_t)((uint32_t)o.right + (uint32_t)v - (uint32_t)o.left);
        o.left = v;
        break;
    }
    case OUT_AXIS_TOP: {
        int32_t v = g_value_get_int(value);
        o.bottom = (int32_t)((uint32_t)o.bottom + (uint32_t)v - (uint32_t)o.top);
        o.top = v;
        break;
    }
    case OUT_DISP_WIDTH:
        o.right = (int32_t)((uint32_t)o.left + (uint32_t)g_value_get_int(value));
        break;
    case OUT_DISP_HEIGHT:
        o.bottom = (int32_t)((uint32_t)o.top + (uint32_t)g_value_get_int(value));
        break;
    case OUT_DISP_CONFIG:
        // Accepted without effect, as there is no pending configuration to apply.
        break;
    case OUT_DISP_DEINTERLACE:
        o.deinterlace = g_value_get_int(value) ? 2 : 0;
        break;
    }
}

static void mfw_gst_isink_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
    MfwGstISink *sink = MFW_GST_ISINK(object);
    switch (prop_id) {
    case PROP_USE_EXTERNAL_BUFFER:
        sink->use_external_buffer = g_value_get_boolean(value) ? 1 : 0;
        break;
    case PROP_RENDER_NOTIFY:
        sink->render_notify = g_value_get_boolean(value) ? 1 : 0;
        break;
    case PROP_CROP_LEFT:
        sink->crop_left = g_value_get_int(value);
        break;
    case PROP_CROP_RIGHT:
        sink->crop_right = g_value_get_int(value);
        break;
    case PROP_CROP_TOP:
        sink->crop_top = g_value_get_int(value);
        break;
    case PROP_CROP_BOTTOM:
        sink->crop_bottom = g_value_get_int(value);
        break;
    case PROP_DISP_MODE:
        mfw_gst_isink_set_disp_mode(g_value_get_int(value));
        break;
    case PROP_COLORKEY_RED:
        sink->colorkey_red = g_value_get_int(value);
        break;
    case PROP_COLORKEY_GREEN:
        sink->colorkey_green = g_value_get_int(value);
        break;
    case PROP_COLORKEY_BLUE:
        sink->colorkey_blue = g_value_get_int(value);
        break;
    default:
        if (prop_id >= PROP_DISPLAY && prop_id < PROP_DISPLAY + OUT_PROPS * MFW_GST_ISINK_OUTPUTS) {
            guint k = prop_id - PROP_DISPLAY;
            mfw_gst_isink_set_output(sink, (int)(k / OUT_PROPS), (int)(k % OUT_PROPS), value);
        } else {
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        }
        break;
    }
}

/* Reading a property gives nothing back: the caller's value stays as it was initialised. */
static void mfw_gst_isink_get_property(GObject *, guint, GValue *, GParamSpec *) {}

static GstStateChangeReturn mfw_gst_isink_change_state(GstElement *element, GstStateChange transition)
{
    MfwGstISink *sink = MFW_GST_ISINK(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY)
        sink->parsed = 0;
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(mfw_gst_isink_parent_class)->change_state(element, transition);
    /* The application gave exactly the frames the decoder registers, and the decoder registers
     * them again when it starts anew from READY: the last buffer gives its frame back, or the
     * decoder would find one short and take memory of its own. */
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && sink->use_external_buffer && sink->last_buffer) {
        gst_buffer_unref(sink->last_buffer);
        sink->last_buffer = NULL;
    }
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        mfw_gst_isink_close(sink);
        sink->parsed = 0;
    }
    return ret;
}

static void mfw_gst_isink_finalize(GObject *object)
{
    MfwGstISink *sink = MFW_GST_ISINK(object);
    if (sink->last_buffer) {
        gst_buffer_unref(sink->last_buffer);
        sink->last_buffer = NULL;
    }
    mfw_gst_isink_release_free_frames(sink);
    g_mutex_clear(&sink->frames_lock);
    mfw_gst_isink_live.fetch_sub(1);
    g_print("\033[1;32m[--->FINALIZE %s\n\033[0m", "isink");
    G_OBJECT_CLASS(mfw_gst_isink_parent_class)->finalize(object);
}

int mfw_gst_isink_instances(void)
{
    return mfw_gst_isink_live.load();
}

static void mfw_gst_isink_install_int(GObjectClass *oc, guint id, const char *name, const char *nick,
                                      const char *blurb, gint min, gint max, gint def)
{
    g_object_class_install_property(oc, id, g_param_spec_int(name, nick, blurb, min, max, def, G_PARAM_READWRITE));
}

/* The nine properties of output D, from id PROP_DISPLAY + 9 * D: "display" to "disp-deinterlace"
 * for output 0, with "-D" appended for the others. */
static void mfw_gst_isink_install_output(GObjectClass *oc, const MfwGstISinkClass *klass, int d)
{
    guint base = PROP_DISPLAY + OUT_PROPS * d;
    char n[OUT_PROPS][32];
    static const char *const stems[OUT_PROPS] = {"display",     "mode",        "rotation",
                                                 "axis-left",   "axis-top",    "disp-width",
                                                 "disp-height", "disp-config", "disp-deinterlace"};
    for (int k = 0; k < OUT_PROPS; ++k) {
        if (d == 0)
            g_strlcpy(n[k], stems[k], sizeof(n[k]));
        else
            g_snprintf(n[k], sizeof(n[k]), "%s-%d", stems[k], d);
    }
    const char *def_display = d == 0 ? klass->devices[0].name : "NULL";
    char def_name[sizeof(klass->devices[0].name) + 1] = {0};
    memcpy(def_name, def_display, d == 0 ? sizeof(klass->devices[0].name) : 5);
    g_object_class_install_property(oc, base + OUT_DISPLAY,
                                    g_param_spec_string(n[OUT_DISPLAY], n[OUT_DISPLAY],
                                                        "get/set the device of the output", def_name,
                                                        G_PARAM_READWRITE));
    mfw_gst_isink_install_int(oc, base + OUT_MODE, n[OUT_MODE], n[OUT_MODE],
                              "get/set the device mode of the output", 0, 3, 0);
    mfw_gst_isink_install_int(oc, base + OUT_ROTATION, n[OUT_ROTATION], n[OUT_ROTATION],
                              "get/set the rotation of the output", 0, 7, 0);
    gint axis_min = d == 0 ? G_MININT : 0;
    mfw_gst_isink_install_int(oc, base + OUT_AXIS_LEFT, n[OUT_AXIS_LEFT], n[OUT_AXIS_LEFT],
                              "get/set the left of the output", axis_min, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, base + OUT_AXIS_TOP, n[OUT_AXIS_TOP], n[OUT_AXIS_TOP],
                              "get/set the right of the output", axis_min, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, base + OUT_DISP_WIDTH, n[OUT_DISP_WIDTH], n[OUT_DISP_WIDTH],
                              "get/set the width of the device", 0, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, base + OUT_DISP_HEIGHT, n[OUT_DISP_HEIGHT], n[OUT_DISP_HEIGHT],
                              "get/set the height of the device", 0, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, base + OUT_DISP_CONFIG, n[OUT_DISP_CONFIG], n[OUT_DISP_CONFIG],
                              d == 0 ? "trigger reconfig for display0" : "trigger reconfig for display", 0,
                              1, 0);
    mfw_gst_isink_install_int(oc, base + OUT_DISP_DEINTERLACE, n[OUT_DISP_DEINTERLACE],
                              n[OUT_DISP_DEINTERLACE], "deinterlace mode", 0, 1, 0);
}

static void mfw_gst_isink_class_init(MfwGstISinkClass *klass)
{
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *bc = GST_BASE_SINK_CLASS(klass);

    /* Display devices of the video-surface control; the list ends at the first failure. */
    for (int i = 0; i < MFW_GST_ISINK_DISP_NUM; ++i) {
        if (queryVideoDevice(i, &klass->devices[i]) != 0) {
            klass->devices[i].fb_num = -1;
            break;
        }
    }

    oc->set_property = mfw_gst_isink_set_property;
    oc->get_property = mfw_gst_isink_get_property;
    oc->finalize = mfw_gst_isink_finalize;
    ec->change_state = GST_DEBUG_FUNCPTR(mfw_gst_isink_change_state);
    bc->set_caps = GST_DEBUG_FUNCPTR(mfw_gst_isink_setcaps);
    bc->propose_allocation = GST_DEBUG_FUNCPTR(mfw_gst_isink_propose_allocation);
    bc->render = GST_DEBUG_FUNCPTR(mfw_gst_isink_show_frame);

    gst_element_class_add_pad_template(ec, mfw_gst_isink_sink_pad_template());
    gst_element_class_set_static_metadata(ec, "IPU-based video sink", "Sink/Video",
                                          "Display video on different displays by using IPU",
                                          "qovplay video output <video@qovplay.invalid>");

    g_object_class_install_property(
        oc, PROP_USE_EXTERNAL_BUFFER,
        g_param_spec_boolean("use-external-buffer", "use-external-buffer", "set to make isink use external buffer",
                             FALSE, G_PARAM_WRITABLE));
    g_object_class_install_property(
        oc, PROP_RENDER_NOTIFY,
        g_param_spec_boolean("render-notify", "render-notify", "set to make isink callback when render", FALSE,
                             G_PARAM_WRITABLE));
    static const char *const crop_names[4] = {"crop-left", "crop-right", "crop-top", "crop-bottom"};
    for (guint i = 0; i < 4; ++i)
        mfw_gst_isink_install_int(oc, PROP_CROP_LEFT + i, crop_names[i], crop_names[i],
                                  "get/set the height of the image to be displayed", 0, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, PROP_DISP_MODE, "disp_mode", "disp_mode", "", 0, G_MAXINT, 0);
    mfw_gst_isink_install_int(oc, PROP_COLORKEY_RED, "colorkey-red", "colorkey red", "set red for colorkey", 0,
                              255, 1);
    mfw_gst_isink_install_int(oc, PROP_COLORKEY_GREEN, "colorkey-green", "colorkey green",
                              "set green for colorkey", 0, 255, 2);
    mfw_gst_isink_install_int(oc, PROP_COLORKEY_BLUE, "colorkey-blue", "colorkey blue", "set blue for colorkey",
                              0, 255, 3);

    for (int d = 0; d < MFW_GST_ISINK_OUTPUTS; ++d)
        mfw_gst_isink_install_output(oc, klass, d);

    mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME] =
        g_signal_new("show-video-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                     G_STRUCT_OFFSET(MfwGstISinkClass, show_video_frame), NULL, NULL, NULL, G_TYPE_NONE, 1,
                     G_TYPE_POINTER);
    mfw_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES] =
        g_signal_new("allocate-video-frames", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                     G_STRUCT_OFFSET(MfwGstISinkClass, allocate_video_frames), NULL, NULL, NULL, G_TYPE_NONE,
                     1, G_TYPE_POINTER);
}

static void mfw_gst_isink_init(MfwGstISink *sink)
{
    sink->klass = MFW_GST_ISINK_CLASS(G_OBJECT_GET_CLASS(sink));
    sink->parsed = 0;
    memset(&sink->frame, 0, sizeof(sink->frame));
    memset(sink->outputs, 0, sizeof(sink->outputs));
    for (DisplayOutputRecord &o : sink->outputs) {
        o.device = -1;
        o.deinterlace = 0;
    }
    sink->outputs[0].device = sink->klass->devices[0].fb_num;
    sink->last_buffer = NULL;
    g_queue_init(&sink->free_frames);
    g_mutex_init(&sink->frames_lock);
    sink->ext_frame_size = 0;
    sink->render_notify = 0;
    sink->use_external_buffer = 0;
    sink->copy_mode = 0;
    gst_video_info_init(&sink->layout);
    sink->bpp = 0;
    sink->colorkey_red = 1;
    sink->colorkey_green = 2;
    sink->colorkey_blue = 3;
    if (mfw_gst_isink_live.fetch_add(1) > 0)
        GST_WARNING_OBJECT(sink, "another display sink exists: both draw into the selected frame buffer");
}

/* ---- plugin ----------------------------------------------------------------------------- */

gboolean mfw_gst_isink_plugin_init(GstPlugin *plugin)
{
    // The rank is one above GST_RANK_PRIMARY, which is 256, so automatic selection prefers this
    // sink to those of primary rank.
    return gst_element_register(plugin, "mfw_isink", 257, MFW_GST_TYPE_ISINK);
}

extern "C" {
GstPluginDesc gst_plugin_desc_isinkipu = {
    GST_VERSION_MAJOR,
    GST_VERSION_MINOR,
    "isinkipu",
    "IPU-based video codec",
    mfw_gst_isink_plugin_init,
    "3.0.5",
    "LGPL",
    "qovplay",
    "qovplay video output",
    "https://qovplay.invalid/",
    "2026-12-21",
    {NULL, NULL, NULL, NULL},
};
}
