// The video-surface devices against the simulated frame buffers and IPU: page
// flipping, the background of YUV and RGB devices, local alpha, closing, the "VSALPHA" and
// mode-index rules, the IPU check loop, and a frame buffer that does not open.
#include "surface_fixture.h"

#include "video/hwbuffer_allocator.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <sys/mman.h>

using namespace surftest;
using qovdisplay::FbState;
using testing::HasSubstr;

namespace {

SurfaceRect rect(int l, int t, int r, int b) { return SurfaceRect{l, r, t, b}; }

SurfaceRecord *make(int fb, int mode, SurfaceRect win, std::string *out = nullptr, int w = 320, int h = 240)
{
    SurfaceSourceDesc src{};
    src.width = w;
    src.height = h;
    src.format = MXC_FMT_UYVY;
    src.crop = SurfaceRect{0, w, 0, h};
    SurfaceDestDesc dest{win, 0};
    testing::internal::CaptureStdout();
    SurfaceRecord *s = createVideoSurface(fb, mode, &src, &dest);
    std::string o = testing::internal::GetCapturedStdout();
    if (out)
        *out = o;
    return s;
}

int render(SurfaceRecord *s, uint32_t paddr)
{
    SurfaceFrameDesc f{paddr};
    testing::internal::CaptureStdout();
    int r = render2VideoSurface(s, &f);
    testing::internal::GetCapturedStdout();
    return r;
}

std::string destroy(SurfaceRecord *s)
{
    testing::internal::CaptureStdout();
    destroyVideoSurface(s);
    return testing::internal::GetCapturedStdout();
}

// Frame buffer 1 in "UYVY" (640 x 480 mode), 2 in "RGBP" (its main frame buffer 0 gives the
// size, 1280 x 800), 3 in "RGBP" without modes and not powered down at close.
const char *const kConfig = "[YUV]\nfb_num=1\nformat=UYVY\nmode0=U:640x480p-60\nmode1=U:320x240p-60\n"
                            "[OVL]\nfb_num=2\nmain_fb_num=0\nformat=RGBP\n"
                            "[STAY]\nfb_num=3\nformat=RGBP\nclose=0\n";

class Device : public testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("VSALPHA");
        reset_layer();
        write_config(kConfig);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        video_surface_destroy();
        testing::internal::GetCapturedStdout();
        unsetenv("VSALPHA");
    }
    static SurfaceDeviceRecord &dev(int slot) { return gVSctl->devices[slot]; }
};

TEST_F(Device, ThreeFlipsComeBackToThePageTheyStartedFrom)
{
    SurfaceRecord *s = make(1, 0, rect(0, 0, 320, 240));
    ASSERT_NE(s, nullptr);
    uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
    const int start = dev(0).cur_page;
    for (int i = 0; i < 3; i++) {
        const int page = dev(0).cur_page;
        ASSERT_EQ(render(s, frame), 0);
        EXPECT_EQ(fb_state(1).var.yoffset, 480u * page) << "the display shows the page just drawn";
        EXPECT_EQ(dev(0).cur_page, (page + 1) % 3);
    }
    EXPECT_EQ(dev(0).cur_page, start);
    // Three pages of the frame buffer's memory, one screen apart.
    FbFixScreenInfo fix{};
    int fd = open("/dev/fbb", O_RDWR);
    ASSERT_EQ(ioctl(fd, MXC_FBIO_GET_FSCREENINFO, &fix), 0);
    close(fd);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(dev(0).page_addr[i], fix.smem_start + i * 480u * 640u * 2u);
}

TEST_F(Device, YuvDeviceGetsItsBlackBackgroundFromTheIpu)
{
    uint32_t tasks = ipu_tasks();
    SurfaceRecord *s = make(1, 0, rect(0, 0, 160, 120));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ipu_tasks() - tasks, 1u) << "one clearing task at programming";
    Rgb pic = fb_picture(1, dev(0).cur_page);
    EXPECT_EQ(classify(pic.at(600, 400)), kBlack);
    // Zeroed "UYVY" memory would be green: every page shown is black outside the window.
    uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(render(s, frame), 0);
        Rgb shown = fb_picture(1);
        EXPECT_EQ(classify(shown.at(600, 400)), kBlack) << "pass " << i;
        EXPECT_EQ(classify(shown.at(20, 20)), kRed) << "pass " << i;
    }
}

TEST_F(Device, RgbDeviceIsNotClearedAtProgramming)
{
    uint32_t tasks = ipu_tasks();
    SurfaceRecord *s = make(2, 0, rect(0, 0, 160, 120));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ipu_tasks(), tasks);
    EXPECT_EQ(dev(1).max_w, 1280);
    EXPECT_EQ(fb_state(2).var.nonstd, MXC_FMT_RGBP);
    EXPECT_EQ(fb_state(2).var.bits_per_pixel, 16u);
}

TEST_F(Device, LocalAlphaIsOpaqueExactlyOverTheWindows)
{
    setenv("VSALPHA", "1", 1);
    SurfaceRecord *a = make(2, 0, rect(16, 8, 336, 248));
    SurfaceRecord *b = make(2, 0, rect(600, 400, 920, 640));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dev(1).alpha, 1);
    FbState fb = fb_state(2);
    ASSERT_NE(fb.alpha[0], 0u);
    auto plane = [&](int k) { return static_cast<const uint8_t *>(qovhost::phys_ptr(fb.alpha[k], 1280 * 800)); };
    auto expect_planes = [&](const char *when) {
        for (int k = 0; k < 2; k++) {
            const uint8_t *p = plane(k);
            size_t bad = 0;
            for (int y = 0; y < 800; y++)
                for (int x = 0; x < 1280; x++) {
                    bool in = (x >= 16 && x < 336 && y >= 8 && y < 248) || (x >= 600 && x < 920 && y >= 400 && y < 640);
                    bad += p[y * 1280 + x] != (in ? 0xFF : 0);
                }
            EXPECT_EQ(bad, 0u) << when << ", plane " << k;
        }
    };
    expect_planes("two surfaces");
    // A surface entirely off the screen adds nothing.
    SurfaceRecord *c = make(2, 0, rect(2000, 0, 2320, 240));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->clip, VS_CLIP_OUTSIDE);
    expect_planes("and one off the screen");
    // Without "VSALPHA" the device takes no local alpha at its next set-up.
    destroy(c);
    destroy(b);
    destroy(a);
    unsetenv("VSALPHA");
    ASSERT_NE(make(2, 0, rect(0, 0, 320, 240)), nullptr);
    EXPECT_EQ(dev(1).alpha, 0);
}

TEST_F(Device, VsalphaOnlyForDevicesWithAnotherMainFrameBuffer)
{
    setenv("VSALPHA", "", 1);
    ASSERT_NE(make(1, 0, rect(0, 0, 320, 240)), nullptr);
    ASSERT_NE(make(2, 0, rect(0, 0, 320, 240)), nullptr);
    EXPECT_EQ(dev(0).alpha, 0) << "fb_num equals main_fb_num";
    EXPECT_EQ(dev(1).alpha, 1) << "main frame buffer 0";
}

TEST_F(Device, CloseZeroKeepsTheDevicePoweredButRestoresItsScreen)
{
    const FbState before = fb_state(3);
    SurfaceRecord *s = make(3, 0, rect(0, 0, 320, 240));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fb_state(3).var.nonstd, MXC_FMT_RGBP);
    EXPECT_EQ(fb_state(3).blank, 0u);
    destroy(s);
    FbState after = fb_state(3);
    EXPECT_EQ(after.blank, 0u) << "not powered down";
    EXPECT_EQ(after.var.xres, before.var.xres);
    EXPECT_EQ(after.var.bits_per_pixel, before.var.bits_per_pixel);
    EXPECT_EQ(after.var.nonstd, before.var.nonstd);
    EXPECT_EQ(dev(2).set_up, 0);
    // Device 1 (close 1 by default) is powered down.
    SurfaceRecord *t = make(1, 0, rect(0, 0, 320, 240));
    ASSERT_NE(t, nullptr);
    destroy(t);
    EXPECT_EQ(fb_state(1).blank, static_cast<uint32_t>(MXC_FB_BLANK_POWERDOWN));
}

TEST_F(Device, ModeIndexRule)
{
    std::string out;
    EXPECT_EQ(make(1, 2, rect(0, 0, 320, 240), &out), nullptr) << "two modes: index 2 is out";
    EXPECT_THAT(out, HasSubstr("createVideoSurface: error config!"));
    EXPECT_EQ(dev(0).set_up, 0);
    for (int i = 0; i < VS_MAX_SURFACES; i++)
        EXPECT_EQ(gVSctl->surfaces[i].status, VS_STATUS_FREE);
    EXPECT_EQ(make(1, -1, rect(0, 0, 320, 240)), nullptr);
    SurfaceRecord *s = make(1, 1, rect(0, 0, 320, 240));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dev(0).max_w, 320);
    // A device without modes takes any index.
    EXPECT_NE(make(3, 7, rect(0, 0, 320, 240)), nullptr);
    // The mode file of the device with modes.
    FILE *f = fopen("/sys/class/graphics/fb1/mode", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "U:320x240p-60\n");
}

// A check result of 13 to 16 shrinks its own crop extent by 8 and checks again: each case puts
// one crop 16 beyond its picture, which two shrinks of that extent alone make fit.
struct CheckShrink {
    int result;
    uint32_t IpuTaskRecord::*origin, IpuTaskRecord::*extent;
};
const CheckShrink kCheckShrinks[] = {
    {MXC_IPU_CHECK_IN_CROP_WIDTH, &IpuTaskRecord::input_crop_x, &IpuTaskRecord::input_crop_width},
    {MXC_IPU_CHECK_IN_CROP_HEIGHT, &IpuTaskRecord::input_crop_y, &IpuTaskRecord::input_crop_height},
    {MXC_IPU_CHECK_OUT_CROP_WIDTH, &IpuTaskRecord::output_crop_x, &IpuTaskRecord::output_crop_width},
    {MXC_IPU_CHECK_OUT_CROP_HEIGHT, &IpuTaskRecord::output_crop_y, &IpuTaskRecord::output_crop_height},
};

TEST_F(Device, CheckResultShrinksItsOwnCropAndChecksAgain)
{
    uint32_t frame = make_frame(MXC_FMT_UYVY, 320, 240);
    ASSERT_NE(make(1, 0, rect(0, 0, 320, 240)), nullptr);
    IpuTaskRecord base{};
    base.input_width = 320;
    base.input_height = 240;
    base.input_format = MXC_FMT_UYVY;
    base.input_crop_width = 320;
    base.input_crop_height = 240;
    base.input_paddr = frame;
    base.output_width = 640;
    base.output_height = 480;
    base.output_format = MXC_FMT_UYVY;
    base.output_crop_width = 640;
    base.output_crop_height = 480;
    base.output_paddr = dev(0).page_addr[0];
    for (const CheckShrink &c : kCheckShrinks) {
        SCOPED_TRACE(c.result);
        IpuTaskRecord t = base;
        t.*c.origin = 16;
        IpuTaskRecord want = t;
        want.*c.extent -= 16;
        uint32_t checks = ipu_checks(), tasks = ipu_tasks();
        EXPECT_EQ(_checkAndQueueTask(&t), 0);
        EXPECT_EQ(memcmp(&t, &want, sizeof t), 0) << "extent " << t.*c.extent << " instead of " << want.*c.extent;
        EXPECT_EQ(ipu_checks() - checks, 3u);
        EXPECT_EQ(ipu_tasks() - tasks, 1u);
    }
}

// An IPU whose check answers a fixed result and counts the queued tasks.
struct FakeIpu : qovhost::Device {
    static inline int result = 0;
    static inline int checks = 0;
    static inline int queued = 0;
    long ioctl(unsigned long req, unsigned long) override
    {
        if (req == MXC_IPU_REQ_CHECK_TASK) {
            checks++;
            return checks > 20 ? 0 : result;
        }
        if (req == MXC_IPU_REQ_QUEUE_TASK) {
            queued++;
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};

TEST_F(Device, CheckResultOutsideThirteenToSixteenDropsTheTask)
{
    // In a child: the fake IPU replaces the simulated one for the rest of that process.
    pid_t pid = fork();
    if (pid == 0) {
        qovhost::register_device("/dev/mxc_ipua", [](const char *) -> qovhost::Device * { return new FakeIpu; });
        gVSIPUFd = 0;
        IpuTaskRecord t{};
        t.input_crop_width = 64;
        FakeIpu::result = 20;
        int r = _checkAndQueueTask(&t);
        bool ok = r == -1 && FakeIpu::checks == 1 && FakeIpu::queued == 0;
        // 13 on a crop of 8 would wrap below zero: dropped too.
        FakeIpu::checks = 0;
        FakeIpu::result = 13;
        t.input_crop_width = 8;
        r = _checkAndQueueTask(&t);
        ok = ok && r == -1 && t.input_crop_width == 8 && FakeIpu::queued == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Device, FrameBufferThatDoesNotOpenRefusesTheSurface)
{
    ASSERT_TRUE(qovhost::fault_set("fbb", qovhost::Fault::Open, 0, -1));
    std::string out;
    EXPECT_EQ(make(1, 0, rect(0, 0, 320, 240), &out), nullptr);
    EXPECT_THAT(out, HasSubstr("can not open frame buffer /dev/fbb"));
    EXPECT_THAT(out, HasSubstr("createVideoSurface: error config!"));
    EXPECT_EQ(dev(0).set_up, 0);
    qovhost::fault_clear();
    EXPECT_NE(make(1, 0, rect(0, 0, 320, 240)), nullptr);
}

TEST_F(Device, SetUpResetsAPanOffsetOfALargerScreen)
{
    // The service left frame buffer 1 panned to its third 800-line page.
    int fd = open("/dev/fbb", O_RDWR);
    FbVarScreenInfo v{};
    ASSERT_EQ(ioctl(fd, MXC_FBIO_GET_VSCREENINFO, &v), 0);
    v.yoffset = 1600;
    ASSERT_EQ(ioctl(fd, MXC_FBIO_PAN_DISPLAY, &v), 0);
    close(fd);
    SurfaceRecord *s = make(1, 0, rect(0, 0, 320, 240));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fb_state(1).var.xres, 640u);
    EXPECT_EQ(fb_state(1).var.yres_virtual, 1440u);
    EXPECT_EQ(fb_state(1).blank, 0u);
}

// The devices' pool library is the copy the program links (the display sink's), found by its
// name through the program's run path.
TEST(DevicePool, LibraryIsTheOneTheProgramLinks)
{
    DeviceBuffer b{};
    _dBufferRealloc(&b, 5000);
    ASSERT_NE(b.handle, 0u) << "the library or its entries were not found";
    EXPECT_NE(b.paddr, 0u);
    EXPECT_EQ(b.size, 5000);
    void *h = dlopen("libgstvendor-0.10.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << "loaded once, with the program";
    EXPECT_EQ(dlsym(h, "mfw_new_hw_buffer"), reinterpret_cast<void *>(&mfw_new_hw_buffer));
    EXPECT_EQ(dlsym(h, "mfw_free_hw_buffer"), reinterpret_cast<void *>(&mfw_free_hw_buffer));
    dlclose(h);
    // A buffer of the same page size comes back from the same pool's idle list.
    uint32_t paddr = b.paddr;
    DeviceBuffer keep{};
    _dBufferRealloc(&keep, 5000); // keeps the zone alive
    _dBufferFree(&b);
    EXPECT_EQ(b.handle, 0u);
    uint32_t again = 0;
    void *v = nullptr;
    HwBuffer *direct = mfw_new_hw_buffer(8000, &again, &v, 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(again, paddr) << "one pool for the program and the devices";
    mfw_free_hw_buffer(direct);
    _dBufferFree(&keep);
}

TEST(DeviceImages, RoutinesThatNothingCalls)
{
    // _copyImage2: BT.601 in hundredths, the chroma byte by the word's address.
    alignas(4) uint16_t dst[2] = {0, 0};
    uint8_t alpha[2] = {0, 0};
    const uint32_t src[2] = {0xFF0000FFu, 0x00FFFFFFu}; // opaque red, transparent white
    _copyImage2(src, dst, alpha, 2, 1, 2);
    EXPECT_EQ(dst[0] & 0xFF, (30 * 255) / 100);
    EXPECT_EQ(dst[0] >> 8, (50 * 255 + 12800) / 100);
    EXPECT_EQ(alpha[0], 0xFF);
    EXPECT_EQ(dst[1], 0) << "transparent pixels leave the destination";
    uint32_t img[4] = {0x01000001u, 0, 0xFF00FF00u, 0};
    uint32_t out[16] = {};
    _resizeImage(img, 2, 2, out, 4, 4, 4);
    EXPECT_EQ(out[0], 0x01000001u);
    EXPECT_EQ(out[1], 0x01000001u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[8], 0xFF00FF00u);
    _clearImageARGB(out, 2, 2, 4);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[2], 0u);
    uint32_t copy[4] = {7, 7, 7, 7};
    _copyImage(img, copy, 2, 2, 2);
    EXPECT_EQ(copy[0], 0x01000001u);
    EXPECT_EQ(copy[1], 7u);
    EXPECT_EQ(fmt2bit(MXC_FMT_422P), 24u);
    EXPECT_EQ(fmt2cs(MXC_FMT_422P), 0);
    EXPECT_EQ(fmt2bit(MXC_FMT_NV12), 0u);
    EXPECT_EQ(fmt2cs(MXC_FMT_NV12), -1);
}

} // namespace
