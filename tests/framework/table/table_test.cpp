// The built-in plugin table and the module lookup that serves it (the program's g_module_*
// functions, called here directly as GStreamer's loader calls them).
#include <filesystem>
#include <gmodule.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "framework/gst_fixed_plugins.h"

extern "C" {
const GstPluginDesc *gst_plugin_coreelements_get_desc(void);
const GstPluginDesc *gst_plugin_isomp4_get_desc(void);
const GstPluginDesc *gst_plugin_faad_get_desc(void);
const GstPluginDesc *gst_plugin_audioconvert_get_desc(void);
const GstPluginDesc *gst_plugin_volume_get_desc(void);
extern GstPluginDesc gst_plugin_desc_vpuhw;
extern GstPluginDesc gst_plugin_desc_isinkipu;
extern GstPluginDesc gst_plugin_desc_qovsnd;
}

namespace {

// Rows are counted from 1, which leaves 0 free to mean "no module" in the case tables below:
// row(5) reads index 4. Callers must sort out 0 first, since row(0) would read the element before
// the table.
const GstFixedPluginEntry &row(int number)
{
  return gst_fixed_plugins_tbl[number - 1];
}

// The row that a module record stands for, read through its only symbol.
GstPluginDesc *module_desc(GModule *module)
{
  // Starts as NULL and the check is not fatal, so a failed lookup is reported here with the
  // module's name and the caller's comparison still runs.
  gpointer desc = nullptr;
  EXPECT_TRUE(g_module_symbol(module, "gst_plugin_desc", &desc)) << g_module_name(module);
  return static_cast<GstPluginDesc *>(desc);
}

struct TempDir {
  std::string path;
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fw_table.XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string &name, const std::string &content) const
  {
    std::string p = path + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
};

// Runs BODY in a child process (for what is read once per process) and returns its exit code.
template <typename Body> int in_child(Body body)
{
  pid_t pid = fork();
  // The child leaves through _exit(), so it neither returns into the test runner nor runs the exit
  // handlers and flushes the output buffers it inherited from the parent.
  if (pid == 0)
    _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by signal N yields 128 + N, for example 134 for SIGABRT (6), which cannot be
  // mistaken for the small codes that the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(FwPluginTable, RowsInOrderWithTheirDescriptors)
{
  // The order matters as much as the content: entry i must equal table index i, and the other
  // tests address rows by these positions (5 is faad, 8 is volume).
  const struct {
    const char *filename;
    GstPluginDesc *desc;
  } expected[] = {
      {"libgstcoreelements.so", &gst_plugin_desc_coreelements},
      {"libgstisomp4.so", &gst_plugin_desc_isomp4},
      {"libmfw_vpu.so", &gst_plugin_desc_vpuhw},
      {"libmfw_gst_isink.so", &gst_plugin_desc_isinkipu},
      {"libgstfaad.so", &gst_plugin_desc_faad},
      {"libgstaudioconvert.so", &gst_plugin_desc_audioconvert},
      {"libgstqovsnd.so", &gst_plugin_desc_qovsnd},
      {"libgstvolume.so", &gst_plugin_desc_volume},
  };
  for (int i = 0; i < GST_FIXED_PLUGINS_ROWS; i++) {
    EXPECT_STREQ(gst_fixed_plugins_tbl[i].filename, expected[i].filename) << "row " << i + 1;
    EXPECT_EQ(gst_fixed_plugins_tbl[i].desc, expected[i].desc) << "row " << i + 1;
  }
  // The table has one more element than GST_FIXED_PLUGINS_ROWS: an end mark with both fields NULL,
  // so that a walk can stop without knowing the count.
  EXPECT_EQ(gst_fixed_plugins_tbl[GST_FIXED_PLUGINS_ROWS].filename, nullptr);
  EXPECT_EQ(gst_fixed_plugins_tbl[GST_FIXED_PLUGINS_ROWS].desc, nullptr);

  // First match wins, so no row's name may hide inside another's.
  for (int i = 0; i < GST_FIXED_PLUGINS_ROWS; i++)
    for (int j = 0; j < GST_FIXED_PLUGINS_ROWS; j++) {
      // Both loops run over the full range, so each pair is tried in both directions. Equal
      // indexes are skipped because a string always contains itself.
      if (i != j) {
        EXPECT_EQ(std::strstr(expected[i].filename, expected[j].filename), nullptr);
      }
    }
}

TEST(FwPluginTable, FrameworkDescriptorsAcceptedBy122)
{
  const struct {
    // Counted from 1, as row() takes it.
    int row;
    // What the linked plugin's own get_desc function returns. Only its name is compared with the
    // table's descriptor; the other texts are spelled out in the case.
    const GstPluginDesc *stock;
    // A NULL date means that the descriptor must carry no release date, as for row 5.
    const char *description, *version, *license, *source, *package, *date;
  } cases[] = {
      {1, gst_plugin_coreelements_get_desc(), "standard GStreamer elements", "0.10.35", "LGPL",
       "gstreamer", "GStreamer source release", "2011-06-15"},
      {2, gst_plugin_isomp4_get_desc(), "ISO base media file format support (mp4, 3gpp, qt, mj2)",
       "0.10.35", "LGPL", "gstreamer", "GStreamer source release", "2011-06-15"},
      {5, gst_plugin_faad_get_desc(), "Free AAC Decoder (FAAD)", "0.10.11", "GPL",
       "gst-plugins-bad", "GStreamer Bad Plug-ins source release", nullptr},
      {6, gst_plugin_audioconvert_get_desc(), "Convert audio to different formats", "0.10.35",
       "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release", "2011-06-15"},
      {8, gst_plugin_volume_get_desc(), "plugin for controlling audio volume", "0.10.35", "LGPL",
       "gst-plugins-base", "GStreamer Base Plug-ins source release", "2011-06-15"},
  };
  for (const auto &c : cases) {
    const GstPluginDesc *d = row(c.row).desc;
    SCOPED_TRACE(d->name);
    // The version strings are 0.10.x, but these two numbers must be those of the GStreamer headers
    // compiled against: its loader refuses a descriptor with another major version or a newer
    // minor one.
    EXPECT_EQ(d->major_version, GST_VERSION_MAJOR);
    EXPECT_EQ(d->minor_version, GST_VERSION_MINOR);
    EXPECT_STREQ(d->name, c.stock->name);
    EXPECT_STREQ(d->description, c.description);
    EXPECT_STREQ(d->version, c.version);
    EXPECT_STREQ(d->license, c.license);
    EXPECT_STREQ(d->source, c.source);
    EXPECT_STREQ(d->package, c.package);
    EXPECT_STREQ(d->origin, "Unknown package origin");
    if (c.date) {
      EXPECT_STREQ(d->release_datetime, c.date);
    } else {
      EXPECT_EQ(d->release_datetime, nullptr);
    }
    EXPECT_NE(d->plugin_init, nullptr);
  }
}

TEST(FwModuleLookup, NamesLeadToRows)
{
  TempDir dir;
  // The file is empty, yet the open has to succeed: the row is found from the name, and nothing is
  // loaded from the file.
  const std::string existing_faad = dir.file("libgstfaad.so", "");
  const struct {
    std::string name;
    int row; // 0: no module
  } cases[] = {
      {"libgstfaad", 5},                              // ".so" appended
      {existing_faad, 5},                             // an existing file
      {"libgstvolume.so.1", 8},                       // suffix kept
      {"/tmp/old-libgstvolume.so", 8},                // substring
      {"libgstvolume.so-libgstfaad.so", 5},           // two row names: the earlier row
      {"/sda0/program/gstreamer-0.10/libgstcoreelements.so", 1},
      {"coreelements", 0},
      {"libgstvideotestsrc.so", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GModule *module = g_module_open(c.name.c_str(), G_MODULE_BIND_LOCAL);
    // A name that matches no row gives NULL without an error text, unlike an unreadable archive in
    // LibtoolArchives. The continue also keeps row(0) from being evaluated.
    if (!c.row) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(g_module_error(), nullptr);
      continue;
    }
    ASSERT_NE(module, nullptr) << g_module_error();
    EXPECT_EQ(g_module_error(), nullptr);
    EXPECT_EQ(module_desc(module), row(c.row).desc);
    // The record carries the name as it was asked for, not the row's file name:
    // "/tmp/old-libgstvolume.so" stays whole and "libgstfaad" gets no ".so".
    EXPECT_STREQ(g_module_name(module), c.name.c_str());
    // The close has to remove the record before the next case. Rows 5 and 8 occur several times,
    // and a record left open would answer with the name of its first open.
    EXPECT_TRUE(g_module_close(module));
  }
}

TEST(FwModuleLookup, NamesOfOneRowShareOneRecord)
{
  // The counter runs for the whole process, so the expectations below are differences from this
  // value.
  guint created = gst_fixed_module_opens();
  GModule *first = g_module_open("/sda0/program/gstreamer-0.10/libgstfaad.so", G_MODULE_BIND_LOCAL);
  GModule *second = g_module_open("libgstfaad.so", G_MODULE_BIND_LOCAL);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(gst_fixed_module_opens(), created + 1);
  // The record keeps the name of the open that created it; the second open only raised its count.
  EXPECT_STREQ(g_module_name(second), "/sda0/program/gstreamer-0.10/libgstfaad.so");

  // Count 2: the first close keeps the record, the second removes it.
  EXPECT_TRUE(g_module_close(second));
  // One close has left the count at 1 and this open raises it to 2 again, hence the two closes
  // that follow.
  EXPECT_EQ(g_module_open("libgstfaad", G_MODULE_BIND_LOCAL), first);
  EXPECT_TRUE(g_module_close(first));
  EXPECT_TRUE(g_module_close(first));
  // The record is gone by now, so this open makes a new one, seen by the counter and by the new
  // name. The pointer is not compared with the old one, as the allocator may hand out the same
  // address again.
  GModule *again = g_module_open("libgstfaad.so", G_MODULE_BIND_LOCAL);
  EXPECT_EQ(gst_fixed_module_opens(), created + 2);
  EXPECT_STREQ(g_module_name(again), "libgstfaad.so");
  g_module_close(again);
}

TEST(FwModuleLookup, ResidentRecordSurvivesClose)
{
  GModule *module = g_module_open("libgstaudioconvert.so", G_MODULE_BIND_LOCAL);
  ASSERT_NE(module, nullptr);
  // Once resident, the record stays for the rest of the process. Tests that run later in the same
  // process can therefore not expect a new record or another name for row 6; LibtoolArchives
  // checks just its descriptor.
  g_module_make_resident(module);
  guint created = gst_fixed_module_opens();
  EXPECT_TRUE(g_module_close(module));
  // The close reported success but kept the record, so the same pointer comes back and the counter
  // does not move.
  EXPECT_EQ(g_module_open("libgstaudioconvert.so", G_MODULE_BIND_LOCAL), module);
  EXPECT_EQ(gst_fixed_module_opens(), created);
  EXPECT_STREQ(g_module_name(module), "libgstaudioconvert.so");
}

TEST(FwModuleLookup, MainModuleDoesNotExist)
{
  // Set to a nonzero value first, so that the 0 expected below shows that errno was really cleared
  // and had not simply been 0 before.
  errno = 5;
  EXPECT_EQ(g_module_open(nullptr, G_MODULE_BIND_LOCAL), nullptr);
  EXPECT_EQ(g_module_error(), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(g_module_supported());
}

TEST(FwModuleLookup, OnlySymbolIsTheDescriptor)
{
  GModule *module = g_module_open("libgstqovsnd.so", G_MODULE_BIND_LOCAL);
  // A row can be in the table while its descriptor is not filled in this program. The open must
  // then fail, and the rest is skipped because there is no module to ask.
  if (!gst_fixed_plugins_row_built(&row(7))) {
    EXPECT_EQ(module, nullptr);
    GTEST_SKIP() << "the audio sink's plugin is not built into this program";
  }
  ASSERT_NE(module, nullptr) << g_module_error();
  EXPECT_EQ(module_desc(module), &gst_plugin_desc_qovsnd);

  // Any other name is a failure: the 1.22 loader would call a NULL address answered as TRUE.
  for (const char *name : {"g_module_check_init", "gst_plugin_qovsnd_get_desc", "gst_plugin_des"}) {
    // Starts as a non-NULL address, so the NULL expected below can come only from the failing
    // call. The last name is the real symbol cut short by one letter, which a comparison by prefix
    // would accept.
    gpointer symbol = &module;
    EXPECT_FALSE(g_module_symbol(module, name, &symbol)) << name;
    EXPECT_EQ(symbol, nullptr);
    ASSERT_NE(g_module_error(), nullptr);
    EXPECT_NE(std::strstr(g_module_error(), name), nullptr) << g_module_error();
  }
  g_module_close(module);
}

TEST(FwModuleLookup, PreconditionsWarnAndFail)
{
  gpointer symbol = nullptr;
  GModule *module = g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL);
  ASSERT_NE(module, nullptr);
  // Each expectation has to be set before the call that logs, and is used up by it. The pattern's
  // leading star covers the function name that GLib puts before the failed condition.
  g_test_expect_message("GModule", G_LOG_LEVEL_CRITICAL, "*module != NULL*");
  EXPECT_FALSE(g_module_symbol(nullptr, "gst_plugin_desc", &symbol));
  g_test_expect_message("GModule", G_LOG_LEVEL_CRITICAL, "*symbol_name != NULL*");
  EXPECT_FALSE(g_module_symbol(module, nullptr, &symbol));
  g_test_expect_message("GModule", G_LOG_LEVEL_CRITICAL, "*symbol != NULL*");
  EXPECT_FALSE(g_module_symbol(module, "gst_plugin_desc", nullptr));
  g_test_expect_message("GModule", G_LOG_LEVEL_CRITICAL, "*module != NULL*");
  EXPECT_FALSE(g_module_close(nullptr));
  // Fails if one of the four expected messages did not come.
  g_test_assert_expected_messages();
  // The refused calls must not have touched the count: the one open above is still there to be
  // closed.
  EXPECT_TRUE(g_module_close(module));
}

TEST(FwModuleLookup, RowWithoutPluginDoesNotOpen)
{
  // Every program linking the framework has all areas, so show it with a row's descriptor
  // emptied the way a program built without that plugin has it.
  GstPluginDesc *desc = row(4).desc;
  // A copy by value, put back straight after the open and before the first check. A failing ASSERT
  // leaves the function at once and would otherwise leave row 4 empty for the tests that follow.
  GstPluginDesc saved = *desc;
  *desc = GstPluginDesc{};
  GModule *module = g_module_open("libmfw_gst_isink.so", G_MODULE_BIND_LOCAL);
  *desc = saved;
  EXPECT_EQ(module, nullptr);
  ASSERT_NE(g_module_error(), nullptr);
  EXPECT_NE(std::strstr(g_module_error(), "not built into this program"), nullptr)
      << g_module_error();
}

TEST(FwModuleLookup, LibtoolArchives)
{
  TempDir dir;
  const struct {
    // The file is written under this name, and an expected error text must contain it. The two
    // unreadable contents are a number where a quoted string belongs and a key without an equals
    // sign.
    const char *file, *content;
    const char *open_name; // NULL: the file itself
    int row;               // 0: no module
    const char *error;     // module error after the open
  } cases[] = {
      // Not installed: the library lies in the archive's .libs directory.
      {"faad.la", "# libtool\ndlname='libgstfaad.so.0'\nlibdir='/usr/lib'\ninstalled=no\n",
       nullptr, 5, nullptr},
      {"volume.la", "dlname='libgstvolume.so'\ninstalled=yes\nlibdir='/opt/lib'\n", nullptr, 8,
       nullptr},
      // Found by the completed name "libs/plug" + ".la".
      {"plug.la", "dlname='libgstaudioconvert.so'\nlibdir='/x'\n", "plug", 6, nullptr},
      // The library named holds no row name.
      {"other.la", "dlname='libother.so'\nlibdir='/x'\n", nullptr, 0, nullptr},
      // Unreadable archive whose own name holds a row name: the record comes with the error.
      {"libgstvolume.so.la", "dlname = 5\n", nullptr, 8, "unable to parse libtool archive"},
      {"broken.la", "libdir 'x'\n", nullptr, 0, "unable to parse libtool archive"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir.file(c.file, c.content);
    std::string name = c.open_name ? dir.path + "/" + c.open_name : path;
    GModule *module = g_module_open(name.c_str(), G_MODULE_BIND_LOCAL);
    // The error is checked apart from the module, because an open can give both:
    // "libgstvolume.so.la" yields row 8 and a parse error.
    if (c.error) {
      ASSERT_NE(g_module_error(), nullptr);
      EXPECT_NE(std::strstr(g_module_error(), c.error), nullptr) << g_module_error();
      EXPECT_NE(std::strstr(g_module_error(), c.file), nullptr) << g_module_error();
    } else {
      EXPECT_EQ(g_module_error(), nullptr) << g_module_error();
    }
    // "other.la" comes here without an error: it parses well, but the library it names matches no
    // row.
    if (!c.row) {
      EXPECT_EQ(module, nullptr);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module_desc(module), row(c.row).desc);
    // Removes the record, so that the second case of row 8 is looked up afresh.
    g_module_close(module);
  }
}

TEST(FwModuleLookup, LibtoolArchiveLibraryPath)
{
  TempDir dir;
  const std::string libs = dir.path + "/.libs/";
  const struct {
    const char *content;
    std::string library; // empty: no library
  } cases[] = {
      {"dlname='libgstfaad.so.0'\nlibdir='/usr/lib'\ninstalled=no\n", libs + "libgstfaad.so.0"},
      {"installed=no\ndlname='a.so'\n", libs + "a.so"},  // no libdir of its own is needed
      {"dlname='a.so'\nlibdir='/opt/lib'\ninstalled=yes\n", "/opt/lib/a.so"},
      {"dlname='a.so'\nlibdir='/opt/lib'\n", "/opt/lib/a.so"},  // installed unless it says so
      {"dlname='a.so'\nlibdir='/opt/lib'\ninstalled=maybe\n", libs + "a.so"},
      {"dlname='a.so'\ninstalled=no\nlibdir='/x'\ninstalled=yes\n", "/x/a.so"},
      // A later dlname or libdir replaces an earlier one.
      {"dlname='a.so'\nlibdir='/x'\ndlname='b.so'\n", "/x/b.so"},
      {"libdir='/x'\ndlname='a.so'\nlibdir='/y'\n", "/y/a.so"},
      {"# dlname='c.so'\ndlname='a.so' # libdir='/z'\nlibdir='/x'\n", "/x/a.so"},
      {"libdir='/x'\n", "/x/"},
      {"dlname='a.so'\n", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.file("lib.la", c.content);
    gchar *library = gst_fixed_libtool_library(path.c_str());
    EXPECT_EQ(library ? std::string(library) : std::string(), c.library);
    EXPECT_EQ(g_module_error(), nullptr) << g_module_error();
    g_free(library);
  }
  std::string broken = dir.file("broken.la", "dlname='a.so'\nlibdir '/x'\n");
  EXPECT_EQ(gst_fixed_libtool_library(broken.c_str()), nullptr);
  ASSERT_NE(g_module_error(), nullptr);
  EXPECT_NE(std::strstr(g_module_error(), "unable to parse libtool archive"), nullptr);
  EXPECT_EQ(gst_fixed_libtool_library((dir.path + "/none.la").c_str()), nullptr);
  ASSERT_NE(g_module_error(), nullptr);
  EXPECT_NE(std::strstr(g_module_error(), "failed to open libtool archive"), nullptr);

  // Through the lookup: an archive that is not installed finds its library beside itself, so
  // only its own directory's name can hold the row name.
  const std::string sub = dir.path + "/libgstvolume.so.d";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  for (const char *installed : {"no", "yes"}) {
    SCOPED_TRACE(installed);
    std::ofstream(sub + "/plug.la") << "dlname='libother.so'\nlibdir='/usr/lib'\ninstalled=" << installed
                                    << "\n";
    GModule *module = g_module_open((sub + "/plug.la").c_str(), G_MODULE_BIND_LOCAL);
    if (std::strcmp(installed, "no") == 0) {
      ASSERT_NE(module, nullptr);
      EXPECT_EQ(module_desc(module), row(8).desc);
      g_module_close(module);
    } else {
      EXPECT_EQ(module, nullptr);
    }
  }
}

TEST(FwModuleLookup, FoundRecordClearsArchiveError)
{
  TempDir dir;
  GModule *held = g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL);
  ASSERT_NE(held, nullptr);
  // An unreadable archive whose own name leads to the row of a record that exists.
  std::string path = dir.file("libgstvolume.so.la", "dlname = 5\n");
  GModule *module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  EXPECT_EQ(module, held);
  EXPECT_EQ(g_module_error(), nullptr) << g_module_error();
  g_module_close(module);
  g_module_close(held);
}

TEST(FwModuleLookup, ErrorsAreHeldPerThread)
{
  TempDir dir;
  std::string broken = dir.file("broken.la", "dlname 'x'\n");
  EXPECT_EQ(g_module_open(broken.c_str(), G_MODULE_BIND_LOCAL), nullptr);
  ASSERT_NE(g_module_error(), nullptr);
  // Starts as a text, so that NULL afterwards shows that the other thread really asked and found
  // no error of its own.
  const gchar *other_thread_error = "unset";
  std::thread([&] { other_thread_error = g_module_error(); }).join();
  EXPECT_EQ(other_thread_error, nullptr);
  // Still set after two earlier reads, one in this thread and one in the other: reading does not
  // clear the error.
  EXPECT_NE(g_module_error(), nullptr);
}

TEST(FwModuleLookup, ResidentModulesFromGDebug)
{
  // The options are read at the first open of a process.
  int code = in_child([] {
    // Has to come before the child's open. "resident-modules" stands second, so the list must be
    // split at the comma. The variable changes in the child alone; neither the parent nor the
    // second child sees it.
    setenv("G_DEBUG", "fatal-criticals,resident-modules", 1);
    GModule *module = g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL);
    if (!module || !g_module_close(module))
      return 2;
    // Taken after the first open and close, so any increase would mean that the close had removed
    // the record. Exit code 2 stands for a failed open or close, 3 for a record that was not kept.
    guint created = gst_fixed_module_opens();
    if (g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL) != module ||
        gst_fixed_module_opens() != created)
      return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  code = in_child([] {
    // The counterpart: a module option other than "resident-modules" must not keep the record, so
    // the same steps have to raise the counter by one.
    setenv("G_DEBUG", "bind-now-modules", 1);
    GModule *module = g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL);
    g_module_close(module);
    guint created = gst_fixed_module_opens();
    g_module_close(g_module_open("libgstvolume.so", G_MODULE_BIND_LOCAL));
    return gst_fixed_module_opens() == created + 1 ? 0 : 4; // not resident: a new record
  });
  EXPECT_EQ(code, 0);
}

TEST(FwModuleLookup, BuildPath)
{
  // A name that starts with "lib" is taken as complete and gets neither prefix nor ".so"; another
  // one gets both, "faad" becoming "libfaad.so". A NULL or empty directory adds no slash.
  const struct {
    const char *directory, *name, *path;
  } cases[] = {
      {"/sda0/program/gstreamer-0.10", "libgstfaad.so", "/sda0/program/gstreamer-0.10/libgstfaad.so"},
      {"/plugins", "faad", "/plugins/libfaad.so"},
      {"", "faad", "libfaad.so"},
      {nullptr, "libfaad", "libfaad"},
      {nullptr, "faad", "libfaad.so"},
  };
  for (const auto &c : cases) {
    gchar *path = g_module_build_path(c.directory, c.name);
    EXPECT_STREQ(path, c.path);
    // The path is newly allocated and belongs to the caller.
    g_free(path);
  }
  g_test_expect_message("GModule", G_LOG_LEVEL_CRITICAL, "*module_name != NULL*");
  EXPECT_EQ(g_module_build_path("/x", nullptr), nullptr);
  g_test_assert_expected_messages();
}
