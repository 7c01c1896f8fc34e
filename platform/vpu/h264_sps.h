// The sequence parameter set of an H.264 byte stream, read as a VPU reads it for the initial
// information: picture size after cropping, frame rate, profile, level, reordering.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qovvpu {

struct SeqInfo {
    int width = 0, height = 0;     // visible size (cropping applied)
    int profile = 0, level = 0;    // profile_idc, level_idc
    int chroma_format = 1;         // chroma_format_idc (1 = 4:2:0)
    int bit_depth = 8;             // luma and chroma; the larger of the two
    bool frames_only = true;       // frame_mbs_only_flag
    uint32_t time_scale = 0, num_units_in_tick = 0; // VUI timing, 0 when absent
    int max_ref_frames = 0;
    int reorder = 0;               // max_num_reorder_frames, or the level's DPB size when not given
};

enum class SpsResult {
    Ok,
    None,       // no complete SPS in the data yet
    Invalid,    // an SPS that cannot be read
};

// Reads the first SPS NAL unit of the start-code stream DATA. An SPS counts as complete when
// another start code follows it or AT_END is set (nothing more will come).
SpsResult find_sps(const uint8_t *data, size_t size, bool at_end, SeqInfo *out);

// Reads one SPS NAL unit (header byte included, emulation prevention bytes still in).
bool parse_sps(const uint8_t *nal, size_t size, SeqInfo *out);

} // namespace qovvpu
