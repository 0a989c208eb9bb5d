// The command-line host's own image: what it reads from PNG, PNM and TIFF files
// and what the filter's loads deliver, plus its conversion into the 8-bit grey
// rows that the filter's save asks for and into the grey or RGB rows that the
// image writers take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace epsfilter {

enum class ColourModel { Grey, Palette, Rgb, Rgba };

// Rows packed as the file formats pack them: samples of 1, 2 or 4 bits fill a
// byte from its high end, 16-bit samples are stored high byte first.
struct HostImage {
    int32_t width = 0;
    int32_t height = 0;
    ColourModel model = ColourModel::Grey;
    int32_t bitsPerSample = 8;
    std::vector<std::array<uint8_t, 3>> palette;  // red, green, blue; Palette only
    bool bottomUp = false;                         // rows stored last row first
    std::vector<uint8_t> pixels;                   // height rows of rowBytes()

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

// One stored row as 8-bit grey levels, one byte per pixel.
void storedRowToGrey(const HostImage& image, int32_t storedRow, uint8_t* grey);
// One stored row as 8-bit RGB, three bytes per pixel.
void storedRowToRgb(const HostImage& image, int32_t storedRow, uint8_t* rgb);

// True when every pixel has equal red, green and blue, so that a writer may
// store the image as grey without losing anything.
bool looksGrey(const HostImage& image);

}  // namespace epsfilter
