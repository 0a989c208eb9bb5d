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
//
// request->bitsPerPixel states the source's depth (1, 4, 8, 24 or 32), which
// the bitmap record does not carry; with the bitmap's paletteHandle it decides
// what ConvertStart is asked for: 24 for 24 and 32 bits and for 4- and 8-bit
// palette images (modules cannot read a palette's entries, so the colours are
// looked at in the rows), 8 for grey, 1 for 1 bit. Converted rows are R, G, B
// bytes at 24 bits, grey bytes at 8, and at 1 bit packed from the most
// significant bit with 1 for white. ConvertRow is called twice for some rows:
// once to count the colours, once to write them, and must deliver the same
// row both times (a row that changed is FLT_ERR_FORMAT).
int32_t saveStandardEps(SaveRequest* request) noexcept;

}  // namespace zreps::wide
