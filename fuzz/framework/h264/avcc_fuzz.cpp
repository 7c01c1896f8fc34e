// The avcC conversion: whatever the payload, the parameter sets it finds lie inside it, and the
// codec data written has exactly the announced size (the buffer is sized to it).
#include "framework/qtdemux/qtdemux_h264.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> payload(data, data + size);
    QtdemuxAvcc a;
    if (!qtdemux_h264_parse_avcc(payload.data(), size, &a))
        return 0;
    if ((a.sps_len && (a.sps_off < 8 || a.sps_off + a.sps_len > size)) ||
        (a.pps_len && (a.pps_off < 9 || a.pps_off + a.pps_len > size)) || a.length_size < 1 || a.length_size > 4)
        abort();
    const size_t n = qtdemux_h264_codec_data_size(a);
    std::vector<uint8_t> out(n);
    qtdemux_h264_write_codec_data(payload.data(), a, out.data());
    size_t at = 0;
    for (auto [off, len] : {std::pair{a.sps_off, a.sps_len}, std::pair{a.pps_off, a.pps_len}}) {
        if (!len)
            continue;
        if (memcmp(&out[at], "\0\0\0\1", 4) != 0 || memcmp(&out[at + 4], &payload[off], len) != 0)
            abort();
        at += 4 + len;
    }
    if (at != n)
        abort();
    return 0;
}
