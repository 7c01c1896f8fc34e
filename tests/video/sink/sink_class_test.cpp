// Display sink class set-up with configured display devices: the device list read through the
// video-surface control, the "display" defaults and the device lookup. Class set-up runs once per
// process, so this program writes the configuration before the sink's class is first set up.
#include "host.h"
#include "tests/video/common/sink_fixture.h"
#include "video/mfw_gst_isink.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first device's name fills the descriptor's seven characters.
const char kConfig[] = "[HDMI-OUT]\nfb_num=2\nmain_fb_num=3\nformat=UYVY\n"
                       "[LCD]\nfb_num=1\nformat=RGBP\nmode0=U:1280x800p-60\nmode1=U:720x480i-30\n";

void remove_control()
{
    sem_unlink(VS_LOCK_NAME);
    shm_unlink(VS_SHMEM_NAME);
    unlink(qovhost::ns_path(VS_CONFIG_FILE).c_str());
}

class GstEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        remove_control();
        FILE *f = fopen(VS_CONFIG_FILE, "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(kConfig, 1, sizeof kConfig - 1, f), sizeof kConfig - 1);
        ASSERT_EQ(fclose(f), 0);
        gst_init(nullptr, nullptr);
        qovtest::register_plugin(gst_plugin_desc_isinkipu);
    }
    void TearDown() override { remove_control(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new GstEnv);

class SinkClass : public ::testing::Test {
protected:
    void SetUp() override
    {
        el = gst_element_factory_make("mfw_isink", nullptr);
        ASSERT_NE(el, nullptr);
        gst_object_ref_sink(el);
    }
    void TearDown() override
    {
        if (el)
            gst_object_unref(el);
    }
    MfwGstISink *s() const { return MFW_GST_ISINK(el); }
    std::string default_of(const char *prop) const
    {
        GParamSpec *ps = g_object_class_find_property(G_OBJECT_GET_CLASS(el), prop);
        EXPECT_NE(ps, nullptr) << prop;
        if (!ps)
            return {};
        const char *d = G_PARAM_SPEC_STRING(ps)->default_value;
        return d ? d : "(null)";
    }

    GstElement *el = nullptr;
};

TEST_F(SinkClass, DeviceListEndsAfterTheConfiguredDevices)
{
    const DisplayDeviceInfo *d = s()->klass->devices;
    EXPECT_STREQ(d[0].name, "HDMI-OU");
    EXPECT_EQ(d[0].fb_num, 2);
    EXPECT_EQ(d[0].mode_count, 0);
    EXPECT_EQ(d[0].max_w, 1280);  // its main frame buffer's screen
    EXPECT_EQ(d[0].max_h, 800);
    EXPECT_STREQ(d[1].name, "LCD");
    EXPECT_EQ(d[1].fb_num, 1);
    ASSERT_EQ(d[1].mode_count, 2);
    EXPECT_EQ(d[1].modes[1].width, 720);
    EXPECT_EQ(d[2].fb_num, -1);

    mode_t m = umask(022);
    umask(m);
    EXPECT_EQ(m, 0u);
}

TEST_F(SinkClass, DisplayDefaultsAndOutputZeroDevice)
{
    EXPECT_EQ(default_of("display"), "HDMI-OU");
    for (const char *p : {"display-1", "display-2", "display-3"})
        EXPECT_EQ(default_of(p), "NULL") << p;
    EXPECT_EQ(s()->outputs[0].device, 2);
    EXPECT_EQ(s()->outputs[1].device, -1);
}

TEST_F(SinkClass, DeviceLookupByName)
{
    struct Case {
        const char *name;
        int fb;
    } cases[] = {
        {"HDMI-OU", 2}, {"LCD", 1}, {"HDMI-OUT", -1}, {"LC", -1}, {"lcd", -1}, {"", -1}, {"NULL", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mfw_gst_isink_find_devid_by_name(s(), c.name), c.fb) << c.name;
        g_object_set(el, "display-2", c.name, nullptr);
        EXPECT_EQ(s()->outputs[2].device, c.fb) << c.name;
    }
    g_object_set(el, "display", "LCD", nullptr);
    EXPECT_EQ(s()->outputs[0].device, 1);
    EXPECT_EQ(s()->outputs[2].device, -1);
}

TEST_F(SinkClass, DefaultSizesFromModesOrMaximum)
{
    struct Case {
        int fb, mode;
        int32_t w, h;
    } cases[] = {
        {1, 0, 1280, 800}, {1, 1, 720, 480}, {1, 2, 0, 0}, {1, -1, 0, 0},
        {2, 0, 1280, 800}, {2, 5, 1280, 800}, {0, 0, 0, 0}, {-1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mfw_gst_isink_get_default_width(s(), c.fb, c.mode), c.w) << c.fb << " mode " << c.mode;
        EXPECT_EQ(mfw_gst_isink_get_default_height(s(), c.fb, c.mode), c.h) << c.fb << " mode " << c.mode;
    }
}

} // namespace
