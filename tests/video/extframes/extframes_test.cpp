// Display sink with frames supplied by the application: the request for frames (copy mode and
// the decoder's own count), refusals, the free list (lending, return, exhaustion, the sink
// outliving its lent frames), the chroma copy, copy mode with and without render notification,
// and the hardware decoder writing into the application's frames across seeks and restarts.
#include "framework/qtdemux/qtdemux_h264.h"
#include "host.h"
#include "tests/video/common/sink_fixture.h"
#include "video/hwbuffer_allocator.h"
#include "video/mfw_gst_isink.h"
#include "tests/system/common/colour.h"
#include "tests/system/common/files.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <kit/gstbufmeta.h>
#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
extern GstPluginDesc gst_plugin_desc_vpuhw;
}

using namespace qovhost;

namespace {

// Each test process works in a device instance of its own, removed when it ends.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *base = getenv("QOV_NS");
        std::string ns = std::string(base && *base ? base : "t.extframes") + "." + std::to_string(getpid());
        setenv("QOV_NS", ns.c_str(), 1);
        dir_ = ns_dir();
        owner_ = getpid();
        gst_init(nullptr, nullptr);
        for (const GstPluginDesc *d : {&gst_plugin_desc_isinkipu, &gst_plugin_desc_vpuhw})
            ASSERT_NO_FATAL_FAILURE(qovtest::register_plugin(*d));
        qov_qtdemux_h264_install();
        gst_debug_set_threshold_for_name("mfw_isink", GST_LEVEL_ERROR);
        gst_debug_add_log_function(on_log, nullptr, nullptr);
    }
    void TearDown() override
    {
        if (getpid() != owner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Error messages of the display sink's debug category since the last call.
    static std::vector<std::string> take_errors()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        out.swap(errors_);
        return out;
    }

private:
    static void on_log(GstDebugCategory *cat, GstDebugLevel level, const gchar *, const gchar *, gint, GObject *,
                       GstDebugMessage *msg, gpointer)
    {
        if (level != GST_LEVEL_ERROR || strcmp(gst_debug_category_get_name(cat), "mfw_isink") != 0)
            return;
        std::lock_guard<std::mutex> g(lock_);
        errors_.emplace_back(gst_debug_message_get(msg));
    }
    static inline std::mutex lock_;
    static inline std::vector<std::string> errors_;
    std::string dir_;
    pid_t owner_ = 0;
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

int count_of(const std::vector<std::string> &v, const std::string &s)
{
    int n = 0;
    for (const std::string &e : v)
        n += e == s;
    return n;
}

// The application's side: answers every request with ACCEPT and, when FILL, frames in
// hardware-pool memory with their planes one after another.
struct App {
    int accept = 1;
    bool fill = true;
    size_t fill_only = SIZE_MAX;               // frames of each request given addresses
    int no_plane = 0;                          // 1: no U address given, 2: no V address
    std::mutex lock;
    std::vector<int32_t> counts;               // of every request
    std::vector<uint32_t> formats;
    std::vector<ExternalFrame> described;      // the frames as the sink described them
    std::vector<ExternalFrame *> frames;       // every frame given
    std::vector<HwBuffer *> memory;
    std::vector<const void *> shown;

    // Only once the sink is gone.
    void free_memory()
    {
        for (HwBuffer *b : memory)
            mfw_free_hw_buffer(b);
        memory.clear();
    }
    bool ours(const void *p)
    {
        for (ExternalFrame *f : frames)
            if (f == p)
                return true;
        return false;
    }

    static void on_allocate(GstElement *, gpointer arg, gpointer user)
    {
        auto *app = static_cast<App *>(user);
        auto *rec = static_cast<SinkSignalRecord *>(arg);
        auto *req = static_cast<FrameRequest *>(rec->payload);
        std::lock_guard<std::mutex> g(app->lock);
        EXPECT_EQ(rec->accepted, 0);
        EXPECT_EQ(rec->one, 1);
        app->counts.push_back(req->count);
        app->formats.push_back(req->format);
        for (int32_t i = 0; i < req->count; ++i) {
            ExternalFrame *f = req->frames[i];
            app->described.push_back(*f);
            if (app->fill && size_t(i) < app->fill_only) {
                const size_t luma = size_t(f->width) * f->height;
                uint32_t paddr = 0;
                void *vaddr = nullptr;
                HwBuffer *hw = mfw_new_hw_buffer(int(luma * 3 / 2), &paddr, &vaddr, 0);
                ASSERT_NE(hw, nullptr);
                app->memory.push_back(hw);
                f->paddr = paddr;
                f->y = static_cast<guint8 *>(vaddr);
                f->u = app->no_plane == 1 ? nullptr : f->y + luma;
                f->v = app->no_plane == 2 ? nullptr : f->y + luma + luma / 4;
            }
            app->frames.push_back(f);
        }
        rec->accepted = static_cast<guint8>(app->accept);
    }
    static void on_show(GstElement *, gpointer arg, gpointer user)
    {
        auto *app = static_cast<App *>(user);
        std::lock_guard<std::mutex> g(app->lock);
        app->shown.push_back(static_cast<SinkSignalRecord *>(arg)->payload);
    }
};

// The sink's free list, front first.
std::vector<ExternalFrame *> free_list(MfwGstISink *s)
{
    std::vector<ExternalFrame *> out;
    g_mutex_lock(&s->frames_lock);
    for (GList *l = s->free_frames.head; l; l = l->next)
        out.push_back(static_cast<ExternalFrame *>(l->data));
    g_mutex_unlock(&s->frames_lock);
    return out;
}

void set_flag(gpointer flag, GObject *)
{
    *static_cast<bool *>(flag) = true;
}

class ExtSink : public qovtest::SinkFixture {
protected:
    void SetUp() override
    {
        Env::take_errors();
        ASSERT_NO_FATAL_FAILURE(make_sink());
        g_object_weak_ref(G_OBJECT(el), set_flag, &finalized);
        g_object_set(el, "use-external-buffer", TRUE, nullptr);
        g_signal_connect(el, "allocate-video-frames", G_CALLBACK(App::on_allocate), &app);
        g_signal_connect(el, "show-video-frame", G_CALLBACK(App::on_show), &app);
    }
    void TearDown() override
    {
        qovtest::SinkFixture::TearDown();
        EXPECT_TRUE(finalized) << "the sink outlived the test";
        if (finalized)
            app.free_memory();
    }

    bool finalized = false;
    App app;
};

// ---- the request ------------------------------------------------------------------------

struct RequestCase {
    const char *name;
    const char *caps;
    int32_t crop_top_property;
    bool copy_mode;
    int32_t count, width, height, crop_left, crop_right, crop_top, crop_bottom;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class Request : public ExtSink, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Request, DescribesTheFramesAndKeepsThemInOrder)
{
    const RequestCase &c = GetParam();
    g_object_set(el, "crop-top", c.crop_top_property, nullptr);
    set_caps(c.caps);
    ASSERT_EQ(app.counts.size(), 1u);
    EXPECT_EQ(app.counts[0], c.count);
    EXPECT_EQ(app.formats[0], MXC_FMT_I420);
    EXPECT_EQ(s()->copy_mode, c.copy_mode ? 1 : 0);
    ASSERT_EQ(app.described.size(), size_t(c.count));
    for (const ExternalFrame &f : app.described) {
        EXPECT_EQ(f.owner, nullptr);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(f.crop_left, c.crop_left);
        EXPECT_EQ(f.crop_right, c.crop_right);
        EXPECT_EQ(f.crop_top, c.crop_top);
        EXPECT_EQ(f.crop_bottom, c.crop_bottom);
        EXPECT_EQ(f.paddr, 0u);
    }
    EXPECT_EQ(free_list(s()), app.frames);
    // Caps of the same parsing ask nothing more.
    set_caps(c.caps);
    EXPECT_EQ(app.counts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Request,
    ::testing::Values(
        RequestCase{"CopyMode", "video/x-raw, format=I420, width=1270, height=718", 0, true, 6, 1280, 720, 0, 10, 0, 2},
        RequestCase{"DecoderCount", "video/x-raw, format=I420, width=320, height=240, num-buffers-required=4", 0,
                    false, 4, 320, 240, 0, 0, 0, 0},
        RequestCase{"DecoderCountWithCrop",
                    "video/x-raw, format=I420, width=320, height=240, num-buffers-required=4, crop-left=8, "
                    "crop-right=6",
                    3, false, 4, 320, 240, 8, 6, 3, 0},
        RequestCase{"CopyModeCropped", "video/x-raw, format=I420, width=720, height=480, crop-left=8, crop-bottom=4",
                    3, true, 6, 768, 480, 0, 56, 0, 7}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExtSink, ARefusedRequestKeepsNothingAndEveryBufferIsRefused)
{
    for (int accept : {0, 2, 255}) {
        SCOPED_TRACE(accept);
        app.accept = accept;
        gst_element_set_state(el, GST_STATE_READY);
        size_t before = app.counts.size();
        GstBufferPool *pool = proposed_pool("video/x-raw, format=I420, width=320, height=240, num-buffers-required=4");
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(app.counts.size(), before + 1);
        EXPECT_TRUE(free_list(s()).empty());
        Env::take_errors();
        GstBuffer *b = nullptr;
        EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_ERROR);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(count_of(Env::take_errors(), ">>I_SINK: Could not allocate buffer"), 1);
        gst_element_set_state(el, GST_STATE_NULL);
    }
}

TEST_F(ExtSink, FramesWithoutAddressesAreNotKept)
{
    app.fill = false;
    set_caps("video/x-raw, format=I420, width=320, height=240, num-buffers-required=3");
    EXPECT_EQ(app.counts.size(), 1u);
    EXPECT_TRUE(free_list(s()).empty());
    EXPECT_EQ(count_of(Env::take_errors(), ">>I_SINK: 3 of 3 external frames have no address"), 1);
}

// Copy mode writes the chroma planes itself: a frame without either address is not kept.
TEST_F(ExtSink, CopyModeKeepsOnlyFramesWithBothChromaPlanes)
{
    for (int plane : {1, 2}) {
        SCOPED_TRACE(plane);
        gst_element_set_state(el, GST_STATE_READY);
        Env::take_errors();
        app.no_plane = plane;
        set_caps("video/x-raw, format=I420, width=320, height=240");
        EXPECT_TRUE(free_list(s()).empty());
        EXPECT_EQ(count_of(Env::take_errors(), ">>I_SINK: 6 of 6 external frames have no address"), 1);
        gst_element_set_state(el, GST_STATE_NULL);
    }
}

TEST_F(ExtSink, AbsurdRequestsAreNotMade)
{
    for (const char *caps : {"video/x-raw, format=I420, width=320, height=240, num-buffers-required=-1",
                             "video/x-raw, format=I420, width=320, height=240, num-buffers-required=100000",
                             "video/x-raw, format=I420, width=2147483600, height=240, num-buffers-required=2",
                             "video/x-raw, format=I420, width=320, height=240, crop-left=400"}) {
        SCOPED_TRACE(caps);
        gst_element_set_state(el, GST_STATE_READY);
        Env::take_errors();
        set_caps(caps);
        EXPECT_TRUE(app.counts.empty());
        EXPECT_EQ(Env::take_errors().size(), 1u);
        gst_element_set_state(el, GST_STATE_NULL);
    }
}

// ---- lending ----------------------------------------------------------------------------

TEST_F(ExtSink, FramesAreLentReturnedAndRefusedWhenAllAreOut)
{
    const std::string caps = "video/x-raw, format=I420, width=320, height=240, num-buffers-required=4";
    GstBufferPool *pool = proposed_pool(caps);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(app.frames.size(), 4u);
    GstBuffer *lent[4] = {};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &lent[i], nullptr), GST_FLOW_OK);
        ExternalFrame *f = app.frames[i];   // the free list is served front first
        GstBufMeta *m = gst_buffer_get_buf_meta(lent[i]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->priv, f);
        EXPECT_EQ(m->paddr, f->paddr);
        EXPECT_EQ(f->owner, s());
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(lent[i], &map, GST_MAP_WRITE));
        EXPECT_EQ(map.data, f->y);
        EXPECT_EQ(map.size, 320u * 240 * 3 / 2);
        gst_buffer_unmap(lent[i], &map);
    }
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(el), 1 + 1 + 4);   // test, pool, four frames
    EXPECT_TRUE(free_list(s()).empty());

    Env::take_errors();
    GstBuffer *none = nullptr;
    EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &none, nullptr), GST_FLOW_ERROR);
    EXPECT_EQ(count_of(Env::take_errors(), ">>I_SINK: Could not allocate buffer"), 1);

    // Returned frames go to the back of the list and are lent again.
    gst_buffer_unref(lent[2]);
    gst_buffer_unref(lent[0]);
    EXPECT_EQ(free_list(s()), (std::vector<ExternalFrame *>{app.frames[2], app.frames[0]}));
    EXPECT_EQ(app.frames[2]->owner, nullptr);
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &lent[2], nullptr), GST_FLOW_OK);
    EXPECT_EQ(gst_buffer_get_buf_meta(lent[2])->priv, app.frames[2]);
    for (GstBuffer *b : {lent[1], lent[2], lent[3]})
        gst_buffer_unref(b);
    EXPECT_EQ(free_list(s()).size(), 4u);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(el), 2);
}

TEST_F(ExtSink, FramesOfAnotherPictureSizeAreNotLent)
{
    const std::string small = "video/x-raw, format=I420, width=320, height=240, num-buffers-required=2";
    const std::string large = "video/x-raw, format=I420, width=640, height=480, num-buffers-required=2";
    const std::string tall = "video/x-raw, format=I420, width=240, height=320, num-buffers-required=2";
    ASSERT_NE(proposed_pool(small), nullptr);
    ASSERT_EQ(free_list(s()).size(), 2u);
    // Restarted with a larger picture, or one of the same bytes in another shape, and no frames
    // for it: the small ones stay unused.
    app.accept = 0;
    GstBufferPool *pool = nullptr;
    GstBuffer *b = nullptr;
    for (const std::string &other : {large, tall}) {
        SCOPED_TRACE(other);
        gst_element_set_state(el, GST_STATE_READY);
        gst_element_set_state(el, GST_STATE_NULL);
        pool = proposed_pool(other);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_ERROR);
        EXPECT_EQ(free_list(s()).size(), 2u);
    }
    // Back at the small picture, they are lent again.
    gst_element_set_state(el, GST_STATE_READY);
    gst_element_set_state(el, GST_STATE_NULL);
    pool = proposed_pool(small);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
    EXPECT_EQ(gst_buffer_get_buf_meta(b)->priv, app.frames[0]);
    gst_buffer_unref(b);
}

TEST_F(ExtSink, TheSinkOutlivesItsLentFrames)
{
    GstBufferPool *pool = proposed_pool("video/x-raw, format=I420, width=320, height=240, num-buffers-required=2");
    ASSERT_NE(pool, nullptr);
    GstBuffer *lent = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &lent, nullptr), GST_FLOW_OK);
    // A copy shares the frame's memory, not the pool: only the frame keeps the sink.
    GstBuffer *b = gst_buffer_copy(lent);
    gst_buffer_unref(lent);
    EXPECT_TRUE(free_list(s()).size() == 1);
    for (GstBufferPool *p : pools) {
        gst_buffer_pool_set_active(p, FALSE);
        gst_object_unref(p);
    }
    pools.clear();
    gst_element_set_state(el, GST_STATE_NULL);
    gst_object_unref(el);
    el = nullptr;
    EXPECT_FALSE(finalized);
    gst_buffer_unref(b);
    EXPECT_TRUE(finalized);
}

// ---- the chroma copy --------------------------------------------------------------------

struct UvCase {
    IsinkFrameGeometry dst, src;
};

TEST(ChromaCopy, MatchesAReferenceForOddCrops)
{
    const UvCase cases[] = {
        {{0, 64, 0, 32, 64, 32, 0}, {0, 64, 0, 32, 64, 32, 0}},
        {{0, 40, 0, 20, 64, 32, 0}, {8, 48, 4, 24, 64, 32, 0}},
        {{0, 41, 0, 21, 64, 32, 0}, {3, 44, 5, 26, 50, 30, 0}},     // odd source crops and width
        {{3, 40, 1, 20, 64, 32, 0}, {0, 37, 0, 19, 38, 20, 0}},     // odd destination crops
        {{5, 60, 7, 31, 66, 34, 0}, {1, 56, 3, 27, 58, 30, 0}},
    };
    for (const UvCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "dst " << c.dst.x0 << ".." << c.dst.x1 << " x " << c.dst.y0 << ".."
                                        << c.dst.y1 << " src " << c.src.x0 << ".." << c.src.x1 << " x " << c.src.y0
                                        << ".." << c.src.y1);
        const int sw = c.src.width / 2, sh = c.src.height / 2, dw = c.dst.width / 2, dh = c.dst.height / 2;
        std::vector<guint8> src(size_t(sw) * sh), dst(size_t(dw) * dh, 0xEE), want(dst);
        for (int r = 0; r < sh; ++r)
            for (int col = 0; col < sw; ++col)
                src[size_t(r) * sw + col] = guint8(r * 16 + col);
        // Chroma sample (col, r) of the picture: column x0 / 2 + col, row y0 / 2 + r of each plane.
        for (int r = 0; r < (c.dst.y1 - c.dst.y0) / 2; ++r)
            for (int col = 0; col < (c.dst.x1 - c.dst.x0) / 2; ++col)
                want[size_t(c.dst.y0 / 2 + r) * dw + c.dst.x0 / 2 + col] =
                    src[size_t(c.src.y0 / 2 + r) * sw + c.src.x0 / 2 + col];
        mfw_gst_isink_copy_frame_i420_uv(dst.data(), &c.dst, src.data(), &c.src);
        EXPECT_EQ(dst, want);
    }
}

// ---- copy mode at render ----------------------------------------------------------------

// A tight I420 picture of W x H whose bytes say where they are.
GstBuffer *i420_picture(int w, int h)
{
    GstBuffer *b = gst_buffer_new_allocate(nullptr, size_t(w) * h * 3 / 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    for (size_t i = 0; i < map.size; ++i)
        map.data[i] = guint8(i * 7 + i / 251);
    gst_buffer_unmap(b, &map);
    return b;
}

class CopyMode : public ExtSink {
protected:
    void SetUp() override
    {
        ExtSink::SetUp();
        log.open("extframes-reqlog");
        g_fb_num = 1;
        g_ipu_num = 0;
        g_object_set(el, "axis-left", 0, "axis-top", 0, "disp-width", 400, "disp-height", 200, "disp_mode", 1,
                     nullptr);
    }
    qovtest::ReqLog log;
};

TEST_F(CopyMode, RenderNotifyShowsACopyInTheNextFreeFrame)
{
    g_object_set(el, "render-notify", TRUE, nullptr);
    // Crop-left 3 and crop-top 1: an odd picture inside the decoder's frame.
    set_caps("video/x-raw, format=I420, width=202, height=100, crop-left=3, crop-top=1, crop-right=1, crop-bottom=1");
    ASSERT_EQ(app.frames.size(), 6u);
    const IsinkFrameGeometry f = s()->frame, src = s()->src;
    EXPECT_EQ(f.x1, 198);
    EXPECT_EQ(f.width, 256);
    EXPECT_EQ(f.y1, 98);
    EXPECT_EQ(f.height, 112);

    for (int i = 0; i < 2; ++i) {
        log.mark();
        GstBuffer *in = i420_picture(202, 100);
        EXPECT_EQ(render(in), GST_FLOW_OK);
        ExternalFrame *e = app.frames[size_t(i)];
        ASSERT_EQ(app.shown.size(), size_t(i) + 1);
        EXPECT_EQ(app.shown[size_t(i)], e);
        ASSERT_NE(s()->last_buffer, nullptr);
        EXPECT_EQ(gst_buffer_get_buf_meta(s()->last_buffer)->priv, e);
        EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 1);

        GstMapInfo map;
        gst_buffer_map(in, &map, GST_MAP_READ);
        for (int r = 0; r < f.y1; ++r)
            ASSERT_EQ(memcmp(e->y + size_t(r) * f.width, map.data + size_t(src.y0 + r) * src.width + src.x0, 198), 0)
                << "luma row " << r;
        const size_t luma = 202 * 100;
        std::vector<guint8> want_u(size_t(f.width / 2) * (f.height / 2)), got_u(e->u, e->u + want_u.size());
        std::vector<guint8> want_v(want_u.size()), got_v(e->v, e->v + want_v.size());
        memcpy(want_u.data(), e->u, want_u.size());
        memcpy(want_v.data(), e->v, want_v.size());
        for (int r = 0; r < f.y1 / 2; ++r)
            for (int c = 0; c < f.x1 / 2; ++c) {
                want_u[size_t(r) * (f.width / 2) + c] = map.data[luma + size_t(src.y0 / 2 + r) * 101 + src.x0 / 2 + c];
                want_v[size_t(r) * (f.width / 2) + c] =
                    map.data[luma + luma / 4 + size_t(src.y0 / 2 + r) * 101 + src.x0 / 2 + c];
            }
        gst_buffer_unmap(in, &map);
        EXPECT_EQ(got_u, want_u);
        EXPECT_EQ(got_v, want_v);
        gst_buffer_unref(in);
    }
    // The frame of the first picture came back when the second replaced it as the last buffer.
    EXPECT_EQ(free_list(s()).size(), 5u);
    EXPECT_EQ(free_list(s()).back(), app.frames[0]);
}

TEST_F(CopyMode, APictureWithoutAFreeFrameIsNotShown)
{
    g_object_set(el, "render-notify", TRUE, nullptr);
    app.accept = 0;
    set_caps("video/x-raw, format=I420, width=200, height=100");
    EXPECT_EQ(s()->copy_mode, 1);
    log.mark();
    GstBuffer *in = i420_picture(200, 100);
    EXPECT_EQ(render(in), GST_FLOW_OK);
    EXPECT_TRUE(app.shown.empty());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
    EXPECT_EQ(s()->last_buffer, nullptr);
    // A buffer shorter than the picture is not read either.
    GstBuffer *shorter = gst_buffer_new_allocate(nullptr, 100, nullptr);
    EXPECT_EQ(render(shorter), GST_FLOW_OK);
    EXPECT_TRUE(app.shown.empty());
    gst_buffer_unref(shorter);
    gst_buffer_unref(in);
}

TEST_F(CopyMode, WithoutRenderNotifyThePlainBuffersDrawNothing)
{
    GstBufferPool *pool = proposed_pool("video/x-raw, format=I420, width=200, height=100");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(s()->copy_mode, 1);
    EXPECT_EQ(app.frames.size(), 6u);
    log.mark();
    for (int i = 0; i < 3; ++i) {
        GstBuffer *b = nullptr;
        ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
        EXPECT_EQ(gst_buffer_get_buf_meta(b), nullptr);
        EXPECT_GE(gst_buffer_get_size(b), 200u * 100 * 3 / 2);
        EXPECT_EQ(render(b), GST_FLOW_OK);
        gst_buffer_unref(b);
    }
    // Nor does a decoder's own hardware frame: its picture is not in the frames' geometry.
    GstBuffer *hw = mfw_gst_isink_new_hw_buffer(s(), 200 * 100 * 3 / 2);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(render(hw), GST_FLOW_OK);
    gst_buffer_unref(hw);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
    EXPECT_TRUE(app.shown.empty());
    EXPECT_EQ(s()->last_buffer, nullptr);
    EXPECT_EQ(free_list(s()).size(), 6u);
}

// ---- behind the hardware decoder --------------------------------------------------------

// FILE through filesrc ! qtdemux ! queue ! vpudec ! mfw_isink (sync off), window at (100, 80).
struct Player {
    Player(const std::string &file, App *app, bool copy)
    {
        // Built by hand: the demuxer's pads come anew at every start.
        pipe = gst_pipeline_new(nullptr);
        GstElement *src = gst_element_factory_make("filesrc", nullptr);
        GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
        GstElement *queue = gst_element_factory_make("queue", nullptr);
        GstElement *dec = gst_element_factory_make("vpudec", "dec");
        out = gst_element_factory_make("mfw_isink", nullptr);
        gst_bin_add_many(GST_BIN(pipe), src, demux, queue, dec, out, nullptr);
        EXPECT_TRUE(gst_element_link(src, demux) && gst_element_link_many(queue, dec, out, nullptr));
        g_object_set(src, "location", file.c_str(), nullptr);
        g_object_set(out, "sync", FALSE, nullptr);
        g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad_added), queue);
        g_object_set(out, "axis-left", 100, "axis-top", 80, "disp-width", 480, "disp-height", 640, "disp_mode", 1,
                     nullptr);
        g_object_weak_ref(G_OBJECT(out), set_flag, &finalized);
        if (app) {
            g_object_set(out, "use-external-buffer", TRUE, "render-notify", TRUE, nullptr);
            g_signal_connect(out, "allocate-video-frames", G_CALLBACK(App::on_allocate), app);
            g_signal_connect(out, "show-video-frame", G_CALLBACK(App::on_show), app);
        }
        if (copy) {
            GstElement *dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
            GstPad *pad = gst_element_get_static_pad(dec, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, strip_count, nullptr, nullptr);
            gst_object_unref(pad);
            gst_object_unref(dec);
        }
    }
    ~Player()
    {
        if (pipe) {
            gst_element_set_state(pipe, GST_STATE_NULL);
            gst_object_unref(pipe);
        }
    }
    MfwGstISink *sink() const { return MFW_GST_ISINK(out); }
    // Sets STATE and waits until it is reached.
    bool to(GstState state)
    {
        if (gst_element_set_state(pipe, state) == GST_STATE_CHANGE_FAILURE)
            return false;
        return gst_element_get_state(pipe, nullptr, nullptr, 60 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    }
    bool play_to_end()
    {
        if (!to(GST_STATE_PLAYING))
            return false;
        GstBus *bus = gst_element_get_bus(pipe);
        GstMessage *m =
            gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        bool eos = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
        if (m)
            gst_message_unref(m);
        return eos;
    }
    static void on_pad_added(GstElement *, GstPad *pad, gpointer queue)
    {
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264")) {
            GstPad *sinkpad = gst_element_get_static_pad(GST_ELEMENT(queue), "sink");
            EXPECT_EQ(gst_pad_link(pad, sinkpad), GST_PAD_LINK_OK);
            gst_object_unref(sinkpad);
        }
        if (caps)
            gst_caps_unref(caps);
    }
    // The decoder's caps without "num-buffers-required": the sink copies.
    static GstPadProbeReturn strip_count(GstPad *, GstPadProbeInfo *info, gpointer)
    {
        GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS)
            return GST_PAD_PROBE_OK;
        GstCaps *caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        GstCaps *plain = gst_caps_copy(caps);
        gst_structure_remove_field(gst_caps_get_structure(plain, 0), "num-buffers-required");
        GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(plain);
        gst_caps_unref(plain);
        gst_event_unref(ev);
        return GST_PAD_PROBE_OK;
    }

    GstElement *pipe = nullptr;
    GstElement *out = nullptr;
    bool finalized = false;
};

const std::string kPortrait = std::string(QOV_MEDIA_DIR) + "/portrait.mp4";

TEST(Decoder, WritesIntoTheFramesAcrossASeekAndARestart)
{
    App app;
    {
        Player p(kPortrait, &app, false);
        ASSERT_TRUE(p.to(GST_STATE_PAUSED));
        ASSERT_EQ(app.counts.size(), 1u);
        const size_t n = size_t(app.counts[0]);
        EXPECT_GE(n, 4u);
        // The decoder registered every frame it asked for: none is free while it decodes.
        EXPECT_TRUE(free_list(p.sink()).empty());

        ASSERT_TRUE(gst_element_seek_simple(p.pipe, GST_FORMAT_TIME,
                                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 2 * GST_SECOND));
        ASSERT_TRUE(p.to(GST_STATE_PAUSED));
        EXPECT_TRUE(free_list(p.sink()).empty());
        ASSERT_TRUE(p.play_to_end());
        EXPECT_GT(app.shown.size(), 50u);
        for (const void *f : app.shown)
            ASSERT_TRUE(app.ours(f));

        // Stopped: every frame is back, once.
        ASSERT_TRUE(p.to(GST_STATE_NULL));
        std::vector<ExternalFrame *> back = free_list(p.sink());
        EXPECT_EQ(back.size(), n);
        EXPECT_EQ(std::set<ExternalFrame *>(back.begin(), back.end()).size(), n);
        for (ExternalFrame *f : back)
            EXPECT_EQ(f->owner, nullptr);

        // Played again: asked once more; the decoder takes its count from the whole list.
        app.shown.clear();
        ASSERT_TRUE(p.play_to_end());
        ASSERT_EQ(app.counts.size(), 2u);
        EXPECT_EQ(size_t(app.counts[1]), n);
        EXPECT_EQ(free_list(p.sink()).size(), n);
        EXPECT_EQ(app.shown.size(), 125u);
        for (const void *f : app.shown)
            ASSERT_TRUE(app.ours(f));
        ASSERT_TRUE(p.to(GST_STATE_NULL));
        back = free_list(p.sink());
        EXPECT_EQ(back.size(), 2 * n);
        EXPECT_EQ(std::set<ExternalFrame *>(back.begin(), back.end()).size(), 2 * n);
        gst_object_unref(p.pipe);
        p.pipe = nullptr;
        EXPECT_TRUE(p.finalized);
    }
    app.free_memory();
}

// As the engine does: preroll (or play a while), back to READY, play. The frames stay the
// decoder's across the cycle (no new request), and every picture after it is again one of the
// application's.
TEST(Decoder, KeepsToTheFramesAcrossAReadyCycle)
{
    for (bool played : {false, true}) {
        SCOPED_TRACE(played ? "played, then READY" : "prerolled, then READY");
        App app;
        {
            Player p(kPortrait, &app, false);
            // Played at its rate, so that the half second shows only some pictures.
            g_object_set(p.out, "sync", played, nullptr);
            ASSERT_TRUE(p.to(played ? GST_STATE_PLAYING : GST_STATE_PAUSED));
            if (played) {
                g_usleep(500000);
                ASSERT_TRUE(p.to(GST_STATE_PAUSED));
            }
            ASSERT_TRUE(p.to(GST_STATE_READY));
            app.shown.clear();
            ASSERT_TRUE(p.play_to_end());
            EXPECT_EQ(app.counts.size(), 1u);
            if (played)
                EXPECT_GT(app.shown.size(), 60u);   // late pictures may be dropped
            else
                EXPECT_EQ(app.shown.size(), 125u);
            size_t foreign = 0;
            for (const void *f : app.shown)
                foreign += !app.ours(f);
            EXPECT_EQ(foreign, 0u);
            ASSERT_TRUE(p.to(GST_STATE_NULL));
            EXPECT_EQ(free_list(p.sink()).size(), size_t(app.counts[0]));
        }
        app.free_memory();
    }
}

TEST(Decoder, UsesItsOwnFramesWhenTheSinkHasTooFew)
{
    for (int partial : {0, 1}) {
        SCOPED_TRACE(partial ? "two frames with addresses" : "refused");
        App app;
        app.accept = partial ? 1 : 0;
        app.fill_only = 2;
        {
            Player p(kPortrait, &app, false);
            ASSERT_TRUE(p.play_to_end());
            EXPECT_EQ(app.shown.size(), 125u);
            for (const void *f : app.shown)
                ASSERT_FALSE(app.ours(f));
            EXPECT_EQ(free_list(p.sink()).size(), partial ? 2u : 0u);
        }
        app.free_memory();
    }
}

// Frame buffer 1 as a PNG written by qovfb.
std::string snapshot(const std::string &name)
{
    const std::string png = ns_dir() + "/" + name + ".png";
    unlink(png.c_str());
    const std::string cmd = std::string(QOV_BIN_DIR) + "/qovfb --ns " + ns_name() + " 1 " + png + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(png, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sizes whose rows are no multiple of 8 bytes (widths of 2, 4 and 6 mod 8, chroma planes of an
// odd number of rows) and a small one.
const char *const kOddSizes[] = {"850x480", "852x480", "854x480", "1270x718", "1366x768", "36x22"};

std::string quad_clip(const char *size)
{
    return std::string(QOV_MEDIA_DIR) + "/quad-" + size + ".mp4";
}

// The four quadrants (red, lime; blue, yellow) of a picture of PW x PH drawn into W x H at the
// top left of PIC: the faults, empty when none. Scaling and the shared chroma rows blur two
// source pixels along each edge.
std::string check_quadrants(const qovsys::Picture &pic, int w, int h, int pw, int ph)
{
    using namespace qovsys;
    const double band = std::max(0.03, 2.0 / std::min(pw, ph));
    size_t wrong = 0;
    std::string first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double s = (x + 0.5) / w, t = (y + 0.5) / h;
            if (std::abs(s - 0.5) < band || std::abs(t - 0.5) < band)
                continue;
            const Colour want = t < 0.5 ? (s < 0.5 ? kRed : kLime) : (s < 0.5 ? kBlue : kYellow);
            const Colour got = classify(pic.at(uint32_t(x), uint32_t(y)));
            if (got != want && wrong++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + colour_name(got) + " instead of " +
                        colour_name(want);
        }
    return wrong ? std::to_string(wrong) + " wrong pixels, first " + first : "";
}

// Every size, the decoder writing into the application's frames and the sink copying into
// them: every picture shown is one of the application's frames, and the last one is right.
TEST(Decoder, PicturesOfEveryWidthAreShownFromTheApplicationsFrames)
{
    for (bool copy : {false, true}) {
        for (const char *size : kOddSizes) {
            SCOPED_TRACE(std::string(copy ? "copy mode, " : "direct, ") + size);
            int pw = 0, ph = 0;
            ASSERT_EQ(sscanf(size, "%dx%d", &pw, &ph), 2);
            App app;
            {
                Player p(quad_clip(size), &app, copy);
                g_object_set(p.out, "axis-left", 0, "axis-top", 0, "disp-width", 640, "disp-height", 360, nullptr);
                ASSERT_TRUE(p.play_to_end());
                EXPECT_EQ(p.sink()->copy_mode, copy ? 1 : 0);
                EXPECT_EQ(app.shown.size(), 50u);
                for (const void *f : app.shown)
                    ASSERT_TRUE(app.ours(f));
                const std::string name = std::string("quad-") + (copy ? "copy-" : "direct-") + size;
                ASSERT_FALSE(snapshot(name).empty());
                qovsys::Picture pic;
                ASSERT_TRUE(qovsys::read_png(ns_dir() + "/" + name + ".png", &pic));
                EXPECT_EQ(check_quadrants(pic, 640, 360, pw, ph), "");
            }
            app.free_memory();
        }
    }
}

TEST(Decoder, TheLastPictureIsTheSameWithAndWithoutExternalFrames)
{
    struct Way {
        const char *name;
        bool external, copy;
    };
    const std::string black = snapshot("black");
    std::vector<std::string> pictures;
    for (Way w : {Way{"pool", false, false}, Way{"external", true, false}, Way{"copy", true, true}}) {
        SCOPED_TRACE(w.name);
        App app;
        {
            Player p(kPortrait, w.external ? &app : nullptr, w.copy);
            ASSERT_TRUE(p.play_to_end());
            pictures.push_back(snapshot(w.name));
            if (w.external) {
                EXPECT_EQ(app.shown.size(), 125u);
                EXPECT_EQ(p.sink()->copy_mode, w.copy ? 1 : 0);
                for (const void *f : app.shown)
                    ASSERT_TRUE(app.ours(f));
            }
        }
        app.free_memory();
    }
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_FALSE(pictures[0] == black);
    EXPECT_TRUE(pictures[0] == pictures[1]) << "external frames";
    EXPECT_TRUE(pictures[0] == pictures[2]) << "copy mode";
}

// ---- the example program ----------------------------------------------------------------

struct ExampleRun {
    int status = -1;
    std::string out;
};

ExampleRun run_example(const std::string &args)
{
    ExampleRun r;
    const std::string cmd = std::string(QOV_BIN_DIR) + "/qovextframes --ns " + ns_name() + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        r.out += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Example, PlaysIntoItsFramesBothWays)
{
    for (const char *mode : {"", "--copy "}) {
        SCOPED_TRACE(mode);
        ExampleRun r = run_example(std::string(mode) + kPortrait);
        EXPECT_EQ(r.status, 0) << r.out;
        unsigned frames = 0, shown = 0, distinct = 0;
        const size_t at = r.out.find("frames=");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << "the result line starts a line of its own: " << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + at, "frames=%u shown=%u distinct=%u", &frames, &shown, &distinct), 3);
        if (*mode)
            EXPECT_EQ(frames, 6u);
        else
            EXPECT_GE(frames, 4u);
        EXPECT_GT(shown, 60u);   // played at its rate: late pictures may be dropped
        EXPECT_LE(shown, 125u);
        EXPECT_GE(distinct, 2u);
        EXPECT_LE(distinct, frames);
    }
}

TEST(Example, PlaysEveryWidthIntoItsFramesBothWays)
{
    for (const char *mode : {"", "--copy "}) {
        for (const char *size : kOddSizes) {
            SCOPED_TRACE(std::string(mode) + size);
            ExampleRun r = run_example(mode + quad_clip(size));
            EXPECT_EQ(r.status, 0) << r.out;
            unsigned frames = 0, shown = 0, distinct = 0;
            const size_t at = r.out.find("frames=");
            ASSERT_NE(at, std::string::npos) << r.out;
            ASSERT_EQ(sscanf(r.out.c_str() + at, "frames=%u shown=%u distinct=%u", &frames, &shown, &distinct), 3);
            EXPECT_GT(shown, 25u);   // played at its rate: late pictures may be dropped
            EXPECT_LE(shown, 50u);
        }
    }
}

TEST(Example, RefusesBadArgumentsAndFiles)
{
    ExampleRun help = run_example("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("frames=F shown=S distinct=D"), std::string::npos) << help.out;
    EXPECT_EQ(run_example("").status, 2);
    EXPECT_EQ(run_example("--bogus " + kPortrait).status, 2);
    EXPECT_EQ(run_example(std::string(QOV_MEDIA_DIR) + "/no-such-file.mp4").status, 1);
    ExampleRun r = run_example(std::string(QOV_MEDIA_DIR) + "/notmp4.mp4");
    EXPECT_EQ(r.status, 1) << r.out;
    for (const char *name : {"empty.mp4"}) {
        r = run_example(std::string(QOV_MEDIA_DIR) + "/" + name);
        EXPECT_EQ(r.status, 1) << name << ": " << r.out;
    }
    // Not regular files: refused before the file source could wait on them.
    const std::string fifo = ns_dir() + "/extframes.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), std::string(QOV_MEDIA_DIR)}) {
        r = run_example(path);
        EXPECT_EQ(r.status, 1) << path << ": " << r.out;
        EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
    }
    unlink(fifo.c_str());
}

} // namespace
