// The simulated VPU's access-unit search over bitstream bytes: stays inside the data and ends the
// first access unit within it, after its first slice.
#include "h264_au.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size);
    uint8_t empty = 0;
    qovvpu::AccessUnit au = qovvpu::find_access_unit(size ? buf.data() : &empty, size);
    if (au.end > size || (au.idr && !au.has_slice) || (!au.has_slice && au.end != size))
        abort();
    if (au.end < size && au.end + 4 > size)
        abort(); // a following access unit starts with a start code and a NAL header
    return 0;
}
