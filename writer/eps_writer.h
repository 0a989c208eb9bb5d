// Writes an 8-bit grey image as a self-contained EPSF-3.0 file: a fixed header, a
// short program that reads the pixels with readhexstring, and the pixels as
// upper-case hexadecimal text, 120 digits to a line. fltSave is declared in
// frame/filter_abi.h; the pieces here are what it is built from.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Digits of a raster line before its CR LF.
constexpr int32_t kDigitsPerLine = 120;
// The one buffer a save formats its text in: each header line on its own, and
// a raster row's lines together, so that a row goes out in one write (a row of
// more than about 16,000 pixels in several).
constexpr int32_t kTextBufferSize = 32 * 1024;

// Placed size in points of a side of `pixels` pixels: 1.25 points per pixel,
// truncated. False when it does not fit in 32 bits.
bool placedSize(int32_t pixels, int32_t* points) noexcept;

// Upper-case hexadecimal digit of a nibble, computed rather than looked up.
inline char hexDigit(uint32_t nibble) noexcept {
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

}  // namespace zreps
