// A playback session through the real programs: the service started as "qovplay" in a device
// instance of its own, driven by qovmsg and observed with qovfb, the sound capture and the
// request log. The service is killed and the instance removed when the session ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/system/common/instance.h"

extern char **environ;

namespace qovsys {

inline std::string media(const char *name) { return std::string(QOV_MEDIA_DIR) + "/" + name; }

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Output of a child program.
struct Run {
    int code = -1;   // exit status; -1 when it did not exit normally (killed after the time-out)
    std::string out; // standard output
};

// "a=1 b=-2" as a map.
inline std::map<std::string, int> fields(const std::string &line)
{
    std::map<std::string, int> m;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0)
            m[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
    }
    return m;
}

class Session {
public:
    // TAG names the session's device instance under the test program's own.
    explicit Session(const std::string &tag, std::vector<std::string> service_env = {})
        : service_env_(std::move(service_env))
    {
        const char *base = getenv("QOV_NS");
        ns_ = std::string(base && *base ? base : "t.system") + "." + tag;
        if (ns_.size() > 64)
            ns_ = ns_.substr(ns_.size() - 64);
        if (ns_.front() == '.')
            ns_.front() = 's';
        runtime_ = qovhost::runtime_root();
        // Under the test's TMPDIR, which the test launcher removes however the test ends.
        const std::string tmp = std::filesystem::temp_directory_path().string();
        std::string t = tmp + "/qovsys-" + tag + "-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        dir_ = mkdtemp(buf.data()) ? buf.data() : tmp;
        tmp_ = tmp;
        remove_instance();
    }

    ~Session()
    {
        stop_service();
        remove_instance();
        std::error_code ec;
        if (dir_ != tmp_)
            std::filesystem::remove_all(dir_, ec);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &dir() const { return dir_; }
    const std::string &ns() const { return ns_; }
    pid_t service_pid() const { return pid_; }
    const std::string &runtime() const { return runtime_; }
    std::string capture_path() const { return dir_ + "/sound.wav"; }
    std::string reqlog_path() const { return dir_ + "/requests.log"; }
    std::string log() const { return slurp(dir_ + "/qovplay.out"); }

    // Starts the service (invocation name ARGV0) and waits until it answers a message (up to
    // ANSWER_LIMIT_S seconds).
    bool start(const std::string &argv0 = "qovplay", double answer_limit_s = 10)
    {
        std::string prog = std::string(QOV_BIN_DIR) + "/qovplay";
        std::vector<std::string> env = child_env(service_env_);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The service goes with the test program, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(126);
            std::string out = dir_ + "/qovplay.out";
            if (!std::freopen(out.c_str(), "w", stdout))
                _exit(126);
            dup2(1, 2);
            exec(prog, {argv0}, env);
        }
        if (pid_ < 0)
            return false;
        double end = now_s() + answer_limit_s;
        const std::string timeout = std::to_string(static_cast<int>(std::min(2.0, answer_limit_s) * 1000));
        while (now_s() < end) {
            if (!alive())
                return false;
            if (msg({"--timeout", timeout, "Nop"}).code == 0)
                return true;
            sleep_s(0.05);
        }
        return false;
    }

    // Starts PROG with ARGV in the session's instance and returns at once; its output goes to
    // OUT. The process is the caller's to end; it goes with the test program in any case.
    pid_t spawn(const std::string &prog, const std::vector<std::string> &argv, const std::string &out)
    {
        std::vector<std::string> env = child_env({});
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent || !std::freopen(out.c_str(), "w", stdout))
                _exit(126);
            dup2(1, 2);
            exec(prog, argv, env);
        }
        return pid;
    }

    bool alive()
    {
        if (pid_ <= 0)
            return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    // Sends SIG to the service and waits up to LIMIT_S seconds for it to end: its wait status,
    // or -1 when it was still running (it is killed then).
    int signal_service(int sig, double limit_s)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int st = 0;
        for (double end = now_s() + limit_s; now_s() < end; sleep_s(0.01))
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return st;
            }
        stop_service();
        return -1;
    }

    void stop_service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // One qovmsg call (options before the command).
    Run msg(std::initializer_list<std::string> args, double limit_s = 60)
    {
        std::vector<std::string> argv{"qovmsg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(std::string(QOV_BIN_DIR) + "/qovmsg", argv, limit_s);
    }

    // A command that answers "ok"; false when it did not.
    bool cmd(std::initializer_list<std::string> args)
    {
        Run r = msg(args);
        return r.code == 0 && r.out == "ok\n";
    }

    // Query commands: the printed name=value pairs (empty when there was no reply).
    std::map<std::string, int> query(const char *command)
    {
        Run r = msg({command});
        return r.code == 0 ? fields(r.out) : std::map<std::string, int>{};
    }
    int status()
    {
        auto m = query("GetPlayerStatus");
        return m.contains("status") ? m["status"] : -1;
    }

    // Polls the status until it is STATE; false after LIMIT_S seconds.
    bool wait_status(int state, double limit_s)
    {
        double end = now_s() + limit_s;
        do {
            if (status() == state)
                return true;
            sleep_s(0.05);
        } while (now_s() < end);
        return false;
    }

    // Frame buffer N as PNG in the session directory: the path and qovfb's printed fields.
    std::pair<std::string, std::map<std::string, int>> snapshot(int fb, const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        Run r = run(std::string(QOV_BIN_DIR) + "/qovfb", {"qovfb", std::to_string(fb), path}, 30);
        if (r.code != 0)
            return {"", {}};
        return {path, fields(r.out)};
    }

    // Runs PROG with ARGV in the session's instance; killed after LIMIT_S seconds.
    Run run(const std::string &prog, const std::vector<std::string> &argv, double limit_s)
    {
        Run r;
        int fds[2];
        // Close-on-exec: a program started meanwhile from another thread must not keep this
        // pipe open, or this read would wait for that program's end too.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return r;
        std::vector<std::string> env = child_env({});
        std::string err = dir_ + "/programs.err";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            close(fds[1]);
            // Diagnostics of the programs (qovmsg before the service is up) go to a file.
            if (!std::freopen(err.c_str(), "a", stderr))
                _exit(126);
            exec(prog, argv, env);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return r;
        }
        // Read without blocking past the limit: the child writes one short line.
        double end = now_s() + limit_s;
        char buf[512];
        bool killed = false;
        for (;;) {
            struct timeval tv = {0, 50000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fds[0], &set);
            int n = select(fds[0] + 1, &set, nullptr, nullptr, &tv);
            if (n > 0) {
                ssize_t got = read(fds[0], buf, sizeof buf);
                if (got <= 0)
                    break;
                r.out.append(buf, static_cast<size_t>(got));
            } else if (now_s() > end && !killed) {
                kill(pid, SIGKILL);
                killed = true;
            }
        }
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        r.code = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
        return r;
    }

private:
    std::vector<std::string> child_env(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> env;
        auto ours = [](const char *e) {
            for (const char *k : {"QOV_NS=", "QOV_RUNTIME_DIR=", "QOV_SND_CAPTURE=", "QOV_REQLOG="})
                if (std::strncmp(e, k, std::strlen(k)) == 0)
                    return true;
            return false;
        };
        for (char **e = environ; *e; e++)
            if (!ours(*e))
                env.emplace_back(*e);
        env.push_back("QOV_NS=" + ns_);
        env.push_back("QOV_RUNTIME_DIR=" + runtime_);
        env.push_back("QOV_SND_CAPTURE=" + capture_path());
        env.push_back("QOV_REQLOG=" + reqlog_path());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    [[noreturn]] static void exec(const std::string &prog, const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env)
    {
        std::vector<char *> a, e;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string &s : env)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        execve(prog.c_str(), a.data(), e.data());
        _exit(127);
    }

    // The instance's files and its IPC names.
    void remove_instance() const { qovsys::remove_instance(runtime_, ns_); }

    std::vector<std::string> service_env_;
    std::string ns_, runtime_, dir_, tmp_;
    pid_t pid_ = -1;
};

} // namespace qovsys
