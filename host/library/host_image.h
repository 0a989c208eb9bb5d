// The command-line host's own image: the shape of what it reads from PNG, PNM
// and TIFF files and of what the filter's loads deliver, rows held whole only
// where a format forces it, and the conversion of stored rows into the 8-bit
// grey, RGB or black-and-white rows that saves and image writers take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace epsfilter {

enum class ColourModel { Grey, Palette, Rgb, Rgba };

// Rows packed as the file formats pack them: samples of 1, 2 or 4 bits fill a
// byte from its high end, 16-bit samples are stored high byte first. A shape
// alone leaves `pixels` empty; a held image has height rows of rowBytes().
struct HostImage {
    int32_t width = 0;
    int32_t height = 0;
    ColourModel model = ColourModel::Grey;
    int32_t bitsPerSample = 8;
    std::vector<std::array<uint8_t, 3>> palette;  // red, green, blue; Palette only
    bool bottomUp = false;                         // rows stored last row first
    std::vector<uint8_t> pixels;

    int32_t samplesPerPixel() const;
    size_t rowBytes() const;
    // The stored row that shows as row `displayRow` counted from the top.
    const uint8_t* displayRow(int32_t displayRow) const;
    const uint8_t* storedRow(int32_t storedRow) const { return pixels.data() + rowBytes() * static_cast<size_t>(storedRow); }
};

// Whether the sizes and depth make a consistent image of at most maxBytes of
// pixel data; `why` says what is wrong otherwise.
bool checkShape(const HostImage& image, size_t maxBytes, std::string& why);

// The Rec. 601 luma of an 8-bit colour, rounded: exact for greys.
uint8_t luma(uint8_t red, uint8_t green, uint8_t blue);

// True when every pixel has equal red, green and blue, so that a writer may
// store the image as grey without losing anything.
bool looksGrey(const HostImage& image);

// Turns stored rows of one shape into 8-bit rows. Samples of at most 8 bits
// go through tables built once for the shape (8-bit grey is a copy); only
// 16-bit samples are computed pixel by pixel.
class RowConverter {
public:
    explicit RowConverter(const HostImage& shape);

    // width bytes of grey levels.
    void toGrey(const uint8_t* row, uint8_t* grey) const;
    // 3 * width bytes of red, green, blue.
    void toRgb(const uint8_t* row, uint8_t* rgb) const;
    // (width + 7) / 8 bytes, first pixel in the high bit, 0 for black: the
    // pixels darker than mid-grey (128) are black.
    void toBlackAndWhite(const uint8_t* row, uint8_t* bits) const;
    // True when stored rows already are 8-bit grey levels (8-bit grey, or a
    // palette of the 256 greys in order), so that they need no conversion.
    bool rowsAreGrey() const { return identityGrey_; }

private:
    // Unpacks samples of fewer than 8 bits into one byte each.
    void unpack(const uint8_t* row, uint8_t* samples, size_t count) const;
    // A tabled row's samples as one byte each, the indexes into the tables:
    // the row itself from 8 bits up, else unpacked into scratch_.
    const uint8_t* tableIndexes(const uint8_t* row) const;

    HostImage shape_;  // without pixels
    std::array<uint8_t, 256> grey_{};
    std::array<std::array<uint8_t, 3>, 256> colour_{};
    bool tabled_ = false;
    bool identityGrey_ = false;  // one sample a pixel, at most 8 bits: through the tables
    mutable std::vector<uint8_t> scratch_;
    mutable std::vector<uint8_t> levels_;
};

// One stored row of a held image as 8-bit grey levels or RGB.
void storedRowToGrey(const HostImage& image, int32_t storedRow, uint8_t* grey);
void storedRowToRgb(const HostImage& image, int32_t storedRow, uint8_t* rgb);

}  // namespace epsfilter
