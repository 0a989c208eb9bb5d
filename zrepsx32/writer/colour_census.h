// Decides how an image is written from the colours it uses: counts the distinct
// colours of its rows (up to 256, the most a palette holds), then maps each
// pixel to what the file stores for it — a grey level, an RGB triple, a
// palette index or a black-or-white bit.
#pragma once

#include <cstdint>

namespace zreps::wide {

// What ConvertRow delivers: 1-bit black and white (bits of a byte first to
// last from the most significant, 1 white), 8-bit grey, or 24-bit R, G, B.
enum class RowKind : int32_t { BlackWhite1 = 1, Grey8 = 8, Rgb24 = 24 };

// How the file stores the samples.
enum class ColourSpace : int32_t { Grey, Rgb, IndexedGrey, IndexedRgb };

struct ImageForm {
    ColourSpace space = ColourSpace::Grey;
    int32_t bitsPerComponent = 8;  // 1 for black and white; 1, 2, 4 or 8 for an index
    int32_t paletteCount = 0;      // Indexed only
    uint8_t palette[256 * 3] = {}; // grey levels or R, G, B, in index order
    int32_t components() const noexcept { return space == ColourSpace::Rgb ? 3 : 1; }
    bool indexed() const noexcept { return space == ColourSpace::IndexedGrey || space == ColourSpace::IndexedRgb; }
};

// Bytes one row of `width` pixels takes in the form (rows end on a byte).
int64_t formRowBytes(const ImageForm& form, int64_t width) noexcept;

// The census of the colours of an image, fed row by row. Holds a fixed table;
// no memory of its own beyond the object.
class ColourCensus {
public:
    explicit ColourCensus(RowKind kind) noexcept;
    // Counts the colours of one delivered row of `width` pixels.
    void addRow(const uint8_t* row, int32_t width) noexcept;
    // True once further rows cannot change the form: the census may stop.
    bool settled() const noexcept { return settled_; }
    // The form to write, and the table that maps pixels to it.
    void decide(ImageForm& form) noexcept;
    // Writes one delivered row of `width` pixels in `form` (as decide() set it)
    // to `out`, formRowBytes(form, width) bytes; bits past the last pixel are 0.
    // False when the row holds a colour the census never saw: the host's rows
    // changed between the passes, and the file would be wrong.
    bool mapRow(const ImageForm& form, const uint8_t* row, int32_t width, uint8_t* out) noexcept;

private:
    static constexpr int32_t kSlots = 1024;  // a power of two, well above 257
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

    int32_t findSlot(uint32_t rgb) const noexcept;
    void addColour(uint32_t rgb) noexcept;

    RowKind kind_;
    bool settled_ = false;
    bool allGrey_ = true;
    int32_t colours_ = 0;  // distinct colours seen, at most 257
    uint32_t slotColour_[kSlots];
    uint8_t slotIndex_[kSlots];
    bool greySeen_[256] = {};
    uint8_t greyIndex_[256] = {};
};

}  // namespace zreps::wide
