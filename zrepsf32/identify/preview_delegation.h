// Hands an EPS file with a DOS binary header to the sibling filter of its TIFF
// or WMF preview, redirecting the kernel's file hooks onto the embedded section.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Bytes of the DOS binary header; fltInfo reads this many first, for its magic.
constexpr int32_t kBinaryHeaderSize = 30;

// The binary-header branch of fltInfo. header holds the file's first
// kBinaryHeaderSize bytes.
// Returns FLT_OK (FileInfo.format then 63 or 64) or FLT_NOT_RECOGNISED.
int32_t delegatePreviewInfo(InfoRequest* request, const uint8_t* header) noexcept;

// The preview branch of fltLoad, for format 63 or 64: the sibling's result, or
// FLT_ERR_FORMAT, FLT_ERR_OPEN, FLT_ERR_READ.
int32_t delegatePreviewLoad(LoadRequest* request, int32_t format) noexcept;

}  // namespace zreps
