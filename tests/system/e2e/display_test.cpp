// The played picture on frame buffer 1, through the service, the decoder, the display sink and
// the simulated IPU: at the reported rectangle, in the requested orientation, black elsewhere.
#include <gtest/gtest.h>

#include "tests/system/common/colour.h"
#include "tests/system/common/files.h"
#include "tests/system/common/session.h"

using namespace qovsys;

namespace {

// Colour of the source picture at (s, t), both in [0, 1).
Colour source_colour(double s, double t)
{
    if (t < 0.5)
        return s < 0.5 ? kRed : kLime;
    return s < 0.5 ? kBlue : kYellow;
}

// Point (u, v) of the output window, both in [0, 1), back to the source for a clockwise turn.
void to_source(int rotate, double u, double v, double *s, double *t)
{
    switch (rotate) {
    case 90: *s = v; *t = 1 - u; break;
    case 180: *s = 1 - u; *t = 1 - v; break;
    case 270: *s = 1 - v; *t = u; break;
    default: *s = u; *t = v; break;
    }
}

struct RotationCase {
    int rotate;
    int x, y, w, h, auto_fit;
};

// Every pixel: black outside RECT, the turned quadrant's colour inside (apart from a band along
// the quadrant edges, which scaling blurs: BAND of the picture's size on either side). Returns a
// description of the faults, empty if none.
std::string check_picture(const Picture &pic, const RotationCase &c, int rx, int ry, int rw, int rh,
                          double band = 0.03)
{
    size_t stray = 0, wrong = 0;
    std::string first_stray, first_wrong;
    for (uint32_t y = 0; y < pic.height; y++) {
        for (uint32_t x = 0; x < pic.width; x++) {
            Colour got = classify(pic.at(x, y));
            bool inside = (int)x >= rx && (int)x < rx + rw && (int)y >= ry && (int)y < ry + rh;
            if (!inside) {
                if (got != kBlack && stray++ == 0)
                    first_stray = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + colour_name(got);
                continue;
            }
            double u = (x - rx + 0.5) / rw, v = (y - ry + 0.5) / rh, s, t;
            to_source(c.rotate, u, v, &s, &t);
            if (std::abs(s - 0.5) < band || std::abs(t - 0.5) < band)
                continue;
            Colour want = source_colour(s, t);
            if (got != want && wrong++ == 0)
                first_wrong = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + colour_name(got) +
                              " instead of " + colour_name(want);
        }
    }
    std::string faults;
    if (stray)
        faults += std::to_string(stray) + " non-black pixels outside the rectangle, first " + first_stray + "; ";
    if (wrong)
        faults += std::to_string(wrong) + " wrong pixels inside, first " + first_wrong;
    return faults;
}

// Plays FILE over the whole of frame buffer 1 (fitted) for SECONDS and pauses.
void play_whole_screen(Session &s, const std::string &file, double seconds)
{
    ASSERT_TRUE(s.cmd({"--file", file, "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "1"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10)) << s.log();
    sleep_s(seconds);
    ASSERT_TRUE(s.cmd({"Pause"}));
    ASSERT_TRUE(s.wait_status(3, 5));
}

// The snapshot of frame buffer 1 and the picture's rectangle on it.
void snapshot_picture(Session &s, const std::string &name, Picture *pic, std::map<std::string, int> *area)
{
    *area = s.query("GetResizedArea");
    ASSERT_EQ(area->size(), 4u);
    auto [png, info] = s.snapshot(1, name);
    ASSERT_FALSE(png.empty()) << "qovfb failed";
    ASSERT_TRUE(read_png(png, pic));
}

} // namespace

// One service, the four rotations in turn: each new area rebuilds the pipeline, and the earlier
// picture must not remain on the screen.
TEST(SystemDisplay, ClipAtReportedRectangleInEachRotation)
{
    const RotationCase cases[] = {
        {0, 0, 40, 1280, 720, 1},
        {90, 0, 0, 1280, 800, 1},
        {180, 100, 50, 640, 480, 0},
        {270, 10, 10, 700, 300, 1},
    };
    Session s("display");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("quad.mp4"), "SetVideoFile"}));
    bool first = true;
    for (const RotationCase &c : cases) {
        SCOPED_TRACE("rotate " + std::to_string(c.rotate));
        if (!first) {
            ASSERT_TRUE(s.cmd({"Stop"}));
        }
        first = false;
        ASSERT_TRUE(s.cmd({"SetDisplayArea", std::to_string(c.x), std::to_string(c.y), std::to_string(c.w),
                           std::to_string(c.h), std::to_string(c.rotate), std::to_string(c.auto_fit)}));
        ASSERT_TRUE(s.cmd({"Play", "0"}));
        ASSERT_TRUE(s.wait_status(2, 10)) << s.log();
        sleep_s(0.8);
        ASSERT_TRUE(s.cmd({"Pause"}));
        ASSERT_TRUE(s.wait_status(3, 5));

        auto area = s.query("GetResizedArea");
        ASSERT_EQ(area.size(), 4u);
        int rx = area["x"], ry = area["y"], rw = area["width"], rh = area["height"];
        // Inside the requested area, and not degenerate.
        EXPECT_GE(rx, c.x);
        EXPECT_GE(ry, c.y);
        EXPECT_LE(rx + rw, c.x + c.w);
        EXPECT_LE(ry + rh, c.y + c.h);
        ASSERT_GE(rw, 64);
        ASSERT_GE(rh, 64);

        auto [png, info] = s.snapshot(1, "fb1-rot" + std::to_string(c.rotate) + ".png");
        ASSERT_FALSE(png.empty()) << "qovfb failed";
        EXPECT_EQ(info["blank"], 0);
        Picture pic;
        ASSERT_TRUE(read_png(png, &pic));
        ASSERT_EQ(pic.width, 1280u);
        ASSERT_EQ(pic.height, 800u);
        EXPECT_EQ(check_picture(pic, c, rx, ry, rw, rh), "")
            << "rectangle " << rx << "," << ry << " " << rw << "x" << rh;
    }
    EXPECT_TRUE(s.alive());
}

// Pictures whose rows are no multiple of 8 bytes (widths of 2, 4 and 6 mod 8, chroma planes of
// an odd number of rows): the four quadrants in place, not sheared, both when the decoder
// writes into the sink's frames and when it falls back to frames of its own (the sink's first
// frame request refused), which the sink draws in place or copies.
TEST(SystemDisplay, PicturesOfEveryWidthAreDrawnUnsheared)
{
    const char *const sizes[] = {"850x480", "852x480", "854x480", "1270x718", "1366x768", "36x22"};
    struct Way {
        const char *name;
        std::vector<std::string> env;
    };
    const Way ways[] = {{"sink's frames", {}}, {"decoder's frames", {"QOV_FAULTS=mxc_ipua:nomem:0x490003:2"}}};
    const RotationCase c{0, 0, 0, 1280, 800, 1};
    for (const Way &w : ways) {
        for (const char *size : sizes) {
            SCOPED_TRACE(std::string(w.name) + ", " + size);
            Session s("width", w.env);
            ASSERT_TRUE(s.start()) << s.log();
            ASSERT_NO_FATAL_FAILURE(play_whole_screen(s, media((std::string("quad-") + size + ".mp4").c_str()), 0.5));
            Picture pic;
            std::map<std::string, int> area;
            ASSERT_NO_FATAL_FAILURE(snapshot_picture(s, std::string("fb1-") + size + ".png", &pic, &area));
            // Scaling and the shared chroma rows blur two source pixels along each edge.
            int pw = 0, ph = 0;
            ASSERT_EQ(sscanf(size, "%dx%d", &pw, &ph), 2);
            const double band = std::max(0.03, 2.0 / std::min(pw, ph));
            EXPECT_EQ(check_picture(pic, c, area["x"], area["y"], area["width"], area["height"], band), "");
            // The fault reached the decoder's probe of the sink's frames, nothing else.
            EXPECT_EQ(s.log().find("can not create hwbuf") != std::string::npos, !w.env.empty()) << s.log();
        }
    }
}

// A portrait picture drawn on frame buffer 1, the frames sent to frame buffer 2 for a while
// (opened last from then on) and back: the next file's window stands on black.
TEST(SystemDisplay, ANewFilesWindowStandsOnBlack)
{
    Session s("window");
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.cmd({"--file", media("portrait.mp4"), "SetVideoFile"}));
    ASSERT_TRUE(s.cmd({"SetDisplayArea", "0", "0", "1280", "800", "0", "1"}));
    ASSERT_TRUE(s.cmd({"Play", "0"}));
    ASSERT_TRUE(s.wait_status(2, 10)) << s.log();
    sleep_s(0.5);
    ASSERT_TRUE(s.cmd({"SetFrameBuffer", "2"}));
    sleep_s(0.4);
    ASSERT_TRUE(s.cmd({"SetFrameBuffer", "1"}));
    sleep_s(0.4);
    ASSERT_TRUE(s.cmd({"Stop"}));
    ASSERT_NO_FATAL_FAILURE(play_whole_screen(s, media("quad-1366x768.mp4"), 0.5));
    Picture pic;
    std::map<std::string, int> area;
    ASSERT_NO_FATAL_FAILURE(snapshot_picture(s, "fb1-window.png", &pic, &area));
    ASSERT_LT(area["height"], 800);   // a band above and below the window
    EXPECT_EQ(check_picture(pic, RotationCase{0, 0, 0, 1280, 800, 1}, area["x"], area["y"], area["width"],
                            area["height"]),
              "");
}

// IPU tasks failing for five frames, then for three more after ten drawn: one console line for
// each run of failures, and playback goes on.
TEST(SystemDisplay, AnIpuFaultPrintsOneLineForEachRunOfFailures)
{
    Session s("ipufault", {"QOV_FAULTS=mxc_ipua:request:0x490055:5,mxc_ipua:request:0x490055:3:10"});
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_NO_FATAL_FAILURE(play_whole_screen(s, media("quad.mp4"), 1.5));
    const std::string log = s.log();
    const std::string line = "mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    Picture pic;
    std::map<std::string, int> area;
    ASSERT_NO_FATAL_FAILURE(snapshot_picture(s, "fb1-ipufault.png", &pic, &area));
    EXPECT_EQ(classify(pic.at(uint32_t(area["x"] + area["width"] / 4), uint32_t(area["y"] + area["height"] / 4))),
              kRed);
}
