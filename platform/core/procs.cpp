// Processes as the simulated drivers know them: an identity that stays valid after the process
// has ended, so that what a dead process held can be given back.
#include "host.h"

#include <posix/proc_ident.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" int qov_real_open(const char *path, int flags, int mode);
extern "C" int qov_real_close(int fd);

namespace qovhost {

namespace {

// State letter and start time (clock ticks after boot) of process PID; false when it is gone.
bool read_stat(int32_t pid, char *state, uint64_t *start)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = qov_real_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    qov_real_close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "pid (comm) S ppid ..." : the command may hold anything, so fields count from the last ')'.
    const char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ')
        return false;
    p += 2;
    *state = *p;
    // The start time is field 22; the state is field 3.
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (!p)
            return false;
        p++;
    }
    *start = strtoull(p, nullptr, 10);
    return true;
}

} // namespace

ProcId proc_self()
{
    // Lock-free, so that a child forked from any thread finds it usable: start, then the id.
    static std::atomic<int32_t> pid{0};
    static std::atomic<uint64_t> start{0};
    pid_t me = getpid();
    if (pid.load(std::memory_order_acquire) != me) { // first call, or a child after fork
        char state = 0;
        uint64_t st = 0;
        read_stat(me, &state, &st);
        start.store(st, std::memory_order_relaxed);
        pid.store(me, std::memory_order_release);
    }
    return ProcId{me, start.load(std::memory_order_relaxed)};
}

bool proc_alive(const ProcId &p)
{
    if (p.pid <= 0)
        return false;
    if (kill(p.pid, 0) != 0 && errno == ESRCH)
        return false;
    char state = 0;
    uint64_t start = 0;
    if (!read_stat(p.pid, &state, &start))
        return p.start == 0; // without /proc only the id can be checked
    if (p.start == 0)
        return state != 'Z' && state != 'X';
    // An ended process that is not yet reaped, or another process that got the same id.
    return state != 'Z' && state != 'X' && start == p.start;
}

} // namespace qovhost

extern "C" void proc_ident_self(proc_ident_t *out)
{
    const qovhost::ProcId me = qovhost::proc_self();
    *out = proc_ident_t{me.pid, 0, me.start};
}

extern "C" int proc_ident_alive(const proc_ident_t *p)
{
    return p && qovhost::proc_alive(qovhost::ProcId{p->pid, p->start}) ? 1 : 0;
}
