// The decode filters a PostScript program can stack on its data: how the
// evaluator names them, what parameters they take, and how a chain is built
// and released. Each filter lives in a file of its own beside this one.
#pragma once

#include "zrepsx32/filters/byte_source.h"

#include <cstdint>

namespace zreps::wide {

// What each filter reads, and what it does not:
// - ASCIIHex: ends at '>'; white space skipped; a final odd digit is padded
//   with 0; any other character is FLT_ERR_FORMAT.
// - ASCII85: ends at "~>" (white space allowed between them); 'z' only at a
//   group's start; a group above 2^32 - 1, a final group of one digit or a
//   stray character is FLT_ERR_FORMAT.
// - RunLength: ends at the length byte 128.
// - Flate: a zlib stream (RFC 1950; raw deflate and gzip are not taken),
//   checksum verified; ends where the stream does. Predictors 2 (TIFF) and
//   10..15 (PNG, the row's own filter type counts) for Colors 1..32 and
//   BitsPerComponent 1, 2, 4, 8, 16, on Flate and LZW alike.
// - LZW: codes of 9..12 bits, Clear and EOD, EarlyChange 0 or 1; a full table
//   without Clear keeps decoding with 12-bit codes; ends at EOD.
// - CCITTFax: K < 0 (G4), K = 0 (G3 1-D) and K > 0 (G3 with a tag bit ahead
//   of each row); EOLs and fill are taken whenever present, EncodedByteAlign
//   as PostScript defines it; ends at the end-of-block marker (two EOLs for
//   G4, six for G3, the rest of them taken if there), after Rows rows when
//   Rows > 0, or at the data's end. Output rows are (Columns + 7) / 8 bytes,
//   padding bits 0; with BlackIs1 false (the default) black is 0. Not
//   supported: uncompressed mode, and DamagedRowsBeforeError (a bad row is
//   FLT_ERR_FORMAT at once). Columns up to 65536.
// - DCT: baseline and progressive JPEG, 8 bits a sample, 1, 3 or 4
//   components, decoded by stb_image (the Debian header, on both targets).
//   The coded components come out as PostScript gives them: grey; RGB from
//   YCbCr when ColorTransform is 1 (the default for three components without
//   an Adobe marker, unless they are named R, G, B), the coded three
//   otherwise; CMYK as coded (Adobe transform 0) or from YCCK (transform 2, or
//   ColorTransform 1). Inverted Adobe CMYK stays inverted, as with PostScript
//   (producers put a Decode array on it). Within 1 level of libjpeg on the
//   fixtures. Not supported: 12-bit, lossless and arithmetic-coded JPEG
//   (FLT_ERR_FORMAT). The data is collected up to its EOI marker (markers and
//   segment lengths are followed, so an EOI inside an APP segment does not
//   end it), then decoded whole: the collected data, the decoded image and
//   the decoder's own memory each stay within wholeImageLimit, and a frame
//   header claiming more than the data could code (about 2048 samples a
//   byte) is FLT_ERR_MEMORY before anything is allocated for it.
// - SubFile: see FilterParameters.
// - Eexec: the encrypted section of an embedded Type 1 font (`eexec`),
//   hexadecimal or binary (four hex digits first, after white space, make
//   it hexadecimal), its first four plain bytes dropped; ends after the first
//   64 '0' characters of the font's trailer, giving the rest back.
//
// Nothing here allocates per output byte: a filter's memory is fixed at
// about 48 KB (its input and output windows), up to about 110 KB for LZW (its
// code table) and Flate with zlib (zlib's window and state), about 150 KB for
// Flate with ISA-L (whose state holds its own window), plus only what the
// notes above name.

enum class FilterKind : int32_t {
    ASCIIHex,
    ASCII85,
    RunLength,
    Flate,
    LZW,
    DCT,
    CCITTFax,
    SubFile,  // SubFileDecode: EODCount / EODString
    Eexec     // made by the eexec operator only, not by name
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
    // SubFile. An empty EODString with EODCount 0 passes everything up to the
    // upstream's end.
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
//
// Parameters the filter cannot work with (see checkFilterParameters) do not
// make this null: the filter opens and its first read() returns
// FLT_ERR_FORMAT, so that null always means memory.
//
// How every filter here ends (one convention for all of them):
// - At its own end-of-data marker it stops reading its upstream and gives the
//   unread tail of its last block back through upstream.unread() (see
//   byte_source.h), so the upstream continues right after the marker.
// - When its upstream ends before the marker (a truncated file), it delivers
//   every byte it could decode (an ASCII85 partial group, a final odd hex
//   digit, a partial literal run) and then ends with 0, as interpreters do;
//   the image reader reports the short image.
// - Corrupt data gives the bytes decoded before it, then FLT_ERR_FORMAT; an
//   upstream error is passed on unchanged after the bytes decoded before it.
// - Each filter holds a fixed window and state; nothing grows with the output,
//   except the predictors' row (grown only as row bytes actually arrive) and
//   DCT's whole-image buffer, both bounded by wholeImageLimit.
ByteSource* openDecodeFilter(FilterKind kind, const FilterParameters& parameters, ByteSource& upstream) noexcept;

// FLT_OK when a filter of this kind can work with these parameters, else
// FLT_ERR_FORMAT (a predictor other than 1, 2, 10..15; Colors outside 1..32;
// BitsPerComponent other than 1, 2, 4, 8, 16; Columns < 1; EarlyChange other
// than 0 or 1; CCITT Columns < 1 or above 65536, Rows < 0; a negative
// EODCount or an EODString longer than 4096 bytes). Lets the evaluator report
// a bad dictionary at `filter` time.
int32_t checkFilterParameters(FilterKind kind, const FilterParameters& parameters) noexcept;

// Releases a filter opened above (null is allowed); its upstream is untouched.
void closeDecodeFilter(ByteSource* filter) noexcept;

}  // namespace zreps::wide
