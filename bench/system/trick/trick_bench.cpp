// CPU of the service during fast forward at 2x, 4x and 8x against normal play of the same clip,
// through the real programs, side by side in one run: the service (qovplay) in a device instance
// of its own, driven by qovmsg, with the request log on. Each round plays the clip from 5 s once
// per mode, in an order that rotates from round to round; after 1 s of settling (the trick-play
// request at its start) a window of 4 s is measured:
//   - CPU: user + system time of the service over the window (/proc/PID/stat), per second;
//   - pictures drawn: IPU conversions (request 0x490055 of "mxc_ipu*");
//   - VPU starts: vpu_DecStartOneFrame requests (0x560d), two or so per decoded picture.
// Printed per mode: min / median / max over the rounds, and the ratio of CPU to normal play.
//
// Options: --rounds=N (default 5), --clip=NAME (default real1080x60.mp4, made on demand by
// scripts/make-media --bench), --bin=DIR (the programs, default this build's).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/instance.h"
#include "bench/common/stats.h"

namespace {

std::string g_bin = QOV_BIN_DIR;
std::string g_ns;
std::string g_log;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool have(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::file_size(path, ec) > 0 && !ec;
}

// qovmsg with ARGS in the bench's instance; true when it answered.
bool msg(const std::string &args)
{
    const std::string cmd = g_bin + "/qovmsg --ns " + g_ns + " " + args + " > /dev/null";
    return system(cmd.c_str()) == 0;
}

pid_t start_service()
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("QOV_NS", g_ns.c_str(), 1);
        setenv("QOV_REQLOG", g_log.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        const std::string prog = g_bin + "/qovplay";
        execl(prog.c_str(), "qovplay", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && pid > 0; i++) {
        if (msg("GetPlayerStatus"))
            return pid;
        sleep_s(0.1);
    }
    return -1;
}

// User + system time of process PID in seconds.
double cpu_s(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && f >> field; i++) // fields 14 and 15: utime, stime
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Requests REQ of devices whose name begins with DEV in the log from byte FROM on.
size_t requests(size_t from, const char *dev, const char *req)
{
    std::ifstream in(g_log);
    in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string pid, d, r;
        f >> pid >> d >> r;
        n += d.starts_with(dev) && r == req;
    }
    return n;
}

size_t log_size()
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(g_log, ec);
    return ec ? 0 : static_cast<size_t>(n);
}

struct Mode {
    const char *name;
    int rate; // 0: normal play
    std::vector<double> cpu, drawn, starts;
};

bool measure(pid_t pid, const std::string &clip, Mode &m)
{
    if (!msg("--file " + clip + " SetVideoFile") || !msg("SetDisplayArea 0 0 1280 800 0 0") || !msg("PlayAt 5"))
        return false;
    if (m.rate && !msg("FastFoward " + std::to_string(m.rate)))
        return false;
    sleep_s(1.0);
    const size_t at = log_size();
    const double c0 = cpu_s(pid);
    const auto t0 = std::chrono::steady_clock::now();
    sleep_s(4.0);
    const double c1 = cpu_s(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu.push_back((c1 - c0) / wall);
    m.drawn.push_back(static_cast<double>(requests(at, "mxc_ipu", "0x490055")));
    m.starts.push_back(static_cast<double>(requests(at, "mxc_vpu", "0x560d")));
    return msg("Stop");
}

void print_load(const char *when)
{
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) == 3)
        printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    std::string clip_name = "real1080x60.mp4";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, atoi(argv[i] + 9));
        else if (strncmp(argv[i], "--clip=", 7) == 0)
            clip_name = argv[i] + 7;
        else if (strncmp(argv[i], "--bin=", 6) == 0)
            g_bin = argv[i] + 6;
        else {
            fprintf(stderr, "usage: trick_bench [--rounds=N] [--clip=NAME] [--bin=DIR]\n");
            return 2;
        }
    }
    const std::string clip = std::string(QOV_MEDIA_DIR) + "/" + clip_name;
    if (!have(clip)) {
        const std::string cmd = std::string(QOV_MAKE_MEDIA) + " " + QOV_MEDIA_DIR + " --bench";
        if (system(cmd.c_str()) != 0 || !have(clip)) {
            fprintf(stderr, "no clip %s\n", clip.c_str());
            return 1;
        }
    }
    const char *ns = getenv("QOV_NS");
    g_ns = std::string(ns && *ns ? ns : "bench") + ".trick" + std::to_string(getpid());
    g_log = (std::filesystem::temp_directory_path() / ("trick_bench" + std::to_string(getpid()) + ".log")).string();
    pid_t pid = start_service();
    if (pid <= 0) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    std::vector<Mode> modes = {{"normal play", 0, {}, {}, {}},
                               {"fast forward 2x", 2, {}, {}, {}},
                               {"fast forward 4x", 4, {}, {}, {}},
                               {"fast forward 8x", 8, {}, {}, {}}};
    print_load("before");
    bool ok = true;
    for (int r = 0; r < rounds && ok; r++)
        for (size_t k = 0; k < modes.size() && ok; k++)
            ok = measure(pid, clip, modes[(k + static_cast<size_t>(r)) % modes.size()]);
    print_load("after");
    kill(pid, SIGTERM);
    sleep_s(0.5);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(g_log.c_str());
    qovbench::remove_instance(g_ns);
    if (!ok) {
        fprintf(stderr, "a command failed\n");
        return 1;
    }
    printf("\n%s from 5 s, %d rounds, 4 s windows (min / median / max)\n", clip_name.c_str(), rounds);
    printf("  %-16s %-22s %-18s %-22s %s\n", "", "CPU s per s", "pictures drawn", "VPU starts", "CPU / normal");
    const double normal = qovbench::stats(modes[0].cpu).median;
    for (const Mode &m : modes) {
        auto c = qovbench::stats(m.cpu), d = qovbench::stats(m.drawn), s = qovbench::stats(m.starts);
        printf("  %-16s %5.2f %5.2f %5.2f      %4.0f %4.0f %4.0f     %5.0f %5.0f %5.0f      %.2f\n", m.name, c.min,
               c.median, c.max, d.min, d.median, d.max, s.min, s.median, s.max, normal > 0 ? c.median / normal : 0);
    }
    return 0;
}
