// The EPS writer behind the save entry: lets the host convert the bitmap to 8-bit rows and writes them,
// behind a fixed header and program, as an EPSF-3.0 file that this module and any
// PostScript interpreter read back. Each section of the file has its own writer.
#include "zrepsf32/writer/eps_writer.h"

#include "frame/host_conversion.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "frame/os_services.h"

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zreps {

namespace {

using namespace std::string_view_literals;

// Upper-case hexadecimal digit of a nibble, computed rather than looked up.
char hexDigit(uint32_t nibble) noexcept {
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// Lines that never change, each with its CR LF.
constexpr std::string_view kFirstLine = "%!PS-Adobe-3.0 EPSF-3.0\r\n"sv;
constexpr std::string_view kPageOriginLine = "%%PageOrigin:0 0\r\n"sv;
constexpr std::string_view kProgramLines[] = {
    "/picstr width string def\r\n"sv,
    "/dopic {\r\n"sv,
    "gsave\r\n"sv,
    "width height 8\r\n"sv,
    "[width 0 0 height neg 0 height]\r\n"sv,
    "{currentfile picstr readhexstring pop}\r\n"sv,
    "image\r\n"sv,
    "grestore\r\n"sv,
    "} def\r\n"sv,
    "pixwidth pixheight scale\r\n"sv,
    // The raster follows this line directly: the reader starts at its first digit.
    "dopic\r\n"sv,
};
constexpr std::string_view kTrailerLines[] = {"%%Trailer\r\n"sv, "showpage\r\n"sv};

// The file being written and whether any write so far came up short. Every
// write is compared with its length, so a damaged file is never reported as saved.
struct EpsOutput {
    int32_t handle = -1;
    char* line = nullptr;  // the save's line buffer, kLineBufferSize bytes
    bool writeFailed = false;

    void put(const char* bytes, int32_t length) noexcept {
        if (zrWrite(handle, bytes, length) != length) writeFailed = true;
    }
    void put(std::string_view text) noexcept { put(text.data(), static_cast<int32_t>(text.size())); }
    // Formats one line into the line buffer and writes it. Every format used
    // here stays far below the buffer's size.
    template <typename... Values>
    void putFormatted(const char* format, Values... values) noexcept {
        int32_t length = wsprintfA(line, format, values...);
        put(line, length);
    }
};

// Lines 2 to 8: the comments a reader of the file looks at first, and the sizes
// the program below refers to by name.
void putHeader(EpsOutput& out, int32_t width, int32_t height, int32_t pixwidth, int32_t pixheight) noexcept {
    out.putFormatted("%%%%TemplateBox:0 0 %u %u\r\n", static_cast<UINT>(width), static_cast<UINT>(height));
    out.putFormatted("%%%%BoundingBox: 0 0 %d %d\r\n", static_cast<int>(pixwidth), static_cast<int>(pixheight));
    out.put(kPageOriginLine);
    out.putFormatted("/width %u def\r\n", static_cast<UINT>(width));
    out.putFormatted("/height %u def\r\n", static_cast<UINT>(height));
    out.putFormatted("/pixwidth %u def\r\n", static_cast<UINT>(pixwidth));
    out.putFormatted("/pixheight %u def\r\n", static_cast<UINT>(pixheight));
}

// Lines 9 to 19: the procedure that draws the image from the text after it, and its call.
void putProgram(EpsOutput& out) noexcept {
    for (std::string_view line : kProgramLines) out.put(line);
}

#if defined(__SSE2__)
// The digits of sixteen nibbles, computed as hexDigit does: '0' plus each, and
// the gap up to 'A' for those above 9.
__m128i digitsOf(__m128i nibbles) noexcept {
    const __m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
    const __m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
    return _mm_add_epi8(digits, _mm_and_si128(letters, _mm_set1_epi8('A' - '0' - 10)));
}
#endif

// Writes `count` bytes as digit pairs at `line`: sixteen bytes at a time where
// SSE2 is there, one at a time otherwise and for the rest of the line.
void encodeDigits(char* line, const uint8_t* bytes, int32_t count) noexcept {
    int32_t index = 0;
#if defined(__SSE2__)
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (; count - index >= 16; index += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + index));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), nibble);
        const __m128i low = _mm_and_si128(value, nibble);
        // High nibble first in each pair.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 2 * index), digitsOf(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 2 * index + 16), digitsOf(_mm_unpackhi_epi8(high, low)));
    }
#endif
    for (; index < count; ++index) {
        line[2 * index] = hexDigit(bytes[index] >> 4);
        line[2 * index + 1] = hexDigit(bytes[index] & 0x0F);
    }
}

// One row as hexadecimal text: a line of 120 digits for every 60 bytes, then the
// rest of the row (possibly nothing) on a line of its own.
void putRowText(EpsOutput& out, const uint8_t* bytes, int32_t count) noexcept {
    constexpr int32_t bytesPerLine = kDigitsPerLine / 2;
    char* const line = out.line;
    int32_t done = 0;
    for (; count - done >= bytesPerLine; done += bytesPerLine) {
        encodeDigits(line, bytes + done, bytesPerLine);
        line[kDigitsPerLine] = '\r';
        line[kDigitsPerLine + 1] = '\n';
        out.put(line, kDigitsPerLine + 2);
    }
    const int32_t rest = count > done ? count - done : 0;
    encodeDigits(line, bytes + done, rest);
    line[2 * rest] = '\r';
    line[2 * rest + 1] = '\n';
    out.put(line, 2 * rest + 2);
}

// Converts and writes the rows, last first when the bitmap is stored bottom-up.
// Stops after the row in which a write came up short. Returns true when no
// conversion failed; *result holds the last ConvertRow result, if any row was
// asked for.
bool putRows(EpsOutput& out, HostConversion& conversion, const BitmapDescriptor& source, int32_t* result) noexcept {
    const int32_t height = source.height;
    if (height <= 0) return true;
    const bool bottomUp = source.viewPerspective == 2;
    const int32_t step = bottomUp ? -1 : 1;
    const int32_t last = bottomUp ? 0 : height - 1;
    for (int32_t rowIndex = bottomUp ? height - 1 : 0;; rowIndex += step) {
        *result = conversion.convert(rowIndex);
        if (*result != FLT_OK) return false;
        putRowText(out, conversion.rowBuffer, conversion.convertedBitmap->width);
        if (out.writeFailed || rowIndex == last) return true;
    }
}

void putTrailer(EpsOutput& out) noexcept {
    for (std::string_view line : kTrailerLines) out.put(line);
}

}  // namespace

bool placedSize(int32_t pixels, int32_t* points) noexcept {
    const int64_t placed = int64_t{pixels} * 1250 / 1000;
    if (placed > INT32_MAX || placed < INT32_MIN) return false;
    *points = static_cast<int32_t>(placed);
    return true;
}

int32_t saveGreyEps(SaveRequest* request) noexcept {
    if (request->bitsPerPixel != 8) return FLT_ERR_BPP;
    const BitmapDescriptor& source = *request->bitmap;
    // A placed size beyond 32 bits cannot be stated in the file; refused before
    // anything happens, as a wrong bit depth is.
    int32_t pixwidth = 0;
    int32_t pixheight = 0;
    if (!placedSize(source.width, &pixwidth) || !placedSize(source.height, &pixheight)) return FLT_ERR_FORMAT;

    request->saveFlags |= FLT_SAVE_CONVERTING;
    HostConversion conversion(request, 8);
    int32_t result = conversion.start();
    if (result < 1) return result;  // the conversion ends on the way out
    // A host that claims success but hands over nothing to convert into has
    // failed all the same; nothing is created for it.
    if (conversion.convertedBitmap == nullptr || conversion.rowBuffer == nullptr) return FLT_ERR_FORMAT;

    KernelFile file(zrOpen(request->fileName, ZR_OPEN_CREATE, ZR_MODE_WRITE));
    if (!file.isOpen()) return FLT_ERR_CREATE;

    EpsOutput out;
    out.handle = file.handle();
    out.put(kFirstLine);
    KernelBlock lineBuffer(kLineBufferSize);
    if (!lineBuffer) {
        file.close();
        conversion.end();
        return out.writeFailed ? FLT_ERR_WRITE : FLT_ERR_MEMORY;
    }
    out.line = lineBuffer.as<char>();

    const BitmapDescriptor& converted = *conversion.convertedBitmap;
    putHeader(out, converted.width, converted.height, pixwidth, pixheight);
    putProgram(out);
    // Rows are converted only while the file is sound; a short write anywhere
    // stops them, and the trailer still closes what was written.
    if (!out.writeFailed && !putRows(out, conversion, source, &result)) {
        file.close();
        conversion.end();
        lineBuffer.reset();
        return result;
    }
    putTrailer(out);
    if (out.writeFailed) result = FLT_ERR_WRITE;

    lineBuffer.reset();
    // The kernel may hold written bytes until the close; a close that cannot
    // deliver them has lost part of the file.
    if (file.close() < 0 && result >= 1) result = FLT_ERR_WRITE;
    conversion.end();
    return result;
}

}  // namespace zreps
