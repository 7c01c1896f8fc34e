// Readers of what the session leaves behind: a PNG snapshot of a frame buffer (libpng) and
// a WAV capture or reference decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace qovsys {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top to bottom
    const uint8_t *at(uint32_t x, uint32_t y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Any 8-bit PNG as RGB; false when the file cannot be read.
inline bool read_png(const std::string &path, Picture *pic)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(f);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    pic->width = png_get_image_width(png, info);
    pic->height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(pic->width) * 3)
        longjmp(png_jmpbuf(png), 1);
    pic->rgb.assign(static_cast<size_t>(pic->width) * pic->height * 3, 0);
    std::vector<png_bytep> rows(pic->height);
    for (uint32_t y = 0; y < pic->height; y++)
        rows[y] = pic->rgb.data() + static_cast<size_t>(y) * pic->width * 3;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples; // interleaved, 16-bit PCM only
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// A 16-bit PCM WAV. The data chunk may run past its declared size (a capture whose header is
// brought up to date only from time to time): the bytes to the end of the file count.
inline bool read_wav(const std::string &path, Wav *wav, std::string *why)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, &b[o], 4); return v; };
    auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, &b[o], 2); return v; };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        *why = path + " is not a WAV file";
        return false;
    }
    bool fmt = false;
    for (size_t o = 12; o + 8 <= b.size();) {
        uint32_t len = u32(o + 4);
        if (!std::memcmp(&b[o], "fmt ", 4) && o + 24 <= b.size()) {
            wav->format = u16(o + 8);
            wav->channels = u16(o + 10);
            wav->rate = u32(o + 12);
            wav->bits = u16(o + 22);
            fmt = true;
        } else if (!std::memcmp(&b[o], "data", 4)) {
            if (!fmt || wav->format != 1 || wav->bits != 16 || wav->channels == 0) {
                *why = path + ": not 16-bit PCM";
                return false;
            }
            size_t bytes = b.size() - (o + 8);
            bytes -= bytes % (2u * wav->channels);
            wav->samples.resize(bytes / 2);
            std::memcpy(wav->samples.data(), &b[o + 8], bytes);
            return true;
        }
        o += 8 + len + (len & 1);
    }
    *why = path + ": no data chunk";
    return false;
}

} // namespace qovsys
