// The framework's seam check: every seam in place in a program with the whole framework, at a
// fresh and at a cached start; a seam whose source a program was built without, or whose
// plugin directory is not on the path, reported by its name in the check and in the log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "framework/qtdemux/qtdemux_h264.h"
#include "framework/seams.h"

extern char **environ;

namespace {

const std::vector<std::string> kSeams = {"registry scan",    "module lookup", "environment defaults",
                                         "thread creation",  "demuxer",       "queue type and properties"};

struct Start {
    std::map<std::string, std::string> report; // key=value lines of the probe
    std::string log;                            // its standard error
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FwSeams : public ::testing::Test {
protected:
    std::string home;

    void SetUp() override
    {
        std::string t = (std::filesystem::temp_directory_path() / "fw_seams.XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        home = t;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    // PROGRAM (a probe) in a process of its own with HOME set to this test's directory, no
    // GStreamer setting from the environment, and ENV added.
    Start start(const std::string &program, const std::map<std::string, std::string> &env = {}) const
    {
        std::map<std::string, std::string> vars;
        for (char **e = environ; *e; e++) {
            std::string entry = *e;
            auto eq = entry.find('=');
            if (eq != std::string::npos && entry.compare(0, 4, "GST_") != 0)
                vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars["HOME"] = home;
        for (const auto &[name, value] : env)
            vars[name] = value;
        std::vector<std::string> entries;
        for (const auto &[name, value] : vars)
            entries.push_back(name + "=" + value);
        std::vector<char *> envp;
        for (auto &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string path = std::string(QOV_BIN_DIR) + "/" + program;
        std::string err = home + "/" + program + ".err";
        std::string out = home + "/" + program + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char *argv[] = {path.data(), nullptr};
        pid_t pid;
        int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << path;
        Start s;
        if (rc != 0)
            return s;
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " status " << status;
        std::stringstream lines(slurp(out));
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                s.report[line.substr(0, eq)] = line.substr(eq + 1);
        }
        s.log = slurp(err);
        return s;
    }
};

TEST_F(FwSeams, EverySeamIsInPlaceAtAFreshAndACachedStart)
{
    for (const char *which : {"fresh", "cached"}) {
        SCOPED_TRACE(which);
        Start s = start("fw_seams_probe");
        for (const std::string &seam : kSeams)
            EXPECT_EQ(s.report[seam], "ok") << seam;
        EXPECT_EQ(s.report["logged"], "0");
        EXPECT_EQ(s.log.find("framework seam"), std::string::npos) << s.log;
    }
    EXPECT_TRUE(std::filesystem::exists(home + "/.gstreamer-0.10/registry.arm.bin"));
}

TEST_F(FwSeams, EnvironmentDefaultsAnswerOnlyGStreamer)
{
    // GStreamer read the cache location, the plugin path and the fork setting from the seam
    // (the cache is where the default puts it, and the check saw the answers); the program's
    // own reads of the same variables find the environment, which sets none of them.
    Start s = start("fw_seams_probe");
    EXPECT_EQ(s.report["environment defaults"], "ok");
    EXPECT_EQ(s.report["registry scan"], "ok");
    EXPECT_TRUE(std::filesystem::exists(home + "/.gstreamer-0.10/registry.arm.bin"));
    EXPECT_FALSE(std::filesystem::exists(home + "/.cache/gstreamer-1.0"));
    for (const char *variable : {"GST_REGISTRY_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_FORK"})
        EXPECT_EQ(s.report[std::string("getenv:") + variable], "(unset)") << variable;

    // A setting of the environment is read as it is by every caller, and needs no default.
    std::string cache = home + "/own.bin";
    s = start("fw_seams_probe", {{"GST_REGISTRY_1_0", cache}});
    EXPECT_EQ(s.report["getenv:GST_REGISTRY_1_0"], cache);
    EXPECT_EQ(s.report["environment defaults"], "ok");
    EXPECT_TRUE(std::filesystem::exists(cache));
}

TEST_F(FwSeams, ABrokenSeamIsReportedByName)
{
    // An empty directory as the plugin path: nothing that the table's directory holds; and one
    // that holds a plugin of the distribution under a row's file name.
    std::string empty = home + "/no-plugins";
    std::filesystem::create_directory(empty);
    std::string distribution = home + "/distribution";
    std::filesystem::create_directory(distribution);
    std::filesystem::create_symlink(std::string(QOV_GST_PLUGINS_DIR) + "/libgstvolume.so",
                                    distribution + "/libgstvolume.so");
    struct Case {
        const char *program;
        std::map<std::string, std::string> env;
        std::set<std::string> broken;   // reported
        std::set<std::string> in_place; // still reported in place
    };
    const std::vector<Case> cases = {
        {"fw_seams_probe", {{"GST_PLUGIN_SYSTEM_PATH", empty}}, {"registry scan"},
         {"environment defaults", "thread creation"}},
        {"fw_seams_probe_nomodule", {}, {"module lookup", "demuxer", "queue type and properties"},
         {"registry scan", "environment defaults", "thread creation"}},
        {"fw_seams_probe_nothread", {}, {"thread creation"},
         {"registry scan", "module lookup", "environment defaults", "demuxer", "queue type and properties"}},
        {"fw_seams_probe_nodemuxer", {}, {"demuxer"},
         {"registry scan", "module lookup", "environment defaults", "thread creation", "queue type and properties"}},
        {"fw_seams_probe_noqueue", {}, {"queue type and properties"},
         {"registry scan", "module lookup", "environment defaults", "thread creation", "demuxer"}},
        // Without the registry seams GStreamer scans the path it is given; an empty one keeps it
        // from loading the distribution's plugins.
        {"fw_seams_probe_noregistry", {{"GST_PLUGIN_SYSTEM_PATH_1_0", empty}}, {"registry scan", "environment defaults"},
         {"thread creation"}},
        {"fw_seams_probe_noregistry", {{"GST_PLUGIN_SYSTEM_PATH_1_0", distribution}},
         {"registry scan", "environment defaults"}, {"thread creation"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        std::error_code ec;
        std::filesystem::remove_all(home + "/.gstreamer-0.10", ec);
        std::filesystem::remove_all(home + "/.cache", ec);
        Start s = start(c.program, c.env);
        ASSERT_EQ(s.report.size(), kSeams.size() + 4) << "the probe did not finish";
        if (c.env.contains("GST_PLUGIN_SYSTEM_PATH_1_0") && c.env.at("GST_PLUGIN_SYSTEM_PATH_1_0") == distribution) {
            EXPECT_NE(s.report["registry scan"].find(distribution + "/libgstvolume.so, outside"), std::string::npos)
                << s.report["registry scan"];
        }
        for (const std::string &seam : c.broken) {
            EXPECT_NE(s.report[seam], "ok") << seam;
            EXPECT_NE(s.log.find("framework seam \"" + seam + "\" not in place: " + s.report[seam] + "\n"),
                      std::string::npos)
                << seam << " missing from the log:\n" << s.log;
        }
        for (const std::string &seam : c.in_place)
            EXPECT_EQ(s.report[seam], "ok") << seam;
        size_t lines = 0;
        for (size_t at = 0; (at = s.log.find("framework seam \"", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(std::to_string(lines), s.report["logged"]) << "one line per seam not in place";
    }
}

// ---- in this process ----------------------------------------------------------------------

GstPadProbeReturn keep_caps(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        auto *kept = static_cast<GstCaps **>(user);
        if (!*kept)
            *kept = gst_caps_ref(caps);
    }
    return GST_PAD_PROBE_OK;
}

TEST(FwSeamsInProcess, InstallingTheDemuxerChangeFirstLoadsItsPlugin)
{
    // With a cached registry the demuxer's plugin is not loaded yet: the install loads it, and
    // the plugin's init installs the change in the meantime.
    gst_init(nullptr, nullptr);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> installed = done->get_future();
    std::thread([done] {
        qov_qtdemux_h264_install();
        done->set_value();
    }).detach();
    ASSERT_EQ(installed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the install hangs";
    EXPECT_EQ(qov_qtdemux_h264_problem(), nullptr);
}

TEST(FwSeamsInProcess, TheDemuxerHandlerRunsForEveryPadOfAFile)
{
    gst_init(nullptr, nullptr);
    for (const QovFrameworkSeam &seam : qov_framework_seams_check())
        EXPECT_EQ(seam.problem, "") << seam.name;
    const unsigned before = qov_qtdemux_h264_pads_seen();
    std::string desc = std::string("filesrc location=") + QOV_MEDIA_DIR +
                       "/clip10.mp4 ! qtdemux name=d d.video_0 ! queue ! fakesink name=v d.audio_0 ! queue ! fakesink";
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    ASSERT_NE(pipe, nullptr);
    GstElement *v = gst_bin_get_by_name(GST_BIN(pipe), "v");
    GstPad *sink = gst_element_get_static_pad(v, "sink");
    GstCaps *caps = nullptr;
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, keep_caps, &caps, nullptr);
    gst_element_set_state(pipe, GST_STATE_PAUSED);
    EXPECT_EQ(gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(qov_qtdemux_h264_pads_seen() - before, 2u) << "a video and a sound pad";
    ASSERT_NE(caps, nullptr);
    const GValue *cd = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    ASSERT_NE(cd, nullptr);
    guint8 head[4] = {9, 9, 9, 9};
    gst_buffer_extract(gst_value_get_buffer(cd), 0, head, 4);
    EXPECT_EQ(std::vector<guint8>(head, head + 4), (std::vector<guint8>{0, 0, 0, 1}));
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_caps_unref(caps);
    gst_object_unref(sink);
    gst_object_unref(v);
    gst_object_unref(pipe);
}

} // namespace
