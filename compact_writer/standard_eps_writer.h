// The standard EPS writer: saves a colour, grey or black-and-white bitmap as a
// compact EPSF-3.0 file that any PostScript consumer opens (one dictionary
// image, Flate with PNG predictors on 8-bit samples, under ASCII85 by default;
// RunLength or LZW at LanguageLevel 2, hexadecimal at LanguageLevel 1; an
// optional TIFF preview).
// ZREPSX32's fltSave hands its request straight to saveStandardEps.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps::wide {

// Saves request->bitmap to request->fileName through the host's conversion
// callbacks and the kernel's file services, with the options in
// request->saveFlags (FLT_SAVE_LEVEL_MASK, FLT_SAVE_BINARY,
// FLT_SAVE_TIFF_PREVIEW). Returns FLT_OK or the first failure's FLT_* code;
// ConvertEnd is called exactly once whenever ConvertStart was.
int32_t saveStandardEps(SaveRequest* request) noexcept;

}  // namespace zreps::wide
