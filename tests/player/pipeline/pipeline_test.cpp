// The engine over real pipelines: build, preroll, play, pause, seek, stop, terminate, fitting
// on the demuxer's pads, end of stream and errors from the bus.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/host.h"
#include "tests/player/common/engine.h"

using namespace qovtest;
using namespace std::chrono_literals;

namespace {

// The tests drive the one process-wide player through its QOVMF calls and compare the return codes
// with the player's own fields, the GStreamer state and the settings recorded at the sink. A file
// and an area are stored first; the pipeline is built by the first request that needs it,
// prerolled, and left in READY until a start. An end of stream or an error is kept in pending_end
// and takes effect at the next request. As all of this lives in one global, every test is wrapped
// in engine_reset, and fields forced by hand are put back.
class PlayerPipeline : public ::testing::Test {
protected:
    void SetUp() override { engine_reset(); }
    void TearDown() override { engine_reset(); }
};

} // namespace

TEST_F(PlayerPipeline, PlaysVideoAndAudioFiles)
{
    struct Case {
        const char *file;
        bool video;
    };
    for (Case c : {Case{"clip10.mp4", true}, Case{"tone.m4a", false}}) {
        SCOPED_TRACE(c.file);
        QOV_NEED_ELEMENTS(c.video);
        qovmf_player *p = &g_qovmf_player;
        ASSERT_EQ(QOVMF_SetVideoFile(media(c.file).c_str()), QOVMF_OK);
        ASSERT_EQ(QOVMF_SetDisplayArea(100, 50, 640, 480, 90, 0), QOVMF_OK);
        p->resized = qovmf_rect{1, 2, 3, 4};   // what an audio file leaves alone

        int32_t total = -1;
        ASSERT_EQ(QOVMF_GetTotalPlayTime(&total), QOVMF_OK);   // builds and prerolls
        EXPECT_EQ(total, 10);
        EXPECT_EQ(p->dirty, 0u);
        EXPECT_EQ(pipeline_state(), GST_STATE_READY);
        EXPECT_EQ(p->gst_obj.video_output != nullptr, c.video);
        EXPECT_EQ(p->gst_obj.vpu_decoder != nullptr, c.video);
        EXPECT_TRUE(bool_prop(p->gst_obj.audio_volume, "mute"));
        qovmf_rect r{};
        ASSERT_EQ(QOVMF_GetResizedArea(&r), QOVMF_OK);
        if (c.video) {
            // 320x240 turned a quarter: 240x320, native in 640x480, centred and aligned.
            EXPECT_EQ(r.x, 296);
            EXPECT_EQ(r.y, 130);
            EXPECT_EQ(r.width, 240);
            EXPECT_EQ(r.height, 320);
            EXPECT_EQ(p->video_width, 320);
            EXPECT_EQ(g_rect, &p->area);
            // The window and rotation code reach the sink, in this order, before any frame.
            const std::vector<std::pair<std::string, int>> window = {
                {"axis-left", 296}, {"axis-top", 130}, {"disp-width", 240}, {"disp-height", 320}, {"rotation", 4}};
            EXPECT_EQ(sink_sets(), window);
            EXPECT_EQ(int_prop(p->gst_obj.video_queue, "leaky"), 2);
        } else {
            EXPECT_EQ(r.x, 1);
            EXPECT_EQ(r.height, 4);
        }

        ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
        EXPECT_EQ(engine_state(), QOVMF_STATUS_PLAY);
        EXPECT_EQ(pipeline_state(), GST_STATE_PLAYING);
        EXPECT_FALSE(bool_prop(p->gst_obj.audio_volume, "mute"));
        if (c.video) {
            EXPECT_EQ(sink_last("disp_mode"), 1);
        }
        std::this_thread::sleep_for(1300ms);
        int32_t sec = -1;
        ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
        EXPECT_EQ(sec, 1);

        ASSERT_EQ(QOVMF_Pause(), QOVMF_OK);
        EXPECT_EQ(engine_state(), QOVMF_STATUS_PAUSE);
        EXPECT_EQ(pipeline_state(), GST_STATE_PAUSED);
        EXPECT_TRUE(bool_prop(p->gst_obj.audio_volume, "mute"));
        ASSERT_EQ(QOVMF_PlayAt(7), QOVMF_OK);
        ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
        EXPECT_EQ(sec, 7);
        EXPECT_EQ(QOVMF_PlayAt(8), QOVMF_ERR_STATE) << "refused while playing";
        EXPECT_EQ(engine_state(), QOVMF_STATUS_STOP) << "and stopped";
        EXPECT_EQ(pipeline_state(), GST_STATE_READY);
        ASSERT_EQ(QOVMF_PlayAt(9), QOVMF_OK);
        ASSERT_EQ(QOVMF_Stop(), QOVMF_OK);
        EXPECT_EQ(pipeline_state(), GST_STATE_READY);
        if (c.video) {
            EXPECT_EQ(sink_last("disp_mode"), 0);
        }

        GstElement *before = p->gst_obj.pipeline;
        ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
        EXPECT_EQ(p->gst_obj.pipeline, before) << "no rebuild without a change";
        EXPECT_EQ(QOVMF_Terminate(), QOVMF_OK);
        EXPECT_EQ(p->gst_obj.pipeline, nullptr);
        EXPECT_EQ(p->gst_obj.bus_watch_id, 0u);
        EXPECT_EQ(engine_state(), QOVMF_STATUS_STOP) << "no state outlives the pipeline";
        EXPECT_EQ(QOVMF_Stop(), QOVMF_OK);
        EXPECT_TRUE(event_codes().empty());
        engine_reset();
    }
}

TEST_F(PlayerPipeline, EndOfStreamThenPlayFromTheStart)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    // Starting at 9 in a 10 s clip brings the end after about one second, well within the 5 s
    // wait.
    ASSERT_EQ(QOVMF_PlayAt(9), QOVMF_OK);
    ASSERT_TRUE(wait_events(1, 5s));
    EXPECT_EQ(event_codes(), std::vector<int>{QOVMF_EVENT_EOS});
    EXPECT_EQ(p->pending_end, QOVMF_END_EOS);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_STOP) << "reported stopped before it is consumed";
    // While an end is pending, the reported state and the stored field differ; code that reads
    // status directly still sees PLAY.
    EXPECT_EQ(p->status, QOVMF_STATUS_PLAY);
    EXPECT_EQ(sink_last("disp_mode"), 0);

    GstElement *before = p->gst_obj.pipeline;
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    EXPECT_EQ(p->gst_obj.pipeline, before);
    int32_t missing = -1;
    EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_PLAY);
    // An end of stream keeps the file and area settings, unlike an error, after which both are
    // missing.
    EXPECT_EQ(missing, 0);
    int32_t sec = -1;
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_OK);
    // Reading 0 shows that Play went back to the start; otherwise the position would still be near
    // the end of the clip.
    EXPECT_EQ(sec, 0);
}

TEST_F(PlayerPipeline, ErrorsAndEndsInTheirOrder)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    // The pipeline and demuxer pointers are read at each call, so the pipeline must still exist
    // when a message is posted, even after an error has set it to NULL.
    auto post = [&](bool error) {
        GstElement *src = p->gst_obj.qt_demuxer;
        GstMessage *m = error ? gst_message_new_error(GST_OBJECT(src), nullptr, "test") : gst_message_new_eos(GST_OBJECT(src));
        gst_element_post_message(p->gst_obj.pipeline, m);
    };

    // An end of stream, then an error that replaces it; a later end leaves the error pending.
    post(false);
    ASSERT_TRUE(wait_events(1, 2s));
    post(true);
    ASSERT_TRUE(wait_events(2, 2s));
    EXPECT_EQ(p->pending_end, QOVMF_END_ERROR);
    EXPECT_EQ(pipeline_state(), GST_STATE_NULL);
    post(false);
    post(true);
    // That no event comes cannot be waited for, so late messages get 300 ms to show up before the
    // list is checked to hold just the first two.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(event_codes(), (std::vector<int>{QOVMF_EVENT_EOS, QOVMF_EVENT_ERROR}));
    EXPECT_EQ(p->pending_end, QOVMF_END_ERROR);
    EXPECT_EQ(sink_last("disp_mode"), 0);

    // The next operation consumes it: stopped, both settings to be given again.
    EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_STATE);
    int32_t missing = -1;
    EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_STOP);
    // The value 3 covers both settings, file and area, which is why both calls follow before Play
    // is accepted again.
    EXPECT_EQ(missing, 3);
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), QOVMF_OK);
    EXPECT_EQ(QOVMF_Play(), QOVMF_OK);
}

TEST_F(PlayerPipeline, BuildsFollowTheMediaKind)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    int32_t t;
    ASSERT_EQ(QOVMF_SetVideoFile(media("tone.m4a").c_str()), QOVMF_OK);
    // Asking for the total time forces a build without starting playback.
    ASSERT_EQ(QOVMF_GetTotalPlayTime(&t), QOVMF_OK);
    EXPECT_EQ(p->gst_obj.video_queue, nullptr);
    // Naming another file is enough to have the next request rebuild with a video branch; no
    // Terminate is needed in between.
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_GetTotalPlayTime(&t), QOVMF_OK);
    EXPECT_NE(p->gst_obj.video_queue, nullptr);
    EXPECT_NE(p->gst_obj.video_output, nullptr);

    // Files that pass the check but cannot be prerolled: the request is refused, nothing built.
    for (const char *bad : {"empty.mp4", "notmp4.mp4"}) {
        ASSERT_EQ(QOVMF_SetVideoFile(media(bad).c_str()), QOVMF_OK) << bad;
        EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_STATE) << bad;
        EXPECT_EQ(p->gst_obj.pipeline, nullptr) << bad;
        // The settings stay marked as changed, so a later request attempts the build again.
        EXPECT_NE(p->dirty, 0u) << bad;
        // An error from the failed build may still arrive; clearing pending_end before that would
        // let it spoil the next file's turn.
        std::this_thread::sleep_for(300ms);
        p->pending_end = QOVMF_END_NONE;
        p->complete = 2;
    }
}

TEST_F(PlayerPipeline, AreaRequestAtEveryPrerollAndStart)
{
    QOV_NEED_ELEMENTS(true);
    std::string log = make_tmpdir("qovreq") + "/log";
    qovhost::reqlog_enable(log.c_str());
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_SetDisplayArea(16, 8, 640, 480, 0, 1), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);       // preroll, then a start from READY
    ASSERT_EQ(QOVMF_Stop(), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);       // another start from READY
    ASSERT_EQ(QOVMF_Stop(), QOVMF_OK);
    std::string all = slurp(log);
    size_t n = 0;
    for (size_t p = 0; (p = all.find("mxc_ipu 0x490007", p)) != std::string::npos; p++)
        n++;
    // One request comes from the preroll and one from each of the two starts, 1 + 1 + 1 = 3; the
    // second Play has nothing to rebuild and so no preroll.
    EXPECT_EQ(n, 3u) << all;
    qovmf_rect r{};
    ASSERT_EQ(QOVMF_GetResizedArea(&r), QOVMF_OK);
    EXPECT_EQ(r.x, 16);
    // With 1 as the last argument the 320x240 picture fills the whole 640x480 area, where 0 in the
    // first test kept its native size.
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
}

TEST_F(PlayerPipeline, PositionQueryRetriesThenFails)
{
    QOV_NEED_ELEMENTS(false);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("tone.m4a").c_str()), QOVMF_OK);
    int32_t t;
    ASSERT_EQ(QOVMF_GetTotalPlayTime(&t), QOVMF_OK);   // built, left in READY
    // A pipeline in READY answers no position: 11 queries, each followed by a 50 ms pause.
    p->status = QOVMF_STATUS_PAUSE;
    int32_t sec = 77;
    auto t0 = std::chrono::steady_clock::now();
    // The status forced to PAUSE disagrees with the pipeline, which is still in READY, so all
    // tries are used up: 11 x 50 ms = 550 ms. The 77 is a marker that a failed call must not
    // overwrite.
    EXPECT_EQ(QOVMF_GetCurrentPlayTime(&sec), QOVMF_ERR_FAILED);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
    EXPECT_EQ(sec, 77);
    EXPECT_EQ(p->status, QOVMF_STATUS_PAUSE) << "a failed query stores no state";
    p->status = QOVMF_STATUS_STOP;
}

namespace {

// Display-mode settings per sink object, in order: the class's set_property wrapped on top of
// the sink spy for one test.
struct DispModeLog {
    std::mutex m;
    std::vector<std::pair<GObject *, int>> sets;
    void (*chained)(GObject *, guint, const GValue *, GParamSpec *) = nullptr;

    // The last value set on OBJ, or -1.
    int last(GObject *obj)
    {
        std::lock_guard<std::mutex> g(m);
        int v = -1;
        for (auto &[o, x] : sets)
            if (o == obj)
                v = x;
        return v;
    }
};
DispModeLog g_disp_log;

// The loop restart as the service's callback leads to it, done inside the callback so that the
// new pipeline plays before the handler goes on.
struct Restart {
    std::atomic<int> ends{0};
    GstElement *new_sink = nullptr;
    int file = -1, play = -1;
};
Restart g_restart;

void restart_on_end(int event)
{
    record_event(event);
    if (event != QOVMF_EVENT_EOS || g_restart.ends++ > 0)
        return;
    g_restart.file = QOVMF_SetVideoFile(media("clip10.mp4").c_str());
    g_restart.play = QOVMF_Play();
    GstElement *sink = g_qovmf_player.gst_obj.video_output;
    g_restart.new_sink = sink ? GST_ELEMENT(gst_object_ref(sink)) : nullptr;
}

} // namespace

TEST_F(PlayerPipeline, EndSwitchesOffTheDisplayOfThePipelineThatEnded)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    GstElement *old_sink = GST_ELEMENT(gst_object_ref(p->gst_obj.video_output)); // kept: no address reuse
    GstElement *demuxer = GST_ELEMENT(gst_object_ref(p->gst_obj.qt_demuxer));
    GstBus *bus = gst_element_get_bus(p->gst_obj.pipeline);

    GObjectClass *klass = G_OBJECT_GET_CLASS(old_sink);
    g_disp_log.sets.clear();
    g_disp_log.chained = klass->set_property;
    klass->set_property = [](GObject *o, guint id, const GValue *v, GParamSpec *ps) {
        if (std::string(ps->name) == "disp-mode") {
            std::lock_guard<std::mutex> g(g_disp_log.m);
            g_disp_log.sets.emplace_back(o, g_value_get_int(v));
        }
        g_disp_log.chained(o, id, v, ps);
    };
    g_restart.ends = 0;
    g_restart.new_sink = nullptr;
    // The callback and the class's function are given back however the test ends.
    struct Restore {
        GObjectClass *klass;
        qovmf_callback callback;
        ~Restore()
        {
            g_qovmf_player.callback = callback;
            klass->set_property = g_disp_log.chained;
        }
    } restore{klass, p->callback};
    p->callback = restart_on_end;

    // An end of stream whose message holds no reference on the pipeline, so that the restart's
    // release does not wait for the message being dispatched.
    ASSERT_TRUE(gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(demuxer))));
    for (int i = 0; i < 500 && g_disp_log.last(G_OBJECT(old_sink)) != 0; i++)
        std::this_thread::sleep_for(10ms);

    EXPECT_EQ(g_restart.ends, 1);
    EXPECT_EQ(g_restart.file, QOVMF_OK);
    EXPECT_EQ(g_restart.play, QOVMF_OK);
    ASSERT_NE(g_restart.new_sink, nullptr);
    EXPECT_NE(g_restart.new_sink, old_sink) << "the restart built a new pipeline";
    EXPECT_EQ(g_disp_log.last(G_OBJECT(old_sink)), 0) << "the display of the pipeline that ended";
    EXPECT_EQ(g_disp_log.last(G_OBJECT(g_restart.new_sink)), 1) << "the new pipeline keeps its display on";
    EXPECT_EQ(engine_state(), QOVMF_STATUS_PLAY);

    if (g_restart.new_sink)
        gst_object_unref(g_restart.new_sink);
    gst_object_unref(bus);
    gst_object_unref(demuxer);
    gst_object_unref(old_sink);
}
