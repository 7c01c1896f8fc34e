// The queue seam on an installed queue that the device's queue cannot build on: a "GstQueue"
// whose "leaky" is no enumeration, as a distribution update could leave it.
#include <gtest/gtest.h>

#include <string>

#include <gst/gst.h>

#include "framework/gstqueue.h"

namespace {

enum { PROP_0, PROP_BUFFERS, PROP_BYTES, PROP_TIME, PROP_LEAKY, PROP_LEVEL_TIME };

void fake_get(GObject *, guint, GValue *, GParamSpec *) {}
void fake_set(GObject *, guint, const GValue *, GParamSpec *) {}

void fake_class_init(gpointer klass, gpointer)
{
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    oc->get_property = fake_get;
    oc->set_property = fake_set;
    auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(oc, PROP_BUFFERS, g_param_spec_uint("max-size-buffers", "b", "b", 0, G_MAXUINT, 200, flags));
    g_object_class_install_property(oc, PROP_BYTES, g_param_spec_uint("max-size-bytes", "b", "b", 0, G_MAXUINT, 1, flags));
    g_object_class_install_property(oc, PROP_TIME, g_param_spec_uint64("max-size-time", "t", "t", 0, G_MAXUINT64, 1, flags));
    g_object_class_install_property(oc, PROP_LEAKY, g_param_spec_int("leaky", "l", "l", 0, 2, 0, flags));
    g_object_class_install_property(oc, PROP_LEVEL_TIME,
                                    g_param_spec_uint64("current-level-time", "c", "c", 0, G_MAXUINT64, 0, G_PARAM_READABLE));
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "fake queue", "Generic", "a queue of another version",
                                          "tests");
}

TEST(FwQueueSeam, AQueueWithoutTheExpectedPropertiesKeepsTheStockQueueAndNamesTheSeam)
{
    gst_init(nullptr, nullptr);
    GTypeInfo info = {};
    info.class_size = sizeof(GstElementClass);
    info.class_init = fake_class_init;
    info.instance_size = sizeof(GstElement);
    GType fake = g_type_register_static(GST_TYPE_ELEMENT, "GstQueue", &info, GTypeFlags(0));
    ASSERT_NE(fake, 0u);

    ASSERT_NE(gst_queue_hold_problem(), nullptr) << "nothing registered yet";
    EXPECT_TRUE(gst_queue_hold_register(nullptr)) << "the core elements stay usable";
    ASSERT_NE(gst_queue_hold_problem(), nullptr);
    EXPECT_NE(std::string(gst_queue_hold_problem()).find("\"leaky\""), std::string::npos) << gst_queue_hold_problem();
    EXPECT_EQ(g_type_from_name("GstQueueHold"), 0u) << "the device's queue was built on it";
}

} // namespace
