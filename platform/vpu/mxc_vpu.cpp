// Simulated VPU driver "/dev/mxc_vpu". It decodes H.264 with libavcodec from the bitstream ring
// buffer that the caller keeps in simulated physical memory and writes the pictures into the frame
// buffers registered with it. Requests carry the addresses of their arguments (VpuArgPacket).
//
// Frame buffers go FREE -> DECODING (reserved for a picture being decoded) -> READY (written,
// waiting in display order) -> SHOWN (handed out for display) -> FREE (vpu_DecClrDispFlag).
#include "h264_au.h"
#include "host.h"

#include <vpu/mxc_vpu.h>
#include <vpu/vpu_lib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace qovhost;

namespace {

constexpr const char *kDev = "mxc_vpu";
constexpr int kDecodeThreads = 4;

// One VPU in the system: busy while a picture is decoded, an interrupt at the end of each.
std::atomic<int> g_busy{0};
std::mutex g_irq_lock;
std::condition_variable g_irq_cond;
bool g_irq = false;

void raise_irq()
{
    std::lock_guard<std::mutex> l(g_irq_lock);
    g_irq = true;
    g_irq_cond.notify_all();
}

enum class Fb { Free, Decoding, Ready, Shown };

struct Pending {
    int fb;
    bool idr;
};

struct Decoder {
    DecOpenParam op{};
    int escape = 0;
    // ring buffer
    uint32_t rd = 0, wr = 0, used = 0;
    bool eos = false;
    bool drained = false; // libavcodec has been sent the end of the stream
    // sequence
    bool have_info = false;
    DecInitialInfo info{};
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    // frames
    std::vector<FrameBuffer> fbs;
    std::vector<Fb> state;
    std::vector<int> type;
    std::map<int64_t, Pending> pending;
    int64_t serial = 0;
    std::deque<int> display;
    DecOutputInfo out{};
    bool have_out = false;
    std::vector<uint8_t> lin;

    ~Decoder() { close_codec(); }
    void close_codec()
    {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
};

int pic_type(const AVFrame *f, bool idr)
{
    switch (f->pict_type) {
    case AV_PICTURE_TYPE_I:
        return idr ? VPU_PIC_IDR : VPU_PIC_I;
    case AV_PICTURE_TYPE_P:
        return VPU_PIC_P;
    case AV_PICTURE_TYPE_B:
        return VPU_PIC_B;
    case AV_PICTURE_TYPE_BI:
        return VPU_PIC_BI;
    default:
        return idr ? VPU_PIC_IDR : VPU_PIC_UNKNOWN;
    }
}

AVCodecContext *open_h264(int threads)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c)
        return nullptr;
    c->thread_count = threads;
    c->thread_type = FF_THREAD_FRAME;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

class VpuDevice : public Device {
public:
    ~VpuDevice() override
    {
        decoders_.clear();
        for (auto &m : mem_)
            phys_free(m.first); // memory of a descriptor goes back when it is closed
    }

    long ioctl(unsigned long req, unsigned long arg) override
    {
        if (req == VPU_IOC_IS_BUSY)
            return (g_busy.load() > 0 || fault_take(kDev, Fault::Timeout, req)) ? 1 : 0;
        const auto *pk = reinterpret_cast<const VpuArgPacket *>(arg);
        if (!pk)
            return RETCODE_INVALID_PARAM;
        if (req == VPU_IOC_WAIT_FOR_INT)
            return wait_for_int(pk);
        std::lock_guard<std::mutex> l(lock_);
        switch (req) {
        case VPU_IOC_GET_VERSION: return get_version(pk);
        case VPU_IOC_GET_PHY_MEM: return get_phy_mem(pk);
        case VPU_IOC_FREE_PHY_MEM: return free_phy_mem(pk);
        case VPU_IOC_GET_VIRT_MEM: return get_virt_mem(pk);
        case VPU_IOC_FREE_VIRT_MEM: return free_virt_mem(pk);
        case VPU_IOC_PHY_MEMCPY: return phy_memcpy(pk);
        case VPU_IOC_PHY_MEM_CHECK: return RETCODE_NOT_SUPPORTED;
        case VPU_IOC_DEC_OPEN: return dec_open(pk);
        default: break;
        }
        Decoder *d = decoder(pk);
        if (!d)
            return RETCODE_INVALID_HANDLE;
        switch (req) {
        case VPU_IOC_SW_RESET: reset(d); return RETCODE_SUCCESS;
        case VPU_IOC_DEC_CLOSE: decoders_.erase(reinterpret_cast<uintptr_t>(d)); return RETCODE_SUCCESS;
        case VPU_IOC_DEC_SET_ESC_SEQ_INIT: return set_esc(d, pk);
        case VPU_IOC_DEC_GET_INITIAL_INFO: return get_initial_info(d, pk);
        case VPU_IOC_DEC_REGISTER_FB: return register_fb(d, pk);
        case VPU_IOC_DEC_GET_BITSTREAM: return get_bitstream(d, pk);
        case VPU_IOC_DEC_UPDATE_BITSTREAM: return update_bitstream(d, pk);
        case VPU_IOC_DEC_START_ONE_FRAME: return start_one_frame(d);
        case VPU_IOC_DEC_GET_OUTPUT_INFO: return get_output_info(d, pk);
        case VPU_IOC_DEC_BIT_BUFFER_FLUSH: reset(d); return RETCODE_SUCCESS;
        case VPU_IOC_DEC_CLR_DISP_FLAG: return clr_disp_flag(d, pk);
        case VPU_IOC_DEC_GIVE_COMMAND: return give_command(d, pk);
        default: errno = ENOTTY; return -1;
        }
    }

private:
    std::mutex lock_;
    std::map<uint32_t, size_t> mem_;        // physical memory handed to this descriptor
    std::map<uintptr_t, std::unique_ptr<Decoder>> decoders_;

    // The value of argument I, read through its packet word.
    template <class T>
    static bool arg(const VpuArgPacket *pk, int i, T *v)
    {
        if (!pk->word[i])
            return false;
        memcpy(v, reinterpret_cast<const void *>(pk->word[i]), sizeof *v);
        return true;
    }

    Decoder *decoder(const VpuArgPacket *pk)
    {
        uintptr_t h = 0;
        if (!arg(pk, 0, &h))
            return nullptr;
        auto it = decoders_.find(h);
        return it == decoders_.end() ? nullptr : it->second.get();
    }

    static long wait_for_int(const VpuArgPacket *pk)
    {
        int timeout = 0;
        if (!arg(pk, 0, &timeout))
            return RETCODE_INVALID_PARAM;
        std::unique_lock<std::mutex> l(g_irq_lock);
        if (fault_take(kDev, Fault::Timeout, VPU_IOC_WAIT_FOR_INT)) {
            g_irq_cond.wait_for(l, std::chrono::milliseconds(std::max(timeout, 0)));
            return -1;
        }
        if (!g_irq_cond.wait_for(l, std::chrono::milliseconds(std::max(timeout, 0)), [] { return g_irq; }))
            return -1;
        g_irq = false;
        return 0;
    }

    static long get_version(const VpuArgPacket *pk)
    {
        vpu_versioninfo *v = nullptr;
        if (!arg(pk, 0, &v) || !v)
            return RETCODE_INVALID_PARAM;
        *v = vpu_versioninfo{2, 3, 10, 0x63, 5, 4, 10};
        return RETCODE_SUCCESS;
    }

    static bool desc_arg(const VpuArgPacket *pk, VpuMemDesc **d)
    {
        return arg(pk, 0, d) && *d;
    }

    long get_phy_mem(const VpuArgPacket *pk)
    {
        VpuMemDesc *d = nullptr;
        if (!desc_arg(pk, &d) || d->size <= 0)
            return RETCODE_INVALID_PARAM;
        if (fault_take(kDev, Fault::NoMemory, VPU_IOC_GET_PHY_MEM))
            return RETCODE_FAILURE;
        uint32_t a = phys_alloc(static_cast<size_t>(d->size));
        if (!a)
            return RETCODE_FAILURE;
        mem_[a] = static_cast<size_t>(d->size);
        d->phy_addr = a;
        d->cpu_addr = a;
        return RETCODE_SUCCESS;
    }

    long free_phy_mem(const VpuArgPacket *pk)
    {
        VpuMemDesc *d = nullptr;
        if (!desc_arg(pk, &d) || !mem_.count(d->phy_addr))
            return RETCODE_INVALID_PARAM;
        mem_.erase(d->phy_addr);
        phys_free(d->phy_addr);
        return RETCODE_SUCCESS;
    }

    long get_virt_mem(const VpuArgPacket *pk)
    {
        VpuMemDesc *d = nullptr;
        if (!desc_arg(pk, &d) || !mem_.count(d->phy_addr))
            return 0;
        d->virt_uaddr = d->phy_addr;
        return static_cast<long>(d->virt_uaddr);
    }

    long free_virt_mem(const VpuArgPacket *pk)
    {
        VpuMemDesc *d = nullptr;
        if (!desc_arg(pk, &d) || !mem_.count(d->phy_addr))
            return RETCODE_INVALID_PARAM;
        d->virt_uaddr = 0;
        return RETCODE_SUCCESS;
    }

    static long phy_memcpy(const VpuArgPacket *pk)
    {
        uintptr_t dst = 0, src = 0;
        int count = 0;
        if (!arg(pk, 0, &dst) || !arg(pk, 1, &src) || !arg(pk, 2, &count) || count < 0)
            return RETCODE_INVALID_PARAM;
        if (count == 0)
            return RETCODE_SUCCESS;
        auto n = static_cast<size_t>(count);
        const void *s = reinterpret_cast<const void *>(src);
        void *t = reinterpret_cast<void *>(dst);
        // One side must be VPU memory; the other is the caller's memory.
        if (!dst || !src || (!in_phys(t, n) && !in_phys(s, n)))
            return RETCODE_INVALID_PARAM;
        memmove(t, s, n);
        return RETCODE_SUCCESS;
    }

    long dec_open(const VpuArgPacket *pk)
    {
        DecHandle *ph = nullptr;
        DecOpenParam *op = nullptr;
        if (!arg(pk, 0, &ph) || !arg(pk, 1, &op) || !ph || !op)
            return RETCODE_INVALID_PARAM;
        if (op->bitstreamFormat != STD_AVC)
            return RETCODE_NOT_SUPPORTED;
        if (op->bitstreamBufferSize < 1024 ||
            !in_phys(reinterpret_cast<const void *>(static_cast<uintptr_t>(op->bitstreamBuffer)),
                     static_cast<size_t>(op->bitstreamBufferSize)))
            return RETCODE_INVALID_PARAM;
        auto d = std::make_unique<Decoder>();
        d->op = *op;
        d->pkt = av_packet_alloc();
        d->frame = av_frame_alloc();
        if (!d->pkt || !d->frame)
            return RETCODE_FAILURE;
        auto h = reinterpret_cast<uintptr_t>(d.get());
        decoders_[h] = std::move(d);
        *ph = reinterpret_cast<DecHandle>(h);
        return RETCODE_SUCCESS;
    }

    static long set_esc(Decoder *d, const VpuArgPacket *pk)
    {
        int esc = 0;
        if (!arg(pk, 1, &esc))
            return RETCODE_INVALID_PARAM;
        d->escape = esc;
        return RETCODE_SUCCESS;
    }

    // Linear copy of the bytes waiting in the ring.
    static void linearize(Decoder *d)
    {
        const auto size = static_cast<uint32_t>(d->op.bitstreamBufferSize);
        const auto *base = static_cast<const uint8_t *>(phys_ptr(d->op.bitstreamBuffer, size));
        d->lin.resize(d->used);
        uint32_t first = std::min(d->used, size - d->rd);
        memcpy(d->lin.data(), base + d->rd, first);
        memcpy(d->lin.data() + first, base, d->used - first);
    }

    static void consume(Decoder *d, size_t n)
    {
        const auto size = static_cast<uint32_t>(d->op.bitstreamBufferSize);
        d->rd = static_cast<uint32_t>((d->rd + n) % size);
        d->used -= static_cast<uint32_t>(n);
    }

    static long get_initial_info(Decoder *d, const VpuArgPacket *pk)
    {
        DecInitialInfo *info = nullptr;
        if (!arg(pk, 1, &info) || !info)
            return RETCODE_INVALID_PARAM;
        if (!d->have_info) {
            linearize(d);
            qovvpu::AccessUnit au = qovvpu::find_access_unit(d->lin.data(), d->lin.size());
            if (!au.has_slice)
                return RETCODE_BITSTREAM_EMPTY;
            // The sequence is read by decoding the first picture once, without consuming it.
            AVCodecContext *probe = open_h264(1);
            if (!probe)
                return RETCODE_FAILURE;
            d->pkt->data = d->lin.data();
            d->pkt->size = static_cast<int>(au.end);
            avcodec_send_packet(probe, d->pkt);
            av_packet_unref(d->pkt);
            bool ok = probe->width > 0 && probe->height > 0;
            bool yuv420 = probe->pix_fmt == AV_PIX_FMT_YUV420P || probe->pix_fmt == AV_PIX_FMT_YUVJ420P;
            DecInitialInfo i{};
            i.picWidth = probe->width;
            i.picHeight = probe->height;
            i.frameRateRes = probe->framerate.num;
            i.frameRateDiv = probe->framerate.den;
            i.profile = probe->profile;
            i.level = probe->level;
            i.reorderDepth = probe->has_b_frames;
            i.minFrameBufferCount = probe->has_b_frames + kDecodeThreads + 1;
            avcodec_free_context(&probe);
            if (!ok)
                return RETCODE_FAILURE;
            if (!yuv420)
                return RETCODE_NOT_SUPPORTED;
            d->ctx = open_h264(kDecodeThreads);
            if (!d->ctx)
                return RETCODE_FAILURE;
            d->info = i;
            d->have_info = true;
        }
        *info = d->info;
        return RETCODE_SUCCESS;
    }

    static bool plane_ok(uint32_t addr, size_t stride, size_t rows)
    {
        return addr && in_phys(reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), stride * rows);
    }

    static long register_fb(Decoder *d, const VpuArgPacket *pk)
    {
        FrameBuffer *fbs = nullptr;
        int num = 0, stride = 0;
        DecBufInfo *bi = nullptr;
        if (!arg(pk, 1, &fbs) || !arg(pk, 2, &num) || !arg(pk, 3, &stride) || !arg(pk, 4, &bi) || !fbs || !bi)
            return RETCODE_INVALID_PARAM;
        if (!d->have_info)
            return RETCODE_WRONG_CALL_SEQUENCE;
        if (num < d->info.minFrameBufferCount || num > 64)
            return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
        const auto w = static_cast<size_t>(d->info.picWidth), h = static_cast<size_t>(d->info.picHeight);
        const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        if (static_cast<size_t>(stride) < w)
            return RETCODE_INVALID_PARAM;
        for (int i = 0; i < num; i++) {
            const FrameBuffer &f = fbs[i];
            if (f.strideY < stride || f.strideC <= 0 || !plane_ok(f.bufY, f.strideY, h))
                return RETCODE_INVALID_PARAM;
            auto sc = static_cast<size_t>(f.strideC);
            if (d->op.chromaInterleave) {
                if (sc < 2 * cw || !plane_ok(f.bufCb, sc, ch))
                    return RETCODE_INVALID_PARAM;
            } else if (sc < cw || !plane_ok(f.bufCb, sc, ch) || !plane_ok(f.bufCr, sc, ch)) {
                return RETCODE_INVALID_PARAM;
            }
        }
        d->fbs.assign(fbs, fbs + num);
        d->state.assign(static_cast<size_t>(num), Fb::Free);
        d->type.assign(static_cast<size_t>(num), VPU_PIC_UNKNOWN);
        return RETCODE_SUCCESS;
    }

    static long get_bitstream(Decoder *d, const VpuArgPacket *pk)
    {
        PhysicalAddress *rd = nullptr, *wr = nullptr;
        uint32_t *size = nullptr;
        if (!arg(pk, 1, &rd) || !arg(pk, 2, &wr) || !arg(pk, 3, &size) || !rd || !wr || !size)
            return RETCODE_INVALID_PARAM;
        *rd = d->op.bitstreamBuffer + d->rd;
        *wr = d->op.bitstreamBuffer + d->wr;
        *size = static_cast<uint32_t>(d->op.bitstreamBufferSize) - d->used;
        return RETCODE_SUCCESS;
    }

    static long update_bitstream(Decoder *d, const VpuArgPacket *pk)
    {
        uint32_t n = 0;
        if (!arg(pk, 1, &n))
            return RETCODE_INVALID_PARAM;
        const auto size = static_cast<uint32_t>(d->op.bitstreamBufferSize);
        if (n == 0) {
            d->eos = true;
            return RETCODE_SUCCESS;
        }
        if (n > size - d->used)
            return RETCODE_INVALID_PARAM;
        d->wr = (d->wr + n) % size;
        d->used += n;
        return RETCODE_SUCCESS;
    }

    // Copies a decoded picture into frame buffer I, clipped to the registered size.
    static void write_picture(Decoder *d, int i, const AVFrame *f)
    {
        const FrameBuffer &fb = d->fbs[static_cast<size_t>(i)];
        const int w = std::min(f->width, d->info.picWidth), h = std::min(f->height, d->info.picHeight);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        auto *y = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(fb.bufY));
        av_image_copy_plane(y, fb.strideY, f->data[0], f->linesize[0], w, h);
        auto *cb = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(fb.bufCb));
        if (!d->op.chromaInterleave) {
            auto *cr = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(fb.bufCr));
            av_image_copy_plane(cb, fb.strideC, f->data[1], f->linesize[1], cw, ch);
            av_image_copy_plane(cr, fb.strideC, f->data[2], f->linesize[2], cw, ch);
            return;
        }
        for (int r = 0; r < ch; r++) {
            uint8_t *o = cb + static_cast<ptrdiff_t>(r) * fb.strideC;
            const uint8_t *u = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
            const uint8_t *v = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
            for (int c = 0; c < cw; c++) {
                o[2 * c] = u[c];
                o[2 * c + 1] = v[c];
            }
        }
    }

    // Takes every picture libavcodec has finished into its frame buffer, in display order.
    static void receive(Decoder *d)
    {
        while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
            auto it = d->pending.find(d->frame->pts);
            if (it != d->pending.end()) {
                int i = it->second.fb;
                write_picture(d, i, d->frame);
                d->type[static_cast<size_t>(i)] = pic_type(d->frame, it->second.idr);
                d->state[static_cast<size_t>(i)] = Fb::Ready;
                d->display.push_back(i);
                d->pending.erase(it);
            }
            av_frame_unref(d->frame);
        }
    }

    // Pictures libavcodec dropped never come: their frames go back. libavcodec returns the
    // picture of a packet at the latest when (threads - 1) + reorder depth more packets have
    // been sent, so one older than that window behind the newest packet SENT is gone. Counted
    // by packets, not by pictures received: after lost samples libavcodec may return no picture
    // at all until the next key picture, and the frames must not all stay reserved meanwhile.
    static void forget_dropped(Decoder *d, int64_t sent)
    {
        const int64_t window = d->info.reorderDepth + kDecodeThreads;
        for (auto p = d->pending.begin(); p != d->pending.end() && p->first < sent - window;) {
            d->state[static_cast<size_t>(p->second.fb)] = Fb::Free;
            p = d->pending.erase(p);
        }
    }

    static long start_one_frame(Decoder *d)
    {
        if (!d->have_info || d->fbs.empty())
            return RETCODE_NOT_INITIALIZED;
        DecOutputInfo o{};
        o.indexFrameDecoded = VPU_DEC_NONE;
        o.indexFrameDisplay = VPU_DISP_DELAYED;
        o.picType = VPU_PIC_UNKNOWN;
        o.decodingSuccess = 1;
        o.decPicWidth = d->info.picWidth;
        o.decPicHeight = d->info.picHeight;
        linearize(d);
        qovvpu::AccessUnit au = qovvpu::find_access_unit(d->lin.data(), d->lin.size());
        if (au.has_slice) {
            auto it = std::find(d->state.begin(), d->state.end(), Fb::Free);
            if (it == d->state.end()) {
                bool shown = std::find(d->state.begin(), d->state.end(), Fb::Shown) != d->state.end();
                if (d->display.empty())
                    return shown ? RETCODE_NO_FREE_FRAME : RETCODE_INSUFFICIENT_FRAME_BUFFERS;
            } else {
                g_busy++;
                const int fb = static_cast<int>(it - d->state.begin());
                consume(d, au.end);
                o.consumedBytes = static_cast<int32_t>(au.end);
                if (fault_take(kDev, Fault::VpuError, VPU_IOC_DEC_START_ONE_FRAME)) {
                    o.decodingSuccess = 0;
                } else {
                    const int64_t s = d->serial++;
                    d->pkt->data = d->lin.data();
                    d->pkt->size = static_cast<int>(au.end);
                    d->pkt->pts = s;
                    d->state[static_cast<size_t>(fb)] = Fb::Decoding;
                    d->pending[s] = Pending{fb, au.idr};
                    int r = avcodec_send_packet(d->ctx, d->pkt);
                    if (r == AVERROR(EAGAIN)) {
                        receive(d);
                        r = avcodec_send_packet(d->ctx, d->pkt);
                    }
                    av_packet_unref(d->pkt);
                    if (r < 0) {
                        o.decodingSuccess = 0;
                        if (d->pending.erase(s))
                            d->state[static_cast<size_t>(fb)] = Fb::Free;
                    } else {
                        o.indexFrameDecoded = fb;
                        receive(d);
                        forget_dropped(d, s);
                    }
                }
                g_busy--;
            }
        } else if (d->eos) {
            consume(d, d->used); // bytes without a picture at the end of the stream
            if (d->display.empty() && !d->drained) {
                avcodec_send_packet(d->ctx, nullptr);
                d->drained = true;
                receive(d);
            }
            if (d->display.empty())
                o.indexFrameDisplay = VPU_DISP_NONE;
        } else if (d->display.empty()) {
            return RETCODE_BITSTREAM_EMPTY;
        }
        if (!d->display.empty()) {
            int i = d->display.front();
            d->display.pop_front();
            d->state[static_cast<size_t>(i)] = Fb::Shown;
            o.indexFrameDisplay = i;
            o.picType = d->type[static_cast<size_t>(i)];
        }
        d->out = o;
        d->have_out = true;
        raise_irq();
        return RETCODE_SUCCESS;
    }

    static long get_output_info(Decoder *d, const VpuArgPacket *pk)
    {
        DecOutputInfo *o = nullptr;
        if (!arg(pk, 1, &o) || !o)
            return RETCODE_INVALID_PARAM;
        if (!d->have_out)
            return RETCODE_WRONG_CALL_SEQUENCE;
        *o = d->out;
        d->have_out = false;
        return RETCODE_SUCCESS;
    }

    static long clr_disp_flag(Decoder *d, const VpuArgPacket *pk)
    {
        int i = -1;
        if (!arg(pk, 1, &i) || i < 0 || static_cast<size_t>(i) >= d->state.size())
            return RETCODE_INVALID_PARAM;
        if (d->state[static_cast<size_t>(i)] == Fb::Shown)
            d->state[static_cast<size_t>(i)] = Fb::Free;
        return RETCODE_SUCCESS;
    }

    static long give_command(Decoder *d, const VpuArgPacket *pk)
    {
        CodecCommand cmd = 0;
        void *param = nullptr;
        if (!arg(pk, 1, &cmd) || !arg(pk, 2, &param))
            return RETCODE_INVALID_PARAM;
        if (cmd == DEC_GET_DISPLAY_PENDING) {
            if (!param)
                return RETCODE_INVALID_PARAM;
            auto n = static_cast<int32_t>(d->pending.size() + d->display.size());
            memcpy(param, &n, sizeof n);
            return RETCODE_SUCCESS;
        }
        return RETCODE_INVALID_COMMAND;
    }

    // Empties the bitstream and every picture not yet handed out; shown frames stay shown.
    static void reset(Decoder *d)
    {
        d->rd = d->wr = d->used = 0;
        d->eos = false;
        d->drained = false;
        if (d->ctx)
            avcodec_flush_buffers(d->ctx);
        for (auto &s : d->state)
            if (s != Fb::Shown)
                s = Fb::Free;
        d->pending.clear();
        d->display.clear();
        d->have_out = false;
    }
};

const bool registered = (register_device("/dev/mxc_vpu", [](const char *) -> Device * { return new VpuDevice; }), true);

} // namespace

// Keeps the device's registration in programs that link the part as an ordinary archive.
extern "C" int qov_plat_vpu_registered(void)
{
    return registered ? 1 : 0;
}
