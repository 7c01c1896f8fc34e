// Helpers of the display device tests.
#pragma once

#include "display_state.h"
#include "host.h"
#include "mxc/mxc_display.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// An open device descriptor, closed at the end of its scope.
struct Fd {
    int fd;
    explicit Fd(const char *path) : fd(open(path, O_RDWR)) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    operator int() const { return fd; }
};

// ioctl result and errno, for one-line expectations.
struct Res {
    int r;
    int err;
    bool operator==(const Res &o) const { return r == o.r && (r >= 0 || err == o.err); }
};
inline std::ostream &operator<<(std::ostream &os, const Res &r)
{
    return os << "{result " << r.r << ", errno " << r.err << "}";
}
inline Res req(int fd, unsigned long code, const void *arg)
{
    errno = 0;
    int r = ioctl(fd, code, arg);
    return Res{r, errno};
}
inline Res req_val(int fd, unsigned long code, unsigned long value)
{
    errno = 0;
    int r = ioctl(fd, code, value);
    return Res{r, errno};
}
inline Res failed(int err) { return Res{-1, err}; }
inline const Res kOk{0, 0};

// Block of simulated physical memory, released at the end of its scope.
struct Phys {
    uint32_t addr;
    size_t size;
    explicit Phys(size_t n) : addr(qovhost::phys_alloc(n)), size(n) {}
    ~Phys()
    {
        if (addr)
            qovhost::phys_free(addr);
    }
    Phys(const Phys &) = delete;
    Phys &operator=(const Phys &) = delete;
    uint8_t *ptr() const { return static_cast<uint8_t *>(qovhost::phys_ptr(addr, size)); }
};
