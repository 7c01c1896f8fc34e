// Module lookup of a libtool archive with arbitrary content: the archive reader must never
// crash, and an open that succeeds must lead to a table row.
#include <filesystem>
#include <gmodule.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/gst_fixed_plugins.h"
#include "player/qovmf_area.h"

qovmf_display_area *g_rect = nullptr; // no engine here

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fw_libtool_fuzz.XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()));
  }();
  const std::string path = dir + "/libgstfuzz.la";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return 0;
  if (size)
    std::fwrite(data, 1, size, file);
  std::fclose(file);

  GModule *module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  if (module) {
    gpointer desc = nullptr;
    if (!g_module_symbol(module, "gst_plugin_desc", &desc) || !desc)
      std::abort();
    g_module_close(module);
  }
  unlink(path.c_str());
  return 0;
}
