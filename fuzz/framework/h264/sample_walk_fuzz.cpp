// The in-place sample walk: stays inside the buffer, changes only the prefixes that a reference
// walk visits (each becomes 00 00 00 01), and leaves every other byte alone.
#include "framework/qtdemux/qtdemux_h264.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size); // exactly SIZE bytes: accesses past it are caught
    uint8_t empty = 0;
    const size_t n = qtdemux_h264_convert_sample(size ? buf.data() : &empty, size);
    std::vector<size_t> starts;
    if (size > 0 && data[0] == 0) {
        for (size_t at = 0; size - at >= 4;) {
            const uint64_t len = (uint64_t{data[at]} << 24) | (uint64_t{data[at + 1]} << 16) |
                                 (uint64_t{data[at + 2]} << 8) | data[at + 3];
            starts.push_back(at);
            if (len >= size - at - 4)
                break;
            at += 4 + static_cast<size_t>(len);
        }
    }
    if (n != starts.size())
        abort();
    std::vector<bool> in_prefix(size, false);
    for (size_t s : starts) {
        if (memcmp(&buf[s], "\0\0\0\1", 4) != 0)
            abort();
        for (size_t i = s; i < s + 4; i++)
            in_prefix[i] = true;
    }
    for (size_t i = 0; i < size; i++)
        if (!in_prefix[i] && buf[i] != data[i])
            abort();
    return 0;
}
