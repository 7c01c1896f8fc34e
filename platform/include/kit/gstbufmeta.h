/* Buffer meta of the multimedia kit: the physical address of a frame's memory, hung on a
 * pipeline buffer by whoever lends or allocates hardware frame memory. */
#ifndef KIT_GSTBUFMETA_H
#define KIT_GSTBUFMETA_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _GstBufMeta {
    GstMeta meta;
    GType type;       /* its own type identifier (the meta's API type) */
    guint32 paddr;    /* physical address of the frame memory */
    gpointer priv;    /* producer's private pointer (a pool handle, a frame) */
} GstBufMeta;

GType gst_buf_meta_api_get_type(void);
const GstMetaInfo *gst_buf_meta_get_info(void);
#define GST_BUF_META_API_TYPE (gst_buf_meta_api_get_type())
#define GST_BUF_META_INFO (gst_buf_meta_get_info())

/* Adds a zero-filled meta with its type set; the caller fills paddr and priv. The meta's own
 * free releases only the meta: the frame memory is released by its GstMemory's notify. */
GstBufMeta *gst_buffer_add_buf_meta(GstBuffer *buffer);
#define gst_buffer_get_buf_meta(b) ((GstBufMeta *)gst_buffer_get_meta((b), GST_BUF_META_API_TYPE))

G_END_DECLS

#endif
