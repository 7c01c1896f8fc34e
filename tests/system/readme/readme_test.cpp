// Every command of the README's "Running by hand" examples, run as written, in order, in one
// shell (as a person pastes them) from a directory whose build/bin and build/media are this
// build's, in a device instance of its own. Each command must succeed and print the fields its
// comment shows; a qovmsg command without fields in its comment must print "ok".
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

struct Command {
    std::string text;   // one line, or a line with a here-document and its lines
    std::string expect; // the comment after the command, without '#'
};

// The commands of the indented blocks in the README's section titled TITLE, in order.
std::vector<Command> example_commands(const std::string &readme, const std::string &title)
{
    std::vector<Command> cmds;
    std::istringstream in(readme);
    std::string s, heredoc_end;
    bool in_section = false;
    while (std::getline(in, s)) {
        if (heredoc_end.empty() && s.starts_with("#")) {
            if (in_section)
                break;
            in_section = s == "## " + title;
            continue;
        }
        if (!in_section || !s.starts_with("    "))
            continue;
        s.erase(0, 4);
        if (!heredoc_end.empty()) {
            cmds.back().text += "\n" + s;
            if (s == heredoc_end)
                heredoc_end.clear();
            continue;
        }
        Command c;
        size_t hash = s.find(" #");
        c.text = s.substr(0, hash);
        while (!c.text.empty() && c.text.back() == ' ')
            c.text.pop_back();
        if (hash != std::string::npos) {
            c.expect = s.substr(hash + 2);
            while (!c.expect.empty() && c.expect.front() == ' ')
                c.expect.erase(0, 1);
        }
        // <<'WORD' or <<WORD: the lines up to WORD belong to this command.
        if (size_t h = c.text.find("<<"); h != std::string::npos) {
            std::string w = c.text.substr(h + 2);
            w = w.substr(0, w.find_first_of(" &;|"));
            std::erase(w, '\'');
            heredoc_end = w;
        }
        cmds.push_back(c);
    }
    return cmds;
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

TEST(SystemReadme, HandRunExamplesWorkAsWritten)
{
    std::vector<Command> cmds = example_commands(slurp(std::string(QOV_SOURCE_DIR) + "/README.md"), "Running by hand");
    ASSERT_GE(cmds.size(), 3u) << "no example block in the README";
    Session s("readme");
    OrphanGuard orphans; // ends what the examples left running before the session removes the instance
    std::error_code ec;
    std::filesystem::create_directories(s.dir() + "/build", ec);
    std::filesystem::create_directory_symlink(QOV_BIN_DIR, s.dir() + "/build/bin", ec);
    std::filesystem::create_directory_symlink(QOV_MEDIA_DIR, s.dir() + "/build/media", ec);
    ASSERT_FALSE(ec) << ec.message();

    // One script: each command with its output and its exit status in files of its own.
    auto out = [&](size_t i) { return s.dir() + "/cmd" + std::to_string(i) + ".out"; };
    auto rc = [&](size_t i) { return s.dir() + "/cmd" + std::to_string(i) + ".rc"; };
    std::string script = "cd '" + s.dir() + "' || exit 99\n";
    for (size_t i = 0; i < cmds.size(); i++)
        script += "exec >'" + out(i) + "' 2>&1\n" + cmds[i].text + "\necho $? >'" + rc(i) + "'\n";
    std::ofstream(s.dir() + "/examples.sh") << script;
    qovsys::Run r = s.run("/bin/bash", {"bash", s.dir() + "/examples.sh"}, 150);
    ASSERT_NE(r.code, -1) << "the examples did not finish";

    bool service_started = false;
    for (size_t i = 0; i < cmds.size(); i++) {
        const Command &c = cmds[i];
        SCOPED_TRACE(c.text);
        std::string printed = slurp(out(i));
        printf("$ %s\n%s", c.text.c_str(), printed.c_str());
        fflush(stdout);
        ASSERT_EQ(slurp(rc(i)), "0\n") << printed;
        if (c.text.find("qovplay") != std::string::npos && c.text.ends_with("&"))
            service_started = true;
        // The fields the comment shows, with their values; positions depend on when the line
        // runs, so a current position only has to lie within the clip.
        auto want = fields(c.expect);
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
        if (want.empty() && c.text.find("qovmsg") != std::string::npos) {
            EXPECT_EQ(printed, "ok\n");
        }
    }
    EXPECT_TRUE(service_started) << "the examples start no service";
    EXPECT_FALSE(std::filesystem::exists(s.runtime() + "/" + s.ns())) << "the examples end with the instance removed";
}
