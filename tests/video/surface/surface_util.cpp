// Frames for the surface tests and the per-process instance.
#include "surface_fixture.h"

#include "video/hwbuffer_allocator.h"

namespace surftest {

namespace {
const auto *g_env = testing::AddGlobalTestEnvironment(new FreshInstance);
}

uint32_t make_frame(uint32_t fourcc, int w, int h, int64_t solid)
{
    const qovdisplay::PixelFormat *pf = qovdisplay::pixel_format(fourcc);
    if (!pf)
        return 0;
    static const uint8_t kQuad[4][3] = {{255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 0, 255}};
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
            if (solid >= 0) {
                p[0] = static_cast<uint8_t>(solid >> 16);
                p[1] = static_cast<uint8_t>(solid >> 8);
                p[2] = static_cast<uint8_t>(solid);
            } else {
                memcpy(p, kQuad[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)], 3);
            }
        }
    uint8_t *data[4];
    int stride[4];
    size_t size = qovdisplay::picture_layout(*pf, w, h, nullptr, data, stride);
    uint32_t paddr = 0;
    void *vaddr = nullptr;
    if (!mfw_new_hw_buffer(static_cast<int>(size), &paddr, &vaddr, 0))
        return 0;
    qovdisplay::picture_layout(*pf, w, h, static_cast<uint8_t *>(vaddr), data, stride);
    SwsContext *c = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, pf->av, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t *in[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int is[4] = {w * 3, 0, 0, 0};
    sws_scale(c, in, is, 0, h, data, stride);
    sws_freeContext(c);
    return paddr; // the buffer stays lent for the life of the test process
}

} // namespace surftest
