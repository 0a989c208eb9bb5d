// Resolves the image operator's width, height and bits per sample from a
// PostScript program's text, without executing any of it.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Bytes of the work buffer that fltInfo lends to the PostScript branch.
constexpr int32_t kWorkBufferSize = 5000;

// The PostScript branch of fltInfo. workBuffer is fltInfo's, kWorkBufferSize
// bytes, and is overwritten. Returns FLT_OK, FLT_NOT_RECOGNISED or FLT_ERR_MEMORY;
// on FLT_OK the file stands just after the statement that invokes the operator.
int32_t resolveImageHeader(InfoRequest* request, char* workBuffer) noexcept;

}  // namespace zreps
