/* Display sink mfw_isink: caps, properties, buffer pool of hardware memory for the decoder, and
 * the drawing of every frame through one IPU task into the selected frame buffer. */
#include "video/mfw_gst_isink.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include <gst/video/video.h>
#include <kit/gstbufmeta.h>
#include <mxc/mxc_display.h>

#include "player/qovmf_area.h"
#include "video/hwbuffer_allocator.h"

GST_DEBUG_CATEGORY_STATIC(mfw_gst_isink_debug);
#define GST_CAT_DEFAULT mfw_gst_isink_debug

/* ---- output selection and drawing state, shared by every instance ---------------------- */

extern "C" {
int32_t g_fb_num = 1;
int32_t g_ipu_num = 0;
}

static int32_t mfw_gst_isink_disp_enable = 0;
/* One drawing mutex for the process, set up statically and never destroyed, so that a second
 * sink shares it instead of re-initialising it under the first one's feet. */
static pthread_mutex_t mfw_gst_isink_disp_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<int> mfw_gst_isink_live{0};

static int32_t g_fb_unblank = 0;
static uint32_t framebuf_adr = 0;
static FbVarScreenInfo fb_var;
static int32_t fb_var_num = -1;   /* frame buffer that fb_var describes */
static uint32_t g_fb_area = 0;
static uint32_t g_fb_size = 0;
static uint32_t g_fb_drawn = 0;   /* bit n: frame buffer n drawn into since the last close */
static int32_t g_ipu_failing = 0; /* the last frame's IPU task failed */

struct FbDesc {
    const char *path;
    int fd;
    uint32_t addr;
};
struct IpuDesc {
    const char *path;
    int fd;
};
static FbDesc gFBDescs[4] = {
    {"/dev/fba", 0, 0}, {"/dev/fbb", 0, 0}, {"/dev/fbc", 0, 0}, {"/dev/fbd", 0, 0}};
static IpuDesc gIPUDesc[2] = {{"/dev/mxc_ipua", 0}, {"/dev/mxc_ipub", 0}};

namespace {
struct DrawLock {
    DrawLock() { pthread_mutex_lock(&mfw_gst_isink_disp_mutex); }
    ~DrawLock() { pthread_mutex_unlock(&mfw_gst_isink_disp_mutex); }
    DrawLock(const DrawLock &) = delete;
    DrawLock &operator=(const DrawLock &) = delete;
};
} // namespace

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

static GstPadTemplate *templ = NULL;

static GstPadTemplate *mfw_gst_isink_sink_pad_template(void)
{
    if (templ == NULL) {
        GstCaps *caps = gst_caps_new_empty();
        for (const IsinkFmtMapper *m = g_isink_fmt_mappers; m->caps_str; ++m) {
            GstCaps *row = gst_caps_from_string(m->caps_str);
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

enum { SIGNAL_SHOW_VIDEO_FRAME, SIGNAL_ALLOCATE_VIDEO_FRAMES, SIGNAL_LAST };
static guint mfw_gst_isink_signals[SIGNAL_LAST];

G_DEFINE_TYPE_WITH_CODE(MfwGstISink, mfw_gst_isink, GST_TYPE_VIDEO_SINK,
                        GST_DEBUG_CATEGORY_INIT(mfw_gst_isink_debug, "mfw_isink", 0, "Isink"))

/* ---- buffer pool of hardware memory ----------------------------------------------------- */

typedef struct _MfwGstISinkPool {
    GstBufferPool parent;
    gsize size;           /* buffer size from the configuration */
    int32_t frame_size;
    int32_t fill;
    int32_t fill_byte;
    GstVideoInfo layout;  /* format and size of the configured caps; format unknown without */
    MfwGstISink *sink;    /* a reference when the sink lends external frames or plain memory */
} MfwGstISinkPool;

typedef struct _MfwGstISinkPoolClass {
    GstBufferPoolClass parent_class;
} MfwGstISinkPoolClass;

GType mfw_gst_isink_pool_get_type(void);
G_DEFINE_TYPE(MfwGstISinkPool, mfw_gst_isink_pool, GST_TYPE_BUFFER_POOL)
#define MFW_GST_ISINK_POOL(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), mfw_gst_isink_pool_get_type(), MfwGstISinkPool))

/* Notify of the wrapped memory: the frame memory goes back to the hardware pool. */
static void mfw_gst_isink_free_hwbuffer(gpointer hwbuf)
{
    if (hwbuf)
        mfw_free_hw_buffer(static_cast<HwBuffer *>(hwbuf));
}

static GstBuffer *isink_new_hw_buffer(gsize size, int32_t frame_size, int32_t fill, int32_t fill_byte)
{
    gsize alloc = MAX(size, frame_size > 0 ? (gsize)frame_size : 0);
    if (alloc == 0 || alloc > (gsize)G_MAXINT32)
        return NULL;
    uint32_t paddr = 0;
    void *vaddr = NULL;
    HwBuffer *hw = mfw_new_hw_buffer((int)alloc, &paddr, &vaddr, 0);
    if (hw == NULL)
        return NULL;
    if (fill && frame_size > 0)
        memset(vaddr, fill_byte, (size_t)frame_size);
    GstBuffer *buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS, vaddr, alloc, 0,
                                                 size ? size : alloc, hw, mfw_gst_isink_free_hwbuffer);
    GstBufMeta *meta = gst_buffer_add_buf_meta(buf);
    meta->paddr = paddr;
    meta->priv = hw;
    meta->meta.flags = (GstMetaFlags)(meta->meta.flags | GST_META_FLAG_POOLED);
    return buf;
}

/* ---- frame layout ----------------------------------------------------------------------- */

/* The first component of INFO's format held in plane P. */
static guint isink_plane_comp(const GstVideoFormatInfo *fi, guint p)
{
    for (guint c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(fi); ++c)
        if (GST_VIDEO_FORMAT_INFO_PLANE(fi, c) == p)
            return c;
    return 0;
}

/* The layout the IPU reads from a frame's physical address, which the sink's own frames carry:
 * W x H pixels of INFO's format, planes one after another, every row exactly as long as its
 * plane is wide. Fills OFFSET and STRIDE; returns the bytes. */
static gsize isink_packed_layout(const GstVideoInfo *info, int32_t w, int32_t h, gsize offset[GST_VIDEO_MAX_PLANES],
                                 gint stride[GST_VIDEO_MAX_PLANES])
{
    const GstVideoFormatInfo *fi = info->finfo;
    gsize off = 0;
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(info); ++p) {
        guint c = isink_plane_comp(fi, p);
        offset[p] = off;
        stride[p] = GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(fi, c, w) * GST_VIDEO_FORMAT_INFO_PSTRIDE(fi, c);
        off += (gsize)stride[p] * (gsize)GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(fi, c, h);
    }
    return off;
}

static bool isink_layout_known(const MfwGstISink *sink)
{
    return GST_VIDEO_INFO_FORMAT(&sink->layout) != GST_VIDEO_FORMAT_UNKNOWN;
}

/* The caps' format at W x H in the packed layout. */
static void isink_packed_info(const GstVideoInfo *caps_info, int32_t w, int32_t h, GstVideoInfo *out)
{
    *out = *caps_info;
    out->width = w;
    out->height = h;
    out->size = isink_packed_layout(out, w, h, out->offset, out->stride);
}

/* How to read BUF, a W x H picture: by its video meta, or else in the packed layout. */
static void isink_buffer_info(const MfwGstISink *sink, GstBuffer *buf, int32_t w, int32_t h, GstVideoInfo *out)
{
    if (gst_buffer_get_video_meta(buf))
        *out = sink->layout;
    else
        isink_packed_info(&sink->layout, w, h, out);
}

/* Hangs the packed layout of a W x H frame on BUF, so that whoever writes into it knows its rows. */
static void isink_add_layout_meta(GstBuffer *buf, const GstVideoInfo *info, int32_t w, int32_t h)
{
    if (GST_VIDEO_INFO_FORMAT(info) == GST_VIDEO_FORMAT_UNKNOWN || w <= 0 || h <= 0)
        return;
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint stride[GST_VIDEO_MAX_PLANES] = {0};
    isink_packed_layout(info, w, h, offset, stride);
    gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(info), (guint)w, (guint)h,
                                   GST_VIDEO_INFO_N_PLANES(info), offset, stride);
}

/* The frame in BUF as the IPU reads it: *W x *H pixels in the packed layout, where W and H may
 * exceed the picture (rows padded to a stride, planes to a height). The layout is BUF's video
 * meta; without one the frame is the geometry's, packed. False when the rows or planes are
 * padded in a way the IPU cannot follow. */
static bool isink_ipu_extent(const MfwGstISink *sink, GstBuffer *buf, int32_t *w, int32_t *h)
{
    const GstVideoInfo *info = &sink->layout;
    *w = sink->frame.width;
    *h = sink->frame.height;
    GstVideoMeta *vm = gst_buffer_get_video_meta(buf);
    if (!isink_layout_known(sink) || vm == NULL)
        return true;
    guint n = vm->n_planes;
    const gsize *offset = vm->offset;
    const gint *stride = vm->stride;
    gint ps = GST_VIDEO_FORMAT_INFO_PSTRIDE(info->finfo, 0);
    if (n != GST_VIDEO_INFO_N_PLANES(info) || offset[0] != 0 || ps <= 0 || stride[0] <= 0 || stride[0] % ps)
        return false;
    int32_t fw = stride[0] / ps;
    int32_t fh = (int32_t)vm->height;
    if (n > 1) {
        if (offset[1] % (gsize)stride[0] || offset[1] / (gsize)stride[0] > (gsize)G_MAXINT32)
            return false;
        fh = (int32_t)(offset[1] / (gsize)stride[0]);
    }
    if (fw < sink->frame.width || fh < sink->frame.height)
        return false;
    gsize po[GST_VIDEO_MAX_PLANES] = {0};
    gint pst[GST_VIDEO_MAX_PLANES] = {0};
    isink_packed_layout(info, fw, fh, po, pst);
    for (guint p = 0; p < n; ++p)
        if (offset[p] != po[p] || stride[p] != pst[p])
            return false;
    *w = fw;
    *h = fh;
    return true;
}

/* Copies the picture of FROM, in its own layout, into TO, a frame of the sink's geometry in the
 * packed layout. Bytes are copied as they stand when FROM cannot be read as a picture. */
static void isink_copy_picture(MfwGstISink *sink, GstBuffer *from, GstBuffer *to)
{
    bool done = false;
    GstVideoFrame in, out;
    GstVideoInfo from_info, to_info;
    if (isink_layout_known(sink)) {
        isink_buffer_info(sink, from, sink->frame.width, sink->frame.height, &from_info);
        isink_packed_info(&sink->layout, sink->frame.width, sink->frame.height, &to_info);
    }
    if (isink_layout_known(sink) && gst_video_frame_map(&in, &from_info, from, GST_MAP_READ)) {
        if (gst_video_frame_map(&out, &to_info, to, GST_MAP_WRITE)) {
            done = gst_video_frame_copy(&out, &in);
            gst_video_frame_unmap(&out);
        }
        gst_video_frame_unmap(&in);
    }
    GstMapInfo map;
    if (!done && gst_buffer_map(to, &map, GST_MAP_WRITE)) {
        gst_buffer_extract(from, 0, map.data, map.size);
        gst_buffer_unmap(to, &map);
    }
}

GstBuffer *mfw_gst_isink_new_hw_buffer(MfwGstISink *sink, gsize size)
{
    GstBuffer *buf = isink_new_hw_buffer(size, sink->frame_size, sink->fill, sink->fill_byte);
    if (buf)
        isink_add_layout_meta(buf, &sink->layout, sink->frame.width, sink->frame.height);
    return buf;
}

/* ---- external frames -------------------------------------------------------------------- */

/* Most frames one request may ask for: the VPU registers no more. */
#define ISINK_MAX_EXTERNAL_FRAMES 64
/* Frames of the sink's own geometry asked for in copy mode. */
#define ISINK_COPY_MODE_FRAMES 6

/* An accepted frame: the record the application sees, and what the sink asked it for. The
 * record comes first, so the application's pointer is the slot's. */
typedef struct IsinkExtSlot {
    ExternalFrame frame;
    int32_t width, height;   /* as asked for; the record itself is the application's to write */
    int32_t size;            /* bytes of the frame */
    MfwGstISink *lent_to;    /* the reference held while the frame is lent */
} IsinkExtSlot;

void mfw_gst_isink_free_external_frame(gpointer frame)
{
    if (frame == NULL)
        return;
    IsinkExtSlot *slot = static_cast<IsinkExtSlot *>(frame);
    MfwGstISink *sink = slot->lent_to;
    slot->lent_to = NULL;
    slot->frame.owner = NULL;
    g_mutex_lock(&sink->frames_lock);
    g_queue_push_tail(&sink->free_frames, slot);
    g_mutex_unlock(&sink->frames_lock);
    gst_object_unref(sink);
}

/* The first free frame asked for with the current frame geometry, in a new buffer of SIZE
 * bytes (the whole frame for 0, never more than the frame) carrying its GstBufMeta; NULL when
 * none is free. Frames of an earlier request for another picture size stay on the list. */
static GstBuffer *isink_wrap_external_frame(MfwGstISink *sink, gsize size)
{
    IsinkExtSlot *slot = NULL;
    g_mutex_lock(&sink->frames_lock);
    for (GList *l = sink->free_frames.head; l; l = l->next) {
        IsinkExtSlot *s = static_cast<IsinkExtSlot *>(l->data);
        if (s->width == sink->frame.width && s->height == sink->frame.height && s->size >= sink->ext_frame_size) {
            slot = s;
            g_queue_delete_link(&sink->free_frames, l);
            break;
        }
    }
    g_mutex_unlock(&sink->frames_lock);
    if (slot == NULL)
        return NULL;
    ExternalFrame *f = &slot->frame;
    slot->lent_to = static_cast<MfwGstISink *>(gst_object_ref(sink));
    f->owner = sink;
    gsize maxsize = (gsize)slot->size;
    GstBuffer *buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS, f->y, maxsize, 0,
                                                 size ? MIN(size, maxsize) : maxsize, slot,
                                                 mfw_gst_isink_free_external_frame);
    GstBufMeta *meta = gst_buffer_add_buf_meta(buf);
    meta->paddr = f->paddr;
    meta->priv = f;
    meta->meta.flags = (GstMetaFlags)(meta->meta.flags | GST_META_FLAG_POOLED);
    isink_add_layout_meta(buf, &sink->layout, slot->width, slot->height);
    return buf;
}

/* Buffer allocation with external buffers: an external frame or, in copy mode, plain memory
 * without meta. NULL when refused. */
static GstBuffer *isink_alloc_external(MfwGstISink *sink, gsize size)
{
    GstBuffer *buf = NULL;
    if (sink->copy_mode)
        buf = gst_buffer_new_allocate(NULL, size ? size : (gsize)MAX(sink->frame_size, 0), NULL);
    else
        buf = isink_wrap_external_frame(sink, size);
    if (buf == NULL)
        GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
    return buf;
}

static void isink_release_free_frames(MfwGstISink *sink)
{
    g_mutex_lock(&sink->frames_lock);
    while (gpointer slot = g_queue_pop_head(&sink->free_frames))
        g_free(slot);
    g_mutex_unlock(&sink->frames_lock);
}

/* A - B in wrapping 32-bit arithmetic: absurd caps give absurd numbers, never undefined ones. */
static int32_t isink_sub(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a - (uint32_t)b);
}

static int32_t isink_round_up(int32_t v, int32_t to, bool *ok)
{
    int64_t r = ((int64_t)v + to - 1) / to * to;
    if (v <= 0 || r > G_MAXINT32)
        *ok = false;
    return (int32_t)r;
}

/* End of caps parsing with external buffers: without "num-buffers-required" the sink enters
 * copy mode and describes frames of its own; then it asks the application for the frames and
 * keeps the accepted ones on the free list. BPP is the format row's bits per pixel. */
static void mfw_gst_isink_request_frames(MfwGstISink *sink, int32_t bpp)
{
    IsinkFrameGeometry &f = sink->frame;
    bool ok = true;
    if (sink->buffers_required == 0) {
        sink->copy_mode = 1;
        sink->buffers_required = ISINK_COPY_MODE_FRAMES;
        sink->src = f;
        const IsinkFrameGeometry &s = sink->src;
        /* The copy reads the picture from the decoder's frame, so it must lie inside it. */
        ok = s.x0 >= 0 && s.x0 < s.x1 && s.x1 <= s.width && s.y0 >= 0 && s.y0 < s.y1 && s.y1 <= s.height;
        f.x1 = isink_sub(s.x1, s.x0);
        f.x0 = 0;
        f.width = isink_round_up(f.x1, 64, &ok);
        f.y1 = isink_sub(s.y1, s.y0);
        f.y0 = 0;
        f.height = isink_round_up(f.y1, 16, &ok);
    }
    int32_t count = sink->buffers_required;
    int64_t size = (int64_t)f.width * f.height * bpp / 8;
    sink->ext_frame_size = 0;
    if (!ok || count < 1 || count > ISINK_MAX_EXTERNAL_FRAMES || f.width <= 0 || f.height <= 0 || size <= 0 ||
        size > G_MAXINT32) {
        GST_ERROR_OBJECT(sink, ">>I_SINK: cannot ask for %d external frames of %dx%d (picture %d..%d x %d..%d)",
                         count, f.width, f.height, f.x0, f.x1, f.y0, f.y1);
        return;
    }
    sink->ext_frame_size = (int32_t)size;

    FrameRequest *req =
        static_cast<FrameRequest *>(g_malloc0(sizeof(FrameRequest) + (size_t)count * sizeof(ExternalFrame *)));
    IsinkExtSlot *slots[ISINK_MAX_EXTERNAL_FRAMES];
    req->count = count;
    req->format = f.fmt;
    for (int32_t i = 0; i < count; ++i) {
        IsinkExtSlot *slot = g_new0(IsinkExtSlot, 1);
        slot->width = f.width;
        slot->height = f.height;
        slot->size = (int32_t)size;
        ExternalFrame *e = &slot->frame;
        e->width = f.width;
        e->height = f.height;
        e->crop_left = f.x0;
        e->crop_right = isink_sub(f.width, f.x1);
        e->crop_top = f.y0;
        e->crop_bottom = isink_sub(f.height, f.y1);
        slots[i] = slot;
        req->frames[i] = e;
    }
    SinkSignalRecord rec = {0, 1, req};
    g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES], 0, &rec);

    /* Accepted frames are kept in request order; a refused request's records, and frames
     * without the addresses the sink needs, are released at once. */
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        ExternalFrame *e = &slots[i]->frame;
        if (rec.accepted == 1 && e->y && e->paddr && (!sink->copy_mode || (e->u && e->v))) {
            g_mutex_lock(&sink->frames_lock);
            g_queue_push_tail(&sink->free_frames, slots[i]);
            g_mutex_unlock(&sink->frames_lock);
            ++kept;
        } else {
            g_free(slots[i]);
        }
    }
    if (rec.accepted == 1 && kept < count)
        GST_ERROR_OBJECT(sink, ">>I_SINK: %d of %d external frames have no address", count - kept, count);
    GST_DEBUG_OBJECT(sink, "%d external frames of %dx%d%s, %d kept", count, f.width, f.height,
                     sink->copy_mode ? " (copy mode)" : "", kept);
    g_free(req);
}

static gboolean mfw_gst_isink_pool_set_config(GstBufferPool *pool, GstStructure *config)
{
    MfwGstISinkPool *p = MFW_GST_ISINK_POOL(pool);
    guint size = 0;
    GstCaps *caps = NULL;
    if (!gst_buffer_pool_config_get_params(config, &caps, &size, NULL, NULL))
        return FALSE;
    p->size = size;
    if (caps == NULL || !gst_video_info_from_caps(&p->layout, caps))
        gst_video_info_init(&p->layout);
    return GST_BUFFER_POOL_CLASS(mfw_gst_isink_pool_parent_class)->set_config(pool, config);
}

/* Buffers are made on demand: nothing is kept, so nothing is made ahead. */
static gboolean mfw_gst_isink_pool_start(GstBufferPool *)
{
    return TRUE;
}

static GstFlowReturn mfw_gst_isink_buffer_alloc(GstBufferPool *pool, GstBuffer **buffer,
                                                GstBufferPoolAcquireParams *)
{
    MfwGstISinkPool *p = MFW_GST_ISINK_POOL(pool);
    GstBuffer *buf = NULL;
    if (p->sink) {
        buf = isink_alloc_external(p->sink, p->size);
    } else {
        buf = isink_new_hw_buffer(p->size, p->frame_size, p->fill, p->fill_byte);
        if (buf == NULL)
            GST_ERROR_OBJECT(pool, ">>I_SINK: Could not allocate hardware buffer");
        else
            isink_add_layout_meta(buf, &p->layout, GST_VIDEO_INFO_WIDTH(&p->layout),
                                  GST_VIDEO_INFO_HEIGHT(&p->layout));
    }
    if (buf == NULL)
        return GST_FLOW_ERROR;
    *buffer = buf;
    return GST_FLOW_OK;
}

/* A returned buffer is freed, not queued: its memory goes back to the hardware pool, whose
 * zones keep idle memory for reuse. */
static void mfw_gst_isink_pool_release_buffer(GstBufferPool *pool, GstBuffer *buffer)
{
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
    GST_BUFFER_POOL_CLASS(mfw_gst_isink_pool_parent_class)->release_buffer(pool, buffer);
}

static void mfw_gst_isink_pool_finalize(GObject *object)
{
    MfwGstISinkPool *p = MFW_GST_ISINK_POOL(object);
    if (p->sink)
        gst_object_unref(p->sink);
    G_OBJECT_CLASS(mfw_gst_isink_pool_parent_class)->finalize(object);
}

static void mfw_gst_isink_pool_class_init(MfwGstISinkPoolClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = mfw_gst_isink_pool_finalize;
    GstBufferPoolClass *pc = GST_BUFFER_POOL_CLASS(klass);
    pc->set_config = mfw_gst_isink_pool_set_config;
    pc->start = mfw_gst_isink_pool_start;
    pc->alloc_buffer = mfw_gst_isink_buffer_alloc;
    pc->release_buffer = mfw_gst_isink_pool_release_buffer;
}

static void mfw_gst_isink_pool_init(MfwGstISinkPool *p)
{
    gst_video_info_init(&p->layout);
}

static GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink)
{
    MfwGstISinkPool *p = static_cast<MfwGstISinkPool *>(g_object_new(mfw_gst_isink_pool_get_type(), NULL));
    gst_object_ref_sink(p);
    p->frame_size = sink->frame_size;
    p->fill = sink->fill;
    p->fill_byte = sink->fill_byte;
    if (sink->use_external_buffer)
        p->sink = static_cast<MfwGstISink *>(gst_object_ref(sink));
    return GST_BUFFER_POOL(p);
}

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
    if (!sink->parsed)
        mfw_gst_isink_init_setting(sink, caps);
    gint sfd = 0;
    if (caps && gst_caps_get_size(caps) > 0 &&
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "sfd", &sfd)) {
        GST_DEBUG_OBJECT(sink, "sfd = %d.", sfd);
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

/* ---- device tables ---------------------------------------------------------------------- */

/* Bytes of a frame buffer's memory: every virtual row. */
static uint32_t isink_fb_bytes(const FbVarScreenInfo &var)
{
    return (var.xres * var.yres_virtual * var.bits_per_pixel) >> 3;
}

int _fbufopen(const char *path, uint32_t *addr)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("Unable to open %s\n", path);
        return -1;
    }
    FbVarScreenInfo var;
    memset(&var, 0, sizeof(var));
    if (ioctl(fd, MXC_FB_REQ_GET_VAR, &var) < 0) {
        printf("fbufopen: Get FB var info failed!\n");
        close(fd);
        return -1;
    }
    if (ioctl(fd, MXC_FB_REQ_PUT_VAR, &var) < 0) {
        printf("fbufopen: Put FB var info failed!\n");
        close(fd);
        return -1;
    }
    g_fb_size = isink_fb_bytes(var);
    uint32_t a = 0;
    if (ioctl(fd, MXC_FB_REQ_GET_ADDR, &a) < 0) {
        close(fd);
        return -1;
    }
    g_fb_area = a;
    if (addr)
        *addr = a;
    return fd;
}

int _get_framebuf_fd(int n)
{
    if (n < 0 || n > 3)
        return 0;
    FbDesc &d = gFBDescs[n];
    if (d.fd)
        return d.fd;
    uint32_t addr = 0;
    int fd = _fbufopen(d.path, &addr);
    if (fd <= 0)
        return 0;
    d.fd = fd;
    d.addr = addr;
    return fd;
}

uint32_t _get_framebuf_adr(int n)
{
    if (n < 0 || n > 3)
        return 0;
    return gFBDescs[n].addr;
}

int _getIPUid(int n)
{
    if (n < 0 || n > 1)
        return 0;
    IpuDesc &d = gIPUDesc[n];
    if (d.fd)
        return d.fd;
    int fd = open(d.path, O_RDWR);
    if (fd <= 0)
        return 0;
    d.fd = fd;
    return fd;
}

/* ---- drawing ---------------------------------------------------------------------------- */

/* [lo, hi) of the indices below LIMIT that satisfy start <= i < start + len, all unsigned with
 * the sum taken in 32 bits. */
static void isink_mask_span(uint32_t start, uint32_t len, uint32_t limit, uint32_t *lo, uint32_t *hi)
{
    uint32_t end = start + len;
    *lo = start;
    *hi = end < limit ? end : limit;
    if (*lo >= *hi)
        *lo = *hi = 0;
}

/* Local alpha of frame buffer 1: opaque over the requested display area, transparent elsewhere. */
static void mfw_gst_isink_set_local_alpha(MfwGstISink *sink, int fd)
{
    LocalAlphaRequest req = {1, 0, 0, 0};
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA, &req) < 0) {
        printf("Set local alpha failed\n");
    } else {
        uint32_t ax, ay, aw, ah;
        if (g_rect) {
            ax = (uint32_t)g_rect->rect.x;
            ay = (uint32_t)g_rect->rect.y;
            aw = (uint32_t)g_rect->rect.width;
            ah = (uint32_t)g_rect->rect.height;
        } else {
            /* No area published yet: the window the picture is drawn in. */
            const DisplayOutputRecord &o = sink->outputs[0];
            ax = (uint32_t)o.left;
            ay = (uint32_t)o.top;
            aw = (uint32_t)o.right - (uint32_t)o.left;
            ah = (uint32_t)o.bottom - (uint32_t)o.top;
        }
        uint32_t xres = fb_var.xres, yres = fb_var.yres;
        uint32_t c0, c1, r0, r1;
        isink_mask_span(ax, aw, xres, &c0, &c1);
        isink_mask_span(ay, ah, yres, &r0, &r1);
        uint32_t bufs[2] = {req.alpha_phy_addr0, req.alpha_phy_addr1};
        for (uint32_t b : bufs) {
            if (b == 0)
                continue;
            uint8_t *alpha = reinterpret_cast<uint8_t *>((uintptr_t)b);
            memset(alpha, 0, (size_t)xres * yres);
            for (uint32_t r = r0; r < r1; ++r)
                memset(alpha + (size_t)r * xres + c0, 0xFF, c1 - c0);
        }
    }
    uint32_t word = req.alpha_phy_addr1;
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &word) < 0)
        printf("Set local alpha buf failed\n");
    word = req.alpha_phy_addr0;
    if (ioctl(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &word) < 0)
        printf("Set local alpha buf failed\n");
}

/* A frame the IPU can read in place: hardware memory by physical address, in a layout the IPU
 * follows (*W x *H pixels, isink_ipu_extent), large enough for the frame the task reads. */
static GstBufMeta *isink_dma_meta(MfwGstISink *sink, GstBuffer *buffer, int32_t *w, int32_t *h)
{
    GstBufMeta *meta = gst_buffer_get_buf_meta(buffer);
    if (meta == NULL || meta->paddr == 0 || !isink_ipu_extent(sink, buffer, w, h))
        return NULL;
    gsize maxsize = 0;
    gst_buffer_get_sizes(buffer, NULL, &maxsize);
    gsize need = (gsize)MAX(sink->frame_size, 0);
    if (sink->bpp > 0)
        need = MAX(need, (gsize)*w * (gsize)*h * (gsize)sink->bpp / 8);
    if (maxsize < need)
        return NULL;
    return meta;
}

/* COLS bytes of ROWS rows from column SX, row SY of a plane of SSTRIDE bytes a row into column
 * DX, row DY of one of DSTRIDE. */
static void isink_copy_plane(guint8 *dst, ptrdiff_t dstride, int32_t dx, int32_t dy, const guint8 *src,
                             ptrdiff_t sstride, int32_t sx, int32_t sy, int32_t cols, int32_t rows)
{
    if (cols <= 0)
        return;
    dst += dx + dstride * dy;
    src += sx + sstride * sy;
    for (int32_t r = 0; r < rows; ++r) {
        memcpy(dst, src, (size_t)cols);
        src += sstride;
        dst += dstride;
    }
}

void mfw_gst_isink_copy_frame_i420_uv(guint8 *dst, const IsinkFrameGeometry *dst_geo, const guint8 *src,
                                      const IsinkFrameGeometry *src_geo)
{
    /* A plane of width / 2 columns: the picture's chroma starts at row y0 / 2, column x0 / 2. */
    isink_copy_plane(dst, dst_geo->width / 2, dst_geo->x0 / 2, dst_geo->y0 / 2, src, src_geo->width / 2,
                     src_geo->x0 / 2, src_geo->y0 / 2, isink_sub(dst_geo->x1, dst_geo->x0) / 2,
                     isink_sub(dst_geo->y1, dst_geo->y0) / 2);
}

/* Copy mode: the incoming I420 picture, in the decoder's layout (its video meta, or else planes
 * of the source width one after another), copied into the next free external frame, in a new buffer.
 * NULL when the picture cannot be copied: no frame is free, the format is not I420 or the
 * buffer is shorter than the picture. */
static GstBuffer *isink_copy_to_external(MfwGstISink *sink, GstBuffer *in)
{
    const IsinkFrameGeometry &f = sink->frame, &s = sink->src;
    if (f.fmt != MXC_FMT_I420 || sink->ext_frame_size <= 0 ||
        GST_VIDEO_INFO_FORMAT(&sink->layout) != GST_VIDEO_FORMAT_I420) {
        GST_WARNING_OBJECT(sink, "copy mode: no external frames for this format");
        return NULL;
    }
    GstVideoFrame vf;
    GstVideoInfo info;
    isink_buffer_info(sink, in, s.width, s.height, &info);
    if (!gst_video_frame_map(&vf, &info, in, GST_MAP_READ)) {
        GST_WARNING_OBJECT(sink, "copy mode: %" G_GSIZE_FORMAT " bytes hold no %dx%d I420 picture",
                           gst_buffer_get_size(in), s.width, s.height);
        return NULL;
    }
    GstBuffer *out = isink_wrap_external_frame(sink, 0);
    if (out == NULL) {
        GST_WARNING_OBJECT(sink, "copy mode: every external frame is lent out, picture not shown");
    } else {
        ExternalFrame *e = static_cast<ExternalFrame *>(gst_buffer_get_buf_meta(out)->priv);
        const int32_t cols = f.x1 - f.x0, rows = f.y1 - f.y0;
        isink_copy_plane(e->y, f.width, f.x0, f.y0, static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)),
                         GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0), s.x0, s.y0, cols, rows);
        guint8 *const to[2] = {e->u, e->v};
        for (guint p = 1; p <= 2; ++p)
            isink_copy_plane(to[p - 1], f.width / 2, f.x0 / 2, f.y0 / 2,
                             static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p), s.x0 / 2, s.y0 / 2, cols / 2, rows / 2);
    }
    gst_video_frame_unmap(&vf);
    return out;
}

GstFlowReturn mfw_gst_isink_show_frame(GstBaseSink *bsink, GstBuffer *buffer)
{
    MfwGstISink *sink = MFW_GST_ISINK(bsink);

    GstBuffer *drawn = buffer;
    GstBuffer *own = NULL;
    if (sink->render_notify) {
        if (sink->copy_mode) {
            /* The picture is shown from the application's frame; without one it is not shown. */
            own = isink_copy_to_external(sink, buffer);
            if (own == NULL)
                return GST_FLOW_OK;
            drawn = own;
        }
        GstBufMeta *m = gst_buffer_get_buf_meta(drawn);
        SinkSignalRecord rec = {0, 1, m ? m->priv : NULL};
        g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME], 0, &rec);
    }

    /* In copy mode the frame geometry is the external frames': only they are drawn. */
    int32_t in_w = 0, in_h = 0;
    GstBufMeta *meta = sink->copy_mode && drawn == buffer ? NULL : isink_dma_meta(sink, drawn, &in_w, &in_h);
    if (meta == NULL) {
        /* Not hardware memory, or rows the IPU cannot follow: copy the picture into a frame of
         * our own. */
        gsize size = MAX(gst_buffer_get_size(drawn), (gsize)MAX(sink->frame_size, 0));
        GstBuffer *copy = sink->use_external_buffer ? isink_alloc_external(sink, size)
                                                    : mfw_gst_isink_new_hw_buffer(sink, size);
        meta = copy ? isink_dma_meta(sink, copy, &in_w, &in_h) : NULL;
        if (meta == NULL) {
            /* Copy mode lends plain memory: such a picture is not drawn. */
            if (copy == NULL)
                GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", GST_FLOW_ERROR);
            else
                gst_buffer_unref(copy);
            if (own)
                gst_buffer_unref(own);
            return GST_FLOW_OK;
        }
        isink_copy_picture(sink, drawn, copy);
        if (own)
            gst_buffer_unref(own);
        own = copy;
        drawn = copy;
    }
    uint32_t paddr = meta->paddr;

    {
        DrawLock lock;
        if (mfw_gst_isink_disp_enable) {
            const DisplayOutputRecord &o = sink->outputs[0];
            IpuTaskRecord task;
            memset(&task, 0, sizeof(task));
            task.input_width = (uint32_t)in_w;
            task.input_height = (uint32_t)in_h;
            task.input_format = sink->frame.fmt;
            task.input_crop_x = 0;
            task.input_crop_y = 0;
            task.input_crop_width = (uint32_t)sink->frame.x1 - (uint32_t)sink->frame.x0;
            task.input_crop_height = (uint32_t)sink->frame.y1 - (uint32_t)sink->frame.y0;
            task.input_paddr = paddr;
            task.output_rotate = (uint8_t)(o.rot & 0xFF);
            task.output_crop_x = (uint32_t)o.left;
            task.output_crop_y = (uint32_t)o.top;
            task.output_crop_width = (uint32_t)o.right - (uint32_t)o.left;
            task.output_crop_height = (uint32_t)o.bottom - (uint32_t)o.top;

            if (task.output_crop_width >= 64 && task.output_crop_height >= 8) {
                int fb = g_fb_num;
                framebuf_adr = _get_framebuf_adr(fb);
                int fd = _get_framebuf_fd(fb);
                /* Screen information is read again whenever the frame buffer changes, not only
                 * on its first open: a frame buffer opened before (by the blanking or an earlier
                 * draw) would otherwise be drawn with another one's screen size, and a larger
                 * size makes the task write past its memory. */
                if (fd > 0 && (framebuf_adr == 0 || fb_var_num != fb)) {
                    ioctl(fd, MXC_FB_REQ_GET_VAR, &fb_var);
                    fb_var_num = fb;
                    framebuf_adr = _get_framebuf_adr(fb);
                }
                if (framebuf_adr != 0) {
                    if (!g_fb_unblank) {
                        if (fb == 1) {
                            ioctl(fd, MXC_FB_REQ_BLANK, 0);
                            mfw_gst_isink_set_local_alpha(sink, fd);
                        }
                        g_fb_unblank = 1;
                    }
                    g_fb_drawn |= 1u << fb;
                    task.output_width = fb_var.xres;
                    task.output_height = fb_var.yres;
                    task.output_format = MXC_FMT_BGR3;
                    task.output_paddr = framebuf_adr;
                    task.priority = 1;
                    task.task_id = 0;
                    task.timeout = 100;
                    int ipu = _getIPUid(g_ipu_num);
                    /* A lasting fault prints one line for each run of failed frames. */
                    if (ipu <= 0 || ioctl(ipu, MXC_IPU_REQ_TASK, &task) < 0) {
                        if (!g_ipu_failing)
                            printf("mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n");
                        g_ipu_failing = 1;
                    } else {
                        g_ipu_failing = 0;
                    }
                }
            }
        } else {
            int fd = _get_framebuf_fd(g_fb_num);
            if (fd > 0)
                ioctl(fd, MXC_FB_REQ_BLANK, 1);
        }
    }

    GstBuffer *prev = sink->last_buffer;
    sink->last_buffer = own ? own : gst_buffer_ref(drawn);
    if (prev)
        gst_buffer_unref(prev);
    return GST_FLOW_OK;
}

void mfw_gst_isink_close(MfwGstISink *sink)
{
    {
        DrawLock lock;
        if (g_fb_area)
            memset(reinterpret_cast<void *>((uintptr_t)g_fb_area), 0, g_fb_size);
        /* Every other frame buffer drawn into turns black as well, or a picture drawn before a
         * switch of frame buffer would stay around the next file's window. */
        for (int n = 0; n < 4; ++n) {
            const FbDesc &d = gFBDescs[n];
            FbVarScreenInfo var;
            memset(&var, 0, sizeof(var));
            if (!(g_fb_drawn & (1u << n)) || d.fd <= 0 || d.addr == 0 || d.addr == g_fb_area ||
                ioctl(d.fd, MXC_FB_REQ_GET_VAR, &var) < 0)
                continue;
            memset(reinterpret_cast<void *>((uintptr_t)d.addr), 0, isink_fb_bytes(var));
        }
        g_fb_drawn = 0;
        if (g_fb_unblank) {
            if (g_fb_num == 1) {
                int fd = _get_framebuf_fd(1);
                if (fd > 0)
                    ioctl(fd, MXC_FB_REQ_BLANK, 1);
            }
            g_fb_unblank = 0;
        }
    }
    if (sink->last_buffer) {
        gst_buffer_unref(sink->last_buffer);
        sink->last_buffer = NULL;
    }
}

static void mfw_gst_isink_set_disp_mode(int32_t value)
{
    DrawLock lock;
    mfw_gst_isink_disp_enable = value;
    if (value == 0) {
        int ipu = _getIPUid(g_ipu_num);
        if (ipu > 0)
            ioctl(ipu, MXC_IPU_REQ_DISPLAY_OFF, 0);
    }
}

/* ---- helpers without a caller in the service -------------------------------------------- */

int32_t mfw_gst_isink_find_devid_by_name(MfwGstISink *sink, const char *name)
{
    if (name == NULL)
        return -1;
    for (int i = 0; i < MFW_GST_ISINK_DISP_NUM && sink->klass->devices[i].fb_num >= 0; ++i) {
        const DisplayDeviceInfo &d = sink->klass->devices[i];
        if (strncmp(d.name, name, sizeof(d.name)) == 0 && strlen(name) < sizeof(d.name))
            return d.fb_num;
    }
    return -1;
}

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
    memset(&var, 0, sizeof(var));
    if (ioctl(fd, MXC_FB_REQ_GET_VAR, &var) < 0)
        g_print("get vscreen info failed.\n");
    uint32_t r = (uint32_t)sink->colorkey_red & 0xFF, g = (uint32_t)sink->colorkey_green & 0xFF,
             b = (uint32_t)sink->colorkey_blue & 0xFF;
    uint32_t key24 = r << 16 | g << 8 | b;
    uint32_t sent = key24;
    if (var.bits_per_pixel == 16) {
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
    return (int32_t)((t1->tv_sec - t0->tv_sec) * 1000000 + (t1->tv_usec - t0->tv_usec));
}

/* ---- GObject ---------------------------------------------------------------------------- */

static void mfw_gst_isink_set_output(MfwGstISink *sink, int d, int which, const GValue *value)
{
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
    isink_release_free_frames(sink);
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

    for (int d = 0; d < MFW_GST_ISINK_OUTPUTS; ++d) {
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
