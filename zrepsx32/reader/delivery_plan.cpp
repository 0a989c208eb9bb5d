// The checks on an image's description and the shape of the rows a load
// delivers for it, under the module's one convention for every colour space.
#include "zrepsx32/reader/delivery_plan.h"

#include "zrepsx32/reader/row_converter.h"

#include <cstring>

namespace zreps::wide {

// Decides from an image's description what its delivered rows look like, and builds the palette
// and the descriptive text that go with them. planDelivery checks the description, picks a row
// shape, and derives depth and row sizes from that shape. buildPalette reads the shape back from
// the plan, fills the entries, taking Indexed colours from lookupColour, and applies the transfer
// function last. So a plan must have been accepted before a palette is built from it. Nothing is
// kept between calls: equal descriptions give equal plans.
int32_t buildUntransferredPalette(const ImageDescription& image, const DeliveryPlan& plan, uint8_t* entries) noexcept;

namespace {

// planDelivery tests this before it calls largestIndex, which shifts by the depth; at most 16 bits
// keep that shift well inside 32.
bool isSupportedDepth(int32_t bits) noexcept {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 || bits == 16;
}

// An Indexed image counts as one component, the index, whatever its base has. A value outside the
// enum gives 0, which planDelivery refuses.
int32_t componentsOf(ColourFamily family) noexcept {
    switch (family) {
    case ColourFamily::DeviceGray:
    case ColourFamily::CIEBasedA:
    case ColourFamily::Indexed:
    case ColourFamily::Mask: return 1;
    case ColourFamily::DeviceRGB:
    case ColourFamily::CIEBasedABC: return 3;
    case ColourFamily::DeviceCMYK: return 4;
    }
    return 0;
}

// A one-component Decode of exactly [0 1] (or none) keeps 1-bit grey as it is;
// exactly [1 0] keeps it with every bit flipped. Any other range needs levels.
enum class BitDecode { AsGiven, Inverted, Levels };

// The comparisons are exact on purpose: a Decode of [0 0.5] has to become 8-bit levels, since
// neither copied nor flipped bits can show a half grey. Only the first pair is looked at, which
// suffices for one component.
BitDecode bitDecodeOf(const ImageDescription& image) noexcept {
    if (!image.hasDecode) return BitDecode::AsGiven;
    if (image.decode[0] == 0.0 && image.decode[1] == 1.0) return BitDecode::AsGiven;
    if (image.decode[0] == 1.0 && image.decode[1] == 0.0) return BitDecode::Inverted;
    return BitDecode::Levels;
}

// Decode may run downwards, which puts the largest index at sample 0, so both ends of the sample
// range are compared.
int32_t largestIndex(const ImageDescription& image) noexcept {
    const uint32_t largestCode = (1u << image.bitsPerComponent) - 1;
    const uint16_t first = levelForSample(image, 0, 0);
    const uint16_t last = levelForSample(image, 0, largestCode);
    return first > last ? first : last;
}

// Rounds up to whole bytes: 9 bits take (9 + 7) / 8 = 2. Being 64-bit, it can take a row's size
// before the limit is checked.
int64_t bytesForBits(int64_t bits) noexcept { return (bits + 7) / 8; }

// `used` carries the length from one call to the next. One byte is kept back for the terminator,
// so with a capacity of 4 "None" is cut to "Non", and later pieces add nothing. The capacity must
// be at least 1.
void appendText(char* text, int32_t capacity, int32_t& used, const char* piece) noexcept {
    for (; *piece != '\0' && used + 1 < capacity; ++piece) text[used++] = *piece;
    text[used] = '\0';
}

}  // namespace

const char* colourSpaceName(ColourFamily family) noexcept {
    switch (family) {
    case ColourFamily::DeviceGray: return "DeviceGray";
    case ColourFamily::DeviceRGB: return "DeviceRGB";
    case ColourFamily::DeviceCMYK: return "DeviceCMYK";
    case ColourFamily::Indexed: return "Indexed";
    case ColourFamily::CIEBasedA: return "CIEBasedA";
    case ColourFamily::CIEBasedABC: return "CIEBasedABC";
    case ColourFamily::Mask: return "ImageMask";
    }
    return "unknown";
}

// The order of the checks matters: depth and component count are settled before the Decode is
// evaluated, and the row sizes are computed before they are narrowed to int32. The plan is reset
// first, but a refusal further down can leave some fields filled, so a caller must go by the
// returned code.
int32_t planDelivery(const ImageDescription& image, DeliveryPlan* plan) noexcept {
    *plan = DeliveryPlan{};
    // Stores the pointer and not a copy, so `why` has to be a string literal or something else
    // that lives as long.
    auto refuse = [plan](int32_t code, const char* why) {
        plan->refusal = why;
        return code;
    };
    if (image.width < 1 || image.height < 1) return refuse(FLT_NOT_RECOGNISED, "the image has no samples");
    if (!isSupportedDepth(image.bitsPerComponent))
        return refuse(FLT_NOT_RECOGNISED, "the image's bits per component are not 1, 2, 4, 8, 12 or 16");
    const int32_t components = componentsOf(image.family);
    if (components == 0 || image.components != components)
        return refuse(FLT_NOT_RECOGNISED, "the image's samples do not fit its colour space");

    switch (image.family) {
    case ColourFamily::DeviceGray:
    case ColourFamily::CIEBasedA:
        // One-bit grey stays one bit when its two values are plain black and white in either
        // order. Other ranges need in-between levels and go out as 8-bit grey.
        if (image.bitsPerComponent == 1 && bitDecodeOf(image) != BitDecode::Levels) {
            plan->shape = RowShape::BitsAsGiven;
            plan->invertBits = bitDecodeOf(image) == BitDecode::Inverted;
        } else {
            plan->shape = RowShape::Grey;
        }
        break;
    case ColourFamily::DeviceRGB:
    case ColourFamily::CIEBasedABC: plan->shape = RowShape::Rgb; break;
    case ColourFamily::DeviceCMYK: plan->shape = RowShape::CmykToRgb; break;
    case ColourFamily::Indexed:
        if (image.indexedBase != ColourFamily::DeviceGray && image.indexedBase != ColourFamily::DeviceRGB &&
            image.indexedBase != ColourFamily::DeviceCMYK)
            return refuse(FLT_NOT_RECOGNISED, "an Indexed colour space over another base than DeviceGray, DeviceRGB or DeviceCMYK is not read");
        // The bound also keeps hival + 1, which the palette code computes, from overflowing.
        if (image.hival < 0 || image.hival > 4095)
            return refuse(FLT_NOT_RECOGNISED, "an Indexed colour space's highest index is not 0 to 4095");
        // Decode maps samples to indexes linearly, so the ends of the sample
        // range give the largest index the data can reach: up to 255 it fits a
        // palette image, beyond it the colours are looked up.
        // A masked picture shows white where the mask hides a sample, which a
        // palette of the image's own colours may lack: its colours are looked up.
        plan->shape = largestIndex(image) <= 255 && !image.hasMaskRows && !image.hasMaskColour ? RowShape::PaletteIndex
                                                                                                : RowShape::IndexToRgb;
        break;
    case ColourFamily::Mask:
        if (image.bitsPerComponent != 1) return refuse(FLT_NOT_RECOGNISED, "an image mask has more than 1 bit a sample");
        // Painted samples are delivered black, which is bit 0 of the black and
        // white palette: samples of 1 are flipped when they are the painted ones.
        plan->shape = RowShape::BitsAsGiven;
        plan->invertBits = image.maskPaintsOnes;
        break;
    }

    // Depth follows from the shape alone, so a new RowShape needs a case here and, if it has a
    // palette, one in buildUntransferredPalette.
    switch (plan->shape) {
    case RowShape::BitsAsGiven: plan->bitsPerPixel = 1; break;
    case RowShape::Grey:
    case RowShape::PaletteIndex: plan->bitsPerPixel = 8; break;
    case RowShape::Rgb:
    case RowShape::CmykToRgb:
    case RowShape::IndexToRgb: plan->bitsPerPixel = 24; break;
    }

    // Widened before multiplying: an int32 width times 16 bits times 4 components can pass 32
    // bits.
    const int64_t width = image.width;
    const int64_t bits = image.bitsPerComponent;
    const bool separatePlanes = image.multipleSources && components > 1;
    // Separate planes are padded to whole bytes one by one, so the two layouts differ in size.
    // Three samples a row at 1 bit and 3 components take 1 byte in each of 3 planes, 3 in all, but
    // 9 bits or 2 bytes when interleaved.
    const int64_t planeRow = separatePlanes ? bytesForBits(width * bits) : bytesForBits(width * bits * components);
    const int64_t planes = separatePlanes ? components : 1;
    const int64_t deliveredRow = bytesForBits(width * plan->bitsPerPixel);
    // The row of decoded levels the conversion works in holds two bytes a sample.
    const int64_t levelRow = width * components * 2;
    if (planeRow * planes > kLargestRowBytes || deliveredRow > kLargestRowBytes || levelRow > kLargestRowBytes)
        return refuse(FLT_ERR_FORMAT, "a row of the image takes more than 256 MiB");

    // The limit of 1 << 28 just checked makes the narrowing casts below lossless.
    plan->width = image.width;
    plan->height = image.height;
    plan->planes = static_cast<int32_t>(planes);
    plan->planeRowBytes = static_cast<int32_t>(planeRow);
    plan->sampleRowBytes = static_cast<int32_t>(planeRow * planes);
    plan->deliveredRowBytes = static_cast<int32_t>(deliveredRow);
    // Mask rows come in blocks between the image's rows. A mask 10 samples wide with 3 rows a
    // block takes 2 * 3 = 6 bytes. The returns here set no refusal text, so that pointer stays
    // null.
    if (image.hasMaskRows) {
        if (image.maskWidth < 1 || image.maskRowsPerBlock < 1 || image.rowsPerBlock < 1) return FLT_ERR_FORMAT;
        const int64_t maskBlock = bytesForBits(image.maskWidth) * image.maskRowsPerBlock;
        if (maskBlock > kLargestRowBytes) return FLT_ERR_FORMAT;
        plan->maskBlockBytes = static_cast<int32_t>(maskBlock);
    }
    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
    // 32 bytes instead of 30.
    const int64_t paddedRow = (width * plan->bitsPerPixel + 31) / 32 * 4;
    const int64_t imageSize = paddedRow * image.height;
    // A total too large for int32 is reported as 0 and does not refuse the image.
    plan->imageSize = imageSize <= INT32_MAX ? static_cast<int32_t>(imageSize) : 0;
    return FLT_OK;
}

void describeCompression(const ImageDescription& image, char* text, int32_t capacity) noexcept {
    // Without room for even a terminator the buffer is left untouched.
    if (capacity < 1) return;
    int32_t used = 0;
    text[0] = '\0';
    // The evaluator's field may lack its terminator; never read past it.
    char filters[sizeof image.filters + 1];
    std::memcpy(filters, image.filters, sizeof image.filters);
    filters[sizeof image.filters] = '\0';
    appendText(text, capacity, used, filters[0] != '\0' ? filters : "None");
    appendText(text, capacity, used, "; ");
    appendText(text, capacity, used, colourSpaceName(image.family));
    appendText(text, capacity, used, "; ");
    char number[12];
    int32_t digits = 0;
    char reversed[12];
    uint32_t value = image.bitsPerComponent > 0 ? static_cast<uint32_t>(image.bitsPerComponent) : 0;
    // Digits come out last first, 16 as '6' then '1', and are turned round below. The do loop runs
    // at least once, so 0 is written as "0".
    do {
        reversed[digits++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && digits < 11);
    for (int32_t i = 0; i < digits; ++i) number[i] = reversed[digits - 1 - i];
    number[digits] = '\0';
    appendText(text, capacity, used, number);
    appendText(text, capacity, used, " bits per component");
}

void lookupColour(const ImageDescription& image, int32_t index, uint8_t* rgb) noexcept {
    const int32_t baseComponents = image.indexedBase == ColourFamily::DeviceCMYK  ? 4
                                   : image.indexedBase == ColourFamily::DeviceRGB ? 3
                                                                                  : 1;
    // Bytes beyond the table's end stay 0, which shows black over a grey or RGB base but white
    // over CMYK, where 0 means no ink.
    uint8_t values[4] = {0, 0, 0, 0};
    // Entries lie one after another: index 5 over a CMYK base starts at byte 20. The index must
    // not be negative, as only the upper end is checked below.
    const int64_t first = int64_t{index} * baseComponents;
    for (int32_t c = 0; c < baseComponents; ++c) {
        const int64_t at = first + c;
        if (image.lookup != nullptr && at < image.lookupLength) values[c] = image.lookup[at];
    }
    switch (baseComponents) {
    case 1: rgb[0] = rgb[1] = rgb[2] = values[0]; break;
    case 3:
        rgb[0] = values[0];
        rgb[1] = values[1];
        rgb[2] = values[2];
        break;
    default:
        for (int32_t c = 0; c < 3; ++c) {
            // The sum is capped before subtracting: 100 and 50 give 255 - 150 = 105, while 200 and
            // 100 give 0 instead of wrapping round.
            const int32_t sum = values[c] + values[3];
            rgb[c] = static_cast<uint8_t>(255 - (sum < 255 ? sum : 255));
        }
        break;
    }
}

// The transfer runs over finished red, green and blue entries, after lookup and CMYK conversion,
// and one table serves the three of them. The number of colours does not change.
int32_t buildPalette(const ImageDescription& image, const DeliveryPlan& plan, uint8_t* entries) noexcept {
    const int32_t colours = buildUntransferredPalette(image, plan, entries);
    if (!image.hasTransfer) return colours;
    // The colours the image paints show through the transfer function; an
    // imagemask's white is the page's, which it does not paint.
    const int32_t painted = image.family == ColourFamily::Mask ? 1 : colours;
    // The fourth byte of an entry is reserved and stays 0, so it is kept out of the transfer.
    for (int32_t at = 0; at < painted * 4; ++at)
        if (at % 4 != 3) entries[at] = image.transfer[entries[at]];
    return colours;
}

int32_t buildUntransferredPalette(const ImageDescription& image, const DeliveryPlan& plan, uint8_t* entries) noexcept {
    // Clearing the whole table makes entries past the colours used black, and sets the reserved
    // bytes that the cases below do not write.
    std::memset(entries, 0, 256 * 4);
    switch (plan.shape) {
    case RowShape::BitsAsGiven:
        // Entry 0 is already black from the clearing; bytes 4 to 6 make entry 1 white.
        entries[4] = entries[5] = entries[6] = 255;
        return 2;
    case RowShape::Grey:
        for (int32_t level = 0; level < 256; ++level)
            entries[level * 4] = entries[level * 4 + 1] = entries[level * 4 + 2] = static_cast<uint8_t>(level);
        return 256;
    case RowShape::PaletteIndex:
        for (int32_t index = 0; index <= image.hival && index < 256; ++index) {
            uint8_t rgb[3];
            lookupColour(image, index, rgb);
            // lookupColour gives red first, while the entries hold blue first, hence the reversed
            // order.
            entries[index * 4 + 0] = rgb[2];
            entries[index * 4 + 1] = rgb[1];
            entries[index * 4 + 2] = rgb[0];
        }
        // hival is the highest index and not a count, so 15 means 16 colours.
        return image.hival < 256 ? image.hival + 1 : 256;
    default: return 0;
    }
}

}  // namespace zreps::wide
