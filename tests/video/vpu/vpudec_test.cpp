// The decoder element on the simulated VPU: pictures and timestamps against a reference decode,
// the downstream pool's physical frames, failures of the VPU.
#include "vpu_test_util.h"

#include <gtest/gtest.h>

#include "host.h"

#include "h264_key.h"

#include <kit/gstbufmeta.h>
#include <vpu/mxc_vpu.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

namespace {

struct DecodeCase {
    const char *file;
    const char *format;
    int frames;
};

class VpudecDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VpudecDecode, PicturesMatchReferenceDecode)
{
    const DecodeCase &c = GetParam();
    // The caps after the decoder force the output format of the case, so one clip tests both the
    // planar and the interleaved layout.
    RunResult r = run_pipeline("filesrc location=" + media(c.file) + " ! qtdemux ! queue ! vpudec ! video/x-raw,format=" +
                               c.format + " ! fakesink name=out");
    ASSERT_TRUE(r.eos) << r.error;
    EXPECT_EQ(r.format, c.format);
    ASSERT_EQ(static_cast<int>(r.pics.size()), c.frames);
    auto ref = reference_decode(media(c.file), r.width, r.height);
    // The lengths must match before the loop below indexes the reference by the decoder's picture
    // number.
    ASSERT_EQ(ref.size(), r.pics.size()) << "reference decode failed or differs in length";
    // Each picture carries its own sample's timestamp: the samples' timestamps in display order.
    RunResult samples = run_pipeline("filesrc location=" + media(c.file) + " ! qtdemux ! fakesink name=out");
    ASSERT_TRUE(samples.eos) << samples.error;
    std::vector<GstClockTime> pts;
    for (const Picture &p : samples.pics)
        pts.push_back(p.pts);
    // Samples leave the demuxer in decode order. With B pictures that could be 0, 120, 40, 80 ms,
    // and sorting gives the display order 0, 40, 80, 120 ms in which the decoder outputs them.
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), r.pics.size());
    for (size_t i = 0; i < r.pics.size(); i++) {
        // A pixel mismatch ends the test at the first bad picture, while a wrong timestamp is
        // noted and the comparison goes on.
        ASSERT_EQ(r.pics[i].i420, ref[i]) << "picture " << i;
        EXPECT_EQ(r.pics[i].pts, pts[i]) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, VpudecDecode,
                         ::testing::Values(DecodeCase{"clip10.mp4", "I420", 250}, DecodeCase{"clip10.mp4", "NV12", 250},
                                           DecodeCase{"bframes.mp4", "I420", 250},
                                           DecodeCase{"bframes.mp4", "NV12", 250}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off at the dot: clip10.mp4 with NV12 becomes
                             // clip10_NV12.
                             std::string n = std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
                             return n + "_" + info.param.format;
                         });

} // namespace

namespace {

// The caller owns the reference returned here and has to release it.
GstElement *find_decoder(GstElement *pipe)
{
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
    EXPECT_NE(dec, nullptr);
    return dec;
}

// The flush throws away the picture the sink holds, so the state query then waits until a new one
// has arrived. Without that wait the next seek could flush the stream before the picture of this
// one was shown.
bool seek_and_preroll(GstElement *pipe, GstClockTime t)
{
    if (!gst_element_seek_simple(pipe, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), static_cast<gint64>(t)))
        return false;
    return gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
}

TEST(VpudecSeekMode, ShowsOneKeyPicturePerSeekThenEverythingWhenOff)
{
    for (const char *file : {"clip10.mp4", "bframes.mp4"}) {
        SCOPED_TRACE(file);
        RunResult r = run_pipeline(
            "filesrc location=" + media(file) + " ! qtdemux ! queue ! vpudec name=dec ! fakesink name=out",
            [&](GstElement *pipe) {
                GstElement *dec = find_decoder(pipe);
                // Set while the pipeline is paused with its first picture already at the sink,
                // which is why that picture is part of the expected list.
                g_object_set(dec, "seek_mode", 1, nullptr);
                // Another decoder instance shares the setting.
                GstElement *other = gst_element_factory_make("vpudec", nullptr);
                gint mode = 0;
                g_object_get(other, "seek_mode", &mode, nullptr);
                EXPECT_EQ(mode, 1);
                gst_object_unref(other);
                // A key-unit seek goes back to the key picture before the target, so 2.5 s shows
                // the picture at 2 s and 6.3 s the one at 6 s.
                EXPECT_TRUE(seek_and_preroll(pipe, 2500 * GST_MSECOND));
                EXPECT_TRUE(seek_and_preroll(pipe, 6300 * GST_MSECOND));
                // Switched off before the last seek, so that from there on every picture passes
                // and not just the key picture.
                g_object_set(dec, "seek_mode", 0, nullptr);
                EXPECT_TRUE(seek_and_preroll(pipe, 8000 * GST_MSECOND));
                gst_object_unref(dec);
            });
        ASSERT_TRUE(r.eos) << r.error;
        // The first preroll picture, one key picture after each seek while on, then every picture
        // from the key picture at 8 s (the demuxer's key-unit segment may start a little earlier:
        // the picture before it is then clipped to the segment's start).
        ASSERT_GT(r.pics.size(), 3u);
        // Expected times are counted from the first picture, so the check also holds for a clip
        // whose timestamps do not start at zero.
        const GstClockTime first = r.pics[0].pts;
        std::vector<GstClockTime> got;
        for (const Picture &p : r.pics)
            got.push_back(p.pts);
        // At most one clipped picture is accepted, and it must lie within 40 ms, one picture's
        // duration, before the 8 s mark. It is then removed so that one list of times fits both
        // outcomes.
        if (got[3] < 8 * GST_SECOND + first) {
            EXPECT_GE(got[3], 8 * GST_SECOND + first - GST_SECOND / 25);
            got.erase(got.begin() + 3);
        }
        std::vector<GstClockTime> want = {first, 2 * GST_SECOND + first, 6 * GST_SECOND + first};
        // From 8 s up to but not including 10 s in steps of 40 ms makes 50 pictures, 53 with the
        // three before them.
        for (GstClockTime t = 8 * GST_SECOND; t < 10 * GST_SECOND; t += GST_SECOND / 25)
            want.push_back(t + first);
        EXPECT_EQ(got, want);
    }
}

// Lines of the request log at PATH for request REQ of the VPU.
size_t vpu_requests(const std::string &path, unsigned long req)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    const std::string want = " mxc_vpu 0x" + (std::stringstream() << std::hex << req).str() + " ";
    size_t n = 0;
    while (fgets(line, sizeof line, f))
        n += strstr(line, want.c_str()) != nullptr;
    fclose(f);
    return n;
}

// While the gate is on, the VPU decodes only what the gate can pass: the key picture after each
// seek; the pictures that follow it up to the end of the file are not decoded at all.
TEST(VpudecSeekMode, DecodesOnlyWhatTheGateCanPass)
{
    char dir[] = "/tmp/wvpseekXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string log = std::string(dir) + "/requests.log";
    RunResult r = run_pipeline(
        "filesrc location=" + media("clip10.mp4") + " ! qtdemux ! queue ! vpudec name=dec ! fakesink name=out",
        [&](GstElement *pipe) {
            GstElement *dec = find_decoder(pipe);
            g_object_set(dec, "seek_mode", 1, nullptr);
            qovhost::reqlog_enable(log.c_str());
            EXPECT_TRUE(seek_and_preroll(pipe, 2500 * GST_MSECOND));
            EXPECT_TRUE(seek_and_preroll(pipe, 6300 * GST_MSECOND));
            gst_object_unref(dec);
        });
    qovhost::reqlog_enable("/dev/null");
    GstElement *other = gst_element_factory_make("vpudec", nullptr); // the setting is process-wide
    g_object_set(other, "seek_mode", 0, nullptr);
    gst_object_unref(other);
    const size_t starts = vpu_requests(log, VPU_IOC_DEC_START_ONE_FRAME);
    unlink(log.c_str());
    rmdir(dir);
    ASSERT_TRUE(r.eos) << r.error;
    ASSERT_EQ(r.pics.size(), 3u);
    EXPECT_EQ(r.pics[1].pts - r.pics[0].pts, 2 * GST_SECOND);
    EXPECT_EQ(r.pics[2].pts - r.pics[0].pts, 6 * GST_SECOND);
    // A few starts for each key picture and its drain, and for each flush; decoding the 100
    // pictures that follow the seek to 6 s would take more than 100.
    EXPECT_LT(starts, 40u);
}

// The decoder's key-picture test on samples: every slice must be an I or SI slice.
TEST(VpudecKeyPicture, EverySliceIntraMakesAKeyPicture)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool key;
    };
    const std::vector<Case> cases = {
        {"IDR after SPS, PPS and SEI",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0x84},
         true},
        {"I slice", {0, 0, 1, 0x41, 0x88, 0x84}, true},
        {"SI slice", {0, 0, 1, 0x41, 0x94, 0x80}, true},
        {"P slice", {0, 0, 1, 0x41, 0x98, 0x80}, false},
        {"I slice then a P slice of the same picture", {0, 0, 1, 0x41, 0x88, 0x84, 0, 0, 1, 0x41, 0x50, 0x80}, false},
        {"I slice at macroblock 65536, over emulation prevention", {0, 0, 1, 0x41, 0, 0, 3, 0x80, 0, 0x88}, true},
        {"slice header cut off", {0, 0, 1, 0x41}, false},
        {"parameter sets only", {0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 1, 0x68, 0xce}, false},
        {"no start code", {0x65, 0x88, 0x84, 0x00}, false},
        {"empty", {}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(h264_key_picture(c.bytes.data(), c.bytes.size()), c.key) << c.name;
}

// Makes a clip with MAKE (a command that takes the output path last), plays it through the
// decoder with ON_PAUSED run first, and removes it; MADE tells whether the command succeeded.
RunResult play_made_clip(const std::string &make, const std::function<void(GstElement *)> &on_paused, bool &made)
{
    RunResult r;
    char dir[] = "/tmp/wvpclipXXXXXX";
    made = mkdtemp(dir) != nullptr;
    if (!made)
        return r;
    const std::string clip = std::string(dir) + "/clip.mp4";
    made = std::system((make + "'" + clip + "' >/dev/null 2>&1").c_str()) == 0;
    if (made)
        r = run_pipeline("filesrc location=" + clip + " ! qtdemux ! queue ! vpudec name=dec ! fakesink name=out",
                         on_paused);
    unlink(clip.c_str());
    rmdir(dir);
    return r;
}

// Key pictures of other encoders under the gate: non-IDR I pictures of an open GOP (x264) and
// OpenH264's key pictures, one a second; the key picture before each seek target is shown.
class VpudecSeekModeEncoders : public ::testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(VpudecSeekModeEncoders, ShowsTheKeyPictureOfEachSeek)
{
    bool made = false;
    RunResult r = play_made_clip(
        GetParam().second,
        [&](GstElement *pipe) {
            GstElement *dec = find_decoder(pipe);
            g_object_set(dec, "seek_mode", 1, nullptr);
            EXPECT_TRUE(seek_and_preroll(pipe, 2500 * GST_MSECOND));
            EXPECT_TRUE(seek_and_preroll(pipe, 6300 * GST_MSECOND));
            g_object_set(dec, "seek_mode", 0, nullptr);
            gst_object_unref(dec);
        },
        made);
    ASSERT_TRUE(made) << GetParam().second;
    ASSERT_TRUE(r.eos) << r.error;
    ASSERT_GE(r.pics.size(), 3u);
    EXPECT_EQ(r.pics[1].pts - r.pics[0].pts, 2 * GST_SECOND);
    EXPECT_EQ(r.pics[2].pts - r.pics[0].pts, 6 * GST_SECOND);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, VpudecSeekModeEncoders,
    ::testing::Values(std::pair{"x264OpenGop", "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                               "testsrc=size=320x240:rate=25:duration=8 -pix_fmt yuv420p -c:v libx264 "
                                               "-preset ultrafast -g 25 -bf 2 -x264-params open-gop=1 "},
                      std::pair{"OpenH264", "gst-launch-1.0 -q videotestsrc num-buffers=200 ! "
                                            "video/x-raw,width=320,height=240,framerate=25/1 ! openh264enc gop-size=25 ! "
                                            "h264parse ! mp4mux ! filesink location="}),
    [](const auto &info) { return std::string(info.param.first); });

// Pictures skipped under the gate are not waited for after a flush: with the gate off, a seek to
// a recovery point of an intra-refresh stream (P pictures only after the first) decodes every
// picture from there, as a decoder that never had the gate on does.
TEST(VpudecSeekMode, AFlushEndsTheWaitForAKeyPicture)
{
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                             "testsrc=size=320x240:rate=25:duration=8 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                             "-bf 0 -x264-params keyint=25:intra-refresh=1 ";
    bool made = false;
    RunResult r = play_made_clip(
        make,
        [&](GstElement *pipe) {
            GstElement *dec = find_decoder(pipe);
            g_object_set(dec, "seek_mode", 1, nullptr);
            EXPECT_TRUE(seek_and_preroll(pipe, 0)); // the stream's one key picture
            g_object_set(dec, "seek_mode", 0, nullptr);
            EXPECT_TRUE(seek_and_preroll(pipe, 4 * GST_SECOND));
            gst_object_unref(dec);
        },
        made);
    ASSERT_TRUE(made) << make;
    ASSERT_TRUE(r.eos) << r.error;
    // The preroll and the gated seek's key picture at 0, then every picture from the first the
    // VPU puts out once the refresh that begins at 4 s has covered the picture (within its 1 s).
    ASSERT_GE(r.pics.size(), 3u);
    const GstClockTime from = r.pics[2].pts;
    EXPECT_GE(from, 4 * GST_SECOND);
    EXPECT_LT(from, 5 * GST_SECOND);
    std::vector<GstClockTime> got;
    for (const Picture &p : r.pics)
        got.push_back(p.pts);
    std::vector<GstClockTime> want = {0, 0};
    for (GstClockTime t = from; t < 8 * GST_SECOND; t += GST_SECOND / 25)
        want.push_back(t);
    EXPECT_EQ(got, want);
}

} // namespace

// A downstream pool like the display sink's: physically contiguous buffers with GstBufMeta.
namespace {

// Adds no data of its own. GObject needs the parent structure as the first member, here and in the
// class structure, so that casts to the pool type work.
struct PhysPool {
    GstBufferPool parent;
};
struct PhysPoolClass {
    GstBufferPoolClass parent;
};
G_DEFINE_TYPE(PhysPool, phys_pool, GST_TYPE_BUFFER_POOL)

std::mutex g_pool_lock;
std::set<uint32_t> g_pool_addrs;
std::atomic<int> g_pool_allocs{0};

// The pointer is not an address to follow but the physical address itself, cast to a pointer when
// the memory was wrapped and cast back here.
void phys_free_notify(gpointer p)
{
    qovhost::phys_free(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

GstFlowReturn phys_pool_alloc(GstBufferPool *pool, GstBuffer **out, GstBufferPoolAcquireParams *)
{
    GstStructure *cfg = gst_buffer_pool_get_config(pool);
    guint size = 0;
    gst_buffer_pool_config_get_params(cfg, nullptr, &size, nullptr, nullptr);
    gst_structure_free(cfg);
    uint32_t a = qovhost::phys_alloc(size);
    if (!a)
        return GST_FLOW_ERROR;
    g_pool_allocs++;
    GstBuffer *b = gst_buffer_new();
    gst_buffer_append_memory(b, gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), qovhost::phys_ptr(a, size), size, 0,
                                                       size, reinterpret_cast<gpointer>(static_cast<uintptr_t>(a)),
                                                       phys_free_notify));
    GstBufMeta *m = gst_buffer_add_buf_meta(b);
    m->paddr = a;
    m->meta.flags = static_cast<GstMetaFlags>(m->meta.flags | GST_META_FLAG_POOLED);
    {
        std::lock_guard<std::mutex> l(g_pool_lock);
        g_pool_addrs.insert(a);
    }
    *out = b;
    return GST_FLOW_OK;
}

void phys_pool_class_init(PhysPoolClass *k)
{
    // Only the allocation is replaced; configuration, queueing and reuse stay with GstBufferPool.
    GST_BUFFER_POOL_CLASS(k)->alloc_buffer = phys_pool_alloc;
}
void phys_pool_init(PhysPool *) {}

// Maximum number of buffers the pool offers, with 0 for no limit. The probe has no parameter for
// it, so the test sets it before the pipeline is built.
guint g_pool_max = 0;

// Plays the part of a display sink: it answers the decoder's allocation query with a physically
// contiguous pool, which fakesink does not offer.
GstPadProbeReturn answer_allocation(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstQuery *q = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(q) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_query_parse_allocation(q, &caps, nullptr);
    GstVideoInfo vi;
    // Without usable caps there is no buffer size to offer, so the query travels on to the sink as
    // usual.
    if (!caps || !gst_video_info_from_caps(&vi, caps))
        return GST_PAD_PROBE_OK;
    GstBufferPool *pool = GST_BUFFER_POOL(g_object_new(phys_pool_get_type(), nullptr));
    GstStructure *cfg = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(cfg, caps, static_cast<guint>(vi.size), 0, g_pool_max);
    // Takes ownership of the configuration, so it is not freed here.
    gst_buffer_pool_set_config(pool, cfg);
    // The query keeps its own reference to the pool, which is why the local one can be dropped
    // right after.
    gst_query_add_allocation_pool(q, pool, static_cast<guint>(vi.size), 0, g_pool_max);
    gst_object_unref(pool);
    // Marks the query as answered and stops it here; letting it go on would have the sink handle
    // it as well.
    return GST_PAD_PROBE_HANDLED;
}

struct PoolCase {
    guint max;
    // Says where the frames must come from. With a maximum of 2 the pool is still offered, but the
    // decoder is expected to turn it down.
    bool pooled; // frames come from the downstream pool
};

class VpudecPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(VpudecPool, RegistersDownstreamFramesByTheirPhysicalAddress)
{
    g_pool_max = GetParam().max;
    {
        std::lock_guard<std::mutex> l(g_pool_lock);
        // Addresses from an earlier case could be handed out again and would then be mistaken for
        // frames of this pool.
        g_pool_addrs.clear();
    }
    RunResult r = run_pipeline("filesrc location=" + media("bframes.mp4") +
                                   " ! qtdemux ! queue ! vpudec ! video/x-raw,format=I420 ! fakesink name=out",
                               [](GstElement *) {}, 60, [](GstElement *pipe) {
                                   // The probe has to be in place before the pipeline starts,
                                   // because the allocation query is sent while the formats are
                                   // negotiated.
                                   GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
                                   GstPad *pad = gst_element_get_static_pad(out, "sink");
                                   gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_allocation, nullptr, nullptr);
                                   gst_object_unref(pad);
                                   gst_object_unref(out);
                               });
    ASSERT_TRUE(r.eos) << r.error;
    ASSERT_EQ(r.pics.size(), 250u);
    auto ref = reference_decode(media("bframes.mp4"), r.width, r.height);
    ASSERT_EQ(ref.size(), r.pics.size());
    std::lock_guard<std::mutex> l(g_pool_lock);
    for (size_t i = 0; i < r.pics.size(); i++) {
        // Required in both cases: the decoder's own frames carry a physical address too, just not
        // one of the pool's.
        ASSERT_NE(r.pics[i].paddr, 0u);
        // Compares membership with the expectation, so a pool address fails the case with a
        // maximum of 2 just as a foreign address fails the unlimited one.
        EXPECT_EQ(g_pool_addrs.count(r.pics[i].paddr) == 1, GetParam().pooled) << "picture " << i;
        ASSERT_EQ(r.pics[i].i420, ref[i]) << "picture " << i;
    }
}

// A preroll after READY (as the engine's build and play do it) registers the frames of the first
// preroll again: the new pool is asked for none but the allocation query's probe buffer. The
// pictures then still match the reference decode.
TEST(VpudecPrerolls, TheNextPrerollRegistersTheFramesOfTheFirst)
{
    vpu_test_init();
    g_pool_max = 0;
    g_pool_allocs = 0;
    GstElement *pipe = gst_parse_launch(("filesrc location=" + media("bframes.mp4") +
                                         " ! qtdemux name=d  queue name=q ! vpudec ! video/x-raw,format=I420 ! fakesink name=out")
                                            .c_str(),
                                        nullptr);
    ASSERT_NE(pipe, nullptr);
    // The demuxer makes new pads at every start: each video pad is linked as the engine does it.
    GstElement *demux = gst_bin_get_by_name(GST_BIN(pipe), "d");
    GstElement *queue = gst_bin_get_by_name(GST_BIN(pipe), "q");
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer q) {
                         if (g_str_has_prefix(GST_PAD_NAME(pad), "video")) {
                             GstPad *sink = gst_element_get_static_pad(GST_ELEMENT(q), "sink");
                             gst_pad_link(pad, sink);
                             gst_object_unref(sink);
                         }
                     }),
                     queue);
    gst_object_unref(demux);
    gst_object_unref(queue);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    GstPad *pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_allocation, nullptr, nullptr);
    // The first preroll's picture stays held, as a display sink holds its last picture: its frame
    // must not be used again while it is held.
    struct Held {
        GstBuffer *buf = nullptr;
        std::vector<uint8_t> bytes;
    } held;
    g_object_set(out, "signal-handoffs", TRUE, nullptr);
    gulong preroll_id = g_signal_connect(out, "preroll-handoff", G_CALLBACK(+[](GstElement *, GstBuffer *b, GstPad *, gpointer user) {
                                             auto *h = static_cast<Held *>(user);
                                             if (h->buf)
                                                 return;
                                             h->buf = gst_buffer_ref(b);
                                             GstMapInfo m;
                                             if (gst_buffer_map(b, &m, GST_MAP_READ)) {
                                                 h->bytes.assign(m.data, m.data + m.size);
                                                 gst_buffer_unmap(b, &m);
                                             }
                                         }),
                                         &held);
    auto state = [&](GstState s) {
        return gst_element_set_state(pipe, s) != GST_STATE_CHANGE_FAILURE &&
               gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    };
    ASSERT_TRUE(state(GST_STATE_PAUSED));
    const int first = g_pool_allocs;
    ASSERT_TRUE(state(GST_STATE_READY));
    ASSERT_TRUE(state(GST_STATE_PAUSED));
    const int second = g_pool_allocs - first;
    EXPECT_GE(first, 4);
    EXPECT_LE(second, 2); // the allocation query's probe buffer, a frame for the one held
    g_signal_handler_disconnect(out, preroll_id);
    ASSERT_NE(held.buf, nullptr);
    // Played to the end from there: every picture, from frames of either pool.
    std::vector<std::vector<uint8_t>> pics;
    g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *b, GstPad *p, gpointer user) {
                         GstCaps *caps = gst_pad_get_current_caps(p);
                         RunResult r;
                         static_cast<std::vector<std::vector<uint8_t>> *>(user)->push_back(to_picture(b, caps, &r).i420);
                         gst_caps_unref(caps);
                     }),
                     &pics);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pad);
    gst_object_unref(out);
    gst_object_unref(pipe);
    GstMapInfo hm;
    ASSERT_TRUE(gst_buffer_map(held.buf, &hm, GST_MAP_READ));
    EXPECT_TRUE(std::equal(hm.data, hm.data + hm.size, held.bytes.begin(), held.bytes.end())) << "held frame written";
    gst_buffer_unmap(held.buf, &hm);
    gst_buffer_unref(held.buf);
    auto ref = reference_decode(media("bframes.mp4"), 320, 240);
    ASSERT_EQ(ref.size(), 250u);
    ASSERT_EQ(pics.size(), ref.size());
    for (size_t i = 0; i < pics.size(); i++)
        ASSERT_EQ(pics[i], ref[i]) << "picture " << i;
}

// A pool too small for the VPU's frames makes the decoder use frames of its own.
INSTANTIATE_TEST_SUITE_P(Pools, VpudecPool, ::testing::Values(PoolCase{0, true}, PoolCase{2, false}),
                         [](const auto &info) { return info.param.pooled ? std::string("Unbounded") : std::string("TooSmall"); });

} // namespace

namespace {

// Samples lost on their way to the decoder (a leaky queue drops the oldest it holds), the key
// picture among them: libavcodec returns no picture for a while after the gap. The sink keeps the
// last picture it received, so one frame stays handed out all along. The frames of the pictures
// that never come must go back, or every frame ends up reserved and the decoder waits for a free
// one for good.
TEST(VpudecLoss, LostSamplesDoNotLeaveTheDecoderWithoutFrames)
{
    // 4 s at 25 fps, a key picture every 50 frames, one reference picture.
    char dir[] = "/tmp/qov-vpudec-loss-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string clip = std::string(dir) + "/gop50.mp4";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=4"
                            " -c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuv420p -g 50 -keyint_min 50"
                            " -sc_threshold 0 -bf 0 '" + clip + "' >/dev/null 2>&1";
    const bool made = std::system(cmd.c_str()) == 0;
    struct Drop {
        int seen = 0;
    } drop;
    RunResult r;
    if (made)
        r = run_pipeline("filesrc location=" + clip + " ! qtdemux ! queue name=q ! vpudec ! fakesink name=out", {}, 20,
                         [&drop](GstElement *pipe) {
                             GstElement *q = gst_bin_get_by_name(GST_BIN(pipe), "q");
                             GstPad *src = gst_element_get_static_pad(q, "src");
                             // Samples 45 to 50: the end of the first group of pictures and the
                             // second key picture.
                             gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                                               [](GstPad *, GstPadProbeInfo *, gpointer d) {
                                                   int n = static_cast<Drop *>(d)->seen++;
                                                   return n >= 45 && n <= 50 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
                                               },
                                               &drop, nullptr);
                             gst_object_unref(src);
                             gst_object_unref(q);
                         });
    unlink(clip.c_str());
    rmdir(dir);
    ASSERT_TRUE(made) << "ffmpeg could not make the clip";
    ASSERT_TRUE(r.eos) << r.error;
    EXPECT_EQ(drop.seen, 100);
    ASSERT_GE(r.pics.size(), 46u);
    for (size_t i = 0; i < 45; i++)
        EXPECT_EQ(r.pics[i].pts, i * GST_SECOND / 25) << "picture " << i;
    EXPECT_EQ(r.pics.back().pts, 99 * GST_SECOND / 25) << "the pictures after the gap are shown";
    for (size_t i = 1; i < r.pics.size(); i++)
        EXPECT_LT(r.pics[i - 1].pts, r.pics[i].pts);
}

} // namespace

namespace {

struct FaultCase {
    const char *name;
    qovhost::Fault kind;
    unsigned long req;
    int count, skip;
    size_t pictures;     // pictures that reach the sink (at most, after an error)
    const char *error;   // the pipeline's error, "" for none
};

class VpudecFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VpudecFault, VpuFailuresAreReportedOrSurvived)
{
    const FaultCase &c = GetParam();
    qovhost::fault_clear();
    ASSERT_TRUE(qovhost::fault_set("mxc_vpu", c.kind, c.req, c.count, c.skip));
    RunResult r = run_pipeline("filesrc location=" + media("clip10.mp4") + " ! qtdemux ! queue ! vpudec ! fakesink name=out");
    qovhost::fault_clear();
    EXPECT_EQ(r.error, c.error);
    if (*c.error)
        EXPECT_LE(r.pics.size(), c.pictures); // pictures under way when the error came are lost
    else
        EXPECT_EQ(r.pics.size(), c.pictures);
    // Whatever is lost, every picture shown keeps its own sample's timestamp.
    for (const Picture &p : r.pics)
        EXPECT_EQ(p.pts % (GST_SECOND / 25), 0u);
    if (c.pictures == 249) {
        for (size_t i = 0; i < r.pics.size(); i++)
            EXPECT_EQ(r.pics[i].pts, (i < 10 ? i : i + 1) * GST_SECOND / 25) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VpudecFault,
    ::testing::Values(
        // One picture fails to decode: it is dropped and decoding goes on.
        FaultCase{"DecodeError", qovhost::Fault::VpuError, 0x560d, 1, 10, 249, ""},
        // Failures that clear after 24 pictures in a row: decoding goes on.
        FaultCase{"DecodeErrorsThatClear", qovhost::Fault::VpuError, 0x560d, 24, 10, 226, ""},
        // Failures that do not clear end the stream with an error.
        FaultCase{"DecodeErrorsForEver", qovhost::Fault::VpuError, 0x560d, -1, 10, 10, "VPU decoding keeps failing"},
        // The VPU stays busy for a few polls: the decoder waits.
        FaultCase{"BusyForAWhile", qovhost::Fault::Timeout, 0x5600, 3, 5, 250, ""},
        // The device does not open: the element exists but cannot start.
        FaultCase{"NoDevice", qovhost::Fault::Open, 0, 1, 0, 0, "VPU does not answer"},
        // No VPU memory for the bitstream.
        FaultCase{"NoMemory", qovhost::Fault::NoMemory, 0x5612, 1, 0, 0, "no VPU memory for the decoder"}),
    [](const auto &info) { return std::string(info.param.name); });

// The pipeline itself can be built, so the element must exist and parse. The failure comes when it
// starts, and its message reaches the test through the bus.
TEST(Vpuenc, FailsToStartWithAClearError)
{
    RunResult r = run_pipeline("videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=64,height=48 ! vpuenc ! fakesink name=out");
    EXPECT_EQ(r.error, "the VPU of this system has no encoder");
}

} // namespace
