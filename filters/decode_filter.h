// The decode filters a PostScript program can stack on its data: how the
// evaluator names them, what parameters they take, and how a chain is built
// and released. Each filter lives in a file of its own beside this one.
#pragma once

#include "filters/byte_source.h"

#include <cstdint>

namespace zreps::wide {

enum class FilterKind : int32_t {
    ASCIIHex,
    ASCII85,
    RunLength,
    Flate,
    LZW,
    DCT,
    CCITTFax,
    SubFile  // SubFileDecode: EODCount / EODString
};

// The parameter dictionary's entries, with PostScript's defaults.
struct FilterParameters {
    // Flate and LZW (/DecodeParms): predictors 1, 2, 10..15.
    int32_t predictor = 1;
    int32_t colors = 1;
    int32_t bitsPerComponent = 8;
    int32_t columns = 1;
    int32_t earlyChange = 1;  // LZW only
    // CCITTFax.
    int32_t k = 0;
    bool endOfLine = false;
    bool encodedByteAlign = false;
    bool endOfBlock = true;
    bool blackIs1 = false;
    int32_t faxColumns = 1728;
    int32_t rows = 0;
    // DCT: -1 means as the data says (Adobe marker, else 1 for 3 components).
    int32_t colorTransform = -1;
    // SubFile.
    int32_t eodCount = 0;
    const uint8_t* eodString = nullptr;  // not owned; copied by the filter
    int32_t eodStringLength = 0;
    // The most bytes a filter that must hold its whole input or output (DCT)
    // may take; a larger image is FLT_ERR_MEMORY.
    int32_t wholeImageLimit = 64 * 1024 * 1024;
};

// Maps a filter name as programs write it ("ASCII85Decode", and PDF's short
// forms "A85", "AHx", "RL", "Fl", "LZW", "DCT", "CCF") to its kind.
bool filterKindFromName(const char* name, int32_t length, FilterKind* kind) noexcept;

// The name to show for a kind, without "Decode": "ASCII85", "Flate", ...
const char* filterDisplayName(FilterKind kind) noexcept;

// Opens a filter that reads from `upstream`, which must outlive it. Memory
// comes from the kernel; null when it cannot be had.
ByteSource* openDecodeFilter(FilterKind kind, const FilterParameters& parameters, ByteSource& upstream) noexcept;

// Releases a filter opened above (null is allowed); its upstream is untouched.
void closeDecodeFilter(ByteSource* filter) noexcept;

}  // namespace zreps::wide
