/* Registry scan and plugin loading over the built-in plugin table, and the framework's
 * compiled-in settings. GStreamer is used as installed; the program takes over the calls
 * through which it reads plugin directories, queries plugin files and reads its environment:
 *
 * - g_dir_open/g_dir_read_name/g_dir_close: a plugin path that GStreamer opens is read only
 *   when it holds the compiled-in plugin directory, and then lists the table's rows in table
 *   order in place of the directory's entries; any other path opened by GStreamer opens
 *   nothing, so no plugin directory of the distribution is ever scanned. (GStreamer reads
 *   directories only for its registry scan and for plugins' declared dependencies, which none
 *   of the table's plugins declares.)
 * - stat64: a name queried by GStreamer that holds a row's file name (an entry of the scan,
 *   or a plugin loaded by file name) gets a zero-filled regular-file status without the file
 *   system being asked: size 0 and time 0, so cached entries stay valid from start to start.
 * - g_getenv: for GStreamer's reads, while the environment does not say otherwise, the
 *   registry cache is ".gstreamer-0.10/registry.arm.bin" under HOME, the system plugin path
 *   is "~/.gstreamer-0.10/plugins" and the compiled-in directory, and registry forking is off
 *   (the external plugin scanner has none of these seams and would find no row).
 *
 * Calls from anywhere but GStreamer's core library (GLib, plugins, the program's own code) go
 * to GLib and the C library unchanged, and read the environment as it is. */
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <glib.h>

#include "framework/gst_fixed_plugins.h"
#include "framework/seams.h"

namespace {

bool caller_is(const void *return_address, const char *library)
{
  Dl_info info;
  if (!dladdr(return_address, &info) || !info.dli_fname)
    return false;
  return std::strstr(info.dli_fname, library) != nullptr;
}

bool called_from_gstreamer(const void *return_address)
{
  return caller_is(return_address, "libgstreamer-1.0.so");
}

template <typename Fn> Fn next_symbol(const char *name)
{
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

/* A plugin directory read from the table. */
struct FixedDir {
  const GstFixedPluginEntry *next;
  FixedDir *link;
};

std::mutex fixed_dirs_lock;
FixedDir *fixed_dirs;

FixedDir *fixed_dir_find(GDir *dir)
{
  for (FixedDir *d = fixed_dirs; d; d = d->link)
    if (reinterpret_cast<GDir *>(d) == dir)
      return d;
  return nullptr;
}

const gchar *home_dir()
{
  static auto real_getenv = next_symbol<const gchar *(*)(const gchar *)>("g_getenv");
  const gchar *home = real_getenv("HOME");
  return home ? home : g_get_home_dir();
}

/* Default of one of the framework's settings, or NULL when it has none. The returned text is
 * interned and stays valid. */
const gchar *fixed_default(const gchar *(*real_getenv)(const gchar *), const gchar *variable)
{
  if (std::strcmp(variable, "GST_REGISTRY_1_0") == 0) {
    if (real_getenv("GST_REGISTRY"))
      return nullptr; /* GStreamer reads GST_REGISTRY next */
    gchar *path = g_build_filename(home_dir(), ".gstreamer-0.10", "registry.arm.bin", nullptr);
    const gchar *value = g_intern_string(path);
    g_free(path);
    qov_seam_env_default_answered(QOV_SEAM_ENV_REGISTRY);
    return value;
  }
  if (std::strcmp(variable, "GST_PLUGIN_SYSTEM_PATH_1_0") == 0) {
    if (real_getenv("GST_PLUGIN_SYSTEM_PATH"))
      return nullptr;
    gchar *home_plugins = g_build_filename(home_dir(), ".gstreamer-0.10", "plugins", nullptr);
    gchar *path = g_strconcat(home_plugins, G_SEARCHPATH_SEPARATOR_S, GST_FIXED_PLUGIN_DIR,
                              nullptr);
    const gchar *value = g_intern_string(path);
    g_free(path);
    g_free(home_plugins);
    qov_seam_env_default_answered(QOV_SEAM_ENV_PLUGIN_PATH);
    return value;
  }
  if (std::strcmp(variable, "GST_REGISTRY_FORK") == 0) {
    qov_seam_env_default_answered(QOV_SEAM_ENV_FORK);
    return "no";
  }
  return nullptr;
}

} // namespace

extern "C" {

GDir *g_dir_open(const gchar *path, guint flags, GError **error)
{
  static auto real = next_symbol<GDir *(*)(const gchar *, guint, GError **)>("g_dir_open");
  if (!path || !called_from_gstreamer(__builtin_return_address(0)))
    return real(path, flags, error);
  if (!std::strstr(path, GST_FIXED_PLUGIN_DIR)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT,
                "\"%s\" is not a built-in plugin directory", path);
    return nullptr;
  }
  FixedDir *dir = g_new0(FixedDir, 1);
  dir->next = gst_fixed_plugins_tbl;
  std::lock_guard<std::mutex> hold(fixed_dirs_lock);
  dir->link = fixed_dirs;
  fixed_dirs = dir;
  return reinterpret_cast<GDir *>(dir);
}

const gchar *g_dir_read_name(GDir *dir)
{
  static auto real = next_symbol<const gchar *(*)(GDir *)>("g_dir_read_name");
  {
    std::lock_guard<std::mutex> hold(fixed_dirs_lock);
    if (FixedDir *fixed = fixed_dir_find(dir)) {
      const GstFixedPluginEntry *row = fixed->next;
      if (!row->filename)
        return nullptr;
      fixed->next = row + 1;
      return row->filename;
    }
  }
  return real(dir);
}

void g_dir_close(GDir *dir)
{
  static auto real = next_symbol<void (*)(GDir *)>("g_dir_close");
  {
    std::lock_guard<std::mutex> hold(fixed_dirs_lock);
    for (FixedDir **link = &fixed_dirs; *link; link = &(*link)->link)
      if (reinterpret_cast<GDir *>(*link) == dir) {
        FixedDir *fixed = *link;
        *link = fixed->link;
        g_free(fixed);
        return;
      }
  }
  real(dir);
}

int stat64(const char *__restrict path, struct stat64 *__restrict buf) noexcept
{
  static auto real = next_symbol<int (*)(const char *, struct stat64 *)>("stat64");
  const GstFixedPluginEntry *row = nullptr;
  if (called_from_gstreamer(__builtin_return_address(0)) && (row = gst_fixed_plugins_find(path))) {
    qov_seam_row_status_answered(static_cast<unsigned>(row - gst_fixed_plugins_tbl));
    std::memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFREG;
    return 0;
  }
  return real(path, buf);
}

const gchar *g_getenv(const gchar *variable)
{
  static auto real = next_symbol<const gchar *(*)(const gchar *)>("g_getenv");
  const gchar *value = real(variable);
  if (value || !variable || !called_from_gstreamer(__builtin_return_address(0)))
    return value;
  return fixed_default(real, variable);
}

} /* extern "C" */
