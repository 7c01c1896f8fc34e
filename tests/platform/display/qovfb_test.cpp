// The snapshot tool: the visible page of a frame buffer and its alpha planes as PNG files,
// read back here with libpng.
#include "display_test.h"
#include "png_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace qovdisplay;

namespace {

// STATUS is the tool's exit code, or -1 when the pipe could not be opened or the tool was ended by
// a signal. OUT holds standard output only.
struct ToolRun {
    int status;
    std::string out;
};

ToolRun run_tool(const std::string &args)
{
    // A shell splits ARGS into words, so an empty string starts the tool with no arguments and "4
    // " gives it one.
    std::string cmd = std::string(QOV_BIN_DIR) + "/qovfb " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ToolRun r{-1, ""};
    if (!p)
        return r;
    char buf[256];
    // Reads up to end of file before pclose, so the tool cannot block on a full pipe while this
    // process waits for it to exit.
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class DisplayQovfb : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        if (!std::filesystem::exists(std::string(QOV_BIN_DIR) + "/qovfb"))
            GTEST_SKIP() << "qovfb is not built";
        dir = qovhost::ns_dir();
        reset_frame_buffers();
    }
};

} // namespace

TEST_F(DisplayQovfb, VisiblePageAsRgb)
{
    // Frame buffer 2 at 64 x 40, 24 bits; page 1 shown, holding a pattern, page 0 white.
    Fd fd("/dev/fbc");
    FbVarScreenInfo v{};
    ASSERT_EQ(req(fd, MXC_FB_REQ_GET_VAR, &v), kOk);
    // A virtual height of 120 rows gives three pages of 40, so there is memory behind the visible
    // page to pan to.
    v.xres = v.xres_virtual = 64;
    v.yres = 40;
    v.yres_virtual = 120;
    ASSERT_EQ(req(fd, MXC_FB_REQ_PUT_VAR, &v), kOk);
    uint32_t addr = 0;
    ASSERT_EQ(req(fd, MXC_FB_REQ_GET_ADDR, &addr), kOk);
    auto *mem = static_cast<uint8_t *>(qovhost::phys_ptr(addr, 64 * 120 * 3));
    ASSERT_NE(mem, nullptr);
    memset(mem, 0xFF, 64 * 40 * 3);
    // Page 1 begins 64 x 40 x 3 = 7680 bytes into the buffer.
    uint8_t *page = mem + 64 * 40 * 3;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 64; x++) {
            uint8_t *p = page + (y * 64 + x) * 3; // B, G, R
            // No value wraps in its byte: x * 4 ends at 252, y * 6 at 234, and 255 - x - y goes no
            // lower than 153.
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 6);
            p[2] = static_cast<uint8_t>(255 - x - y);
        }
    // Row 40 is the first row of page 1. A tool that ignored the offset would save the white page
    // 0.
    v.yoffset = 40;
    ASSERT_EQ(req(fd, MXC_FBIO_PAN_DISPLAY, &v), kOk);
    ASSERT_EQ(req_val(fd, MXC_FB_REQ_BLANK, 0), kOk);

    const std::string out = dir + "/fb2.png";
    ToolRun r = run_tool("2 " + out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "blank=0 xres=64 yres=40 bpp=24\n");
    Png img;
    ASSERT_TRUE(read_png(out, &img));
    ASSERT_EQ(img.w, 64u);
    ASSERT_EQ(img.h, 40u);
    ASSERT_EQ(img.type, PNG_COLOR_TYPE_RGB);
    int bad = 0;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t *p = &img.pix[(y * 64 + x) * 3];
            // The memory holds B, G, R and the PNG holds R, G, B, so the formulas for the first
            // and third byte change places here.
            bad += p[0] != 255 - x - y || p[1] != y * 6 || p[2] != x * 4;
        }
    EXPECT_EQ(bad, 0);

    // The instance given by option reaches the same state.
    const std::string ns = qovhost::ns_name();
    ToolRun r2 = run_tool("--ns " + ns + " 1 " + dir + "/fb1.png");
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r2.out, "blank=1 xres=1280 yres=800 bpp=24\n");
}

TEST_F(DisplayQovfb, AlphaPlaneAsGrey)
{
    Fd fd("/dev/fbb");
    // The two plane addresses are read from this same structure after the request.
    LocalAlphaRequest a{1, 0, 0, 0};
    ASSERT_EQ(req(fd, MXC_FB_REQ_LOCAL_ALPHA, &a), kOk);
    auto *plane = static_cast<uint8_t *>(qovhost::phys_ptr(a.alpha_phy_addr1, 1280 * 800));
    ASSERT_NE(plane, nullptr);
    // Makes a rectangle of 640 x 360 at column 100, row 50. Being off centre, it would expose a
    // shifted or flipped picture.
    for (int y = 50; y < 410; y++)
        memset(plane + y * 1280 + 100, 0xFF, 640);
    const std::string out = dir + "/alpha.png";
    ToolRun r = run_tool("--alpha 1 1 " + out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "blank=1 xres=1280 yres=800 bpp=24\n");
    Png img;
    ASSERT_TRUE(read_png(out, &img));
    ASSERT_EQ(img.type, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(img.w, 1280u);
    ASSERT_EQ(img.h, 800u);
    EXPECT_EQ(memcmp(img.pix.data(), plane, 1280 * 800), 0);
    // Plane 0 is a picture of its own.
    auto *plane0 = static_cast<uint8_t *>(qovhost::phys_ptr(a.alpha_phy_addr0, 1280 * 800));
    // The two counts below add up to all 1280 x 800 pixels, so no third value can hide in the
    // picture.
    memset(plane0, 0, 1280 * 800);
    memset(plane0, 0x40, 1280 * 400);
    ASSERT_EQ(run_tool("--alpha 0 1 " + out).status, 0);
    ASSERT_TRUE(read_png(out, &img));
    EXPECT_EQ(std::count(img.pix.begin(), img.pix.end(), 0x40), 1280 * 400);
    EXPECT_EQ(std::count(img.pix.begin(), img.pix.end(), 0), 1280 * 400);
}

TEST_F(DisplayQovfb, BadArgumentsAndOutput)
{
    const std::string out = dir + "/x.png";
    // Each entry breaks the command line in its own way, such as a missing output, a frame buffer
    // or plane number not accepted, an extra word or an unknown option.
    const char *const usage[] = {"", "1", "4 " , "-1 x.png", "1 a.png b.png", "--alpha 2 1 x.png",
                                 "--alpha", "--frobnicate 1 x.png", "12 x.png"};
    for (const char *args : usage) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run_tool(args).status, 2);
    }
    // The command line is well formed here and only the output cannot be created, which gives 1
    // and not the usage status 2.
    EXPECT_EQ(run_tool("1 " + dir + "/no/such/dir/x.png").status, 1);
    EXPECT_FALSE(std::filesystem::exists(out));
}
