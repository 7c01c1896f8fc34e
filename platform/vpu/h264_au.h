// Access-unit boundaries in an H.264 byte stream, as the simulated VPU finds them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qovvpu {

struct AccessUnit {
    size_t end = 0;        // bytes from the start of the data up to the end of the first access unit
    bool has_slice = false;
    bool idr = false;      // the access unit holds an IDR slice
};

// Finds the first access unit in DATA: everything up to the first NAL unit that starts the next
// one (a slice with first_mb_in_slice 0, or an SEI, SPS, PPS, delimiter or prefix NAL unit after
// a slice). Without a following access unit, the first one runs to the end of DATA.
AccessUnit find_access_unit(const uint8_t *data, size_t size);

} // namespace qovvpu
