// The simulated VPU through the adapter: the sequence header read for the initial information
// (against libavcodec on the test clips, and as a table of made-up headers), the frames it asks
// for, and decoding beside the caller (a start waits for a frame, one picture out per picture in,
// the drain at the end, a flush while pictures are under way).
#include "h264_sps.h"
#include "host.h"
#include "video/vpu_if.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string media(const char *name)
{
    return std::string(QOV_MEDIA_DIR) + "/" + name;
}

// The access units of FILE's video as a start-code stream (the first with SPS and PPS), made by
// the stock demuxer and h264parse.
std::vector<Bytes> access_units(const char *file)
{
    static bool init = (gst_init(nullptr, nullptr), true);
    (void)init;
    std::vector<Bytes> aus;
    const std::string desc = "filesrc location=" + media(file) +
                             " ! qtdemux ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                             "fakesink name=out signal-handoffs=true sync=false";
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    if (!pipe)
        return aus;
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *b, GstPad *, gpointer p) {
                         GstMapInfo m;
                         if (gst_buffer_map(b, &m, GST_MAP_READ)) {
                             static_cast<std::vector<Bytes> *>(p)->emplace_back(m.data, m.data + m.size);
                             gst_buffer_unmap(b, &m);
                         }
                     }),
                     &aus);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg || GST_MESSAGE_TYPE(msg) != GST_MESSAGE_EOS)
        aus.clear();
    if (msg)
        gst_message_unref(msg);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(out);
    gst_object_unref(pipe);
    return aus;
}

// ---- the sequence header -----------------------------------------------------------------

struct Reference {
    int width, height, reorder, profile, level;
};

// What libavcodec makes of the stream once it has decoded its first picture.
Reference libavcodec_view(const std::vector<Bytes> &aus)
{
    Reference r{0, 0, -1, 0, 0};
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0) {
        for (const Bytes &au : aus) {
            pkt->data = const_cast<uint8_t *>(au.data());
            pkt->size = static_cast<int>(au.size());
            avcodec_send_packet(c, pkt);
            if (avcodec_receive_frame(c, f) == 0)
                break;
        }
        r = Reference{c->width, c->height, c->has_b_frames, c->profile & 0xff, c->level};
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return r;
}

class SpsOfClip : public ::testing::TestWithParam<const char *> {};

TEST_P(SpsOfClip, ReadsWhatLibavcodecFinds)
{
    const std::vector<Bytes> aus = access_units(GetParam());
    ASSERT_GT(aus.size(), 2u);
    qovvpu::SeqInfo s;
    ASSERT_EQ(qovvpu::find_sps(aus[0].data(), aus[0].size(), false, &s), qovvpu::SpsResult::Ok);
    const Reference ref = libavcodec_view(aus);
    EXPECT_EQ(s.width, ref.width);
    EXPECT_EQ(s.height, ref.height);
    EXPECT_EQ(s.reorder, ref.reorder);
    EXPECT_EQ(s.profile, ref.profile);
    EXPECT_EQ(s.level, ref.level);
    EXPECT_EQ(s.chroma_format, 1);
    EXPECT_EQ(s.bit_depth, 8);
    EXPECT_EQ(s.time_scale, 50u); // 25 pictures a second
    EXPECT_EQ(s.num_units_in_tick, 1u);
}

INSTANTIATE_TEST_SUITE_P(Clips, SpsOfClip, ::testing::Values("clip10.mp4", "bframes.mp4", "hd1080.mp4", "portrait.mp4"),
                         [](const auto &info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// An SPS written field by field.
struct BitWriter {
    Bytes out;
    int bits = 0;
    void u(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0)
                out.push_back(0);
            out.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (7 - bits % 8));
            bits++;
        }
    }
    void ue(uint32_t v)
    {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        u(0, len);
        u(static_cast<uint32_t>(x), len + 1);
    }
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
    // NAL unit: header, emulation prevention, stop bit.
    Bytes nal()
    {
        u(1, 1);
        while (bits % 8)
            u(0, 1);
        Bytes n = {0, 0, 0, 1, 0x67};
        int zeros = 0;
        for (uint8_t b : out) {
            if (zeros >= 2 && b <= 3) {
                n.push_back(3);
                zeros = 0;
            }
            n.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return n;
    }
};

struct SpsCase {
    const char *name;
    int profile, level;
    uint32_t chroma, depth;
    bool scaling;          // a scaling matrix with one list sent
    uint32_t poc_type;
    uint32_t mbs_w, units_h;
    bool frames_only;
    uint32_t crop[4];
    bool timing;
    int reorder_vui;       // -1: no bitstream restriction
    // expected
    bool ok;
    int width, height, reorder, depth_out;
};

Bytes make_sps(const SpsCase &c)
{
    BitWriter w;
    w.u(static_cast<uint32_t>(c.profile), 8);
    w.u(0, 8);
    w.u(static_cast<uint32_t>(c.level), 8);
    w.ue(0);
    if (c.profile == 100 || c.profile == 110 || c.profile == 122 || c.profile == 244) {
        w.ue(c.chroma);
        if (c.chroma == 3)
            w.u(0, 1);
        w.ue(c.depth);
        w.ue(c.depth);
        w.u(0, 1);
        w.u(c.scaling ? 1 : 0, 1);
        if (c.scaling) {
            w.u(1, 1); // list 0 sent: 16 deltas
            for (int i = 0; i < 16; i++)
                w.se(i % 2 ? -3 : 5);
            for (int i = 1; i < 8; i++)
                w.u(0, 1);
        }
    }
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(c.poc_type);
    if (c.poc_type == 0) {
        w.ue(2);
    } else if (c.poc_type == 1) {
        w.u(0, 1);
        w.se(-1);
        w.se(0);
        w.ue(2);
        w.se(2);
        w.se(-2);
    }
    w.ue(4); // max_num_ref_frames
    w.u(0, 1);
    w.ue(c.mbs_w - 1);
    w.ue(c.units_h - 1);
    w.u(c.frames_only ? 1 : 0, 1);
    if (!c.frames_only)
        w.u(0, 1);
    w.u(1, 1);
    const bool crop = c.crop[0] || c.crop[1] || c.crop[2] || c.crop[3];
    w.u(crop ? 1 : 0, 1);
    if (crop)
        for (uint32_t v : c.crop)
            w.ue(v);
    const bool vui = c.timing || c.reorder_vui >= 0;
    w.u(vui ? 1 : 0, 1);
    if (vui) {
        w.u(1, 1); // aspect ratio: extended SAR
        w.u(255, 8);
        w.u(1, 16);
        w.u(1, 16);
        w.u(0, 1); // overscan
        w.u(1, 1); // video signal type with colour description
        w.u(5, 3);
        w.u(0, 1);
        w.u(1, 1);
        w.u(1, 8);
        w.u(1, 8);
        w.u(1, 8);
        w.u(0, 1); // chroma location
        w.u(c.timing ? 1 : 0, 1);
        if (c.timing) {
            w.u(1001, 32);
            w.u(60000, 32);
            w.u(1, 1);
        }
        w.u(1, 1); // NAL HRD: one CPB
        w.ue(0);
        w.u(4, 4);
        w.u(6, 4);
        w.ue(12345);
        w.ue(54321);
        w.u(0, 1);
        w.u(23, 5);
        w.u(23, 5);
        w.u(23, 5);
        w.u(24, 5);
        w.u(0, 1); // VCL HRD
        w.u(0, 1); // low delay
        w.u(0, 1); // pic struct
        w.u(c.reorder_vui >= 0 ? 1 : 0, 1);
        if (c.reorder_vui >= 0) {
            w.u(1, 1);
            w.ue(0);
            w.ue(0);
            w.ue(16);
            w.ue(16);
            w.ue(static_cast<uint32_t>(c.reorder_vui));
            w.ue(4);
        }
    }
    return w.nal();
}

class SpsTable : public ::testing::TestWithParam<SpsCase> {};

TEST_P(SpsTable, ReadsTheFields)
{
    const SpsCase &c = GetParam();
    const Bytes sps = make_sps(c);
    qovvpu::SeqInfo s;
    ASSERT_EQ(qovvpu::find_sps(sps.data(), sps.size(), true, &s), c.ok ? qovvpu::SpsResult::Ok : qovvpu::SpsResult::Invalid);
    if (!c.ok)
        return;
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.reorder, c.reorder);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.bit_depth, c.depth_out);
    EXPECT_EQ(s.chroma_format, static_cast<int>(c.profile >= 100 ? c.chroma : 1));
    EXPECT_EQ(s.frames_only, c.frames_only);
    EXPECT_EQ(s.time_scale, c.timing ? 60000u : 0u);
    EXPECT_EQ(s.num_units_in_tick, c.timing ? 1001u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SpsTable,
    ::testing::Values(
        // 1080p cropped from 1088, reordering given
        SpsCase{"High1080", 100, 40, 1, 0, false, 0, 120, 68, true, {0, 0, 0, 4}, true, 2, true, 1920, 1080, 2, 8},
        // no restriction: the level's DPB size (32768 / 8160 macroblocks = 4 pictures)
        SpsCase{"NoRestriction", 100, 40, 1, 0, false, 2, 120, 68, true, {0, 0, 0, 4}, true, -1, true, 1920, 1080, 4, 8},
        // baseline, no VUI, level 1.2 at 320x240: 2376 / 300 = 7 pictures
        SpsCase{"Baseline", 66, 12, 1, 0, false, 1, 20, 15, true, {0, 0, 0, 0}, false, -1, true, 320, 240, 7, 8},
        // fields: map units are field pairs, the vertical crop unit doubles
        SpsCase{"Fields", 77, 30, 1, 0, false, 0, 45, 18, false, {0, 0, 0, 2}, false, 1, true, 720, 568, 1, 8},
        // a scaling matrix, left and right crops, 4K
        SpsCase{"ScalingAnd4K", 100, 51, 1, 0, true, 0, 240, 135, true, {2, 2, 0, 0}, true, 2, true, 3832, 2160, 2, 8},
        // 4:2:2 and 10 bits are read (the device refuses them)
        SpsCase{"Chroma422", 122, 40, 2, 0, false, 0, 120, 68, true, {0, 0, 0, 8}, false, 0, true, 1920, 1080, 0, 8},
        SpsCase{"TenBits", 110, 40, 1, 2, false, 0, 120, 68, true, {0, 0, 0, 4}, false, 0, true, 1920, 1080, 0, 10},
        // impossible fields
        SpsCase{"CropsEverything", 100, 40, 1, 0, false, 0, 4, 4, true, {16, 16, 0, 0}, false, 0, false, 0, 0, 0, 0},
        SpsCase{"BadPocType", 100, 40, 1, 0, false, 3, 120, 68, true, {0, 0, 0, 0}, false, 0, false, 0, 0, 0, 0},
        SpsCase{"BadChroma", 100, 40, 4, 0, false, 0, 120, 68, true, {0, 0, 0, 0}, false, 0, false, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SpsSearch, CompleteOnlyWithWhatFollowsIt)
{
    const SpsCase c{"x", 100, 40, 1, 0, false, 0, 120, 68, true, {0, 0, 0, 4}, true, 2, true, 1920, 1080, 2, 8};
    const Bytes sps = make_sps(c);
    qovvpu::SeqInfo s;
    // Nothing but the SPS: complete only at the end of the stream.
    EXPECT_EQ(qovvpu::find_sps(sps.data(), sps.size(), false, &s), qovvpu::SpsResult::None);
    EXPECT_EQ(qovvpu::find_sps(sps.data(), sps.size(), true, &s), qovvpu::SpsResult::Ok);
    // After a delimiter and SEI, before a PPS.
    Bytes stream = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x06, 0x05, 0x01, 0xff, 0x80};
    stream.insert(stream.end(), sps.begin(), sps.end());
    for (uint8_t b : {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80})
        stream.push_back(b);
    ASSERT_EQ(qovvpu::find_sps(stream.data(), stream.size(), false, &s), qovvpu::SpsResult::Ok);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    // Cut short, followed by a start code: unreadable.
    Bytes cut(sps.begin(), sps.begin() + 9);
    for (uint8_t b : {0, 0, 1, 0x68})
        cut.push_back(b);
    EXPECT_EQ(qovvpu::find_sps(cut.data(), cut.size(), false, &s), qovvpu::SpsResult::Invalid);
    // No SPS at all.
    const Bytes none = {0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x65, 0x88, 0x80};
    EXPECT_EQ(qovvpu::find_sps(none.data(), none.size(), true, &s), qovvpu::SpsResult::None);
    EXPECT_EQ(qovvpu::find_sps(nullptr, 0, true, &s), qovvpu::SpsResult::None);
}

// ---- the device, through the adapter ------------------------------------------------------

class Vpu : public ::testing::Test {
protected:
    VpuMemDesc ring{}, slice{};
    DecHandle h = nullptr;
    std::vector<VpuMemDesc> frames;
    DecInitialInfo info{};

    static bool get_mem(int size, VpuMemDesc *m)
    {
        *m = VpuMemDesc{};
        m->size = size;
        return IOGetPhyMem(m) == 0 && IOGetVirtMem(m) != 0;
    }
    void SetUp() override
    {
        ASSERT_EQ(vpu_Init(nullptr), 0);
        ASSERT_TRUE(get_mem(4 << 20, &ring));
        ASSERT_TRUE(get_mem(256 << 10, &slice));
        DecOpenParam op{};
        op.bitstreamFormat = STD_AVC;
        op.bitstreamBuffer = ring.phy_addr;
        op.bitstreamBufferSize = ring.size;
        op.reorderEnable = 1;
        ASSERT_EQ(vpu_DecOpen(&h, &op), 0);
    }
    void TearDown() override
    {
        if (h)
            vpu_DecClose(h);
        for (VpuMemDesc &m : frames) {
            IOFreeVirtMem(&m);
            IOFreePhyMem(&m);
        }
        for (VpuMemDesc *m : {&ring, &slice}) {
            IOFreeVirtMem(m);
            IOFreePhyMem(m);
        }
        vpu_UnInit();
    }
    uint32_t free_space()
    {
        PhysicalAddress rd = 0, wr = 0;
        uint32_t size = 0;
        EXPECT_EQ(vpu_DecGetBitstreamBuffer(h, &rd, &wr, &size), 0);
        return size;
    }
    void feed(const Bytes &b)
    {
        PhysicalAddress rd = 0, wr = 0;
        uint32_t size = 0;
        ASSERT_EQ(vpu_DecGetBitstreamBuffer(h, &rd, &wr, &size), 0);
        ASSERT_GE(size, b.size());
        const uint32_t off = wr - ring.phy_addr;
        const size_t first = std::min(b.size(), static_cast<size_t>(static_cast<uint32_t>(ring.size) - off));
        memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(ring.virt_uaddr)) + off, b.data(), first);
        memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(ring.virt_uaddr)), b.data() + first, b.size() - first);
        ASSERT_EQ(vpu_DecUpdateBitstreamBuffer(h, static_cast<uint32_t>(b.size())), 0);
    }
    RetCode initial_info()
    {
        vpu_DecSetEscSeqInit(h, 1);
        RetCode r = vpu_DecGetInitialInfo(h, &info);
        vpu_DecSetEscSeqInit(h, 0);
        return r;
    }
    // COUNT I420 frames of the stream's size, registered.
    void register_frames(int count)
    {
        const int w = info.picWidth, hgt = info.picHeight, cw = (w + 1) / 2, ch = (hgt + 1) / 2;
        std::vector<FrameBuffer> fbs(static_cast<size_t>(count));
        frames.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            ASSERT_TRUE(get_mem(w * hgt + 2 * cw * ch, &frames[static_cast<size_t>(i)]));
            const PhysicalAddress a = frames[static_cast<size_t>(i)].phy_addr;
            fbs[static_cast<size_t>(i)] = FrameBuffer{w, cw, a, a + static_cast<PhysicalAddress>(w * hgt),
                                                      a + static_cast<PhysicalAddress>(w * hgt + cw * ch), 0};
        }
        DecBufInfo bi{};
        bi.avcSliceBufInfo.bufferBase = slice.phy_addr;
        bi.avcSliceBufInfo.bufferSize = slice.size;
        ASSERT_EQ(vpu_DecRegisterFrameBuffer(h, fbs.data(), count, w, &bi), 0);
    }
    // One decode as the kit does it: start, poll busy, output.
    RetCode decode(DecOutputInfo *out, int *polls = nullptr)
    {
        DecParam p{};
        RetCode r = vpu_DecStartOneFrame(h, &p);
        if (r != 0)
            return r;
        int n = 0;
        while (vpu_IsBusy() != 0 && n < 2000) {
            n++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (polls)
            *polls = n;
        return vpu_DecGetOutputInfo(h, out);
    }
};

// The sequence header alone gives the initial information; nothing is consumed.
TEST_F(Vpu, InitialInformationFromTheSequenceHeaderAlone)
{
    const std::vector<Bytes> aus = access_units("hd1080.mp4");
    ASSERT_GT(aus.size(), 2u);
    const Bytes &first = aus[0];
    // The parameter sets: everything before the first slice (NAL types 1 and 5).
    size_t slice_at = 0;
    for (size_t i = 0; i + 3 < first.size(); i++)
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && ((first[i + 3] & 0x1f) == 5 || (first[i + 3] & 0x1f) == 1)) {
            slice_at = i;
            break;
        }
    ASSERT_GT(slice_at, 0u);
    EXPECT_EQ(initial_info(), RETCODE_BITSTREAM_EMPTY); // nothing yet
    feed(Bytes(first.begin(), first.begin() + static_cast<long>(slice_at)));
    const uint32_t space = free_space();
    ASSERT_EQ(initial_info(), RETCODE_SUCCESS);
    EXPECT_EQ(info.picWidth, 1920);
    EXPECT_EQ(info.picHeight, 1080);
    EXPECT_EQ(info.reorderDepth, 0);
    EXPECT_EQ(info.frameRateRes, 50);
    EXPECT_EQ(info.frameRateDiv, 2);
    EXPECT_EQ(free_space(), space);
    // Decoding starts from the same bytes: the first picture comes out whole.
    feed(Bytes(first.begin() + static_cast<long>(slice_at), first.end()));
    for (size_t i = 1; i < aus.size(); i++)
        feed(aus[i]);
    register_frames(info.minFrameBufferCount);
    vpu_DecUpdateBitstreamBuffer(h, 0);
    int shown = 0;
    for (int i = 0; i < 1000; i++) {
        DecOutputInfo out{};
        ASSERT_EQ(decode(&out), 0);
        if (out.indexFrameDisplay == VPU_DISP_NONE)
            break;
        if (out.indexFrameDisplay >= 0) {
            shown++;
            vpu_DecClrDispFlag(h, out.indexFrameDisplay);
        }
    }
    EXPECT_EQ(shown, static_cast<int>(aus.size()));
}

TEST_F(Vpu, PicturesWithoutASequenceHeaderFail)
{
    const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0, 0, 0, 0, 1, 0x65, 0x88, 0x80};
    feed(slice);
    EXPECT_EQ(initial_info(), RETCODE_FAILURE);
}

TEST_F(Vpu, RefusesWhatItCannotDecode)
{
    const SpsCase c{"x", 110, 40, 1, 2, false, 0, 120, 68, true, {0, 0, 0, 4}, false, 0, true, 1920, 1080, 0, 10};
    feed(make_sps(c));
    vpu_DecUpdateBitstreamBuffer(h, 0);
    EXPECT_EQ(initial_info(), RETCODE_NOT_SUPPORTED);
}

// Frames asked for: reordering, one per decoding thread (one per processor, at most 16), one
// being written and half as many again as threads; for big pictures no more than half of the
// VPU memory holds.
// The frames asked for are the device's, whatever the host: four frame threads (reordering 2,
// one per thread, one being written, two spare), fewer where their frames would not fit into
// 64 MiB.
TEST_F(Vpu, FramesAskedForFollowThreadsAndMemory)
{
    const SpsCase small{"x", 100, 13, 1, 0, false, 0, 20, 15, true, {0, 0, 0, 0}, false, 2, true, 320, 240, 2, 8};
    feed(make_sps(small));
    vpu_DecUpdateBitstreamBuffer(h, 0);
    ASSERT_EQ(initial_info(), RETCODE_SUCCESS);
    EXPECT_EQ(info.minFrameBufferCount, 2 + 4 + 1 + 2);
}

TEST_F(Vpu, BigPicturesAskForWhatFitsIntoTheirShareOfTheMemory)
{
    const SpsCase uhd{"x", 100, 51, 1, 0, false, 0, 240, 135, true, {0, 0, 0, 0}, false, 2, true, 3840, 2160, 2, 8};
    feed(make_sps(uhd));
    vpu_DecUpdateBitstreamBuffer(h, 0);
    ASSERT_EQ(initial_info(), RETCODE_SUCCESS);
    const size_t frame = 3840 * 2160 * 3 / 2;
    EXPECT_LE(static_cast<size_t>(info.minFrameBufferCount) * frame, size_t{64} << 20);
    EXPECT_GE(info.minFrameBufferCount, 2 + 1 + 1); // reordering, a thread, one being written
}

// Decoding beside the caller: with every frame held by the caller the device answers "no frame";
// without a new access unit a start hands out no picture (one out per one in), even with pictures
// waiting; the drain at the end gives each picture once, then none.
TEST_F(Vpu, OnePictureOutPerPictureInAndEveryPictureOnce)
{
    const std::vector<Bytes> aus = access_units("bframes.mp4");
    ASSERT_GT(aus.size(), 30u);
    feed(aus[0]);
    ASSERT_EQ(initial_info(), RETCODE_SUCCESS);
    register_frames(info.minFrameBufferCount);
    std::vector<int> held;
    size_t next = 1, shown = 0;
    bool in_ring = true, eos = false, no_frame = false, none = false;
    for (int step = 0; step < 4000 && !none; step++) {
        if (!in_ring && next < aus.size()) {
            feed(aus[next++]);
            in_ring = true;
        } else if (!in_ring && !eos) {
            ASSERT_EQ(vpu_DecUpdateBitstreamBuffer(h, 0), 0);
            eos = true;
        }
        DecOutputInfo out{};
        RetCode r = decode(&out);
        if (r == RETCODE_BITSTREAM_EMPTY) {
            ASSERT_FALSE(in_ring || eos) << "step " << step;
            continue;
        }
        if (r == RETCODE_NO_FREE_FRAME) {
            ASSERT_FALSE(held.empty());
            no_frame = true; // every frame is with the caller: give them back
            for (int i : held)
                ASSERT_EQ(vpu_DecClrDispFlag(h, i), 0);
            held.clear();
            continue;
        }
        ASSERT_EQ(r, 0) << "step " << step;
        if (out.consumedBytes > 0)
            in_ring = false;
        if (!in_ring && !eos) {
            // Give the device time to finish the picture this access unit lets out.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            DecParam p{};
            ASSERT_EQ(vpu_DecStartOneFrame(h, &p), RETCODE_BITSTREAM_EMPTY) << "a picture out without one in";
        }
        none = out.indexFrameDisplay == VPU_DISP_NONE;
        if (out.indexFrameDisplay >= 0) {
            shown++;
            EXPECT_EQ(std::count(held.begin(), held.end(), out.indexFrameDisplay), 0) << "handed out twice";
            held.push_back(out.indexFrameDisplay);
        }
    }
    EXPECT_TRUE(no_frame);
    EXPECT_TRUE(none);
    EXPECT_EQ(shown, aus.size());
}

// A flush while pictures are being decoded drops them; decoding goes on from new input.
TEST_F(Vpu, FlushWhilePicturesAreUnderWay)
{
    const std::vector<Bytes> aus = access_units("clip10.mp4");
    ASSERT_GT(aus.size(), 60u);
    feed(aus[0]);
    ASSERT_EQ(initial_info(), RETCODE_SUCCESS);
    register_frames(info.minFrameBufferCount + 3);
    for (int round = 0; round < 3; round++) {
        size_t next = round == 0 ? 1 : 0;
        int shown = 0;
        for (int i = 0; i < 40; i++) {
            if (next < 50)
                feed(aus[next++]);
            DecOutputInfo out{};
            RetCode r = decode(&out);
            ASSERT_TRUE(r == 0 || r == RETCODE_BITSTREAM_EMPTY) << r;
            if (r == 0 && out.indexFrameDisplay >= 0) {
                shown++;
                vpu_DecClrDispFlag(h, out.indexFrameDisplay);
            }
        }
        EXPECT_GT(shown, 0) << "round " << round;
        int32_t pending = 0;
        ASSERT_EQ(vpu_DecGiveCommand(h, DEC_GET_DISPLAY_PENDING, &pending), 0);
        EXPECT_GT(pending, 0);
        ASSERT_EQ(vpu_DecBitBufferFlush(h), 0); // threads still at work
        ASSERT_EQ(vpu_DecGiveCommand(h, DEC_GET_DISPLAY_PENDING, &pending), 0);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(vpu_IsBusy(), 0);
        EXPECT_EQ(free_space(), static_cast<uint32_t>(ring.size));
    }
}

} // namespace
