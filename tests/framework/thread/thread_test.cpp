// Thread priority: every thread that GLib creates asks for priority 99. The program's own
// pthread_attr_setschedparam records each ask and answers as the case wants (the C library's
// answer on this machine is EINVAL for 99 under the default policy).
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <dirent.h>
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/gthread-posix.h"

// The priority is a plain guint here, so that 4 can be passed. GThreadPriority ends at 3, and a
// C++ cast of a value beyond the enum's range would be undefined; the C caller makes the cast
// instead.
extern "C" void create_thread_with_priority(GThreadFunc func, gpointer arg, guint priority,
                                            gpointer thread, GError **error);

namespace {

// Real passes the call on to the C library; the other two return the error of their name without
// calling it.
enum class Answer { Real, Eperm, Enotsup };
// Atomic because it is read in whichever thread is creating another one, while the test sets it
// from its own.
std::atomic<Answer> answer{Answer::Real};
std::mutex asks_lock;
// Priorities in the order they were asked for, guarded by asks_lock because pool and GStreamer
// threads create threads too.
std::vector<int> asks;

// Hands over the list and leaves it empty, so each call returns what was asked since the one
// before. Tests also call it to drop the asks of their preparation.
std::vector<int> take_asks()
{
  std::lock_guard<std::mutex> hold(asks_lock);
  return std::exchange(asks, {});
}

std::set<std::string> live_threads()
{
  std::set<std::string> tids;
  // Linux keeps one directory for each live thread here, named by its thread id. The names
  // starting with a dot are "." and "..".
  DIR *dir = opendir("/proc/self/task");
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      tids.insert(entry->d_name);
  closedir(dir);
  return tids;
}

// Counts threads that are alive now and were not in the earlier set. One that was created and has
// already ended is missed, so the result is a lower bound, and the tests compare it with "at
// least".
size_t new_threads(const std::set<std::string> &before)
{
  size_t n = 0;
  for (const auto &tid : live_threads())
    n += !before.count(tid);
  return n;
}

// Counts log messages while it is in scope, both those without a domain and those of "GLib".
// Handlers belong to one domain, so two are needed, and each is removed under the domain it was
// set for.
struct LogCount {
  int messages = 0;
  guint handler;
  LogCount()
  {
    handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK), count, this);
    glib_handler =
        g_log_set_handler("GLib", GLogLevelFlags(G_LOG_LEVEL_MASK), count, this);
  }
  ~LogCount()
  {
    g_log_remove_handler(nullptr, handler);
    g_log_remove_handler("GLib", glib_handler);
  }
  static void count(const gchar *, GLogLevelFlags, const gchar *, gpointer self)
  {
    static_cast<LogCount *>(self)->messages++;
  }
  guint glib_handler;
};

class FwThread : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Both are globals that outlive a test: RefusedPriorityStillCreatesTheThread, for one, ends
    // with the answer at Eperm.
    answer = Answer::Real;
    take_asks();
  }
};

// Serves as a GLib thread function and as a pthread start routine, since both take and return an
// untyped pointer.
gpointer count_run(gpointer counter)
{
  static_cast<std::atomic<int> *>(counter)->fetch_add(1);
  return nullptr;
}

} // namespace

// Defined in the program itself, this is found before the C library's function of the same name
// when GLib's call is bound, so GLib's asks arrive here.
extern "C" int pthread_attr_setschedparam(pthread_attr_t *__restrict attr,
                                          const struct sched_param *__restrict param) noexcept
{
  {
    std::lock_guard<std::mutex> hold(asks_lock);
    // Recorded before the answer is chosen, so a refused ask counts as well. The inner block
    // releases the lock before the C library is called.
    asks.push_back(param->sched_priority);
  }
  switch (answer.load()) {
  case Answer::Eperm:
    return EPERM;
  case Answer::Enotsup:
    return ENOTSUP;
  case Answer::Real:
    break;
  }
  // RTLD_NEXT looks past this program for the next definition, the C library's; a plain lookup of
  // the name would find this function again. The static is set once, even with several threads
  // arriving.
  static auto real = reinterpret_cast<int (*)(pthread_attr_t *, const struct sched_param *)>(
      dlsym(RTLD_NEXT, "pthread_attr_setschedparam"));
  return real(attr, param);
}

TEST_F(FwThread, GLibThreadsAskFor99)
{
  std::atomic<int> ran{0};
  auto before = live_threads();
  GThread *thread = g_thread_new("one", count_run, &ran);
  g_thread_join(thread);
  EXPECT_EQ(ran, 1);
  // Exactly one ask, so the creation neither leaves the priority out nor tries a second time.
  EXPECT_EQ(take_asks(), std::vector<int>{99});

  // A thread pool: every worker (and GLib's helper that spawns them) asks.
  static std::atomic<int> started;
  // Static because the worker lambda must convert to a plain function pointer and so cannot
  // capture. Statics keep their values, hence the explicit reset below.
  static std::atomic<bool> release;
  started = 0;
  release = false;
  before = live_threads();
  GThreadPool *pool = g_thread_pool_new(
      [](gpointer, gpointer) {
        // Each worker stays in its task until released. Otherwise one that finished early could
        // take the next item, and fewer than three threads would be needed.
        started++;
        while (!release)
          g_usleep(1000);
      },
      nullptr, 3, FALSE, nullptr);
  // The items are 1 to 3, as the pool's queue takes no NULL item.
  for (int i = 0; i < 3; i++)
    g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), nullptr);
  while (started < 3)
    g_usleep(1000);
  // Counted while the workers are held in their tasks; after the release they may end and drop out
  // of the count.
  size_t created = new_threads(before);
  release = true;
  g_thread_pool_free(pool, FALSE, TRUE);
  std::vector<int> pool_asks = take_asks();
  EXPECT_GE(created, 3u);
  EXPECT_GE(pool_asks.size(), created);
  for (int priority : pool_asks)
    EXPECT_EQ(priority, 99);
}

TEST_F(FwThread, FrameworkThreadsAskFor99)
{
  gst_init(nullptr, nullptr);
  // Drops the asks made by gst_init(), so that what is taken later belongs to the pipeline and the
  // clock.
  take_asks();
  auto before = live_threads();

  // Streaming tasks of a pipeline and the system clock's thread for asynchronous waits.
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "filesrc location=" QOV_MEDIA_DIR "/clip10.mp4 ! qtdemux name=d d.video_0 ! queue ! "
      "fakesink sync=true d.audio_0 ! queue ! fakesink sync=true",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstClock *clock = gst_system_clock_obtain();
  // Due one second from now, so that the clock's thread has something to wait for.
  GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + GST_SECOND);
  gst_clock_id_wait_async(id, [](GstClock *, GstClockTime, GstClockID, gpointer) -> gboolean { return TRUE; },
                          nullptr, nullptr);
  // The change to PLAYING goes on in the background; this waits up to five seconds for it to
  // finish.
  ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  g_usleep(300000);
  // Taken before the pipeline goes to NULL, which ends its streaming threads.
  size_t created = new_threads(before);
  std::vector<int> pipeline_asks = take_asks();
  gst_clock_id_unschedule(id);
  gst_clock_id_unref(id);
  gst_object_unref(clock);
  // GStreamer requires an element to be in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  // demuxer loop, two queue loops, the clock thread
  EXPECT_GE(created, 4u);
  EXPECT_GE(pipeline_asks.size(), created);
  for (int priority : pipeline_asks)
    EXPECT_EQ(priority, 99);
}

TEST_F(FwThread, OtherThreadsDoNotAsk)
{
  pthread_t thread;
  std::atomic<int> ran{0};
  // Created without GLib and with default attributes: this shows that the ask comes from GLib's
  // creation path and not from pthread_create() itself.
  ASSERT_EQ(pthread_create(&thread, nullptr, count_run, &ran), 0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(take_asks().empty());
}

TEST_F(FwThread, EveryRequestedPriorityAsksFor99)
{
  for (GThreadPriority priority : {G_THREAD_PRIORITY_LOW, G_THREAD_PRIORITY_NORMAL,
                                   G_THREAD_PRIORITY_HIGH, G_THREAD_PRIORITY_URGENT}) {
    std::atomic<int> ran{0};
    pthread_t thread;
    GError *error = nullptr;
    g_thread_create_posix_impl(count_run, &ran, 0, TRUE, FALSE, priority, &thread, &error);
    // Fatal, because the thread handle is set only by a successful creation and the join below
    // depends on it.
    ASSERT_EQ(error, nullptr);
    pthread_join(thread, nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(take_asks(), std::vector<int>{99}) << "priority " << priority;
  }
}

TEST_F(FwThread, PriorityAboveUrgentCreatesNothing)
{
  std::atomic<int> ran{0};
  pthread_t thread;
  GError *error = nullptr;
  g_test_expect_message("GLib", G_LOG_LEVEL_CRITICAL, "*priority <= G_THREAD_PRIORITY_URGENT*");
  create_thread_with_priority(count_run, &ran, 4, &thread, &error);
  g_test_assert_expected_messages();
  // A broken precondition is a critical message and does not appear in the GError.
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(take_asks().empty());
  // There is no thread to join, so a wrongly started one is given 20 ms to show itself in the
  // counter.
  g_usleep(20000);
  EXPECT_EQ(ran, 0);
}

TEST_F(FwThread, RefusedPriorityStillCreatesTheThread)
{
  // EINVAL and EPERM are tolerated without a log message: the thread runs, just without the
  // priority.
  for (Answer refusal : {Answer::Real /* EINVAL */, Answer::Eperm}) {
    answer = refusal;
    LogCount log;
    std::atomic<int> ran{0};
    GThread *thread = g_thread_new("refused", count_run, &ran);
    ASSERT_NE(thread, nullptr);
    g_thread_join(thread);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(log.messages, 0);
    EXPECT_EQ(take_asks(), std::vector<int>{99});
  }
}

TEST_F(FwThread, OtherRefusalIsFatal)
{
  // This style starts the test program anew for the death statement instead of only forking a
  // process that may have threads. The answer set inside the statement stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        answer = Answer::Enotsup;
        std::atomic<int> ran{0};
        g_thread_new("fatal", count_run, &ran);
      },
      "error '.*' during 'pthread_attr_setschedparam");
}

TEST_F(FwThread, LackOfResourcesIsReported)
{
  std::atomic<int> ran{0};
  pthread_t thread;
  GError *error = nullptr;
  // A stack no machine can map: the C library answers EAGAIN.
  g_thread_create_posix_impl(count_run, &ran, gulong{1} << 46, TRUE, FALSE,
                             G_THREAD_PRIORITY_NORMAL, &thread, &error);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN));
  EXPECT_EQ(std::string(error->message), std::string("Error creating thread: ") + g_strerror(EAGAIN));
  g_error_free(error);
  g_usleep(20000);
  EXPECT_EQ(ran, 0);
}

TEST_F(FwThread, StackSizes)
{
  pthread_attr_t defaults;
  pthread_attr_init(&defaults);
  size_t default_size = 0;
  pthread_attr_getstacksize(&defaults, &default_size);
  pthread_attr_destroy(&defaults);
  // The limit is asked at run time because it can differ between machines.
  const size_t min_size = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));

  auto stack_of_thread = [](gulong requested) {
    size_t actual = 0;
    pthread_t thread;
    GError *error = nullptr;
    g_thread_create_posix_impl(
        [](gpointer out) -> gpointer {
          // Asked from inside the thread, since pthread_getattr_np() reports the stack the running
          // thread really has, not the one requested. The join makes the value ready to read.
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, static_cast<size_t *>(out));
          pthread_attr_destroy(&attr);
          return nullptr;
        },
        &actual, requested, TRUE, FALSE, G_THREAD_PRIORITY_NORMAL, &thread, &error);
    EXPECT_EQ(error, nullptr);
    pthread_join(thread, nullptr);
    return actual;
  };
  EXPECT_EQ(stack_of_thread(0), default_size);
  // Raised to the minimum (the C library would refuse 1 and leave the default).
  size_t small = stack_of_thread(1);
  EXPECT_GE(small, min_size);
  // Below the default: this tells a size raised to the minimum from a request that was dropped.
  EXPECT_LT(small, default_size);
}
