// The table's descriptor for a program built without the plugin "isinkipu": the linker takes it
// only when no library of the program defines gst_plugin_desc_isinkipu. Its empty name marks the row
// as not built in.
#include <gst/gst.h>

extern "C" {
__attribute__((weak)) GstPluginDesc gst_plugin_desc_isinkipu = {};
}
