// Conversion of the host's image rows between their stored layouts and 8-bit
// grey, RGB or black-and-white rows.
#include "host/library/host_image.h"

#include <cstring>

namespace epsfilter {

namespace {

// A sample scaled to 8 bits, so that the largest value is white.
uint8_t toEightBits(uint32_t sample, int32_t bits) {
    // Each factor is 255 divided by the depth's largest sample, so the top value lands exactly on
    // 255: 3 * 85 for 2 bits, 15 * 17 for 4 bits.
    switch (bits) {
    case 1: return sample != 0 ? 255 : 0;
    case 2: return static_cast<uint8_t>(sample * 85);
    case 4: return static_cast<uint8_t>(sample * 17);
    case 8: return static_cast<uint8_t>(sample);
    // Adding half the divisor rounds to the nearest level instead of down; 65535 * 255 + 32767
    // still fits in 32 bits.
    case 16: return static_cast<uint8_t>((sample * 255 + 32767) / 65535);
    default: return 0;
    }
}

// Joins the two bytes high byte first, then scales with rounding as toEightBits does: 0x80 0x00 is
// 32768, which gives 128.
uint8_t sixteenToEight(const uint8_t* sample) {
    return static_cast<uint8_t>(((static_cast<uint32_t>(sample[0]) << 8 | sample[1]) * 255 + 32767) / 65535);
}

}  // namespace

int32_t HostImage::samplesPerPixel() const {
    switch (model) {
    case ColourModel::Grey:
    // A palette pixel stores one index, not three colour samples.
    case ColourModel::Palette: return 1;
    case ColourModel::Rgb: return 3;
    case ColourModel::Rgba: return 4;
    }
    return 1;
}

size_t HostImage::rowBytes() const {
    // Widened to 64 bits before multiplying, so a large width cannot overflow int32_t; a negative
    // width counts as 0.
    const uint64_t bits = static_cast<uint64_t>(width < 0 ? 0 : width) * static_cast<uint64_t>(samplesPerPixel()) *
                          static_cast<uint64_t>(bitsPerSample);
    // Rows end on a whole byte: 10 pixels of 1 bit take 2 bytes, the last 6 bits being padding.
    return static_cast<size_t>((bits + 7) / 8);
}

const uint8_t* HostImage::displayRow(int32_t row) const {
    // With height 10 and bottomUp set, display row 0 is stored row 9. The row is not range-checked
    // here.
    return storedRow(bottomUp ? height - 1 - row : row);
}

// Looks at the shape alone: neither the palette's length nor the size of pixels is compared with
// it. why is written only when the result is false.
bool checkShape(const HostImage& image, size_t maxBytes, std::string& why) {
    if (image.width <= 0 || image.height <= 0) {
        why = "the image has no pixels";
        return false;
    }
    const int32_t bits = image.bitsPerSample;
    bool depthOk = false;
    switch (image.model) {
    case ColourModel::Grey: depthOk = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; break;
    case ColourModel::Palette: depthOk = bits == 1 || bits == 2 || bits == 4 || bits == 8; break;
    case ColourModel::Rgb:
    case ColourModel::Rgba: depthOk = bits == 8 || bits == 16; break;
    }
    if (!depthOk) {
        why = "unsupported bit depth " + std::to_string(bits);
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(image.rowBytes()) * static_cast<uint64_t>(image.height);
    if (bytes > maxBytes) {
        why = "the image is too large (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
        return false;
    }
    return true;
}

// The weights add up to 1000 and the 500 rounds, so a grey level v gives (1000 * v + 500) / 1000 =
// v; pure red gives 76.
uint8_t luma(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

// Decides from the model and palette without reading pixels, so one coloured entry makes the
// answer false even if no pixel uses it, and RGB images are never called grey. An empty palette
// passes, which agrees with RowConverter showing its indexes as black.
bool looksGrey(const HostImage& image) {
    if (image.model == ColourModel::Grey) return true;
    if (image.model != ColourModel::Palette) return false;
    for (const auto& entry : image.palette)
        if (entry[0] != entry[1] || entry[1] != entry[2]) return false;
    return true;
}

// ---- RowConverter ----------------------------------------------------------------

RowConverter::RowConverter(const HostImage& shape) {
    // Copied field by field to leave pixels out; copying the whole struct would duplicate a held
    // image's data.
    shape_.width = shape.width;
    shape_.height = shape.height;
    shape_.model = shape.model;
    shape_.bitsPerSample = shape.bitsPerSample;
    shape_.palette = shape.palette;
    shape_.bottomUp = shape.bottomUp;
    const int32_t bits = shape.bitsPerSample;
    // The limit of 8 bits keeps every sample a valid index into the 256-entry tables. Other shapes
    // leave here with empty tables and identityGrey_ false.
    tabled_ = (shape.model == ColourModel::Grey || shape.model == ColourModel::Palette) && bits <= 8;
    if (!tabled_) return;
    const uint32_t values = 1u << bits;
    for (uint32_t value = 0; value < values; ++value) {
        std::array<uint8_t, 3> colour{};
        if (shape.model == ColourModel::Grey) {
            const uint8_t level = toEightBits(value, bits);
            colour = {level, level, level};
        } else if (value < shape.palette.size()) {
            colour = shape.palette[value];
        }  // an index beyond the palette shows as black, as a missing entry would
        colour_[value] = colour;
        grey_[value] = luma(colour[0], colour[1], colour[2]);
    }
    // Only packed samples need unpacking; an 8-bit row serves as its own indexes, so scratch_
    // stays empty for it.
    if (bits < 8) scratch_.assign(static_cast<size_t>(shape.width) + 8, 0);
    // Shallower rows hold several pixels a byte and can never be copied as they are. At 8 bits the
    // loop stops at the first entry that differs from its index, so a palette cut short after grey
    // 199 fails at 200, which is black.
    identityGrey_ = bits == 8;
    for (uint32_t value = 0; identityGrey_ && value < values; ++value)
        identityGrey_ = colour_[value] == std::array<uint8_t, 3>{uint8_t(value), uint8_t(value), uint8_t(value)};
}

// Needs a depth of 1, 2 or 4, so that samples never straddle bytes. At 2 bits the shifts are 6, 4,
// 2, 0, and 0xB4 unpacks to 2, 3, 1, 0.
void RowConverter::unpack(const uint8_t* row, uint8_t* samples, size_t count) const {
    const int32_t bits = shape_.bitsPerSample;
    const uint32_t mask = (1u << bits) - 1;
    const int32_t perByte = 8 / bits;
    size_t i = 0;
    for (const uint8_t* byte = row; i < count; ++byte) {
        // Stopping at count inside a byte keeps the padding bits at the row's end from becoming
        // samples.
        for (int32_t k = 0; k < perByte && i < count; ++k, ++i)
            samples[i] = static_cast<uint8_t>((*byte >> (8 - bits * (k + 1))) & mask);
    }
}

// The result may point into scratch_, which the next packed row overwrites. Because of that shared
// buffer, a converter for packed rows must not be used by two threads at once, although the
// methods are const.
const uint8_t* RowConverter::tableIndexes(const uint8_t* row) const {
    if (shape_.bitsPerSample >= 8) return row;
    unpack(row, scratch_.data(), static_cast<size_t>(shape_.width));
    return scratch_.data();
}

void RowConverter::toGrey(const uint8_t* row, uint8_t* grey) const {
    const size_t width = static_cast<size_t>(shape_.width);
    if (tabled_) {
        if (shape_.bitsPerSample >= 8 && identityGrey_) {
            std::memcpy(grey, row, width);
            return;
        }
        const uint8_t* samples = tableIndexes(row);
        for (size_t x = 0; x < width; ++x) grey[x] = grey_[samples[x]];
        return;
    }
    if (shape_.model == ColourModel::Grey) {  // 16-bit
        for (size_t x = 0; x < width; ++x) grey[x] = sixteenToEight(row + 2 * x);
        return;
    }
    // Bytes from one pixel to the next: 8 for 16-bit RGBA. Only the first three samples are read,
    // so alpha is skipped, not blended.
    const size_t step = static_cast<size_t>(shape_.samplesPerPixel()) * (shape_.bitsPerSample == 16 ? 2 : 1);
    if (shape_.bitsPerSample == 16) {
        for (size_t x = 0; x < width; ++x, row += step)
            grey[x] = luma(sixteenToEight(row), sixteenToEight(row + 2), sixteenToEight(row + 4));
    } else {
        for (size_t x = 0; x < width; ++x, row += step) grey[x] = luma(row[0], row[1], row[2]);
    }
}

void RowConverter::toRgb(const uint8_t* row, uint8_t* rgb) const {
    const size_t width = static_cast<size_t>(shape_.width);
    if (tabled_) {
        const uint8_t* samples = tableIndexes(row);
        for (size_t x = 0; x < width; ++x, rgb += 3) std::memcpy(rgb, colour_[samples[x]].data(), 3);
        return;
    }
    if (shape_.model == ColourModel::Grey) {  // 16-bit
        for (size_t x = 0; x < width; ++x, rgb += 3) rgb[0] = rgb[1] = rgb[2] = sixteenToEight(row + 2 * x);
        return;
    }
    // These rows already have the output layout; RGBA must go pixel by pixel below to drop its
    // fourth byte.
    if (shape_.model == ColourModel::Rgb && shape_.bitsPerSample == 8) {
        std::memcpy(rgb, row, 3 * width);
        return;
    }
    const size_t step = static_cast<size_t>(shape_.samplesPerPixel()) * (shape_.bitsPerSample == 16 ? 2 : 1);
    if (shape_.bitsPerSample == 16) {
        for (size_t x = 0; x < width; ++x, row += step, rgb += 3) {
            rgb[0] = sixteenToEight(row);
            rgb[1] = sixteenToEight(row + 2);
            rgb[2] = sixteenToEight(row + 4);
        }
    } else {
        for (size_t x = 0; x < width; ++x, row += step, rgb += 3) std::memcpy(rgb, row, 3);
    }
}

void RowConverter::toBlackAndWhite(const uint8_t* row, uint8_t* bits) const {
    const size_t width = static_cast<size_t>(shape_.width);
    // toGrey uses the scratch row when unpacking; the levels go apart.
    if (levels_.size() < width) levels_.assign(width, 0);
    uint8_t* levels = levels_.data();
    toGrey(row, levels);
    // The loop only sets bits, so the bytes must start at 0; this also leaves the padding bits 0.
    // Pixel 9, if light, sets 0x40 in byte 1.
    std::memset(bits, 0, (width + 7) / 8);
    for (size_t x = 0; x < width; ++x)
        if (levels[x] >= 128) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

void storedRowToGrey(const HostImage& image, int32_t storedRow, uint8_t* grey) {
    // Builds the tables anew for each call; for many rows, one RowConverter kept across them does
    // that work once. The index counts stored rows, whatever bottomUp says.
    RowConverter(image).toGrey(image.storedRow(storedRow), grey);
}

void storedRowToRgb(const HostImage& image, int32_t storedRow, uint8_t* rgb) {
    RowConverter(image).toRgb(image.storedRow(storedRow), rgb);
}

}  // namespace epsfilter
