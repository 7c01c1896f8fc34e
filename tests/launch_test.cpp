// The test launcher: whatever way a program ends, its device instances, IPC objects, temporary
// directory and left-over processes are gone afterwards, and the launcher ends as it did.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/instance_files.h"

namespace fs = std::filesystem;

namespace {

struct Launch {
    int status = 0;   // as waitpid gives it
    std::string out;  // the program's standard output
};

std::string base_ns()
{
    const char *ns = getenv("QOV_NS");
    return std::string(ns && *ns ? ns : "t.test_launch_test");
}

std::string runtime_dir()
{
    return qovhost::runtime_root();
}

// qov_test_launch OPTIONS -- /bin/sh -c SCRIPT, with QOV_NS=NS among the settings.
Launch launch(const std::vector<std::string> &options, const std::string &ns, const std::string &script)
{
    std::vector<std::string> args = {std::string(QOV_BIN_DIR) + "/qov_test_launch"};
    args.insert(args.end(), options.begin(), options.end());
    // The scripts name the runtime directory; without QOV_RUNTIME_DIR it is the launcher's default.
    for (std::string a : {"QOV_NS=" + ns, "QOV_RUNTIME_DIR=" + runtime_dir(), std::string("--"),
                          std::string("/bin/sh"), std::string("-c"), script})
        args.push_back(a);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    Launch l;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        l.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &l.status, 0);
    return l;
}

// Names under DIR that start with PREFIX.
std::vector<std::string> entries(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &ent : fs::directory_iterator(dir, ec)) {
        std::string n = ent.path().filename().string();
        if (n.starts_with(prefix))
            found.push_back(n);
    }
    return found;
}

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

TEST(TestLaunch, WhatAProgramLeavesIsRemovedHoweverItEnds)
{
    const std::string ns = base_ns() + ".inner";
    const std::string rt = runtime_dir();
    // The program makes its instance, a further instance named after it, IPC objects of both,
    // a file in its TMPDIR and a process that outlives it, prints the process and TMPDIR, then
    // ends as the case says.
    const std::string make = "mkdir -p \"$QOV_RUNTIME_DIR/$QOV_NS/root\" \"$QOV_RUNTIME_DIR/$QOV_NS.sub\" && "
                             "touch \"/dev/shm/qov.$QOV_NS.shmem.x\" \"/dev/shm/sem.qov.$QOV_NS.sub.nsem.y\" "
                             "\"$TMPDIR/file\" && (sleep 60 >/dev/null & echo pid=$!) && echo tmp=$TMPDIR && "
                             "echo value=$QOV_CASE_VALUE; ";
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string end;
        int code;   // exit code of the launcher, or -1
        int signal; // signal that ended it, or 0
    };
    const std::vector<Case> cases = {
        {"exit 0", {}, "exit 0", 0, 0},
        {"exit 3", {}, "exit 3", 3, 0},
        {"segmentation fault", {}, "kill -SEGV $$", -1, SIGSEGV},
        {"abort", {}, "kill -ABRT $$", -1, SIGABRT},
        {"past the limit", {"--limit", "1"}, "sleep 30", 1, 0},
    };
    setenv("QOV_CASE_VALUE", "outer", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.push_back("QOV_CASE_VALUE=inner");
        Launch l = launch(options, ns, make + c.end);
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(l.status) && WTERMSIG(l.status) == c.signal) << l.status;
        } else {
            EXPECT_TRUE(WIFEXITED(l.status) && WEXITSTATUS(l.status) == c.code) << l.status;
        }
        std::istringstream in(l.out);
        pid_t left = 0;
        std::string tmp, value;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("pid="))
                left = std::atoi(line.c_str() + 4);
            if (line.starts_with("tmp="))
                tmp = line.substr(4);
            if (line.starts_with("value="))
                value = line.substr(6);
        }
        EXPECT_EQ(value, "inner") << "the settings reach the program";
        ASSERT_NE(left, 0) << l.out;
        EXPECT_FALSE(alive(left)) << "a process the program left is still running";
        if (alive(left))
            kill(left, SIGKILL);
        ASSERT_NE(tmp, "");
        EXPECT_FALSE(fs::exists(tmp)) << tmp;
        EXPECT_TRUE(entries(rt, ns).empty());
        EXPECT_TRUE(entries("/dev/shm", "qov." + ns + ".").empty());
        EXPECT_TRUE(entries("/dev/shm", "sem.qov." + ns + ".").empty());
    }
}

TEST(TestLaunch, EarlierLeftoversGoFirstAndNeighboursStay)
{
    const std::string ns = base_ns() + ".inner";
    const std::string rt = runtime_dir();
    const std::string tmpbase = fs::temp_directory_path().string();
    std::error_code ec;
    // What a run killed together with its launcher left, and the things of an instance whose
    // name only begins like this one's.
    fs::create_directories(rt + "/" + ns + "/root", ec);
    fs::create_directories(rt + "/" + ns + ".old", ec);
    fs::create_directories(tmpbase + "/qovtest." + ns + ".ABCDEF", ec);
    fs::create_directories(rt + "/" + ns + "x", ec);
    std::ofstream(std::string("/dev/shm/qov.") + ns + ".old").put('x');
    std::ofstream(std::string("/dev/shm/qov.") + ns + "x.keep").put('x');
    Launch l = launch({}, ns,
                      "ls -A \"${QOV_RUNTIME_DIR:-/tmp/qov-runtime}\" | grep -F \"$QOV_NS\" | sed 's/^/runtime:/'; "
                      "ls -A /dev/shm | grep -F \"$QOV_NS\" | sed 's/^/shm:/'; "
                      "ls -A \"$TMPDIR/..\" | grep -F \"qovtest.$QOV_NS.\" | sed 's/^/tmp:/'; exit 0");
    EXPECT_TRUE(WIFEXITED(l.status) && WEXITSTATUS(l.status) == 0);
    EXPECT_EQ(l.out.find("runtime:" + ns + "\n"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("runtime:" + ns + ".old"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("shm:qov." + ns + ".old"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("tmp:qovtest." + ns + ".ABCDEF"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("runtime:" + ns + "x\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("shm:qov." + ns + "x.keep"), std::string::npos) << l.out;
    EXPECT_TRUE(fs::exists(rt + "/" + ns + "x"));
    EXPECT_TRUE(fs::exists("/dev/shm/qov." + ns + "x.keep"));
    fs::remove_all(rt + "/" + ns + "x", ec);
    fs::remove("/dev/shm/qov." + ns + "x.keep", ec);
}

} // namespace
