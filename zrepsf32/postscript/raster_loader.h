// Loads PostScript raster images: the decoder that turns the hexadecimal text
// after the image statement into rows for the host.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Where the decoding of one row stands between two blocks of text.
struct HexRowState {
    int32_t bytesDone = 0;    // complete bytes at the start of the row
    bool haveHighHalf = false;  // a first digit was seen; its value waits in highHalf
    uint8_t highHalf = 0;
    // Bytes passed over that are neither digits nor white space, up to
    // INT32_MAX: data that is not hexadecimal text, to be said when it ends early.
    int32_t foreignBytes = 0;
};

// Takes bytes from text[0, length) until row holds rowLength complete bytes or the
// text runs out, and returns how many text bytes it took. Digits are 0-9, A-F and
// a-f; every other byte is passed over (and counted in state.foreignBytes unless
// it is white space). Pure: no I/O. Only
// row[0, rowLength) is ever written, each byte once its second digit is seen.
int32_t decodeHexText(const uint8_t* text, int32_t length, uint8_t* row, int32_t rowLength,
                      HexRowState& state) noexcept;

// Bytes in one decoded row for a bit depth and width, into *rowLength. False for a
// bit depth that cannot be loaded. Computed without overflow; the caller checks
// that the result fits.
bool rowLengthFor(int32_t bitsPerPixel, int32_t width, int64_t* rowLength) noexcept;

// The raster branch of fltLoad, for FMT_EPS_RASTER. fileInfo is the load's own,
// as the host's InfoFunction filled it; the decoder has it filled again from its
// own handle by `identify` (the module's fltInfo), which must find a raster. Opens, reads and closes the file itself, and releases everything
// it took before it returns. Returns FLT_OK, FLT_ERR_OPEN, FLT_ERR_FORMAT,
// FLT_ERR_MEMORY, FLT_ERR_READ (the text ended before the last row), or the value
// of a RowSink that ended the load.
int32_t loadHexRaster(LoadRequest* request, FileInfo* fileInfo, FltInfoEntry identify) noexcept;

}  // namespace zreps
