// Whole-process cost of a message client: "qovmsg GetPlayerStatus" against a running service
// beside a minimal C program that only starts and exits. Both are spawned and waited for in
// the same rounds, their order alternating from round to round, after a warm-up. Prints min,
// median and max of each, of the per-round ratio, and the ratio of the medians (goal: at most 3).
//
//   bench_startup [ROUNDS]     (default 200)
//
// The service runs in a device instance of its own ($QOV_NS.startup, under $QOV_RUNTIME_DIR),
// removed again at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/common/instance.h"
#include "bench/common/stats.h"

extern char **environ;

namespace {

std::vector<std::string> g_env;

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs PROG with ARGV, standard output and error to /dev/null; the exit status, or -1.
int run(const char *prog, std::vector<const char *> argv)
{
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : g_env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawn(&pid, prog, &fa, nullptr, const_cast<char *const *>(argv.data()), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Milliseconds of one whole run; exits the benchmark when the program fails.
double timed(const char *prog, std::vector<const char *> argv)
{
    double t0 = now_ms();
    int code = run(prog, std::move(argv));
    double t = now_ms() - t0;
    if (code != 0) {
        fprintf(stderr, "bench_startup: %s exited with %d\n", prog, code);
        exit(1);
    }
    return t;
}

double msg() { return timed(QOV_QOVMSG, {"qovmsg", "GetPlayerStatus"}); }
double minimal() { return timed(QOV_MINIMAL, {"minimal"}); }

void print(const char *what, const char *unit, const qovbench::Stats &s)
{
    printf("%-26s min %8.3f  median %8.3f  max %8.3f %s\n", what, s.min, s.median, s.max, unit);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    if (rounds < 1) {
        fprintf(stderr, "usage: bench_startup [ROUNDS]\n");
        return 2;
    }
    const char *base = getenv("QOV_NS");
    std::string ns = std::string(base && *base ? base : "bench") + ".startup";
    const char *rt = getenv("QOV_RUNTIME_DIR");
    std::string runtime = rt && *rt ? rt : "/tmp/qov-runtime";
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "QOV_NS=", 7) != 0)
            g_env.emplace_back(*e);
    g_env.push_back("QOV_NS=" + ns);
    qovsys::remove_instance(runtime, ns);

    pid_t parent = getpid();
    pid_t service = fork();
    if (service == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> envp;
        for (std::string &e : g_env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char name[] = "qovplay";
        char *args[] = {name, nullptr};
        execve(QOV_QOVPLAY, args, envp.data());
        _exit(127);
    }
    // Until the service answers.
    double end = now_ms() + 20000;
    while (run(QOV_QOVMSG, {"qovmsg", "--timeout", "2000", "GetPlayerStatus"}) != 0) {
        if (now_ms() > end || waitpid(service, nullptr, WNOHANG) == service) {
            fprintf(stderr, "bench_startup: the service did not answer\n");
            kill(service, SIGKILL);
            waitpid(service, nullptr, 0);
            qovsys::remove_instance(runtime, ns);
            return 1;
        }
        usleep(50000);
    }

    for (int i = 0; i < 10; i++) {
        msg();
        minimal();
    }
    std::vector<double> m, c, ratio;
    for (int i = 0; i < rounds; i++) {
        double a, b;
        if (i % 2) {
            b = minimal();
            a = msg();
        } else {
            a = msg();
            b = minimal();
        }
        m.push_back(a);
        c.push_back(b);
        ratio.push_back(a / b);
    }
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    qovsys::remove_instance(runtime, ns);

    printf("%d rounds, each: qovmsg GetPlayerStatus and the minimal program, order alternating\n", rounds);
    qovbench::Stats sm = qovbench::stats(m), sc = qovbench::stats(c);
    print("qovmsg GetPlayerStatus", "ms", sm);
    print("minimal C program", "ms", sc);
    print("per-round ratio", "", qovbench::stats(ratio));
    printf("ratio of the medians: %.2f (goal: at most 3)\n", sm.median / sc.median);
    return 0;
}
