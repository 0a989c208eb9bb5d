// Small pieces that the filter module and the sibling filters share: the row
// flags of a load that delivers its rows top first, the padded image size of
// FileInfo, and the bounded text helpers for the host's records, which the
// filters fill without the C runtime.
#pragma once

#include "frame/filter_abi.h"

#include <cstddef>
#include <cstdint>

namespace zreps {

// Flags of row rowIndex of height rows delivered one at a time, first row first.
constexpr int32_t rowFlagsFor(int32_t rowIndex, int32_t height) noexcept {
    int32_t flags = FLT_ROW_ANY;
    if (rowIndex == 0) flags |= FLT_ROW_FIRST;
    if (rowIndex == height - 1) flags |= FLT_ROW_LAST;
    return flags;
}

// Bytes of an image of rows padded to 4 bytes, as FileInfo.imageSize counts
// them, in 64 bits so that the caller can check that it fits its 32-bit field.
constexpr int64_t paddedImageBytes(int64_t width, int32_t bitsPerPixel, int64_t height) noexcept {
    return (width * bitsPerPixel + 31) / 32 * 4 * height;
}

// Characters before the terminator.
constexpr int32_t textLengthOf(const char* text) noexcept {
    int32_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// Copies text into target, which holds capacity bytes (at least 1), cut to fit
// and always terminated.
constexpr void copyText(char* target, size_t capacity, const char* text) noexcept {
    size_t n = 0;
    while (text[n] != '\0' && n + 1 < capacity) {
        target[n] = text[n];
        ++n;
    }
    target[n] = '\0';
}

}  // namespace zreps
