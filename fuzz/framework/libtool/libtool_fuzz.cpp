// Module lookup of libtool archives. Two archives come from each input:
// - the input itself, with arbitrary content: the reader must never crash, and an open that
//   succeeds leads to the row that the library path the reader gives names;
// - an archive written from the input in libtool's own form (comment lines, blank lines and
//   one variable assignment a line), whose library path a reference reader computes from that
//   form: the last dlname and libdir count, installed=no puts the library in the archive's
//   ".libs" directory, and without a libdir there is no library. Reader and lookup must agree.
#include <filesystem>
#include <gmodule.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "framework/gst_fixed_plugins.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
  std::fprintf(stderr, "libtool_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool write_file(const std::string &path, const void *data, size_t size)
{
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return false;
  bool ok = !size || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// First row whose module name occurs in NAME.
const GstFixedPluginEntry *row_in(const std::string &name)
{
  for (const GstFixedPluginEntry *row = gst_fixed_plugins_tbl; row->filename; row++)
    if (name.find(row->filename) != std::string::npos)
      return row;
  return nullptr;
}

// Opening PATH gives the module of ROW (none without a row or for a row not built in).
void check_open(const std::string &path, const GstFixedPluginEntry *row)
{
  GModule *module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  const bool expected = row && gst_fixed_plugins_row_built(row);
  if (!module != !expected)
    fail(module ? "opened without a row" : "no module for a row", row ? row->filename : path);
  if (module) {
    gpointer desc = nullptr;
    if (!g_module_symbol(module, "gst_plugin_desc", &desc) || desc != row->desc)
      fail("module of another row", row->filename);
    g_module_close(module);
  }
}

// Reads the input from its start, one choice at a time; zeros once it is used up.
struct Input {
  const uint8_t *data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// A value as libtool writes it between single quotes.
std::string value(Input &in)
{
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/+-";
  std::string v;
  for (int n = in.next() % 24; n > 0; n--)
    v += chars[in.next() % (sizeof chars - 1)];
  return v;
}

struct Archive {
  std::string text;
  bool installed = true;
  std::optional<std::string> dlname, libdir;
};

Archive archive_from(Input &in)
{
  static const char *const not_yes[] = {"no", "maybe", "true", "yes_", "nope"};
  static const char *const others[] = {"library_names", "old_library", "dependency_libs",
                                       "inherited_linker_flags", "shouldnotlink"};
  Archive a;
  for (int lines = 0; in.more() && lines < 64; lines++) {
    switch (in.next() % 10) {
    case 0: a.text += "# " + value(in) + " dlname='" + value(in) + "'\n"; break;
    case 1: a.text += "\n"; break;
    case 2: a.dlname = value(in); a.text += "dlname='" + *a.dlname + "'\n"; break;
    case 3: a.libdir = value(in); a.text += "libdir='" + *a.libdir + "'\n"; break;
    case 4: a.installed = true; a.text += "installed=yes\n"; break;
    case 5: a.installed = false; a.text += "installed=no\n"; break;
    case 6: {
      a.installed = false;
      a.text += std::string("installed=") + not_yes[in.next() % std::size(not_yes)] + "\n";
      break;
    }
    case 7: a.text += std::string(others[in.next() % std::size(others)]) + "='" + value(in) + "'\n"; break;
    case 8: a.text += "current=" + std::to_string(in.next()) + "\n"; break;
    case 9: {
      // A library that a row is named after.
      const GstFixedPluginEntry &row = gst_fixed_plugins_tbl[in.next() % GST_FIXED_PLUGINS_ROWS];
      a.dlname = std::string(row.filename) + (in.next() & 1 ? ".0" : "");
      a.text += "dlname='" + *a.dlname + "'\n";
      break;
    }
    }
  }
  return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fw_libtool_fuzz.XXXXXX").string();
    std::string made = mkdtemp(tmpl.data()) ? tmpl : "";
    static std::string to_remove;
    to_remove = made;
    std::atexit([] {
      std::error_code ec;
      if (!to_remove.empty())
        std::filesystem::remove_all(to_remove, ec);
    });
    return made;
  }();
  if (dir.empty())
    return 0;
  const std::string path = dir + "/libfuzz.la";

  // The input as it is.
  if (!write_file(path, data, size))
    return 0;
  gchar *library = gst_fixed_libtool_library(path.c_str());
  check_open(path, row_in(library ? library : path));
  g_free(library);

  // The input as choices of an archive in libtool's form.
  Input in{data, size};
  Archive a = archive_from(in);
  if (!write_file(path, a.text.data(), a.text.size()))
    return 0;
  std::optional<std::string> expected;
  if (!a.installed)
    a.libdir = dir + "/.libs";
  if (a.libdir)
    expected = *a.libdir + "/" + a.dlname.value_or("");
  library = gst_fixed_libtool_library(path.c_str());
  if (g_module_error())
    fail("error on a well-formed archive", g_module_error() + std::string("\n") + a.text);
  if (!library != !expected || (library && *expected != library))
    fail("library path", std::string(library ? library : "(none)") + " instead of " +
                             expected.value_or("(none)") + " for\n" + a.text);
  g_free(library);
  check_open(path, row_in(expected.value_or(path)));

  unlink(path.c_str());
  return 0;
}
