// A PNG file read back with libpng: its size, colour type and rows of pixels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <png.h>
#include <string>
#include <vector>

struct Png {
    uint32_t w = 0, h = 0;
    int type = -1;
    std::vector<uint8_t> pix;
};

inline bool read_png(const std::string &path, Png *img)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    img->w = png_get_image_width(png, info);
    img->h = png_get_image_height(png, info);
    img->type = png_get_color_type(png, info);
    size_t row = png_get_rowbytes(png, info);
    img->pix.resize(row * img->h);
    std::vector<png_bytep> rows(img->h);
    for (uint32_t y = 0; y < img->h; y++)
        rows[y] = img->pix.data() + y * row;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return true;
}
