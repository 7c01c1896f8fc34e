/* Inside the display sink: what its three files give one another (see mfw_gst_isink.h for the
 * element's interface and which file holds which of its functions). */
#ifndef MFW_GST_ISINK_PRIV_H
#define MFW_GST_ISINK_PRIV_H

#include <kit/gstbufmeta.h>

#include "video/mfw_gst_isink.h"

G_BEGIN_DECLS

/* ---- the element (mfw_gst_isink.cpp) ---------------------------------------------------- */

GST_DEBUG_CATEGORY_EXTERN(mfw_gst_isink_debug);   /* "mfw_isink", for all three files */

enum { SIGNAL_SHOW_VIDEO_FRAME, SIGNAL_ALLOCATE_VIDEO_FRAMES, SIGNAL_LAST };
extern guint mfw_gst_isink_signals[SIGNAL_LAST];

/* ---- display output (mfw_gst_isink_display.cpp) ----------------------------------------- */

/* Draws the picture at physical address PADDR, of geometry FRAME (the frame's width and height
 * as the IPU reads it), into window OUT of frame
 * buffer g_fb_num through IPU g_ipu_num, or blanks that frame buffer while "disp_mode" is 0.
 * The first frame drawn since the last close unblanks frame buffer 1 and gives it the mask of
 * the requested area. Failures print their message; nothing is reported back. */
void mfw_gst_isink_draw(const IsinkFrameGeometry *frame, const DisplayOutputRecord *out, uint32_t paddr);
/* "disp_mode": 0 sends the display-off request to IPU g_ipu_num at once and makes the next
 * frames blank; any other value makes them draw. */
void mfw_gst_isink_set_disp_mode(int32_t value);
/* The drawing side of the close: clears the frame buffer opened last and, after a frame was
 * drawn, blanks frame buffer 1 when it is the selected one. */
void mfw_gst_isink_display_close(void);

/* ---- pool and external frames (mfw_gst_isink_pool.cpp) ---------------------------------- */

/* A pool for the allocation query: hardware-pool buffers, or with "use-external-buffer" the
 * application's frames (plain memory in copy mode). Holds a reference to SINK in that mode. */
GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink);
/* End of caps parsing with external buffers: without "num-buffers-required" the sink enters
 * copy mode and describes frames of its own; then it asks the application for the frames and
 * keeps the accepted ones on the free list. BPP is the format row's bits per pixel. */
void mfw_gst_isink_request_frames(MfwGstISink *sink, int32_t bpp);
/* Releases the records of the frames on the free list (at finalize). */
void mfw_gst_isink_release_free_frames(MfwGstISink *sink);
/* Render notification, when "render-notify" is set: in copy mode the picture of BUFFER is
 * copied into the next free external frame, which *OWN then holds with its reference; then
 * "show-video-frame" reports the frame shown. FALSE when the picture is not to be shown. */
gboolean mfw_gst_isink_notify_render(MfwGstISink *sink, GstBuffer *buffer, GstBuffer **own);
/* The meta of the frame to draw, *OWN when set, else BUFFER: the frame itself when the IPU can
 * read it in place, else a copy of it in a buffer of the sink's own, which replaces *OWN. IN
 * gets the sink's geometry with the width and height of the frame as the IPU reads it (rows
 * padded to a stride, planes to a height). NULL when the picture cannot be drawn; *OWN is then
 * released and cleared. */
GstBufMeta *mfw_gst_isink_device_frame(MfwGstISink *sink, GstBuffer *buffer, GstBuffer **own,
                                       IsinkFrameGeometry *in);

G_END_DECLS

#endif
