/* POSIX routines that the device's C library lacks and that GLib and GStreamer call.
 *
 * All of them are built here. Which one the framework uses on a C library that has them all:
 * - ppoll: ours (the program's ppoll takes the place of the C library's for every caller).
 *   It carries GstPoll's waits (bus pops, the fd source and sink), with time-outs in whole
 *   milliseconds. GStreamer 1.22's clock waits do not pass through it: the system clock
 *   waits on a condition (futex) and short waits sleep with clock_nanosleep.
 * - everything else: the C library's. Ours report fixed failures or empty results so that
 *   GLib's fallbacks take over on the device; in this process they would break GLib and the
 *   other libraries that call them: character-set conversion would yield empty text (tags of
 *   media files are converted), the user database and host name would be unknown, lstat,
 *   readlink and getrlimit would fail for every caller, and strsignal would return NULL to
 *   callers that print it. Here GLib already takes the home directory from HOME.
 * Only ppoll therefore has C linkage; the others are reachable as gstdepend::<name>. */
#include "framework/gstdepend.h"

#include <cerrno>
#include <climits>

namespace gstdepend {

/* Code-set name given to GLib's locale detection: anything without "UTF-8" makes GLib
 * convert its texts through iconv. */
static char code_set_name[] = "A";

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
          const sigset_t *sigmask)
{
  int milliseconds = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
      errno = EINVAL;
      return -1;
    }
    /* Truncated to whole milliseconds; time-outs beyond the poll count are clamped. */
    if (timeout->tv_sec > INT_MAX / 1000) {
      milliseconds = INT_MAX;
    } else {
      long long total = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_nsec / 1000000;
      milliseconds = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
  }
  sigset_t previous;
  if (sigmask)
    sigprocmask(SIG_SETMASK, sigmask, &previous);
  int result = ::poll(fds, nfds, milliseconds);
  if (sigmask) {
    int saved = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
  }
  return result;
}

iconv_t iconv_open(const char *tocode, const char *)
{
  return reinterpret_cast<iconv_t>(const_cast<char *>(tocode));
}

size_t iconv(iconv_t, char **, size_t *, char **, size_t *)
{
  return 0;
}

int iconv_close(iconv_t)
{
  return 0;
}

char *nl_langinfo(nl_item)
{
  return code_set_name;
}

/* No host name: the caller falls back to "localhost". */
int gethostname(char *, size_t)
{
  return -1;
}

int getpwnam_r(const char *, struct passwd *, char *, size_t, struct passwd **)
{
  return 1;
}

int getpwuid_r(uid_t, struct passwd *, char *, size_t, struct passwd **)
{
  return 1;
}

struct passwd *getpwuid(uid_t)
{
  return nullptr;
}

void setpwent(void) {}

void endpwent(void) {}

int lstat(const char *, struct stat *)
{
  return 1;
}

int getrlimit(int, struct rlimit *)
{
  return 1;
}

ssize_t readlink(const char *, char *, size_t)
{
  return 0;
}

char *strsignal(int)
{
  return nullptr;
}

int uname(struct utsname *)
{
  return -14;
}

int pthread_equal(pthread_t t1, pthread_t t2)
{
  return t1 == t2 ? 1 : 0;
}

} // namespace gstdepend

extern "C" int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                     const sigset_t *sigmask)
{
  return gstdepend::ppoll(fds, nfds, timeout, sigmask);
}
