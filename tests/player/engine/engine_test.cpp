// Engine without a media pipeline: the next-state table, the setting bits, the operations' refusals,
// the media-file check and the video fitting.
#include <filesystem>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/host.h"
#include "platform/display/display_state.h"
#include "player/qovmf_qovplay.h"
#include "video/mfw_gst_isink.h"
#include "video/mfw_gst_isink_output.h"

namespace {

std::string tmpdir()
{
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "qovengine-XXXXXX").string();
        return std::string(mkdtemp(t.data()));
    }();
    return dir;
}

// A directory in NAME must exist already, because the stream creates only the file.
std::string touch(const std::string &name)
{
    std::string p = tmpdir() + "/" + name;
    std::ofstream(p).put('x');
    return p;
}

// Stopped engine with the defaults, no pipeline, no end pending.
void reset_engine()
{
    // The engine accepts one initialisation per process, so its result is kept and checked again
    // at each reset.
    static int init = _QOVMF_Init(nullptr);
    ASSERT_EQ(init, QOVMF_OK);
    qovmf_player *p = &g_qovmf_player;
    pthread_mutex_lock(&p->lock);
    (void)qovmf_clean_gst_obj(p, &p->gst_obj);
    p->status = QOVMF_STATUS_STOP;
    p->pending_end = QOVMF_END_NONE;
    // Bit 1 stands for the file and bit 2 for the area, in dirty as in complete. Both are to be
    // applied at the next build, but only the area counts as given.
    p->dirty = 3;
    p->complete = 2;
    p->area = qovmf_display_area{{0, 0, 1280, 800}, 0, 0};
    // A duration left by an earlier test would change which positions QOVMF_PlayAt accepts.
    p->duration = 0;
    p->rate = 0;
    pthread_mutex_unlock(&p->lock);
}

// Gives the settings still to be made, the reverse of the complete bits: complete = 2 gives 1 (the
// file), complete = 0 gives 3.
int32_t missing()
{
    uint8_t state;
    int32_t m;
    QOVMF_GetPlayerStatus(&state, &m);
    return m;
}

// Gives the state as a client sees it, which can differ from p->status: while an end is pending
// this is already STOP.
uint8_t state()
{
    uint8_t s;
    int32_t m;
    QOVMF_GetPlayerStatus(&s, &m);
    return s;
}

class PlayerEngine : public ::testing::Test {
protected:
    // If the assertion in reset_engine fails, googletest does not run the test body.
    void SetUp() override { reset_engine(); }
};

} // namespace

// ---- next-state table ------------------------------------------------------------------------

// Rows: status 0..5; columns: request 0..11. The next status, 0 for a refusal; R marks the
// entries that need the readiness check.
constexpr int R = 0x100;
constexpr int STOP = QOVMF_STATUS_STOP, PLAY = QOVMF_STATUS_PLAY, PAUSE = QOVMF_STATUS_PAUSE,
              FAST = QOVMF_STATUS_FAST, TERMINATED = QOVMF_STATUS_TERMINATED;
constexpr int kNextState[6][12] = {
    //            INIT  FILE  PLAY    AT      STOP  PAUSE    FAST    TERM        AREA  GET_AREA  TIME     TOTAL
    /* UNINIT */ {STOP, 0,    0,      0,      0,    0,       0,      0,          0,    0,        0,       0},
    /* STOP   */ {0,    STOP, PLAY|R, PLAY|R, STOP, 0,       0,      TERMINATED, STOP, STOP|R,   0,       STOP|R},
    /* PLAY   */ {0,    0,    0,      0,      STOP, PAUSE|R, FAST|R, 0,          0,    PLAY|R,   PLAY|R,  PLAY|R},
    /* PAUSE  */ {0,    0,    PLAY|R, PLAY|R, STOP, PAUSE|R, FAST|R, 0,          0,    PAUSE|R,  PAUSE|R, PAUSE|R},
    /* FAST   */ {0,    0,    PLAY|R, 0,      STOP, PAUSE|R, FAST|R, 0,          0,    FAST|R,   FAST|R,  FAST|R},
    /* TERM   */ {0,    0,    0,      0,      0,    0,       0,      0,          0,    0,        0,       0},
};

TEST_F(PlayerEngine, NextStateTableWithAndWithoutSettings)
{
    qovmf_player *p = &g_qovmf_player;
    pthread_mutex_lock(&p->lock);
    for (uint32_t complete : {3u, 2u, 1u, 0u}) {
        for (int st = 0; st < 6; st++) {
            for (int req = 0; req < 12; req++) {
                const int cell = kNextState[st][req];
                const bool ready = cell & R;
                const int expect = ready && complete != 3 ? 0 : cell & ~R;
                p->status = (uint8_t)st;
                p->complete = complete;
                p->dirty = 0;
                EXPECT_EQ(qovmf_get_next_qovplay_status(p, req), expect)
                    << "status " << st << " request " << req << " complete " << complete;
                EXPECT_EQ(p->status, st) << "the table never stores the state";
            }
            p->status = (uint8_t)st;
            EXPECT_EQ(qovmf_get_next_qovplay_status(p, 12), 0);
            EXPECT_EQ(qovmf_get_next_qovplay_status(p, -1), 0);
        }
        p->status = 6;
        p->complete = complete;
        for (int req = 0; req < 12; req++)
            EXPECT_EQ(qovmf_get_next_qovplay_status(p, req), 0);
    }
    p->status = QOVMF_STATUS_STOP;
    p->complete = 2;
    pthread_mutex_unlock(&p->lock);
}

// A play request with a dirty file has to build the pipeline first. When that fails the request is
// refused, no pipeline or bus watch is left over, and the dirty bit stays set so that a later
// request builds again.
TEST_F(PlayerEngine, FailedRebuildRefusesAndKeepsDirty)
{
    qovmf_player *p = &g_qovmf_player;
    pthread_mutex_lock(&p->lock);
    // Written straight into the player because QOVMF_SetVideoFile would turn down a file that does
    // not exist.
    std::snprintf(p->file_path, sizeof p->file_path, "%s", "/nonexistent/qov/none.m4a");
    p->media = QOVMF_MEDIA_AUDIO;
    p->complete = 3;
    p->dirty = 1;
    EXPECT_EQ(qovmf_get_next_qovplay_status(p, QOVMF_REQ_PLAY), 0);
    EXPECT_EQ(p->dirty, 1u);
    EXPECT_EQ(p->gst_obj.pipeline, nullptr);
    EXPECT_EQ(p->gst_obj.bus_watch_id, 0u);
    pthread_mutex_unlock(&p->lock);
    usleep(300000);   // an error the failed preroll posted may still reach the handler
}

// ---- setting bits ------------------------------------------------------------------------------

TEST_F(PlayerEngine, SettingBitsFollowFileAreaAndConsumedEnds)
{
    qovmf_player *p = &g_qovmf_player;
    const std::string good = touch("good.mp4");
    EXPECT_EQ(state(), QOVMF_STATUS_STOP);
    EXPECT_EQ(missing(), 1);
    EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_STATE);

    struct Step {
        const char *what;
        int (*op)(const std::string &);
        int result;
        int32_t missing;
        uint32_t dirty;
    };
    const Step steps[] = {
        {"accepted file", [](const std::string &g) { return QOVMF_SetVideoFile(g.c_str()); }, QOVMF_OK, 0, 3},
        {"rejected file withdraws the previous one",
         [](const std::string &) { return QOVMF_SetVideoFile("/nonexistent.mp4"); }, QOVMF_ERR_PARAM, 1, 3},
        {"file again", [](const std::string &g) { return QOVMF_SetVideoFile(g.c_str()); }, QOVMF_OK, 0, 3},
        {"rejected area changes nothing, after a build that left nothing dirty",
         [](const std::string &) {
             g_qovmf_player.dirty = 0;
             return QOVMF_SetDisplayArea(0, 0, 63, 800, 0, 0);
         },
         QOVMF_ERR_PARAM, 0, 0},
        {"same area again is a change",
         [](const std::string &) { return QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0); }, QOVMF_OK, 0, 2},
        {"consumed end of stream keeps both",
         [](const std::string &) {
             g_qovmf_player.dirty = 0;
             g_qovmf_player.status = QOVMF_STATUS_PAUSE;
             g_qovmf_player.pending_end = QOVMF_END_EOS;
             int32_t s;
             return QOVMF_GetTotalPlayTime(&s);
         },
         QOVMF_OK, 0, 0},
        {"consumed error costs both settings",
         [](const std::string &) {
             g_qovmf_player.pending_end = QOVMF_END_ERROR;
             return QOVMF_SetDisplayArea(10, 10, 640, 480, 0, 0);
         },
         QOVMF_OK, 1, 3},
        {"stop while stopped drops a pending error without the settings",
         [](const std::string &g) {
             QOVMF_SetVideoFile(g.c_str());
             g_qovmf_player.pending_end = QOVMF_END_ERROR;
             return QOVMF_Stop();
         },
         QOVMF_OK, 0, 3},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.op(good), s.result) << s.what;
        EXPECT_EQ(missing(), s.missing) << s.what;
        EXPECT_EQ(p->dirty, s.dirty) << s.what;
        EXPECT_EQ(p->pending_end, QOVMF_END_NONE) << s.what;
        EXPECT_EQ(p->status, QOVMF_STATUS_STOP) << s.what;
    }
    EXPECT_EQ(p->area.rect.width, 640) << "the area stays as given";
}

TEST_F(PlayerEngine, PendingEndIsReportedAsStoppedBeforeItIsConsumed)
{
    qovmf_player *p = &g_qovmf_player;
    p->status = QOVMF_STATUS_PLAY;
    p->pending_end = QOVMF_END_EOS;
    EXPECT_EQ(state(), QOVMF_STATUS_STOP);
    EXPECT_EQ(p->status, QOVMF_STATUS_PLAY);
    EXPECT_EQ(p->pending_end, QOVMF_END_EOS);
    // A stop without a pipeline has nothing to bring to READY and stops; a pending error still
    // costs both settings.
    p->pending_end = QOVMF_END_ERROR;
    p->complete = 3;
    EXPECT_EQ(QOVMF_Stop(), QOVMF_OK);
    EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
    EXPECT_EQ(p->pending_end, QOVMF_END_NONE);
    EXPECT_EQ(missing(), 3);
}

// ---- operations without a pipeline -------------------------------------------------------------

TEST_F(PlayerEngine, RefusalsAndBadArguments)
{
    // SetUp has already initialised the engine, so both forms of initialisation must be refused.
    EXPECT_EQ(_QOVMF_Init(nullptr), QOVMF_ERR_STATE);
    EXPECT_EQ(QOVMF_Init(), QOVMF_ERR_STATE);
    EXPECT_EQ(state(), QOVMF_STATUS_STOP);

    // An arbitrary value that must survive, showing that a refused query does not write its
    // output.
    int32_t sec = 77;
    EXPECT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_ERR_STATE);
    EXPECT_EQ(sec, 77);
    EXPECT_EQ(QOVMF_FastFoward(2), QOVMF_ERR_STATE);
    // These are refused for their value although the engine is stopped, so the rate is checked
    // before the state. The valid rate 2 above gets as far as the state error.
    for (int r : {3, 0, -2, 16, 1})
        EXPECT_EQ(QOVMF_FastFoward(r), QOVMF_ERR_PARAM) << r;
    for (int r : {0, -3, 2, -16, -1})
        EXPECT_EQ(QOVMF_FastRewind(r), QOVMF_ERR_PARAM) << r;
    EXPECT_EQ(QOVMF_Pause(), QOVMF_ERR_STATE);

    // Play-at checks its position against the duration read at the last build.
    qovmf_player *p = &g_qovmf_player;
    p->complete = 3;
    p->dirty = 0;
    // With 10 seconds the valid positions are 0 to 9, so 10 itself is refused. With a duration of
    // 0 not even position 0 is valid.
    p->duration = 10 * GST_SECOND;
    EXPECT_EQ(QOVMF_PlayAt(-1), QOVMF_ERR_PARAM);
    EXPECT_EQ(QOVMF_PlayAt(10), QOVMF_ERR_PARAM);
    p->duration = 0;
    EXPECT_EQ(QOVMF_PlayAt(0), QOVMF_ERR_PARAM);
    EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
    // Nothing to rebuild and no pipeline: the play itself fails.
    EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_FAILED);
    EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
}

// A pipeline whose every state change but the one to NULL fails.
GstElement *refusing_pipeline()
{
    static GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(GstElementClass);
        info.instance_size = sizeof(GstElement);
        info.class_init = [](gpointer klass, gpointer) {
            GST_ELEMENT_CLASS(klass)->change_state = [](GstElement *, GstStateChange change) {
                return GST_STATE_TRANSITION_NEXT(change) == GST_STATE_NULL ? GST_STATE_CHANGE_SUCCESS
                                                                           : GST_STATE_CHANGE_FAILURE;
            };
        };
        return g_type_register_static(GST_TYPE_ELEMENT, "QovEngineTestRefusing", &info, GTypeFlags(0));
    }();
    GstElement *pipeline = gst_pipeline_new("refusing");
    gst_bin_add(GST_BIN(pipeline), GST_ELEMENT(g_object_new(type, nullptr)));
    return pipeline;
}

// A failed request stores no state; when the stop after it fails as well (the pipeline does not
// reach READY), the engine stays in the state it was in before the request.
TEST_F(PlayerEngine, FailedRequestWhoseStopFailsKeepsTheState)
{
    struct Case {
        const char *what;
        uint8_t from;
        int (*op)();
    };
    const Case cases[] = {
        {"play while paused", QOVMF_STATUS_PAUSE, [] { return QOVMF_Play(); }},
        {"play-at while paused", QOVMF_STATUS_PAUSE, [] { return QOVMF_PlayAt(1); }},
        {"pause while playing", QOVMF_STATUS_PLAY, [] { return QOVMF_Pause(); }},
        {"fast forward while playing", QOVMF_STATUS_PLAY, [] { return QOVMF_FastFoward(2); }},
        {"rewind while paused", QOVMF_STATUS_PAUSE, [] { return QOVMF_FastRewind(-4); }},
    };
    qovmf_player *p = &g_qovmf_player;
    for (const Case &c : cases) {
        reset_engine();
        pthread_mutex_lock(&p->lock);
        p->gst_obj.pipeline = refusing_pipeline();
        p->status = c.from;
        p->complete = 3;
        p->dirty = 0;
        p->duration = 10 * GST_SECOND;
        pthread_mutex_unlock(&p->lock);
        EXPECT_EQ(c.op(), QOVMF_ERR_FAILED) << c.what;
        EXPECT_EQ(p->status, c.from) << c.what;
    }
    reset_engine();
}

TEST_F(PlayerEngine, DisplayAreaValidation)
{
    struct Case {
        int32_t x, y, w, h, rot, fit;
        int result;
    };
    // Walks along the limits: width 64 to 1280, height 8 to 800, and the area must end inside
    // 1280x800. 1216 + 64 = 1280 just fits, while 641 + 640 = 1281 does not. The huge values would
    // overflow a signed 32-bit sum and must be refused all the same.
    const Case cases[] = {
        {0, 0, 1280, 800, 0, 0, QOVMF_OK},       {1216, 792, 64, 8, 270, 1, QOVMF_OK},
        {0, 0, 63, 800, 0, 0, QOVMF_ERR_PARAM},  {0, 0, 1281, 800, 0, 0, QOVMF_ERR_PARAM},
        {0, 0, 640, 7, 0, 0, QOVMF_ERR_PARAM},   {0, 0, 640, 801, 0, 0, QOVMF_ERR_PARAM},
        {641, 0, 640, 480, 0, 0, QOVMF_ERR_PARAM}, {0, 321, 640, 480, 0, 0, QOVMF_ERR_PARAM},
        {-1, 0, 640, 480, 0, 0, QOVMF_ERR_PARAM}, {0, -1, 640, 480, 0, 0, QOVMF_ERR_PARAM},
        {0, 0, 640, 480, 0, 2, QOVMF_ERR_PARAM}, {0, 0, 640, 480, 45, 0, QOVMF_ERR_PARAM},
        {0, 0, 640, 480, -90, 0, QOVMF_ERR_PARAM}, {0x7fffffff, 0, 640, 480, 0, 0, QOVMF_ERR_PARAM},
        {1000, 0, 0x7fffff00, 480, 0, 0, QOVMF_ERR_PARAM},
        {100, 50, 640, 480, 90, 1, QOVMF_OK},
    };
    qovmf_player *p = &g_qovmf_player;
    for (const Case &c : cases) {
        qovmf_display_area before = p->area;
        // Cleared each time, so the bit found afterwards comes from this call.
        p->dirty = 0;
        EXPECT_EQ(QOVMF_SetDisplayArea(c.x, c.y, c.w, c.h, c.rot, c.fit), c.result)
            << c.x << "," << c.y << " " << c.w << "x" << c.h << " rot " << c.rot << " fit " << c.fit;
        if (c.result == QOVMF_OK) {
            EXPECT_EQ(p->area.rect.x, c.x);
            EXPECT_EQ(p->area.rect.height, c.h);
            EXPECT_EQ(p->area.rotate, c.rot);
            EXPECT_EQ(p->area.auto_fit, c.fit);
            EXPECT_EQ(p->dirty, 2u);
        } else {
            // Compares the whole structure, because a refused call must not store even the values
            // that were valid.
            EXPECT_EQ(std::memcmp(&before, &p->area, sizeof before), 0);
            EXPECT_EQ(p->dirty, 0u);
        }
    }
    p->status = QOVMF_STATUS_PLAY;
    EXPECT_EQ(QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), QOVMF_ERR_STATE);
    // The file exists and has an accepted name, so only the state can be the reason for the
    // refusal.
    EXPECT_EQ(QOVMF_SetVideoFile(touch("x.mp4").c_str()), QOVMF_ERR_STATE);
    EXPECT_EQ(p->status, QOVMF_STATUS_PLAY) << "set-file and set-area do not stop";
}

TEST_F(PlayerEngine, QueriesSettingMaskAndOutputSelection)
{
    struct Mask {
        int32_t mask;
        uint8_t bit;
        int expect;
    };
    for (Mask m : {Mask{3, 1, 2}, Mask{3, 0, 1}, Mask{1, 1, 0}, Mask{3, 32, 0}, Mask{3, 255, 0},
                   Mask{-1, 31, INT32_MIN}})
        EXPECT_EQ(QOVMF_IsSettingIncomplete(m.mask, m.bit), m.expect) << m.mask << " bit " << (int)m.bit;

    qovmf_player *p = &g_qovmf_player;
    p->complete = 3;
    p->dirty = 0;
    for (auto [ns, sec] : {std::pair<int64_t, int32_t>{500000000, 0}, {59900000000LL, 59}, {60 * GST_SECOND, 60}}) {
        p->duration = ns;
        int32_t s = -1;
        EXPECT_EQ(QOVMF_GetTotalPlayTime(&s), QOVMF_OK);
        EXPECT_EQ(s, sec);
    }
    qovmf_rect r{-1, -1, -1, -1};
    p->resized = qovmf_rect{8, 16, 320, 240};
    EXPECT_EQ(QOVMF_GetResizedArea(&r), QOVMF_OK);
    EXPECT_EQ(r.x, 8);
    EXPECT_EQ(r.width, 320);

}

// The output selection reaches the display sink at its next frame: drawn into frame buffer 3
// by the second IPU.
TEST_F(PlayerEngine, OutputSelectionTakesEffectAtTheNextFrame)
{
    std::string log = tmpdir() + "/reqlog-output";
    unlink(log.c_str());
    qovhost::reqlog_enable(log.c_str());
    GstElement *sink = gst_element_factory_make("mfw_isink", nullptr);
    ASSERT_NE(sink, nullptr);
    gst_object_ref_sink(sink);
    GstCaps *caps = gst_caps_from_string("video/x-raw, format=NV12, width=64, height=8");
    EXPECT_TRUE(GST_BASE_SINK_GET_CLASS(sink)->set_caps(GST_BASE_SINK(sink), caps));
    gst_caps_unref(caps);
    g_object_set(sink, "axis-left", 0, "axis-top", 0, "disp-width", 64, "disp-height", 8, "disp_mode", 1, nullptr);

    int fd = open("/dev/fbd", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t addr = 0;
    ASSERT_EQ(ioctl(fd, MXC_FB_REQ_GET_ADDR, &addr), 0);
    FbVarScreenInfo var{};
    ASSERT_EQ(ioctl(fd, MXC_FB_REQ_GET_VAR, &var), 0);
    close(fd);
    auto *fb = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    for (uint32_t row = 0; row < 8; row++)
        memset(fb + size_t(row) * var.xres * 3, 0, 64 * 3);

    QOVMF_SetFrameBuffer(3);
    QOVMF_SetIPU(1);
    GstBuffer *frame = gst_buffer_new_allocate(nullptr, 64 * 8 * 3 / 2, nullptr);
    gst_buffer_memset(frame, 0, 235, 64 * 8);            // white: full luma,
    gst_buffer_memset(frame, 64 * 8, 128, 64 * 8 / 2);   // neutral chroma
    EXPECT_EQ(mfw_gst_isink_show_frame(GST_BASE_SINK(sink), frame), GST_FLOW_OK);
    gst_buffer_unref(frame);
    QOVMF_SetFrameBuffer(1);
    QOVMF_SetIPU(0);
    g_object_set(sink, "disp_mode", 0, nullptr);

    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("mxc_ipub 0x490055 "), std::string::npos) << all;
    EXPECT_EQ(all.find("mxc_ipua 0x490055 "), std::string::npos) << all;
    const uint8_t *px = fb + (size_t(4) * var.xres + 10) * 3;
    EXPECT_GT(px[0] + px[1] + px[2], 3 * 170) << "the picture is in frame buffer 3";
    gst_element_set_state(sink, GST_STATE_READY);   // a close clears the drawing state
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
}

TEST_F(PlayerEngine, TerminateWithAndWithoutTheDevice)
{
    std::string log = tmpdir() + "/reqlog";
    qovhost::reqlog_enable(log.c_str());
    // Makes opening the device fail for the first terminate, which must still succeed and leave
    // the engine stopped.
    qovhost::fault_set("mxc_ipu", qovhost::Fault::Open, 0, 1);
    EXPECT_EQ(QOVMF_Terminate(), QOVMF_OK);
    EXPECT_EQ(state(), QOVMF_STATUS_STOP);
    qovhost::fault_clear();

    EXPECT_EQ(QOVMF_Terminate(), QOVMF_OK);
    int fd = open("/dev/mxc_ipu", O_RDWR);
    if (fd < 0)
        GTEST_SKIP() << "the simulated /dev/mxc_ipu is not in the tree yet";
    close(fd);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("mxc_ipu 0x490008"), std::string::npos) << all;
    // Searches again just past the first match. Finding nothing proves that a single request was
    // logged, the one from the second terminate.
    EXPECT_EQ(all.find("490008", all.find("490008") + 1), std::string::npos) << "one request while the open failed";
}

// ---- media-file check --------------------------------------------------------------------------

TEST_F(PlayerEngine, MediaFileCheck)
{
    const std::string dir = tmpdir();
    // The last dot of v1.0/file lies in the directory name, so what follows it must not be taken
    // for a known extension.
    mkdir((dir + "/v1.0").c_str(), 0755);
    touch("v1.0/file");
    touch("clip.MP4");
    touch("clip.mp4.bak");
    touch("noext");
    touch("tone.m4a");
    std::ofstream(dir + "/empty.mp4");
    // The name exists but its target does not, so it must be refused like a missing file.
    symlink((dir + "/gone").c_str(), (dir + "/dangling.mp4").c_str());
    // 255 and 256 characters
    std::string base = dir + "/";
    // The padding brings the whole path to the wanted length: with a base of 22 characters, 229
    // letters and the 4 of ".m4a" make 255, the longest path accepted.
    std::string name255 = base + std::string(255 - base.size() - 4, 'a') + ".m4a";
    std::string name256 = base + std::string(256 - base.size() - 4, 'b') + ".m4a";
    std::ofstream(name255).put('x');
    std::ofstream(name256).put('x');
    ASSERT_EQ(name255.size(), 255u);

    struct Case {
        std::string path;
        bool accepted;
        // The kind expected in p->media, which is set from the name even when the file is then
        // refused, as for missing.mp4. -1 means it is not checked.
        int media;
    };
    const Case cases[] = {
        {dir + "/empty.mp4", true, QOVMF_MEDIA_VIDEO},
        {dir + "/tone.m4a", true, QOVMF_MEDIA_AUDIO},
        {dir + "/clip.MP4", false, QOVMF_MEDIA_NONE},
        {dir + "/clip.mp4.bak", false, QOVMF_MEDIA_NONE},
        {dir + "/noext", false, -1},
        {dir + "/v1.0/file", false, QOVMF_MEDIA_NONE},
        {dir + "/missing.mp4", false, QOVMF_MEDIA_VIDEO},
        {dir + "/dangling.mp4", false, QOVMF_MEDIA_VIDEO},
        {"", false, -1},
        {name255, true, QOVMF_MEDIA_AUDIO},
        {name256, false, QOVMF_MEDIA_AUDIO},
    };
    qovmf_player *p = &g_qovmf_player;
    for (const Case &c : cases) {
        // Marker values: an accepted file must clear the duration, and an accepted video the
        // picture width too. The area gives resized something recognisable to take over.
        p->duration = 123;
        p->area.rect = qovmf_rect{10, 20, 640, 480};
        p->resized = qovmf_rect{};
        p->video_width = 99;
        int r = QOVMF_SetVideoFile(c.path.c_str());
        EXPECT_EQ(r, c.accepted ? QOVMF_OK : QOVMF_ERR_PARAM) << c.path;
        EXPECT_EQ(missing() & 1, c.accepted ? 0 : 1) << c.path;
        // A refused file also marks the setting dirty, since it withdraws the one before it.
        EXPECT_TRUE(p->dirty & 1) << c.path;
        if (c.media >= 0) {
            EXPECT_EQ(p->media, c.media) << c.path;
        }
        if (c.accepted) {
            EXPECT_STREQ(p->file_path, c.path.c_str());
            EXPECT_EQ(p->duration, 0);
            if (c.media == QOVMF_MEDIA_VIDEO) {
                EXPECT_EQ(p->resized.width, 640) << "the requested area until the picture size is known";
                EXPECT_EQ(p->video_width, 0);
            } else {
                EXPECT_EQ(p->resized.width, 0);
            }
        }
        EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
    }
}

// ---- fitting -----------------------------------------------------------------------------------

TEST(PlayerFitting, ExamplesAfterAlignment)
{
    struct Case {
        qovmf_display_area area;
        int32_t vw, vh;
        qovmf_rect out;
    };
    // The picture is shrunk to fit and centred; the seventh value, when 1, lets it grow as well.
    // At 90 or 270 degrees its sides swap first: 1280x720 counts as 720x1280, which at height 800
    // is 450 wide with x = 415, and alignment gives 448 and 408. A 0x0 picture ends as an empty
    // rectangle at the centre.
    const Case cases[] = {
        {{{0, 0, 1280, 800}, 0, 0}, 1920, 1080, {0, 40, 1280, 720}},
        {{{100, 50, 640, 480}, 0, 0}, 320, 240, {256, 170, 320, 240}},
        {{{100, 50, 640, 480}, 0, 1}, 320, 240, {96, 50, 640, 480}},
        {{{10, 10, 700, 300}, 0, 0}, 1280, 720, {88, 10, 528, 300}},
        {{{0, 0, 1280, 800}, 0, 0}, 640, 800, {320, 0, 640, 800}},
        {{{0, 0, 1280, 800}, 0, 1}, 720, 480, {40, 0, 1200, 800}},
        {{{0, 0, 1280, 800}, 90, 0}, 1280, 720, {408, 0, 448, 800}},
        {{{0, 0, 800, 600}, 270, 0}, 1920, 1080, {224, 0, 336, 600}},
        {{{0, 0, 1280, 800}, 180, 0}, 1920, 1080, {0, 40, 1280, 720}},
        {{{13, 20, 320, 240}, 0, 0}, 320, 240, {8, 20, 320, 240}},
        {{{13, 20, 320, 240}, 0, 1}, 320, 240, {8, 20, 320, 240}},
        {{{0, 0, 1280, 800}, 90, 0}, 240, 320, {480, 280, 320, 240}},
        {{{0, 0, 1280, 800}, 0, 1}, 0, 0, {640, 400, 0, 0}},
    };
    g_rect = nullptr;
    for (const Case &c : cases) {
        qovmf_display_area area = c.area;
        // Starting from -1 shows that the function writes all four fields.
        qovmf_rect out{-1, -1, -1, -1};
        qovmf_calc_resized_area(&area, &out, c.vw, c.vh);
        EXPECT_EQ(g_rect, &area);
        EXPECT_EQ(out.x, c.out.x) << c.vw << "x" << c.vh << " in " << c.area.rect.width << "x" << c.area.rect.height;
        EXPECT_EQ(out.y, c.out.y) << c.vw << "x" << c.vh;
        EXPECT_EQ(out.width, c.out.width) << c.vw << "x" << c.vh;
        EXPECT_EQ(out.height, c.out.height) << c.vw << "x" << c.vh;
    }
    // The function stored a pointer to the loop's local area, which no longer exists here.
    g_rect = nullptr;

    // The fitting rule before the alignment.
    qovmf_rect area{10, 10, 700, 300}, out{};
    // 300 / 720 of 1280 is 533, and x is 10 + (700 - 533) / 2 = 93. The same case in the table
    // above shows 528 and 88 after alignment.
    _qovmf_calc_resized_real(&area, &out, 1280, 720, 0);
    EXPECT_EQ(out.width, 533);
    EXPECT_EQ(out.x, 93);
    qovmf_gst_obj none{};
    EXPECT_EQ(qovmf_gst_notify_display_area(&none, &out, 45), 0);
    EXPECT_EQ(qovmf_gst_notify_display_area(&none, &out, 90), 1);
}

TEST(PlayerFitting, AreaRequestGoesToTheDevice)
{
    int fd = open("/dev/mxc_ipu", O_RDWR);
    if (fd < 0)
        GTEST_SKIP() << "the simulated /dev/mxc_ipu is not in the tree yet";
    close(fd);
    std::string log = tmpdir() + "/reqlog-area";
    qovhost::reqlog_enable(log.c_str());
    qovdisplay::DisplayShared *ipu = qovdisplay::shared();
    ASSERT_NE(ipu, nullptr);
    // The requested rectangle, not the fitted one; the device keeps the last area it got.
    for (qovmf_rect r : {qovmf_rect{100, 50, 640, 480}, qovmf_rect{24, 16, 1200, 720}}) {
        uint32_t before;
        {
            qovdisplay::Lock l(ipu);
            before = ipu->area_requests;
        }
        qovmf_display_area area{r, 90, 1};
        qovmf_rect out{};
        qovmf_calc_resized_area(&area, &out, 320, 240);
        qovdisplay::Lock l(ipu);
        EXPECT_EQ(ipu->area_requests, before + 1);
        EXPECT_EQ(ipu->area.x, r.x);
        EXPECT_EQ(ipu->area.y, r.y);
        EXPECT_EQ(ipu->area.width, r.width);
        EXPECT_EQ(ipu->area.height, r.height);
    }
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("mxc_ipu 0x490007"), std::string::npos) << all;
}

// A released pipeline whose last reference is held elsewhere (a bus message being dispatched,
// whose handler may wait for the engine lock) is not waited for: the release returns at once and
// the pipeline goes when its holder lets go.
TEST(PlayerRelease, DoesNotWaitForAPipelineHeldElsewhere)
{
    reset_engine();
    qovmf_player *p = &g_qovmf_player;
    GstElement *pipeline = gst_pipeline_new("held");
    ASSERT_NE(pipeline, nullptr);
    static std::atomic<bool> finalised;
    finalised = false;
    g_object_weak_ref(G_OBJECT(pipeline), [](gpointer, GObject *) { finalised = true; }, nullptr);
    gst_object_ref(pipeline);
    std::thread holder([pipeline] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gst_object_unref(pipeline);
    });
    auto t0 = std::chrono::steady_clock::now();
    p->gst_obj.pipeline = pipeline;
    qovmf_gst_obj_unref_elements(&p->gst_obj);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(finalised) << "still held";
    EXPECT_LT(waited, std::chrono::milliseconds(200));
    EXPECT_EQ(p->gst_obj.pipeline, nullptr);
    holder.join();
    EXPECT_TRUE(finalised);
}
