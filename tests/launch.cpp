// Runs one test program and removes what it leaves behind, however it ends:
//   qov_test_launch [--limit SECONDS] [VAR=VALUE ...] -- PROGRAM [ARG ...]
// The settings go into the program's environment. A program still running after the limit is
// killed and counts as failed (the test driver's own time-out kills the launcher too, with no
// chance to clean up, so the limit is set below it). The program gets a temporary directory of its
// own as TMPDIR. When it has ended (killed by a signal included), processes it left running are
// killed, and its device instance QOV_NS is removed together with every instance named
// "<QOV_NS>.*" under the runtime directory and their IPC objects in /dev/shm ("qov.<ns>.*",
// "sem.qov.<ns>.*"), and so is the temporary directory. The same is removed before the
// program starts, with the temporary directories of earlier runs of the instance, in case an
// earlier run was killed with the launcher. The launcher ends as the program did.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/instance_files.h"

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_late = 0;

void forward(int sig)
{
    if (sig == SIGALRM)
        g_late = 1;
    if (g_child > 0)
        kill(g_child, sig == SIGALRM ? SIGKILL : sig);
}

// Instance NS and the instances named after it, with their IPC objects.
void remove_instances(const std::string &runtime, const std::string &ns)
{
    (void)qovhost::remove_instance_files(runtime, ns, true);
}

// Children of this process (left-over descendants are reparented to it).
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    std::error_code ec;
    const pid_t self = getpid();
    for (const auto &ent : fs::directory_iterator("/proc", ec)) {
        std::string n = ent.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(ent.path() / "stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            found.push_back(static_cast<pid_t>(std::stoi(n)));
    }
    return found;
}

void end_leftovers()
{
    for (int round = 0; round < 50; round++) {
        std::vector<pid_t> left = children();
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        usleep(20000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    unsigned limit = 0;
    if (i + 1 < argc && std::strcmp(argv[i], "--limit") == 0) {
        limit = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        i += 2;
    }
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            std::fprintf(stderr, "qov_test_launch: \"%s\" is not VAR=VALUE\n", argv[i]);
            return 2;
        }
        setenv(std::string(argv[i], static_cast<size_t>(eq - argv[i])).c_str(), eq + 1, 1);
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: qov_test_launch [VAR=VALUE ...] -- PROGRAM [ARG ...]\n");
        return 2;
    }
    char **program = argv + i + 1;

    const char *ns_env = std::getenv("QOV_NS");
    const std::string ns = ns_env ? ns_env : "";
    const std::string runtime = qovhost::runtime_root();
    const char *tmp = std::getenv("TMPDIR");
    const std::string tmpbase = tmp && *tmp ? tmp : "/tmp";
    const std::string tmpname = "qovtest." + (ns.empty() ? std::string("none") : ns) + ".";
    if (!ns.empty()) {
        std::error_code ec;
        for (const auto &ent : fs::directory_iterator(tmpbase, ec))
            if (ent.path().filename().string().starts_with(tmpname))
                fs::remove_all(ent.path(), ec);
    }
    std::string tmpdir = tmpbase + "/" + tmpname + "XXXXXX";
    if (!mkdtemp(tmpdir.data())) {
        std::fprintf(stderr, "qov_test_launch: cannot make %s: %s\n", tmpdir.c_str(), std::strerror(errno));
        return 2;
    }
    setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!ns.empty())
        remove_instances(runtime, ns);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa = {};
    sa.sa_handler = forward;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM})
        sigaction(sig, &sa, nullptr);

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        sa.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaction(sig, &sa, nullptr);
        execv(program[0], program);
        std::fprintf(stderr, "qov_test_launch: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (pid < 0) {
        std::fprintf(stderr, "qov_test_launch: fork: %s\n", std::strerror(errno));
        status = 2 << 8;
    } else {
        g_child = pid;
        alarm(limit);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        alarm(0);
        g_child = 0;
    }
    if (g_late) {
        std::fprintf(stderr, "qov_test_launch: %s ran past %u s and was killed\n", program[0], limit);
        status = 1 << 8;
    }

    end_leftovers();
    if (!ns.empty())
        remove_instances(runtime, ns);
    std::error_code ec;
    fs::remove_all(tmpdir, ec);

    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
