// The simulated VPU's sequence-header reader over bitstream bytes: stays inside the data and
// gives only sizes a picture can have.
#include "h264_sps.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size); // exactly SIZE bytes: reads past them are found
    qovvpu::SeqInfo s;
    for (bool at_end : {false, true}) {
        if (qovvpu::find_sps(buf.data(), buf.size(), at_end, &s) != qovvpu::SpsResult::Ok)
            continue;
        if (s.width <= 0 || s.height <= 0 || s.width > 16384 || s.height > 32768 || s.reorder < 0 || s.reorder > 16 ||
            s.bit_depth < 8 || s.bit_depth > 14 || s.chroma_format < 0 || s.chroma_format > 3)
            abort();
    }
    return 0;
}
