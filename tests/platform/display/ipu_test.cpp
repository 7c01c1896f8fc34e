// IPU tasks against a reference conversion written here: BT.601 limited-range YUV to RGB,
// rotations composed of flips and quarter turns, crops, scaling, the check codes and refusals.
#include "display_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace qovdisplay;

namespace {

// Output pictures are filled with this byte before a task runs. A pixel outside the crop that no
// longer holds it counts as written, and a refused task must leave it in every byte.
constexpr uint8_t kSentinel = 0xAB;

struct Rgb {
    int r, g, b;
};

// Rounds first and clamps afterwards, so 254.9 becomes 255, and a negative or too large result
// saturates instead of wrapping when it is stored in a byte.
int clamp8(double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); }

Rgb yuv_to_rgb(double y, double u, double v)
{
    // Luma 16 is black and 235 is white: 1.164 * 219 = 254.9, rounded to 255. For Y, U, V = 40,
    // 100, 150 the terms are c = 27.9, d = -28, e = 22, which gives R 63, G 21 and B -28.6,
    // clamped to 0.
    double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
    return {clamp8(c + 1.596 * e), clamp8(c - 0.391 * d - 0.813 * e), clamp8(c + 2.018 * d)};
}

// The weights add up to 219, so white gives 16 + 219 = 235. The result is not rounded; the caller
// rounds it before comparing.
double rgb_to_y(const Rgb &p) { return 16 + (65.481 * p.r + 128.553 * p.g + 24.966 * p.b) / 255.0; }

// A picture function: Y, U, V (or R, G, B) at a point of the picture.
struct Pattern {
    // Coordinates are doubles because chroma is taken between pixels and the scaling test asks for
    // positions between them as well.
    std::function<double(double, double)> c0, c1, c2;
};

// Smooth YUV content: slopes small enough that chroma siting and interpolation matter little.
Pattern smooth_yuv(double ky = 1.0, double kc = 1.0)
{
    // With the default slopes a 32 x 16 picture has luma from 40 to 193, so nothing is clamped
    // when it is stored. Larger pictures need a smaller ky to stay in a byte's range.
    return {[=](double x, double y) { return 40 + ky * (3 * x + 4 * y); },
            [=](double x, double y) { return 100 + kc * (x + 0.5 * y); },
            [=](double x, double y) { return 150 - kc * (0.5 * x - y); }};
}

Pattern rgb_pattern()
{
    // Each channel follows its own slope, so exchanged channels or axes change the result. Red
    // passes 255 from x = 27 on (20 + 9 * 27 = 263); the writer and the expected values both go
    // through clamp8, so they still agree there.
    return {[](double x, double y) { return 20 + 9 * x; }, [](double x, double y) { return 30 + 11 * y; },
            [](double x, double y) { return 200 - 5 * x - 3 * y; }};
}

// Writes a picture of FMT, W x H, into memory at P as the layouts of the formats define them
// (tight planes, chroma of 4:2:x sampled at the centre of the pixels it covers).
void write_picture(uint32_t fmt, int w, int h, const Pattern &pat, uint8_t *p)
{
    auto px = [&](int x, int y, int c) {
        const auto &f = c == 0 ? pat.c0 : c == 1 ? pat.c1 : pat.c2;
        return static_cast<uint8_t>(clamp8(f(x, y)));
    };
    // Chroma sample (cx, cy) covers sx by sy pixels, and its value is taken at their centre. With
    // sx = 2, cx = 3 covers pixels 6 and 7 and is taken at x = 6.5; with sx = 1 the offset
    // vanishes.
    auto chroma = [&](int cx, int cy, int c, int sx, int sy) {
        const auto &f = c == 1 ? pat.c1 : pat.c2;
        return static_cast<uint8_t>(clamp8(f(cx * sx + (sx - 1) * 0.5, cy * sy + (sy - 1) * 0.5)));
    };
    // The chroma planes start right after the w * h luma bytes. The packed formats below address
    // from p and do not use these two pointers.
    uint8_t *y0 = p, *c1 = p + w * h;
    switch (fmt) {
    case MXC_FMT_NV12:
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                y0[y * w + x] = px(x, y, 0);
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                // A chroma row holds w / 2 pairs of U and V, which is again w bytes, so the row
                // stride equals that of the luma.
                c1[y * w + 2 * x] = chroma(x, y, 1, 2, 2);
                c1[y * w + 2 * x + 1] = chroma(x, y, 2, 2, 2);
            }
        break;
    case MXC_FMT_I420:
    case MXC_FMT_422P:
    case MXC_FMT_Y444: {
        // One loop serves three planar layouts through the chroma step: 2 x 2 for I420, 2 x 1 for
        // 422P, 1 x 1 for Y444. The V plane follows the cw * ch bytes of U: for I420 at 32 x 16, U
        // starts at 512 and V at 512 + 16 * 8 = 640.
        int sx = fmt == MXC_FMT_Y444 ? 1 : 2, sy = fmt == MXC_FMT_I420 ? 2 : 1;
        int cw = w / sx, ch = h / sy;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                y0[y * w + x] = px(x, y, 0);
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                c1[y * cw + x] = chroma(x, y, 1, sx, sy);
                c1[cw * ch + y * cw + x] = chroma(x, y, 2, sx, sy);
            }
        break;
    }
    case MXC_FMT_YUYV:
    case MXC_FMT_UYVY:
        // Two pixels share one group of four bytes, so w must be even; an odd width would make the
        // last group run past its row.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x += 2) {
                uint8_t *q = p + (y * w + x) * 2;
                uint8_t ya = px(x, y, 0), yb = px(x + 1, y, 0);
                uint8_t u = chroma(x / 2, y, 1, 2, 1), v = chroma(x / 2, y, 2, 2, 1);
                const uint8_t yuyv[4] = {ya, u, yb, v}, uyvy[4] = {u, ya, v, yb};
                memcpy(q, fmt == MXC_FMT_YUYV ? yuyv : uyvy, 4);
            }
        break;
    case MXC_FMT_RGBP:
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Red takes the top five bits, green the middle six, blue the low five. Dropping
                // the low three bits loses up to 7 levels, which is why this format gets a wider
                // tolerance in the conversion test.
                uint16_t v = static_cast<uint16_t>((px(x, y, 0) >> 3) << 11 | (px(x, y, 1) >> 2) << 5 | px(x, y, 2) >> 3);
                memcpy(p + (y * w + x) * 2, &v, 2);
            }
        break;
    case MXC_FMT_RGB3:
    case MXC_FMT_BGR3:
    case MXC_FMT_RGB4: {
        int n = fmt == MXC_FMT_RGB4 ? 4 : 3;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *q = p + (y * w + x) * n;
                // BGR3 differs from RGB3 only in which channel comes first, so channels 0 and 2
                // change places and green stays in the middle.
                q[0] = px(x, y, fmt == MXC_FMT_BGR3 ? 2 : 0);
                q[1] = px(x, y, 1);
                q[2] = px(x, y, fmt == MXC_FMT_BGR3 ? 0 : 2);
                // The fourth byte carries no colour. It is set to a nonzero value, and the exact
                // comparison of RGB4 would show it if it leaked into the output.
                if (n == 4)
                    q[3] = 0x5A;
            }
        break;
    }
    // FAIL() returns from the function it stands in, which therefore has to return void. The
    // calling test is marked as failed but carries on.
    default: FAIL() << "no writer for the format";
    }
}

size_t picture_bytes(uint32_t fmt, int w, int h)
{
    // The default covers the formats of two bytes per pixel: YUYV, UYVY, 422P and RGBP. The width
    // is widened to size_t first, so the product is not computed in int. NV12 at 32 x 16 takes 512
    // + 256 = 768 bytes.
    switch (fmt) {
    case MXC_FMT_NV12:
    case MXC_FMT_I420: return static_cast<size_t>(w) * h * 3 / 2;
    case MXC_FMT_Y444:
    case MXC_FMT_RGB3:
    case MXC_FMT_BGR3: return static_cast<size_t>(w) * h * 3;
    case MXC_FMT_RGB4: return static_cast<size_t>(w) * h * 4;
    default: return static_cast<size_t>(w) * h * 2;
    }
}

bool is_rgb(uint32_t fmt) { return fmt == MXC_FMT_RGBP || fmt == MXC_FMT_RGB3 || fmt == MXC_FMT_BGR3 || fmt == MXC_FMT_RGB4; }

// A BGR3 output picture filled with the sentinel.
struct Output {
    // Must match the size given to the task, since at() derives the row stride from w. Neither
    // at() nor rgb() checks its coordinates.
    int w, h;
    Phys mem;
    Output(int w, int h) : w(w), h(h), mem(static_cast<size_t>(w) * h * 3) { memset(mem.ptr(), kSentinel, mem.size); }
    const uint8_t *at(int x, int y) const { return mem.ptr() + (static_cast<size_t>(y) * w + x) * 3; }
    // The bytes in memory are blue, green, red; they are read backwards to get the order of Rgb.
    Rgb rgb(int x, int y) const { return {at(x, y)[2], at(x, y)[1], at(x, y)[0]}; }
};

struct Rect {
    int x, y, w, h;
};

// Describes a task from a tightly packed input to a BGR3 Output. The output crop is given in
// output coordinates, after rotation, so a quarter turn of a w x h crop needs one of h x w. A test
// that wants another output format or buffer overwrites those fields afterwards.
IpuTaskRecord make_task(uint32_t in_fmt, int iw, int ih, uint32_t in_addr, Rect icrop, const Output &out, Rect ocrop,
                        int rot)
{
    // Zeroing the record gives a defined value to any field that is not set below.
    IpuTaskRecord t{};
    t.input_width = iw;
    t.input_height = ih;
    t.input_format = in_fmt;
    t.input_crop_x = icrop.x;
    t.input_crop_y = icrop.y;
    t.input_crop_width = icrop.w;
    t.input_crop_height = icrop.h;
    t.input_paddr = in_addr;
    t.output_width = out.w;
    t.output_height = out.h;
    t.output_format = MXC_FMT_BGR3;
    t.output_rotate = static_cast<uint8_t>(rot);
    t.output_crop_x = ocrop.x;
    t.output_crop_y = ocrop.y;
    t.output_crop_width = ocrop.w;
    t.output_crop_height = ocrop.h;
    t.output_paddr = out.mem.addr;
    t.priority = 1;
    t.timeout = 100;
    return t;
}

// Compares the crop rectangle with EXPECT(x, y) (coordinates inside the crop) within TOL and
// checks that every byte outside the rectangle is untouched. Returns the largest difference.
int compare_output(const Output &out, Rect c, const std::function<Rgb(int, int)> &expect, int tol)
{
    // Differences inside the crop and writes outside it are counted apart. Both are reported from
    // here as test failures, so a caller may ignore the return value unless it wants a tighter
    // limit than tol.
    int worst = 0, bad = 0, outside = 0;
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) {
            // The right and bottom edges are exclusive: a crop at x = 6 of width 32 covers columns
            // 6 to 37.
            bool in = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
            const uint8_t *p = out.at(x, y);
            if (!in) {
                outside += p[0] != kSentinel || p[1] != kSentinel || p[2] != kSentinel;
                continue;
            }
            Rgb e = expect(x - c.x, y - c.y), g = out.rgb(x, y);
            // The error of a pixel is that of its worst channel, not a sum, so tol is a limit for
            // each channel.
            int d = std::max({std::abs(e.r - g.r), std::abs(e.g - g.g), std::abs(e.b - g.b)});
            worst = std::max(worst, d);
            // bad is only advanced for pixels beyond the tolerance, and only the first three are
            // printed; one wrong plane would otherwise flood the log. The first one already fails
            // the test.
            if (d > tol && bad++ < 3)
                ADD_FAILURE() << "pixel (" << x - c.x << ", " << y - c.y << "): got " << g.r << "," << g.g << ","
                              << g.b << " expected " << e.r << "," << e.g << "," << e.b;
        }
    EXPECT_EQ(outside, 0) << "pixels outside the output crop were written";
    return worst;
}

class DisplayIpu : public testing::Test {
protected:
    // Opened anew for each test when the fixture is constructed, before SetUp checks it. A failed
    // check there keeps the test body from running with a bad descriptor.
    Fd ipu{"/dev/mxc_ipua"};
    void SetUp() override { ASSERT_GE(ipu.fd, 0); }
};

} // namespace

TEST_F(DisplayIpu, EveryInputFormatConvertsToBgr)
{
    const int w = 32, h = 16;
    const uint32_t formats[] = {MXC_FMT_NV12, MXC_FMT_I420, MXC_FMT_YUYV, MXC_FMT_UYVY, MXC_FMT_Y444,
                                MXC_FMT_422P, MXC_FMT_RGBP, MXC_FMT_RGB3, MXC_FMT_RGB4, MXC_FMT_BGR3};
    for (uint32_t fmt : formats) {
        // The format code is four characters stored in an integer, so its bytes serve as the name
        // shown with a failure.
        SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&fmt), 4));
        Phys in(picture_bytes(fmt, w, h));
        const Pattern pat = is_rgb(fmt) ? rgb_pattern() : smooth_yuv();
        write_picture(fmt, w, h, pat, in.ptr());
        // Larger than the crop on all sides: 6 columns left and 10 right, 4 rows above and 4
        // below. A wrong stride or offset then hits sentinel pixels.
        Output out(48, 24);
        Rect oc{6, 4, w, h};
        IpuTaskRecord t = make_task(fmt, w, h, in.addr, {0, 0, w, h}, out, oc, 0);
        ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), kOk);
        auto expect = [&](int x, int y) -> Rgb {
            if (is_rgb(fmt))
                return {clamp8(pat.c0(x, y)), clamp8(pat.c1(x, y)), clamp8(pat.c2(x, y))};
            return yuv_to_rgb(pat.c0(x, y), pat.c1(x, y), pat.c2(x, y));
        };
        // The margin of 6 absorbs rounding and chroma interpolation; RGBP needs 8 because of the
        // bits lost in packing.
        int worst = compare_output(out, oc, expect, fmt == MXC_FMT_RGBP ? 8 : 6);
        // These formats hold full 8-bit channels and need neither colour conversion nor scaling
        // here, so the output has to match exactly.
        if (fmt == MXC_FMT_RGB3 || fmt == MXC_FMT_BGR3 || fmt == MXC_FMT_RGB4) {
            EXPECT_EQ(worst, 0);
        }
    }
}

TEST_F(DisplayIpu, RotationCodes)
{
    // A 6 x 4 picture of distinct pixels; the expected output is built from flips and quarter turns.
    const int w = 6, h = 4;
    using Img = std::vector<std::vector<Rgb>>;
    // Indexed as [row][column]. The channels reach at most 200, 180 and 33, so nothing is clamped,
    // and the third one differs for every pixel, which makes any misplaced pixel visible.
    Img src(h, std::vector<Rgb>(w));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            src[y][x] = {x * 40, y * 60, 10 + x + y * w};
    // The picture is taken by value, so the flips work on a copy and src stays intact for the
    // other entries of the table.
    auto vflip = [](Img m) { std::reverse(m.begin(), m.end()); return m; };
    auto hflip = [](Img m) { for (auto &r : m) std::reverse(r.begin(), r.end()); return m; };
    // The result has as many rows as the source has columns. Its top row is the left column read
    // upwards: for the 6 x 4 picture, r[0][0] comes from m[3][0] and r[0][3] from m[0][0].
    auto cw = [](const Img &m) { // quarter turn clockwise
        Img r(m[0].size(), std::vector<Rgb>(m.size()));
        for (size_t y = 0; y < r.size(); y++)
            for (size_t x = 0; x < r[0].size(); x++)
                r[y][x] = m[m.size() - 1 - x][y];
        return r;
    };
    // The index is the rotation code. Codes 0 to 3 keep the 6 x 4 shape, 4 to 7 turn it into 4 x
    // 6. In 5 and 6 the flip is applied after the turn; the other order would exchange the two
    // pictures.
    const Img expected[8] = {src, vflip(src), hflip(src), vflip(hflip(src)), cw(src), vflip(cw(src)),
                             hflip(cw(src)), cw(cw(cw(src)))};
    Phys in(w * h * 3);
    write_picture(MXC_FMT_RGB3, w, h,
                  {[&](double x, double y) { return src[int(y)][int(x)].r; },
                   [&](double x, double y) { return src[int(y)][int(x)].g; },
                   [&](double x, double y) { return src[int(y)][int(x)].b; }},
                  in.ptr());
    for (int rot = 0; rot < 8; rot++) {
        SCOPED_TRACE("rotation " + std::to_string(rot));
        const Img &e = expected[rot];
        Output out(20, 20);
        // The crop takes its size from the expected picture, so width and height swap by
        // themselves for the turned codes and no scaling takes place.
        Rect oc{3, 5, static_cast<int>(e[0].size()), static_cast<int>(e.size())};
        IpuTaskRecord t = make_task(MXC_FMT_RGB3, w, h, in.addr, {0, 0, w, h}, out, oc, rot);
        ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), kOk);
        EXPECT_EQ(compare_output(out, oc, [&](int x, int y) { return e[y][x]; }, 0), 0);
    }
}

TEST_F(DisplayIpu, RotationWithYuvInputAndOutput)
{
    // NV12 in, turned a quarter clockwise, into BGR: the reference conversion of the turned picture.
    const int w = 16, h = 8;
    Phys in(picture_bytes(MXC_FMT_NV12, w, h));
    const Pattern pat = smooth_yuv();
    write_picture(MXC_FMT_NV12, w, h, pat, in.ptr());
    Output out(24, 24);
    // Width and height are exchanged: the 16 x 8 source fills an 8 x 16 crop.
    Rect oc{2, 4, h, w};
    IpuTaskRecord t = make_task(MXC_FMT_NV12, w, h, in.addr, {0, 0, w, h}, out, oc, MXC_IPU_ROTATE_90_RIGHT);
    ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), kOk);
    // Output (x, y) of a clockwise turn shows source (y, h - 1 - x).
    compare_output(out, oc, [&](int x, int y) { return yuv_to_rgb(pat.c0(y, h - 1 - x), pat.c1(y, h - 1 - x), pat.c2(y, h - 1 - x)); }, 6);

    // RGB in, turned 270 degrees, into a UYVY picture: its luma follows the turned source.
    const int ow = 20, oh = 20;
    Phys yuv(static_cast<size_t>(ow) * oh * 2);
    memset(yuv.ptr(), kSentinel, yuv.size);
    Phys rgb(w * h * 3);
    const Pattern rp = rgb_pattern();
    write_picture(MXC_FMT_RGB3, w, h, rp, rgb.ptr());
    // out only supplies output fields here; size, format and address are replaced below so that
    // the task writes to the UYVY buffer.
    IpuTaskRecord u = make_task(MXC_FMT_RGB3, w, h, rgb.addr, {0, 0, w, h}, out, {4, 2, h, w}, MXC_IPU_ROTATE_90_LEFT);
    u.output_width = ow;
    u.output_height = oh;
    u.output_format = MXC_FMT_UYVY;
    u.output_paddr = yuv.addr;
    ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &u), kOk);
    int worst = 0, outside = 0;
    for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
            // In UYVY the luma of each pixel is the second byte of its two. Only luma is compared,
            // inside the crop and outside it.
            uint8_t luma = yuv.ptr()[(y * ow + x) * 2 + 1];
            bool in_crop = x >= 4 && x < 4 + h && y >= 2 && y < 2 + w;
            if (!in_crop) {
                outside += luma != kSentinel;
                continue;
            }
            // A counter-clockwise turn: output (X, Y) shows source (w - 1 - Y, X).
            int sx = w - 1 - (y - 2), sy = x - 4;
            // For the crop's first pixel, output (4, 2), the source is (15, 0), the top right
            // corner, as expected after a turn to the left.
            Rgb s{clamp8(rp.c0(sx, sy)), clamp8(rp.c1(sx, sy)), clamp8(rp.c2(sx, sy))};
            worst = std::max(worst, std::abs(static_cast<int>(std::lround(rgb_to_y(s))) - luma));
        }
    EXPECT_EQ(outside, 0);
    EXPECT_LE(worst, 3);
}

TEST_F(DisplayIpu, InputCropAndScaling)
{
    const int w = 64, h = 32;
    Phys in(picture_bytes(MXC_FMT_NV12, w, h));
    // The picture is twice as wide and high as in the conversion test, so luma rises more slowly,
    // while the chroma slopes are doubled: reading 8 columns off changes U by 16.
    const Pattern pat = smooth_yuv(0.7, 2.0);
    write_picture(MXC_FMT_NV12, w, h, pat, in.ptr());
    auto ref = [&](double sx, double sy) { return yuv_to_rgb(pat.c0(sx, sy), pat.c1(sx, sy), pat.c2(sx, sy)); };

    // Crop at (8, 6), shown at its own size: a wrong plane offset shows as a colour shift.
    {
        Output out(40, 30);
        // Both crops have the same size, so no scaling is involved. The input crop starts at an
        // even column and row because NV12 chroma covers 2 x 2 pixels.
        Rect ic{8, 6, 24, 14}, oc{7, 3, 24, 14};
        IpuTaskRecord t = make_task(MXC_FMT_NV12, w, h, in.addr, ic, out, oc, 0);
        ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), kOk);
        compare_output(out, oc, [&](int x, int y) { return ref(x + ic.x, y + ic.y); }, 8);
    }
    // Scaled down and up: output pixel centres map onto the crop's picture.
    const Rect sizes[] = {{5, 3, 32, 16}, {1, 2, 96, 48}, {0, 0, 40, 40}};
    for (const Rect &oc : sizes) {
        SCOPED_TRACE("scaled to " + std::to_string(oc.w) + "x" + std::to_string(oc.h));
        // Leaves 3 columns and 2 rows beyond the crop, so that a scaler producing too many pixels
        // is noticed.
        Output out(oc.x + oc.w + 3, oc.y + oc.h + 2);
        IpuTaskRecord t = make_task(MXC_FMT_NV12, w, h, in.addr, {0, 0, w, h}, out, oc, 0);
        ASSERT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), kOk);
        compare_output(out, oc, [&](int x, int y) {
            // Halving 64 to 32 puts output 0 at 0.5 * 2 - 0.5 = 0.5, between the first two source
            // pixels. Enlarging to 96 gives -0.17 for output 0 and 63.17 for output 95; the clamp
            // holds these at the edge pixels 0 and 63.
            double sx = std::clamp((x + 0.5) * w / oc.w - 0.5, 0.0, w - 1.0);
            double sy = std::clamp((y + 0.5) * h / oc.h - 0.5, 0.0, h - 1.0);
            return ref(sx, sy);
        }, 8);
    }
}

TEST_F(DisplayIpu, CheckCodes)
{
    Phys in(picture_bytes(MXC_FMT_NV12, 64, 32));
    Output out(80, 48);
    // The output crop fills the whole 80 x 48 picture, so any offset or growth in a case pushes it
    // over the edge.
    IpuTaskRecord base = make_task(MXC_FMT_NV12, 64, 32, in.addr, {0, 0, 64, 32}, out, {0, 0, 80, 48}, 0);
    struct Case {
        const char *what;
        void (*edit)(IpuTaskRecord &);
        int result;
    };
    // Each edit breaks a limit by offset plus size: 8 + 64 = 72 over 64, 2 + 80 = 82 over 80, 50
    // over 48. With two violations the input one is reported. The result is -1 where reducing the
    // size cannot help: a crop starting at row 48 of 48, or one of width 6 that needs to lose 8.
    const Case cases[] = {
        {"fits", [](IpuTaskRecord &) {}, 0},
        {"input crop width", [](IpuTaskRecord &t) { t.input_crop_x = 8; }, MXC_IPU_CHECK_IN_CROP_WIDTH},
        {"input crop height", [](IpuTaskRecord &t) { t.input_crop_height = 40; }, MXC_IPU_CHECK_IN_CROP_HEIGHT},
        {"output crop width", [](IpuTaskRecord &t) { t.output_crop_x = 2; }, MXC_IPU_CHECK_OUT_CROP_WIDTH},
        {"output crop height", [](IpuTaskRecord &t) { t.output_crop_height = 50; }, MXC_IPU_CHECK_OUT_CROP_HEIGHT},
        {"first code wins", [](IpuTaskRecord &t) { t.input_crop_height = 40; t.output_crop_width = 88; }, MXC_IPU_CHECK_IN_CROP_HEIGHT},
        {"crop starts outside", [](IpuTaskRecord &t) { t.output_crop_y = 48; }, -1},
        {"shrinking by 8 never fits", [](IpuTaskRecord &t) { t.output_crop_x = 76; t.output_crop_width = 6; }, -1},
        {"unknown format", [](IpuTaskRecord &t) { t.input_format = MXC_FOURCC('Q', 'Q', 'Q', 'Q'); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case edits a fresh copy, so that the changes do not add up.
        IpuTaskRecord t = base;
        c.edit(t);
        // Cleared so that the EINVAL checked below comes from this call and not from an earlier
        // one.
        errno = 0;
        int r = ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, &t);
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        // A task that does not fit is refused as a whole and writes nothing.
        if (c.result != 0) {
            EXPECT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), failed(EINVAL));
        }
    }
    // The case that fits was only checked, never performed, so the whole buffer must still hold
    // the sentinel at this point.
    for (size_t i = 0; i < out.mem.size; i++)
        ASSERT_EQ(out.mem.ptr()[i], kSentinel) << "byte " << i;

    // A checking caller that shrinks the reported crop by 8 reaches a task that fits, then
    // queues it, and the task is performed.
    IpuTaskRecord t = base;
    // Input width goes 83, 75, 67, 59 to fit 64. Output width goes 80, 72, 64, as 10 + 72 is still
    // over 80. Output height goes 60, 52, 44 to fit 48. That makes seven rounds.
    t.input_crop_width = 83;
    t.output_crop_x = 10;
    t.output_crop_height = 60;
    int rounds = 0, r;
    // Codes 13 to 16 name the crop size to shrink; 0 and negative results end the loop. The limit
    // on rounds keeps a check that never settles from hanging the test.
    while ((r = ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, &t)) > 5 && rounds++ < 100) {
        if (r == 13) t.input_crop_width -= 8;
        if (r == 14) t.input_crop_height -= 8;
        if (r == 15) t.output_crop_width -= 8;
        if (r == 16) t.output_crop_height -= 8;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t.input_crop_width, 59u);
    EXPECT_EQ(t.output_crop_width, 64u);
    EXPECT_EQ(t.output_crop_height, 44u);
    EXPECT_EQ(req(ipu, MXC_IPU_REQ_QUEUE_TASK, &t), kOk);
    // Read right after the queue request returns, so the task has to be done by then. Column 10 is
    // the first of the crop and column 9 the last one before it.
    EXPECT_NE(out.at(10, 0)[0], kSentinel);
    EXPECT_EQ(out.at(9, 0)[0], kSentinel);
}

TEST_F(DisplayIpu, BadTasksAreRefusedAndWriteNothing)
{
    Phys in(picture_bytes(MXC_FMT_NV12, 64, 32));
    memset(in.ptr(), 0x80, in.size);
    Output out(64, 32);
    // The first address past the simulated memory; the cases below place buffers that begin inside
    // it and run over this end.
    const uint32_t end = static_cast<uint32_t>(qovhost::kPhysBase + qovhost::kPhysSize);
    IpuTaskRecord base = make_task(MXC_FMT_NV12, 64, 32, in.addr, {0, 0, 64, 32}, out, {0, 0, 64, 32}, 0);
    // The unedited task must fit, otherwise the refusals below would say nothing about the single
    // edit of each case.
    ASSERT_EQ(ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, &base), 0);
    struct Case {
        const char *what;
        // A std::function rather than a plain function pointer, because some of the edits capture
        // end.
        std::function<void(IpuTaskRecord &)> edit;
    };
    // The input placed at end - 64 * 32 has room for its luma but not for its chroma, so the size
    // check must count both planes. The output placed one row before the end lacks the other 31.
    // The odd crop row uses height 30, so 1 + 30 stays within 32 and only the oddness is at fault.
    const Case cases[] = {
        {"input address 0", [](IpuTaskRecord &t) { t.input_paddr = 0; }},
        {"input below the memory", [](IpuTaskRecord &t) { t.input_paddr = qovhost::kPhysBase - 4096; }},
        {"input runs past the end", [&](IpuTaskRecord &t) { t.input_paddr = end - 64 * 32; }},
        {"output address 0", [](IpuTaskRecord &t) { t.output_paddr = 0; }},
        {"output runs past the end", [&](IpuTaskRecord &t) { t.output_paddr = end - 64 * 3; }},
        {"unknown input format", [](IpuTaskRecord &t) { t.input_format = MXC_FOURCC('Y', '8', '0', '0'); }},
        {"unknown output format", [](IpuTaskRecord &t) { t.output_format = 0; }},
        {"zero input width", [](IpuTaskRecord &t) { t.input_width = 0; }},
        {"zero output height", [](IpuTaskRecord &t) { t.output_height = 0; }},
        {"empty input crop", [](IpuTaskRecord &t) { t.input_crop_width = 0; }},
        {"empty output crop", [](IpuTaskRecord &t) { t.output_crop_height = 0; }},
        {"odd NV12 width", [](IpuTaskRecord &t) { t.input_width = 63; t.input_crop_width = 63; }},
        {"odd NV12 crop row", [](IpuTaskRecord &t) { t.input_crop_y = 1; t.input_crop_height = 30; }},
        {"huge picture", [](IpuTaskRecord &t) { t.input_width = 0x10000; }},
        {"rotation code 8", [](IpuTaskRecord &t) { t.output_rotate = 8; }},
        {"input crop too large", [](IpuTaskRecord &t) { t.input_crop_width = 72; }},
        {"output crop too large", [](IpuTaskRecord &t) { t.output_crop_x = 8; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IpuTaskRecord t = base;
        c.edit(t);
        EXPECT_EQ(req(ipu, MXC_IPU_REQ_TASK, &t), failed(EINVAL));
        EXPECT_EQ(req(ipu, MXC_IPU_REQ_QUEUE_TASK, &t), failed(EINVAL));
        // The check may answer with a positive code or with -1 depending on the case; here it only
        // matters that it does not report a fit.
        EXPECT_EQ(ioctl(ipu, MXC_IPU_REQ_CHECK_TASK, &t) == 0, false);
    }
    for (size_t i = 0; i < out.mem.size; i++)
        ASSERT_EQ(out.mem.ptr()[i], kSentinel) << "byte " << i;
    EXPECT_EQ(req(ipu, MXC_IPU_REQ_TASK, nullptr), failed(EFAULT));
    // After all the refusals the unit still performs a good task. This has to come after the
    // sentinel loop, since it writes to out.
    EXPECT_EQ(req(ipu, MXC_IPU_REQ_TASK, &base), kOk);
}

TEST_F(DisplayIpu, EngineAndDisplayOffRequestsAreRecorded)
{
    // The device's state as shared memory, through which the test sees what the requests recorded.
    DisplayShared *s = shared();
    ASSERT_NE(s, nullptr);
    Fd eng("/dev/mxc_ipu"), ipub("/dev/mxc_ipub");
    ASSERT_GE(eng.fd, 0);
    MxcRect area{100, 50, 640, 360};
    EXPECT_EQ(req(eng, MXC_IPU_REQ_AREA, &area), kOk);
    EXPECT_EQ(req_val(eng, MXC_IPU_REQ_TERMINATE, 0), kOk);
    EXPECT_EQ(s->area.x, 100);
    EXPECT_EQ(s->area.height, 360);
    // Exact counts rely on no earlier test in this process having sent the same requests, because
    // all tests of a process share one device instance.
    EXPECT_EQ(s->area_requests, 1u);
    EXPECT_EQ(s->terminate_requests, 1u);
    // The engine device does not know task requests; it refuses by request code, so the unsuitable
    // argument does not matter.
    EXPECT_EQ(req(eng, MXC_IPU_REQ_TASK, &area), failed(ENOTTY));

    EXPECT_EQ(req_val(ipu, MXC_IPU_REQ_DISPLAY_OFF, 0), kOk);
    EXPECT_EQ(req_val(ipub, MXC_IPU_REQ_DISPLAY_OFF, 0), kOk);
    // Index 0 belongs to mxc_ipua and index 1 to mxc_ipub, and each unit counts its own requests.
    EXPECT_EQ(s->ipu[0].display_off, 1u);
    EXPECT_EQ(s->ipu[1].display_off, 1u);

    // The second unit performs tasks; memory and checking are the first unit's.
    Phys in(16 * 8 * 3);
    Output out(16, 8);
    IpuTaskRecord t = make_task(MXC_FMT_RGB3, 16, 8, in.addr, {0, 0, 16, 8}, out, {0, 0, 16, 8}, 0);
    EXPECT_EQ(req(ipub, MXC_IPU_REQ_TASK, &t), kOk);
    EXPECT_EQ(s->ipu[1].tasks, 1u);
    uint32_t word = 4096;
    EXPECT_EQ(req(ipub, MXC_IPU_REQ_ALLOC, &word), failed(ENOTTY));
    EXPECT_EQ(req(ipub, MXC_IPU_REQ_CHECK_TASK, &t), failed(ENOTTY));
}
