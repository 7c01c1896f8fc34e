// The IPU's conversion task.
#include "ipu_task.h"

#include "display_state.h"
#include "host.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace qovdisplay {

namespace {

// Planar 4:4:4 scratch format for rotating pictures whose output format is not made of
// whole pixels.
const PixelFormat &yuv444() { return *pixel_format(MXC_FMT_Y444); }

// Vertical granule of a format: 2 when chroma rows are shared.
uint32_t yalign(const PixelFormat &f) { return f.vsub ? 2u : 1u; }

// Pointers of the crop rectangle's top-left pixel in every plane.
void crop_pointers(const PixelFormat &f, uint8_t *const data[4], const int stride[4], uint32_t x, uint32_t y,
                   uint8_t *out[4])
{
    for (int p = 0; p < 4; p++)
        out[p] = nullptr;
    // Plane 0 is not subsampled, so x and y apply unshifted. In the chroma planes both are shifted
    // first: for NV12 at x 10, y 4, plane 1 starts 2 rows down and (10 >> 1) * 2 = 10 bytes in.
    out[0] = data[0] + static_cast<size_t>(y) * stride[0] + static_cast<size_t>(x) * f.pixel_bytes[0];
    for (int p = 1; p < f.planes; p++)
        out[p] = data[p] + static_cast<size_t>(y >> f.vsub) * stride[p] +
                 static_cast<size_t>(x >> f.hsub) * f.pixel_bytes[p];
}

// Fit of a crop size at POS in a picture of LIMIT: 0, CODE when too large, -EINVAL when the
// crop is empty or starts outside. The checking caller shrinks the size by 8 and asks again,
// so CODE is given only when shrinking can reach a size that fits.
int crop_fit(uint32_t pos, uint32_t size, uint32_t limit, int code)
{
    if (size == 0 || pos >= limit)
        return -EINVAL;
    // Cannot wrap, because pos < limit was established above.
    uint32_t room = limit - pos;
    if (size <= room)
        return 0;
    // Steps of 8 keep the remainder, so this is the smallest non-zero size the caller can reach.
    // Size 108 in room 100 gives 4, which fits, so CODE is returned and one step reaches 100. Size
    // 20 in room 3 also gives 4, which does not fit, so the answer is -EINVAL.
    uint32_t smallest = size % 8 ? size % 8 : 8;
    return smallest <= room ? code : -EINVAL;
}

// A resolved picture: its format row and plane pointers into simulated physical memory, which it
// does not own.
struct Picture {
    const PixelFormat *fmt;
    uint8_t *data[4];
    int stride[4];
};

// Checks a picture's geometry and memory; fills its planes.
bool picture(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t paddr, Picture *p)
{
    p->fmt = pixel_format(fourcc);
    if (!p->fmt || w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension)
        return false;
    // Odd sizes are refused where chroma is shared, since the layout's shifts would drop the last
    // column or row: an NV12 width of 641 fails, while RGB formats take it.
    if (w % p->fmt->xalign || h % yalign(*p->fmt))
        return false;
    uint8_t *probe[4];
    int pstride[4];
    // The first pass has no base and only yields the byte size, so that the address lookup can
    // cover the whole picture. The second pass below fills the real pointers.
    size_t size = picture_layout(*p->fmt, w, h, nullptr, probe, pstride);
    auto *base = static_cast<uint8_t *>(qovhost::phys_ptr(paddr, size));
    if (!base)
        return false;
    picture_layout(*p->fmt, w, h, base, p->data, p->stride);
    return true;
}

// Copies a W x H picture of whole pixels of B bytes out of SRC (SW x SH) so that the output
// shows SRC turned by rotation code ROT.
template <int B>
void rotate_copy(const uint8_t *src, int sstride, int sw, int sh, uint8_t *dst, int dstride, int w, int h,
                 int rot)
{
    // Each case names the source pixel of the row's first output pixel and the byte step to the
    // next one. With 90_RIGHT, a 3 x 2 source gives a 2 x 3 output: row 0 starts at source (0, 1)
    // and steps one stride up to (0, 0), so the left column, read upwards, becomes the top row.
    for (int y = 0; y < h; y++) {
        int sx, sy;
        ptrdiff_t step;
        switch (rot) {
        case MXC_IPU_ROTATE_VERT_FLIP: sx = 0; sy = sh - 1 - y; step = B; break;
        case MXC_IPU_ROTATE_HORIZ_FLIP: sx = sw - 1; sy = y; step = -B; break;
        case MXC_IPU_ROTATE_180: sx = sw - 1; sy = sh - 1 - y; step = -B; break;
        case MXC_IPU_ROTATE_90_RIGHT: sx = y; sy = sh - 1; step = -sstride; break;
        case MXC_IPU_ROTATE_90_RIGHT_VFLIP: sx = sw - 1 - y; sy = sh - 1; step = -sstride; break;
        case MXC_IPU_ROTATE_90_RIGHT_HFLIP: sx = y; sy = 0; step = sstride; break;
        case MXC_IPU_ROTATE_90_LEFT: sx = sw - 1 - y; sy = 0; step = sstride; break;
        default: sx = 0; sy = y; step = B; break;
        }
        const uint8_t *s = src + static_cast<ptrdiff_t>(sy) * sstride + static_cast<ptrdiff_t>(sx) * B;
        uint8_t *d = dst + static_cast<ptrdiff_t>(y) * dstride;
        for (int x = 0; x < w; x++, s += step, d += B)
            memcpy(d, s, B);
    }
}

void rotate_plane(int b, const uint8_t *src, int sstride, int sw, int sh, uint8_t *dst, int dstride, int w, int h,
                  int rot)
{
    // Picks the copy loop for the pixel size at run time, so that each memcpy has a constant
    // length. Sizes other than 1 to 3 are treated as 4.
    switch (b) {
    case 1: rotate_copy<1>(src, sstride, sw, sh, dst, dstride, w, h, rot); break;
    case 2: rotate_copy<2>(src, sstride, sw, sh, dst, dstride, w, h, rot); break;
    case 3: rotate_copy<3>(src, sstride, sw, sh, dst, dstride, w, h, rot); break;
    default: rotate_copy<4>(src, sstride, sw, sh, dst, dstride, w, h, rot); break;
    }
}

} // namespace

int ipu_sws_flags() { return SWS_BILINEAR; }

TaskRunner::~TaskRunner()
{
    // A slot that was never used is still null, which sws_freeContext ignores.
    for (auto *c : ctx_)
        sws_freeContext(c);
}

int TaskRunner::check(const IpuTaskRecord &t)
{
    Picture in, out;
    if (!picture(t.input_format, t.input_width, t.input_height, t.input_paddr, &in) ||
        !picture(t.output_format, t.output_width, t.output_height, t.output_paddr, &out))
        return -EINVAL;
    if (t.output_rotate > MXC_IPU_ROTATE_90_LEFT)
        return -EINVAL;
    // Crop positions, and the output crop's size, must fall on whole chroma granules; otherwise
    // crop_pointers() would round them down to a different pixel.
    if (t.input_crop_x % in.fmt->xalign || t.input_crop_y % yalign(*in.fmt) ||
        t.output_crop_x % out.fmt->xalign || t.output_crop_y % yalign(*out.fmt) ||
        t.output_crop_width % out.fmt->xalign || t.output_crop_height % yalign(*out.fmt))
        return -EINVAL;
    const int fits[] = {
        crop_fit(t.input_crop_x, t.input_crop_width, t.input_width, MXC_IPU_CHECK_IN_CROP_WIDTH),
        crop_fit(t.input_crop_y, t.input_crop_height, t.input_height, MXC_IPU_CHECK_IN_CROP_HEIGHT),
        crop_fit(t.output_crop_x, t.output_crop_width, t.output_width, MXC_IPU_CHECK_OUT_CROP_WIDTH),
        crop_fit(t.output_crop_y, t.output_crop_height, t.output_height, MXC_IPU_CHECK_OUT_CROP_HEIGHT),
    };
    // Hopeless crops are reported before shrinkable ones, so a caller does not keep shrinking one
    // side while another can never fit. Among the codes, the array order decides: input width
    // comes first.
    for (int r : fits)
        if (r < 0)
            return r;
    for (int r : fits)
        if (r)
            return r;
    return 0;
}

int TaskRunner::scale(int which, const uint8_t *const src[4], const int sstride[4], int sw, int sh,
                      AVPixelFormat sf, uint8_t *const dst[4], const int dstride[4], int dw, int dh,
                      AVPixelFormat df)
{
    // The call reuses the context when size, format and flags match, and otherwise frees it and
    // returns a new one, so the result must replace the old pointer even when it is null.
    ctx_[which] = sws_getCachedContext(ctx_[which], sw, sh, sf, dw, dh, df, ipu_sws_flags(), nullptr, nullptr,
                                       nullptr);
    if (!ctx_[which])
        return -ENOMEM;
    int rows = sws_scale(ctx_[which], src, sstride, 0, sh, dst, dstride);
    return rows == dh ? 0 : -EINVAL;
}

int TaskRunner::run(const IpuTaskRecord &t)
{
    // Positive crop codes become -EINVAL here, as run() reports only 0 or a negative error.
    int r = check(t);
    if (r)
        return -EINVAL;
    Picture in, out;
    // Results are not tested, because check() has just accepted the same two pictures.
    picture(t.input_format, t.input_width, t.input_height, t.input_paddr, &in);
    picture(t.output_format, t.output_width, t.output_height, t.output_paddr, &out);
    uint8_t *src[4], *dst[4];
    crop_pointers(*in.fmt, in.data, in.stride, t.input_crop_x, t.input_crop_y, src);
    crop_pointers(*out.fmt, out.data, out.stride, t.output_crop_x, t.output_crop_y, dst);
    const int icw = static_cast<int>(t.input_crop_width), ich = static_cast<int>(t.input_crop_height);
    const int cw = static_cast<int>(t.output_crop_width), ch = static_cast<int>(t.output_crop_height);
    const int rot = t.output_rotate;

    // Guards ctx_ and tmp_, which successive tasks reuse; everything before this works on locals.
    std::lock_guard<std::mutex> g(lock_);
    if (rot == MXC_IPU_ROTATE_NONE)
        return scale(0, src, in.stride, icw, ich, in.fmt->av, dst, out.stride, cw, ch, out.fmt->av);

    // Scale into a scratch picture of the turned size, then turn it into the output.
    const bool turned = rot >= MXC_IPU_ROTATE_90_RIGHT;
    // Quarter turns swap the axes: an output crop of 480 x 800 is scaled to 800 x 480 first.
    const int sw = turned ? ch : cw, sh = turned ? cw : ch;
    // Pixels can only be moved one by one when none share chroma. RGB outputs are turned in their
    // own format, the others in 4:4:4.
    const PixelFormat &mid = out.fmt->per_pixel ? *out.fmt : yuv444();
    uint8_t *m[4], *m2[4];
    int ms[4], ms2[4];
    size_t msize = picture_layout(mid, sw, sh, nullptr, m, ms);
    try {
        tmp_[0].resize(msize);
        if (!out.fmt->per_pixel)
            tmp_[1].resize(msize);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    // Laid out again after the resize, which may have moved the storage.
    picture_layout(mid, sw, sh, tmp_[0].data(), m, ms);
    if ((r = scale(0, src, in.stride, icw, ich, in.fmt->av, m, ms, sw, sh, mid.av)))
        return r;
    if (out.fmt->per_pixel) {
        rotate_plane(mid.pixel_bytes[0], m[0], ms[0], sw, sh, dst[0], out.stride[0], cw, ch, rot);
        return 0;
    }
    picture_layout(mid, cw, ch, tmp_[1].data(), m2, ms2);
    // Every 4:4:4 plane has one byte per pixel and full size, so the same turn applies to all
    // three.
    for (int p = 0; p < mid.planes; p++)
        rotate_plane(1, m[p], ms[p], sw, sh, m2[p], ms2[p], cw, ch, rot);
    // Sizes are equal here, so this pass only converts 4:4:4 to the output format. Its own context
    // slot keeps it from evicting the scaling context in slot 0.
    return scale(1, m2, ms2, cw, ch, mid.av, dst, out.stride, cw, ch, out.fmt->av);
}

} // namespace qovdisplay
