// Log of device requests, appended by every process of the instance to one file.
#include "host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

extern "C" int qov_real_open(const char *path, int flags, int mode);

namespace qovhost {

namespace {
std::atomic<int> g_fd{-2}; // -2: not decided yet, -1: off

int log_fd()
{
    int fd = g_fd.load(std::memory_order_acquire);
    if (fd != -2)
        return fd;
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    if (g_fd.load() == -2) {
        const char *p = getenv("QOV_REQLOG");
        g_fd.store((p && *p) ? qov_real_open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1);
    }
    return g_fd.load();
}
} // namespace

void reqlog_enable(const char *path)
{
    int fd = qov_real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int old = g_fd.exchange(fd);
    if (old >= 0)
        ::close(old);
}

void reqlog_line(std::string_view text)
{
    int fd = log_fd();
    if (fd < 0)
        return;
    std::string line(text);
    line += '\n';
    ssize_t n = ::write(fd, line.data(), line.size()); // one write: lines of processes do not mix
    (void)n;
}

void reqlog(std::string_view dev, unsigned long request, unsigned long arg, long result)
{
    if (log_fd() < 0)
        return;
    char buf[160];
    snprintf(buf, sizeof buf, "%d %.*s 0x%lx 0x%lx %ld", static_cast<int>(getpid()), static_cast<int>(dev.size()),
             dev.data(), request, arg, result);
    reqlog_line(buf);
}

} // namespace qovhost
