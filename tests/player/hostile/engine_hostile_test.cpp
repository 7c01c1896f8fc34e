// The engine in-process under hostile orders: an end of stream dispatched while a command releases
// the pipeline, a stop without pipeline from every state, a preroll that is merely slow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/player/common/engine.h"
#include "tests/player/common/preroll_hold.h"
#include "video/vpu_if.h"

using namespace qovtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class HostileEngine : public ::testing::Test {
protected:
    void SetUp() override { engine_reset(); }
    void TearDown() override { engine_reset(); }
};

// Pictures reaching the display sink of the current pipeline.
struct FrameCount {
    std::atomic<int> n{0};
    GstPad *pad = nullptr;
    gulong probe = 0;
    explicit FrameCount(GstElement *sink)
    {
        pad = gst_element_get_static_pad(sink, "sink");
        probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                                  [](GstPad *, GstPadProbeInfo *, gpointer d) {
                                      static_cast<FrameCount *>(d)->n++;
                                      return GST_PAD_PROBE_OK;
                                  },
                                  this, nullptr);
    }
    ~FrameCount()
    {
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
    }
};

} // namespace

// The end of stream of the playing pipeline is being dispatched while a command holds the engine
// lock and releases that pipeline and builds the next one: the message keeps the old pipeline
// (and its decoder) alive past the new decoder's creation. The release does not wait for it, the
// late message neither stops the new pipeline nor counts as its end, and the old decoder's
// finalisation leaves the VPU to the new one: the new playback goes on.
TEST_F(HostileEngine, EndOfStreamDispatchedWhileACommandReleasesThePipeline)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    std::this_thread::sleep_for(300ms);

    pthread_mutex_lock(&p->lock); // the command thread's hold, from here to the end of the build
    GstElement *old = p->gst_obj.pipeline;
    ASSERT_NE(old, nullptr);
    static std::atomic<bool> old_gone;
    old_gone = false;
    g_object_weak_ref(G_OBJECT(old), [](gpointer, GObject *) { old_gone = true; }, nullptr);
    GstBus *bus = gst_element_get_bus(old);
    ASSERT_TRUE(gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(old))));
    gst_object_unref(bus);
    std::this_thread::sleep_for(300ms); // the main loop is now in the handler, waiting for the lock

    auto t0 = Clock::now();
    ASSERT_EQ(qovmf_clean_gst_obj(p, &p->gst_obj), 1);
    auto released = Clock::now() - t0;
    EXPECT_LT(released, 500ms) << "the release waited for the message's reference";
    EXPECT_FALSE(old_gone) << "the message no longer held the old pipeline: the order is not tested";

    // The next build and start, as a set-file and play would make them.
    ASSERT_EQ(qovmf_make_gst_obj(p, &p->gst_obj), 1);
    ASSERT_EQ(qovmf_request_play(p, -1), 1);
    p->dirty = 0;
    p->status = QOVMF_STATUS_PLAY;
    FrameCount frames(p->gst_obj.video_output);
    bool overlap = !old_gone;
    pthread_mutex_unlock(&p->lock);
    EXPECT_TRUE(overlap) << "the old pipeline was gone before the new one was built";

    // The handler runs now; then the old pipeline (with its decoder) goes.
    auto until = Clock::now() + 3s;
    while (!old_gone && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(old_gone) << "the old pipeline was never finalised";
    EXPECT_GE(vpu_fd, 0) << "the old decoder closed the VPU under the new one";
    int seen = frames.n.load();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(frames.n.load(), seen + 20) << "no pictures decoded after the old decoder went";
    EXPECT_TRUE(event_codes().empty()) << "the old pipeline's end (or an error) reached the client";
    EXPECT_EQ(p->pending_end, QOVMF_END_NONE);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_PLAY);
    EXPECT_EQ(pipeline_state(), GST_STATE_PLAYING) << "the late end of stream stopped the new pipeline";
    int32_t pos = -1;
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&pos), QOVMF_OK);
    EXPECT_GE(pos, 1);
    ASSERT_EQ(QOVMF_Stop(), QOVMF_OK);
}

// A stop has a way back to stopped from every state, also when no pipeline is left.
TEST_F(HostileEngine, StopWithoutPipelineStopsFromEveryState)
{
    qovmf_player *p = &g_qovmf_player;
    for (uint8_t state : {QOVMF_STATUS_STOP, QOVMF_STATUS_PLAY, QOVMF_STATUS_PAUSE, QOVMF_STATUS_FAST}) {
        SCOPED_TRACE(int(state));
        ASSERT_EQ(p->gst_obj.pipeline, nullptr);
        p->status = state;
        p->complete = 3;
        p->dirty = 0;
        EXPECT_EQ(QOVMF_Stop(), QOVMF_OK);
        EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
        int32_t missing = -1;
        EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 0) << "the settings stay";
    }
}

// A preroll that is slow, but not shown to be impossible, still gets its time: held for 5 s, the
// build completes after the hold and the file plays.
TEST_F(HostileEngine, SlowPrerollIsNotCutShort)
{
    QOV_NEED_ELEMENTS(true);
    AudioHold hold;
    size_t held = 0;
    std::thread releaser([&] {
        std::this_thread::sleep_for(5s);
        hold.stop_holding_new_pads();
        held = hold.held();
        hold.release();
    });
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip10.mp4").c_str()), QOVMF_OK);
    auto t0 = Clock::now();
    int32_t total = -1;
    EXPECT_EQ(QOVMF_GetTotalPlayTime(&total), QOVMF_OK);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    releaser.join();
    EXPECT_EQ(total, 10);
    EXPECT_GE(held, 1u) << "the sound was not held";
    EXPECT_GE(took, 4.9) << "the build did not wait for the held preroll";
    EXPECT_LT(took, 9.0);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    std::this_thread::sleep_for(1200ms);
    int32_t pos = -1;
    ASSERT_EQ(QOVMF_GetCurrentPlayTime(&pos), QOVMF_OK);
    EXPECT_GE(pos, 1);
    EXPECT_EQ(QOVMF_Stop(), QOVMF_OK);
}

// Terminate during trick play ends the trick-play thread first: no seek is left to fail on the
// released pipeline, so no error is recorded or reported, and the engine is stopped.
TEST_F(HostileEngine, TerminateDuringTrickPlayReportsNoError)
{
    QOV_NEED_ELEMENTS(true);
    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(media("clip60.mp4").c_str()), QOVMF_OK);
    ASSERT_EQ(QOVMF_Play(), QOVMF_OK);
    ASSERT_EQ(QOVMF_FastFoward(4), QOVMF_OK);
    std::this_thread::sleep_for(800ms);
    ASSERT_EQ(QOVMF_Terminate(), QOVMF_OK);
    std::this_thread::sleep_for(800ms); // past the next tick
    EXPECT_TRUE(event_codes().empty()) << "a trick-play seek failed on the released pipeline";
    EXPECT_EQ(p->pending_end, QOVMF_END_NONE);
    EXPECT_EQ(__atomic_load_n(&qovmf_seek_active, __ATOMIC_SEQ_CST), 0) << "the thread was not ended";
    EXPECT_EQ(p->status, QOVMF_STATUS_STOP);
    EXPECT_EQ(p->rate, 0);
}

namespace {

// Opens the FIFO for writing after a while, so that a reader blocked in its open comes free (and
// then reads the end of the file) and the test fails instead of hanging.
class FifoUnblocker {
public:
    explicit FifoUnblocker(std::string path)
        : path_(std::move(path)), t_([this] {
              for (int i = 0; i < 300 && !done_; i++)
                  std::this_thread::sleep_for(10ms);
              int fd = -1;
              while (!done_ && fd < 0) {
                  fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK); // fails while nobody reads
                  if (fd >= 0)
                      fired_ = true;
                  else
                      std::this_thread::sleep_for(10ms);
              }
              if (fd >= 0) {
                  std::this_thread::sleep_for(100ms); // the reader's open returns; then end of file
                  close(fd);
              }
          })
    {
    }
    ~FifoUnblocker()
    {
        done_ = true;
        t_.join();
    }
    bool fired() const { return fired_; }

private:
    std::string path_;
    std::atomic<bool> done_{false}, fired_{false};
    std::thread t_;
};

} // namespace

// The engine's own file check refuses what is not a regular file without opening it in a way that
// blocks, whatever the command server's lookup let through; and a file swapped for a FIFO after it
// was accepted is refused by the build instead of blocking the file source's open.
TEST_F(HostileEngine, SpecialFilesNeverBlockTheEngine)
{
    namespace fs = std::filesystem;
    struct TmpDir {
        std::string path = make_tmpdir("qovhe");
        ~TmpDir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } tmp;
    const std::string &dir = tmp.path;
    std::string fifo = dir + "/fifo.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir + "/dir.m4a");
    fs::create_symlink("/dev/zero", dir + "/zero.mp4");
    fs::create_symlink(fifo, dir + "/link.mp4");
    for (const char *name : {"/fifo.mp4", "/dir.m4a", "/zero.mp4", "/link.mp4"}) {
        SCOPED_TRACE(name);
        FifoUnblocker unblock(fifo);
        EXPECT_EQ(QOVMF_SetVideoFile((dir + name).c_str()), QOVMF_ERR_PARAM);
        EXPECT_FALSE(unblock.fired()) << "the check blocked";
        int32_t missing = -1;
        EXPECT_EQ(engine_state(&missing), QOVMF_STATUS_STOP);
        EXPECT_EQ(missing, 1);
    }

    QOV_NEED_ELEMENTS(true);
    std::string swapped = dir + "/swapped.mp4";
    fs::copy_file(media("clip10.mp4"), swapped);
    ASSERT_EQ(QOVMF_SetVideoFile(swapped.c_str()), QOVMF_OK);
    fs::remove(swapped);
    ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
    {
        FifoUnblocker unblock(swapped);
        EXPECT_EQ(QOVMF_Play(), QOVMF_ERR_STATE) << "the build must fail";
        EXPECT_FALSE(unblock.fired()) << "the build blocked in the file source's open";
    }
    EXPECT_EQ(g_qovmf_player.gst_obj.pipeline, nullptr);
    EXPECT_EQ(engine_state(), QOVMF_STATUS_STOP);
}
