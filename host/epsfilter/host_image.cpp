// Conversion of the host's images between their stored layouts and 8-bit grey
// or RGB rows.
#include "host/epsfilter/host_image.h"

namespace epsfilter {

namespace {

// The sample at index i of a row of samples of the given width in bits.
uint32_t sampleAt(const uint8_t* row, size_t i, int32_t bits) {
    switch (bits) {
    // Bit samples count down from the byte's high end: sample 10 of a 1-bit row is in byte 1,
    // shifted down by 7 - 2 = 5.
    case 1: return (row[i / 8] >> (7 - i % 8)) & 1u;
    // Four samples share a byte, so sample 5 is in byte 1 and moves down by 6 - 2 = 4 bits.
    case 2: return (row[i / 4] >> (6 - 2 * (i % 4))) & 3u;
    case 4: return (row[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15u;
    case 8: return row[i];
    case 16: return static_cast<uint32_t>(row[2 * i]) << 8 | row[2 * i + 1];
    default: return 0;
    }
}

// A sample scaled to 8 bits, so that the largest value is white.
uint8_t toEightBits(uint32_t sample, int32_t bits) {
    switch (bits) {
    case 1: return sample != 0 ? 255 : 0;
    // The factors 85 and 17 are 255 / 3 and 255 / 15, so the largest 2-bit and 4-bit samples land
    // exactly on 255.
    case 2: return static_cast<uint8_t>(sample * 85);
    case 4: return static_cast<uint8_t>(sample * 17);
    case 8: return static_cast<uint8_t>(sample);
    // Adding half the divisor rounds to nearest: 128 gives 0 and 129 gives 1. The largest sum,
    // 65535 * 255 + 32767, still fits in 32 bits.
    case 16: return static_cast<uint8_t>((sample * 255 + 32767) / 65535);
    default: return 0;
    }
}

// The colour of pixel x of a stored row, in 8-bit RGB.
std::array<uint8_t, 3> colourAt(const HostImage& image, const uint8_t* row, int32_t x) {
    const int32_t bits = image.bitsPerSample;
    switch (image.model) {
    case ColourModel::Grey: {
        uint8_t level = toEightBits(sampleAt(row, static_cast<size_t>(x), bits), bits);
        return {level, level, level};
    }
    case ColourModel::Palette: {
        // A palette sample is an index, so it is used as stored and must not be scaled to 8 bits
        // first.
        uint32_t index = sampleAt(row, static_cast<size_t>(x), bits);
        // An index beyond the palette shows as black, as a missing entry would.
        if (index >= image.palette.size()) return {0, 0, 0};
        return image.palette[index];
    }
    case ColourModel::Rgb:
    case ColourModel::Rgba: {
        // Samples are interleaved, so pixel 2 of an Rgba row starts at sample 8. The fourth sample
        // of Rgba is stepped over and has no effect on the colour.
        const size_t first = static_cast<size_t>(x) * static_cast<size_t>(image.samplesPerPixel());
        return {toEightBits(sampleAt(row, first, bits), bits), toEightBits(sampleAt(row, first + 1, bits), bits),
                toEightBits(sampleAt(row, first + 2, bits), bits)};
    }
    }
    return {0, 0, 0};
}

}  // namespace

int32_t HostImage::samplesPerPixel() const {
    switch (model) {
    case ColourModel::Grey:
    case ColourModel::Palette: return 1;
    case ColourModel::Rgb: return 3;
    case ColourModel::Rgba: return 4;
    }
    return 1;
}

size_t HostImage::rowBytes() const {
    // A negative width counts as zero, since converting it to unsigned directly would give a huge
    // row. The product is formed in 64 bits before the rounding up to whole bytes: 10 pixels of 1
    // bit give (10 + 7) / 8 = 2 bytes.
    const uint64_t bits = static_cast<uint64_t>(width < 0 ? 0 : width) * static_cast<uint64_t>(samplesPerPixel()) *
                          static_cast<uint64_t>(bitsPerSample);
    return static_cast<size_t>((bits + 7) / 8);
}

const uint8_t* HostImage::displayRow(int32_t row) const {
    // With height 5 and bottomUp set, the top row 0 is stored row 4. The row is not range-checked,
    // so the caller keeps it between 0 and height - 1.
    return storedRow(bottomUp ? height - 1 - row : row);
}

bool checkShape(const HostImage& image, size_t maxBytes, std::string& why) {
    if (image.width <= 0 || image.height <= 0) {
        why = "the image has no pixels";
        return false;
    }
    const int32_t bits = image.bitsPerSample;
    bool depthOk = false;
    // Colour samples must fill whole bytes, while Grey and Palette may pack several into one. A
    // palette index has at most 8 bits.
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
    // Only the size that the shape calls for is tested. The pixels vector is not looked at, so a
    // reader can check a shape before it holds any rows.
    const uint64_t bytes = static_cast<uint64_t>(image.rowBytes()) * static_cast<uint64_t>(image.height);
    if (bytes > maxBytes) {
        why = "the image is too large (" + std::to_string(image.width) + " x " + std::to_string(image.height) + ")";
        return false;
    }
    return true;
}

uint8_t luma(uint8_t red, uint8_t green, uint8_t blue) {
    // The weights add up to 1000 and the 500 rounds, so a grey level v gives (1000 * v + 500) /
    // 1000 = v. Pure red 255 gives 76745 / 1000 = 76.
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

void storedRowToGrey(const HostImage& image, int32_t storedRow, uint8_t* grey) {
    // The index counts rows as they are stored, so row 0 of a bottomUp image is its bottom line.
    const uint8_t* row = image.storedRow(storedRow);
    for (int32_t x = 0; x < image.width; ++x) {
        const auto colour = colourAt(image, row, x);
        grey[x] = luma(colour[0], colour[1], colour[2]);
    }
}

void storedRowToRgb(const HostImage& image, int32_t storedRow, uint8_t* rgb) {
    const uint8_t* row = image.storedRow(storedRow);
    for (int32_t x = 0; x < image.width; ++x) {
        const auto colour = colourAt(image, row, x);
        rgb[3 * x] = colour[0];
        rgb[3 * x + 1] = colour[1];
        rgb[3 * x + 2] = colour[2];
    }
}

bool looksGrey(const HostImage& image) {
    if (image.model == ColourModel::Grey) return true;
    if (image.model != ColourModel::Palette) return false;
    // The palette is judged, not the pixels: one coloured entry makes the answer false even if no
    // pixel uses it. An empty palette passes, as its pixels all show black. Likewise an Rgb image
    // is never called grey, whatever its pixels hold.
    for (const auto& entry : image.palette)
        if (entry[0] != entry[1] || entry[1] != entry[2]) return false;
    return true;
}

}  // namespace epsfilter
