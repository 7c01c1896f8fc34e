// Display-mode texts: any accepted text prints back to a text that parses to the same mode.
#include "video/mfw_gst_vss_common_priv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    VideoMode mode = {};
    if (video_mode_from_str(text.data(), &mode) != 0)
        return 0;
    if (mode.width <= 0 || mode.height <= 0 || mode.refresh <= 0 || (mode.interlaced & ~1))
        abort();
    char buf[VS_MODE_STR_MAX];
    int n = video_mode_to_str(buf, &mode);
    if (n <= 0 || n >= VS_MODE_STR_MAX || static_cast<size_t>(n) != strlen(buf))
        abort();
    VideoMode back = {};
    if (video_mode_from_str(buf, &back) != 0 || memcmp(&back, &mode, sizeof mode) != 0)
        abort();
    return 0;
}
