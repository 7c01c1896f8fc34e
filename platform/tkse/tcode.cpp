// EUC-JP to TRON code.
//
// Mapping (every character lands in the first TRON plane, one 16-bit code each):
//   0x01..0x7f            ASCII and controls: the same code (0x0001..0x007f)
//   0xa1..0xfe 0xa1..0xfe JIS X 0208 (two bytes): ((b1 & 0x7f) << 8) | (b2 & 0x7f), 0x2121..0x7e7e
//   0x8e 0xa1..0xdf       SS2, half-width katakana (JIS X 0201): the kana byte, 0x00a1..0x00df
// Anything else is invalid: a lone or truncated lead byte, a trail byte outside its range,
// 0x80..0x8d, 0x90..0xa0, 0xff, and SS3 (0x8f, JIS X 0212, which has no place in the first
// plane). On an invalid sequence the result is E_PAR and DST holds the characters converted
// before it, terminated.
#include <tk/tkse.h>

extern "C" W eucstotcs(TC *dst, const char *src)
{
    if (!dst || !src)
        return E_PAR;
    auto *s = reinterpret_cast<const unsigned char *>(src);
    W n = 0;
    for (;;) {
        unsigned b1 = *s;
        TC c;
        if (b1 == 0) {
            break;
        } else if (b1 < 0x80) {
            c = static_cast<TC>(b1);
            s += 1;
        } else if (b1 >= 0xa1 && b1 <= 0xfe) {
            unsigned b2 = s[1];
            if (b2 < 0xa1 || b2 > 0xfe) {
                dst[n] = 0;
                return E_PAR;
            }
            c = static_cast<TC>(((b1 & 0x7f) << 8) | (b2 & 0x7f));
            s += 2;
        } else if (b1 == 0x8e) {
            unsigned b2 = s[1];
            if (b2 < 0xa1 || b2 > 0xdf) {
                dst[n] = 0;
                return E_PAR;
            }
            c = static_cast<TC>(b2);
            s += 2;
        } else {
            dst[n] = 0;
            return E_PAR;
        }
        dst[n++] = c;
    }
    dst[n] = 0;
    return n;
}
