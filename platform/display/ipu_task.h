// The IPU's conversion task: validation, colour conversion and scaling with libswscale,
// rotation and the write into the output crop rectangle.
#pragma once

#include "mxc/mxc_display.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace qovdisplay {

struct PixelFormat {
    uint32_t fourcc;
    AVPixelFormat av;
    uint8_t planes;
    uint8_t pixel_bytes[3];    // bytes of one sample of each plane
    uint8_t hsub, vsub;        // chroma subsampling shifts of planes 1 and 2
    uint8_t xalign;            // horizontal position and width granule (packed 4:2:2: 2)
    bool per_pixel;            // one plane of whole pixels (the RGB formats)
};

// The format of a fourcc, nullptr when the IPU does not know it.
const PixelFormat *pixel_format(uint32_t fourcc);

// Plane pointers and strides of a picture of W x H at BASE; returns its byte size.
size_t picture_layout(const PixelFormat &f, uint32_t w, uint32_t h, uint8_t *base, uint8_t *data[4],
                      int stride[4]);

// Conversion state of one device: cached scaler contexts and scratch memory.
class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner &) = delete;
    TaskRunner &operator=(const TaskRunner &) = delete;

    // 0 when the task can run; an MXC_IPU_CHECK_* code when a crop is too large;
    // -EINVAL for any other fault of the task.
    static int check(const IpuTaskRecord &t);
    // Performs the task: 0, or -EINVAL (nothing written) / -ENOMEM.
    int run(const IpuTaskRecord &t);

private:
    int scale(int which, const uint8_t *const src[4], const int sstride[4], int sw, int sh, AVPixelFormat sf,
              uint8_t *const dst[4], const int dstride[4], int dw, int dh, AVPixelFormat df);

    std::mutex lock_;
    SwsContext *ctx_[2] = {nullptr, nullptr};
    std::vector<uint8_t> tmp_[2];
};

// libswscale flags of every IPU conversion.
int ipu_sws_flags();

} // namespace qovdisplay
