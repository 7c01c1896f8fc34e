// The kit's decoder element: H.264 in start-code form in, pictures in frame buffers registered
// with the VPU out. The codec data and every sample go unchanged into the VPU's bitstream; the
// VPU is driven through the VPU library calls in the kit's order (set-up, feeding, sequence
// start, decoding, flushing, tear-down).
#include "gstvpudec.h"
#include "h264_key.h"

#include <kit/gstbufmeta.h>
#include <video/vpudec_seek_mode.h>

#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

// Implements a GstVideoDecoder subclass that feeds H.264 samples into a ring buffer in VPU memory
// and pushes the decoded pictures without copying them. set_format opens the VPU handle;
// handle_frame writes codec data and sample, starts the sequence once a header is there, then
// decodes until the ring runs empty. Frame numbers travel from queued, in feeding order, to
// fb_frame, indexed by frame buffer, and from there to the picture shown. Frame memory sits in a
// reference-counted set, so buffers held downstream outlive a closed handle. Their release lists
// the index that the next decoding step gives back to the VPU.
GST_DEBUG_CATEGORY_STATIC(vpudec_debug);
#define GST_CAT_DEFAULT vpudec_debug

namespace {

constexpr int kRingSize = 4 * 1024 * 1024;
constexpr int kSliceSize = 256 * 1024;
constexpr int kExtraFrames = 3; // held downstream while the VPU decodes on
constexpr int kMaxFailures = 25; // pictures in a row that fail to decode: the VPU is broken

// Output frames registered with the VPU, shared with the memories handed downstream: each
// downstream memory holds a reference, and its release puts the frame's index on `released`,
// which the decoder gives back with vpu_DecClrDispFlag.
struct Frame {
    PhysicalAddress paddr = 0;
    guint8 *data = nullptr;
    gsize size = 0;
    VpuMemDesc own{};                 // own VPU memory, or
    GstBuffer *pool_buf = nullptr;    // a downstream pool buffer, mapped
    gpointer priv = nullptr;          // its lender's GstBufMeta priv, carried on every picture
    GstMapInfo map{};
    gsize offset[GST_VIDEO_MAX_PLANES]{};
    gint stride[GST_VIDEO_MAX_PLANES]{};
};

} // namespace

struct VpuFrameSet {
    std::atomic<int> ref{1};
    std::mutex lock;
    std::vector<int> released;
    std::vector<int> held;            // memories downstream, per frame
    std::vector<Frame> frames;
    GstVideoInfo info;
};

namespace {

// User data of one downstream memory: it ties the release back to the set and to the frame's index
// there.
struct FrameRef {
    VpuFrameSet *set;
    int index;
};

void frame_set_unref(VpuFrameSet *s)
{
    if (--s->ref > 0)
        return;
    for (Frame &f : s->frames) {
        if (f.pool_buf) {
            gst_buffer_unmap(f.pool_buf, &f.map);
            gst_buffer_unref(f.pool_buf);
        } else if (f.own.phy_addr) {
            vpu_wrapper_free_mem(&f.own);
        }
    }
    delete s;
}

void frame_released(gpointer p)
{
    auto *r = static_cast<FrameRef *>(p);
    {
        std::lock_guard<std::mutex> l(r->set->lock);
        r->set->released.push_back(r->index);
        r->set->held[static_cast<size_t>(r->index)]--;
    }
    frame_set_unref(r->set);
    delete r;
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ I420, NV12 }")));

} // namespace

G_DEFINE_TYPE(GstVpuDec, gst_vpudec, GST_TYPE_VIDEO_DECODER)

static void gst_vpudec_give_back(GstVpuDec *self)
{
    VpuFrameSet *s = self->frames;
    if (!s || !self->handle)
        return;
    std::vector<int> idx;
    {
        std::lock_guard<std::mutex> l(s->lock);
        // Swapping the list out keeps the lock short: a downstream thread releasing a picture does
        // not wait for the VPU calls below.
        idx.swap(s->released);
    }
    for (int i : idx)
        vpu_DecClrDispFlag(self->handle, i);
}

static void gst_vpudec_drop_spare(GstVpuDec *self)
{
    if (self->spare) {
        frame_set_unref(self->spare);
        self->spare = nullptr;
    }
}

// The frames stay with the element as spares: the next sequence of the same format registers
// them again instead of making new ones (a preroll after READY, new caps of the same size).
static void gst_vpudec_drop_frames(GstVpuDec *self)
{
    if (self->frames) {
        gst_vpudec_drop_spare(self);
        self->spare = self->frames;
        self->frames = nullptr;
    }
    self->fb_frame->clear();
}

// Moves every spare frame that is not downstream into the same place of S; true for each taken.
static std::vector<bool> gst_vpudec_take_spares(GstVpuDec *self, VpuFrameSet *s)
{
    std::vector<bool> taken(s->frames.size(), false);
    VpuFrameSet *old = self->spare;
    if (!old || old->frames.size() != s->frames.size() || !gst_video_info_is_equal(&old->info, &s->info))
        return taken;
    std::lock_guard<std::mutex> l(old->lock);
    for (size_t i = 0; i < s->frames.size(); i++) {
        if (old->held[i] > 0)
            continue; // still shown downstream: it goes with the old set
        s->frames[i] = old->frames[i];
        old->frames[i] = Frame{};
        taken[i] = true;
    }
    old->released.clear();
    return taken;
}

// Drops the frames that failed to decode and come before PTS in display order (all of them for
// GST_CLOCK_TIME_NONE), so that the pictures still pushed keep increasing timestamps.
static void gst_vpudec_drop_failed(GstVpuDec *self, GstClockTime pts)
{
    auto *dec = GST_VIDEO_DECODER(self);
    std::vector<GstVideoCodecFrame *> drop;
    for (auto it = self->failed->begin(); it != self->failed->end();) {
        // get_frame returns a new reference, or null when the base class no longer has the frame;
        // such a number is simply forgotten. The reference goes to drop_frame below or is given up
        // when the frame has to wait.
        GstVideoCodecFrame *f = gst_video_decoder_get_frame(dec, static_cast<int>(*it));
        if (!f) {
            it = self->failed->erase(it);
        } else if (pts == GST_CLOCK_TIME_NONE || !GST_CLOCK_TIME_IS_VALID(f->pts) || f->pts <= pts) {
            drop.push_back(f);
            it = self->failed->erase(it);
        } else {
            gst_video_codec_frame_unref(f);
            ++it;
        }
    }
    // The list is in decoding order, so it is sorted before dropping. With failed frames at 80 ms
    // and 120 ms and a picture at 100 ms to show, the 80 ms frame goes now and the 120 ms one
    // stays listed. Frames without a timestamp sort last, since GST_CLOCK_TIME_NONE is the largest
    // value.
    std::sort(drop.begin(), drop.end(), [](auto *a, auto *b) { return a->pts < b->pts; });
    for (GstVideoCodecFrame *f : drop)
        gst_video_decoder_drop_frame(dec, f);
}

// A picture that failed to decode is dropped in its place of display order; failures that do
// not clear end the stream with an error.
static GstFlowReturn gst_vpudec_decode_failed(GstVpuDec *self, guint32 num)
{
    GstFlowReturn ret = GST_FLOW_OK;
    self->failed->push_back(num);
    GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, ("picture not decoded"), ("VPU decoding error on frame %u", num),
                            ret);
    if (ret == GST_FLOW_OK && ++self->failures >= kMaxFailures) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("VPU decoding keeps failing"),
                          ("%d pictures in a row not decoded", self->failures));
        ret = GST_FLOW_ERROR;
    }
    return ret;
}

// The output of one start: the frame number of the picture decoded (or its failure) noted, the
// picture handed out for display shown (when PUSH) or given back.
static GstFlowReturn gst_vpudec_take_output(GstVpuDec *self, const DecOutputInfo &out, gboolean push)
{
    if (out.consumedBytes > 0 && !self->queued->empty()) {
        guint32 num = self->queued->front();
        self->queued->pop_front();
        if (out.indexFrameDecoded >= 0) {
            (*self->fb_frame)[static_cast<size_t>(out.indexFrameDecoded)] = static_cast<int>(num);
            self->failures = 0;
        } else if (GstFlowReturn ret = push ? gst_vpudec_decode_failed(self, num) : GST_FLOW_OK; ret != GST_FLOW_OK) {
            return ret;
        }
    }
    if (out.indexFrameDisplay < 0)
        return GST_FLOW_OK;
    const int num = (*self->fb_frame)[static_cast<size_t>(out.indexFrameDisplay)];
    GstVideoCodecFrame *frame = (push && num >= 0) ? gst_video_decoder_get_frame(GST_VIDEO_DECODER(self), num) : nullptr;
    if (!frame) {
        vpu_DecClrDispFlag(self->handle, out.indexFrameDisplay);
        return GST_FLOW_OK;
    }
    gst_vpudec_drop_failed(self, frame->pts);
    return gst_vpudec_show_frame(self, frame, out.indexFrameDisplay, out.picType);
}

// Drains the pictures still in the decoder (pushing them when PUSH) and empties the bitstream.
static gboolean gst_vpudec_drain_vpu(GstVpuDec *self, gboolean push)
{
    if (!self->handle)
        return TRUE;
    gboolean ok = TRUE;
    if (self->have_info && self->frames) {
        int32_t pending = 0;
        vpu_DecGiveCommand(self->handle, DEC_GET_DISPLAY_PENDING, &pending);
        vpu_DecUpdateBitstreamBuffer(self->handle, 0);
        int waits = 0;
        for (int i = 0; i < pending + 4;) {
            gst_vpudec_give_back(self);
            DecParam param{};
            RetCode r = vpu_DecStartOneFrame(self->handle, &param);
            if (r == RETCODE_NO_FREE_FRAME && waits++ < 500) {
                vpu_wrapper_sleep(2);
                continue;
            }
            if (r != 0 || !vpu_wrapper_wait_int()) {
                ok = FALSE;
                break;
            }
            i++;
            DecOutputInfo out{};
            if (vpu_DecGetOutputInfo(self->handle, &out) != 0) {
                ok = FALSE;
                break;
            }
            gst_vpudec_take_output(self, out, push);
            if (out.indexFrameDisplay == VPU_DISP_NONE)
                break;
        }
    }
    if (push)
        gst_vpudec_drop_failed(self, GST_CLOCK_TIME_NONE);
    self->failed->clear();
    if (vpu_DecBitBufferFlush(self->handle) != 0)
        ok = FALSE;
    self->queued->clear();
    return ok;
}

static void gst_vpudec_close(GstVpuDec *self)
{
    if (self->handle) {
        if (!gst_vpudec_drain_vpu(self, FALSE))
            vpu_SWReset(self->handle, 0);
        vpu_DecClose(self->handle);
        self->handle = nullptr;
    }
    gst_vpudec_drop_frames(self);
    self->have_info = FALSE;
    self->failures = 0;
    self->need_key = FALSE;
    self->codec_data_written = FALSE;
    self->queued->clear();
}

static FILE *open_dump(const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        GST_WARNING("cannot open %s", path);
    return f;
}

static gboolean gst_vpudec_start(GstVideoDecoder *dec)
{
    auto *self = GST_VPUDEC(dec);
    vpu_versioninfo ver{};
    if (vpu_GetVersionInfo(&ver) != 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("VPU does not answer"), ("vpu_GetVersionInfo failed"));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "VPU firmware %d.%d.%d, library %d.%d.%d", ver.fw_major, ver.fw_minor, ver.fw_release,
                    ver.lib_major, ver.lib_minor, ver.lib_release);
    // The ring and the slice memory are taken once here and stay until stop, so a format change
    // reopens the handle on the same memory.
    if (!vpu_wrapper_get_mem(kRingSize, &self->ring) || !vpu_wrapper_get_mem(kSliceSize, &self->slice)) {
        vpu_wrapper_free_mem(&self->ring);
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("no VPU memory for the decoder"), (nullptr));
        return FALSE;
    }
    int level = 0;
    if (FILE *f = fopen("/etc/vpu_log_level", "r")) {
        if (fscanf(f, "%d", &level) != 1)
            level = 0;
        fclose(f);
    }
    // The level is a bit mask: 1 dumps the bitstream, 2 the pictures, 3 both. A missing or
    // unreadable number leaves it at 0. If a dump file cannot be opened, its pointer stays null
    // and that dump is skipped.
    if (level & 1)
        self->dump_bits = open_dump("/sdc/temp_wrapper.bit");
    if (level & 2)
        self->dump_yuv = open_dump("/sdc/temp_wrapper.yuv");
    return TRUE;
}

static gboolean gst_vpudec_stop(GstVideoDecoder *dec)
{
    auto *self = GST_VPUDEC(dec);
    // The handle is closed before the ring and slice memory go, as the VPU works in both while it
    // is open.
    gst_vpudec_close(self);
    vpu_wrapper_free_mem(&self->slice);
    vpu_wrapper_free_mem(&self->ring);
    g_clear_pointer(&self->input_state, gst_video_codec_state_unref);
    gst_clear_buffer(&self->codec_data);
    gst_clear_object(&self->ds_pool);
    if (self->dump_bits)
        fclose(self->dump_bits);
    if (self->dump_yuv)
        fclose(self->dump_yuv);
    self->dump_bits = self->dump_yuv = nullptr;
    return TRUE;
}

static gboolean gst_vpudec_set_format(GstVideoDecoder *dec, GstVideoCodecState *state)
{
    auto *self = GST_VPUDEC(dec);
    // A new format tears the old decoder down completely; frame buffers and initial information
    // are set up again from the new stream.
    gst_vpudec_close(self);
    g_clear_pointer(&self->input_state, gst_video_codec_state_unref);
    self->input_state = gst_video_codec_state_ref(state);
    gst_clear_buffer(&self->codec_data);
    if (state->codec_data && gst_buffer_get_size(state->codec_data) > 0)
        self->codec_data = gst_buffer_ref(state->codec_data);

    // Output format: the first of I420 and NV12 that downstream takes.
    self->interleave = FALSE;
    if (GstCaps *allowed = gst_pad_get_allowed_caps(GST_VIDEO_DECODER_SRC_PAD(dec))) {
        GstCaps *i420 = gst_caps_from_string("video/x-raw, format=I420");
        GstCaps *nv12 = gst_caps_from_string("video/x-raw, format=NV12");
        // NV12 is chosen just when downstream takes it and refuses I420. If it takes both, or
        // there are no allowed caps to ask, the output stays I420.
        self->interleave = !gst_caps_can_intersect(allowed, i420) && gst_caps_can_intersect(allowed, nv12);
        gst_caps_unref(i420);
        gst_caps_unref(nv12);
        gst_caps_unref(allowed);
    }
    DecOpenParam op{};
    op.bitstreamFormat = STD_AVC;
    op.bitstreamBuffer = self->ring.phy_addr;
    op.bitstreamBufferSize = self->ring.size;
    op.chromaInterleave = self->interleave ? 1 : 0;
    // With reordering in the VPU, pictures come out in display order; drop_failed relies on that
    // when it compares timestamps.
    op.reorderEnable = 1;
    RetCode r = vpu_DecOpen(&self->handle, &op);
    if (r != 0) {
        // The other methods test the handle for null to learn whether a decoder is open, so a
        // failed open must leave it null.
        self->handle = nullptr;
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("cannot open the VPU decoder"), ("vpu_DecOpen: %d", r));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_vpudec_decide_allocation(GstVideoDecoder *dec, GstQuery *query)
{
    auto *self = GST_VPUDEC(dec);
    // The base class runs this during the negotiation in start_sequence, so the pool choice is
    // settled before make_frames looks at ds_pool.
    if (!GST_VIDEO_DECODER_CLASS(gst_vpudec_parent_class)->decide_allocation(dec, query))
        return FALSE;
    gst_clear_object(&self->ds_pool);
    if (gst_query_get_n_allocation_pools(query) == 0)
        return TRUE;
    GstBufferPool *pool = nullptr;
    guint size = 0, min = 0, max = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    if (!pool)
        return TRUE;
    // Suitable: its buffers carry the physical address of their memory.
    GstBuffer *probe = nullptr;
    // One buffer is taken as a sample and its address is read before it goes back to the pool. A
    // pool that cannot be activated or has no physical addresses is no error: make_frames then
    // allocates its own frames.
    gboolean ok = gst_buffer_pool_set_active(pool, TRUE) &&
                  gst_buffer_pool_acquire_buffer(pool, &probe, nullptr) == GST_FLOW_OK;
    if (ok) {
        GstBufMeta *m = gst_buffer_get_buf_meta(probe);
        ok = m && m->paddr != 0;
        gst_buffer_unref(probe);
    }
    // The query handed out a reference to the pool; it moves to ds_pool or is given up.
    if (ok)
        self->ds_pool = pool;
    else
        gst_object_unref(pool);
    GST_DEBUG_OBJECT(self, "downstream pool %s", ok ? "has physical frames" : "not usable, own frames");
    return TRUE;
}

static void layout_from(Frame &f, const GstVideoInfo &info, GstVideoMeta *vm)
{
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); p++) {
        // A pool buffer's video meta overrides the standard layout. Without one, a 320x240 I420
        // picture has offsets 0, 76800 and 96000 and strides 320, 160 and 160.
        f.offset[p] = vm ? vm->offset[p] : GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
        f.stride[p] = vm ? vm->stride[p] : GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
    }
}

// Bytes a frame needs from its start in the layout of F: the end of its last plane. Plane P of
// the decoder's formats (I420, NV12) starts with component P.
static gsize layout_bytes(const Frame &f, const GstVideoInfo &info)
{
    gsize end = 0;
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); p++) {
        const auto rows = static_cast<gsize>(GST_VIDEO_INFO_COMP_HEIGHT(&info, p));
        end = std::max(end, f.offset[p] + static_cast<gsize>(std::max(f.stride[p], 0)) * rows);
    }
    return end;
}

// Frame F from a buffer of the downstream pool: FALSE when there is none at once or it is not
// physical memory with room for its layout (its video meta, or packed planes).
static gboolean gst_vpudec_pool_frame(GstVpuDec *self, const GstVideoInfo &info, Frame &f)
{
    GstBufferPoolAcquireParams params{};
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    GstBuffer *b = nullptr;
    if (gst_buffer_pool_acquire_buffer(self->ds_pool, &b, &params) != GST_FLOW_OK)
        return FALSE;
    GstBufMeta *m = gst_buffer_get_buf_meta(b);
    if (m && m->paddr)
        layout_from(f, info, gst_buffer_get_video_meta(b));
    if (!m || !m->paddr || gst_buffer_get_size(b) < layout_bytes(f, info) ||
        !gst_buffer_map(b, &f.map, GST_MAP_READWRITE)) {
        gst_buffer_unref(b);
        return FALSE;
    }
    f.pool_buf = b;
    f.paddr = m->paddr;
    f.priv = m->priv;
    f.data = f.map.data;
    f.size = f.map.size;
    return TRUE;
}

// The frames of S not TAKEN over from the spares, all from the downstream pool or (FALSE) none.
static gboolean gst_vpudec_pool_frames(GstVpuDec *self, VpuFrameSet *s, const std::vector<bool> &taken)
{
    for (size_t i = 0; i < s->frames.size(); i++) {
        if (taken[i] || gst_vpudec_pool_frame(self, s->info, s->frames[i]))
            continue;
        GST_INFO_OBJECT(self, "downstream pool has too few frames, using own frames");
        for (size_t j = 0; j < i; j++) {
            Frame &f = s->frames[j];
            if (!taken[j]) {
                gst_buffer_unmap(f.pool_buf, &f.map);
                gst_clear_buffer(&f.pool_buf);
            }
        }
        return FALSE;
    }
    return TRUE;
}

// The frames of S not TAKEN over from the spares, from VPU memory; FALSE when it runs out.
static gboolean gst_vpudec_own_frames(VpuFrameSet *s, const std::vector<bool> &taken)
{
    for (size_t i = 0; i < s->frames.size(); i++) {
        Frame &f = s->frames[i];
        if (taken[i])
            continue;
        if (!vpu_wrapper_get_mem(static_cast<int>(s->info.size), &f.own))
            return FALSE;
        f.paddr = f.own.phy_addr;
        f.data = reinterpret_cast<guint8 *>(static_cast<uintptr_t>(f.own.virt_uaddr));
        f.size = s->info.size;
        layout_from(f, s->info, nullptr);
    }
    return TRUE;
}

static RetCode gst_vpudec_register_frames(GstVpuDec *self, const VpuFrameSet *s)
{
    std::vector<FrameBuffer> fbs(s->frames.size());
    for (size_t i = 0; i < fbs.size(); i++) {
        const Frame &f = s->frames[i];
        fbs[i].strideY = f.stride[0];
        fbs[i].strideC = f.stride[1];
        fbs[i].bufY = f.paddr + static_cast<PhysicalAddress>(f.offset[0]);
        fbs[i].bufCb = f.paddr + static_cast<PhysicalAddress>(f.offset[1]);
        fbs[i].bufCr = self->interleave ? 0 : f.paddr + static_cast<PhysicalAddress>(f.offset[2]);
    }
    DecBufInfo bi{};
    bi.avcSliceBufInfo.bufferBase = self->slice.phy_addr;
    bi.avcSliceBufInfo.bufferSize = self->slice.size;
    return vpu_DecRegisterFrameBuffer(self->handle, fbs.data(), static_cast<int>(fbs.size()), fbs[0].strideY, &bi);
}

// COUNT frames: the spares of the same format that are not downstream, then frames from the
// downstream pool, or from VPU memory; then registered with the VPU.
static gboolean gst_vpudec_make_frames(GstVpuDec *self, const GstVideoInfo &info, int count)
{
    auto *s = new VpuFrameSet;
    s->info = info;
    s->frames.resize(static_cast<size_t>(count));
    s->held.assign(static_cast<size_t>(count), 0);
    const std::vector<bool> taken = gst_vpudec_take_spares(self, s);
    gst_vpudec_drop_spare(self);
    const auto reused = static_cast<int>(std::count(taken.begin(), taken.end(), true));
    const gboolean pooled = self->ds_pool && gst_vpudec_pool_frames(self, s, taken);
    if (!pooled && !gst_vpudec_own_frames(s, taken)) {
        frame_set_unref(s);
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("no VPU memory for the decoder's frames"), (nullptr));
        return FALSE;
    }
    RetCode r = gst_vpudec_register_frames(self, s);
    if (r != 0) {
        frame_set_unref(s);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("the VPU refused the frame buffers"), ("vpu_DecRegisterFrameBuffer: %d", r));
        return FALSE;
    }
    self->frames = s;
    self->fb_frame->assign(static_cast<size_t>(count), -1);
    GST_INFO_OBJECT(self, "%d %s frames registered, %d of them from before", count, pooled ? "downstream" : "own",
                    reused);
    return TRUE;
}

// Start of the stream: initial information, output caps, frame buffers. FALSE with *ret set on an
// error; FALSE with GST_FLOW_OK when the bitstream does not hold a sequence header and a picture yet.
static gboolean gst_vpudec_start_sequence(GstVpuDec *self, GstFlowReturn *ret)
{
    auto *dec = GST_VIDEO_DECODER(self);
    *ret = GST_FLOW_OK;
    DecInitialInfo info{};
    vpu_DecSetEscSeqInit(self->handle, 1);
    RetCode r = vpu_DecGetInitialInfo(self->handle, &info);
    vpu_DecSetEscSeqInit(self->handle, 0);
    if (r == RETCODE_BITSTREAM_EMPTY)
        return FALSE;
    if (r != 0 || info.picWidth <= 0 || info.picHeight <= 0) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("the VPU cannot decode this stream"), ("vpu_DecGetInitialInfo: %d", r));
        *ret = GST_FLOW_ERROR;
        return FALSE;
    }
    self->info = info;
    const int count = info.minFrameBufferCount + kExtraFrames;
    GstVideoCodecState *out = gst_video_decoder_set_output_state(
        dec, self->interleave ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420, static_cast<guint>(info.picWidth),
        static_cast<guint>(info.picHeight), self->input_state);
    GstVideoInfo vinfo = out->info;
    // The frames registered with the VPU may be downstream's: say how many they are.
    out->caps = gst_video_info_to_caps(&out->info);
    gst_caps_set_simple(out->caps, "num-buffers-required", G_TYPE_INT, count, nullptr);
    gst_video_codec_state_unref(out);
    if (!gst_video_decoder_negotiate(dec)) {
        *ret = GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(dec)) ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
        return FALSE;
    }
    if (!gst_vpudec_make_frames(self, vinfo, count)) {
        *ret = GST_FLOW_ERROR;
        return FALSE;
    }
    self->have_info = TRUE;
    return TRUE;
}

static void dump_picture(GstVpuDec *self, const Frame &f)
{
    const GstVideoInfo &info = self->frames->info;
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); p++) {
        const gint rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, p);
        // Rows are written without their stride padding. The chroma plane of a 320 pixel wide NV12
        // picture gives 160 samples of pixel stride 2, so 320 bytes a row.
        const gint bytes = GST_VIDEO_INFO_COMP_WIDTH(&info, p) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, p);
        for (gint r = 0; r < rows; r++)
            fwrite(f.data + f.offset[p] + static_cast<gsize>(r) * static_cast<gsize>(f.stride[p]), 1,
                   static_cast<size_t>(bytes), self->dump_yuv);
    }
}

GstFlowReturn gst_vpudec_show_frame(GstVpuDec *self, GstVideoCodecFrame *frame, int index, int pic_type)
{
    auto *dec = GST_VIDEO_DECODER(self);
    // The kit's own skip test: a picture already too late for the sink is not shown.
    gboolean late = gst_video_decoder_get_max_decode_time(dec, frame) < 0;
    if (late || !gst_vpudec_seek_mode_pass(pic_type)) {
        GST_LOG_OBJECT(self, "withholding picture %u (type %d%s)", frame->system_frame_number, pic_type,
                       late ? ", late" : "");
        vpu_DecClrDispFlag(self->handle, index);
        return gst_video_decoder_drop_frame(dec, frame);
    }
    VpuFrameSet *s = self->frames;
    const Frame &f = s->frames[static_cast<size_t>(index)];
    const GstVideoInfo &info = s->info;
    if (self->dump_yuv)
        dump_picture(self, f);
    s->ref++;
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->held[static_cast<size_t>(index)]++;
    }
    auto *ref = new FrameRef{s, index};
    GstBuffer *buf = gst_buffer_new();
    gst_buffer_append_memory(buf, gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), f.data, f.size, 0, f.size,
                                                         ref, frame_released));
    gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                   GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                   GST_VIDEO_INFO_N_PLANES(&info), const_cast<gsize *>(f.offset),
                                   const_cast<gint *>(f.stride));
    if (GstBufMeta *m = gst_buffer_add_buf_meta(buf)) {
        m->paddr = f.paddr;
        m->priv = f.pool_buf ? f.priv : s;
    }
    frame->output_buffer = buf;
    return gst_video_decoder_finish_frame(dec, frame);
}

// Decodes what the bitstream holds, picture by picture, until it needs more input.
static GstFlowReturn gst_vpudec_decode(GstVpuDec *self)
{
    auto *dec = GST_VIDEO_DECODER(self);
    GstFlowReturn ret = GST_FLOW_OK;
    for (;;) {
        gst_vpudec_give_back(self);
        DecParam param{};
        RetCode r = vpu_DecStartOneFrame(self->handle, &param);
        if (r == RETCODE_BITSTREAM_EMPTY)
            return ret;
        if (r == RETCODE_NO_FREE_FRAME) {
            // Every frame is downstream: wait until one comes back.
            if (GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(dec)))
                return GST_FLOW_FLUSHING;
            GST_VIDEO_DECODER_STREAM_UNLOCK(dec);
            vpu_wrapper_sleep(2);
            GST_VIDEO_DECODER_STREAM_LOCK(dec);
            if (!self->handle || GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(dec)))
                return GST_FLOW_FLUSHING;
            continue;
        }
        if (r != 0) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("VPU decoding failed"), ("vpu_DecStartOneFrame: %d", r));
            return GST_FLOW_ERROR;
        }
        if (!vpu_wrapper_wait_idle()) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("the VPU stays busy"), (nullptr));
            return GST_FLOW_ERROR;
        }
        DecOutputInfo out{};
        if (vpu_DecGetOutputInfo(self->handle, &out) != 0) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("no output information from the VPU"), (nullptr));
            return GST_FLOW_ERROR;
        }
        ret = gst_vpudec_take_output(self, out, TRUE);
        if (ret != GST_FLOW_OK)
            return ret;
    }
}

// Pictures that can never be shown are not decoded: while the seek gate is on, every picture
// that it cannot pass (all but key pictures, and those too while it is not armed); after such a
// skip, whose picture may be a reference of the next, every picture up to the next key picture.
static gboolean gst_vpudec_skip(GstVpuDec *self, const guint8 *data, gsize size)
{
    // Outside the gate, with no reference missing, every picture is decoded: no need to look.
    // (A gate turned on just after this is still kept by the gate on the decoder's output.)
    if (!gst_vpudec_seek_mode_on() && !self->need_key)
        return FALSE;
    const gboolean key = h264_key_picture(data, size);
    if (gst_vpudec_seek_mode_may_pass(key) && (key || !self->need_key)) {
        if (key)
            self->need_key = FALSE;
        return FALSE;
    }
    self->need_key = TRUE;
    return TRUE;
}

static GstFlowReturn gst_vpudec_handle_frame(GstVideoDecoder *dec, GstVideoCodecFrame *frame)
{
    auto *self = GST_VPUDEC(dec);
    if (!self->handle) {
        gst_video_decoder_drop_frame(dec, frame);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("no stream format before data"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstMapInfo m;
    if (!gst_buffer_map(frame->input_buffer, &m, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(dec, frame);
        return GST_FLOW_ERROR;
    }
    if (gst_vpudec_skip(self, m.data, m.size)) {
        gst_buffer_unmap(frame->input_buffer, &m);
        GST_LOG_OBJECT(self, "not decoding frame %u: it cannot be shown", frame->system_frame_number);
        return gst_video_decoder_drop_frame(dec, frame);
    }
    GstFlowReturn ret = GST_FLOW_OK;
    gsize need = m.size;
    GstMapInfo cd{};
    gboolean with_cd = !self->codec_data_written && self->codec_data && gst_buffer_map(self->codec_data, &cd, GST_MAP_READ);
    if (with_cd)
        need += cd.size;
    long space = vpu_wrapper_free_space(self->handle);
    if (space >= 0 && static_cast<gsize>(space) < need && self->have_info) {
        ret = gst_vpudec_decode(self); // make room
        space = vpu_wrapper_free_space(self->handle);
    }
    RetCode r = RETCODE_FAILURE;
    if (ret == GST_FLOW_OK && space >= 0 && static_cast<gsize>(space) >= need) {
        r = RETCODE_SUCCESS;
        if (with_cd) {
            r = vpu_wrapper_feed(self->handle, self->ring, cd.data, cd.size);
            if (self->dump_bits)
                fwrite(cd.data, 1, cd.size, self->dump_bits);
            self->codec_data_written = TRUE;
        }
        if (r == 0)
            r = vpu_wrapper_feed(self->handle, self->ring, m.data, m.size);
        if (self->dump_bits)
            fwrite(m.data, 1, m.size, self->dump_bits);
    }
    if (with_cd)
        gst_buffer_unmap(self->codec_data, &cd);
    gst_buffer_unmap(frame->input_buffer, &m);
    if (ret != GST_FLOW_OK || r != 0) {
        gst_video_decoder_drop_frame(dec, frame);
        if (ret != GST_FLOW_OK)
            return ret;
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("sample does not fit into the VPU's bitstream buffer"),
                          ("%" G_GSIZE_FORMAT " bytes, %ld free", need, space));
        return GST_FLOW_ERROR;
    }
    self->queued->push_back(frame->system_frame_number);
    gst_video_codec_frame_unref(frame); // the decoder's base keeps it until output
    if (!self->have_info && !gst_vpudec_start_sequence(self, &ret))
        return ret;
    ret = gst_vpudec_decode(self);
    if (ret == GST_FLOW_OK && gst_vpudec_seek_mode_on()) {
        // A key picture under the seek gate is decoded alone: it comes out now, not after the
        // pictures that would follow it, which are not decoded.
        if (!gst_vpudec_drain_vpu(self, TRUE))
            GST_WARNING_OBJECT(self, "drain after a key picture failed");
        self->need_key = TRUE;
    }
    return ret;
}

static GstFlowReturn gst_vpudec_finish(GstVideoDecoder *dec)
{
    auto *self = GST_VPUDEC(dec);
    // At the end of the stream the held-back pictures are still shown. A failed drain is only
    // logged, so the stream can end normally.
    if (!gst_vpudec_drain_vpu(self, TRUE))
        GST_WARNING_OBJECT(self, "drain at the end of the stream failed");
    return GST_FLOW_OK;
}

static gboolean gst_vpudec_flush(GstVideoDecoder *dec)
{
    auto *self = GST_VPUDEC(dec);
    if (!gst_vpudec_drain_vpu(self, FALSE))
        GST_WARNING_OBJECT(self, "drain at flush failed");
    self->need_key = FALSE; // what was skipped before the flush is nobody's reference now
    return TRUE;
}

static gboolean gst_vpudec_src_event(GstVideoDecoder *dec, GstEvent *event)
{
    // The seek mode looks at the event first, because the parent's handler takes ownership of it.
    gst_vpudec_seek_mode_src_event(event);
    return GST_VIDEO_DECODER_CLASS(gst_vpudec_parent_class)->src_event(dec, event);
}

static void gst_vpudec_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
    if (!gst_vpudec_seek_mode_set_property(prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_vpudec_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    if (!gst_vpudec_seek_mode_get_property(prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static gboolean gst_vpudec_close_element(GstVideoDecoder *dec)
{
    gst_vpudec_drop_spare(GST_VPUDEC(dec));
    return TRUE;
}

static void gst_vpudec_finalize(GObject *object)
{
    auto *self = GST_VPUDEC(object);
    gst_vpudec_drop_spare(self);
    delete self->fb_frame;
    delete self->queued;
    delete self->failed;
    if (self->loaded)
        vpu_wrapper_unload();
    G_OBJECT_CLASS(gst_vpudec_parent_class)->finalize(object);
}

static void gst_vpudec_class_init(GstVpuDecClass *klass)
{
    auto *gobject_class = G_OBJECT_CLASS(klass);
    auto *element_class = GST_ELEMENT_CLASS(klass);
    auto *dec_class = GST_VIDEO_DECODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(vpudec_debug, "vpudec", 0, "VPU H.264 decoder");

    gobject_class->set_property = gst_vpudec_set_property;
    gobject_class->get_property = gst_vpudec_get_property;
    gobject_class->finalize = gst_vpudec_finalize;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "VPU-based video decoder", "Codec/Decoder/Video",
                                          "Decodes H.264 on the video processing unit",
                                          "qovplay developers <qovplay@localhost>");
    dec_class->start = gst_vpudec_start;
    dec_class->stop = gst_vpudec_stop;
    dec_class->set_format = gst_vpudec_set_format;
    dec_class->handle_frame = gst_vpudec_handle_frame;
    dec_class->finish = gst_vpudec_finish;
    dec_class->flush = gst_vpudec_flush;
    dec_class->src_event = gst_vpudec_src_event;
    dec_class->decide_allocation = gst_vpudec_decide_allocation;
    dec_class->close = gst_vpudec_close_element;

    gst_vpudec_seek_mode_install(gobject_class);
}

static void gst_vpudec_init(GstVpuDec *self)
{
    // Packetized input means that each buffer is one complete picture, so the base class passes it
    // to handle_frame without a parsing step.
    gst_video_decoder_set_packetized(GST_VIDEO_DECODER(self), TRUE);
    self->fb_frame = new std::vector<int>;
    self->queued = new std::deque<guint32>;
    self->failed = new std::vector<guint32>;
    // A failed load does not stop the element from being created; start asks the VPU for its
    // version and reports an error if there is no answer.
    self->loaded = vpu_wrapper_load();
    if (!self->loaded)
        GST_INFO_OBJECT(self, "VPU load failed (or the VPU is open already)");
}
