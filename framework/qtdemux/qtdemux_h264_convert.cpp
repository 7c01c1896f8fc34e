// Byte-level conversions of the demuxer's H.264 change.
#include "framework/qtdemux/qtdemux_h264.h"

#include <cstring>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

unsigned be16(const uint8_t *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

} // namespace

bool qtdemux_h264_parse_avcc(const uint8_t *p, size_t len, QtdemuxAvcc *out)
{
    *out = QtdemuxAvcc{};
    // Seven bytes cover the SPS count at offset 5 and the byte after it, so off can start at 6
    // without len - off wrapping below zero.
    if (len < 7 || p[0] != 1)
        return false;
    out->length_size = (p[4] & 3u) + 1;
    size_t off = 6;
    const unsigned nsps = p[5] & 0x1fu;
    for (unsigned i = 0; i < nsps; i++) {
        if (len - off < 2)
            return true;
        size_t n = be16(p + off);
        // Subtracting from len, after the check for two bytes, keeps the comparison free of
        // overflow, and off never passes len.
        if (len - off - 2 < n)
            return true; // truncated: nothing further can be found
        if (i == 0) {
            out->sps_off = off + 2;
            out->sps_len = n;
        }
        // Later sets are stepped over too, because the PPS count follows the last SPS.
        off += 2 + n;
    }
    if (len - off < 1)
        return true;
    const unsigned npps = p[off];
    off += 1;
    if (npps == 0 || len - off < 2)
        return true;
    size_t n = be16(p + off);
    if (len - off - 2 >= n) {
        out->pps_off = off + 2;
        out->pps_len = n;
    }
    return true;
}

size_t qtdemux_h264_codec_data_size(const QtdemuxAvcc &a)
{
    return (a.sps_len ? 4 + a.sps_len : 0) + (a.pps_len ? 4 + a.pps_len : 0);
}

void qtdemux_h264_write_codec_data(const uint8_t *payload, const QtdemuxAvcc &a, uint8_t *out)
{
    if (a.sps_len) {
        memcpy(out, kStartCode, 4);
        memcpy(out + 4, payload + a.sps_off, a.sps_len);
        out += 4 + a.sps_len;
    }
    if (a.pps_len) {
        memcpy(out, kStartCode, 4);
        memcpy(out + 4, payload + a.pps_off, a.pps_len);
    }
}

size_t qtdemux_h264_convert_sample(uint8_t *data, size_t size)
{
    // A nonzero first byte, meaning a length of 16 MiB or more, leaves the sample untouched.
    if (size == 0 || data[0] != 0)
        return 0;
    size_t count = 0;
    size_t p = 0;
    while (size - p >= 4) {
        // The length is read before its bytes are overwritten. With size 13 and a first length of
        // 5, p moves to 9 and the last 4 bytes are taken as the next prefix.
        const size_t n = static_cast<size_t>(data[p]) << 24 | static_cast<size_t>(data[p + 1]) << 16 |
                         static_cast<size_t>(data[p + 2]) << 8 | data[p + 3];
        memcpy(data + p, kStartCode, 4);
        count++;
        if (n >= size - p - 4)
            break;
        p += 4 + n;
    }
    return count;
}
