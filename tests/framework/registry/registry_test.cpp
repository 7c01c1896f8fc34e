// Registry scan and plugin loading through the real framework: every start is fw_probe in a
// process of its own with a fresh HOME (and whatever environment the case sets).
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kPluginDir = "/sda0/program/gstreamer-0.10";
// Files and plugin names correspond by position, but the tests compare them as sets. The literal
// count of eight in the tests must follow any change to these rows.
const char *const kRowFiles[] = {"libgstcoreelements.so", "libgstisomp4.so",     "libmfw_vpu.so",
                                 "libmfw_gst_isink.so",   "libgstfaad.so",       "libgstaudioconvert.so",
                                 "libgstqovsnd.so",       "libgstvolume.so"};
const char *const kRowPlugins[] = {"coreelements", "isomp4",       "vpuhw",  "isinkipu",
                                   "faad",         "audioconvert", "qovsnd", "volume"};
// Every element the engine creates, and the plugin it comes from.
const char *const kEngineElements[] = {"filesrc",      "qtdemux", "queue",      "faad",    "audioconvert",
                                       "volume",       "vpudec",  "mfw_isink",  "qovsndsink"};

using Report = std::map<std::string, std::string>;

// Order and duplicates are lost on purpose, as scan order is not part of the comparison. An empty
// value gives an empty set.
std::set<std::string> split(const std::string &list)
{
  std::set<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty())
      items.insert(item);
  return items;
}

class FwRegistry : public ::testing::Test {
protected:
  std::string home;

  void SetUp() override
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fw_registry.XXXXXX").string();
    home = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::system(("rm -rf '" + home + "'").c_str()); }

  std::string cache() const { return home + "/.gstreamer-0.10/registry.arm.bin"; }

  // One start with HOME set to this test's directory, ENV added to (or, with an empty value,
  // removed from) the environment.
  Report start(const std::vector<std::string> &actions = {},
               const std::map<std::string, std::string> &env = {}) const
  {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
      std::string entry = *e;
      auto eq = entry.find('=');
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Settings inherited from the developer's shell would change the scan. They are dropped before
    // ENV is applied, so a case can still set them.
    for (const char *name : {"GST_REGISTRY", "GST_REGISTRY_1_0", "GST_PLUGIN_PATH",
                             "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                             "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_FORK",
                             "GST_REGISTRY_UPDATE"})
      vars.erase(name);
    vars["HOME"] = home;
    for (const auto &[name, value] : env)
      if (value.empty())
        vars.erase(name);
      else
        vars[name] = value;
    std::vector<std::string> entries;
    for (const auto &[name, value] : vars)
      entries.push_back(name + "=" + value);
    // The pointers lead into the strings of ENTRIES, so that vector must be complete first:
    // growing it would move the strings. The same holds for ARGS and argv below.
    std::vector<char *> envp;
    for (auto &entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = std::string(QOV_BIN_DIR) + "/fw_probe";
    std::vector<std::string> args = {program};
    args.insert(args.end(), actions.begin(), actions.end());
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order matters when the read end is itself descriptor 3: closing it first frees the
    // number for the write end. The other way round, the close would shut the report channel that
    // had just been set up.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    pid_t pid;
    // posix_spawn() returns the error number directly. The checks here are EXPECTs because ASSERT
    // cannot be used in a function that returns a value.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // As long as this process holds the write end, the read loop below would never see the end of
    // the report.
    close(out[1]);
    EXPECT_EQ(rc, 0) << program;
    std::string text;
    char buf[4096];
    // The pipe is emptied before waitpid(), so a report larger than the pipe's buffer cannot leave
    // the probe blocked on a write while this process waits for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      text.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;

    Report report;
    std::stringstream lines(text);
    // Each line is cut at its first equals sign, so a value may contain more of them. Lines
    // without one are skipped, and a repeated key keeps its last value.
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos)
        report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
  }

  static std::set<std::string> table_plugins()
  {
    return {std::begin(kRowPlugins), std::end(kRowPlugins)};
  }
  static std::set<std::string> table_files(const std::string &dir)
  {
    std::set<std::string> files;
    for (const char *file : kRowFiles)
      files.insert(dir + "/" + file);
    return files;
  }
  static std::vector<std::string> make_all()
  {
    std::vector<std::string> actions;
    for (const char *element : kEngineElements)
      actions.push_back(std::string("make:") + element);
    return actions;
  }
};

// On failure the test is marked failed and the result is all zero, so S_ISREG on it is false as
// well. The word struct is needed because the function stat hides the type of the same name.
struct stat stat_of(const std::string &path)
{
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

} // namespace

TEST_F(FwRegistry, FirstStartLoadsTheEightRowsAndWritesTheCache)
{
  auto actions = make_all();
  // An element outside the table, which must not be found even if the machine has a plugin for it.
  actions.push_back("make:videotestsrc");
  Report r = start(actions);

  // This count is taken right after gst_init(), before the actions run. The per-element counts
  // below are still 8, so creating the elements reuses modules the scan has opened.
  EXPECT_EQ(r["opens"], "8");
  std::set<std::string> expected = table_plugins();
  expected.insert("staticelements"); // the core's bin and pipeline
  EXPECT_EQ(split(r["plugins"]), expected);
  EXPECT_EQ(split(r["loaded"]), expected);
  // staticelements is built in and has no file name, so it appears among the plugins but not here.
  EXPECT_EQ(split(r["files"]), table_files(kPluginDir));
  EXPECT_EQ(r["foreign"], "") << "features from outside the table";
  for (const char *element : kEngineElements) {
    EXPECT_NE(r[std::string("make.") + element], "none") << element;
    EXPECT_EQ(r[std::string("opens.") + element], "8") << element;
  }
  EXPECT_EQ(r["make.queue"], "GstQueueHold");
  EXPECT_EQ(r["make.videotestsrc"], "none");

  EXPECT_TRUE(S_ISREG(stat_of(cache()).st_mode));
  struct stat st;
  // The directory where GStreamer 1.0 normally keeps its registry must not have been created.
  EXPECT_NE(stat((home + "/.cache/gstreamer-1.0").c_str(), &st), 0);
}

TEST_F(FwRegistry, LaterStartLoadsNothingUntilAnElementIsCreated)
{
  // This start only writes the cache; the one that is examined runs in a new process with the same
  // HOME.
  start();
  struct stat before = stat_of(cache());

  Report r = start({"make:qtdemux", "make:faad", "make:queue", "make:filesrc"});
  EXPECT_EQ(r["opens"], "0");
  EXPECT_EQ(r["loaded"], "staticelements");
  std::set<std::string> expected = table_plugins();
  expected.insert("staticelements");
  EXPECT_EQ(split(r["plugins"]), expected);
  EXPECT_EQ(r["foreign"], "");
  // Each plugin is loaded at its first element; filesrc and queue share coreelements.
  EXPECT_EQ(r["make.qtdemux"], "GstQTDemux");
  // The count is cumulative: qtdemux brings it to 1, faad to 2 and queue to 3. It stays at 3 for
  // filesrc because coreelements is already loaded.
  EXPECT_EQ(r["opens.qtdemux"], "1");
  EXPECT_EQ(r["opens.faad"], "2");
  EXPECT_EQ(r["make.queue"], "GstQueueHold");
  EXPECT_EQ(r["opens.queue"], "3");
  EXPECT_EQ(r["opens.filesrc"], "3");

  struct stat after = stat_of(cache());
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A replaced file has another inode even if its times happen to match.
  EXPECT_EQ(after.st_ino, before.st_ino) << "cache rewritten";
}

TEST_F(FwRegistry, RegistryVariableNamesTheCache)
{
  std::string file = home + "/elsewhere.bin";
  for (const char *variable : {"GST_REGISTRY", "GST_REGISTRY_1_0"}) {
    SCOPED_TRACE(variable);
    // Both variables name the same file, so the cache of the first round must go or the second
    // would open nothing.
    std::remove(file.c_str());
    Report r = start({}, {{variable, file}});
    EXPECT_EQ(r["opens"], "8");
    EXPECT_TRUE(S_ISREG(stat_of(file).st_mode));
    struct stat st;
    EXPECT_NE(stat(cache().c_str(), &st), 0) << "default cache written";
    // A second start with the same variable opens no module, so the file is read as well as
    // written.
    EXPECT_EQ(start({}, {{variable, file}})["opens"], "0");
  }
}

TEST_F(FwRegistry, SystemPathWithoutThePluginDirectory)
{
  for (const char *variable : {"GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
    SCOPED_TRACE(variable);
    // A real plugin directory of the distribution is not scanned either.
    Report r = start({"make:filesrc", "make:qtdemux"},
                     {{variable, "/nonexistent:/usr/lib/x86_64-linux-gnu/gstreamer-1.0"}});
    // Only the built-in plugin remains. The row files are therefore not tried when no listed
    // directory leads to the plugin directory.
    EXPECT_EQ(r["plugins"], "staticelements");
    EXPECT_EQ(r["opens"], "0");
    EXPECT_EQ(r["make.filesrc"], "none");
    EXPECT_EQ(r["make.qtdemux"], "none");
  }
}

TEST_F(FwRegistry, PluginPathHoldingThePluginDirectoryIsScannedFirst)
{
  Report r = start({"make:faad"}, {{"GST_PLUGIN_PATH", kPluginDir}});
  // Registered from GST_PLUGIN_PATH; the default scan of the same directory skips them.
  EXPECT_EQ(r["opens"], "8");
  EXPECT_EQ(split(r["files"]), table_files(kPluginDir));
  EXPECT_EQ(r["make.faad"], "GstFaad");
}

TEST_F(FwRegistry, DirectoryHoldingThePluginDirectoryAsSubstring)
{
  // The plugin directory's path occurs in the middle of this one, with "/data" before it and
  // "-test" after it, so a comparison for equality or by prefix would miss it.
  const std::string test_dir = "/data/sda0/program/gstreamer-0.10-test";
  Report r = start({}, {{"GST_PLUGIN_SYSTEM_PATH", test_dir}});
  EXPECT_EQ(r["opens"], "8");
  // The recorded paths carry the directory that was actually named, not the default one.
  EXPECT_EQ(split(r["files"]), table_files(test_dir));
  struct stat first = stat_of(cache());

  // Under the default path those entries are stale: loaded again, cache rewritten.
  r = start();
  EXPECT_EQ(r["opens"], "8");
  EXPECT_EQ(split(r["files"]), table_files(kPluginDir));
  struct stat second = stat_of(cache());
  // A change in any one of the three is enough, as a rewrite may keep the inode or fall within the
  // same second.
  EXPECT_TRUE(second.st_ino != first.st_ino || second.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
              second.st_mtim.tv_sec != first.st_mtim.tv_sec);
  // The rewritten cache now matches the default path, so a third start loads nothing.
  EXPECT_EQ(start()["opens"], "0");
}

TEST_F(FwRegistry, LoadingByFileName)
{
  // With the cache in place the probe starts at 0 opens, so the 1 expected after a successful load
  // is that load alone.
  start();
  // This file exists and its name matches no row, so it passes the file query and fails only when
  // the module is opened.
  const std::string existing = home + "/plain.so";
  std::ofstream(existing) << "not a plugin";
  const struct {
    std::string file;
    std::string plugin; // "none": the load fails
    std::string error;  // start of the error text
  } cases[] = {
      // A name holding a row's file name: no status query, the row's module opens.
      {"/tmp/libgstfaad.so", "faad", ""},
      {kPluginDir + "/libgstvolume.so", "volume", ""},
      {existing, "none", "Opening module failed: (null)"},
      {home + "/missing.so", "none", "Problem accessing file " + home + "/missing.so"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    Report r = start({"load:" + c.file});
    EXPECT_EQ(r["load"], c.plugin);
    // Tests for a prefix. The empty text of the successful cases matches any message, so the
    // plugin name decides there.
    EXPECT_EQ(r["load.error"].rfind(c.error, 0), 0u) << r["load.error"];
    // A failed load leaves the count at 0.
    EXPECT_EQ(r["load.opens"], c.plugin == "none" ? "0" : "1");
  }
}
