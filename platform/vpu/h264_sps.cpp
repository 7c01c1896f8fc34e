#include "h264_sps.h"

#include <algorithm>
#include <vector>

namespace qovvpu {

namespace {

// Bit reader over an RBSP; reading past the end sets `bad` and yields zeros.
struct Bits {
    const std::vector<uint8_t> &d;
    size_t pos = 0; // in bits
    bool bad = false;

    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (pos >= d.size() * 8) {
                bad = true;
                return 0;
            }
            v = (v << 1) | ((d[pos / 8] >> (7 - pos % 8)) & 1u);
            pos++;
        }
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        while (u(1) == 0) {
            if (bad || ++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        if (zeros == 0)
            return 0;
        return ((1u << zeros) - 1) + u(zeros);
    }
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
};

void skip_scaling_list(Bits &b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !b.bad; j++) {
        if (next != 0) {
            const int32_t delta = b.se();
            if (delta < -128 || delta > 127) {
                b.bad = true;
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void skip_hrd(Bits &b)
{
    const uint32_t cpb = b.ue();
    if (cpb > 31) {
        b.bad = true;
        return;
    }
    b.u(4);
    b.u(4);
    for (uint32_t i = 0; i <= cpb && !b.bad; i++) {
        b.ue();
        b.ue();
        b.u(1);
    }
    b.u(20); // four 5-bit lengths
}

// MaxDpbMbs of the level (Table A-1); 0 for an unknown level.
int max_dpb_mbs(int level, bool set3)
{
    if (level == 11 && set3)
        return 396; // level 1b
    switch (level) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    case 60: case 61: case 62: return 696320;
    default: return 0;
    }
}

bool high_profile(int p)
{
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

} // namespace

bool parse_sps(const uint8_t *nal, size_t size, SeqInfo *out)
{
    if (size < 4 || (nal[0] & 0x1f) != 7)
        return false;
    // RBSP: the emulation prevention byte of every 00 00 03 dropped.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    for (size_t i = 1; i < size; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    Bits b{rbsp};
    SeqInfo s;
    s.profile = static_cast<int>(b.u(8));
    const uint32_t constraints = b.u(8);
    s.level = static_cast<int>(b.u(8));
    if (b.ue() > 31)
        return false;
    bool separate_planes = false;
    if (high_profile(s.profile)) {
        const uint32_t chroma = b.ue();
        if (chroma > 3)
            return false;
        s.chroma_format = static_cast<int>(chroma);
        if (s.chroma_format == 3)
            separate_planes = b.u(1) != 0;
        const uint32_t luma_depth = b.ue(), chroma_depth = b.ue();
        if (luma_depth > 6 || chroma_depth > 6)
            return false;
        s.bit_depth = 8 + static_cast<int>(std::max(luma_depth, chroma_depth));
        b.u(1);
        if (b.u(1)) {
            const int lists = s.chroma_format != 3 ? 8 : 12;
            for (int i = 0; i < lists && !b.bad; i++)
                if (b.u(1))
                    skip_scaling_list(b, i < 6 ? 16 : 64);
        }
    }
    if (b.ue() > 12) // log2_max_frame_num_minus4
        return false;
    const uint32_t poc_type = b.ue();
    if (poc_type == 0) {
        if (b.ue() > 12)
            return false;
    } else if (poc_type == 1) {
        b.u(1);
        b.se();
        b.se();
        const uint32_t cycle = b.ue();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && !b.bad; i++)
            b.se();
    } else if (poc_type != 2) {
        return false;
    }
    const uint32_t refs = b.ue();
    if (refs > 16)
        return false;
    s.max_ref_frames = static_cast<int>(refs);
    b.u(1);
    const uint32_t mbs_w = b.ue() + 1, units_h = b.ue() + 1;
    s.frames_only = b.u(1) != 0;
    if (!s.frames_only)
        b.u(1);
    b.u(1);
    uint32_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (b.u(1))
        for (uint32_t &c : crop)
            c = b.ue();
    if (b.bad || mbs_w > 1024 || units_h > 1024)
        return false;
    const uint32_t mbs_h = units_h * (s.frames_only ? 1 : 2);
    const int chroma_type = separate_planes ? 0 : s.chroma_format;
    const uint32_t cx = (chroma_type == 1 || chroma_type == 2) ? 2 : 1;
    const uint32_t cy = (chroma_type == 1 ? 2 : 1) * (s.frames_only ? 1 : 2);
    const uint64_t cw = static_cast<uint64_t>(cx) * (uint64_t{crop[0]} + crop[1]);
    const uint64_t ch = static_cast<uint64_t>(cy) * (uint64_t{crop[2]} + crop[3]);
    if (cw >= mbs_w * 16u || ch >= mbs_h * 16u)
        return false;
    s.width = static_cast<int>(mbs_w * 16 - cw);
    s.height = static_cast<int>(mbs_h * 16 - ch);

    // Reordering when the stream does not say: none for the intra profiles, else the DPB size.
    const bool intra = (s.profile == 44 || s.profile == 86 || s.profile == 100 || s.profile == 110 ||
                        s.profile == 122 || s.profile == 244) && (constraints & 0x10);
    const int dpb_mbs = max_dpb_mbs(s.level, (constraints & 0x10) != 0);
    s.reorder = intra ? 0 : std::min(16, dpb_mbs > 0 ? dpb_mbs / static_cast<int>(mbs_w * mbs_h) : 16);
    if (b.u(1)) { // VUI
        if (b.u(1) && b.u(8) == 255) {
            b.u(16);
            b.u(16);
        }
        if (b.u(1))
            b.u(1);
        if (b.u(1)) {
            b.u(4);
            if (b.u(1))
                b.u(24);
        }
        if (b.u(1)) {
            b.ue();
            b.ue();
        }
        if (b.u(1)) {
            s.num_units_in_tick = b.u(32);
            s.time_scale = b.u(32);
            b.u(1);
        }
        const bool nal_hrd = b.u(1) != 0;
        if (nal_hrd)
            skip_hrd(b);
        const bool vcl_hrd = b.u(1) != 0;
        if (vcl_hrd)
            skip_hrd(b);
        if (nal_hrd || vcl_hrd)
            b.u(1);
        b.u(1);
        if (b.u(1)) {
            b.u(1);
            b.ue();
            b.ue();
            b.ue();
            b.ue();
            const uint32_t reorder = b.ue();
            b.ue();
            if (!b.bad && reorder <= 16)
                s.reorder = static_cast<int>(reorder);
        }
        if (b.bad) { // a VUI cut short: the picture size stands, its timing does not
            s.num_units_in_tick = s.time_scale = 0;
        }
    }
    *out = s;
    return true;
}

SpsResult find_sps(const uint8_t *d, size_t n, bool at_end, SeqInfo *out)
{
    for (size_t i = 0; i + 3 < n; i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        const size_t start = i + 3;
        if ((d[start] & 0x1f) != 7) {
            i = start - 1;
            continue;
        }
        size_t end = n;
        bool complete = at_end;
        for (size_t j = start + 1; j + 2 < n; j++) {
            if (d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1) {
                end = j;
                complete = true;
                break;
            }
        }
        if (!complete)
            return SpsResult::None;
        while (end > start && d[end - 1] == 0) // trailing zero bytes belong to the next start code
            end--;
        return parse_sps(d + start, end - start, out) ? SpsResult::Ok : SpsResult::Invalid;
    }
    return SpsResult::None;
}

} // namespace qovvpu
