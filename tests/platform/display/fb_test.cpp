// Simulated frame buffers: screen information, memory, pan, blank, local alpha, colour key,
// mode files, and the state seen from a second process.
#include "display_test.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace qovdisplay;

namespace {

// The position is the frame buffer's number, used for the "fb%d" mode file and as the index into
// the shared state: "/dev/fbb" is fb[1].
const char *const kFbPaths[] = {"/dev/fba", "/dev/fbb", "/dev/fbc", "/dev/fbd"};

FbVarScreenInfo get_var(int fd)
{
    FbVarScreenInfo v{};
    // A failed request is recorded without ending the test, and the caller then gets the zeroed
    // record.
    EXPECT_EQ(req(fd, MXC_FB_REQ_GET_VAR, &v), kOk);
    return v;
}

class DisplayFb : public testing::Test {
protected:
    // The screen state is held outside the descriptors and survives their closing, so each test
    // starts by putting it back.
    void SetUp() override { reset_frame_buffers(); }
};

} // namespace

TEST_F(DisplayFb, DefaultsAndModeFiles)
{
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(kFbPaths[i]);
        Fd fd(kFbPaths[i]);
        ASSERT_GE(fd, 0);
        FbVarScreenInfo v = get_var(fd), lv{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_VSCREENINFO, &lv), kOk);
        // Both request codes, the device's own and the Linux one, must fill in the same bytes.
        EXPECT_EQ(memcmp(&v, &lv, sizeof v), 0);
        EXPECT_EQ(v.xres, 1280u);
        EXPECT_EQ(v.yres, 800u);
        EXPECT_EQ(v.xres_virtual, 1280u);
        // Three pages of 800 lines, which is what lets a pan switch between pages.
        EXPECT_EQ(v.yres_virtual, 2400u);
        EXPECT_EQ(v.bits_per_pixel, 24u);
        EXPECT_EQ(fb_format(v), MXC_FMT_BGR3);
        EXPECT_EQ(v.red.offset, 16u);
        EXPECT_EQ(v.blue.offset, 0u);

        uint32_t addr = 0;
        ASSERT_EQ(req(fd, MXC_FB_REQ_GET_ADDR, &addr), kOk);
        FbFixScreenInfo fix{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix), kOk);
        EXPECT_EQ(fix.smem_start, addr);
        // 1280 pixels of 3 bytes are 3840 bytes a line; with 2400 lines the memory needs at least
        // 9,216,000 bytes.
        EXPECT_EQ(fix.line_length, 3840u);
        EXPECT_GE(fix.smem_len, 3840u * 2400u);
        // The whole memory is the processor's.
        auto *p = static_cast<uint8_t *>(qovhost::phys_ptr(addr, fix.smem_len));
        ASSERT_NE(p, nullptr);
        // Writing the last byte shows that the mapping reaches the end of the reported length.
        p[fix.smem_len - 1] = 1;

        char path[64], line[64] = {};
        snprintf(path, sizeof path, "/sys/class/graphics/fb%d/mode", i);
        FILE *f = fopen(path, "r");
        ASSERT_NE(f, nullptr);
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        fclose(f);
        EXPECT_STREQ(line, "U:1280x800p-60\n");
    }
    // "/dev/fb0" is frame buffer 0.
    Fd a("/dev/fba"), z("/dev/fb0");
    uint32_t a0 = 0, z0 = 0;
    ASSERT_EQ(req(a, MXC_FB_REQ_GET_ADDR, &a0), kOk);
    ASSERT_EQ(req(z, MXC_FB_REQ_GET_ADDR, &z0), kOk);
    EXPECT_EQ(a0, z0);
    // An unknown request gives ENOTTY, and a known one with a NULL argument gives EFAULT instead
    // of a crash.
    EXPECT_EQ(req_val(a, 0x4699, 0), failed(ENOTTY));
    EXPECT_EQ(req(a, MXC_FB_REQ_GET_VAR, nullptr), failed(EFAULT));
}

TEST_F(DisplayFb, PutVarValidatesAndKeepsState)
{
    Fd fd("/dev/fbb");
    const FbVarScreenInfo def = get_var(fd);
    struct Case {
        const char *what;
        void (*edit)(FbVarScreenInfo &);
    };
    // Each edit breaks one rule of an otherwise valid record. The offset case gives 2400 - 800 + 1
    // = 1601, one line too far; the last one asks for 8192 x 8192 x 4 bytes, 256 MiB.
    const Case bad[] = {
        {"zero width", [](FbVarScreenInfo &v) { v.xres = 0; }},
        {"virtual narrower", [](FbVarScreenInfo &v) { v.xres_virtual = v.xres - 1; }},
        {"virtual lower", [](FbVarScreenInfo &v) { v.yres_virtual = v.yres - 1; }},
        {"offset past the virtual screen", [](FbVarScreenInfo &v) { v.yoffset = v.yres_virtual - v.yres + 1; }},
        {"8 bits per pixel", [](FbVarScreenInfo &v) { v.bits_per_pixel = 8; }},
        {"unknown format", [](FbVarScreenInfo &v) { v.nonstd = MXC_FOURCC('X', 'X', 'X', 'X'); }},
        {"too much memory",
         [](FbVarScreenInfo &v) { v.xres = v.xres_virtual = 8192; v.yres_virtual = 8192; v.bits_per_pixel = 32; }},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that the edits do not add up.
        FbVarScreenInfo v = def;
        c.edit(v);
        EXPECT_EQ(req(fd, MXC_FB_REQ_PUT_VAR, &v), failed(EINVAL));
        EXPECT_EQ(req(fd, MXC_FBIO_PUT_VSCREENINFO, &v), failed(EINVAL));
        FbVarScreenInfo now = get_var(fd);
        // A refused record must leave nothing behind, not even the fields that were valid.
        EXPECT_EQ(memcmp(&now, &def, sizeof now), 0);
    }

    // The unchanged record is accepted (what the display sink sends back).
    FbVarScreenInfo same = def;
    EXPECT_EQ(req(fd, MXC_FB_REQ_PUT_VAR, &same), kOk);

    // A larger screen in another format gets memory of its own; the Linux form writes back.
    uint32_t old_addr = 0;
    ASSERT_EQ(req(fd, MXC_FB_REQ_GET_ADDR, &old_addr), kOk);
    FbVarScreenInfo v = def;
    v.xres = v.xres_virtual = 1920;
    v.yres = 1080;
    v.yres_virtual = 3240;
    v.bits_per_pixel = 16;
    v.nonstd = MXC_FMT_UYVY;
    ASSERT_EQ(req(fd, MXC_FBIO_PUT_VSCREENINFO, &v), kOk);
    EXPECT_EQ(v.nonstd, MXC_FMT_UYVY);
    FbFixScreenInfo fix{};
    ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix), kOk);
    // 1920 pixels of 2 bytes also make 3840 bytes a line, but 3240 lines need 12,441,600 bytes,
    // more than the 9,216,000 of the default screen. Hence the new address.
    EXPECT_EQ(fix.line_length, 3840u);
    EXPECT_GE(fix.smem_len, 3840u * 3240u);
    EXPECT_NE(qovhost::phys_ptr(fix.smem_start, fix.smem_len), nullptr);
    EXPECT_EQ(fb_format(get_var(fd)), MXC_FMT_UYVY);
    EXPECT_NE(fix.smem_start, old_addr);

    // A smaller one keeps the memory.
    v = def;
    v.xres = v.xres_virtual = 640;
    v.yres = 480;
    v.yres_virtual = 1440;
    ASSERT_EQ(req(fd, MXC_FB_REQ_PUT_VAR, &v), kOk);
    FbFixScreenInfo fix2{};
    ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix2), kOk);
    // 640 pixels of 3 bytes make 1920 a line, and 1440 lines take 2,764,800 bytes. That fits the
    // block already held, so the address stays valid.
    EXPECT_EQ(fix2.smem_start, fix.smem_start);
    EXPECT_EQ(fix2.line_length, 1920u);
}

TEST_F(DisplayFb, PanBlankOverlayAndKeys)
{
    Fd fd("/dev/fbc");
    FbVarScreenInfo v = get_var(fd);
    v.yoffset = 800;
    EXPECT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &v), kOk);
    EXPECT_EQ(get_var(fd).yoffset, 800u);
    v.yoffset = 1601;
    EXPECT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &v), failed(EINVAL));
    EXPECT_EQ(get_var(fd).yoffset, 800u);

    // The state record itself, read directly to see what the requests stored where no request here
    // reads it back.
    DisplayShared *s = shared();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fb[0].blank, 0u); // the main screen starts shown
    EXPECT_EQ(s->fb[2].blank, 1u); // overlays start hidden
    EXPECT_EQ(req_val(fd, MXC_FB_REQ_BLANK, 0), kOk);
    EXPECT_EQ(s->fb[2].blank, 0u);
    EXPECT_EQ(req_val(fd, MXC_FB_REQ_BLANK, 1), kOk);
    EXPECT_EQ(s->fb[2].blank, 1u);
    // This form knows just 0 and 1, while the Linux form below takes levels up to 4 (power down)
    // and refuses 5.
    EXPECT_EQ(req_val(fd, MXC_FB_REQ_BLANK, 2), failed(EINVAL));
    EXPECT_EQ(req_val(fd, MXC_FBIO_BLANK, MXC_FB_BLANK_POWERDOWN), kOk);
    EXPECT_EQ(s->fb[2].blank, 4u);
    EXPECT_EQ(req_val(fd, MXC_FBIO_BLANK, 5), failed(EINVAL));
    EXPECT_EQ(s->fb[2].blank, 4u);

    FbOverlayPos pos{16, 40};
    EXPECT_EQ(req(fd, MXC_FBIO_SET_OVERLAY_POS, &pos), kOk);
    EXPECT_EQ(s->fb[2].pos.x, 16);
    EXPECT_EQ(s->fb[2].pos.y, 40);

    Fd fb0("/dev/fb0");
    ColorKeyRequest key{1, 0x010203};
    GlobalAlphaRequest ga{1, 255};
    EXPECT_EQ(req(fb0, MXC_FB_REQ_COLOR_KEY, &key), kOk);
    EXPECT_EQ(req(fb0, MXC_FB_REQ_GLOBAL_ALPHA, &ga), kOk);
    EXPECT_EQ(s->fb[0].color_key_enable, 1u);
    EXPECT_EQ(s->fb[0].color_key, 0x010203u);
    EXPECT_EQ(s->fb[0].global_alpha, 255u);
    // One past the largest alpha of a byte, and below it one past the largest 24-bit colour. Both
    // requests must fail and keep the earlier values.
    ga.alpha = 256;
    key.color_key = 0x1000000;
    EXPECT_EQ(req(fb0, MXC_FB_REQ_GLOBAL_ALPHA, &ga), failed(EINVAL));
    EXPECT_EQ(req(fb0, MXC_FB_REQ_COLOR_KEY, &key), failed(EINVAL));
    EXPECT_EQ(s->fb[0].global_alpha, 255u);
    EXPECT_EQ(s->fb[0].color_key, 0x010203u);
}

TEST_F(DisplayFb, LocalAlphaPlanes)
{
    Fd fd("/dev/fbb");
    // The leading 1 switches local alpha on; the device fills in the two plane addresses.
    LocalAlphaRequest r{1, 0, 0, 0};
    ASSERT_EQ(req(fd, MXC_FB_REQ_LOCAL_ALPHA, &r), kOk);
    ASSERT_NE(r.alpha_phy_addr0, 0u);
    ASSERT_NE(r.alpha_phy_addr1, 0u);
    EXPECT_NE(r.alpha_phy_addr0, r.alpha_phy_addr1);
    // The Linux form hands out the same planes.
    LocalAlphaRequest l{1, 0, 0, 0};
    ASSERT_EQ(req(fd, MXC_FBIO_SET_LOC_ALPHA, &l), kOk);
    EXPECT_EQ(l.alpha_phy_addr0, r.alpha_phy_addr0);
    EXPECT_EQ(l.alpha_phy_addr1, r.alpha_phy_addr1);

    // One byte a pixel, written by the processor; the planes do not overlap.
    const size_t n = 1280 * 800;
    auto *p0 = static_cast<uint8_t *>(qovhost::phys_ptr(r.alpha_phy_addr0, n));
    auto *p1 = static_cast<uint8_t *>(qovhost::phys_ptr(r.alpha_phy_addr1, n));
    ASSERT_TRUE(p0 && p1);
    EXPECT_TRUE(p0 + n <= p1 || p1 + n <= p0);
    EXPECT_EQ(p0[0], 0);
    memset(p0, 0xFF, n);
    memset(p1, 0x10, n);
    // Checked after the other plane has been filled with 0x10, so an overlap at this end would
    // show.
    EXPECT_EQ(p0[n - 1], 0xFF);

    DisplayShared *s = shared();
    EXPECT_EQ(s->fb[1].alpha_enable, 1u);
    // The plane is chosen by its physical address, and the state keeps its index: the second
    // address gives 1, the first gives 0.
    EXPECT_EQ(req(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &r.alpha_phy_addr1), kOk);
    EXPECT_EQ(s->fb[1].alpha_in_use, 1u);
    EXPECT_EQ(req(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &r.alpha_phy_addr0), kOk);
    EXPECT_EQ(s->fb[1].alpha_in_use, 0u);
    // Inside the first plane but not its start, so it is refused and the plane in use does not
    // change.
    uint32_t other = r.alpha_phy_addr0 + 4096;
    EXPECT_EQ(req(fd, MXC_FB_REQ_LOCAL_ALPHA_BUF, &other), failed(EINVAL));
    EXPECT_EQ(s->fb[1].alpha_in_use, 0u);

    // Another frame buffer has planes of its own.
    Fd fd2("/dev/fbc");
    LocalAlphaRequest r2{1, 0, 0, 0};
    ASSERT_EQ(req(fd2, MXC_FB_REQ_LOCAL_ALPHA, &r2), kOk);
    EXPECT_NE(r2.alpha_phy_addr0, r.alpha_phy_addr0);
    // The first plane of "/dev/fbb" is a valid address, but not one of this frame buffer's planes.
    EXPECT_EQ(req(fd2, MXC_FB_REQ_LOCAL_ALPHA_BUF, &r.alpha_phy_addr0), failed(EINVAL));
}

TEST_F(DisplayFb, StateIsSharedWithOtherProcesses)
{
    Fd fd("/dev/fbb");
    uint32_t addr = 0;
    ASSERT_EQ(req(fd, MXC_FB_REQ_GET_ADDR, &addr), kOk);
    // One page is enough here: 3840 bytes for each of 800 lines.
    auto *p = static_cast<uint8_t *>(qovhost::phys_ptr(addr, 3840 * 800));
    ASSERT_NE(p, nullptr);
    p[0] = 0x11;

    pid_t child = fork();
    if (child == 0) {
        // A descriptor of the child's own sees the same frame buffer.
        int cfd = open("/dev/fbb", O_RDWR);
        uint32_t caddr = 0;
        FbVarScreenInfo v{};
        // The child reports through its exit code, since failures recorded by the test library in
        // a forked process would not reach the parent: 1 for the requests, 2 for the memory, 3 for
        // pan and blank.
        if (cfd < 0 || ioctl(cfd, MXC_FB_REQ_GET_ADDR, &caddr) != 0 || caddr != addr ||
            ioctl(cfd, MXC_FB_REQ_GET_VAR, &v) != 0)
            _exit(1);
        auto *q = static_cast<uint8_t *>(qovhost::phys_ptr(caddr, 3840 * 800));
        if (q[0] != 0x11)
            _exit(2);
        q[1] = 0x22;
        // The start of the third page, the highest offset that a pan accepts.
        v.yoffset = 1600;
        if (ioctl(cfd, MXC_FBIO_PAN_DISPLAY, &v) != 0 || ioctl(cfd, MXC_FB_REQ_BLANK, 0UL) != 0)
            _exit(3);
        _exit(0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    // Comes first because the exit code has a meaning only if the child ended normally.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(p[1], 0x22);
    EXPECT_EQ(get_var(fd).yoffset, 1600u);
    // The reset before the test hides this overlay (1), so the 0 can only come from the child's
    // request.
    EXPECT_EQ(shared()->fb[1].blank, 0u);
}
