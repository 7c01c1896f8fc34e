/* Display sink mfw_isink: draws every frame through the image processing unit into the selected
 * frame buffer, and lends the hardware buffer pool's memory to the decoder. Three files:
 * - mfw_gst_isink.cpp, the element: format table, pad template, properties and signals, caps,
 *   the allocation query, state changes, the render operation mfw_gst_isink_show_frame and
 *   mfw_gst_isink_close, the helpers without a caller, the plugin;
 * - mfw_gst_isink_display.cpp, the display output: the drawing state of the process behind the
 *   drawing lock, g_fb_num and g_ipu_num, the device tables (_fbufopen, _get_framebuf_fd,
 *   _get_framebuf_adr, _getIPUid), the draw of one frame, "disp_mode"; the reader of g_rect;
 * - mfw_gst_isink_pool.cpp, the frames' memory: the buffer pool (mfw_gst_isink_new_hw_buffer),
 *   the external frames (mfw_gst_isink_free_external_frame, mfw_gst_isink_copy_frame_i420_uv),
 *   the render notification and the copy of frames the IPU cannot read in place.
 * mfw_gst_isink_priv.h holds what the three give one another. */
#ifndef MFW_GST_ISINK_H
#define MFW_GST_ISINK_H

#include <stdint.h>
#include <sys/time.h>

#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>

#include "video/mfw_gst_vss_common.h"
#include "video/mfw_gst_isink_output.h"

G_BEGIN_DECLS

#define MFW_GST_TYPE_ISINK (mfw_gst_isink_get_type())
#define MFW_GST_ISINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MFW_GST_TYPE_ISINK, MfwGstISink))
#define MFW_GST_ISINK_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), MFW_GST_TYPE_ISINK, MfwGstISinkClass))
#define MFW_GST_IS_ISINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), MFW_GST_TYPE_ISINK))

#define MFW_GST_ISINK_DISP_NUM 7   /* display descriptors in the class record */
#define MFW_GST_ISINK_OUTPUTS 4

/* One row of the format table. */
typedef struct IsinkFmtMapper {
    const char *caps_str;   /* 1.x raw video caps; NULL closes the table */
    uint32_t ipu_fmt;       /* four characters, first in the lowest byte */
    int32_t bpp;            /* bits per pixel */
    int32_t fill;           /* fill lent buffers with fill_byte */
    int32_t fill_byte;
} IsinkFmtMapper;

/* The picture inside the frame: columns x0 .. x1 - 1, rows y0 .. y1 - 1 of width x height. */
typedef struct IsinkFrameGeometry {
    int32_t x0, x1, y0, y1;
    int32_t width, height;
    uint32_t fmt;
} IsinkFrameGeometry;

/* One output window; right and bottom are exclusive edges in frame-buffer pixels. */
typedef struct DisplayOutputRecord {
    int32_t left, right, top, bottom;
    int32_t rot;          /* IPU rotation code, low byte used */
    int32_t device;       /* frame-buffer number, -1 none */
    int32_t mode;
    int32_t deinterlace;  /* 0 or 2 */
} DisplayOutputRecord;

typedef struct _MfwGstISinkClass MfwGstISinkClass;
typedef struct _MfwGstISink MfwGstISink;

/* A frame supplied by the application. The sink fills width to crop bottom when it asks for
 * frames; the application fills the physical address and the three plane addresses. The frame
 * holds width * height pixels of the request's format, laid out plane after plane from the luma
 * plane (the decoder writes and the IPU reads it whole); the chroma plane addresses serve the
 * copy of copy mode. */
typedef struct ExternalFrame {
    uint32_t reserved0;        /* not used by the sink */
    MfwGstISink *owner;        /* the sink, holding a reference while the frame is lent */
    int32_t width, height;
    int32_t crop_left, crop_right, crop_top, crop_bottom;
    uint32_t paddr;            /* physical address of the frame */
    uint32_t reserved9, reserved10;
    guint8 *y, *u, *v;         /* luma, first and second chroma plane */
} ExternalFrame;

/* Payload of "allocate-video-frames": COUNT frames of FORMAT (IPU format code). */
typedef struct FrameRequest {
    int32_t count;
    uint32_t format;
    ExternalFrame *frames[];
} FrameRequest;

struct _MfwGstISink {
    GstVideoSink videosink;

    int32_t parsed;
    IsinkFrameGeometry frame;
    IsinkFrameGeometry src;           /* the decoder's picture, in copy mode */
    int32_t buffers_required;
    int32_t frame_size;               /* width * height * bpp / 8; 0 when unknown or too large */
    int32_t fill;
    int32_t fill_byte;

    DisplayOutputRecord outputs[MFW_GST_ISINK_OUTPUTS];

    MfwGstISinkClass *klass;
    GstBuffer *last_buffer;

    int32_t crop_left, crop_right, crop_top, crop_bottom;

    int32_t colorkey;
    int32_t colorkey_red, colorkey_green, colorkey_blue;

    GQueue free_frames;               /* free ExternalFrames, lent from the head */
    GMutex frames_lock;               /* the free list; frames return on any thread */
    int32_t ext_frame_size;           /* bytes of one external frame of the last request */

    int32_t render_notify;            /* emit "show-video-frame" for every frame */
    int32_t use_external_buffer;      /* lend the application's frames */
    int32_t copy_mode;                /* the decoder writes plain memory; pictures are copied */

    GstVideoInfo layout;              /* the caps' format and the framework's layout of a buffer
                                       * without video meta; format unknown when not raw video */
    int32_t bpp;                      /* bits per pixel of the format row */
};

struct _MfwGstISinkClass {
    GstVideoSinkClass parent_class;
    DisplayDeviceInfo devices[MFW_GST_ISINK_DISP_NUM];
    void (*show_video_frame)(MfwGstISink *sink, gpointer rec);
    void (*allocate_video_frames)(MfwGstISink *sink, gpointer rec);
};

GType mfw_gst_isink_get_type(void);
gboolean mfw_gst_isink_plugin_init(GstPlugin *plugin);
extern GstPluginDesc gst_plugin_desc_isinkipu;

/* Format table, closed by a row whose caps string is NULL. */
extern const IsinkFmtMapper g_isink_fmt_mappers[];

/* Render operation of the base sink. */
GstFlowReturn mfw_gst_isink_show_frame(GstBaseSink *bsink, GstBuffer *buffer);
/* Close at READY to NULL: clears the frame buffer opened last and blanks frame buffer 1. */
void mfw_gst_isink_close(MfwGstISink *sink);
/* Frame-buffer number of the first display descriptor called NAME, -1 when none or NULL. */
int32_t mfw_gst_isink_find_devid_by_name(MfwGstISink *sink, const char *name);

/* Device tables: descriptors are opened on first use and kept; 0 means not open. Each takes the
 * drawing lock. */
int _fbufopen(const char *path, uint32_t *addr);
int _get_framebuf_fd(int n);
uint32_t _get_framebuf_adr(int n);
int _getIPUid(int n);

/* A new buffer of SIZE bytes in hardware-pool memory of at least the frame size, carrying its
 * GstBufMeta and the video meta of the frame's packed layout (rows exactly as long as each
 * plane is wide, as the IPU reads them); NULL when the pool has no memory. */
GstBuffer *mfw_gst_isink_new_hw_buffer(MfwGstISink *sink, gsize size);

/* Argument of both signals: a handler sets accepted to 1 to accept. */
typedef struct SinkSignalRecord {
    guint8 accepted;
    int32_t one;        /* always 1 */
    gpointer payload;   /* "show-video-frame": priv of the rendered buffer's meta, or NULL;
                         * "allocate-video-frames": a FrameRequest */
} SinkSignalRecord;

/* Copies one chroma plane of an I420 picture: the part of the source plane under the source
 * geometry's picture into the part of the destination plane under the destination's. Planes
 * are half as wide as their geometry's width. */
void mfw_gst_isink_copy_frame_i420_uv(guint8 *dst, const IsinkFrameGeometry *dst_geo, const guint8 *src,
                                      const IsinkFrameGeometry *src_geo);
/* Memory notify of buffers on external frames: the frame goes back to its sink's free list. */
void mfw_gst_isink_free_external_frame(gpointer frame);

/* Helpers without a caller in the service. */
void mfw_gst_isink_fb0_set_colorkey(MfwGstISink *sink);
int32_t mfw_gst_isink_get_default_width(MfwGstISink *sink, int fb, int i);
int32_t mfw_gst_isink_get_default_height(MfwGstISink *sink, int fb, int i);
int32_t mfw_gst_isink_diff_time(const struct timeval *t0, const struct timeval *t1);

/* Number of live display sinks in the process. */
int mfw_gst_isink_instances(void);

G_END_DECLS

#endif
