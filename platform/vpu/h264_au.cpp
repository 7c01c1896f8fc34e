/*
 * Scans the bytes once for start codes and uses the NAL type after each to tell where the first
 * H.264 access unit ends; no state is kept between calls.
 */
#include "h264_au.h"

namespace qovvpu {

AccessUnit find_access_unit(const uint8_t *d, size_t n)
{
    AccessUnit au;
    au.end = n;
    bool seen_slice = false;
    for (size_t i = 0; i + 3 < n; i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
        size_t hdr = i + 3;
        unsigned type = d[hdr] & 0x1f;
        bool begins_au = false;
        if (type >= 1 && type <= 5) {
            // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so a set top bit
            // here means macroblock 0.
            bool first_mb_zero = hdr + 1 < n && (d[hdr + 1] & 0x80) != 0;
            if (seen_slice && first_mb_zero)
                begins_au = true;
            else if (!seen_slice) {
                seen_slice = true;
                au.has_slice = true;
            }
            if (!begins_au && type == 5)
                au.idr = true;
        } else if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
            begins_au = seen_slice;
        }
        if (begins_au) {
            au.end = start;
            return au;
        }
        i = hdr;
    }
    return au;
}

} // namespace qovvpu
