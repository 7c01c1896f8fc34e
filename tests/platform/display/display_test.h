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

// Puts every frame buffer back to its initial screen, page and blank state, so that a test
// does not depend on the tests run before it in the same process.
inline void reset_frame_buffers()
{
    const char *const paths[] = {"/dev/fba", "/dev/fbb", "/dev/fbc", "/dev/fbd"};
    for (int i = 0; i < 4; i++) {
        Fd fd(paths[i]);
        FbVarScreenInfo v{};
        if (ioctl(fd, MXC_FB_REQ_GET_VAR, &v) != 0)
            continue;
        v.xres = v.xres_virtual = qovdisplay::kDefaultXres;
        v.yres = qovdisplay::kDefaultYres;
        v.yres_virtual = qovdisplay::kDefaultYres * qovdisplay::kPages;
        v.xoffset = v.yoffset = 0;
        v.bits_per_pixel = 24;
        v.nonstd = 0;
        ioctl(fd, MXC_FB_REQ_PUT_VAR, &v);
        ioctl(fd, MXC_FBIO_BLANK, i == 0 ? 0UL : 1UL);
    }
    qovhost::fault_clear();
}
