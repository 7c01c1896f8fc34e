// Shared set-up of the video-surface layer and device tests: every test process works in a
// device instance of its own (the simulated frame buffers and IPU of the host platform, a new
// semaphore and control block, the test's own "/sdc/vssconfig"), pictures of the frame
// buffers' visible pages, and qovsurface client processes driven through pipes.
#pragma once

#include "display_state.h"
#include "host.h"
#include "ipu_task.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace surftest {

// The test process's own instance, removed at its end.
class FreshInstance : public testing::Environment {
public:
    void SetUp() override
    {
        const char *base = getenv("QOV_NS");
        std::string ns = std::string(base && *base ? base : "t.surface") + "." + std::to_string(getpid());
        setenv("QOV_NS", ns.c_str(), 1);
        dir_ = qovhost::ns_dir();
        owner_ = getpid();
    }
    void TearDown() override
    {
        if (getpid() != owner_)
            return;
        sem_unlink(VS_LOCK_NAME);
        shm_unlink(VS_SHMEM_NAME);
        shm_unlink(VS_OWNER_NAME);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
    pid_t owner_ = 0;
};

inline void write_config(const std::string &text)
{
    FILE *f = fopen(VS_CONFIG_FILE, "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

// A clean start for the layer in this process: no semaphore, block or surfaces yet. The
// descriptor of an earlier block is closed too (the mapper finds a block by its descriptor).
inline void reset_layer()
{
    const std::string shm = "/dev/shm" + qovhost::ipc_name(VS_SHMEM_NAME);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        auto target = std::filesystem::read_symlink(e.path(), ec2);
        if (!ec2 && target.string().rfind(shm, 0) == 0)
            close(std::atoi(e.path().filename().c_str()));
    }
    for (int &fd : gVSFBFds)
        fd = 0;
    sem_unlink(VS_LOCK_NAME);
    shm_unlink(VS_SHMEM_NAME);
    shm_unlink(VS_OWNER_NAME);
    if (gVSowners)
        munmap(gVSowners, sizeof(proc_ident_t) * VS_MAX_SURFACES);
    gVSowners = nullptr;
    gVSctl = nullptr;
    gVSlock = nullptr;
    gvslocal = nullptr;
    qovhost::fault_clear();
}

inline qovdisplay::FbState fb_state(int n)
{
    qovdisplay::DisplayShared *s = qovdisplay::shared();
    qovdisplay::Lock l(s);
    return s->fb[n];
}

inline uint32_t ipu_tasks()
{
    qovdisplay::DisplayShared *s = qovdisplay::shared();
    qovdisplay::Lock l(s);
    return s->ipu[0].tasks;
}

inline uint32_t ipu_checks()
{
    qovdisplay::DisplayShared *s = qovdisplay::shared();
    qovdisplay::Lock l(s);
    return s->ipu[0].checks;
}

// RGB picture of W x H.
struct Rgb {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    const uint8_t *at(uint32_t x, uint32_t y) const { return px.data() + (static_cast<size_t>(y) * w + x) * 3; }
};

// Picture of page PAGE (or, with -1, the visible page) of frame buffer N, in its format.
inline Rgb fb_picture(int n, int page = -1)
{
    using namespace qovdisplay;
    FbState fb = fb_state(n);
    Rgb out;
    const FbVarScreenInfo &v = fb.var;
    const PixelFormat *f = pixel_format(fb_format(v));
    out.w = v.xres;
    out.h = v.yres;
    out.px.assign(static_cast<size_t>(v.xres) * v.yres * 3, 0);
    if (!f || !fb.mem)
        return out;
    const uint32_t line = fb_line_length(v);
    uint32_t y0 = page < 0 ? v.yoffset : static_cast<uint32_t>(page) * v.yres;
    auto *base = static_cast<uint8_t *>(qovhost::phys_ptr(fb.mem + y0 * line, static_cast<size_t>(v.yres) * line));
    uint8_t *data[4];
    int stride[4];
    if (f->planes == 1) {
        data[0] = base;
        stride[0] = static_cast<int>(line);
        data[1] = data[2] = data[3] = nullptr;
        stride[1] = stride[2] = stride[3] = 0;
    } else {
        picture_layout(*f, v.xres, v.yres, base, data, stride);
    }
    SwsContext *c = sws_getContext(static_cast<int>(v.xres), static_cast<int>(v.yres), f->av,
                                   static_cast<int>(v.xres), static_cast<int>(v.yres), AV_PIX_FMT_RGB24, SWS_POINT,
                                   nullptr, nullptr, nullptr);
    uint8_t *o[4] = {out.px.data(), nullptr, nullptr, nullptr};
    int os[4] = {static_cast<int>(v.xres) * 3, 0, 0, 0};
    sws_scale(c, data, stride, 0, static_cast<int>(v.yres), o, os);
    sws_freeContext(c);
    return out;
}

enum Colour { kBlack, kRed, kGreen, kBlue, kWhite, kYellow, kOther };
inline const char *colour_name(Colour c)
{
    static const char *const n[] = {"black", "red", "green", "blue", "white", "yellow", "other"};
    return n[c];
}

inline Colour classify(const uint8_t *p)
{
    int r = p[0], g = p[1], b = p[2];
    bool R = r > 180, G = g > 180, B = b > 180, r0 = r < 70, g0 = g < 70, b0 = b < 70;
    if (r0 && g0 && b0)
        return kBlack;
    if (R && G && B)
        return kWhite;
    if (R && g0 && b0)
        return kRed;
    if (G && r0 && b0)
        return kGreen;
    if (B && r0 && g0)
        return kBlue;
    if (R && G && b0)
        return kYellow;
    return kOther;
}

// Colour of the "quad" pattern at source point (s, t) in [0, 1).
inline Colour quad_colour(double s, double t)
{
    if (t < 0.5)
        return s < 0.5 ? kRed : kGreen;
    return s < 0.5 ? kWhite : kBlue;
}

// A pool buffer holding a W x H picture of FOURCC filled with the "quad" pattern (or SOLID
// when given, 0xRRGGBB); its physical address.
uint32_t make_frame(uint32_t fourcc, int w, int h, int64_t solid = -1);

// A qovsurface process of this instance, driven through pipes.
class Client {
public:
    Client()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::string err = qovhost::ns_dir() + "/client-" + std::to_string(getpid()) + ".err";
            if (!freopen(err.c_str(), "w", stderr))
                _exit(126);
            std::string prog = std::string(QOV_BIN_DIR) + "/qovsurface";
            execl(prog.c_str(), "qovsurface", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Client()
    {
        if (to_)
            fclose(to_);
        if (pid_ > 0) {
            int st;
            // A client told to exit has its teardown to finish; others are ended.
            for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++)
                usleep(10000);
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
        }
        if (from_)
            fclose(from_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return pid_ > 0 && to_ && from_; }
    pid_t pid() const { return pid_; }

    // Sends LINE; without EXPECT_REPLY it returns at once.
    std::string cmd(const std::string &line, bool expect_reply = true)
    {
        if (!to_)
            return "";
        fwrite(line.data(), 1, line.size(), to_); // a NUL in LINE included
        fputc('\n', to_);
        fflush(to_);
        if (!expect_reply)
            return "";
        return reply();
    }
    // The next reply line, without its newline; empty at the end of the output or when none
    // comes within WAIT_MS (a client that answers nothing must not hang the test).
    std::string reply(int wait_ms = 20000)
    {
        std::string r;
        for (;;) {
            pollfd p{fileno(from_), POLLIN, 0};
            char c;
            if (poll(&p, 1, wait_ms) <= 0 || read(p.fd, &c, 1) != 1)
                return "";
            if (c == '\n')
                return r;
            r += c;
        }
    }
    // Waits for the process to end (after exit or abort); its exit status, -1 if it did not.
    int wait_end()
    {
        if (to_) {
            fclose(to_);
            to_ = nullptr;
        }
        int st = 0;
        pid_t r = -1;
        for (int i = 0; i < 1000 && (r = waitpid(pid_, &st, WNOHANG)) == 0; i++)
            usleep(10000);
        if (r != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

// "a=1 b=2,3" as a map of texts.
inline std::map<std::string, std::string> fields(const std::string &line)
{
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            m[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return m;
}

} // namespace surftest
