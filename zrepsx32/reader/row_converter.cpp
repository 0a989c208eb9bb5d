// Row conversion: sample unpacking by depth, Decode and scaling through
// per-component tables, and the composition of each delivered shape.
#include "zrepsx32/reader/row_converter.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

namespace {

// Sample i of a row of Bits-bit samples, most significant bits first.
template <int Bits>
inline uint32_t sampleAt(const uint8_t* row, int64_t i) noexcept {
    if constexpr (Bits == 8) {
        return row[i];
    } else if constexpr (Bits == 16) {
        // Samples of 16 bits are stored high byte first.
        return static_cast<uint32_t>(row[2 * i]) << 8 | row[2 * i + 1];
    } else if constexpr (Bits == 12) {
        // Two samples share three bytes. An even sample takes a whole byte and the top half of the
        // next; an odd one takes the low half of that shared byte and the whole byte after it.
        // Sample 2 starts at byte 3, sample 3 at byte 4.
        const int64_t at = i * 3 / 2;
        if ((i & 1) == 0) return static_cast<uint32_t>(row[at]) << 4 | row[at + 1] >> 4;
        return static_cast<uint32_t>(row[at] & 0x0F) << 8 | row[at + 1];
    } else {
        const int64_t bit = i * Bits;
        // Moves the sample down to the low bits. With 2-bit samples, sample 5 starts at bit 10,
        // which is bit 2 of byte 1, so the shift is 8 - 2 - 2 = 4.
        const int shift = 8 - Bits - static_cast<int>(bit & 7);
        return (row[bit >> 3] >> shift) & ((1u << Bits) - 1);
    }
}

// One plane holding every component, pixel after pixel: pixels [from, to).
template <int Bits>
void decodeInterleaved(const uint8_t* row, int32_t from, int32_t to, int32_t components, const uint16_t* tables,
                       int32_t tableEntries, uint16_t* levels) noexcept {
    if (components == 1) {
        for (int32_t x = from; x < to; ++x) levels[x] = tables[sampleAt<Bits>(row, x)];
        return;
    }
    // Samples and levels share one numbering, so i indexes both; for three components, pixel 8
    // starts at 24.
    int64_t i = int64_t{from} * components;
    for (int32_t x = from; x < to; ++x)
        for (int32_t c = 0; c < components; ++c, ++i)
            levels[i] = tables[c * tableEntries + sampleAt<Bits>(row, i)];
}

// One plane of one component, spread to its place among the pixel's levels.
template <int Bits>
void decodePlane(const uint8_t* row, int32_t from, int32_t to, int32_t component, int32_t components,
                 const uint16_t* table, uint16_t* levels) noexcept {
    // Starts at this component's slot in pixel `from` and then steps a whole pixel at a time, so
    // that the planes interleave without touching each other's slots.
    uint16_t* out = levels + int64_t{from} * components + component;
    for (int32_t x = from; x < to; ++x, out += components) *out = table[sampleAt<Bits>(row, x)];
}

// Turns the depth known at run time into a template argument once a call, so that the sample loops
// hold no test of the depth. A depth not listed is read as 16 bits.
template <typename Decode>
void dispatchDepth(int32_t bits, Decode&& decode) noexcept {
    switch (bits) {
    case 1: decode.template operator()<1>(); break;
    case 2: decode.template operator()<2>(); break;
    case 4: decode.template operator()<4>(); break;
    case 8: decode.template operator()<8>(); break;
    case 12: decode.template operator()<12>(); break;
    default: decode.template operator()<16>(); break;
    }
}

// Keeps the bits beyond the last pixel of a 1-bit row clear, so that equal
// images give equal rows.
void clearPadBits(uint8_t* row, int32_t width, int32_t rowBytes) noexcept {
    // A width of 10 uses 2 bits of the last byte: 0xFF00 >> 2 leaves 0xC0 in the low byte, which
    // keeps the top two. A width that is a multiple of 8 must be left out, as its mask would be 0
    // and wipe eight real pixels.
    const int32_t usedBits = width & 7;
    if (usedBits != 0 && rowBytes > 0) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> usedBits);
}

}  // namespace

uint16_t levelForSample(const ImageDescription& image, int32_t component, uint32_t code) noexcept {
    const uint32_t largest = (1u << image.bitsPerComponent) - 1;
    if (code > largest) code = largest;
    if (image.family == ColourFamily::Indexed) {
        int64_t index = code;
        // A Decode that maps each code to itself needs no arithmetic. Otherwise the code is
        // interpolated: 4-bit code 3 under [15 0] gives 15 - 3 = 12. The cap at 8192 keeps the
        // cast to an integer in range, and the result is then limited to hival.
        if (image.hasDecode && !(image.decode[0] == 0.0 && image.decode[1] == double(largest))) {
            const double value =
                image.decode[0] + double(code) * (image.decode[1] - image.decode[0]) / double(largest);
            // NaN and values below the range go to the first entry.
            index = value >= 0.0 ? (value < 8192.0 ? static_cast<int64_t>(value + 0.5) : 8192) : 0;
        }
        return static_cast<uint16_t>(index > image.hival ? image.hival : index);
    }
    double low = 0.0;
    double high = 1.0;
    if (image.hasDecode && component >= 0 && component < 4) {
        low = image.decode[2 * component];
        high = image.decode[2 * component + 1];
    }
    // The two common ranges in integers, so that they round exactly.
    if (low == 0.0 && high == 1.0) return static_cast<uint16_t>((code * 510 + largest) / (2 * largest));
    // Adding half the divisor rounds to the nearest level: 4-bit code 5 gives (10 * 510 + 15) / 30
    // = 170. Even 16-bit codes keep the product within 32 bits.
    if (low == 1.0 && high == 0.0)
        return static_cast<uint16_t>(((largest - code) * 510 + largest) / (2 * largest));
    double value = low + double(code) * (high - low) / double(largest);
    // Written as a negation so that NaN becomes 0 too; a plain `value < 0.0` would let it through
    // to the cast.
    if (!(value >= 0.0)) value = 0.0;
    if (value > 1.0) value = 1.0;
    return static_cast<uint16_t>(value * 255.0 + 0.5);
}

RowConverter::~RowConverter() { release(); }

// The pointers must go back to null: prepare() calls this before each image as well as the
// destructor, and convert() chooses its path by whether byteLevels_ is set.
void RowConverter::release() noexcept {
    if (tables_ != nullptr) zrFree(tables_);
    if (levels_ != nullptr) zrFree(levels_);
    if (rgbLookup_ != nullptr) zrFree(rgbLookup_);
    if (byteLevels_ != nullptr) zrFree(byteLevels_);
    tables_ = nullptr;
    levels_ = nullptr;
    rgbLookup_ = nullptr;
    byteLevels_ = nullptr;
    samplesPerByte_ = 0;
}

int32_t RowConverter::prepare(const ImageDescription& image, const DeliveryPlan& plan) noexcept {
    release();
    plan_ = plan;
    bits_ = image.bitsPerComponent;
    components_ = image.components;
    passThrough_ = false;
    if (plan.shape == RowShape::BitsAsGiven) {
        // A width that is no multiple of 8 has pad bits to clear, which convert() does in its own
        // output and not in the caller's samples, so such rows are copied.
        passThrough_ = !plan.invertBits && plan.planes == 1 && (plan.width & 7) == 0;
        return FLT_OK;
    }

    tableEntries_ = 1 << bits_;
    // Entries are 16 bits wide; four components of 16 bits take 65536 * 4 * 2 = 524288 bytes.
    const int64_t tableBytes = int64_t{tableEntries_} * components_ * 2;
    tables_ = static_cast<uint16_t*>(zrAllocate(static_cast<int32_t>(tableBytes)));
    if (tables_ == nullptr) return FLT_ERR_MEMORY;
    bool identity = true;
    for (int32_t c = 0; c < components_; ++c) {
        uint16_t* table = tables_ + int64_t{c} * tableEntries_;
        for (int32_t code = 0; code < tableEntries_; ++code) {
            table[code] = levelForSample(image, c, static_cast<uint32_t>(code));
            identity = identity && table[code] == code;
        }
    }
    // Samples can stand as the delivered row only if each table maps each code to itself. A
    // palette whose hival is below 255 fails this, because the codes above it are clamped.
    passThrough_ = identity && bits_ == 8 && plan.planes == 1 &&
                   (plan.shape == RowShape::Grey || plan.shape == RowShape::Rgb || plan.shape == RowShape::PaletteIndex);
    if (passThrough_) return FLT_OK;

    if (components_ == 1 && bits_ < 8 && (plan.shape == RowShape::Grey || plan.shape == RowShape::PaletteIndex)) {
        // Each byte of the row stands for 8 / bits_ pixels whose levels are
        // copied together, with no per-sample unpacking.
        samplesPerByte_ = 8 / bits_;
        byteLevels_ = static_cast<uint8_t*>(zrAllocate(256 * samplesPerByte_));
        if (byteLevels_ == nullptr) return FLT_ERR_MEMORY;
        const uint32_t mask = (1u << bits_) - 1;
        // The leftmost pixel sits in the highest bits, so the shift falls as i grows: for 2-bit
        // samples, byte 0x1B splits into codes 0, 1, 2, 3.
        for (int32_t byte = 0; byte < 256; ++byte)
            for (int32_t i = 0; i < samplesPerByte_; ++i)
                byteLevels_[byte * samplesPerByte_ + i] =
                    static_cast<uint8_t>(tables_[(static_cast<uint32_t>(byte) >> (8 - bits_ * (i + 1))) & mask]);
        return FLT_OK;
    }

    levels_ = static_cast<uint16_t*>(zrAllocate(static_cast<int32_t>(int64_t{plan.width} * components_ * 2)));
    if (levels_ == nullptr) return FLT_ERR_MEMORY;
    if (plan.shape == RowShape::IndexToRgb) {
        // The tables clamp indexes to hival, so hival + 1 colours cover whatever a row can ask
        // for.
        rgbLookup_ = static_cast<uint8_t*>(zrAllocate((image.hival + 1) * 3));
        if (rgbLookup_ == nullptr) return FLT_ERR_MEMORY;
        for (int32_t index = 0; index <= image.hival; ++index) lookupColour(image, index, rgbLookup_ + index * 3);
    }
    return FLT_OK;
}

// Fills levels_ for pixels [from, to), in the same pixel-by-pixel layout whether the components
// come in one plane or several. The method is const but writes this shared row, so one converter
// cannot work on two rows at once.
void RowConverter::decodeLevels(const uint8_t* const* planes, int32_t from, int32_t to) const noexcept {
    if (plan_.planes == 1) {
        dispatchDepth(bits_, [&]<int Bits>() {
            decodeInterleaved<Bits>(planes[0], from, to, components_, tables_, tableEntries_, levels_);
        });
        return;
    }
    for (int32_t c = 0; c < plan_.planes; ++c) {
        const uint16_t* table = tables_ + int64_t{c} * tableEntries_;
        dispatchDepth(bits_,
                      [&]<int Bits>() { decodePlane<Bits>(planes[c], from, to, c, components_, table, levels_); });
    }
}

const uint8_t* RowConverter::convert(const uint8_t* const* planes, uint8_t* out, bool passThrough, int32_t from,
                                     int32_t to) const noexcept {
    const int32_t width = plan_.width;
    // The range is ignored here and `out` stays unwritten; a caller that goes on to edit `out`
    // must not allow pass-through.
    if (passThrough_ && passThrough) return planes[0];
    // Multiples of 8 pixels start on a byte boundary at each depth handled here. Any other start
    // falls back to the beginning of the row, which converts more than was asked.
    if (from < 0 || from % 8 != 0) from = 0;
    if (to > width) to = width;
    if (from >= to) return out;
    if (plan_.shape == RowShape::BitsAsGiven) {
        const int32_t first = from / 8;
        // Pixels 8 to 20 give first = 1 and (20 + 7) / 8 - 1 = 2 bytes; the last one is taken
        // whole.
        const int32_t bytes = (to + 7) / 8 - first;
        if (plan_.invertBits) {
            for (int32_t i = first; i < first + bytes; ++i) out[i] = static_cast<uint8_t>(~planes[0][i]);
        } else {
            std::memcpy(out + first, planes[0] + first, static_cast<size_t>(bytes));
        }
        // Inverting also turns clear pad bits into ones, so this has to follow the copy.
        clearPadBits(out, width, plan_.deliveredRowBytes);
        return out;
    }
    if (passThrough_) {
        const int64_t pixelBytes = plan_.bitsPerPixel / 8;
        std::memcpy(out + from * pixelBytes, planes[0] + from * pixelBytes,
                    static_cast<size_t>((to - from) * pixelBytes));
        return out;
    }

    if (byteLevels_ != nullptr) {
        // `from` is a multiple of 8, so a whole number of bytes of samples.
        const uint8_t* row = planes[0];
        const int32_t wholeBytes = to / samplesPerByte_;
        uint8_t* next = out + from;
        for (int32_t i = from / samplesPerByte_; i < wholeBytes; ++i, next += samplesPerByte_)
            std::memcpy(next, byteLevels_ + row[i] * samplesPerByte_, static_cast<size_t>(samplesPerByte_));
        // For 1-bit samples and to = 13, one whole byte gives eight levels and the other five come
        // from the next byte; copying all eight would write past `to`.
        const int32_t left = to - wholeBytes * samplesPerByte_;
        if (left > 0) std::memcpy(next, byteLevels_ + row[wholeBytes] * samplesPerByte_, static_cast<size_t>(left));
        return out;
    }

    decodeLevels(planes, from, to);
    switch (plan_.shape) {
    case RowShape::Grey:
    case RowShape::PaletteIndex:
        for (int32_t x = from; x < to; ++x) out[x] = static_cast<uint8_t>(levels_[x]);
        break;
    case RowShape::Rgb:
        for (int64_t i = int64_t{from} * 3; i < int64_t{to} * 3; ++i) out[i] = static_cast<uint8_t>(levels_[i]);
        break;
    // Black is added to each ink and the sum capped at 255 before it is inverted: ink 100 with
    // black 50 gives 105, while 200 with 100 gives 0 instead of wrapping round.
    case RowShape::CmykToRgb: {
        const uint16_t* levels = levels_ + int64_t{from} * 4;
        uint8_t* rgb = out + int64_t{from} * 3;
        for (int32_t x = from; x < to; ++x, levels += 4, rgb += 3) {
            const uint32_t black = levels[3];
            for (int32_t c = 0; c < 3; ++c) {
                const uint32_t sum = levels[c] + black;
                rgb[c] = static_cast<uint8_t>(255 - (sum < 255 ? sum : 255));
            }
        }
        break;
    }
    case RowShape::IndexToRgb:
        for (int32_t x = from; x < to; ++x) {
            const uint8_t* rgb = rgbLookup_ + levels_[x] * 3;
            out[3 * x] = rgb[0];
            out[3 * x + 1] = rgb[1];
            out[3 * x + 2] = rgb[2];
        }
        break;
    // Already returned above, before any levels were decoded.
    case RowShape::BitsAsGiven: break;
    }
    return out;
}

}  // namespace zreps::wide
