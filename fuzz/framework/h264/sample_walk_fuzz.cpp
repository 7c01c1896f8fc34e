// The in-place sample walk, on two buffers from each input:
// - the input itself: the walk stays inside the buffer, changes only the prefixes that a walk
//   from the start visits (each becomes 00 00 00 01), and leaves every other byte alone;
// - a sample built from the input as MP4 stores H.264: NAL units, each behind its 4-byte
//   big-endian length, perhaps followed by a last prefix whose length runs past the end and a
//   few bytes behind it. The result must be the Annex B form written from the same units (start
//   code, unit, ...), the runaway prefix replaced too and the bytes behind it unchanged.
#include "framework/qtdemux/qtdemux_h264.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "sample_walk_fuzz: %s\n", what);
    std::abort();
}

void check_raw(const uint8_t *data, size_t size)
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
        fail("prefix count of the raw input");
    std::vector<bool> in_prefix(size, false);
    for (size_t s : starts) {
        if (memcmp(&buf[s], "\0\0\0\1", 4) != 0)
            fail("a visited prefix is not a start code");
        for (size_t i = s; i < s + 4; i++)
            in_prefix[i] = true;
    }
    for (size_t i = 0; i < size; i++)
        if (!in_prefix[i] && buf[i] != data[i])
            fail("a byte outside the prefixes changed");
}

void put_be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void check_built(const uint8_t *data, size_t size)
{
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const uint8_t shape = next();
    std::vector<uint8_t> sample, annexb;
    size_t units = 0;
    while (at < size && units < 64) {
        size_t len = next();
        if (len & 0x80)
            len = (len & 0x7f) << 8 | next();   // long units too
        std::vector<uint8_t> unit;
        for (size_t i = 0; i < len; i++)
            unit.push_back(next());
        put_be32(sample, static_cast<uint32_t>(len));
        sample.insert(sample.end(), unit.begin(), unit.end());
        annexb.insert(annexb.end(), {0, 0, 0, 1});
        annexb.insert(annexb.end(), unit.begin(), unit.end());
        units++;
    }
    if (shape & 1) {
        // A last prefix that claims more than is left: replaced, and what follows stays.
        const size_t behind = (shape >> 1) % 8;
        put_be32(sample, static_cast<uint32_t>(behind + 1 + (shape >> 4) * 0x10000u));
        annexb.insert(annexb.end(), {0, 0, 0, 1});
        for (size_t i = 0; i < behind; i++) {
            sample.push_back(static_cast<uint8_t>(0xA0 + i));
            annexb.push_back(static_cast<uint8_t>(0xA0 + i));
        }
        units++;
    } else if (shape & 2) {
        // One to three bytes behind the last unit: too short for a prefix, left alone.
        for (size_t i = 0; i < 1u + (shape >> 2) % 3u; i++) {
            sample.push_back(0);
            annexb.push_back(0);
        }
    }
    if (sample.empty())
        return;
    const size_t n = qtdemux_h264_convert_sample(sample.data(), sample.size());
    if (n != units)
        fail("prefix count of a built sample");
    if (sample != annexb)
        fail("a built sample does not become its Annex B form");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_raw(data, size);
    check_built(data, size);
    return 0;
}
