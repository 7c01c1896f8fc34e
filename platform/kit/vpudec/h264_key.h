// Key pictures of an H.264 sample in start-code form, as the kit's decoder tells them before
// decoding.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the sample holds a picture whose every slice is an I or SI slice (IDR slices
// included): a picture that decodes without references.
bool h264_key_picture(const uint8_t *data, size_t size);
