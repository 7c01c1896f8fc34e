// The colour of a pixel of a snapshot (RGB): black, one of the test pictures' colours, or other.
#pragma once

#include <cstdint>

namespace qovsys {

enum Colour { kBlack, kRed, kLime, kBlue, kYellow, kWhite, kOther };

inline const char *colour_name(Colour c)
{
    static const char *const names[] = {"black", "red", "lime", "blue", "yellow", "white", "other"};
    return names[c];
}

inline Colour classify(const uint8_t *p)
{
    int r = p[0], g = p[1], b = p[2];
    if (r < 40 && g < 40 && b < 40)
        return kBlack;
    bool R = r > 160, G = g > 160, B = b > 160, r0 = r < 90, g0 = g < 90, b0 = b < 90;
    if (R && G && B)
        return kWhite;
    if (R && g0 && b0)
        return kRed;
    if (G && r0 && b0)
        return kLime;
    if (B && r0 && g0)
        return kBlue;
    if (R && G && b0)
        return kYellow;
    return kOther;
}

} // namespace qovsys
