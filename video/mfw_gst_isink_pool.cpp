/* Memory of mfw_isink's frames: the buffer pool that lends hardware-pool memory to the decoder,
 * the frames an application supplies with "use-external-buffer" (the request, the free list,
 * lending and return, copy mode), the render notification, and the copy of a frame the IPU
 * cannot read in place. */
#include "video/mfw_gst_isink_priv.h"

#include <string.h>

#include <mxc/mxc_display.h>

#include "video/hwbuffer_allocator.h"

#define GST_CAT_DEFAULT mfw_gst_isink_debug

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
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&sink->frames_lock);
        g_queue_push_tail(&sink->free_frames, slot);
    }
    gst_object_unref(sink);
}

/* The first free frame asked for with the current frame geometry, in a new buffer of SIZE
 * bytes (the whole frame for 0, never more than the frame) carrying its GstBufMeta; NULL when
 * none is free. Frames of an earlier request for another picture size stay on the list. */
static GstBuffer *isink_wrap_external_frame(MfwGstISink *sink, gsize size)
{
    IsinkExtSlot *slot = NULL;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&sink->frames_lock);
        for (GList *l = sink->free_frames.head; l; l = l->next) {
            IsinkExtSlot *s = static_cast<IsinkExtSlot *>(l->data);
            if (s->width == sink->frame.width && s->height == sink->frame.height &&
                s->size >= sink->ext_frame_size) {
                slot = s;
                g_queue_delete_link(&sink->free_frames, l);
                break;
            }
        }
    }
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

void mfw_gst_isink_release_free_frames(MfwGstISink *sink)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&sink->frames_lock);
    while (gpointer slot = g_queue_pop_head(&sink->free_frames))
        g_free(slot);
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

void mfw_gst_isink_request_frames(MfwGstISink *sink, int32_t bpp)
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
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&sink->frames_lock);
            g_queue_push_tail(&sink->free_frames, slots[i]);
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

GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink)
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

/* ---- frames at render ------------------------------------------------------------------ */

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

gboolean mfw_gst_isink_notify_render(MfwGstISink *sink, GstBuffer *buffer, GstBuffer **own)
{
    if (!sink->render_notify)
        return TRUE;
    if (sink->copy_mode) {
        /* The picture is shown from the application's frame; without one it is not shown. */
        *own = isink_copy_to_external(sink, buffer);
        if (*own == NULL)
            return FALSE;
    }
    GstBufMeta *m = gst_buffer_get_buf_meta(*own ? *own : buffer);
    SinkSignalRecord rec = {0, 1, m ? m->priv : NULL};
    g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME], 0, &rec);
    return TRUE;
}

GstBufMeta *mfw_gst_isink_device_frame(MfwGstISink *sink, GstBuffer *buffer, GstBuffer **own,
                                       IsinkFrameGeometry *in)
{
    GstBuffer *drawn = *own ? *own : buffer;
    *in = sink->frame;
    /* In copy mode the frame geometry is the external frames': only they are drawn. */
    GstBufMeta *meta = sink->copy_mode && *own == NULL ? NULL : isink_dma_meta(sink, drawn, &in->width, &in->height);
    if (meta)
        return meta;

    /* Not hardware memory, or rows the IPU cannot follow: copy the picture into a frame of our
     * own. */
    gsize size = MAX(gst_buffer_get_size(drawn), (gsize)MAX(sink->frame_size, 0));
    GstBuffer *copy = sink->use_external_buffer ? isink_alloc_external(sink, size)
                                                : mfw_gst_isink_new_hw_buffer(sink, size);
    meta = copy ? isink_dma_meta(sink, copy, &in->width, &in->height) : NULL;
    if (meta == NULL) {
        /* Copy mode lends plain memory: such a picture is not drawn. */
        if (copy == NULL)
            GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", GST_FLOW_ERROR);
        else
            gst_buffer_unref(copy);
    } else {
        isink_copy_picture(sink, drawn, copy);
    }
    if (*own)
        gst_buffer_unref(*own);
    *own = meta ? copy : NULL;
    return meta;
}
