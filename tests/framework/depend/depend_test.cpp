// POSIX routines of gstdepend. The program's own poll records what the millisecond ppoll hands
// it, and can fail on request.
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/gstdepend.h"

namespace {

// Tests a ppoll that is carried out with the millisecond poll, and a set of system routines that
// give fixed answers. The poll defined here takes the place of the C library's for the program; it
// notes its time-out and the signal mask in force in polls, then either fails as told or passes
// the call on. A test clears polls, makes its call and reads the record afterwards. The record is
// per thread, so polls made by other threads do not disturb it.
struct PollRecord {
  int calls = 0;
  int timeout = 0;
  bool usr1_blocked = false;
  int fail_errno = 0; // poll fails with this errno when not 0
};
thread_local PollRecord polls;

bool usr1_blocked()
{
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, SIGUSR1);
}

} // namespace

extern "C" int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
  polls.calls++;
  polls.timeout = timeout;
  polls.usr1_blocked = usr1_blocked();
  if (polls.fail_errno) {
    errno = polls.fail_errno;
    return -1;
  }
  // RTLD_NEXT finds the next poll after this program's own, which is the C library's; calling poll
  // by name here would recurse. The lookup is done once.
  static auto real = reinterpret_cast<int (*)(struct pollfd *, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
  return real(fds, nfds, timeout);
}

TEST(FwDepend, PpollTimeoutInWholeMilliseconds)
{
  // Seconds times 1000 plus nanoseconds over 1000000, rounded down: 2 s and 999999 ns give 2000.
  // 2147483 s and 647 ms make 2147483647, just INT_MAX, and one millisecond more must not wrap. In
  // the last row the multiplication by 1000 alone would overflow a long.
  const struct {
    long sec, nsec;
    int ms;
  } cases[] = {
      {0, 0, 0},          {0, 999999, 0},         {1, 500000000, 1500},
      {2, 1000000, 2001}, {2, 999999, 2000},       {2147483, 647000000, INT_MAX},
      {2147483, 648000000, INT_MAX}, // beyond the poll count: clamped
      {LONG_MAX / 1000 + 7, 0, INT_MAX},
  };
  for (const auto &c : cases) {
    polls = {};
    timespec timeout{c.sec, c.nsec};
    // No descriptors: only the zero time-outs return at once, so give poll a descriptor that is
    // ready for writing.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd fd{fds[1], POLLOUT, 0};
    EXPECT_EQ(ppoll(&fd, 1, &timeout, nullptr), 1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(polls.calls, 1);
    EXPECT_EQ(polls.timeout, c.ms) << c.sec << " s " << c.nsec << " ns";
  }
  polls = {};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pollfd fd{fds[1], POLLOUT, 0};
  EXPECT_EQ(ppoll(&fd, 1, nullptr, nullptr), 1);
  EXPECT_EQ(polls.timeout, -1);
  close(fds[0]);
  close(fds[1]);
}

TEST(FwDepend, PpollRefusesAnInvalidTimeout)
{
  for (timespec timeout : {timespec{-1, 0}, timespec{0, -1}, timespec{0, 1000000000}}) {
    polls = {};
    errno = 0;
    EXPECT_EQ(ppoll(nullptr, 0, &timeout, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(polls.calls, 0) << "a negative count would wait for ever";
  }
}

TEST(FwDepend, PpollSignalMask)
{
  sigset_t none, usr1;
  sigemptyset(&none);
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  timespec zero{0, 0};

  polls = {};
  ppoll(nullptr, 0, &zero, nullptr);
  EXPECT_FALSE(polls.usr1_blocked);
  EXPECT_FALSE(usr1_blocked());

  // The failing round shows that the mask is put back on the error path too, and that doing so
  // does not wipe out the errno left by poll.
  for (int fail : {0, EINTR}) {
    polls = {};
    polls.fail_errno = fail;
    errno = 0;
    int result = ppoll(nullptr, 0, &zero, &usr1);
    EXPECT_TRUE(polls.usr1_blocked) << "mask in force during the poll";
    EXPECT_FALSE(usr1_blocked()) << "previous mask back";
    EXPECT_EQ(result, fail ? -1 : 0);
    EXPECT_EQ(errno, fail) << "poll's errno passed on";
  }
}

TEST(FwDepend, FrameworkPollWaitsGoThroughPpoll)
{
  gst_init(nullptr, nullptr);
  GstBus *bus = gst_bus_new();
  polls = {};
  EXPECT_EQ(gst_bus_timed_pop(bus, 3 * GST_MSECOND + 900 * GST_USECOND), nullptr);
  EXPECT_GE(polls.calls, 1);
  EXPECT_EQ(polls.timeout, 3) << "truncated to whole milliseconds";
  gst_object_unref(bus);
}

TEST(FwDepend, FixedResults)
{
  errno = 1234;
  char to[] = "UTF-8";
  // The handle is just the address of the target name, and the conversion reports success without
  // moving a pointer, a count or a byte.
  iconv_t cd = gstdepend::iconv_open(to, "ISO-8859-1");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  EXPECT_EQ(reinterpret_cast<char *>(cd), to);
  char input[] = "abc", output[8] = "xyz";
  char *in = input, *out = output;
  size_t in_left = 3, out_left = sizeof output;
  EXPECT_EQ(gstdepend::iconv(cd, &in, &in_left, &out, &out_left), 0u);
  EXPECT_EQ(in, input);
  EXPECT_EQ(out, output);
  EXPECT_EQ(in_left, 3u);
  EXPECT_EQ(out_left, sizeof output);
  EXPECT_STREQ(output, "xyz");
  EXPECT_EQ(gstdepend::iconv_close(cd), 0);

  const char *code_set = gstdepend::nl_langinfo(CODESET);
  ASSERT_NE(code_set, nullptr);
  EXPECT_EQ(std::strstr(code_set, "UTF-8"), nullptr);
  EXPECT_EQ(gstdepend::nl_langinfo(CODESET), code_set) << "storage outlives the call";

  char host[100] = "unchanged";
  EXPECT_EQ(gstdepend::gethostname(host, sizeof host), -1);
  EXPECT_STREQ(host, "unchanged");

  passwd record{}, *result = &record;
  char buf[64];
  EXPECT_EQ(gstdepend::getpwuid_r(0, &record, buf, sizeof buf, &result), 1);
  EXPECT_EQ(result, &record) << "result pointer left as the caller set it";
  EXPECT_EQ(gstdepend::getpwnam_r("root", &record, buf, sizeof buf, &result), 1);
  EXPECT_EQ(result, &record);
  EXPECT_EQ(gstdepend::getpwuid(0), nullptr);
  gstdepend::setpwent();
  gstdepend::endpwent();

  struct stat st;
  // The pattern makes a write visible: st_mode must still read 0x5a5a5a5a. The result is 1 and not
  // -1, so a caller has to test for non-zero to notice that the record was not filled.
  std::memset(&st, 0x5a, sizeof st);
  EXPECT_EQ(gstdepend::lstat("/", &st), 1);
  EXPECT_EQ(st.st_mode, 0x5a5a5a5au);
  rlimit limit{7, 9};
  EXPECT_EQ(gstdepend::getrlimit(RLIMIT_NOFILE, &limit), 1);
  EXPECT_EQ(limit.rlim_cur, 7u);
  char link[4] = "abc";
  EXPECT_EQ(gstdepend::readlink("/proc/self/exe", link, sizeof link), 0);
  EXPECT_STREQ(link, "abc");
  EXPECT_EQ(gstdepend::strsignal(SIGTERM), nullptr);
  utsname name;
  std::strcpy(name.sysname, "kept");
  EXPECT_EQ(gstdepend::uname(&name), -14);
  EXPECT_STREQ(name.sysname, "kept");
  EXPECT_EQ(gstdepend::pthread_equal(pthread_self(), pthread_self()), 1);
  pthread_t other{};
  EXPECT_EQ(gstdepend::pthread_equal(pthread_self(), other), 0);
  EXPECT_EQ(errno, 1234) << "no routine sets errno";
}

TEST(FwDepend, LibraryKeepsTheCLibraryRoutines)
{
  // Only ppoll is taken over: the others stay the C library's for every caller here.
  struct stat st;
  // The same call through gstdepend gives 1; a 0 here shows that the library has not replaced the
  // C library's symbol.
  EXPECT_EQ(::lstat("/", &st), 0);
  rlimit limit;
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  gsize written = 0;
  // The byte 0xe9 is one letter in ISO-8859-1 and becomes the two bytes c3 a9 in UTF-8, so the
  // result needs a converter that really works; gstdepend's would leave the output untouched.
  gchar *text = g_convert("\xe9t\xe9", -1, "UTF-8", "ISO-8859-1", nullptr, &written, nullptr);
  EXPECT_STREQ(text, "\xc3\xa9t\xc3\xa9");
  g_free(text);
}
