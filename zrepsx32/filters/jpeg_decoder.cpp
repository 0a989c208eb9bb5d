// stb_image's JPEG decoder, built here with only JPEG enabled, no stdio, and
// its memory routed to the kernel under a budget; the upsampling and colour
// steps are ours so that the filter can give the coded components (CMYK
// stays CMYK) as PostScript's DCTDecode does.
#include "zrepsx32/filters/jpeg_decoder.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// What the current decode may still allocate. One decode at a time per thread.
thread_local int64_t jpegBudget = 0;
constexpr size_t kBlockHeader = 16;  // keeps the allocator's alignment

void* jpegAllocate(size_t size) {
    if (size > 0x7FFFFFF0u - kBlockHeader || static_cast<int64_t>(size) > jpegBudget) return nullptr;
    auto* block = static_cast<unsigned char*>(zrAllocate(static_cast<int32_t>(size + kBlockHeader)));
    if (block == nullptr) return nullptr;
    jpegBudget -= static_cast<int64_t>(size);
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}

void jpegFree(void* pointer) {
    if (pointer == nullptr) return;
    auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    jpegBudget += static_cast<int64_t>(size);
    zrFree(block);
}

[[maybe_unused]] void* jpegReallocate(void* pointer, size_t size) {
    if (pointer == nullptr) return jpegAllocate(size);
    size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(pointer) - kBlockHeader, sizeof old);
    void* grown = jpegAllocate(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, pointer, old < size ? old : size);
    jpegFree(pointer);
    return grown;
}

}  // namespace

#define STBI_MALLOC(size) jpegAllocate(size)
#define STBI_REALLOC(pointer, size) jpegReallocate(pointer, size)
#define STBI_FREE(pointer) jpegFree(pointer)
#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#define STBI_MAX_DIMENSIONS 65535
// stb asserts that a decoded code matches its table; the tables are checked
// above to keep every index in range, and corrupt data must not abort.
#define STBI_ASSERT(condition) ((void)0)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace zreps::wide::detail {

namespace {

// Checks what this stb_image (2.27) trusts and must not, in its Huffman
// tables: more than 256 codes overrun its arrays, and a table that leaves
// some bit patterns without a code lets its slow decoding path index its
// symbols outside them. stb reads a DHT segment's tables wherever it meets
// the marker (and on past the segment's end, with zeros after the data), so
// every FF C4 in the data is checked the way stb would read it; a false alarm
// inside other data only refuses the image.
bool tableIsSafe(const int32_t (&counts)[17]) noexcept {
    // stb's own construction of the table (stbi__build_huffman).
    uint8_t sizes[257];
    int32_t codes = 0;
    for (int length = 1; length <= 16; ++length)
        for (int i = 0; i < counts[length]; ++i) sizes[codes++] = static_cast<uint8_t>(length);
    sizes[codes] = 0;
    uint32_t maxcode[18] = {};
    int32_t delta[17] = {};
    uint32_t code = 0;
    int32_t k = 0;
    for (int j = 1; j <= 16; ++j) {
        delta[j] = k - static_cast<int32_t>(code);
        if (sizes[k] == j) {
            while (sizes[k] == j) {
                ++k;
                ++code;
            }
            if (code - 1 >= (1u << j)) return true;  // stb refuses the table itself
        }
        maxcode[j] = code << (16 - j);
        code <<= 1;
    }
    // stb's slow path (taken for 16-bit prefixes from maxcode[9] on, the
    // shorter codes being in its fast table): the first length k >= 10 with
    // temp < maxcode[k] gives the symbol index (temp >> (16 - k)) + delta[k].
    uint32_t low = maxcode[9];
    for (int length = 10; length <= 16; ++length) {
        uint32_t high = maxcode[length];
        if (high > low) {
            int64_t first = static_cast<int64_t>(low >> (16 - length)) + delta[length];
            int64_t last = static_cast<int64_t>((high - 1) >> (16 - length)) + delta[length];
            if (first < 0 || last > 255) return false;
            low = high;
        }
    }
    return true;
}

bool huffmanTablesAreSafe(const uint8_t* bytes, int32_t length) noexcept {
    auto at = [bytes, length](int64_t i) -> int32_t { return i < length ? bytes[i] : 0; };
    for (int32_t start = 0; start + 1 < length; ++start) {
        if (bytes[start] != 0xFF || bytes[start + 1] != 0xC4) continue;
        int64_t p = start + 2;
        int32_t left = (at(p) << 8 | at(p + 1)) - 2;
        p += 2;
        while (left > 0 && p < length) {
            int32_t header = at(p);
            if ((header >> 4) > 1 || (header & 15) > 3) break;  // stb refuses this itself
            int32_t counts[17] = {};
            int32_t codes = 0;
            for (int k = 1; k <= 16; ++k) codes += counts[k] = at(p + k);
            if (codes > 256 || !tableIsSafe(counts)) return false;
            p += 17 + codes;
            left -= 17 + codes;
        }
    }
    return true;
}

}  // namespace

bool readJpegFrame(const uint8_t* bytes, int32_t length, int32_t* width, int32_t* height, int32_t* components) noexcept {
    if (!huffmanTablesAreSafe(bytes, length)) return false;
    jpegBudget = 1 << 20;  // the header's parse needs only the decoder record
    int x = 0, y = 0, n = 0;
    int found = stbi_info_from_memory(bytes, length, &x, &y, &n);
    if (found == 0) return false;
    *width = x;
    *height = y;
    *components = n;
    return true;
}

namespace {

// YCbCr to RGB with libjpeg's fixed-point arithmetic (16 fraction bits,
// rounded the same way), so that results match what interpreters built on
// libjpeg give more closely than stb's own kernel does.
struct YccTables {
    int crToRed[256];
    int cbToBlue[256];
    int crToGreen[256];
    int cbToGreen[256];
};

constexpr int fixed(double value) { return static_cast<int>(value * 65536.0 + 0.5); }

constexpr YccTables makeYccTables() {
    YccTables tables{};
    for (int i = 0; i < 256; ++i) {
        int x = i - 128;
        tables.crToRed[i] = (fixed(1.40200) * x + 32768) >> 16;
        tables.cbToBlue[i] = (fixed(1.77200) * x + 32768) >> 16;
        tables.crToGreen[i] = -fixed(0.71414) * x;
        tables.cbToGreen[i] = -fixed(0.34414) * x + 32768;
    }
    return tables;
}

constexpr YccTables kYcc = makeYccTables();

inline uint8_t clampSample(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Writes RGB triples `step` bytes apart.
void yccToRgb(uint8_t* out, const stbi_uc* y, const stbi_uc* cb, const stbi_uc* cr, int count, int step) {
    for (int i = 0; i < count; ++i, out += step) {
        out[0] = clampSample(y[i] + kYcc.crToRed[cr[i]]);
        out[1] = clampSample(y[i] + ((kYcc.cbToGreen[cb[i]] + kYcc.crToGreen[cr[i]]) >> 16));
        out[2] = clampSample(y[i] + kYcc.cbToBlue[cb[i]]);
    }
}

// libjpeg's "fancy" upsampling (a triangle filter, edges replicated, its
// alternating rounding), for the three common factors; stb rounds otherwise.
// `upper` says whether the output row is the upper one of the two an input
// row makes (its far row is the one above).
void upsampleH2V2(stbi_uc* out, const stbi_uc* nearRow, const stbi_uc* farRow, int width) {
    int previous = 3 * nearRow[0] + farRow[0];
    int current = previous;
    for (int i = 0; i < width; ++i) {
        int next = i + 1 < width ? 3 * nearRow[i + 1] + farRow[i + 1] : current;
        out[2 * i] = static_cast<stbi_uc>((3 * current + previous + 8) >> 4);
        out[2 * i + 1] = static_cast<stbi_uc>((3 * current + next + 7) >> 4);
        previous = current;
        current = next;
    }
}

void upsampleH2V1(stbi_uc* out, const stbi_uc* row, int width) {
    for (int i = 0; i < width; ++i) {
        int here = 3 * row[i];
        int left = row[i > 0 ? i - 1 : 0];
        int right = row[i + 1 < width ? i + 1 : i];
        out[2 * i] = static_cast<stbi_uc>((here + left + 1) >> 2);
        out[2 * i + 1] = static_cast<stbi_uc>((here + right + 2) >> 2);
    }
}

void upsampleH1V2(stbi_uc* out, const stbi_uc* nearRow, const stbi_uc* farRow, int width, bool upper) {
    const int bias = upper ? 1 : 2;
    for (int i = 0; i < width; ++i) out[i] = static_cast<stbi_uc>((3 * nearRow[i] + farRow[i] + bias) >> 2);
}

// Upsamples every component to full size, row by row, stepping through the
// component rows as stb's own loader does, and hands each row's component
// lines to `convert`.
template <typename Convert>
bool resampleRows(stbi__jpeg* z, int components, uint8_t* out, Convert convert) {
    stbi__resample resamplers[4];
    for (int k = 0; k < components; ++k) {
        stbi__resample* r = &resamplers[k];
        z->img_comp[k].linebuf = static_cast<stbi_uc*>(stbi__malloc(z->s->img_x + 3));
        if (z->img_comp[k].linebuf == nullptr) return false;
        r->hs = z->img_h_max / z->img_comp[k].h;
        r->vs = z->img_v_max / z->img_comp[k].v;
        r->ystep = r->vs >> 1;
        r->w_lores = (z->s->img_x + r->hs - 1) / r->hs;
        r->ypos = 0;
        r->line0 = r->line1 = z->img_comp[k].data;
        r->resample = r->hs == 1 && r->vs == 1 ? resample_row_1 : stbi__resample_row_generic;
    }
    const size_t rowBytes = static_cast<size_t>(z->s->img_x) * static_cast<size_t>(components);
    for (unsigned j = 0; j < z->s->img_y; ++j) {
        stbi_uc* lines[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int k = 0; k < components; ++k) {
            stbi__resample* r = &resamplers[k];
            bool upper = r->ystep >= (r->vs >> 1);
            stbi_uc* nearRow = upper ? r->line1 : r->line0;
            stbi_uc* farRow = upper ? r->line0 : r->line1;
            stbi_uc* line = z->img_comp[k].linebuf;
            if (r->hs == 2 && r->vs == 2) {
                upsampleH2V2(line, nearRow, farRow, r->w_lores);
                lines[k] = line;
            } else if (r->hs == 2 && r->vs == 1) {
                upsampleH2V1(line, nearRow, r->w_lores);
                lines[k] = line;
            } else if (r->hs == 1 && r->vs == 2) {
                upsampleH1V2(line, nearRow, farRow, r->w_lores, upper);
                lines[k] = line;
            } else {
                lines[k] = r->resample(line, nearRow, farRow, r->w_lores, r->hs);
            }
            if (++r->ystep >= r->vs) {
                r->ystep = 0;
                r->line0 = r->line1;
                if (++r->ypos < z->img_comp[k].y) r->line1 += z->img_comp[k].w2;
            }
        }
        convert(out + rowBytes * j, lines, static_cast<int>(z->s->img_x));
    }
    return true;
}

}  // namespace

namespace {

}  // namespace

int32_t decodeJpeg(const uint8_t* bytes, int32_t length, int32_t colorTransform, int64_t memoryLimit, JpegImage* image) noexcept {
    *image = JpegImage{};
    if (!huffmanTablesAreSafe(bytes, length)) return FLT_ERR_FORMAT;
    jpegBudget = memoryLimit;
    stbi__context context;
    stbi__start_mem(&context, bytes, length);
    auto* z = static_cast<stbi__jpeg*>(stbi__malloc(sizeof(stbi__jpeg)));
    if (z == nullptr) return FLT_ERR_MEMORY;
    // Tables the data never defines must still be safe to use: empty ones
    // (every code "not found").
    std::memset(z, 0, sizeof *z);
    for (stbi__huffman* table : {&z->huff_dc[0], &z->huff_dc[1], &z->huff_dc[2], &z->huff_dc[3], &z->huff_ac[0], &z->huff_ac[1], &z->huff_ac[2], &z->huff_ac[3]}) {
        std::memset(table->fast, 255, sizeof table->fast);
        table->maxcode[17] = 0xffffffffu;
    }
    z->s = &context;
    stbi__setup_jpeg(z);
    z->s->img_n = 0;
    if (!stbi__decode_jpeg_image(z)) {
        stbi__cleanup_jpeg(z);
        STBI_FREE(z);
        return jpegBudget <= 0 ? FLT_ERR_MEMORY : FLT_ERR_FORMAT;
    }
    const int components = z->s->img_n;
    int transform = colorTransform;
    if (transform < 0) {
        if (z->app14_color_transform >= 0)
            transform = z->app14_color_transform != 0 ? 1 : 0;
        else
            transform = components == 3 && z->rgb != 3 ? 1 : 0;
    }
    int64_t outputBytes = static_cast<int64_t>(z->s->img_x) * z->s->img_y * components;
    uint8_t* out = outputBytes <= memoryLimit ? static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(outputBytes))) : nullptr;
    if (out == nullptr) {
        stbi__cleanup_jpeg(z);
        STBI_FREE(z);
        return FLT_ERR_MEMORY;
    }
    bool resampled = false;
    if (components == 3 && transform == 1) {
        resampled = resampleRows(z, 3, out, [](uint8_t* row, stbi_uc** lines, int width) { yccToRgb(row, lines[0], lines[1], lines[2], width, 3); });
    } else if (components == 4 && transform == 1) {
        // YCCK: the first three are YCbCr of the inverted CMY.
        resampled = resampleRows(z, 4, out, [](uint8_t* row, stbi_uc** lines, int width) {
            yccToRgb(row, lines[0], lines[1], lines[2], width, 4);
            for (int x = 0; x < width; ++x) {
                uint8_t* pixel = row + 4 * x;
                pixel[0] = static_cast<uint8_t>(255 - pixel[0]);
                pixel[1] = static_cast<uint8_t>(255 - pixel[1]);
                pixel[2] = static_cast<uint8_t>(255 - pixel[2]);
                pixel[3] = lines[3][x];
            }
        });
    } else {
        resampled = resampleRows(z, components, out, [components](uint8_t* row, stbi_uc** lines, int width) {
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < components; ++k) row[x * components + k] = lines[k][x];
        });
    }
    stbi__cleanup_jpeg(z);
    STBI_FREE(z);
    if (!resampled) {
        zrFree(out);
        return FLT_ERR_MEMORY;
    }
    image->samples = out;
    image->width = static_cast<int32_t>(context.img_x);
    image->height = static_cast<int32_t>(context.img_y);
    image->components = components;
    return FLT_OK;
}

void releaseJpeg(JpegImage* image) noexcept {
    zrFree(image->samples);
    *image = JpegImage{};
}

}  // namespace zreps::wide::detail
