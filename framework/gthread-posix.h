/* GLib's thread-creation entry: every thread that GLib creates is made here. */
#pragma once

#ifndef GLIB_DISABLE_DEPRECATION_WARNINGS
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#endif
#include <glib.h>

G_BEGIN_DECLS

/* Creates a thread running THREAD_FUNC(ARG) that asks for priority 99, whatever PRIORITY
 * (low, normal, high, urgent) asks for; STACK_SIZE 0 is the default size, a smaller one than
 * the minimum is raised to it. Its id goes to THREAD (a pthread_t). Lack of resources sets
 * ERROR ("Error creating thread: ...") and creates nothing; any other failure is fatal. */
void g_thread_create_posix_impl(GThreadFunc thread_func, gpointer arg, gulong stack_size,
                                gboolean joinable, gboolean bound, GThreadPriority priority,
                                gpointer thread, GError **error);

G_END_DECLS
