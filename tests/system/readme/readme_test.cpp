// Every command line of the README's "Running by hand" example, run as written (through bash,
// from a directory whose build/bin and build/media are this build's) in a device instance of
// its own. Each line must succeed and print the fields its comment shows.
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

struct Line {
    std::string command;
    std::string expect; // the comment after the command, without '#'
};

// The indented lines of the README's section titled TITLE.
std::vector<Line> example_block(const std::string &readme, const std::string &title)
{
    std::vector<Line> lines;
    std::istringstream in(readme);
    std::string s;
    bool in_section = false;
    while (std::getline(in, s)) {
        if (s.starts_with("#")) {
            if (in_section && !lines.empty())
                break;
            in_section = s == "## " + title;
            continue;
        }
        if (!in_section)
            continue;
        if (!s.starts_with("    ")) {
            if (!lines.empty())
                break; // the block has ended
            continue;
        }
        s.erase(0, 4);
        Line l;
        size_t hash = s.find(" #");
        l.command = s.substr(0, hash);
        while (!l.command.empty() && l.command.back() == ' ')
            l.command.pop_back();
        if (hash != std::string::npos) {
            l.expect = s.substr(hash + 2);
            while (!l.expect.empty() && l.expect.front() == ' ')
                l.expect.erase(0, 1);
        }
        lines.push_back(l);
    }
    return lines;
}

// Processes left to this one (the example's background service): killed and reaped.
void kill_orphans()
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

struct OrphanGuard {
    OrphanGuard() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanGuard() { kill_orphans(); }
};

} // namespace

TEST(SystemReadme, HandRunExampleWorksAsWritten)
{
    std::vector<Line> lines = example_block(slurp(std::string(QOV_SOURCE_DIR) + "/README.md"), "Running by hand");
    ASSERT_GE(lines.size(), 3u) << "no example block in the README";
    Session s("readme");
    OrphanGuard orphans; // ends the example's service before the session removes the instance
    std::error_code ec;
    std::filesystem::create_directories(s.dir() + "/build", ec);
    std::filesystem::create_directory_symlink(QOV_BIN_DIR, s.dir() + "/build/bin", ec);
    std::filesystem::create_directory_symlink(QOV_MEDIA_DIR, s.dir() + "/build/media", ec);
    ASSERT_FALSE(ec) << ec.message();

    bool service_started = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const Line &l = lines[i];
        SCOPED_TRACE(l.command);
        // Output goes to files: a background process must not hold the reading end open.
        std::string out = s.dir() + "/line" + std::to_string(i) + ".out";
        std::string script = "exec >'" + out + "' 2>&1; cd '" + s.dir() + "' || exit 99; " + l.command;
        qovsys::Run r = s.run("/bin/bash", {"bash", "-c", script}, 60);
        std::string printed = slurp(out);
        printf("$ %s\n%s", l.command.c_str(), printed.c_str());
        fflush(stdout);
        ASSERT_EQ(r.code, 0) << printed;
        if (l.command.ends_with("&")) {
            // A program started in the background: the next lines need it answering.
            bool up = false;
            for (double end = now_s() + 10; !up && now_s() < end; sleep_s(0.05))
                up = s.msg({"--timeout", "2000", "Nop"}).code == 0;
            ASSERT_TRUE(up) << "the service started by this line does not answer";
            service_started = true;
            continue;
        }
        // The fields the comment shows, with their values; positions depend on when the line
        // runs, so a current position only has to lie within the clip.
        auto want = fields(l.expect);
        auto got = fields(printed);
        for (const auto &[key, value] : want) {
            ASSERT_TRUE(got.contains(key)) << "no " << key << " in: " << printed;
            if (key == "current") {
                EXPECT_GE(got[key], 0) << printed;
                EXPECT_LE(got[key], got.contains("total") ? got["total"] : value) << printed;
            } else {
                EXPECT_EQ(got[key], value) << key << " in: " << printed;
            }
        }
        if (l.expect.empty() && l.command.find("qovmsg") != std::string::npos) {
            EXPECT_EQ(printed, "ok\n");
        }
    }
    EXPECT_TRUE(service_started) << "the example starts no service";
}
