// One start of the framework in a process of its own: initialises GStreamer as the engine does
// (no arguments) and reports, one "key=value" line each, what the registry holds and how many
// plugins the module lookup opened; then performs the actions of the command line:
//   make:NAME   creates an element by factory name
//   load:FILE   loads a plugin by file name
// The report goes to descriptor 3 when it is open (elements may print on standard output).
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <fcntl.h>

#include "framework/gst_fixed_plugins.h"

namespace {

std::string join(const std::set<std::string> &items)
{
  std::string out;
  for (const auto &item : items)
    out += (out.empty() ? "" : ",") + item;
  return out;
}

bool from_table(const gchar *filename)
{
  if (!filename)
    return false;
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row->filename; row++)
    if (g_str_has_suffix(filename, row->filename))
      return true;
  return false;
}

} // namespace

int main(int argc, char **argv)
{
  FILE *out = fcntl(3, F_GETFD) != -1 ? fdopen(3, "w") : stdout;
  auto start = std::chrono::steady_clock::now();
  gst_init(nullptr, nullptr);
  auto end = std::chrono::steady_clock::now();
  std::fprintf(out, "init_us=%lld\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
  std::fprintf(out, "opens=%u\n", gst_fixed_module_opens());

  std::set<std::string> plugins, loaded, files, foreign;
  GList *list = gst_registry_get_plugin_list(gst_registry_get());
  for (GList *l = list; l; l = l->next) {
    GstPlugin *plugin = GST_PLUGIN(l->data);
    plugins.insert(gst_plugin_get_name(plugin));
    if (gst_plugin_is_loaded(plugin))
      loaded.insert(gst_plugin_get_name(plugin));
    const gchar *file = gst_plugin_get_filename(plugin);
    if (file)
      files.insert(file);
  }
  gst_plugin_list_free(list);

  // Every feature must come from a row of the table, or from the core's built-in elements.
  GList *features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_PLUGIN_FEATURE);
  for (GList *l = features; l; l = l->next) {
    GstPluginFeature *feature = GST_PLUGIN_FEATURE(l->data);
    GstPlugin *plugin = gst_plugin_feature_get_plugin(feature);
    const gchar *file = plugin ? gst_plugin_get_filename(plugin) : nullptr;
    const gchar *plugin_name = gst_plugin_feature_get_plugin_name(feature);
    bool builtin = plugin_name && g_str_equal(plugin_name, "staticelements") && !file;
    if (!builtin && !from_table(file))
      foreign.insert(std::string(GST_OBJECT_NAME(feature)) + "@" + (file ? file : "(none)"));
    if (plugin)
      gst_object_unref(plugin);
  }
  gst_plugin_feature_list_free(features);

  std::fprintf(out, "plugins=%s\n", join(plugins).c_str());
  std::fprintf(out, "loaded=%s\n", join(loaded).c_str());
  std::fprintf(out, "files=%s\n", join(files).c_str());
  std::fprintf(out, "foreign=%s\n", join(foreign).c_str());

  for (int i = 1; i < argc; i++) {
    std::string action = argv[i];
    if (action.rfind("make:", 0) == 0) {
      std::string name = action.substr(5);
      GstElement *element = gst_element_factory_make(name.c_str(), nullptr);
      std::fprintf(out, "make.%s=%s\n", name.c_str(), element ? G_OBJECT_TYPE_NAME(element) : "none");
      if (element)
        gst_object_unref(element);
      std::fprintf(out, "opens.%s=%u\n", name.c_str(), gst_fixed_module_opens());
    } else if (action.rfind("load:", 0) == 0) {
      std::string file = action.substr(5);
      GError *error = nullptr;
      GstPlugin *plugin = gst_plugin_load_file(file.c_str(), &error);
      std::fprintf(out, "load=%s\n", plugin ? gst_plugin_get_name(plugin) : "none");
      std::fprintf(out, "load.error=%s\n", error ? error->message : "");
      std::fprintf(out, "load.opens=%u\n", gst_fixed_module_opens());
      if (plugin)
        gst_object_unref(plugin);
      g_clear_error(&error);
    }
  }
  std::fflush(out);
  return 0;
}
