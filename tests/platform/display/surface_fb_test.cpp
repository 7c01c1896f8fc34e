// What the video-surface devices ask of the frame buffers: the Linux screen information in
// every format of the devices' table with three pages, pan, blank levels and the overlay
// position, mmap of the descriptor at a local-alpha plane's address (and of the memory), and
// qovfb showing YUV formats.
#include "display_test.h"
#include "ipu_task.h"
#include "png_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

using namespace qovdisplay;

namespace {

class SurfaceFb : public testing::Test {
protected:
    void SetUp() override { reset_frame_buffers(); }
};

struct FormatRow {
    uint32_t fourcc;
    uint32_t bpp;
};
const FormatRow kDeviceFormats[] = {
    {MXC_FMT_RGBP, 16}, {MXC_FMT_RGB4, 32}, {MXC_FMT_RGBO, 16}, {MXC_FMT_ABGR, 32},
    {MXC_FMT_YUYV, 16}, {MXC_FMT_UYVY, 16}, {MXC_FMT_422P, 24},
};

std::string fourcc_text(uint32_t f)
{
    return std::string{static_cast<char>(f), static_cast<char>(f >> 8), static_cast<char>(f >> 16),
                       static_cast<char>(f >> 24)};
}

} // namespace

TEST_F(SurfaceFb, ThreePagesInEveryFormatOfTheDeviceTable)
{
    Fd fd("/dev/fbc");
    for (const FormatRow &row : kDeviceFormats) {
        SCOPED_TRACE(fourcc_text(row.fourcc));
        FbVarScreenInfo v{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_VSCREENINFO, &v), kOk);
        v.xres = v.xres_virtual = 640;
        v.yres = 480;
        v.yres_virtual = 3 * 480;
        v.xoffset = v.yoffset = 0;
        v.bits_per_pixel = row.bpp;
        v.nonstd = row.fourcc;
        v.activate |= MXC_FB_ACTIVATE_FORCE;
        ASSERT_EQ(req(fd, MXC_FBIO_PUT_VSCREENINFO, &v), kOk);
        EXPECT_EQ(v.nonstd, row.fourcc) << "what is in force is handed back";
        FbVarScreenInfo g{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_VSCREENINFO, &g), kOk);
        EXPECT_EQ(g.nonstd, row.fourcc);
        EXPECT_EQ(g.bits_per_pixel, row.bpp);
        EXPECT_EQ(g.yres_virtual, 1440u);
        FbFixScreenInfo fix{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix), kOk);
        EXPECT_EQ(fix.line_length, 640u * row.bpp / 8);
        EXPECT_GE(fix.smem_len, 3u * 480u * fix.line_length);
        for (uint32_t page = 0; page < 3; page++) {
            g.yoffset = page * 480;
            EXPECT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &g), kOk);
            EXPECT_EQ(shared()->fb[2].var.yoffset, page * 480);
        }
        g.yoffset = 3 * 480;
        EXPECT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &g), failed(EINVAL));
    }
    // Blank levels 0 to 4, and the overlay position.
    for (unsigned long level = 0; level <= MXC_FB_BLANK_POWERDOWN; level++) {
        EXPECT_EQ(req_val(fd, MXC_FBIO_BLANK, level), kOk);
        EXPECT_EQ(shared()->fb[2].blank, level);
    }
    EXPECT_EQ(req_val(fd, MXC_FBIO_BLANK, 5), failed(EINVAL));
    FbOverlayPos pos{16, 24};
    EXPECT_EQ(req(fd, MXC_FBIO_SET_OVERLAY_POS, &pos), kOk);
    EXPECT_EQ(shared()->fb[2].pos.x, 16);
    EXPECT_EQ(shared()->fb[2].pos.y, 24);
    // A format outside the IPU's table is refused.
    FbVarScreenInfo bad{};
    ASSERT_EQ(req(fd, MXC_FBIO_GET_VSCREENINFO, &bad), kOk);
    bad.nonstd = MXC_FOURCC('X', 'X', 'X', 'X');
    EXPECT_EQ(req(fd, MXC_FBIO_PUT_VSCREENINFO, &bad), failed(EINVAL));
}

TEST_F(SurfaceFb, MmapAtALocalAlphaPlaneAddress)
{
    Fd fd("/dev/fbb");
    LocalAlphaRequest r{1, 0, 0, 0};
    ASSERT_EQ(req(fd, MXC_FBIO_SET_LOC_ALPHA, &r), kOk);
    const size_t n = 1280 * 800;
    void *p0 = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, r.alpha_phy_addr0);
    void *p1 = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, r.alpha_phy_addr1);
    ASSERT_NE(p0, MAP_FAILED);
    ASSERT_NE(p1, MAP_FAILED);
    EXPECT_EQ(p0, qovhost::phys_ptr(r.alpha_phy_addr0, n)) << "the plane itself, as every process sees it";
    memset(p0, 0xFF, n);
    memset(p1, 0x40, 100);
    EXPECT_EQ(munmap(p0, n), 0);
    EXPECT_EQ(munmap(p1, n), 0);
    // The planes stay mapped: the memory is the instance's simulated physical memory.
    auto *q0 = static_cast<uint8_t *>(qovhost::phys_ptr(r.alpha_phy_addr0, n));
    auto *q1 = static_cast<uint8_t *>(qovhost::phys_ptr(r.alpha_phy_addr1, n));
    EXPECT_EQ(q0[n - 1], 0xFF);
    EXPECT_EQ(q1[99], 0x40);
    EXPECT_EQ(q1[100], 0);
    // The frame buffer's memory at offset 0; nothing beyond the memory or the planes.
    FbFixScreenInfo fix{};
    ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix), kOk);
    void *m = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(m, qovhost::phys_ptr(fix.smem_start, fix.smem_len));
    EXPECT_EQ(munmap(m, fix.smem_len), 0);
    errno = 0;
    EXPECT_EQ(mmap(nullptr, n + 1, PROT_READ, MAP_SHARED, fd, r.alpha_phy_addr0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, fix.smem_len + (1u << 20)), MAP_FAILED);
    // Ordinary mappings are untouched.
    void *anon = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    static_cast<char *>(anon)[8191] = 1;
    EXPECT_EQ(munmap(anon, 8192), 0);
}

namespace {

int run_qovfb(const std::string &args)
{
    std::string cmd = std::string(QOV_BIN_DIR) + "/qovfb " + args + " >/dev/null 2>&1";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

// A picture of four colour bands written in each YUV format of the device table, on page 2:
// qovfb shows the bands.
TEST_F(SurfaceFb, QovfbShowsYuvFormats)
{
    if (!std::filesystem::exists(std::string(QOV_BIN_DIR) + "/qovfb"))
        GTEST_SKIP() << "qovfb is not built";
    const uint8_t bands[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const uint32_t W = 64, H = 32;
    for (const FormatRow &row : kDeviceFormats) {
        SCOPED_TRACE(fourcc_text(row.fourcc));
        Fd fd("/dev/fbd");
        FbVarScreenInfo v{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_VSCREENINFO, &v), kOk);
        v.xres = v.xres_virtual = W;
        v.yres = H;
        v.yres_virtual = 3 * H;
        v.xoffset = v.yoffset = 0;
        v.bits_per_pixel = row.bpp;
        v.nonstd = row.fourcc;
        ASSERT_EQ(req(fd, MXC_FBIO_PUT_VSCREENINFO, &v), kOk);
        FbFixScreenInfo fix{};
        ASSERT_EQ(req(fd, MXC_FBIO_GET_FSCREENINFO, &fix), kOk);
        std::vector<uint8_t> rgb(W * H * 3);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                memcpy(&rgb[(y * W + x) * 3], bands[x / (W / 4)], 3);
        const PixelFormat *pf = pixel_format(row.fourcc);
        ASSERT_NE(pf, nullptr);
        auto *page = static_cast<uint8_t *>(qovhost::phys_ptr(fix.smem_start + 2 * H * fix.line_length, H * fix.line_length));
        ASSERT_NE(page, nullptr);
        uint8_t *data[4];
        int stride[4];
        if (pf->planes == 1) {
            data[0] = page;
            stride[0] = static_cast<int>(fix.line_length);
            data[1] = data[2] = data[3] = nullptr;
            stride[1] = stride[2] = stride[3] = 0;
        } else {
            picture_layout(*pf, W, H, page, data, stride);
        }
        SwsContext *c = sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H, pf->av, SWS_POINT, nullptr, nullptr, nullptr);
        const uint8_t *in[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int is[4] = {static_cast<int>(W) * 3, 0, 0, 0};
        sws_scale(c, in, is, 0, H, data, stride);
        sws_freeContext(c);
        v.yoffset = 2 * H;
        ASSERT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &v), kOk);

        const std::string out = qovhost::ns_dir() + "/yuv.png";
        ASSERT_EQ(run_qovfb("3 " + out), 0);
        Png img;
        ASSERT_TRUE(read_png(out, &img));
        ASSERT_EQ(img.w, W);
        ASSERT_EQ(img.h, H);
        int bad = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 2; x < W; x += W / 4) {
                const uint8_t *p = &img.pix[(y * W + x + 4) * 3];
                const uint8_t *want = bands[x / (W / 4)];
                for (int k = 0; k < 3; k++)
                    bad += std::abs(p[k] - want[k]) > 40;
            }
        EXPECT_EQ(bad, 0);
    }
}
