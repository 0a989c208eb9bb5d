// The hexadecimal raster decoder. It streams: one read buffer of the host's
// size and one row buffer serve the whole image, so a load needs the same
// memory whatever the image's height.
#include "zrepsf32/postscript/raster_loader.h"

#include "frame/filter_support.h"
#include "frame/hex_pairs.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "zrepsf32/reasons/last_reason.h"

#include <array>
#include <cstring>

namespace zreps {

namespace {

// Value of each byte as a hexadecimal digit, or kNotHexDigit: every other byte is
// passed over, as readhexstring does, so tabs, blanks and line ends of any kind
// never shift the digits that follow.
constexpr uint8_t kNotHexDigit = 0xFF;

constexpr std::array<uint8_t, 256> makeHexDigitValues() {
    std::array<uint8_t, 256> values{};
    for (int byte = 0; byte < 256; ++byte) values[byte] = kNotHexDigit;
    for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<uint8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        values['A' + digit] = static_cast<uint8_t>(10 + digit);
        values['a' + digit] = static_cast<uint8_t>(10 + digit);
    }
    return values;
}

constexpr std::array<uint8_t, 256> kHexDigitTable = makeHexDigitValues();

// PostScript's white space: blank, tab, LF, FF, CR and NUL.
bool isWhiteSpace(uint8_t byte) noexcept {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\f' || byte == 0;
}

constexpr int32_t kPaletteEntries = 256;
constexpr int64_t kLargestSize = INT32_MAX;

// Writes the grey levels of a 1-, 4- or 8-bit image into the first entries of the
// zeroed table (blue, green, red, reserved) and returns how many; 0 for other depths.
int32_t fillGreyPalette(int32_t bitsPerPixel, uint8_t* palette) noexcept {
    int32_t count = 0;
    int32_t step = 0;
    switch (bitsPerPixel) {
    case 1: count = 2; step = 255; break;
    case 4: count = 16; step = 16; break;  // the last level is 240: 16 steps of 16
    case 8: count = 256; step = 1; break;
    default: return 0;
    }
    for (int32_t entry = 0; entry < count; ++entry) {
        auto level = static_cast<uint8_t>(entry * step);
        palette[entry * 4 + 0] = level;
        palette[entry * 4 + 1] = level;
        palette[entry * 4 + 2] = level;
    }
    return count;
}

// Reads the next block. Counts outside [0, size] deliver nothing; a negative
// one (a failed read) also sets *failed.
int32_t readBlock(int32_t handle, uint8_t* buffer, int32_t size, bool* failed) noexcept {
    int32_t delivered = zrRead(handle, buffer, size);
    if (delivered < 0) {
        *failed = true;
        return 0;
    }
    return delivered > size ? size : delivered;
}

}  // namespace

int32_t decodeHexText(const uint8_t* text, int32_t length, uint8_t* row, int32_t rowLength,
                      HexRowState& state) noexcept {
    const uint8_t* next = text;
    const uint8_t* const stop = text + (length > 0 ? length : 0);
    uint8_t* out = row + state.bytesDone;
    uint8_t* const end = row + (rowLength > 0 ? rowLength : 0);
    bool haveHighHalf = state.haveHighHalf;
    uint8_t highHalf = state.highHalf;
    while (out < end && next != stop) {
        if (!haveHighHalf) {
            // Whole pairs and the line ends between them, as a raster mostly
            // is, many a step; bytes that are neither are counted below.
            const HexPairsDecoded run = decodeHexPairsAcrossWhiteSpace(next, stop, out, end);
            out += run.bytesWritten;
            next += run.textConsumed;
            if (out == end || next == stop) break;
        }
        const uint8_t byte = *next++;
        uint8_t value = kHexDigitTable[byte];
        if (value == kNotHexDigit) {
            if (!isWhiteSpace(byte) && state.foreignBytes < INT32_MAX) ++state.foreignBytes;
            continue;
        }
        if (haveHighHalf) {
            *out++ = static_cast<uint8_t>(highHalf | value);
        } else {
            highHalf = static_cast<uint8_t>(value << 4);
        }
        haveHighHalf = !haveHighHalf;
    }
    state.bytesDone = static_cast<int32_t>(out - row);
    state.haveHighHalf = haveHighHalf;
    state.highHalf = highHalf;
    return static_cast<int32_t>(next - text);
}

bool rowLengthFor(int32_t bitsPerPixel, int32_t width, int64_t* rowLength) noexcept {
    const int64_t pixels = width;
    switch (bitsPerPixel) {
    case 1: *rowLength = (pixels + 7) / 8; return true;
    case 4: *rowLength = (pixels + 1) / 2; return true;
    case 8: *rowLength = pixels; return true;
    case 24: *rowLength = pixels * 3; return true;
    case 32: *rowLength = pixels * 4; return true;
    default: return false;
    }
}

int32_t loadHexRaster(LoadRequest* request, FileInfo* fileInfo, FltInfoEntry identify) noexcept {
    BitmapDescriptor* const bitmap = request->bitmap;
    const int32_t rememberedColorOrder = bitmap->colorOrder;
    uint8_t palette[kPaletteEntries * 4] = {};

    KernelFile file(zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ));
    if (!file.isOpen()) return Reason("the file cannot be opened").keep(), FLT_ERR_OPEN;

    // The identification is repeated on our own handle because it is what leaves
    // the file standing at the first digit. If it no longer finds a raster there
    // (the file changed, or the host's answer was wrong, say for a file read
    // through its preview), the position means nothing, so nothing is decoded
    // and the bitmap is left alone.
    InfoRequest identification;
    std::memset(&identification, 0, sizeof identification);
    identification.fileHandle = file.handle();
    identification.fileInfo = fileInfo;
    // A refusal of the identification has said why itself.
    if (identify(&identification) != FLT_OK) return FLT_ERR_FORMAT;
    if (fileInfo->format != FMT_EPS_RASTER)
        return Reason("the file is not the PostScript raster the host took it for").keep(), FLT_ERR_FORMAT;

    const int32_t width = fileInfo->width;
    const int32_t height = fileInfo->height;
    const int32_t bitsPerPixel = fileInfo->bitsPerPixel;
    const int32_t greyLevels = fillGreyPalette(bitsPerPixel, palette);

    int64_t rowLength = 0;
    if (!rowLengthFor(bitsPerPixel, width, &rowLength)) {
        Reason().number(bitsPerPixel).add(" bits per pixel are not loaded: 1, 4 and 8 (grey), 24 and 32 are").keep();
        return FLT_ERR_FORMAT;
    }
    // A width whose row, digit count or row buffer does not fit in 32 bits is no
    // image this decoder can hold; it is refused like an unknown bit depth, before
    // the bitmap is touched.
    if (rowLength < 0 || rowLength * 2 > kLargestSize || int64_t{width} * 4 + 16 > kLargestSize) {
        Reason("the image is too wide to load: ").number(width).add(" pixels of ").number(bitsPerPixel).add(" bits").keep();
        return FLT_ERR_FORMAT;
    }

    if ((bitmap->flags & FLT_BITMAP_READY) == 0) zrSetUpBitmap(bitmap, width, height, bitsPerPixel);
    if (greyLevels > 0) bitmap->colorsUsed = greyLevels;
    if (bitmap->colorsUsed > 0) {
        // A count left by the host may exceed the table; the kernel gets no more
        // entries than there are.
        int32_t entries = bitmap->colorsUsed < kPaletteEntries ? bitmap->colorsUsed : kPaletteEntries;
        bitmap->paletteHandle = zrMakePalette(palette, entries);
    }
    bitmap->viewPerspective = 0;
    bitmap->colorOrder = rememberedColorOrder == 1 ? 1 : 0;

    // The row buffer also covers a wider bitmap the host prepared itself. A size
    // that does not fit, or a block size below one byte, cannot be allocated: both
    // are refused as a failed allocation would be, before anything is allocated.
    const int64_t widest = width > bitmap->width ? width : bitmap->width;
    const int64_t rowBufferSize = widest * 4 + 16;
    const int32_t bufferSize = request->bufferSize;
    if (bufferSize < 1)
        return Reason("the host's buffer size, ").number(bufferSize).add(", is less than 1 byte").keep(), FLT_ERR_MEMORY;
    if (rowBufferSize < 1 || rowBufferSize > kLargestSize) {
        Reason("the host's bitmap, ").number(bitmap->width).add(" pixels wide, is too wide for a row buffer").keep();
        return FLT_ERR_MEMORY;
    }

    KernelBlock readBuffer(bufferSize);
    if (!readBuffer) return keepMemoryReason(), FLT_ERR_MEMORY;
    KernelBlock rowBuffer(static_cast<int32_t>(rowBufferSize));
    if (!rowBuffer) return keepMemoryReason(), FLT_ERR_MEMORY;  // the read buffer goes first, then the file

    auto finish = [&](int32_t result) noexcept {
        readBuffer.reset();
        rowBuffer.reset();
        file.close();
        return result;
    };

    uint8_t* const text = readBuffer.as();
    uint8_t* const row = rowBuffer.as();
    const auto bytesPerRow = static_cast<int32_t>(rowLength);
    bool readFailed = false;
    int32_t available = readBlock(file.handle(), text, bufferSize, &readFailed);
    int32_t position = 0;

    int32_t foreignBytes = 0;  // of the rows before this one
    for (int32_t rowIndex = 0; rowIndex < height; ++rowIndex) {
        HexRowState state;
        while (state.bytesDone < bytesPerRow) {
            // A full block is refilled as soon as it is used up, so an empty one
            // here means the last read came up short: the text has ended, or
            // the kernel could not read on.
            if (position == available) {
                const int32_t at = zrSeek(file.handle(), 0, ZR_SEEK_CUR);
                const int64_t foreign = int64_t{foreignBytes} + state.foreignBytes;
                if (readFailed) return Reason("the file cannot be read at byte ").number(at).keep(), finish(FLT_ERR_READ);
                Reason reason;
                if (foreign > 0) {
                    // Not the file's early end, most likely: data in another
                    // shape (binary, ASCII85, a procedure's) read as hexadecimal text.
                    reason.add("the image's data is not hexadecimal text: ")
                        .number(foreign)
                        .add(foreign == 1 ? " byte is" : " bytes are")
                        .add(" no hexadecimal digits, and the file ends at byte ");
                } else {
                    reason.add("the file is truncated: the image's data ends at byte ");
                }
                reason.number(at).add(", in row ").number(int64_t{rowIndex} + 1).add(" of ").number(height).keep();
                return finish(FLT_ERR_READ);
            }
            position += decodeHexText(text + position, available - position, row, bytesPerRow, state);
            if (position == bufferSize) {
                available = readBlock(file.handle(), text, bufferSize, &readFailed);
                position = 0;
            }
        }
        // Counted up to a bound: only whether there were any, and about how many, is said.
        if (foreignBytes < INT32_MAX - state.foreignBytes) foreignBytes += state.foreignBytes;
        int32_t sinkResult = request->rowSink(request->rowSinkContext, bitmap, row, rowFlagsFor(rowIndex, height),
                                              rowIndex, 1, request->rowSinkUser);
        if (sinkResult != FLT_OK) {
            Reason("the host's RowSink ended the load at row ")
                .number(int64_t{rowIndex} + 1)
                .add(" of ")
                .number(height)
                .add(", giving ")
                .number(sinkResult)
                .keep();
            return finish(sinkResult);
        }
    }
    return finish(FLT_OK);
}

}  // namespace zreps
