// Simulated VPU driver "/dev/mxc_vpu". It decodes H.264 with libavcodec from the bitstream ring
// buffer that the caller keeps in simulated physical memory and writes the pictures into the frame
// buffers registered with it. Requests carry the addresses of their arguments (VpuArgPacket).
//
// Like the hardware, the device works beside its caller: starting a picture takes its access unit
// from the ring and hands it to the decoder's own thread, which decodes with up to four frame
// threads (fewer when their frames would not fit into a fixed share of the VPU memory);
// a writer thread copies finished pictures into their frame buffers, while the caller draws the
// pictures it was given. A start hands out at most one picture, and only with an access unit (or
// at the end of the stream), so that decoding never waits for the display. A start that finds no
// frame buffer free keeps the device busy until the next picture in display order is written.
// The initial information is read from the sequence header.
//
// Frame buffers go FREE -> DECODING (reserved for a picture being decoded) -> READY (written,
// waiting in display order) -> SHOWN (handed out for display) -> FREE (vpu_DecClrDispFlag).
#include "h264_au.h"
#include "h264_sps.h"
#include "host.h"
#include "parts.h"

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
// The VPU is the device's, whatever the host: four frame threads at most, and no more than leave
// the frames they need within a fixed share of the VPU memory.
constexpr int kMaxThreads = 4;
constexpr size_t kFrameMemory = 64u << 20;

// Frames beyond those under way in THREADS frame threads: libavcodec holds a picture per thread
// until further input comes, so the caller needs frames to go on feeding while they wait.
int slack_frames(int threads)
{
    return threads / 2;
}

// Frame threads for pictures of W x H with REORDER pictures held back: as many as leave the
// frames they need (reordering, one per thread, one being written, the slack) within
// kFrameMemory, at least one.
int decode_threads(int w, int h, int reorder)
{
    const size_t frame = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2 + 4096;
    const long fit = static_cast<long>(kFrameMemory / frame) - reorder - 1;
    int threads = kMaxThreads;
    while (threads > 1 && threads + slack_frames(threads) > fit)
        threads--;
    return threads;
}

// One VPU in the system: busy while a start waits for its picture, an interrupt when a start's
// output is there.
std::atomic<int> g_busy{0};
std::mutex g_irq_lock;
std::condition_variable g_irq_cond;
// Latched: stays set until a wait takes it, so an interrupt raised before the wait begins is not
// lost. Several raised before one wait count as one, and the flag is shared by all descriptors.
bool g_irq = false;

void raise_irq()
{
    std::lock_guard<std::mutex> l(g_irq_lock);
    g_irq = true;
    g_irq_cond.notify_all();
}

enum class Fb { Free, Decoding, Ready, Shown };

// A picture sent to libavcodec that has not come back yet: the frame buffer reserved for it, and
// whether its access unit held an IDR slice, which pic_type needs later.
struct Pending {
    int fb;
    bool idr;
};

// An access unit for the decoder's thread; no packet for the end of the stream.
struct Job {
    AVPacket *pkt;
};

// A finished picture for the writer's thread: libavcodec's frame and the frame buffer it goes to.
struct Written {
    AVFrame *frame;
    int fb;
    bool idr;
    uint64_t generation;
};

struct Decoder {
    explicit Decoder(std::mutex *device_lock) : lock(device_lock) {}
    std::mutex *lock;   // the descriptor's lock, guards everything below but the codec
    DecOpenParam op{};
    int escape = 0;
    // ring buffer
    uint32_t rd = 0, wr = 0, used = 0;
    bool eos = false;
    bool drained = false; // libavcodec has been sent the end of the stream
    bool fed = false;     // libavcodec has been sent something since it was last flushed
    // sequence
    bool have_info = false;
    DecInitialInfo info{};
    int threads = 1;
    AVCodecContext *ctx = nullptr;   // used by the decoder's thread only, or while it is idle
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
    // the decoder's thread, and the writer's, which copies finished pictures into their frames
    std::thread worker, writer;
    std::condition_variable wake;  // work queued, or stop
    std::condition_variable wake_writer;
    std::condition_variable idle;  // a thread finished its work
    std::deque<Job> jobs;
    std::deque<Written> to_write;
    bool working = false;          // inside libavcodec
    bool writing = false;          // writing a picture
    bool stop = false;
    uint64_t generation = 0;       // counts resets: work of an older generation is dropped
    bool owe_output = false;       // a start waits for its picture: the device is busy
    DecOutputInfo owed{};

    ~Decoder()
    {
        {
            std::lock_guard<std::mutex> l(*lock);
            stop = true;
            drop_jobs();
            if (owe_output) {
                owe_output = false;
                g_busy--;
            }
        }
        wake.notify_all();
        wake_writer.notify_all();
        if (worker.joinable())
            worker.join();
        if (writer.joinable())
            writer.join();
        drop_jobs();
        close_codec();
    }
    // Nothing under way on either thread.
    bool quiet() const { return jobs.empty() && to_write.empty() && !working && !writing; }
    void drop_jobs()
    {
        for (Job &j : jobs)
            av_packet_free(&j.pkt);
        jobs.clear();
        for (Written &w : to_write)
            av_frame_free(&w.frame);
        to_write.clear();
    }
    void close_codec()
    {
        avcodec_free_context(&ctx);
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
    // The thread settings must be in place before avcodec_open2, which starts the threads. Frame
    // threading holds pictures back, so the probe in get_initial_info asks for one thread and only
    // the real decoder for kDecodeThreads.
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
        // Decoders go first, as their ring and frame buffers may lie in the memory released next.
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
        std::unique_lock<std::mutex> l(lock_);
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
        case VPU_IOC_SW_RESET: reset(d, l); return RETCODE_SUCCESS;
        case VPU_IOC_DEC_CLOSE: {
            // The decoder's thread needs the lock to finish: it is stopped without it.
            auto it = decoders_.find(reinterpret_cast<uintptr_t>(d));
            std::unique_ptr<Decoder> gone = std::move(it->second);
            decoders_.erase(it);
            l.unlock();
            gone.reset();
            return RETCODE_SUCCESS;
        }
        case VPU_IOC_DEC_SET_ESC_SEQ_INIT: return set_esc(d, pk);
        case VPU_IOC_DEC_GET_INITIAL_INFO: return get_initial_info(d, pk);
        case VPU_IOC_DEC_REGISTER_FB: return register_fb(d, pk, l);
        case VPU_IOC_DEC_GET_BITSTREAM: return get_bitstream(d, pk);
        case VPU_IOC_DEC_UPDATE_BITSTREAM: return update_bitstream(d, pk);
        case VPU_IOC_DEC_START_ONE_FRAME: return start_one_frame(d);
        case VPU_IOC_DEC_GET_OUTPUT_INFO: return get_output_info(d, pk);
        case VPU_IOC_DEC_BIT_BUFFER_FLUSH: reset(d, l); return RETCODE_SUCCESS;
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
        // A packet word is the address of the argument, not its value, and 0 means the argument is
        // absent. When the argument is itself a pointer, only the pointer is read here; callers
        // test it for null themselves.
        if (!pk->word[i])
            return false;
        memcpy(v, reinterpret_cast<const void *>(pk->word[i]), sizeof *v);
        return true;
    }

    // The handle is looked up as a plain number and never dereferenced, so a closed or made-up one
    // yields nullptr.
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
        // With this fault the wait has no predicate and ends in -1 whatever woke it; g_irq is left
        // as it is, so an interrupt already raised is still there for the next wait.
        if (fault_take(kDev, Fault::Timeout, VPU_IOC_WAIT_FOR_INT)) {
            g_irq_cond.wait_for(l, std::chrono::milliseconds(std::max(timeout, 0)));
            return -1;
        }
        // The predicate is tested before sleeping, so a latched interrupt returns at once. A
        // negative time-out counts as 0 and only polls.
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
        // Simulated physical addresses are usable as pointers in this process, so both fields get
        // the same value.
        d->phy_addr = a;
        d->cpu_addr = a;
        return RETCODE_SUCCESS;
    }

    long free_phy_mem(const VpuArgPacket *pk)
    {
        VpuMemDesc *d = nullptr;
        // Only addresses recorded in mem_ can be freed, so a second free of the same block is
        // refused. Taking the entry out also keeps the destructor from freeing it again.
        if (!desc_arg(pk, &d) || !mem_.count(d->phy_addr))
            return RETCODE_INVALID_PARAM;
        mem_.erase(d->phy_addr);
        phys_free(d->phy_addr);
        return RETCODE_SUCCESS;
    }

    // Returns the address itself rather than a result code, with 0 for failure. Nothing is mapped,
    // since the physical address already works as a pointer.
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
        // Only the descriptor field is cleared; the block stays allocated until free_phy_mem or
        // the destructor.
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
        // Both sides may lie in VPU memory and overlap, which memcpy would not allow.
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
        auto d = std::make_unique<Decoder>(&lock_);
        d->op = *op;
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
        if (d->used == 0)
            return;
        uint32_t first = std::min(d->used, size - d->rd);
        memcpy(d->lin.data(), base + d->rd, first);
        memcpy(d->lin.data() + first, base, d->used - first);
    }

    static void consume(Decoder *d, size_t n)
    {
        const auto size = static_cast<uint32_t>(d->op.bitstreamBufferSize);
        // N must not exceed USED, or the subtraction below would wrap; callers pass an access unit
        // found in the linear copy, or USED itself. With size 1024 and rd 1000, consuming 100
        // bytes moves rd to 76.
        d->rd = static_cast<uint32_t>((d->rd + n) % size);
        d->used -= static_cast<uint32_t>(n);
    }

    // The sequence header is read as the VPU reads it; the bitstream is not consumed.
    static long get_initial_info(Decoder *d, const VpuArgPacket *pk)
    {
        DecInitialInfo *info = nullptr;
        if (!arg(pk, 1, &info) || !info)
            return RETCODE_INVALID_PARAM;
        if (!d->have_info) {
            linearize(d);
            qovvpu::SeqInfo sq;
            switch (qovvpu::find_sps(d->lin.data(), d->lin.size(), d->eos, &sq)) {
            case qovvpu::SpsResult::None:
                // A picture without a sequence header before it cannot be decoded.
                return qovvpu::find_access_unit(d->lin.data(), d->lin.size()).has_slice ? RETCODE_FAILURE
                                                                                          : RETCODE_BITSTREAM_EMPTY;
            case qovvpu::SpsResult::Invalid:
                return RETCODE_FAILURE;
            case qovvpu::SpsResult::Ok:
                break;
            }
            if (sq.chroma_format != 1 || sq.bit_depth != 8)
                return RETCODE_NOT_SUPPORTED;
            DecInitialInfo i{};
            i.picWidth = sq.width;
            i.picHeight = sq.height;
            if (sq.time_scale && sq.num_units_in_tick) {
                i.frameRateRes = static_cast<int32_t>(std::min<uint32_t>(sq.time_scale, INT32_MAX));
                i.frameRateDiv = static_cast<int32_t>(std::min<uint64_t>(2ull * sq.num_units_in_tick, INT32_MAX));
            }
            i.profile = sq.profile;
            i.level = sq.level;
            i.interlace = sq.frames_only ? 0 : 1;
            i.reorderDepth = sq.reorder;
            d->threads = decode_threads(sq.width, sq.height, sq.reorder);
            i.minFrameBufferCount = sq.reorder + d->threads + 1 + slack_frames(d->threads);
            d->ctx = open_h264(d->threads);
            if (!d->ctx)
                return RETCODE_FAILURE;
            d->info = i;
            d->have_info = true;
            d->worker = std::thread(decode_loop, d);
            d->writer = std::thread(write_loop, d);
        }
        *info = d->info;
        return RETCODE_SUCCESS;
    }

    static bool plane_ok(uint32_t addr, size_t stride, size_t rows)
    {
        return addr && in_phys(reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), stride * rows);
    }

    static long register_fb(Decoder *d, const VpuArgPacket *pk, std::unique_lock<std::mutex> &l)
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
        discard_pictures(d, l); // pictures under way belong to the frames registered before
        d->fbs.assign(fbs, fbs + num);
        d->state.assign(static_cast<size_t>(num), Fb::Free);
        d->type.assign(static_cast<size_t>(num), VPU_PIC_UNKNOWN);
        return RETCODE_SUCCESS;
    }

    // Gives the read and write positions as physical addresses and the free space in bytes. The
    // caller writes its data at the write address, wrapping at the end of the ring, and then
    // reports the count through update_bitstream.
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
        // A count of 0 marks the end of the stream, and the mark stays until reset(). It lets
        // start_one_frame drain libavcodec once no slice is left in the ring.
        if (n == 0) {
            d->eos = true;
            return RETCODE_SUCCESS;
        }
        // More than the free space is refused with the positions unchanged, which keeps USED from
        // growing past the ring size.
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
        // A picture smaller than the registered size leaves the rest of the buffer with its old
        // contents.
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
                // Cb goes to the even bytes and Cr to the odd ones, so a row reads Cb0 Cr0 Cb1
                // Cr1.
                o[2 * c] = u[c];
                o[2 * c + 1] = v[c];
            }
        }
    }

    // Hands the owed output of a waiting start to the caller: the next picture in display order,
    // or none when the decoder's thread has nothing more to give without new input.
    static void settle(Decoder *d)
    {
        if (!d->owe_output)
            return;
        if (d->display.empty() && !d->quiet())
            return;
        DecOutputInfo o = d->owed;
        if (!d->display.empty())
            show_next(d, &o);
        else if (d->drained)
            o.indexFrameDisplay = VPU_DISP_NONE;
        d->owe_output = false;
        g_busy--;
        give_output(d, o);
    }

    // Hands the next picture in display order out in O: its frame is the caller's until
    // vpu_DecClrDispFlag.
    static void show_next(Decoder *d, DecOutputInfo *o)
    {
        const int i = d->display.front();
        d->display.pop_front();
        d->state[static_cast<size_t>(i)] = Fb::Shown;
        o->indexFrameDisplay = i;
        o->picType = d->type[static_cast<size_t>(i)];
    }

    // The output of a start is there: for vpu_DecGetOutputInfo, with its interrupt.
    static void give_output(Decoder *d, const DecOutputInfo &o)
    {
        d->out = o;
        d->have_out = true;
        raise_irq();
    }

    // Takes the pictures libavcodec has finished, in display order, to the writer's thread.
    // Runs on the decoder's thread with the lock held, released around libavcodec.
    static void receive(Decoder *d, std::unique_lock<std::mutex> &l, uint64_t gen)
    {
        for (;;) {
            l.unlock();
            AVFrame *f = av_frame_alloc();
            const int r = f ? avcodec_receive_frame(d->ctx, f) : AVERROR(ENOMEM);
            l.lock();
            if (r != 0) {
                av_frame_free(&f);
                return;
            }
            auto it = d->pending.find(f->pts);
            if (gen != d->generation || it == d->pending.end()) {
                av_frame_free(&f);
                continue;
            }
            d->to_write.push_back(Written{f, it->second.fb, it->second.idr, gen});
            d->pending.erase(it);
            d->wake_writer.notify_one();
        }
    }

    // Pictures libavcodec dropped never come: their frames go back. libavcodec returns the
    // picture of a packet at the latest when (threads - 1) + reorder depth more packets have
    // been sent, so one older than that window behind the newest packet SENT is gone. Counted
    // by packets, not by pictures received: after lost samples libavcodec may return no picture
    // at all until the next key picture, and the frames must not all stay reserved meanwhile.
    static void forget_dropped(Decoder *d, int64_t sent)
    {
        const int64_t window = d->info.reorderDepth + d->threads;
        for (auto p = d->pending.begin(); p != d->pending.end() && p->first < sent - window;) {
            d->state[static_cast<size_t>(p->second.fb)] = Fb::Free;
            p = d->pending.erase(p);
        }
    }

    // The writer's thread: copies each finished picture into its frame buffer (which stays
    // DECODING, the device's own, meanwhile) and puts it in the display queue.
    static void write_loop(Decoder *d)
    {
        std::unique_lock<std::mutex> l(*d->lock);
        for (;;) {
            d->wake_writer.wait(l, [d] { return d->stop || !d->to_write.empty(); });
            if (d->stop)
                return;
            Written w = d->to_write.front();
            d->to_write.pop_front();
            d->writing = true;
            if (w.generation == d->generation) {
                l.unlock();
                write_picture(d, w.fb, w.frame);
                l.lock();
            }
            if (w.generation == d->generation) {
                d->type[static_cast<size_t>(w.fb)] = pic_type(w.frame, w.idr);
                d->state[static_cast<size_t>(w.fb)] = Fb::Ready;
                d->display.push_back(w.fb);
            }
            av_frame_free(&w.frame);
            d->writing = false;
            settle(d);
            d->idle.notify_all();
        }
    }

    // The decoder's thread: feeds the queued access units to libavcodec and collects pictures.
    static void decode_loop(Decoder *d)
    {
        std::unique_lock<std::mutex> l(*d->lock);
        for (;;) {
            d->wake.wait(l, [d] { return d->stop || !d->jobs.empty(); });
            if (d->stop)
                return;
            Job job = d->jobs.front();
            d->jobs.pop_front();
            const uint64_t gen = d->generation;
            d->working = true;
            l.unlock();
            int r = avcodec_send_packet(d->ctx, job.pkt);
            l.lock();
            if (r == AVERROR(EAGAIN)) {
                receive(d, l, gen);
                l.unlock();
                r = avcodec_send_packet(d->ctx, job.pkt);
                l.lock();
            }
            if (r < 0 && job.pkt && gen == d->generation && d->pending.count(job.pkt->pts)) {
                // Not decodable: its frame goes back, its picture never comes.
                d->state[static_cast<size_t>(d->pending[job.pkt->pts].fb)] = Fb::Free;
                d->pending.erase(job.pkt->pts);
            }
            const int64_t sent = job.pkt ? job.pkt->pts : -1;
            av_packet_free(&job.pkt);
            receive(d, l, gen);
            if (sent >= 0 && gen == d->generation)
                forget_dropped(d, sent);
            d->working = false;
            settle(d);
            d->idle.notify_all();
        }
    }

    // Hands access unit AU (at the start of the ring) to the decoder's thread, to be decoded into
    // frame buffer FB; a picture that cannot be started (an injected fault, no memory) fails in O.
    static void queue_picture(Decoder *d, int fb, const qovvpu::AccessUnit &au, DecOutputInfo *o)
    {
        consume(d, au.end);
        o->consumedBytes = static_cast<int32_t>(au.end);
        AVPacket *pkt = nullptr;
        if (fault_take(kDev, Fault::VpuError, VPU_IOC_DEC_START_ONE_FRAME) || !(pkt = av_packet_alloc()) ||
            av_new_packet(pkt, static_cast<int>(au.end)) < 0) {
            av_packet_free(&pkt);
            o->decodingSuccess = 0;
            return;
        }
        memcpy(pkt->data, d->lin.data(), au.end);
        const int64_t s = d->serial++;
        pkt->pts = s;
        d->state[static_cast<size_t>(fb)] = Fb::Decoding;
        d->pending[s] = Pending{fb, au.idr};
        queue_job(d, pkt);
        o->indexFrameDecoded = fb;
    }

    static void queue_job(Decoder *d, AVPacket *pkt)
    {
        d->jobs.push_back(Job{pkt});
        d->fed = true;
        d->wake.notify_one();
    }

    static long start_one_frame(Decoder *d)
    {
        if (!d->have_info || d->fbs.empty())
            return RETCODE_NOT_INITIALIZED;
        if (d->owe_output)
            return RETCODE_WRONG_CALL_SEQUENCE;
        {
            std::lock_guard<std::mutex> irq(g_irq_lock);
            g_irq = false; // the interrupt of this start is still to come
        }
        DecOutputInfo o{};
        o.indexFrameDecoded = VPU_DEC_NONE;
        o.indexFrameDisplay = VPU_DISP_DELAYED;
        o.picType = VPU_PIC_UNKNOWN;
        o.decodingSuccess = 1;
        o.decPicWidth = d->info.picWidth;
        o.decPicHeight = d->info.picHeight;
        const bool idle = d->quiet();
        linearize(d);
        const qovvpu::AccessUnit au = qovvpu::find_access_unit(d->lin.data(), d->lin.size());
        if (au.has_slice) {
            auto it = std::find(d->state.begin(), d->state.end(), Fb::Free);
            if (it != d->state.end()) {
                queue_picture(d, static_cast<int>(it - d->state.begin()), au, &o);
            } else if (d->display.empty()) {
                if (!idle)
                    return owe(d, o); // busy until the next picture is written
                bool shown = std::find(d->state.begin(), d->state.end(), Fb::Shown) != d->state.end();
                return shown ? RETCODE_NO_FREE_FRAME : RETCODE_INSUFFICIENT_FRAME_BUFFERS;
            }
        } else if (d->eos) {
            consume(d, d->used); // bytes without a picture at the end of the stream
            if (d->display.empty() && !d->drained) {
                queue_job(d, nullptr); // the end of the stream: libavcodec gives what it holds
                d->drained = true;
                return owe(d, o);
            }
            if (d->display.empty() && !idle)
                return owe(d, o);
            if (d->display.empty())
                o.indexFrameDisplay = VPU_DISP_NONE;
        } else {
            // One picture out per picture in, as the hardware does: pictures waiting for display
            // go out with the next access unit, so that the decoding never waits for the display.
            return RETCODE_BITSTREAM_EMPTY;
        }
        if (!d->display.empty())
            show_next(d, &o);
        give_output(d, o);
        return RETCODE_SUCCESS;
    }

    // The start succeeds; its output follows once the decoder's thread has written a picture.
    static long owe(Decoder *d, const DecOutputInfo &o)
    {
        d->owed = o;
        d->owe_output = true;
        d->have_out = false;
        g_busy++;
        settle(d);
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
        // Each result can be fetched once; a second call without a new picture start is a wrong
        // sequence.
        d->have_out = false;
        return RETCODE_SUCCESS;
    }

    static long clr_disp_flag(Decoder *d, const VpuArgPacket *pk)
    {
        int i = -1;
        if (!arg(pk, 1, &i) || i < 0 || static_cast<size_t>(i) >= d->state.size())
            return RETCODE_INVALID_PARAM;
        // A buffer in another state is left alone and the call still succeeds. Freeing one that is
        // reserved or queued would let a second picture overwrite it.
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
            auto n = static_cast<int32_t>(d->pending.size() + d->to_write.size() + d->display.size());
            memcpy(param, &n, sizeof n);
            return RETCODE_SUCCESS;
        }
        return RETCODE_INVALID_COMMAND;
    }

    // Drops every picture not yet handed out (shown frames stay shown) and the work under way;
    // waits (without the lock) until the decoder's thread has left libavcodec.
    static void discard_pictures(Decoder *d, std::unique_lock<std::mutex> &l)
    {
        d->drop_jobs();
        d->generation++;
        d->idle.wait(l, [d] { return !d->working && !d->writing; });
        if (d->owe_output) {
            d->owe_output = false;
            g_busy--;
        }
        if (d->ctx && d->fed)
            avcodec_flush_buffers(d->ctx);
        d->fed = false;
        d->drained = false;
        for (auto &s : d->state)
            if (s != Fb::Shown)
                s = Fb::Free;
        d->pending.clear();
        d->display.clear();
        d->have_out = false;
    }

    // Empties the bitstream and every picture not yet handed out.
    static void reset(Decoder *d, std::unique_lock<std::mutex> &l)
    {
        discard_pictures(d, l);
        d->rd = d->wr = d->used = 0;
        d->eos = false;
    }
};

const DeviceEntry kDevices[] = {{"/dev/mxc_vpu", [](const char *) -> Device * { return new VpuDevice; }}};

} // namespace

const PlatformPart qovhost::parts::vpu{kDevices, {}};
