// How an image the program paints becomes the host's bitmap: the checks on
// its description, the depth and palette of the rows a load delivers, and the
// words fltInfo reports. Pure functions of the ImageDescription, shared by
// the identification and the load so that both always agree.
#pragma once

#include "frame/filter_abi.h"
#include "zrepsx32/language/image_sink.h"

#include <cstdint>

namespace zreps::wide {

// What a delivered row is built from.
enum class RowShape : int32_t {
    BitsAsGiven,   // 1-bit data copied, or inverted bit by bit (grey with Decode [0 1]/[1 0], imagemask)
    Grey,          // one 8-bit level a pixel, grey palette
    Rgb,           // R, G, B a pixel from three components
    CmykToRgb,     // R, G, B a pixel from four components by 255 - min(255, C + K)
    PaletteIndex,  // one 8-bit index a pixel into the image's own palette
    IndexToRgb     // an index the data may take beyond 255, looked up to R, G, B
};

// The most bytes one row of samples or of delivered pixels may take; a wider
// image is refused before anything is allocated for it.
constexpr int64_t kLargestRowBytes = int64_t{1} << 28;

// The most the delivered rows of a picture shown turned a quarter may take in
// memory at once. Such a picture's rows are its grid's columns: none is
// complete before the last grid row is in. One of up to this size is held
// whole and given out after one pass over the program; a larger one is given
// out a band of rows of at most this size at a time, each band in a pass of
// its own over the whole program.
constexpr int64_t kTurnedBandBytes = int64_t{8} << 20;

struct DeliveryPlan {
    RowShape shape = RowShape::Grey;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 8;       // of delivered rows: 1, 8 or 24
    int32_t deliveredRowBytes = 0;  // bytes of a delivered row, unpadded
    int32_t planes = 1;             // separate data sources (1, or components with MultipleDataSources)
    int32_t planeRowBytes = 0;      // bytes of one row of one plane's samples
    int32_t sampleRowBytes = 0;     // bytes of one row of all samples (the sum over the planes)
    bool invertBits = false;        // BitsAsGiven: flip every sample bit
    int32_t imageSize = 0;          // rows padded to 4 bytes times height; 0 when it does not fit in int32
    const char* refusal = nullptr;  // why planDelivery refused the image, for people
    int32_t maskBlockBytes = 0;     // a block of mask rows in the data (hasMaskRows), or 0
};

// Checks the description and works out what a load delivers for it.
// FLT_OK and *plan filled; FLT_NOT_RECOGNISED for a colour model the reader
// does not deliver; FLT_ERR_FORMAT for an inconsistent or oversized description.
int32_t planDelivery(const ImageDescription& image, DeliveryPlan* plan) noexcept;

// Writes "<filters>; <colour space>; <n> bits per component" into text (capacity
// bytes, always terminated, cut if it must be).
void describeCompression(const ImageDescription& image, char* text, int32_t capacity) noexcept;

// PostScript's name of the image's colour space ("ImageMask" for imagemask).
const char* colourSpaceName(ColourFamily family) noexcept;

// Fills 4-byte palette entries (blue, green, red, 0) for the plan and returns
// how many: 2 for BitsAsGiven (black, white), 256 for Grey, hival + 1 (at
// most 256) for PaletteIndex, 0 for the others. entries holds 256 entries.
int32_t buildPalette(const ImageDescription& image, const DeliveryPlan& plan, uint8_t* entries) noexcept;

// The base colour of lookup entry `index` as R, G, B (missing bytes are 0; a
// CMYK base converted by the same rule as CMYK samples).
void lookupColour(const ImageDescription& image, int32_t index, uint8_t* rgb) noexcept;

}  // namespace zreps::wide
