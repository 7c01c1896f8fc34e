// The kit's encoder element "vpuenc". This host's VPU has no encoder: the element registers
// beside the decoder and refuses to start with a clear error.
#include <gst/gst.h>
#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>

// Every logging macro below goes to this category through GST_CAT_DEFAULT; the pointer is set up
// in class_init.
GST_DEBUG_CATEGORY_STATIC(vpuenc_debug);
#define GST_CAT_DEFAULT vpuenc_debug

G_BEGIN_DECLS
#define GST_TYPE_VPUENC (gst_vpuenc_get_type())
G_DECLARE_FINAL_TYPE(GstVpuEnc, gst_vpuenc, GST, VPUENC, GstVideoEncoder)
G_END_DECLS

struct _GstVpuEnc {
    GstVideoEncoder parent;
};

G_DEFINE_TYPE(GstVpuEnc, gst_vpuenc, GST_TYPE_VIDEO_ENCODER)

namespace {
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ I420, NV12 }")));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264, stream-format=byte-stream, alignment=au"));
} // namespace

static gboolean gst_vpuenc_start(GstVideoEncoder *enc)
{
    // The message posted on the bus tells the application why the start failed; FALSE then makes
    // the base class abort the change to PAUSED.
    GST_ELEMENT_ERROR(enc, LIBRARY, INIT, ("the VPU of this system has no encoder"),
                      ("vpuenc cannot run on this VPU"));
    return FALSE;
}

static GstFlowReturn gst_vpuenc_handle_frame(GstVideoEncoder *enc, GstVideoCodecFrame *frame)
{
    // The method owns a frame reference, and finishing the frame gives it back. A frame without an
    // output buffer is dropped, not pushed, and the error result stops the stream.
    gst_video_encoder_finish_frame(enc, frame);
    return GST_FLOW_ERROR;
}

static void gst_vpuenc_class_init(GstVpuEncClass *klass)
{
    auto *element_class = GST_ELEMENT_CLASS(klass);
    auto *enc_class = GST_VIDEO_ENCODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(vpuenc_debug, "vpuenc", 0, "VPU H.264 encoder");
    // The base class looks up the templates named sink and src when it builds an instance's pads,
    // so both must be on the class before the first element is created.
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "VPU-based video encoder", "Codec/Encoder/Video",
                                          "Encodes H.264 on the video processing unit",
                                          "qovplay developers <qovplay@localhost>");
    enc_class->start = gst_vpuenc_start;
    enc_class->handle_frame = gst_vpuenc_handle_frame;
}

static void gst_vpuenc_init(GstVpuEnc *)
{
}

// Gives the plugin's entry point a plain function to call, because the type macros are declared in
// this source.
GType gst_vpuenc_type(void)
{
    return GST_TYPE_VPUENC;
}
