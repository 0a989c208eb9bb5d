// Writes an 8-bit grey image as a self-contained EPSF-3.0 file: a fixed header, a
// short program that reads the pixels with readhexstring, and the pixels as
// upper-case hexadecimal text, 120 digits to a line. The module's fltSave
// (module/entries.cpp) hands its request to saveGreyEps.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Digits of a raster line before its CR LF.
constexpr int32_t kDigitsPerLine = 120;
// The one buffer a save formats its lines in.
constexpr int32_t kLineBufferSize = 130;

// Placed size in points of a side of `pixels` pixels: 1.25 points per pixel,
// truncated. False when it does not fit in 32 bits.
bool placedSize(int32_t pixels, int32_t* points) noexcept;

// The whole save: has the host convert the bitmap to 8-bit rows and writes them.
// Returns FLT_OK, FLT_ERR_BPP (any other depth asked), FLT_ERR_FORMAT (a placed
// size beyond 32 bits, or a host whose ConvertStart gave no converted bitmap or
// row buffer), FLT_ERR_CREATE, FLT_ERR_MEMORY, FLT_ERR_WRITE, or the result of
// a failing conversion call. A started conversion is ended exactly once.
int32_t saveGreyEps(SaveRequest* request) noexcept;

}  // namespace zreps
