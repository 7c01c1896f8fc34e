/* POSIX routines that the device's C library lacks and the framework calls. */
#pragma once

#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>

namespace gstdepend {

// A null timeout waits without limit, and a negative or out-of-range one returns -1 with EINVAL.
// For example, 2 s plus 1,999,999 ns waits 2001 ms, and anything under 1 ms polls without waiting.
int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
          const sigset_t *sigmask);
// The returned descriptor is the tocode pointer itself, so nothing is allocated and iconv_close
// has nothing to release.
iconv_t iconv_open(const char *tocode, const char *fromcode);
size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf,
             size_t *outbytesleft);
int iconv_close(iconv_t cd);
// Every item gets the same static string, whatever was asked for.
char *nl_langinfo(nl_item item);
int gethostname(char *name, size_t len);
int getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t buflen,
               struct passwd **result);
int getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t buflen, struct passwd **result);
struct passwd *getpwuid(uid_t uid);
void setpwent(void);
void endpwent(void);
int lstat(const char *path, struct stat *buf);
int getrlimit(int resource, struct rlimit *rlim);
ssize_t readlink(const char *path, char *buf, size_t bufsiz);
char *strsignal(int sig);
int uname(struct utsname *name);
int pthread_equal(pthread_t t1, pthread_t t2);

} // namespace gstdepend
