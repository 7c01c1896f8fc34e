/* A C caller of GLib's thread-creation entry, which may pass any value as the priority. */
#include "framework/gthread-posix.h"

void create_thread_with_priority(GThreadFunc func, gpointer arg, guint priority, gpointer thread,
                                 GError **error)
{
  g_thread_create_posix_impl(func, arg, 0, TRUE, FALSE, (GThreadPriority)priority, thread, error);
}
