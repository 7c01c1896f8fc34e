// Output selection for programs built without the display sink's library.
#include "video/mfw_gst_isink_output.h"

extern "C" {
int32_t g_fb_num = 1;
int32_t g_ipu_num = 0;
}
