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

GstBuffer *mfw_gst_isink_new_hw_buffer(MfwGstISink *sink, gsize size)
{
    return isink_new_hw_buffer(size, sink->frame_size, sink->fill, sink->fill_byte);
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
    if (!gst_buffer_pool_config_get_params(config, NULL, &size, NULL, NULL))
        return FALSE;
    p->size = size;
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

static void mfw_gst_isink_pool_init(MfwGstISinkPool *) {}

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

/* A frame the IPU can read in place: hardware memory by physical address, large enough for
 * the frame the task reads. */
static GstBufMeta *isink_dma_meta(MfwGstISink *sink, GstBuffer *buffer)
{
    GstBufMeta *meta = gst_buffer_get_buf_meta(buffer);
    if (meta == NULL || meta->paddr == 0)
        return NULL;
    gsize maxsize = 0;
    gst_buffer_get_sizes(buffer, NULL, &maxsize);
    if (maxsize < (gsize)MAX(sink->frame_size, 0))
        return NULL;
    return meta;
}

void mfw_gst_isink_copy_frame_i420_uv(guint8 *dst, const IsinkFrameGeometry *dst_geo, const guint8 *src,
                                      const IsinkFrameGeometry *src_geo)
{
    /* A plane of width / 2 columns: the picture's chroma starts at row y0 / 2, column x0 / 2. */
    ptrdiff_t dst_stride = dst_geo->width / 2, src_stride = src_geo->width / 2;
    dst += dst_geo->x0 / 2 + dst_stride * (dst_geo->y0 / 2);
    src += src_geo->x0 / 2 + src_stride * (src_geo->y0 / 2);
    int32_t rows = isink_sub(dst_geo->y1, dst_geo->y0) / 2, cols = isink_sub(dst_geo->x1, dst_geo->x0) / 2;
    if (cols <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        memcpy(dst, src, (size_t)cols);
        src += src_stride;
        dst += dst_stride;
    }
}

/* Copy mode: the incoming I420 picture, laid out plane after plane in the source geometry,
 * copied into the next free external frame, in a new buffer. NULL when the picture cannot be
 * copied: no frame is free, the format is not I420 or the buffer is shorter than the picture. */
static GstBuffer *isink_copy_to_external(MfwGstISink *sink, GstBuffer *in)
{
    const IsinkFrameGeometry &f = sink->frame, &s = sink->src;
    if (f.fmt != MXC_FMT_I420 || sink->ext_frame_size <= 0) {
        GST_WARNING_OBJECT(sink, "copy mode: no external frames for this format");
        return NULL;
    }
    gsize luma = (gsize)s.width * (gsize)s.height;
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ))
        return NULL;
    GstBuffer *out = NULL;
    if (map.size < luma + 2 * (luma / 4))
        GST_WARNING_OBJECT(sink, "copy mode: %" G_GSIZE_FORMAT " bytes hold no %dx%d I420 picture", map.size,
                           s.width, s.height);
    else if ((out = isink_wrap_external_frame(sink, 0)) == NULL)
        GST_WARNING_OBJECT(sink, "copy mode: every external frame is lent out, picture not shown");
    if (out) {
        ExternalFrame *e = static_cast<ExternalFrame *>(gst_buffer_get_buf_meta(out)->priv);
        const guint8 *from = map.data + (gsize)s.y0 * s.width + s.x0;
        guint8 *to = e->y + (gsize)f.y0 * f.width + f.x0;
        for (int32_t r = f.y0; r < f.y1; ++r) {
            memcpy(to, from, (size_t)(f.x1 - f.x0));
            from += s.width;
            to += f.width;
        }
        mfw_gst_isink_copy_frame_i420_uv(e->u, &f, map.data + luma, &s);
        mfw_gst_isink_copy_frame_i420_uv(e->v, &f, map.data + luma + luma / 4, &s);
    }
    gst_buffer_unmap(in, &map);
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

GstBufMeta *mfw_gst_isink_device_frame(MfwGstISink *sink, GstBuffer *buffer, GstBuffer **own)
{
    GstBuffer *drawn = *own ? *own : buffer;
    /* In copy mode the frame geometry is the external frames': only they are drawn. */
    GstBufMeta *meta = sink->copy_mode && *own == NULL ? NULL : isink_dma_meta(sink, drawn);
    if (meta)
        return meta;

    /* Not hardware memory: copy the picture into a buffer of our own. */
    gsize size = gst_buffer_get_size(drawn);
    GstBuffer *copy = sink->use_external_buffer ? isink_alloc_external(sink, size)
                                                : mfw_gst_isink_new_hw_buffer(sink, size);
    meta = copy ? isink_dma_meta(sink, copy) : NULL;
    if (meta == NULL) {
        /* Copy mode lends plain memory: such a picture is not drawn. */
        if (copy == NULL)
            GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", GST_FLOW_ERROR);
        else
            gst_buffer_unref(copy);
    } else {
        GstMapInfo map;
        if (gst_buffer_map(copy, &map, GST_MAP_WRITE)) {
            gst_buffer_extract(drawn, 0, map.data, MIN(size, map.size));
            gst_buffer_unmap(copy, &map);
        }
    }
    if (*own)
        gst_buffer_unref(*own);
    *own = meta ? copy : NULL;
    return meta;
}
