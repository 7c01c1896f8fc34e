// The video-surface layer in one process against the simulated frame buffers and
// IPU: its edge cases as one table, then the clipped window of every rotation code
// as a picture.
#include "surface_fixture.h"

#include <climits>
#include <functional>
#include <gmock/gmock.h>

using namespace surftest;
using testing::HasSubstr;

namespace {

// Device 1 on frame buffer 1 ("RGBP", two modes, four surfaces); device 2 on frame buffer 3
// ("RGB4", no modes: the frame buffer's 1280 x 800, eight surfaces); device 3 on frame buffer 2
// with main frame buffer 0 ("RGBP", 1280 x 800), local alpha when "VSALPHA" is set.
const char *const kConfig = "[LCD]\nfb_num=1\nformat=RGBP\nmode0=U:640x480p-60\nmode1=U:800x600p-60\n"
                            "[TV]\nfb_num=3\nformat=RGB4\nvsmax=8\n"
                            "[OVL]\nfb_num=2\nmain_fb_num=0\nformat=RGBP\n";

struct Made {
    SurfaceRecord *s;
    SurfaceSourceDesc src;
    SurfaceDestDesc dest;
    std::string out; // what the layer printed
};

Made make(int fb, int mode, int sw, int sh, uint32_t fourcc, SurfaceRect win, int rot = 0)
{
    Made m{};
    m.src.width = sw;
    m.src.height = sh;
    m.src.format = fourcc;
    m.src.crop = SurfaceRect{0, sw, 0, sh};
    m.dest.win = win;
    m.dest.rotation = rot;
    testing::internal::CaptureStdout();
    m.s = createVideoSurface(fb, mode, &m.src, &m.dest);
    m.out = testing::internal::GetCapturedStdout();
    return m;
}

SurfaceRect rect(int l, int t, int r, int b) { return SurfaceRect{l, r, t, b}; }

int render(SurfaceRecord *s, uint32_t paddr)
{
    SurfaceFrameDesc f{paddr};
    testing::internal::CaptureStdout();
    int r = render2VideoSurface(s, &f);
    testing::internal::GetCapturedStdout();
    return r;
}

void destroy(SurfaceRecord *s)
{
    testing::internal::CaptureStdout();
    destroyVideoSurface(s);
    testing::internal::GetCapturedStdout();
}

int move(SurfaceRecord *s, SurfaceRect win, int rot = 0)
{
    SurfaceDestDesc d{win, rot};
    SurfaceConfigParam p{static_cast<int32_t>(sizeof d), &d};
    testing::internal::CaptureStdout();
    int r = configVideoSurface(s, VS_CONFIG_MASTER_SURFACE, &p);
    testing::internal::GetCapturedStdout();
    return r;
}

// "VSALPHA" set for a scope.
struct LocalAlpha {
    LocalAlpha() { setenv("VSALPHA", "1", 1); }
    ~LocalAlpha() { unsetenv("VSALPHA"); }
};

// The local-alpha value of frame buffer N at (X, Y), -1 when its two planes differ.
int alpha_at(int n, int x, int y)
{
    qovdisplay::FbState fb = fb_state(n);
    const size_t w = fb.var.xres, size = w * fb.var.yres;
    if (!fb.alpha[0] || !fb.alpha[1])
        return -1;
    auto *p0 = static_cast<const uint8_t *>(qovhost::phys_ptr(fb.alpha[0], size));
    auto *p1 = static_cast<const uint8_t *>(qovhost::phys_ptr(fb.alpha[1], size));
    const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    return p0[i] == p1[i] ? p0[i] : -1;
}

struct EdgeCase {
    const char *name;
    std::function<void()> run;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

const EdgeCase kEdgeCases[] = {
    {"OffScreenWindowIsNotShown",
     [] {
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(700, 0, 900, 200));
         ASSERT_NE(m.s, nullptr);
         EXPECT_EQ(m.s->status, VS_STATUS_HIDDEN);
         EXPECT_EQ(m.s->clip, VS_CLIP_OUTSIDE);
         uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
         uint32_t tasks = ipu_tasks();
         EXPECT_EQ(render(m.s, frame), 0);
         EXPECT_EQ(m.s->paddr, frame);
         EXPECT_EQ(ipu_tasks(), tasks) << "nothing is drawn";
     }},
    {"LeftClipByAQuarter",
     [] {
         // 400 wide, 100 beyond the left edge: a quarter of the 320-pixel crop is cut.
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(-100, 0, 300, 240));
         ASSERT_NE(m.s, nullptr);
         EXPECT_EQ(m.s->status, VS_STATUS_SHOWN);
         EXPECT_EQ(m.s->clip, VS_CLIP_LEFT);
         EXPECT_EQ(m.dest.win.left, 0);
         EXPECT_EQ(m.dest.win.right, 296);
         EXPECT_EQ(m.s->task.input_crop_x, 80u);
         EXPECT_EQ(m.s->task.input_crop_width, 240u);
         EXPECT_EQ(m.s->task.output_crop_x, 0u);
         EXPECT_EQ(m.s->task.output_crop_width, 296u);
         ASSERT_EQ(render(m.s, make_frame(MXC_FMT_UYVY, 320, 240)), 0);
         Rgb pic = fb_picture(1);
         // Source columns 80..320 over 296 pixels: red up to about 99, then green.
         EXPECT_EQ(classify(pic.at(40, 60)), kRed);
         EXPECT_EQ(classify(pic.at(200, 60)), kGreen);
         EXPECT_EQ(classify(pic.at(200, 200)), kBlue);
         EXPECT_EQ(classify(pic.at(320, 60)), kBlack);
     }},
    {"LeftCutIsAlignedDownToEight",
     [] {
         // 97 of 400 pixels off the screen: 77.6 source columns, cut as 72.
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(-97, 0, 303, 240));
         ASSERT_NE(m.s, nullptr);
         EXPECT_EQ(m.s->status, VS_STATUS_SHOWN);
         EXPECT_EQ(m.s->task.input_crop_x, 72u);
         EXPECT_EQ(m.s->task.input_crop_width, 248u);
         ASSERT_EQ(render(m.s, make_frame(MXC_FMT_UYVY, 320, 240)), 0);
         Rgb pic = fb_picture(1);
         EXPECT_EQ(classify(pic.at(40, 60)), kRed);
         EXPECT_EQ(classify(pic.at(200, 200)), kBlue);
     }},
    {"TwelvePixelWindowIsNotShown",
     [] {
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(-4, 100, 8, 200));
         ASSERT_NE(m.s, nullptr);
         EXPECT_EQ(m.s->clip, VS_CLIP_LEFT);
         EXPECT_EQ(m.dest.win.left, 0);
         EXPECT_EQ(m.dest.win.right, 8);
         EXPECT_EQ(m.s->status, VS_STATUS_HIDDEN);
     }},
    {"FifthSurfaceOnADeviceOfFour",
     [] {
         for (int i = 0; i < 4; i++)
             ASSERT_NE(make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64)).s, nullptr);
         Made m = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         EXPECT_EQ(m.s, nullptr);
         EXPECT_THAT(m.out, HasSubstr("createVideoSurface: max surfaces on device support on device1 exceeded!"));
         EXPECT_EQ(gVSctl->devices[0].count, 4);
     }},
    {"NinthSurfaceOfTheBlock",
     [] {
         for (int i = 0; i < 4; i++)
             ASSERT_NE(make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64)).s, nullptr);
         for (int i = 0; i < 4; i++)
             ASSERT_NE(make(3, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64)).s, nullptr);
         Made m = make(3, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         EXPECT_EQ(m.s, nullptr);
         EXPECT_THAT(m.out, HasSubstr("createVideoSurface: max surface support exceeded!"));
         EXPECT_EQ(gVSctl->devices[1].count, 4);
     }},
    {"DestroyedSurfaceIsNoLongerAHandle",
     [] {
         // Two surfaces on device 1; the first destroyed, then used again as if it were alive.
         Made a = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         Made b = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(64, 0, 128, 64));
         ASSERT_NE(a.s, nullptr);
         ASSERT_NE(b.s, nullptr);
         destroy(a.s);
         ASSERT_EQ(a.s->status, VS_STATUS_FREE);
         ASSERT_EQ(gVSctl->devices[0].count, 1);
         destroy(a.s);
         EXPECT_EQ(gVSctl->devices[0].count, 1) << "a second destroy takes another surface off the count";
         SurfaceDestDesc dest{rect(0, 0, 64, 64), 0};
         SurfaceConfigParam p{static_cast<int32_t>(sizeof dest), &dest};
         testing::internal::CaptureStdout();
         EXPECT_EQ(configVideoSurface(a.s, VS_CONFIG_MASTER_SURFACE, &p), VS_ERR_ARGS);
         SubFrameDesc sub{};
         EXPECT_EQ(updateSubFrame2VideoSurface(a.s, &sub, 0), VS_ERR_ARGS);
         testing::internal::GetCapturedStdout();
         EXPECT_EQ(render(a.s, make_frame(MXC_FMT_UYVY, 64, 64)), VS_ERR_ARGS);
         EXPECT_EQ(a.s->status, VS_STATUS_FREE) << "the free slot was taken for a live surface";
         EXPECT_EQ(a.s->paddr, 0u);
         // Its slot is free for the next surface; the other one is untouched.
         Made c = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 64, 64, 128));
         EXPECT_EQ(c.s, a.s);
         EXPECT_EQ(gVSctl->devices[0].count, 2);
         EXPECT_EQ(b.s->status, VS_STATUS_SHOWN);
     }},
    {"ExtremeCropAndWindowsAreHiddenOrClipped",
     [] {
         // Extents beyond the int range (overflows the sanitizers catch).
         SurfaceSourceDesc src{};
         src.width = 320;
         src.height = 240;
         src.format = MXC_FMT_UYVY;
         src.crop = SurfaceRect{INT_MIN, INT_MAX, INT_MIN, INT_MAX};
         SurfaceDestDesc dest{SurfaceRect{INT_MIN, INT_MAX, INT_MIN, INT_MAX}, 0};
         testing::internal::CaptureStdout();
         SurfaceRecord *s = createVideoSurface(1, 0, &src, &dest);
         std::string out = testing::internal::GetCapturedStdout();
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->status, VS_STATUS_HIDDEN) << "a crop beyond the source";
         EXPECT_THAT(out, HasSubstr("2147483640:4294967288x4294967288) out win("));
         SurfaceDestDesc wide{SurfaceRect{INT_MIN, INT_MAX, INT_MIN, INT_MAX}, 0};
         SurfaceConfigParam p{static_cast<int32_t>(sizeof wide), &wide};
         testing::internal::CaptureStdout();
         EXPECT_EQ(configVideoSurface(s, VS_CONFIG_MASTER_SURFACE, &p), 0);
         out = testing::internal::GetCapturedStdout();
         EXPECT_THAT(out, HasSubstr("to (-2147483648,-2147483648-2147483647,2147483647:4294967295x4294967295)"));
         EXPECT_EQ(s->clip, VS_CLIP_LEFT | VS_CLIP_RIGHT | VS_CLIP_TOP | VS_CLIP_BOTTOM);
         EXPECT_EQ(s->status, VS_STATUS_HIDDEN);
     }},
    {"MoveClearsTheOldWindowFromEveryPage",
     [] {
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(m.s, nullptr);
         uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
         for (int i = 0; i < 3; i++)
             ASSERT_EQ(render(m.s, frame), 0);
         ASSERT_EQ(move(m.s, rect(320, 240, 640, 480)), 0);
         for (int i = 0; i < 3; i++)
             ASSERT_EQ(render(m.s, frame), 0);
         for (int page = 0; page < 3; page++) {
             Rgb pic = fb_picture(1, page);
             EXPECT_EQ(classify(pic.at(40, 40)), kBlack) << "page " << page;
             EXPECT_EQ(classify(pic.at(360, 280)), kRed) << "page " << page;
         }
     }},
    {"MoveTakesTheOpaqueWindowAlongInTheAlphaPlanes",
     [] {
         LocalAlpha on;
         Made m = make(2, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(m.s, nullptr);
         ASSERT_EQ(gVSctl->devices[2].alpha, 1);
         ASSERT_EQ(alpha_at(2, 100, 100), 0xFF);
         ASSERT_EQ(move(m.s, rect(640, 400, 960, 640)), 0);
         EXPECT_EQ(alpha_at(2, 100, 100), 0) << "the old window";
         EXPECT_EQ(alpha_at(2, 700, 500), 0xFF) << "the new window";
     }},
    {"DestroyedWindowTurnsTransparentInTheAlphaPlanes",
     [] {
         LocalAlpha on;
         Made a = make(2, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         Made b = make(2, 0, 320, 240, MXC_FMT_UYVY, rect(640, 400, 960, 640));
         ASSERT_NE(a.s, nullptr);
         ASSERT_NE(b.s, nullptr);
         ASSERT_EQ(alpha_at(2, 100, 100), 0xFF);
         destroy(a.s);
         EXPECT_EQ(alpha_at(2, 100, 100), 0);
         EXPECT_EQ(alpha_at(2, 700, 500), 0xFF);
     }},
    {"RgbPagesGetTheirBackgroundWhenFirstDrawn",
     [] {
         // An RGB device is not cleared at programming; what its pages held must not show.
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 160, 120));
         ASSERT_NE(m.s, nullptr);
         qovdisplay::FbState fb = fb_state(1);
         ASSERT_NE(fb.mem, 0u);
         memset(qovhost::phys_ptr(fb.mem, fb.mem_size), 0xFF, fb.mem_size);
         uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
         for (int i = 0; i < 3; i++)
             ASSERT_EQ(render(m.s, frame), 0);
         for (int page = 0; page < 3; page++) {
             Rgb pic = fb_picture(1, page);
             EXPECT_EQ(classify(pic.at(600, 400)), kBlack) << "page " << page;
             EXPECT_EQ(classify(pic.at(20, 20)), kRed) << "page " << page;
         }
     }},
    {"ConfigCode3DoesNothingAndCode2WithSize16IsRefused",
     [] {
         Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(m.s, nullptr);
         std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(gVSctl),
                                     reinterpret_cast<uint8_t *>(gVSctl) + VS_SHMEM_SIZE);
         uint8_t data[32] = {};
         SurfaceConfigParam p3{0, data};
         EXPECT_EQ(configVideoSurface(m.s, 3, &p3), 0);
         EXPECT_EQ(memcmp(before.data(), gVSctl, VS_SHMEM_SIZE), 0);
         SurfaceConfigParam p2{16, data};
         EXPECT_EQ(configVideoSurface(m.s, VS_CONFIG_MASTER_SURFACE, &p2), VS_ERR_ARGS);
         EXPECT_EQ(configVideoSurface(nullptr, VS_CONFIG_MASTER_LAYER, &p3), VS_ERR_ARGS);
         EXPECT_EQ(memcmp(before.data(), gVSctl, VS_SHMEM_SIZE), 0);
     }},
    {"LastSurfaceClosesTheDevice",
     [] {
         const uint32_t saved_xres = fb_state(1).var.xres;
         Made a = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(a.s, nullptr);
         EXPECT_EQ(fb_state(1).var.xres, 640u);
         EXPECT_EQ(fb_state(1).var.yres_virtual, 3 * 480u);
         destroy(a.s);
         const SurfaceDeviceRecord &d = gVSctl->devices[0];
         EXPECT_EQ(d.set_up, 0);
         EXPECT_EQ(d.count, 0);
         EXPECT_EQ(fb_state(1).var.xres, saved_xres) << "screen information restored";
         EXPECT_EQ(fb_state(1).blank, static_cast<uint32_t>(MXC_FB_BLANK_POWERDOWN));
         // The next surface sets the device up again, with its own mode.
         Made b = make(1, 1, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(b.s, nullptr);
         EXPECT_EQ(d.max_w, 800);
         EXPECT_EQ(d.cur_mode, 1);
         EXPECT_EQ(fb_state(1).var.xres, 800u);
         EXPECT_EQ(fb_state(1).blank, 0u);
     }},
    {"SourceWidth100IsRefused",
     [] {
         Made m = make(1, 0, 100, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         EXPECT_EQ(m.s, nullptr);
         EXPECT_EQ(m.out, "\033[1;31msource fmt error\n\033[0m");
     }},
    {"SecondFrameRedrawsOnlyWhatIsNeeded",
     [] {
         Made a = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         Made b = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(320, 0, 640, 240));
         ASSERT_NE(a.s, nullptr);
         ASSERT_NE(b.s, nullptr);
         uint32_t fa = make_frame(MXC_FMT_UYVY, 320, 240), fb = make_frame(MXC_FMT_UYVY, 320, 240, 0xFFFF00);
         ASSERT_EQ(render(a.s, fa), 0);
         ASSERT_EQ(render(b.s, fb), 0);
         ASSERT_EQ(render(b.s, fb), 0); // a's frame is in two pages now, b's in two
         uint32_t t0 = ipu_tasks();
         ASSERT_EQ(render(b.s, fb), 0); // page 0 holds a's frame: only b is drawn
         EXPECT_EQ(ipu_tasks() - t0, 1u);
         Rgb pic = fb_picture(1);
         EXPECT_EQ(classify(pic.at(40, 40)), kRed);
         EXPECT_EQ(classify(pic.at(400, 40)), kYellow);
     }},
    {"RedrawnSurfaceIsCoveredAgainByTheOverlappingSurfacesAboveIt",
     [] {
         Made a = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         Made b = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(160, 0, 480, 240));
         Made c = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(320, 240, 640, 480));
         ASSERT_NE(a.s, nullptr);
         ASSERT_NE(b.s, nullptr);
         ASSERT_NE(c.s, nullptr);
         uint32_t fa = make_frame(MXC_FMT_UYVY, 320, 240, 0xFF0000);
         uint32_t fb = make_frame(MXC_FMT_UYVY, 320, 240, 0xFFFF00);
         uint32_t fc = make_frame(MXC_FMT_UYVY, 320, 240, 0x0000FF);
         ASSERT_EQ(render(a.s, fa), 0);
         ASSERT_EQ(render(b.s, fb), 0);
         ASSERT_EQ(render(c.s, fc), 0);
         for (int i = 0; i < 2; i++)
             ASSERT_EQ(render(a.s, fa), 0); // b's and c's frames are in every page now
         uint32_t t0 = ipu_tasks();
         ASSERT_EQ(render(a.s, fa), 0); // b lies over a and is drawn again; c touches neither
         EXPECT_EQ(ipu_tasks() - t0, 2u);
         Rgb pic = fb_picture(1);
         EXPECT_EQ(classify(pic.at(40, 40)), kRed);
         EXPECT_EQ(classify(pic.at(240, 40)), kYellow);
         EXPECT_EQ(classify(pic.at(400, 300)), kBlue);
     }},
    {"RenderWhileAnotherDrawerHoldsTheDevice",
     [] {
         Made a = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(0, 0, 320, 240));
         ASSERT_NE(a.s, nullptr);
         sem_t *other = sem_open(VS_LOCK_NAME, 0);
         ASSERT_NE(other, SEM_FAILED);
         ASSERT_EQ(sem_wait(other), 0);
         gVSctl->devices[0].rendering = 1;
         uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
         uint32_t t0 = ipu_tasks();
         EXPECT_EQ(render(a.s, frame), VS_RENDER_BUSY);
         EXPECT_EQ(ipu_tasks(), t0);
         gVSctl->devices[0].rendering = 0;
         sem_post(other);
         EXPECT_EQ(render(a.s, frame), 0);
         EXPECT_GT(ipu_tasks(), t0);
         sem_close(other);
     }},
    {"NullArguments",
     [] {
         SurfaceSourceDesc src{};
         testing::internal::CaptureStdout();
         EXPECT_EQ(createVideoSurface(1, 0, &src, nullptr), nullptr);
         EXPECT_EQ(render2VideoSurface(nullptr, nullptr), VS_ERR_ARGS);
         EXPECT_EQ(updateSubFrame2VideoSurface(nullptr, nullptr, 0), VS_ERR_ARGS);
         EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("createVideoSurface: parameters error!"));
     }},
    {"UnknownDeviceAndNegativeDevice",
     [] {
         Made m = make(0, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         EXPECT_EQ(m.s, nullptr);
         EXPECT_THAT(m.out, HasSubstr("Can not find dev id 0!"));
         // -1 is the frame-buffer number of unconfigured slots, which are no devices.
         m = make(-1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         EXPECT_EQ(m.s, nullptr);
         EXPECT_THAT(m.out, HasSubstr("Can not find dev id -1!"));
     }},
    {"SubFrameIsStoredNotDrawn",
     [] {
         Made m = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         ASSERT_NE(m.s, nullptr);
         SubFrameDesc d{{1, 2, 3, 4, 5}};
         EXPECT_EQ(updateSubFrame2VideoSurface(m.s, &d, 0), 0);
         EXPECT_EQ(m.s->subframe_on, 1);
         EXPECT_EQ(m.s->main_frame, 0);
         EXPECT_EQ(m.s->subframe[4], 5u);
         EXPECT_EQ(m.s->subframe[5], MXC_FMT_ABGR);
         EXPECT_EQ(updateSubFrame2VideoSurface(m.s, nullptr, 0), 0);
         EXPECT_EQ(m.s->subframe_on, 0);
     }},
    {"DeinterlaceSettingSurvivesAWindowChange",
     [] {
         Made m = make(1, 0, 64, 64, MXC_FMT_UYVY, rect(0, 0, 64, 64));
         ASSERT_NE(m.s, nullptr);
         int32_t mode = 2;
         SurfaceConfigParam p{4, &mode};
         testing::internal::CaptureStdout();
         EXPECT_EQ(configVideoSurface(m.s, VS_CONFIG_DEINTERLACE, &p), 0);
         SurfaceDestDesc d{rect(8, 8, 72, 72), 0};
         SurfaceConfigParam q{20, &d};
         EXPECT_EQ(configVideoSurface(m.s, VS_CONFIG_MASTER_SURFACE, &q), 0);
         testing::internal::GetCapturedStdout();
         EXPECT_EQ(m.s->task.input_deinterlace_enable, 1);
         EXPECT_EQ(m.s->task.input_deinterlace_motion, 2);
         EXPECT_EQ(m.s->task.output_crop_x, 8u);
     }},
};

// A fresh layer on kConfig for each case, destroyed quietly after it.
template <typename Param> class LayerCase : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        reset_layer();
        write_config(kConfig);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        video_surface_destroy();
        testing::internal::GetCapturedStdout();
    }
};

class LayerEdge : public LayerCase<EdgeCase> {};

TEST_P(LayerEdge, Case) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Edges, LayerEdge, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

// A window beyond the top left corner in each rotation code: the visible part shows the part
// of the source that the whole window would show there, black elsewhere.
class LayerRotation : public LayerCase<int> {};

// Source point of window point (u, v) for rotation code ROT, as the IPU turns.
void to_source(int rot, double u, double v, double *s, double *t)
{
    switch (rot) {
    case 1: *s = u; *t = 1 - v; break;
    case 2: *s = 1 - u; *t = v; break;
    case 3: *s = 1 - u; *t = 1 - v; break;
    case 4: *s = v; *t = 1 - u; break;
    case 5: *s = 1 - v; *t = 1 - u; break;
    case 6: *s = v; *t = u; break;
    case 7: *s = 1 - v; *t = u; break;
    default: *s = u; *t = v; break;
    }
}

TEST_P(LayerRotation, ClippedWindowShowsTheRightPartOfTheSource)
{
    const int rot = GetParam();
    for (int corner = 0; corner < 2; corner++) {
        SCOPED_TRACE(corner ? "bottom right" : "top left");
        // A 400 x 320 window, 96 and 64 pixels beyond two edges of the 640 x 480 screen.
        const int wl = corner ? 336 : -96, wt = corner ? 224 : -64, W = 400, H = 320;
        Made m = make(1, 0, 320, 240, MXC_FMT_UYVY, rect(wl, wt, wl + W, wt + H), rot);
        ASSERT_NE(m.s, nullptr);
        ASSERT_EQ(m.s->status, VS_STATUS_SHOWN);
        ASSERT_EQ(render(m.s, make_frame(MXC_FMT_UYVY, 320, 240)), 0);
        Rgb pic = fb_picture(1);
        ASSERT_EQ(pic.w, 640u);
        const SurfaceRect &v = m.dest.win; // the visible window
        size_t wrong = 0, stray = 0, checked = 0;
        std::string first;
        for (uint32_t y = 0; y < pic.h; y++)
            for (uint32_t x = 0; x < pic.w; x++) {
                Colour got = classify(pic.at(x, y));
                bool inside = static_cast<int>(x) >= v.left && static_cast<int>(x) < v.right &&
                              static_cast<int>(y) >= v.top && static_cast<int>(y) < v.bottom;
                if (!inside) {
                    stray += got != kBlack;
                    continue;
                }
                double s, t;
                to_source(rot, (x - wl + 0.5) / W, (y - wt + 0.5) / H, &s, &t);
                if (std::abs(s - 0.5) < 0.05 || std::abs(t - 0.5) < 0.05)
                    continue;
                checked++;
                Colour want = quad_colour(s, t);
                if (got != want && wrong++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + colour_name(got) +
                            " instead of " + colour_name(want);
            }
        EXPECT_GT(checked, 50000u);
        EXPECT_EQ(stray, 0u);
        EXPECT_LT(wrong, checked / 100) << wrong << " wrong pixels, first " << first;
        destroy(m.s);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, LayerRotation, testing::Range(0, 8));

} // namespace
