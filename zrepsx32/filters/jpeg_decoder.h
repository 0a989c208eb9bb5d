// Whole-image JPEG decoding for DCTDecode: stb_image's baseline and
// progressive decoder, with the colour handling PostScript gives the filter
// (the samples as coded, or converted by ColorTransform) instead of stb's own.
#pragma once

#include <cstdint>

namespace zreps::wide::detail {

struct JpegImage {
    uint8_t* samples = nullptr;  // width * height * components, from zrAllocate
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;  // 1 grey, 3 RGB (or the three coded components), 4 CMYK
};

// The frame header's size and components; false when there is none.
bool readJpegFrame(const uint8_t* bytes, int32_t length, int32_t* width, int32_t* height, int32_t* components) noexcept;

// Decodes a whole JPEG. colorTransform: 1 converts YCbCr to RGB (and YCCK to
// CMYK), 0 keeps the coded components, -1 follows the data (the Adobe marker
// if there is one, else 1 for three components, unless they are named R, G,
// B, and 0 otherwise). The decoder's working memory comes from the kernel and
// may not pass memoryLimit. Returns FLT_OK, FLT_ERR_FORMAT or FLT_ERR_MEMORY.
int32_t decodeJpeg(const uint8_t* bytes, int32_t length, int32_t colorTransform, int64_t memoryLimit, JpegImage* image) noexcept;

void releaseJpeg(JpegImage* image) noexcept;

}  // namespace zreps::wide::detail
