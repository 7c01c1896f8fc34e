/* Thread priority: every thread that GLib creates asks for scheduling priority 99.
 *
 * GLib creates all its threads (g_thread_new, its thread pools, and through them every
 * streaming task of the framework) with pthread_create. The program's pthread_create tells
 * GLib's calls apart by their return address and creates those threads through
 * g_thread_create_posix_impl, which builds the thread's attributes itself; every other caller
 * goes straight to the C library.
 *
 * The priority goes into the attributes under the default policy, with inherited scheduling
 * left as it is; no thread is ever switched to a real-time policy. The C library of this
 * machine refuses 99 under the default policy with EINVAL, which is accepted like EPERM: the
 * thread is created with the creator's scheduling. */
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#define G_LOG_DOMAIN "GLib"
#include "framework/gthread-posix.h"
#include "framework/seams.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr int kThreadPriority = 99;

using pthread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                  void *);

} // namespace

/* The sanitizer runtime's own thread creation, when it is linked into the program. */
extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *,
                                            void *(*)(void *), void *) __attribute__((weak));

namespace {

pthread_create_fn real_pthread_create()
{
  static pthread_create_fn real = __interceptor_pthread_create
                                      ? __interceptor_pthread_create
                                      : reinterpret_cast<pthread_create_fn>(
                                            dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

gulong thread_min_stack_size()
{
  static const gulong min = [] {
    long size = sysconf(_SC_THREAD_STACK_MIN);
    return size > 0 ? static_cast<gulong>(size) : static_cast<gulong>(PTHREAD_STACK_MIN);
  }();
  return min;
}

bool called_from_glib(const void *return_address)
{
  Dl_info info;
  return dladdr(return_address, &info) && info.dli_fname &&
         std::strstr(info.dli_fname, "libglib-2.0.so") != nullptr;
}

} // namespace

#define posix_check_err(err, name)                                                         \
  do {                                                                                     \
    int error_ = (err);                                                                    \
    if (error_)                                                                            \
      g_error("file %s: line %d (%s): error '%s' during '%s'", __FILE__, __LINE__,         \
              G_STRFUNC, g_strerror(error_), name);                                        \
  } while (0)
#define posix_check_cmd(cmd) posix_check_err(cmd, #cmd)

extern "C" void g_thread_create_posix_impl(GThreadFunc thread_func, gpointer arg,
                                           gulong stack_size, gboolean joinable,
                                           gboolean bound, GThreadPriority priority,
                                           gpointer thread, GError **error)
{
  g_return_if_fail(thread_func);
  /* Taken as unsigned, as it comes from C callers (its bits, not a C++ enum load). */
  guint requested;
  static_assert(sizeof requested == sizeof priority);
  std::memcpy(&requested, &priority, sizeof requested);
  if (requested > G_THREAD_PRIORITY_URGENT) {
    g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "priority <= G_THREAD_PRIORITY_URGENT");
    return;
  }

  pthread_attr_t attr;
  posix_check_cmd(pthread_attr_init(&attr));

  if (stack_size) {
    stack_size = MAX(thread_min_stack_size(), stack_size);
    /* A failure only leaves the default stack size. */
    pthread_attr_setstacksize(&attr, stack_size);
  }
  if (bound)
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  posix_check_cmd(pthread_attr_setdetachstate(
      &attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED));

  struct sched_param sched;
  posix_check_cmd(pthread_attr_getschedparam(&attr, &sched));
  sched.sched_priority = kThreadPriority;
  int ret = pthread_attr_setschedparam(&attr, &sched);
  if (ret != EPERM && ret != EINVAL)
    posix_check_err(ret, "pthread_attr_setschedparam (&attr, &sched)");

  ret = real_pthread_create()(static_cast<pthread_t *>(thread), &attr, thread_func, arg);
  posix_check_cmd(pthread_attr_destroy(&attr));

  if (ret == EAGAIN) {
    g_set_error(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "Error creating thread: %s",
                g_strerror(ret));
    return;
  }
  posix_check_err(ret, "pthread_create (&thread, &attr, thread_func, arg)");
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *arg) noexcept
{
  if (!called_from_glib(__builtin_return_address(0)))
    return real_pthread_create()(thread, attr, start_routine, arg);

  qov_seam_glib_thread_created();
  /* GLib's request: stack size and detach state from its attributes; GLib has no
   * priorities any more, so the request is the normal one. */
  gulong stack_size = 0;
  gboolean joinable = TRUE;
  gboolean bound = FALSE;
  if (attr) {
    size_t size = 0;
    if (pthread_attr_getstacksize(attr, &size) == 0)
      stack_size = size;
    int state = PTHREAD_CREATE_JOINABLE;
    if (pthread_attr_getdetachstate(attr, &state) == 0)
      joinable = state == PTHREAD_CREATE_JOINABLE;
    int scope = PTHREAD_SCOPE_PROCESS;
    if (pthread_attr_getscope(attr, &scope) == 0)
      bound = scope == PTHREAD_SCOPE_SYSTEM;
  }
  GError *error = nullptr;
  g_thread_create_posix_impl(start_routine, arg, stack_size, joinable, bound,
                             G_THREAD_PRIORITY_NORMAL, thread, &error);
  if (error) {
    g_error_free(error);
    return EAGAIN;
  }
  return 0;
}
