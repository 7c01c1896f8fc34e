// Picture formats of the display devices: the frame buffers' non-standard formats and the
// IPU's input and output formats.
#include "ipu_task.h"

namespace qovdisplay {

namespace {

constexpr PixelFormat kFormats[] = {
    {MXC_FMT_NV12, AV_PIX_FMT_NV12, 2, {1, 2, 0}, 1, 1, 2, false},
    {MXC_FMT_I420, AV_PIX_FMT_YUV420P, 3, {1, 1, 1}, 1, 1, 2, false},
    {MXC_FMT_YUYV, AV_PIX_FMT_YUYV422, 1, {2, 0, 0}, 0, 0, 2, false},
    {MXC_FMT_UYVY, AV_PIX_FMT_UYVY422, 1, {2, 0, 0}, 0, 0, 2, false},
    {MXC_FMT_Y444, AV_PIX_FMT_YUV444P, 3, {1, 1, 1}, 0, 0, 1, false},
    {MXC_FMT_422P, AV_PIX_FMT_YUV422P, 3, {1, 1, 1}, 1, 0, 2, false},
    {MXC_FMT_RGBP, AV_PIX_FMT_RGB565LE, 1, {2, 0, 0}, 0, 0, 1, true},
    {MXC_FMT_RGBO, AV_PIX_FMT_RGB555LE, 1, {2, 0, 0}, 0, 0, 1, true},
    {MXC_FMT_RGB3, AV_PIX_FMT_RGB24, 1, {3, 0, 0}, 0, 0, 1, true},
    {MXC_FMT_BGR3, AV_PIX_FMT_BGR24, 1, {3, 0, 0}, 0, 0, 1, true},
    {MXC_FMT_RGB4, AV_PIX_FMT_RGBA, 1, {4, 0, 0}, 0, 0, 1, true},
    {MXC_FMT_ABGR, AV_PIX_FMT_RGBA, 1, {4, 0, 0}, 0, 0, 1, true},
};

} // namespace

const PixelFormat *pixel_format(uint32_t fourcc)
{
    for (const auto &f : kFormats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

size_t picture_layout(const PixelFormat &f, uint32_t w, uint32_t h, uint8_t *base, uint8_t *data[4], int stride[4])
{
    size_t off = 0;
    for (int p = 0; p < 4; p++) {
        data[p] = nullptr;
        stride[p] = 0;
    }
    for (int p = 0; p < f.planes; p++) {
        uint32_t pw = p ? w >> f.hsub : w;
        uint32_t ph = p ? h >> f.vsub : h;
        stride[p] = static_cast<int>(pw * f.pixel_bytes[p]);
        data[p] = base ? base + off : nullptr;
        off += static_cast<size_t>(stride[p]) * ph;
    }
    return off;
}

} // namespace qovdisplay
