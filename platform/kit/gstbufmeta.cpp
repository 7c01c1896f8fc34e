// Buffer meta of the multimedia kit, as a registered 1.x meta named "GstBufMeta".
#include <kit/gstbufmeta.h>

// Registers a buffer meta that carries a physical address and a private pointer along with a
// GstBuffer. A new meta starts with address 0, which the decoder's pool test reads as "no physical
// memory", and the transform carries both values over to copies. Type and info are registered on
// first use.
static gboolean gst_buf_meta_init(GstMeta *meta, gpointer, GstBuffer *)
{
    auto *m = reinterpret_cast<GstBufMeta *>(meta);
    m->type = GST_BUF_META_API_TYPE;
    m->paddr = 0;
    m->priv = nullptr;
    return TRUE;
}

static gboolean gst_buf_meta_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *, GQuark type, gpointer)
{
    // A copy of the whole buffer shares the frame memory, so it keeps the address.
    if (!GST_META_TRANSFORM_IS_COPY(type))
        return FALSE;
    auto *src = reinterpret_cast<GstBufMeta *>(meta);
    GstBufMeta *d = gst_buffer_add_buf_meta(dest);
    if (!d)
        return FALSE;
    d->paddr = src->paddr;
    d->priv = src->priv;
    return TRUE;
}

extern "C" GType gst_buf_meta_api_get_type(void)
{
    static GType type = 0;
    // The memory tag marks the meta as describing the buffer's memory, so generic code that
    // produces new memory can leave it out.
    static const gchar *tags[] = {GST_META_TAG_MEMORY_STR, nullptr};
    if (g_once_init_enter(&type)) {
        GType t = gst_meta_api_type_register("GstBufMetaAPI", tags);
        g_once_init_leave(&type, t);
    }
    return type;
}

extern "C" const GstMetaInfo *gst_buf_meta_get_info(void)
{
    static const GstMetaInfo *info = nullptr;
    // The once guard lets several threads ask at the same time while the registration runs a
    // single time.
    if (g_once_init_enter(&info)) {
        const GstMetaInfo *i = gst_meta_register(GST_BUF_META_API_TYPE, "GstBufMeta", sizeof(GstBufMeta),
                                                 gst_buf_meta_init, nullptr, gst_buf_meta_transform);
        g_once_init_leave(&info, i);
    }
    return info;
}

extern "C" GstBufMeta *gst_buffer_add_buf_meta(GstBuffer *buffer)
{
    return reinterpret_cast<GstBufMeta *>(gst_buffer_add_meta(buffer, GST_BUF_META_INFO, nullptr));
}
