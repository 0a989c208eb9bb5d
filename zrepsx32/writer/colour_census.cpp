// The colour census and the mapping of delivered rows to the stored form.
#include "zrepsx32/writer/colour_census.h"

#include <cstring>

namespace zreps::wide {

namespace {

// Finds the smallest storage form that keeps an image's colours exactly, then rewrites its rows in
// that form. It works in two passes over the same rows: the first gathers distinct colours in a
// hash table and a table of grey levels, and decide() turns these into a colour space, bit depth
// and palette. The second pass looks pixels up in the same tables, so mapRow() must run on the
// object that decided, with the form it produced. A row that no longer fits the form makes
// mapRow() return false.
int32_t indexBits(int32_t colours) noexcept {
    if (colours <= 2) return 1;
    if (colours <= 4) return 2;
    if (colours <= 16) return 4;
    return 8;
}

// Puts `value` of `bits` bits at pixel `x` of a row packed from the most
// significant bit; the row starts zeroed.
inline void putPacked(uint8_t* out, int32_t x, int32_t bits, uint32_t value) noexcept {
    // With 2-bit values, pixel 5 goes to byte 1 with shift 8 - 2 * (1 + 1) = 4, the second pair
    // from the top. The value must fit in `bits`, or it would spill into its neighbour.
    const int32_t perByte = 8 / bits;
    const int32_t shift = 8 - bits * (x % perByte + 1);
    out[x / perByte] = static_cast<uint8_t>(out[x / perByte] | (value << shift));
}

// The product wraps at 32 bits and its top 10 bits are kept, giving 0 to 1023, one value per slot
// of the table.
inline uint32_t hashColour(uint32_t rgb) noexcept { return (rgb * 2654435761u) >> 22; }

}  // namespace

// Rounds up to whole bytes: 5 pixels at 4 bits are 20 bits, (20 + 7) / 8 = 3 bytes. The 64-bit
// width keeps the product from overflowing an int32_t.
int64_t formRowBytes(const ImageForm& form, int64_t width) noexcept {
    return (width * form.components() * form.bitsPerComponent + 7) / 8;
}

ColourCensus::ColourCensus(RowKind kind) noexcept : kind_(kind) {
    for (uint32_t& colour : slotColour_) colour = kEmpty;
    std::memset(slotIndex_, 0, sizeof slotIndex_);
    // A black-and-white row needs no census: it is written as it comes.
    if (kind == RowKind::BlackWhite1) settled_ = true;
}

// Linear probing that ends at the colour's own slot or at the empty slot where it would go; the
// caller tells which by comparing with kEmpty. It ends because at most 257 of the 1024 slots are
// ever filled.
int32_t ColourCensus::findSlot(uint32_t rgb) const noexcept {
    uint32_t slot = hashColour(rgb) & (kSlots - 1);
    while (slotColour_[slot] != kEmpty && slotColour_[slot] != rgb) slot = (slot + 1) & (kSlots - 1);
    return static_cast<int32_t>(slot);
}

void ColourCensus::addColour(uint32_t rgb) noexcept {
    const int32_t slot = findSlot(rgb);
    if (slotColour_[slot] != kEmpty) return;
    slotColour_[slot] = rgb;
    // Indexes follow the order of first appearance. The 257th colour wraps to 0, but decide() then
    // chooses Rgb and does not read it.
    slotIndex_[slot] = static_cast<uint8_t>(colours_);
    ++colours_;
    const uint32_t r = rgb >> 16, g = (rgb >> 8) & 255, b = rgb & 255;
    if (r == g && g == b) {
        // Greys from RGB rows are noted here too, so decide() can treat an all-grey colour image
        // like one delivered in grey.
        greySeen_[r] = true;
    } else {
        allGrey_ = false;
    }
    // A 257th colour leaves only RGB (a grey image has at most 256).
    if (colours_ > 256) settled_ = true;
}

void ColourCensus::addRow(const uint8_t* row, int32_t width) noexcept {
    if (settled_) return;
    if (kind_ == RowKind::Grey8) {
        for (int32_t x = 0; x < width; ++x) {
            if (greySeen_[row[x]]) continue;
            greySeen_[row[x]] = true;
            // Past 16 levels a grey image is stored as 8-bit grey whatever follows.
            if (++colours_ > 16) {
                settled_ = true;
                return;
            }
        }
        return;
    }
    // Runs of one colour skip the hash lookup. No 24-bit colour equals kEmpty, so the first pixel
    // is always counted.
    uint32_t last = kEmpty;
    for (int32_t x = 0; x < width && !settled_; ++x) {
        const uint8_t* p = row + 3 * x;
        const uint32_t rgb = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        if (rgb == last) continue;
        last = rgb;
        addColour(rgb);
    }
}

void ColourCensus::decide(ImageForm& form) noexcept {
    form = ImageForm{};
    if (kind_ == RowKind::BlackWhite1) {
        form.space = ColourSpace::Grey;
        form.bitsPerComponent = 1;
        return;
    }
    if (kind_ == RowKind::Rgb24 && (!allGrey_ || colours_ > 256)) {
        if (colours_ > 256) {
            form.space = ColourSpace::Rgb;
            form.bitsPerComponent = 8;
            return;
        }
        form.space = ColourSpace::IndexedRgb;
        form.bitsPerComponent = indexBits(colours_);
        form.paletteCount = colours_;
        // Slots come in hash order, so each colour is placed by its stored index; that index is
        // also what mapRow() writes for the pixel.
        for (int32_t slot = 0; slot < kSlots; ++slot) {
            if (slotColour_[slot] == kEmpty) continue;
            uint8_t* entry = form.palette + 3 * slotIndex_[slot];
            entry[0] = static_cast<uint8_t>(slotColour_[slot] >> 16);
            entry[1] = static_cast<uint8_t>(slotColour_[slot] >> 8);
            entry[2] = static_cast<uint8_t>(slotColour_[slot]);
        }
        return;
    }
    // Grey: from grey rows, or from RGB rows whose every colour is a grey.
    int32_t levels = 0;
    for (int32_t level = 0; level < 256; ++level) levels += greySeen_[level] ? 1 : 0;
    bool blackWhite = true;
    // Levels 1 to 254 must all be absent, so an image of only black, only white or no rows at all
    // also takes 1 bit.
    for (int32_t level = 1; level < 255; ++level) blackWhite = blackWhite && !greySeen_[level];
    if (blackWhite) {
        form.space = ColourSpace::Grey;
        form.bitsPerComponent = 1;
    } else if (levels <= 16 && !settled_) {
        form.space = ColourSpace::IndexedGrey;
        form.bitsPerComponent = indexBits(levels);
        form.paletteCount = levels;
        // Levels in rising order keep neighbouring indexes neighbouring greys.
        for (int32_t level = 0; level < 256; ++level) {
            if (!greySeen_[level]) continue;
            // `levels` counts down while paletteCount stays fixed, so the difference is the next
            // index: levels 0, 100 and 255 get 3 - 3 = 0, 3 - 2 = 1 and 3 - 1 = 2.
            greyIndex_[level] = static_cast<uint8_t>(form.paletteCount - levels);
            form.palette[form.paletteCount - levels] = static_cast<uint8_t>(level);
            --levels;
        }
    } else {
        form.space = ColourSpace::Grey;
        form.bitsPerComponent = 8;
    }
}

bool ColourCensus::mapRow(const ImageForm& form, const uint8_t* row, int32_t width, uint8_t* out) noexcept {
    const int64_t rowBytes = formRowBytes(form, width);
    if (kind_ == RowKind::BlackWhite1) {
        std::memcpy(out, row, static_cast<size_t>(rowBytes));
        // For 10 pixels the row takes 2 bytes with 6 spare bits, and the mask 0xFF << 6 keeps just
        // the top two bits of the last byte.
        const int32_t spare = static_cast<int32_t>(rowBytes * 8 - width);
        if (spare > 0) out[rowBytes - 1] = static_cast<uint8_t>(out[rowBytes - 1] & (0xFF << spare));
        return true;
    }
    const bool rgbRows = kind_ == RowKind::Rgb24;
    const int32_t step = rgbRows ? 3 : 1;
    switch (form.space) {
    case ColourSpace::Rgb:
        std::memcpy(out, row, static_cast<size_t>(rowBytes));
        return true;
    case ColourSpace::Grey: {
        // Grey stored from colour rows is grey only because the census found it so.
        bool seen = true;
        if (form.bitsPerComponent == 8) {
            // The first sample stands for the pixel. A level new since the census is still stored
            // exactly, so only unequal R, G and B make the row fail.
            for (int32_t x = 0; x < width; ++x) out[x] = row[step * x];
            if (rgbRows)
                for (int32_t x = 0; x < width; ++x) seen &= row[3 * x] == row[3 * x + 1] && row[3 * x] == row[3 * x + 2];
            return seen;
        }
        std::memset(out, 0, static_cast<size_t>(rowBytes));
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + step * x;
            // Any level between black and white fails the row, although the next line still writes
            // it as white.
            seen &= (p[0] == 0 || p[0] == 255) && (!rgbRows || (p[1] == p[0] && p[2] == p[0]));
            if (p[0] != 0) putPacked(out, x, 1, 1);
        }
        return seen;
    }
    case ColourSpace::IndexedGrey: {
        bool seen = true;
        std::memset(out, 0, static_cast<size_t>(rowBytes));
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + step * x;
            // An unseen level has index 0 in greyIndex_, so the packing stays in range and the row
            // is completed before false is returned.
            seen &= greySeen_[p[0]] && (!rgbRows || (p[1] == p[0] && p[2] == p[0]));
            putPacked(out, x, form.bitsPerComponent, greyIndex_[p[0]]);
        }
        return seen;
    }
    case ColourSpace::IndexedRgb: {
        std::memset(out, 0, static_cast<size_t>(rowBytes));
        uint32_t last = kEmpty;
        uint32_t lastIndex = 0;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + 3 * x;
            const uint32_t rgb = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            if (rgb != last) {
                const int32_t slot = findSlot(rgb);
                // Stops at once, leaving the rest of `out` zero; the contents are not usable after
                // false.
                if (slotColour_[slot] == kEmpty) return false;
                last = rgb;
                lastIndex = slotIndex_[slot];
            }
            putPacked(out, x, form.bitsPerComponent, lastIndex);
        }
        return true;
    }
    }
    return false;
}

}  // namespace zreps::wide
