// The kit's hardware H.264 decoder element "vpudec".
#pragma once

#include "vpu_wrapper.h"

#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>

#include <cstdio>
#include <deque>
#include <vector>

G_BEGIN_DECLS

#define GST_TYPE_VPUDEC (gst_vpudec_get_type())
G_DECLARE_FINAL_TYPE(GstVpuDec, gst_vpudec, GST, VPUDEC, GstVideoDecoder)

G_END_DECLS

struct VpuFrameSet;

struct _GstVpuDec {
    GstVideoDecoder parent;

    gboolean loaded;                  // vpu_Init succeeded for this instance
    VpuMemDesc ring;                  // bitstream buffer
    VpuMemDesc slice;                 // slice save memory
    DecHandle handle;                 // open decoder, or NULL
    GstVideoCodecState *input_state;
    GstBuffer *codec_data;            // written once, ahead of the first sample
    gboolean codec_data_written;
    gboolean interleave;              // NV12 out (else I420)
    gboolean have_info;
    DecInitialInfo info;
    VpuFrameSet *frames;              // registered output frames
    VpuFrameSet *spare;               // frames of the last sequence, kept for the next
    std::vector<int> *fb_frame;       // frame number decoded into each frame buffer
    std::deque<guint32> *queued;      // frame numbers whose bytes are in the ring, decode order
    std::vector<guint32> *failed;     // frames the VPU failed to decode, dropped in display order
    int failures;                     // pictures in a row that failed to decode
    gboolean need_key;                // pictures were not decoded: decode from the next key picture
    GstBufferPool *ds_pool;           // downstream pool whose buffers carry GstBufMeta
    FILE *dump_bits;                  // "/sdc/temp_wrapper.bit"
    FILE *dump_yuv;                   // "/sdc/temp_wrapper.yuv"
};

// Output of one decoded picture at frame buffer INDEX, of VPU picture type PIC_TYPE.
GstFlowReturn gst_vpudec_show_frame(GstVpuDec *self, GstVideoCodecFrame *frame, int index, int pic_type);
