// Display sink: format rows, crop and frame size, window properties, the buffer pool lent to the
// decoder, and the drawing on the simulated frame buffers (picture, orientation, first-frame
// unblank and local-alpha mask, blanking, close). Device requests are read from the request log;
// pictures are read back from the frame buffers' memory through the driver.
#include "host.h"
#include "platform/display/display_state.h"
#include "player/qovmf_area.h"
#include "tests/video/common/sink_fixture.h"
#include "video/mfw_gst_isink.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <kit/gstbufmeta.h>
#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qovhost;

namespace {

using qovtest::ReqLog;

// Device name for frame buffer n, which must be 0 to 3 because the index is not checked.
const char *fb_dev(int n)
{
    static const char *names[] = {"fba", "fbb", "fbc", "fbd"};
    return names[n];
}

// A frame buffer read back through its driver: screen information and memory.
struct Fb {
    // Opens a descriptor of its own, separate from the one the sink holds, and uses the address
    // reported by the driver directly as a pointer. EXPECT is used because googletest's fatal
    // ASSERT macros can't be used in a constructor.
    explicit Fb(int n)
    {
        std::string path = std::string("/dev/") + fb_dev(n);
        fd = ::open(path.c_str(), O_RDWR);
        EXPECT_GT(fd, 0) << path;
        EXPECT_EQ(ioctl(fd, MXC_FB_REQ_GET_VAR, &var), 0);
        uint32_t addr = 0;
        EXPECT_EQ(ioctl(fd, MXC_FB_REQ_GET_ADDR, &addr), 0);
        mem = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    }
    // Closes just the descriptor. The memory was not mapped by this object, so there is nothing to
    // unmap.
    ~Fb() { ::close(fd); }
    // Uses the virtual height, so clear() also wipes the lines that lie beyond the visible screen.
    size_t bytes() const { return size_t(var.xres) * var.yres_virtual * var.bits_per_pixel / 8; }
    void clear() { memset(mem, 0, bytes()); }
    // B, G, R of pixel (x, y).
    const uint8_t *px(uint32_t x, uint32_t y) const { return mem + (size_t(y) * var.xres + x) * 3; }
    // Colour class: 'R', 'G', 'B', 'W', 'K' (black) or '?'.
    char colour(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = px(x, y);
        auto hi = [](uint8_t v) { return v > 170; };
        auto lo = [](uint8_t v) { return v < 80; };
        // 'K' needs all three bytes to be exactly 0, so it means that nothing was drawn there. A
        // dark but non-zero pixel gives '?', as does any channel between 80 and 170, which leaves
        // room for colour conversion without mixing up the classes.
        if (lo(p[0]) && lo(p[1]) && lo(p[2]))
            return p[0] + p[1] + p[2] == 0 ? 'K' : '?';
        if (hi(p[2]) && lo(p[1]) && lo(p[0]))
            return 'R';
        if (hi(p[1]) && lo(p[2]) && lo(p[0]))
            return 'G';
        if (hi(p[0]) && lo(p[1]) && lo(p[2]))
            return 'B';
        if (hi(p[0]) && hi(p[1]) && hi(p[2]))
            return 'W';
        return '?';
    }
    // Pixels outside [x, x+w) x [y, y+h) of the visible screen that are not black.
    size_t lit_outside(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const
    {
        // The excluded rectangle is half-open. With w and h of 0 nothing is excluded and the whole
        // visible screen is counted, which the close test uses.
        size_t n = 0;
        for (uint32_t r = 0; r < var.yres; ++r)
            for (uint32_t c = 0; c < var.xres; ++c) {
                if (c >= x && c < x + w && r >= y && r < y + h)
                    continue;
                const uint8_t *p = px(c, r);
                n += (p[0] | p[1] | p[2]) != 0;
            }
        return n;
    }
    int fd = -1;
    FbVarScreenInfo var{};
    uint8_t *mem = nullptr;
};

// NV12 picture in four quadrants: red, green (top), blue, white (bottom).
void fill_quadrants_nv12(uint8_t *p, int w, int h)
{
    struct Yuv {
        uint8_t y, u, v;
    };
    const Yuv q[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    // Index is row * 2 + column. In a 320 x 240 picture, (200, 50) is right of 160 and above 120,
    // so it gives entry 1, green.
    auto quad = [&](int x, int y) { return q[(y >= h / 2) * 2 + (x >= w / 2)]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[y * w + x] = quad(x, y).y;
    // The chroma plane follows the luma directly, without padding: for 320 x 240 it starts at byte
    // 76800 and ends at 115200. Width and height must be even, or the last column or row gets no
    // chroma.
    uint8_t *uv = p + w * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            // One U, V pair serves a 2 x 2 block of pixels, so the quadrant is looked up at the
            // doubled position. That keeps the chroma edges on the luma edges.
            Yuv c = quad(x * 2, y * 2);
            uv[y * w + 2 * x] = c.u;
            uv[y * w + 2 * x + 1] = c.v;
        }
}

class GstEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        qovtest::register_plugin(gst_plugin_desc_isinkipu);
    }
};
// Runs during static initialisation, so the environment is known before the tests start without a
// main() here. googletest takes ownership of the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new GstEnv);

class Sink : public qovtest::SinkFixture {
protected:
    void SetUp() override
    {
        fault_clear();
        log.open("sink-reqlog." + std::to_string(getpid()));
        g_fb_num = 1;
        g_ipu_num = 0;
        g_rect = nullptr;
        ASSERT_NO_FATAL_FAILURE(make_sink());
        // A close resets the first-frame state left by an earlier test of this process.
        gst_element_set_state(el, GST_STATE_READY);
        gst_element_set_state(el, GST_STATE_NULL);
        for (int n = 0; n < 4; ++n)
            Fb(n).clear();
        log.mark();
    }
    void TearDown() override
    {
        SinkFixture::TearDown();
        fault_clear();
    }

    // Sets the rotation on every call, so leaving out rot turns an earlier rotation back to 0.
    void window(int x, int y, int w, int h, int rot = 0)
    {
        g_object_set(el, "axis-left", x, "axis-top", y, "disp-width", w, "disp-height", h, "rotation", rot, nullptr);
    }

    GstBuffer *acquire(GstBufferPool *pool)
    {
        GstBuffer *b = nullptr;
        EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
        return b;
    }

    // A 320 x 240 NV12 pool buffer holding the four-quadrant picture.
    GstBuffer *quadrant_frame(int w = 320, int h = 240)
    {
        std::string caps = "video/x-raw, format=NV12, width=" + std::to_string(w) + ", height=" + std::to_string(h);
        set_caps(caps);
        if (!frame_pool || frame_caps != caps) {
            frame_pool = proposed_pool(caps);
            frame_caps = caps;
        }
        if (!frame_pool)
            return nullptr;
        GstBuffer *b = acquire(frame_pool);
        GstMapInfo m;
        EXPECT_TRUE(gst_buffer_map(b, &m, GST_MAP_WRITE));
        fill_quadrants_nv12(m.data, w, h);
        gst_buffer_unmap(b, &m);
        return b;
    }

    // Renders B and gives up the test's reference.
    void show(GstBuffer *b)
    {
        // The sink may keep a reference of its own as last_buffer, so after this call the memory
        // does not necessarily go back to the pool.
        EXPECT_EQ(render(b), GST_FLOW_OK);
        gst_buffer_unref(b);
    }

    // Borrowed from "pools", which owns the reference, so it is not released separately.
    GstBufferPool *frame_pool = nullptr;
    std::string frame_caps;
    ReqLog log;
};

// ---- caps ---------------------------------------------------------------------------------

TEST_F(Sink, FormatRowFrameSizeAndFill)
{
    // Expected size is width * height * bits per pixel / 8: YUY2 gives 720 * 480 * 2 = 691200. The
    // 321 x 241 row gives 77361 * 12 / 8 = 116041.5, stored as 116041. GRAY8 is treated as NV12
    // with filled chroma, so it takes 115200 bytes and not 76800.
    struct Case {
        const char *format;
        int w, h;
        uint32_t ipu;
        int size;
        int fill;
    } cases[] = {
        {"YUY2", 720, 480, MXC_FMT_YUYV, 691200, 0},    {"NV12", 1920, 1080, MXC_FMT_NV12, 3110400, 0},
        {"I420", 320, 240, MXC_FMT_I420, 115200, 0},    {"Y444", 320, 240, MXC_FMT_Y444, 230400, 0},
        {"Y42B", 320, 240, MXC_FMT_422P, 153600, 0},    {"UYVY", 320, 240, MXC_FMT_UYVY, 153600, 0},
        {"GRAY8", 320, 240, MXC_FMT_NV12, 115200, 1},   {"RGB16", 320, 240, MXC_FMT_RGBP, 153600, 0},
        {"RGB", 320, 240, MXC_FMT_RGB3, 230400, 0},     {"RGBx", 320, 240, MXC_FMT_RGB4, 307200, 0},
        {"NV12", 321, 241, MXC_FMT_NV12, 116041, 0},    // rounded toward zero
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // Makes the sink read the next caps without a close; with the flag still set, every later
        // row would show the first row's values.
        s()->parsed = 0;
        std::string caps = std::string("video/x-raw, format=") + c.format + ", width=" + std::to_string(c.w) +
                           ", height=" + std::to_string(c.h) + ", framerate=25/1";
        set_caps(caps.c_str());
        EXPECT_EQ(s()->frame.fmt, c.ipu);
        EXPECT_EQ(s()->frame_size, c.size);
        EXPECT_EQ(s()->fill, c.fill);
        EXPECT_EQ(s()->fill_byte, c.fill ? 0x80 : 0);
        EXPECT_EQ(s()->frame.width, c.w);
        EXPECT_EQ(s()->frame.x1, c.w);
        EXPECT_EQ(s()->frame.y1, c.h);
    }
}

TEST_F(Sink, TemplateHoldsTenFormatsAndRefusesOthers)
{
    GstPadTemplate *t = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(el), "sink");
    ASSERT_NE(t, nullptr);
    GstCaps *caps = gst_pad_template_get_caps(t);
    // Caps size counts structures, one per supported format: the same ten formats that the table
    // of the previous test runs through.
    EXPECT_EQ(gst_caps_get_size(caps), 10u);
    GstCaps *bgra = gst_caps_from_string("video/x-raw, format=BGRA, width=64, height=64");
    EXPECT_FALSE(gst_caps_can_intersect(caps, bgra));
    gst_caps_unref(bgra);
    gst_caps_unref(caps);
}

TEST_F(Sink, CropFromCapsAndPropertiesAndReparseAfterNull)
{
    set_caps("video/x-raw, format=NV12, width=1280, height=720, crop-left=8, crop-right=8");
    EXPECT_EQ(s()->frame.x0, 8);
    // The right edge is the width less the crop: 1280 - 8 = 1272.
    EXPECT_EQ(s()->frame.x1, 1272);
    EXPECT_EQ(s()->frame.y0, 0);
    EXPECT_EQ(s()->frame.y1, 720);

    // Parsed caps stay until the element passes NULL/READY again.
    set_caps("video/x-raw, format=I420, width=640, height=480");
    EXPECT_EQ(s()->frame.width, 1280);

    gst_element_set_state(el, GST_STATE_READY);
    gst_element_set_state(el, GST_STATE_NULL);
    g_object_set(el, "crop-left", 2, "crop-right", 4, "crop-top", 6, "crop-bottom", 10, nullptr);
    set_caps("video/x-raw, format=I420, width=640, height=480, crop-top=2, crop-bottom=2");
    EXPECT_EQ(s()->frame.fmt, MXC_FMT_I420);
    // Crops from properties and caps add up. Top is 6 + 2 = 8, bottom is 480 - 10 - 2 = 468; left
    // and right come from the properties alone, 2 and 640 - 4 = 636.
    EXPECT_EQ(s()->frame.x0, 2);
    EXPECT_EQ(s()->frame.x1, 636);
    EXPECT_EQ(s()->frame.y0, 8);
    EXPECT_EQ(s()->frame.y1, 468);
}

TEST_F(Sink, CapsWithoutSizeGiveZerosAndNoPool)
{
    set_caps("video/x-raw, format=NV12");
    // Caps without a size still count as parsed, but they leave a zero frame size, and the
    // allocation query below then fails instead of offering a pool.
    EXPECT_EQ(s()->parsed, 1);
    EXPECT_EQ(s()->frame.width, 0);
    EXPECT_EQ(s()->frame_size, 0);
    GstCaps *caps = gst_caps_from_string("video/x-raw, format=NV12");
    GstQuery *q = gst_query_new_allocation(caps, TRUE);
    GstPad *pad = gst_element_get_static_pad(el, "sink");
    EXPECT_FALSE(gst_pad_query(pad, q));
    gst_object_unref(pad);
    gst_query_unref(q);
    gst_caps_unref(caps);

    // "sfd" 1 in the caps: late frames are never dropped.
    EXPECT_NE(gst_base_sink_get_max_lateness(GST_BASE_SINK(el)), -1);
    // The caps were already parsed above, so this also shows that "sfd" is read even when the
    // picture fields are not.
    set_caps("video/x-raw, format=NV12, sfd=1");
    EXPECT_EQ(gst_base_sink_get_max_lateness(GST_BASE_SINK(el)), -1);
}

// ---- properties ---------------------------------------------------------------------------

TEST_F(Sink, WindowProperties)
{
    g_object_set(el, "axis-left", 100, "axis-top", 50, "disp-width", 640, "disp-height", 360, nullptr);
    // A reference, so the checks below see each later property change.
    const DisplayOutputRecord &o = s()->outputs[0];
    EXPECT_EQ(o.left, 100);
    EXPECT_EQ(o.right, 740);
    EXPECT_EQ(o.top, 50);
    EXPECT_EQ(o.bottom, 410);
    // Moving an edge keeps the size: right becomes 200 + 640 = 840. The same holds for a negative
    // top, where -10 + 360 = 350.
    g_object_set(el, "axis-left", 200, nullptr);
    EXPECT_EQ(o.left, 200);
    EXPECT_EQ(o.right, 840);
    g_object_set(el, "axis-top", -10, nullptr);
    EXPECT_EQ(o.top, -10);
    EXPECT_EQ(o.bottom, 350);
    g_object_set(el, "rotation", 4, "disp-deinterlace", 1, "mode", 2, nullptr);
    EXPECT_EQ(o.rot, 4);
    // The property value 1 is stored as 2, unlike rotation and mode, which are stored as given.
    EXPECT_EQ(o.deinterlace, 2);
    EXPECT_EQ(o.mode, 2);

    // The other outputs have their own window; output 0 stays.
    g_object_set(el, "axis-left-2", 30, "disp-width-2", 100, "disp-height-3", 7, "rotation-1", 3, nullptr);
    EXPECT_EQ(s()->outputs[2].left, 30);
    EXPECT_EQ(s()->outputs[2].right, 130);
    // Only the height of output 3 is set, so its bottom is 0 + 7.
    EXPECT_EQ(s()->outputs[3].bottom, 7);
    EXPECT_EQ(s()->outputs[1].rot, 3);
    EXPECT_EQ(o.left, 200);
    EXPECT_EQ(o.rot, 4);

    // A name that matches no device stores -1 for the output, both for the main one and for a
    // numbered one.
    g_object_set(el, "display", "nosuchdev", "display-1", "nosuchdev", nullptr);
    EXPECT_EQ(o.device, -1);
    EXPECT_EQ(s()->outputs[1].device, -1);
}

TEST_F(Sink, ColourKeyAndReadsReturnNothing)
{
    g_object_set(el, "axis-left", 10, "disp-width", 100, nullptr);
    g_object_set(el, "colorkey-red", 16, nullptr);
    EXPECT_EQ(s()->colorkey_red, 16);
    // Setting red alone leaves green and blue at their initial values, and the window set above is
    // not disturbed either: right stays 10 + 100.
    EXPECT_EQ(s()->colorkey_green, 2);
    EXPECT_EQ(s()->colorkey_blue, 3);
    EXPECT_EQ(s()->outputs[0].right, 110);

    g_object_set(el, "disp_mode", 5, nullptr);
    int v = 77;
    g_object_get(el, "disp_mode", &v, nullptr);
    EXPECT_EQ(v, 0);  // the value GLib initialised, untouched by the sink
    // The mode is shared between sinks, so it is put back here and not left at 5.
    g_object_set(el, "disp_mode", 0, nullptr);
}

TEST_F(Sink, ClassSetUpReadsDeviceListAndClearsUmask)
{
    const MfwGstISinkClass *k = s()->klass;
    int i = 0;
    // A negative fb_num ends the list; the index limit keeps the scan within the array.
    while (i < MFW_GST_ISINK_DISP_NUM && k->devices[i].fb_num >= 0)
        ++i;
    EXPECT_LT(i, MFW_GST_ISINK_DISP_NUM);  // the list always ends within the seven
    EXPECT_EQ(s()->outputs[0].device, k->devices[0].fb_num);
    if (k->devices[0].fb_num >= 0) {
        EXPECT_EQ(mfw_gst_isink_find_devid_by_name(s(), k->devices[0].name), k->devices[0].fb_num);
    }
    EXPECT_EQ(mfw_gst_isink_find_devid_by_name(s(), nullptr), -1);
    // The mask can't be read without setting it, so the first call fetches it by setting a
    // temporary value and the second puts it back.
    mode_t m = umask(022);
    umask(m);
    EXPECT_EQ(m, 0u);
}

TEST_F(Sink, DispModeZeroSendsDisplayOffAtOnce)
{
    g_object_set(el, "disp_mode", 1, nullptr);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_DISPLAY_OFF), 0);
    g_object_set(el, "disp_mode", 0, nullptr);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_DISPLAY_OFF, 0), 1);
    // The unit is looked up when the property is set, so the same element now sends its request to
    // the second device.
    g_ipu_num = 1;
    g_object_set(el, "disp_mode", 0, nullptr);
    EXPECT_EQ(log.count("mxc_ipub", MXC_IPU_REQ_DISPLAY_OFF, 0), 1);
    g_ipu_num = 2;  // no such unit: nothing is sent anywhere
    log.mark();
    g_object_set(el, "disp_mode", 0, nullptr);
    EXPECT_TRUE(log.since().empty());
}

// ---- buffer pool --------------------------------------------------------------------------

TEST_F(Sink, PoolBuffersCarryPhysicalAddress)
{
    set_caps("video/x-raw, format=NV12, width=320, height=240");
    GstBufferPool *pool = proposed_pool("video/x-raw, format=NV12, width=320, height=240");
    ASSERT_NE(pool, nullptr);
    GstBuffer *b = acquire(pool);
    ASSERT_NE(b, nullptr);
    GstBufMeta *meta = gst_buffer_get_buf_meta(b);
    ASSERT_NE(meta, nullptr);
    EXPECT_NE(meta->paddr, 0u);
    EXPECT_NE(meta->priv, nullptr);
    EXPECT_TRUE(GST_META_FLAG_IS_SET(&meta->meta, GST_META_FLAG_POOLED));
    // A lower bound, as the pool may lend more than the 320 * 240 * 3 / 2 = 115200 bytes of the
    // picture.
    EXPECT_GE(gst_buffer_get_size(b), 115200u);
    GstMapInfo m;
    ASSERT_TRUE(gst_buffer_map(b, &m, GST_MAP_READ));
    // Physical memory is reached by the processor at the same address on this device.
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.data)), meta->paddr);
    gst_buffer_unmap(b, &m);
    gst_buffer_unref(b);
}

TEST_F(Sink, GreyRowsAreLentFilledWithNeutralChroma)
{
    set_caps("video/x-raw, format=GRAY8, width=320, height=240");
    GstBufferPool *pool = proposed_pool("video/x-raw, format=GRAY8, width=320, height=240");
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 2; ++round) {
        GstBuffer *b = acquire(pool);
        GstMapInfo m;
        ASSERT_TRUE(gst_buffer_map(b, &m, GST_MAP_READWRITE));
        // maxsize is checked, not size, because the loop reads past the 76800 grey bytes into the
        // chroma area.
        ASSERT_GE(m.maxsize, 115200u);
        size_t wrong = 0;
        for (size_t i = 0; i < 115200; ++i)
            wrong += m.data[i] != 0x80;
        EXPECT_EQ(wrong, 0u) << "round " << round;
        memset(m.data, 0x11, 115200);  // a reused buffer must be filled again
        gst_buffer_unmap(b, &m);
        GstBuffer *keep = acquire(pool);  // holds the zone so the memory comes back to us
        gst_buffer_unref(b);
        gst_buffer_unref(keep);
    }
}

TEST_F(Sink, LastReferenceGivesMemoryBackToHardwarePool)
{
    set_caps("video/x-raw, format=NV12, width=320, height=240");
    GstBufferPool *pool = proposed_pool("video/x-raw, format=NV12, width=320, height=240");
    ASSERT_NE(pool, nullptr);
    log.mark();
    GstBuffer *a = acquire(pool);
    GstBuffer *b = acquire(pool);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_ALLOC), 2);
    // Read while the buffer is still held; after the unref below it could no longer be asked.
    uint32_t pa = gst_buffer_get_buf_meta(a)->paddr;

    // A goes back to its zone (B still lent), and the next buffer reuses it without the driver.
    gst_buffer_unref(a);
    log.mark();
    GstBuffer *c = acquire(pool);
    EXPECT_EQ(gst_buffer_get_buf_meta(c)->paddr, pa);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_ALLOC), 0);

    // The last buffers back release the whole zone to the driver.
    log.mark();
    gst_buffer_unref(b);
    gst_buffer_unref(c);
    // C reuses A's memory, so three buffers were lent from two pieces of memory, and two are
    // freed.
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_FREE), 2);
}

TEST_F(Sink, NoHardwareMemoryRefusesBufferAndDrawsNothing)
{
    set_caps("video/x-raw, format=NV12, width=320, height=240");
    GstBufferPool *pool = proposed_pool("video/x-raw, format=NV12, width=320, height=240");
    ASSERT_NE(pool, nullptr);
    window(100, 100, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    // Set after the pool is active, so it is the request for a buffer that fails and not the
    // set-up of the pool.
    fault_set("mxc_ipua", Fault::NoMemory, 0, -1);
    GstBuffer *b = nullptr;
    EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_ERROR);
    EXPECT_EQ(b, nullptr);

    // A frame in plain memory cannot be copied to hardware memory either: skipped, flow OK.
    GstBuffer *plain = gst_buffer_new_allocate(nullptr, 115200, nullptr);
    log.mark();
    show(plain);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
    EXPECT_EQ(s()->last_buffer, nullptr);
}

// ---- drawing ------------------------------------------------------------------------------

TEST_F(Sink, PictureAtWindowInEachRotation)
{
    // The source quadrants are RG over BW. A quarter turn clockwise brings the left column to the
    // top, read from the bottom up: B, R, then W, G below, hence "BRWG". The window sides are
    // swapped so that the picture keeps its proportions.
    struct Case {
        int rot;
        int w, h;             // window, already swapped for a quarter turn
        const char *quads;    // top-left, top-right, bottom-left, bottom-right
    } cases[] = {
        {0, 320, 240, "RGBW"},
        {4, 240, 320, "BRWG"},  // 90 degrees clockwise
        {3, 320, 240, "WBGR"},  // 180 degrees
        {7, 240, 320, "GWRB"},  // 270 degrees clockwise
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rot);
        // Closing between cases brings back the first-frame state and releases the previous
        // picture before the screen is wiped.
        gst_element_set_state(el, GST_STATE_READY);
        gst_element_set_state(el, GST_STATE_NULL);
        Fb fb(1);
        fb.clear();
        const int x = 200, y = 104;
        window(x, y, c.w, c.h, c.rot);
        g_object_set(el, "disp_mode", 1, nullptr);
        GstBuffer *b = quadrant_frame();
        ASSERT_NE(b, nullptr);
        show(b);
        // Samples the middle of each quadrant, away from the scaled edges. For the 320 x 240
        // window at (200, 104) these are x 280 and 440, y 164 and 284.
        const uint32_t qx[2] = {uint32_t(x + c.w / 4), uint32_t(x + 3 * c.w / 4)};
        const uint32_t qy[2] = {uint32_t(y + c.h / 4), uint32_t(y + 3 * c.h / 4)};
        EXPECT_EQ(fb.colour(qx[0], qy[0]), c.quads[0]);
        EXPECT_EQ(fb.colour(qx[1], qy[0]), c.quads[1]);
        EXPECT_EQ(fb.colour(qx[0], qy[1]), c.quads[2]);
        EXPECT_EQ(fb.colour(qx[1], qy[1]), c.quads[3]);
        // The picture fills the window to its corners and nothing outside it.
        EXPECT_EQ(fb.colour(x + 1, y + 1), c.quads[0]);
        EXPECT_EQ(fb.colour(x + c.w - 2, y + c.h - 2), c.quads[3]);
        EXPECT_EQ(fb.lit_outside(x, y, c.w, c.h), 0u);
    }
}

TEST_F(Sink, FirstFrameOnFb1UnblanksAndMasksRequestedArea)
{
    qovmf_display_area area = {{100, 50, 640, 360}, 0, 0};
    g_rect = &area;
    window(100, 50, 640, 360);
    g_object_set(el, "disp_mode", 1, nullptr);
    log.mark();
    GstBuffer *b = quadrant_frame();
    ASSERT_NE(b, nullptr);
    show(b);
    GstBuffer *b2 = quadrant_frame();
    show(b2);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 0), 1);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_LOCAL_ALPHA), 1);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_LOCAL_ALPHA_BUF), 2);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 2);
    {
        // Buffer 1 is named first and buffer 0 last, so buffer 0 is the one in use.
        qovdisplay::Lock l(qovdisplay::shared());
        EXPECT_EQ(qovdisplay::shared()->fb[1].alpha_in_use, 0u);
    }

    Fb fb(1);
    ASSERT_EQ(fb.var.xres, 1280u);
    ASSERT_EQ(fb.var.yres, 800u);
    LocalAlphaRequest req = {1, 0, 0, 0};
    ASSERT_EQ(ioctl(fb.fd, MXC_FB_REQ_LOCAL_ALPHA, &req), 0);
    for (uint32_t addr : {req.alpha_phy_addr0, req.alpha_phy_addr1}) {
        ASSERT_NE(addr, 0u);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr));
        size_t wrong = 0;
        for (uint32_t r = 0; r < 800; ++r)
            for (uint32_t col = 0; col < 1280; ++col) {
                bool in = col >= 100 && col < 740 && r >= 50 && r < 410;
                wrong += a[r * 1280 + col] != (in ? 0xFF : 0);
            }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Sink, FailedLocalAlphaWritesNoMaskButStillNamesBothBuffers)
{
    qovmf_display_area area = {{100, 50, 640, 360}, 0, 0};
    g_rect = &area;
    window(100, 50, 640, 360);
    g_object_set(el, "disp_mode", 1, nullptr);
    uint8_t *planes[2];
    {
        Fb fb(1);
        LocalAlphaRequest req = {1, 0, 0, 0};
        ASSERT_EQ(ioctl(fb.fd, MXC_FB_REQ_LOCAL_ALPHA, &req), 0);
        planes[0] = reinterpret_cast<uint8_t *>(uintptr_t(req.alpha_phy_addr0));
        planes[1] = reinterpret_cast<uint8_t *>(uintptr_t(req.alpha_phy_addr1));
        for (uint8_t *a : planes)
            memset(a, 0x55, 1280 * 800);
    }
    fault_set("fbb", Fault::Request, MXC_FB_REQ_LOCAL_ALPHA, 1);
    log.mark();
    testing::internal::CaptureStdout();
    show(quadrant_frame());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Set local alpha failed\n"), std::string::npos) << out;
    size_t buf_failed = 0;
    for (size_t p = out.find("Set local alpha buf failed\n"); p != std::string::npos;
         p = out.find("Set local alpha buf failed\n", p + 1))
        ++buf_failed;
    EXPECT_EQ(buf_failed, 2u) << out;  // the driver knows no buffer at address 0
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_LOCAL_ALPHA), 1);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_LOCAL_ALPHA_BUF), 2);
    for (uint8_t *a : planes) {
        size_t touched = 0;
        for (size_t i = 0; i < 1280 * 800; ++i)
            touched += a[i] != 0x55;
        EXPECT_EQ(touched, 0u);
    }
    // The frame is still unblanked and drawn.
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 0), 1);
    EXPECT_EQ(Fb(1).colour(100 + 160, 50 + 90), 'R');
}

TEST_F(Sink, InputCropStartsAtFirstColumnAndRow)
{
    // The crop fields give only the size: a 160 x 120 crop of the quadrant picture is its red
    // top-left quadrant, wherever x0 and y0 lie.
    set_caps("video/x-raw, format=NV12, width=320, height=240, crop-left=160, crop-top=120");
    ASSERT_EQ(s()->frame.x0, 160);
    ASSERT_EQ(s()->frame.y0, 120);
    const uint32_t x = 40, y = 24, w = 320, h = 240;
    window(x, y, w, h);
    g_object_set(el, "disp_mode", 1, nullptr);
    show(quadrant_frame());
    Fb fb(1);
    for (uint32_t px : {x + 2, x + w / 2, x + w - 3})
        for (uint32_t py : {y + 2, y + h / 2, y + h - 3})
            EXPECT_EQ(fb.colour(px, py), 'R') << px << "," << py;
    EXPECT_EQ(fb.lit_outside(x, y, w, h), 0u);
}

TEST_F(Sink, FailedIpuTaskKeepsFrameAndFlowOk)
{
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    fault_set("mxc_ipua", Fault::Request, MXC_IPU_REQ_TASK, 1);
    GstBuffer *b = quadrant_frame();
    ASSERT_NE(b, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(render(b), GST_FLOW_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n"), std::string::npos) << out;
    EXPECT_EQ(s()->last_buffer, b);
    gst_buffer_unref(b);
    EXPECT_EQ(Fb(1).colour(10, 10), 'K');

    // Playback goes on: the next frame is drawn.
    show(quadrant_frame());
    EXPECT_EQ(Fb(1).colour(10, 10), 'R');
}

TEST_F(Sink, MaskOfNegativeAreaIsEmpty)
{
    qovmf_display_area area = {{-8, 50, 640, 360}, 0, 0};
    g_rect = &area;
    window(0, 50, 640, 360);
    g_object_set(el, "disp_mode", 1, nullptr);
    Fb fb(1);
    LocalAlphaRequest req = {1, 0, 0, 0};
    ASSERT_EQ(ioctl(fb.fd, MXC_FB_REQ_LOCAL_ALPHA, &req), 0);
    // Fills the mask with a non-zero pattern before the first frame, so the zeros found later must
    // have been written by the sink. The window itself starts at 0: it is the negative left edge
    // of the area that empties the mask.
    memset(reinterpret_cast<void *>(uintptr_t(req.alpha_phy_addr0)), 0x55, 1280 * 800);
    show(quadrant_frame());
    const uint8_t *a = reinterpret_cast<const uint8_t *>(uintptr_t(req.alpha_phy_addr0));
    size_t lit = 0;
    for (size_t i = 0; i < 1280 * 800; ++i)
        lit += a[i] != 0;
    EXPECT_EQ(lit, 0u);
}

TEST_F(Sink, NarrowOrLowWindowDrawsNothingButKeepsFrame)
{
    g_object_set(el, "disp_mode", 1, nullptr);
    // One pixel under each limit: a width of 63 or a height of 7 is not drawn, while 64 x 8 below
    // is.
    for (auto [w, h] : {std::pair{63, 240}, std::pair{320, 7}}) {
        window(100, 100, w, h);
        GstBuffer *b = quadrant_frame();
        ASSERT_NE(b, nullptr);
        log.mark();
        EXPECT_EQ(render(b), GST_FLOW_OK);
        // The frame still becomes the last buffer although no task was queued for it.
        EXPECT_EQ(s()->last_buffer, b);
        gst_buffer_unref(b);
        EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
        EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK), 0);
    }
    // The first frame that is drawn is still the one that unblanks.
    window(100, 100, 64, 8);
    log.mark();
    show(quadrant_frame());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 1);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 0), 1);
}

TEST_F(Sink, FirstFrameOnOtherBufferSetsStateWithoutUnblank)
{
    // The first drawn frame uses up the first-frame state whatever buffer it goes to. Frame buffer
    // 1 therefore gets no unblank and no mask when it is drawn second.
    g_fb_num = 0;
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    show(quadrant_frame());
    EXPECT_EQ(Fb(0).colour(10, 10), 'R');
    g_fb_num = 1;
    show(quadrant_frame());
    EXPECT_EQ(Fb(1).colour(10, 10), 'R');
    EXPECT_EQ(log.count("fba", MXC_FB_REQ_BLANK), 0);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK), 0);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_LOCAL_ALPHA), 0);

    // After a close the next frame on frame buffer 1 unblanks it.
    gst_element_set_state(el, GST_STATE_READY);
    gst_element_set_state(el, GST_STATE_NULL);
    log.mark();
    show(quadrant_frame());
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 0), 1);
}

TEST_F(Sink, DisplayOffBlanksEveryFrameAndQueuesNoTask)
{
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 0, nullptr);
    log.mark();
    for (int i = 0; i < 3; ++i)
        show(quadrant_frame());
    // Argument 1 blanks. The request is repeated for every frame, not just when the mode changes.
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 1), 3);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
    EXPECT_EQ(Fb(1).colour(10, 10), 'K');

    // Back on: frames draw, on a frame buffer that the blanking opened first.
    g_object_set(el, "disp_mode", 1, nullptr);
    show(quadrant_frame());
    EXPECT_EQ(Fb(1).colour(10, 10), 'R');
}

TEST_F(Sink, CloseClearsLastOpenedBuffer)
{
    g_fb_num = 2;
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    show(quadrant_frame());
    EXPECT_EQ(Fb(2).colour(10, 10), 'R');
    ASSERT_NE(s()->last_buffer, nullptr);
    log.mark();
    gst_element_set_state(el, GST_STATE_READY);
    gst_element_set_state(el, GST_STATE_NULL);
    Fb fb(2);
    // An empty rectangle excludes nothing, so the whole visible screen must be black after the
    // close.
    EXPECT_EQ(fb.lit_outside(0, 0, 0, 0), 0u);
    // Closing wipes the memory of whichever buffer was used last, but the blank request is sent
    // for frame buffer 1 alone, as the second half shows.
    EXPECT_EQ(log.count("fbc", MXC_FB_REQ_BLANK), 0);
    EXPECT_EQ(s()->last_buffer, nullptr);
    EXPECT_EQ(s()->parsed, 0);

    // Closing after drawing on frame buffer 1 blanks it.
    g_fb_num = 1;
    show(quadrant_frame());
    log.mark();
    gst_element_set_state(el, GST_STATE_READY);
    gst_element_set_state(el, GST_STATE_NULL);
    EXPECT_EQ(log.count("fbb", MXC_FB_REQ_BLANK, 1), 1);
}

TEST_F(Sink, DeviceTables)
{
    // Numbers outside 0 to 3 for frame buffers, or above 1 for IPU units, return 0 instead of
    // reading beyond the tables.
    EXPECT_EQ(_get_framebuf_fd(4), 0);
    EXPECT_EQ(_get_framebuf_fd(-1), 0);
    EXPECT_EQ(_get_framebuf_adr(4), 0u);
    EXPECT_EQ(_getIPUid(2), 0);
    int fd = _get_framebuf_fd(1);
    EXPECT_GT(fd, 0);
    EXPECT_NE(_get_framebuf_adr(1), 0u);
    log.mark();
    // The descriptor is opened at first use and then kept, so a second call returns the same one
    // without any device request.
    EXPECT_EQ(_get_framebuf_fd(1), fd);
    EXPECT_TRUE(log.since().empty());

    // A frame buffer that does not open is skipped, and tried again at its next use.
    g_fb_num = 3;
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    // Frame buffer 3 is drawn on by no other test here, so its descriptor is not held yet and the
    // sink has to open it. One open fails: the first frame queues no task and the second one
    // succeeds.
    fault_set("fbd", Fault::Open, 0, 1);
    log.mark();
    show(quadrant_frame());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);
    show(quadrant_frame());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 1);
    EXPECT_EQ(Fb(3).colour(10, 10), 'R');
}

TEST_F(Sink, PlainMemoryFrameIsCopiedToHardwareMemory)
{
    set_caps("video/x-raw, format=NV12, width=320, height=240");
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    GstBuffer *plain = gst_buffer_new_allocate(nullptr, 115200, nullptr);
    GstMapInfo m;
    ASSERT_TRUE(gst_buffer_map(plain, &m, GST_MAP_WRITE));
    fill_quadrants_nv12(m.data, 320, 240);
    gst_buffer_unmap(plain, &m);
    EXPECT_EQ(render(plain), GST_FLOW_OK);
    EXPECT_EQ(Fb(1).colour(10, 10), 'R');
    EXPECT_EQ(Fb(1).colour(300, 230), 'W');
    ASSERT_NE(s()->last_buffer, nullptr);
    // The last buffer is the sink's own copy, which carries the meta with a physical address; the
    // plain buffer is not kept.
    EXPECT_NE(s()->last_buffer, plain);
    EXPECT_NE(gst_buffer_get_buf_meta(s()->last_buffer), nullptr);
    gst_buffer_unref(plain);

    // A meta whose memory is smaller than the frame is not handed to the IPU either.
    GstBuffer *small = gst_buffer_new_allocate(nullptr, 1000, nullptr);
    // The address is made up and non-zero, so the size must be what rules the buffer out: 1000
    // bytes against a frame of 115200.
    gst_buffer_add_buf_meta(small)->paddr = 0x20000000;
    EXPECT_EQ(render(small), GST_FLOW_OK);
    EXPECT_NE(s()->last_buffer, small);
    gst_buffer_unref(small);
}

TEST_F(Sink, RenderNotifyReportsMetaPriv)
{
    struct Seen {
        int calls = 0;
        gpointer payload = nullptr;
    } seen;
    // The leading + turns the lambda into a plain function pointer, which G_CALLBACK needs. "seen"
    // must outlive the element's last frame, as it is passed by address.
    g_signal_connect(el, "show-video-frame", G_CALLBACK(+[](GstElement *, gpointer rec, gpointer user) {
                         auto *s = static_cast<Seen *>(user);
                         s->calls++;
                         s->payload = static_cast<SinkSignalRecord *>(rec)->payload;
                     }),
                     &seen);
    g_object_set(el, "render-notify", TRUE, nullptr);
    GstBuffer *b = quadrant_frame();
    ASSERT_NE(b, nullptr);
    // Read before show(), which gives up the test's reference to the buffer.
    gpointer priv = gst_buffer_get_buf_meta(b)->priv;
    show(b);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.payload, priv);
}

// ---- in a pipeline ------------------------------------------------------------------------

GstPadProbeReturn count_meta(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    // Points at two counters: the first for buffers with the meta, the second for all buffers.
    auto *n = static_cast<int *>(user);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (b && gst_buffer_get_buf_meta(b))
        ++n[0];
    ++n[1];
    return GST_PAD_PROBE_OK;
}

TEST_F(Sink, PipelineUsesProposedPoolAndDrawsOnlyWhilePlaying)
{
    GstElement *pipe = gst_parse_launch(
        "videotestsrc num-buffers=5 pattern=white ! video/x-raw,format=NV12,width=320,height=240,framerate=25/1 ! "
        "mfw_isink name=out sync=false",
        nullptr);
    ASSERT_NE(pipe, nullptr);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipe), "out");
    g_object_set(out, "axis-left", 64, "axis-top", 40, "disp-width", 320, "disp-height", 240, "disp_mode", 1,
                 nullptr);
    int seen[2] = {0, 0};
    GstPad *pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_meta, seen, nullptr);
    gst_object_unref(pad);

    log.mark();
    ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // The change to PAUSED completes once the sink has its preroll frame, so this waits up to 5
    // seconds for it before checking that no task was queued.
    ASSERT_EQ(gst_element_get_state(pipe, nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);  // preroll shows nothing

    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
    gst_message_unref(msg);
    gst_object_unref(bus);

    EXPECT_EQ(seen[1], 5);
    EXPECT_EQ(seen[0], 5);  // every frame was written into a lent hardware buffer
    // The preroll frame is drawn as well once the pipeline plays, so all 5 frames queue a task.
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 5);
    {
        // The screen is read before the pipeline goes to NULL, because closing the sink clears it.
        // The sample point (224, 160) is the middle of the window.
        Fb fb(1);
        EXPECT_EQ(fb.colour(64 + 160, 40 + 120), 'W');
        EXPECT_EQ(fb.lit_outside(64, 40, 320, 240), 0u);
    }

    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipe);
}

// ---- more than one sink -------------------------------------------------------------------

TEST_F(Sink, SecondSinkSharesDrawingStateSafely)
{
    GstElement *second = gst_element_factory_make("mfw_isink", nullptr);
    ASSERT_NE(second, nullptr);
    gst_object_ref_sink(second);
    // Counts the fixture's own sink and this one.
    EXPECT_EQ(mfw_gst_isink_instances(), 2);

    // "disp_mode" acts on the shared drawing state: the second switches the first off.
    window(0, 0, 320, 240);
    g_object_set(el, "disp_mode", 1, nullptr);
    g_object_set(second, "disp_mode", 0, nullptr);
    // Marked after the mode change, so what follows comes from the frame alone.
    log.mark();
    show(quadrant_frame());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 0);

    // Finalizing the second leaves the first with a working drawing mutex.
    gst_object_unref(second);
    EXPECT_EQ(mfw_gst_isink_instances(), 1);
    g_object_set(el, "disp_mode", 1, nullptr);
    show(quadrant_frame());
    EXPECT_EQ(log.count("mxc_ipua", MXC_IPU_REQ_TASK), 1);
    EXPECT_EQ(Fb(1).colour(10, 10), 'R');
}

} // namespace
