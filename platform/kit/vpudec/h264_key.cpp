#include "h264_key.h"

namespace {

// Exp-Golomb reading of a slice header's first fields, over the emulation prevention bytes.
struct Bits {
    const uint8_t *d;
    size_t n, at = 0;
    int bit = 7, zeros = 0;
    bool bad = false;

    unsigned read()
    {
        if (bit == 7) {
            if (zeros >= 2 && at < n && d[at] == 3) { // emulation prevention
                at++;
                zeros = 0;
            }
            if (at >= n) {
                bad = true;
                return 0;
            }
            zeros = d[at] == 0 ? zeros + 1 : 0;
        }
        const unsigned v = (d[at] >> bit) & 1u;
        if (--bit < 0) {
            bit = 7;
            at++;
        }
        return v;
    }
    unsigned ue()
    {
        int lead = 0;
        while (!bad && read() == 0)
            if (++lead > 31) {
                bad = true;
                return 0;
            }
        unsigned v = 0;
        for (int i = 0; i < lead && !bad; i++)
            v = (v << 1) | read();
        return bad ? 0 : (1u << lead) - 1 + v;
    }
};

} // namespace

bool h264_key_picture(const uint8_t *d, size_t n)
{
    bool slice = false;
    for (size_t i = 0; i + 3 < n; i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        const size_t hdr = i + 3;
        const unsigned type = d[hdr] & 0x1f;
        i = hdr;
        if (type == 5) {
            slice = true;
        } else if (type == 1 || type == 2) { // a slice, or partition A with the slice header
            Bits b{d + hdr + 1, n - hdr - 1};
            b.ue();                           // first_mb_in_slice
            const unsigned slice_type = b.ue() % 5;
            if (b.bad || (slice_type != 2 && slice_type != 4))
                return false;
            slice = true;
        }
    }
    return slice;
}
