// qovfb: writes the visible picture of a simulated frame buffer, or one of its local-alpha
// planes, as a PNG file and prints the frame buffer's blank state and geometry.
#include "display_state.h"
#include "host.h"
#include "ipu_task.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <png.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Returns the exit status 2 so that main can end with "return usage(...)"; a null MSG prints the
// synopsis alone.
int usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "qovfb: %s\n", msg);
    fprintf(stderr, "usage: qovfb [--ns NAME] [--alpha K] N OUT.png\n"
                    "  N      frame buffer 0 to 3\n"
                    "  --alpha K  write local-alpha plane K (0 or 1) as a grey picture\n"
                    "  --ns NAME  device instance (default: $QOV_NS)\n");
    return 2;
}

// Accepts exactly one digit from 0 to MAX, so MAX must not exceed 9. "10" fails on its length, and
// *OUT keeps its old value on failure.
bool parse_index(std::string_view s, int max, int *out)
{
    if (s.size() != 1 || s[0] < '0' || s[0] > '0' + max)
        return false;
    *out = s[0] - '0';
    return true;
}

// Writes W x H pixels of CHANNELS bytes (1 grey, 3 RGB) as PNG; false with errno-style text.
bool write_png(const char *path, const std::vector<uint8_t> &pix, uint32_t w, uint32_t h, int channels,
               std::string *err)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        *err = std::string("cannot create ") + path + ": " + strerror(errno);
        return false;
    }
    // With no error handlers given, libpng reports a failure by jumping to the setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        // Either allocation may have failed here; libpng accepts a pointer to a null write
        // structure, so one call covers both cases.
        png_destroy_write_struct(&png, nullptr);
        fclose(f);
        *err = "out of memory";
        return false;
    }
    // Built before setjmp, so that a jump back lands where the vector already exists and the
    // return there destroys it normally.
    std::vector<png_const_bytep> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = pix.data() + static_cast<size_t>(y) * w * channels;
    // Any libpng error in the calls below resumes here with a non-zero value; both the structures
    // and the file are released on this path.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        *err = std::string("cannot write ") + path;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), h);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show as a failing
    // fclose.
    if (fclose(f) != 0) {
        *err = std::string("cannot write ") + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The visible page of FB as RGB; false when its format cannot be read.
bool visible_rgb(const qovdisplay::FbState &fb, std::vector<uint8_t> *rgb)
{
    using namespace qovdisplay;
    const FbVarScreenInfo &v = fb.var;
    const PixelFormat *f = pixel_format(fb_format(v));
    if (!f)
        return false;
    // Sized and cleared first, so that a frame buffer without memory already has its black picture
    // of the right dimensions.
    rgb->assign(static_cast<size_t>(v.xres) * v.yres * 3, 0);
    if (!fb.mem)
        return true; // never used: black
    const uint32_t line = fb_line_length(v);
    auto *mem = static_cast<uint8_t *>(qovhost::phys_ptr(fb.mem, fb.mem_size));
    if (!mem)
        return false;
    uint8_t *data[4];
    int stride[4];
    uint8_t *page = mem + static_cast<size_t>(v.yoffset) * line;
    size_t size;
    // A packed format starts XOFFSET pixels into the line and steps by the full line length, which
    // may be wider than the visible part.
    if (f->planes == 1) {
        data[0] = page + static_cast<size_t>(v.xoffset) * f->pixel_bytes[0];
        stride[0] = static_cast<int>(line);
        data[1] = data[2] = data[3] = nullptr;
        stride[1] = stride[2] = stride[3] = 0;
        // Bytes from the page start to the end of the last visible row, which counts only up to
        // its last visible pixel. With a 2048-byte line, 640x480 at 2 bytes and no x offset: 479 *
        // 2048 + 1280 = 982272.
        size = static_cast<size_t>(v.yres - 1) * line + static_cast<size_t>(v.xres) * f->pixel_bytes[0] +
               static_cast<size_t>(v.xoffset) * f->pixel_bytes[0];
    } else {
        // For planar formats the planes are laid out for the visible size from the page start;
        // XOFFSET plays no part.
        size = picture_layout(*f, v.xres, v.yres, page, data, stride);
    }
    // Must come before the conversion, since sws_scale reads through bare pointers and does not
    // know where the memory ends.
    if (static_cast<size_t>(page - mem) + size > fb.mem_size)
        return false;
    // Source and target have the same size, so this converts the pixel format without scaling.
    SwsContext *c = sws_getContext(static_cast<int>(v.xres), static_cast<int>(v.yres), f->av,
                                   static_cast<int>(v.xres), static_cast<int>(v.yres), AV_PIX_FMT_RGB24,
                                   SWS_POINT, nullptr, nullptr, nullptr);
    if (!c)
        return false;
    // Rows are packed at XRES * 3 bytes, the layout from which write_png derives its row pointers.
    uint8_t *out[4] = {rgb->data(), nullptr, nullptr, nullptr};
    int ostride[4] = {static_cast<int>(v.xres) * 3, 0, 0, 0};
    sws_scale(c, data, stride, 0, static_cast<int>(v.yres), out, ostride);
    sws_freeContext(c);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int alpha = -1;
    const char *ns = nullptr;
    std::vector<const char *> pos;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--ns" || a == "--alpha") {
            if (i + 1 >= argc)
                return usage((std::string(a) + " needs a value").c_str());
            if (a == "--ns")
                ns = argv[++i];
            else if (!parse_index(argv[++i], 1, &alpha))
                return usage("--alpha takes 0 or 1");
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
            // Asking for help is no error, so the status is 0 and not the 2 that usage returns.
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage((std::string("unknown option ") + argv[i]).c_str());
        } else {
            // A lone "-" also ends up here, because an option needs at least two characters.
            pos.push_back(argv[i]);
        }
    }
    if (pos.size() != 2)
        return usage("expected a frame-buffer number and an output file");
    int n;
    if (!parse_index(pos[0], qovdisplay::kFrameBuffers - 1, &n))
        return usage("the frame-buffer number is 0 to 3");
    // Has to precede shared(), so that the display state is looked up in the chosen instance.
    if (ns)
        setenv("QOV_NS", ns, 1);

    qovdisplay::DisplayShared *s = qovdisplay::shared();
    if (!s) {
        fprintf(stderr, "qovfb: the display state of the device instance is not available\n");
        return 1;
    }
    // Copy under the lock, so that the picture is one consistent state.
    qovdisplay::FbState fb;
    std::vector<uint8_t> pix;
    bool ok;
    {
        // Held while the pixels are read as well; the geometry printed at the end comes from this
        // same copy, so it matches the picture.
        qovdisplay::Lock l(s);
        fb = s->fb[n];
        if (alpha >= 0) {
            pix.assign(static_cast<size_t>(fb.var.xres) * fb.var.yres, 0);
            uint32_t a = fb.alpha[alpha];
            const void *p = a ? qovhost::phys_ptr(a, pix.size()) : nullptr;
            // A plane address of 0 means no plane and gives an all-zero picture; otherwise the
            // plane must be mapped and hold a byte for each visible pixel.
            ok = !a || (p && pix.size() <= fb.alpha_size);
            if (p && ok)
                memcpy(pix.data(), p, pix.size());
        } else {
            ok = visible_rgb(fb, &pix);
        }
    }
    if (!ok) {
        fprintf(stderr, "qovfb: frame buffer %d cannot be read\n", n);
        return 1;
    }
    std::string err;
    if (!write_png(pos[1], pix, fb.var.xres, fb.var.yres, alpha >= 0 ? 1 : 3, &err)) {
        fprintf(stderr, "qovfb: %s\n", err.c_str());
        return 1;
    }
    printf("blank=%u xres=%u yres=%u bpp=%u\n", fb.blank, fb.var.xres, fb.var.yres, fb.var.bits_per_pixel);
    return 0;
}
