// The device's queue, created by factory name as the engine creates it: default limits and the
// 100 ms hold of a leaky queue full by time. A test pad feeds the queue; a test sink behind it
// takes the first buffer and keeps it until the gate opens, so that the queue fills.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/gstqueue.h"

namespace {

// Downstream of the queue: keeps the first buffer it is given until the gate opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool flushing = false;
  GstFlowReturn result = GST_FLOW_OK; // what the kept buffer's push returns once the gate opens
  // chain() appends under the lock before it waits, so an offset listed here may belong to a
  // buffer whose push has not returned yet.
  std::vector<guint64> received; // buffer offsets, in arrival order

  static Gate *of(GstPad *pad) { return static_cast<Gate *>(gst_pad_get_element_private(pad)); }

  static GstFlowReturn chain(GstPad *pad, GstObject *, GstBuffer *buffer)
  {
    Gate *gate = of(pad);
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->received.push_back(GST_BUFFER_OFFSET(buffer));
    gate->changed.notify_all();
    gst_buffer_unref(buffer);
    gate->changed.wait(hold, [gate] { return gate->open || gate->flushing; });
    return gate->flushing ? GST_FLOW_FLUSHING : gate->result;
  }

  // A flush start arrives while chain() may be asleep in another thread, so it has to wake that
  // thread itself; flush stop clears the flag again. The lock is released before the default
  // handler runs.
  static gboolean event(GstPad *pad, GstObject *parent, GstEvent *event)
  {
    Gate *gate = of(pad);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START || GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      std::lock_guard<std::mutex> hold(gate->lock);
      gate->flushing = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START;
      gate->changed.notify_all();
    }
    return gst_pad_event_default(pad, parent, event);
  }

  void set_open()
  {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }

  // N counts all buffers since the gate was built, not new ones since the last call. Returns false
  // after five seconds, so a lost buffer fails the test instead of hanging it.
  bool wait_received(size_t n)
  {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return received.size() >= n; });
  }
};

// The offset serves as the buffer's identity in the tests. SIZE matters only to the byte limit;
// the contents are left uninitialised, and the gate reads nothing but the offset.
GstBuffer *buffer(guint64 id, GstClockTime pts, GstClockTime duration, gsize size = 16)
{
  GstBuffer *b = gst_buffer_new_allocate(nullptr, size, nullptr);
  GST_BUFFER_OFFSET(b) = id;
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DURATION(b) = duration;
  return b;
}

class FwQueue : public ::testing::Test {
protected:
  GstElement *queue = nullptr;
  GstPad *upstream = nullptr;
  GstPad *downstream = nullptr;
  Gate gate;

  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override
  {
    queue = gst_element_factory_make("queue", "video_queue");
    ASSERT_NE(queue, nullptr);
    upstream = gst_pad_new("src", GST_PAD_SRC);
    downstream = gst_pad_new("sink", GST_PAD_SINK);
    // The pad keeps the bare address of the gate, so the gate must stay in place for as long as
    // this pad can receive data.
    gst_pad_set_element_private(downstream, &gate);
    gst_pad_set_chain_function(downstream, Gate::chain);
    gst_pad_set_event_function(downstream, Gate::event);
    GstPad *sink = gst_element_get_static_pad(queue, "sink");
    GstPad *src = gst_element_get_static_pad(queue, "src");
    ASSERT_EQ(gst_pad_link(upstream, sink), GST_PAD_LINK_OK);
    ASSERT_EQ(gst_pad_link(src, downstream), GST_PAD_LINK_OK);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_pad_set_active(upstream, TRUE);
    gst_pad_set_active(downstream, TRUE);
  }

  // The gate opens first: setting the queue to NULL waits for its streaming thread, which may be
  // asleep in Gate::chain(). The pointers keep their old values afterwards, so a test that calls
  // this by hand must call SetUp() before it ends.
  void TearDown() override
  {
    gate.set_open();
    if (queue) {
      gst_element_set_state(queue, GST_STATE_NULL);
      gst_object_unref(queue);
    }
    if (upstream) {
      gst_pad_set_active(upstream, FALSE);
      gst_object_unref(upstream);
    }
    if (downstream) {
      gst_pad_set_active(downstream, FALSE);
      gst_object_unref(downstream);
    }
  }

  void start()
  {
    ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    start_stream();
  }

  // Kept apart from start() because a flush discards the segment, and it must be sent again before
  // more data. The default segment starts at 0, so a buffer's running time equals its PTS.
  void start_stream()
  {
    gst_pad_push_event(upstream, gst_event_new_stream_start("fw-queue"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(upstream, gst_event_new_segment(&segment));
  }

  guint64 level_time()
  {
    guint64 level = 0;
    g_object_get(queue, "current-level-time", &level, nullptr);
    return level;
  }

  // Buffer 0 waits downstream; buffer 1 leaves LEVEL of data in the queue.
  void fill(GstClockTime level, gsize size = 16)
  {
    ASSERT_EQ(gst_pad_push(upstream, buffer(0, 0, 0)), GST_FLOW_OK);
    // Buffer 0 must have left the queue before buffer 1 goes in; otherwise the level would not
    // depend on buffer 1 alone.
    ASSERT_TRUE(gate.wait_received(1));
    // With PTS 0 and duration LEVEL, the input side ends at LEVEL while the output side is still
    // at 0. A duration of 10 s thus gives a time level of exactly 10 s.
    ASSERT_EQ(gst_pad_push(upstream, buffer(1, 0, level, size)), GST_FLOW_OK);
    ASSERT_EQ(level_time(), level);
  }
};

} // namespace

TEST_F(FwQueue, DeviceQueueUnderTheFactoryName)
{
  // The factory name stays "queue" while the type behind it has a name of its own, so the type
  // name shows which implementation was registered.
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(queue), "GstQueueHold");
  // The factory is borrowed from the element and is not released here; the plugin fetched from it
  // is a new reference and is.
  GstElementFactory *factory = gst_element_get_factory(queue);
  GstPlugin *plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "coreelements");
  gst_object_unref(plugin);
}

TEST_F(FwQueue, DefaultLimits)
{
  guint buffers = 0, bytes = 0;
  guint64 time = 0;
  g_object_get(queue, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time",
               &time, nullptr);
  EXPECT_EQ(buffers, 1000u);
  EXPECT_EQ(bytes, 52428800u);
  EXPECT_EQ(time, 10000000000u);

  // The property specs are checked besides the instance values, since an instance could be
  // initialised to numbers that differ from the advertised defaults.
  GObjectClass *klass = G_OBJECT_GET_CLASS(queue);
  auto spec = [klass](const char *name) { return g_object_class_find_property(klass, name); };
  EXPECT_EQ(G_PARAM_SPEC_UINT(spec("max-size-buffers"))->default_value, 1000u);
  EXPECT_EQ(G_PARAM_SPEC_UINT(spec("max-size-bytes"))->default_value, 52428800u);
  EXPECT_EQ(G_PARAM_SPEC_UINT64(spec("max-size-time"))->default_value, 10000000000u);
  EXPECT_EQ(G_PARAM_SPEC_UINT(spec("max-size-bytes"))->maximum, G_MAXUINT);
  EXPECT_EQ(G_PARAM_SPEC_UINT64(spec("max-size-time"))->maximum, G_MAXUINT64);

  // The rest as GStreamer has it.
  gint leaky = -1;
  // These variables start at values other than the expected ones, so a property that was never
  // written cannot pass.
  gboolean silent = TRUE;
  guint min_buffers = 1;
  g_object_get(queue, "leaky", &leaky, "silent", &silent, "min-threshold-buffers", &min_buffers,
               nullptr);
  EXPECT_EQ(leaky, 0);
  EXPECT_FALSE(silent);
  EXPECT_EQ(min_buffers, 0u);

  // The limits reach the queue itself: one buffer fills a queue of one.
  g_object_set(queue, "max-size-buffers", 1u, "leaky", 2, nullptr);
  g_object_get(queue, "max-size-buffers", &buffers, nullptr);
  EXPECT_EQ(buffers, 1u);
  std::atomic<int> overruns{0};
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(queue, "overrun", G_CALLBACK(+[](GstElement *, gpointer n) {
                     ++*static_cast<std::atomic<int> *>(n);
                   }),
                   &overruns);
  start();
  fill(GST_MSECOND);
  // Buffer 1 already fills the queue of one, so this push signals one overrun, drops buffer 1 and
  // returns although the gate is still closed.
  EXPECT_EQ(gst_pad_push(upstream, buffer(2, GST_MSECOND, GST_MSECOND)), GST_FLOW_OK);
  EXPECT_EQ(overruns, 1);
}

namespace {

// The hold's length, as the device has it.
constexpr std::chrono::milliseconds kHold{100};

// LEVEL is both the duration of buffer 1 and the PTS of buffer 2. LEAKY is 0 for no leak, 1 for
// upstream (the new buffer is dropped) and 2 for downstream (the oldest queued one is). A MAX_TIME
// of 0 switches the time limit off.
struct HoldCase {
  const char *name;
  int leaky;
  guint64 max_time;
  GstClockTime level;
  guint max_buffers, max_bytes; // 0: the defaults
  bool as_list;
  bool holds;
  std::vector<guint64> delivered; // offsets downstream gets after the gate opens
};

} // namespace

TEST_F(FwQueue, HoldsOnlyALeakyQueueFullByTime)
{
  const HoldCase cases[] = {
      {"not leaky", 0, 10 * GST_SECOND, 10 * GST_SECOND, 0, 0, false, false, {0, 1, 2}},
      {"no time limit", 2, 0, 20 * GST_SECOND, 0, 0, false, false, {0, 1, 2}},
      {"just below the limit", 2, 10 * GST_SECOND, 10 * GST_SECOND - GST_MSECOND, 0, 0, false,
       false, {0, 1, 2}},
      {"at the limit, downstream", 2, 10 * GST_SECOND, 10 * GST_SECOND, 0, 0, false, true, {0, 2}},
      {"at the limit, upstream", 1, 10 * GST_SECOND, 10 * GST_SECOND, 0, 0, false, true, {0, 1}},
      {"above the limit, list", 2, 10 * GST_SECOND, 11 * GST_SECOND, 0, 0, true, true, {0, 2}},
      {"full by count", 2, 10 * GST_SECOND, GST_SECOND, 1, 0, false, false, {0, 2}},
      {"full by bytes", 2, 10 * GST_SECOND, GST_SECOND, 0, 64, false, false, {0, 2}},
  };
  for (const HoldCase &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    gate.~Gate();
    new (&gate) Gate();
    SetUp();
    g_object_set(queue, "leaky", c.leaky, "max-size-time", c.max_time, nullptr);
    if (c.max_buffers)
      g_object_set(queue, "max-size-buffers", c.max_buffers, nullptr);
    if (c.max_bytes)
      g_object_set(queue, "max-size-bytes", c.max_bytes, nullptr);
    std::atomic<bool> overrun{false};
    g_signal_connect(queue, "overrun", G_CALLBACK(+[](GstElement *, gpointer flag) {
                       *static_cast<std::atomic<bool> *>(flag) = true;
                     }),
                     &overrun);
    start();
    fill(c.level, c.max_bytes ? c.max_bytes : 16);

    guint64 holds = gst_queue_hold_count();
    std::atomic<bool> pushed{false};
    GstFlowReturn result = GST_FLOW_ERROR;
    std::chrono::steady_clock::duration took{};
    std::thread push([&] {
      GstBuffer *b = buffer(2, c.level, GST_MSECOND);
      const auto t0 = std::chrono::steady_clock::now();
      if (c.as_list) {
        GstBufferList *list = gst_buffer_list_new();
        gst_buffer_list_add(list, b);
        result = gst_pad_push_list(upstream, list);
      } else {
        result = gst_pad_push(upstream, b);
      }
      took = std::chrono::steady_clock::now() - t0;
      pushed = true;
    });
    // A hold comes before GStreamer's full handling; a non-leaky queue then waits for room.
    while (!pushed && !(c.leaky == 0 && overrun))
      g_usleep(1000);
    EXPECT_EQ(gst_queue_hold_count() - holds, c.holds ? 1u : 0u);
    gate.set_open();
    push.join();
    EXPECT_EQ(result, GST_FLOW_OK);
    if (c.holds) {
      // A leaky queue's push returns as soon as the hold ends: one hold of its own length.
      EXPECT_GE(took, kHold);
      EXPECT_LT(took, 3 * kHold);
    }
    ASSERT_TRUE(gate.wait_received(c.delivered.size()));
    g_usleep(20000);
    std::lock_guard<std::mutex> hold(gate.lock);
    EXPECT_EQ(gate.received, c.delivered);
  }
}

TEST_F(FwQueue, FlushDuringTheHoldEndsThePush)
{
  enum Flush { FlushEvents, Deactivation };
  for (Flush flush : {FlushEvents, Deactivation}) {
    SCOPED_TRACE(flush == FlushEvents ? "flush events" : "deactivation");
    TearDown();
    gate.~Gate();
    new (&gate) Gate();
    SetUp();
    // The time limit stays at its default of 10 s, which fill() below reaches exactly.
    g_object_set(queue, "leaky", 2, nullptr);
    start();
    fill(10 * GST_SECOND);

    guint64 holds = gst_queue_hold_count();
    std::atomic<bool> pushed{false};
    // Starts as OK so that the FLUSHING expected below can only come from the push.
    GstFlowReturn result = GST_FLOW_OK;
    std::thread push([&] {
      result = gst_pad_push(upstream, buffer(2, 10 * GST_SECOND, GST_MSECOND));
      pushed = true;
    });
    // The counter moves once the push has entered its hold. The short poll leaves most of the 100
    // ms for the flush to happen inside it.
    while (gst_queue_hold_count() == holds)
      g_usleep(500);

    // The queue lock is free during the hold: the flush completes while the push waits.
    GstPad *sink = gst_element_get_static_pad(queue, "sink");
    if (flush == FlushEvents) {
      EXPECT_TRUE(gst_pad_push_event(upstream, gst_event_new_flush_start()));
      EXPECT_FALSE(pushed);
      EXPECT_TRUE(gst_pad_push_event(upstream, gst_event_new_flush_stop(TRUE)));
    } else {
      // Deactivation marks the pad flushing at once, then waits for the push to leave.
      EXPECT_TRUE(gst_pad_set_active(sink, FALSE));
    }
    push.join();
    EXPECT_EQ(result, GST_FLOW_FLUSHING);

    if (flush == FlushEvents) {
      // Buffer 2 was never enqueued: the next buffer after the flush arrives alone.
      gate.set_open();
      // The flush removed the segment, so the stream is announced again before buffer 3.
      start_stream();
      EXPECT_EQ(gst_pad_push(upstream, buffer(3, 0, GST_MSECOND)), GST_FLOW_OK);
      // The total of two is buffer 0, recorded before the flush, and buffer 3. Buffer 1 was
      // discarded from the queue by the flush.
      ASSERT_TRUE(gate.wait_received(2));
      g_usleep(20000);
      std::lock_guard<std::mutex> hold(gate.lock);
      EXPECT_EQ(gate.received, (std::vector<guint64>{0, 3}));
    } else {
      // The sink pad is still inactive, so a new push is refused at once.
      EXPECT_EQ(gst_pad_push(upstream, buffer(3, 0, GST_MSECOND)), GST_FLOW_FLUSHING);
    }
    gst_object_unref(sink);
  }
}

TEST_F(FwQueue, NoHoldOnceTheSourceTaskHasStopped)
{
  g_object_set(queue, "leaky", 2, nullptr);
  start();
  fill(10 * GST_SECOND);
  // Downstream refuses the buffer: the source task stops on the flow result, buffer 1 queued.
  gate.result = GST_FLOW_NOT_LINKED;
  gate.set_open();
  GstPad *src = gst_element_get_static_pad(queue, "src");
  for (int i = 0; i < 5000 && gst_pad_get_task_state(src) != GST_TASK_PAUSED; i++)
    g_usleep(1000);
  ASSERT_EQ(gst_pad_get_task_state(src), GST_TASK_PAUSED);
  gst_object_unref(src);
  ASSERT_EQ(level_time(), 10 * GST_SECOND);

  guint64 holds = gst_queue_hold_count();
  EXPECT_EQ(gst_pad_push(upstream, buffer(2, 10 * GST_SECOND, GST_MSECOND)), GST_FLOW_NOT_LINKED);
  EXPECT_EQ(gst_queue_hold_count(), holds);
}
