/* The seam check: for each seam, whether the installed libraries still reach what the program
 * put in their way, judged by what the seam is for (the registry that the scan built, plugins
 * loaded through the lookup, the settings GStreamer read, a thread GLib created, the demuxer's
 * class handler, the queue that "queue" makes), not by the seam's own code. */
#include "framework/seams.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gst/gst.h>

#include "framework/gst_fixed_plugins.h"
#include "framework/gstqueue.h"

/* The demuxer's change and the device's queue; a program may be built without them. */
extern "C" const char *qov_qtdemux_h264_problem(void) __attribute__((weak));
extern "C" const char *gst_queue_hold_problem(void) __attribute__((weak));

namespace {

std::atomic<unsigned> env_answered;
std::atomic<unsigned> glib_threads;
std::atomic<unsigned> rows_answered; /* bit per row of the table */

bool row_answered(const GstFixedPluginEntry *row)
{
  return rows_answered.load() & (1u << (row - gst_fixed_plugins_tbl));
}

std::string row_path(const GstFixedPluginEntry *row)
{
  return std::string(GST_FIXED_PLUGIN_DIR) + "/" + row->filename;
}

/* The registered plugin whose file is PATH (new reference), or NULL. */
GstPlugin *plugin_from(const std::string &path)
{
  GstPlugin *found = nullptr;
  GList *list = gst_registry_get_plugin_list(gst_registry_get());
  for (GList *l = list; l && !found; l = l->next) {
    const gchar *file = gst_plugin_get_filename(GST_PLUGIN(l->data));
    if (file && path == file)
      found = GST_PLUGIN(gst_object_ref(l->data));
  }
  gst_plugin_list_free(list);
  return found;
}

std::string check_registry_scan()
{
  /* Only the table's rows, each from the compiled-in directory: no other directory was read. */
  std::string foreign;
  GList *list = gst_registry_get_plugin_list(gst_registry_get());
  for (GList *l = list; l && foreign.empty(); l = l->next) {
    const gchar *file = gst_plugin_get_filename(GST_PLUGIN(l->data));
    const GstFixedPluginEntry *row = file ? gst_fixed_plugins_find(file) : nullptr;
    if (file && (!row || row_path(row) != file))
      foreign = file;
  }
  gst_plugin_list_free(list);
  if (!foreign.empty())
    return "a plugin was registered from " + foreign + ", outside the built-in table";
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row->filename; row++) {
    if (!gst_fixed_plugins_row_built(row))
      continue;
    /* A row that the scan found but that did not register is the module lookup's failure. */
    GstPlugin *plugin = plugin_from(row_path(row));
    if (!plugin && !row_answered(row))
      return "no plugin registered from " + row_path(row);
    if (plugin)
      gst_object_unref(plugin);
  }
  return {};
}

/* Which object defines the global symbol NAME that the libraries bind to; empty when it is the
 * object holding this check (the program). */
std::string foreign_definition(const char *name)
{
  Dl_info own, def;
  void *symbol = dlsym(RTLD_DEFAULT, name);
  if (!symbol)
    return std::string("no definition of ") + name;
  if (!dladdr(reinterpret_cast<void *>(&qov_framework_seams_check), &own) ||
      !dladdr(symbol, &def) || !own.dli_fname || !def.dli_fname)
    return std::string("the definition of ") + name + " cannot be located";
  if (std::strcmp(own.dli_fname, def.dli_fname) != 0)
    return std::string(name) + " is defined by " + def.dli_fname + ", not by the framework";
  return {};
}

std::string check_module_lookup()
{
  for (const char *name : {"g_module_open", "g_module_symbol", "g_module_close"}) {
    std::string problem = foreign_definition(name);
    if (!problem.empty())
      return problem;
  }
  /* The two plugins whose classes the framework changes. */
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row < gst_fixed_plugins_tbl + 2;
       row++) {
    GstPlugin *plugin = plugin_from(row_path(row));
    if (!plugin && row_answered(row))
      return row_path(row) + " was found by the scan but did not load through the module lookup";
    if (!plugin)
      return "not checked: " + row_path(row) + " is not registered";
    bool blacklisted = GST_OBJECT_FLAG_IS_SET(plugin, GST_PLUGIN_FLAG_BLACKLISTED);
    GstPlugin *loaded = blacklisted ? nullptr : gst_plugin_load(plugin);
    gst_object_unref(plugin);
    if (!loaded)
      return row_path(row) + " does not load through the module lookup";
    gst_object_unref(loaded);
  }
  return {};
}

std::string check_environment_defaults()
{
  struct Setting {
    unsigned bit;
    const char *variable, *fallback; /* the environment's own value makes the default unused */
    bool needs_update;               /* read only when the registry is updated */
  };
  static const Setting settings[] = {
      {QOV_SEAM_ENV_REGISTRY, "GST_REGISTRY_1_0", "GST_REGISTRY", false},
      {QOV_SEAM_ENV_PLUGIN_PATH, "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", true},
      {QOV_SEAM_ENV_FORK, "GST_REGISTRY_FORK", nullptr, true},
  };
  const char *update = std::getenv("GST_REGISTRY_UPDATE");
  bool updated = !(update && std::strcmp(update, "no") == 0);
  for (const Setting &s : settings) {
    if (std::getenv(s.variable) || (s.fallback && std::getenv(s.fallback)) ||
        (s.needs_update && !updated))
      continue;
    if (!(env_answered.load() & s.bit))
      return std::string("GStreamer did not get the default of ") + s.variable;
  }
  return {};
}

gpointer nothing(gpointer)
{
  return nullptr;
}

std::string check_thread_creation()
{
  unsigned before = glib_threads.load();
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("seam-check", nothing, nullptr, &error);
  if (!thread) {
    std::string problem = std::string("GLib could not create a thread: ") +
                          (error ? error->message : "no reason given");
    g_clear_error(&error);
    return problem;
  }
  g_thread_join(thread);
  if (glib_threads.load() == before)
    return "a thread that GLib created did not go through the framework's pthread_create";
  return {};
}

std::string check_demuxer()
{
  if (!qov_qtdemux_h264_problem)
    return "the demuxer's change is not built into this program";
  GstElementFactory *factory = gst_element_factory_find("qtdemux");
  if (!factory)
    return "no element qtdemux";
  GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
  gst_object_unref(factory);
  if (!loaded)
    return "qtdemux does not load";
  gst_object_unref(loaded);
  const char *problem = qov_qtdemux_h264_problem();
  return problem ? problem : "";
}

std::string check_queue()
{
  /* Without the device's queue built in, the element's type tells. */
  if (const char *problem = gst_queue_hold_problem ? gst_queue_hold_problem() : nullptr)
    return problem;
  GstElement *queue = gst_element_factory_make("queue", nullptr);
  if (!queue)
    return "no element queue";
  std::string problem;
  GType type = G_OBJECT_TYPE(queue);
  guint buffers = 0, bytes = 0;
  guint64 time = 0;
  g_object_get(queue, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time",
               &time, nullptr);
  GstPad *sinkpad = gst_element_get_static_pad(queue, "sink");
  if (std::strcmp(g_type_name(type), "GstQueueHold") != 0 ||
      std::strcmp(g_type_name(g_type_parent(type)), "GstQueue") != 0) {
    problem = std::string("\"queue\" makes a ") + g_type_name(type) + ", not the device's queue";
  } else if (buffers != GST_QUEUE_DEFAULT_MAX_SIZE_BUFFERS ||
             bytes != GST_QUEUE_DEFAULT_MAX_SIZE_BYTES ||
             time != static_cast<guint64>(GST_QUEUE_DEFAULT_MAX_SIZE_TIME)) {
    problem = "a new queue does not start with the device's limits";
  } else {
    /* The hold sits in the sink pad's chain function, in place of the stock one. */
    auto *stock = static_cast<GstElement *>(g_object_new(g_type_parent(type), nullptr));
    g_object_ref_sink(stock);
    GstPad *stock_pad = gst_element_get_static_pad(stock, "sink");
    if (!sinkpad || !stock_pad || GST_PAD_CHAINFUNC(sinkpad) == GST_PAD_CHAINFUNC(stock_pad) ||
        GST_PAD_CHAINLISTFUNC(sinkpad) == GST_PAD_CHAINLISTFUNC(stock_pad))
      problem = "the queue's sink pad has the stock chain functions: no hold";
    if (stock_pad)
      gst_object_unref(stock_pad);
    gst_object_unref(stock);
  }
  if (sinkpad)
    gst_object_unref(sinkpad);
  gst_object_unref(queue);
  return problem;
}

} // namespace

extern "C" void qov_seam_env_default_answered(unsigned setting)
{
  env_answered.fetch_or(setting);
}

extern "C" void qov_seam_row_status_answered(unsigned index)
{
  rows_answered.fetch_or(1u << index);
}

extern "C" void qov_seam_glib_thread_created(void)
{
  glib_threads++;
}

std::vector<QovFrameworkSeam> qov_framework_seams_check()
{
  using Check = std::string (*)();
  static const struct {
    const char *name;
    Check check;
  } seams[] = {
      {"registry scan", check_registry_scan},
      {"module lookup", check_module_lookup},
      {"environment defaults", check_environment_defaults},
      {"thread creation", check_thread_creation},
      {"demuxer", check_demuxer},
      {"queue type and properties", check_queue},
  };
  std::vector<QovFrameworkSeam> result;
  GError *error = nullptr;
  bool initialised = gst_is_initialized() || gst_init_check(nullptr, nullptr, &error);
  std::string why = std::string("not checked: GStreamer did not initialise: ") +
                    (error ? error->message : "no reason given");
  g_clear_error(&error);
  for (const auto &seam : seams)
    result.push_back({seam.name, initialised ? seam.check() : why});
  return result;
}

int qov_framework_seams_log()
{
  int missing = 0;
  for (const QovFrameworkSeam &seam : qov_framework_seams_check())
    if (!seam.problem.empty()) {
      std::fprintf(stderr, "framework seam \"%s\" not in place: %s\n", seam.name,
                   seam.problem.c_str());
      missing++;
    }
  return missing;
}
