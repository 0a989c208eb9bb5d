// The reader's sinks driven directly with image descriptions and sample bytes,
// as the evaluator drives them: every depth and colour space against rows
// written out by hand, chunked and planar arrival, the bitmap and palette the
// host gets, and every failure path of the load's set-up.
#include "zrepsx32/reader/row_delivery_sink.h"

#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the host and is passed to captureRow as its context. The callback is not told how
// long a row is, so rowBytes must be set before the first row arrives. Row indexes start at 0, so
// the default failAtRow of -1 refuses none.
struct Captured {
    std::vector<Bytes> rows;
    std::vector<int32_t> flags;
    std::vector<int32_t> indexes;
    int32_t rowBytes = 0;
    int32_t failAtRow = -1;  // the host refuses this row with FLT_ERR_WRITE
};

int32_t FLT_CALL captureRow(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t flags,
                            int32_t index, int32_t count, FltUserWord user) {
    auto* captured = reinterpret_cast<Captured*>(context);
    // The user word is tested before captured is dereferenced. A request made without a Captured
    // has user word 0, so it gets this error and the null context is not read.
    if (user != 0x77 || count != 1) return FLT_ERR_FORMAT;
    captured->rows.emplace_back(row, row + captured->rowBytes);
    captured->flags.push_back(flags);
    captured->indexes.push_back(index);
    // The row is recorded before it is refused, so a refused row still counts in rows, flags and
    // indexes.
    return index == captured->failAtRow ? FLT_ERR_WRITE : FLT_OK;
}

// A load request whose rows go to `captured`; with none, every row is refused.
LoadRequest requestInto(BitmapDescriptor* bitmap, Captured* captured = nullptr) {
    LoadRequest request;
    // Fields not set below stay zero, so the sink sees no leftover stack contents in the request.
    std::memset(&request, 0, sizeof request);
    request.bitmap = bitmap;
    request.rowSink = &captureRow;
    request.rowSinkContext = reinterpret_cast<FltUserWord>(captured);
    request.rowSinkUser = captured != nullptr ? 0x77 : 0;
    return request;
}

// Builds the plainest image of a family: no Decode array, one data source, top row first. The
// helpers below take such a description by value, change one aspect and return it, so calls can be
// nested.
ImageDescription describe(ColourFamily family, int32_t width, int32_t height, int32_t bits) {
    ImageDescription image;
    image.family = family;
    image.width = width;
    image.height = height;
    image.bitsPerComponent = bits;
    // An Indexed or Mask image carries one value a pixel, an index or a bit, so it falls to 1
    // together with the grey families.
    image.components = family == ColourFamily::DeviceRGB || family == ColourFamily::CIEBasedABC ? 3
                       : family == ColourFamily::DeviceCMYK                                     ? 4
                                                                                                : 1;
    // The matrix maps the unit square to the samples. With height 2, y = 1 goes to row 0 and y = 0
    // to row 2, so the first row of data is the top of the picture.
    image.matrix[0] = width;
    image.matrix[3] = -height;
    image.matrix[5] = height;
    return image;
}

// What one load left behind. deliver() releases the bitmap's palette before it returns, so tests
// must look at the copied palette bytes and not at bitmap.paletteHandle.
struct Delivery {
    int32_t beginResult = 0;
    int32_t lastResult = 0;
    Captured captured;
    BitmapDescriptor bitmap{};
    Bytes palette;
    FileInfo info{};
};

// Identifies the image, then loads it, handing plane p's bytes `chunk` bytes at
// a time; the planes take turns unless planeAfterPlane, when each plane is
// given whole before the next.
Delivery deliver(const ImageDescription& image, const std::vector<Bytes>& planes, int32_t chunk,
                 bool planeAfterPlane = false, BitmapDescriptor bitmap = {}) {
    Delivery delivery;
    PictureSurvey identifying;
    EXPECT_EQ(identifying.beginImage(image), FLT_OK);
    // The survey gathers images into runs, and the end of the program closes the run this one
    // image makes. The status passed in becomes FLT_OK once a picture was found, and only then are
    // the plan and file info read.
    EXPECT_EQ(identifying.programEnded(FLT_NOT_RECOGNISED), FLT_OK);
    delivery.info = testing::filledFileInfo();
    identifying.fillFileInfo(&delivery.info);
    // Takes the length of a delivered row from the plan, without padding: 10 pixels at 1 bit are 2
    // bytes, and 2 pixels at 24 bits are 6.
    delivery.captured.rowBytes = identifying.plan().deliveredRowBytes;

    delivery.bitmap = bitmap;
    LoadRequest request = requestInto(&delivery.bitmap, &delivery.captured);
    {
        // The inner block destroys the sink before the palette is read and released, and before
        // delivery, which the request points into, is returned.
        RowDeliverySink sink(&request, delivery.info);
        delivery.beginResult = sink.beginImage(image);
        if (delivery.beginResult == FLT_OK) {
            std::vector<size_t> offsets(planes.size(), 0);
            int32_t result = FLT_OK;
            bool more = true;
            // Stops at the first result other than FLT_OK, which includes kSinkDone, so lastResult
            // tells whether the sink finished or merely ran out of data.
            while (result == FLT_OK && more) {
                more = false;
                for (size_t p = 0; p < planes.size() && result == FLT_OK; ++p) {
                    // With planes of 4 bytes and chunk 3, taking turns gives 3 bytes to each plane
                    // and then 1 byte to each. With planeAfterPlane the break is skipped and plane
                    // 0 gets its 3 and 1 before plane 1 gets anything.
                    while (result == FLT_OK && offsets[p] < planes[p].size()) {
                        const size_t left = planes[p].size() - offsets[p];
                        const auto count = static_cast<int32_t>(left < size_t(chunk) ? left : size_t(chunk));
                        result = sink.takeSamples(static_cast<int32_t>(p), planes[p].data() + offsets[p], count);
                        offsets[p] += static_cast<size_t>(count);
                        if (!planeAfterPlane) break;
                    }
                    // Another round is needed while some plane has bytes left. Planes may differ
                    // in length, and one that is used up is simply passed over.
                    if (offsets[p] < planes[p].size()) more = true;
                }
            }
            delivery.lastResult = result;
        }
    }
    if (delivery.bitmap.paletteHandle != 0) {
        // The first call, with no buffer, only asks for the number of entries. The second fills
        // the buffer sized from it, at 4 bytes an entry.
        const int32_t count = zrPaletteEntries(delivery.bitmap.paletteHandle, nullptr, 0);
        delivery.palette.resize(static_cast<size_t>(count) * 4);
        zrPaletteEntries(delivery.bitmap.paletteHandle, delivery.palette.data(), count);
        // The palette outlives the sink, so whoever owns the bitmap has to release it. Without
        // this call the tests' leakedPalettes() checks would fail.
        zrReleasePalette(delivery.bitmap.paletteHandle);
    }
    return delivery;
}

// Entry n is the grey of level n, so an 8-bit row can hold levels directly as its indexes.
Bytes greyPalette() {
    Bytes palette;
    for (int level = 0; level < 256; ++level) palette.insert(palette.end(), {uint8_t(level), uint8_t(level), uint8_t(level), 0});
    return palette;
}

// Index 0 is black and index 1 white, in the palette's 4-byte entries. A 1-bit row therefore uses
// a clear bit for black, and for the painted pixels of a mask.
const Bytes kBlackWhite = {0, 0, 0, 0, 255, 255, 255, 0};

// One image with the outcome it must have. planes holds a single element when the samples come
// interleaved from one source, and one element a component when the image has multipleSources.
struct RowCase {
    const char* name;
    ImageDescription image;
    std::vector<Bytes> planes;  // the data as the program yields it
    int32_t bitsPerPixel;
    std::vector<Bytes> rows;    // the rows the host must get, top to bottom as stored
    Bytes palette;              // blue, green, red, 0 entries; empty for none
    const char* compression;
};

// The values are a low and high pair for each component, so the list must not be longer than
// image.decode. {1, 0} inverts a grey image. For an Indexed image the pair is in index units, as
// in {255, 0}.
ImageDescription withDecode(ImageDescription image, std::initializer_list<double> decode) {
    image.hasDecode = true;
    int i = 0;
    for (double value : decode) image.decode[i++] = value;
    return image;
}

// hival is the highest index and not the number of entries, so hival 2 means three colours. The
// lookup may be shorter than hival calls for, and lookupLength says how much of it there is.
ImageDescription indexed(ColourFamily base, int32_t width, int32_t height, int32_t bits, int32_t hival,
                         const Bytes& lookup) {
    ImageDescription image = describe(ColourFamily::Indexed, width, height, bits);
    image.indexedBase = base;
    image.hival = hival;
    static std::vector<Bytes> keep;  // the lookup must outlive the case table
    // When keep grows it moves the vectors inside it, which leaves their bytes where they were.
    // Pointers handed out by earlier calls therefore stay valid.
    keep.push_back(lookup);
    image.lookup = keep.back().data();
    image.lookupLength = static_cast<int32_t>(keep.back().size());
    return image;
}

// Painted pixels are delivered as 0, black. With paintsOnes false the data passes unchanged, while
// with true 0xA5 0x80 becomes 0x5A 0x00: nine pixels are inverted and the seven spare bits stay
// clear.
ImageDescription mask(int32_t width, int32_t height, bool paintsOnes) {
    ImageDescription image = describe(ColourFamily::Mask, width, height, 1);
    image.maskPaintsOnes = paintsOnes;
    return image;
}

// Sets only the flag, so the caller has to supply one byte vector for each component.
ImageDescription planar(ImageDescription image) {
    image.multipleSources = true;
    return image;
}

// With this matrix y = 0 maps to row 0, so the first row of data is the bottom of the picture. The
// rows are still delivered in arrival order, and the bitmap's viewPerspective becomes 2 instead of
// 0.
ImageDescription bottomUp(ImageDescription image) {
    image.matrix[3] = image.height;
    image.matrix[5] = 0;
    return image;
}

// The filter names open the compression text the survey reports. Cases that do not use this helper
// expect "None" there.
ImageDescription filtered(ImageDescription image, const char* filters) {
    std::strncpy(image.filters, filters, sizeof image.filters - 1);
    return image;
}

// Has 301 RGB entries, all black but two. Entry 7 is reachable with 8 bits. Entry 300 is not
// unless a Decode array stretches the index, so its colour shows whether indexes above 255
// survive.
Bytes largeIndexLookup() {
    Bytes lookup(301 * 3, 0);
    lookup[300 * 3] = 10;
    lookup[300 * 3 + 1] = 20;
    lookup[300 * 3 + 2] = 30;
    lookup[7 * 3 + 2] = 99;
    return lookup;
}

// The first 256 entries of largeIndexLookup() as a palette.
Bytes largeIndexPalette() {
    Bytes palette(256 * 4, 0);
    // A palette entry starts with blue, so the lookup's third byte for entry 7 lands at offset 0.
    // Entry 300 has no place in 256 entries.
    palette[7 * 4] = 99;
    return palette;
}

// The expected bytes are worked out by hand. CMYK 100, 0, 50, 200 gives red 255 - 100 - 200, held
// at 0, then green 255 - 0 - 200 = 55 and blue 255 - 50 - 200 = 5. An index above hival is held to
// it: with hival 2, index 9 becomes 2. Palette entries past the end of a short lookup are black.
std::vector<RowCase> rowCases() {
    using F = ColourFamily;
    // Levels are scaled to 0 to 255 and rounded, so 4-bit 7 is 7 * 17 = 119. Each row of data
    // starts on a byte: 10 pixels at 1 bit take 2 bytes, and 0xFF in the second is delivered as
    // 0xC0 because its six spare bits are cleared. With 8-bit data and Decode {0, 510}, sample 150
    // means index 300, which needs 24-bit rows because a palette index stops at 255.
    return {
        {"grey1_stays_one_bit", describe(F::DeviceGray, 10, 2, 1), {{0xA5, 0xFF, 0x0F, 0x3F}}, 1,
         {{0xA5, 0xC0}, {0x0F, 0x00}}, kBlackWhite, "None; DeviceGray; 1 bits per component"},
        {"grey1_decode_inverted", withDecode(describe(F::DeviceGray, 8, 1, 1), {1, 0}), {{0xA5}}, 1, {{0x5A}},
         kBlackWhite, "None; DeviceGray; 1 bits per component"},
        {"grey1_decode_half_range_to_levels", withDecode(describe(F::DeviceGray, 3, 1, 1), {0, 0.5}), {{0xA0}}, 8,
         {{128, 0, 128}}, greyPalette(), "None; DeviceGray; 1 bits per component"},
        {"grey2_scaled", describe(F::DeviceGray, 5, 1, 2), {{0x1B, 0xC0}}, 8, {{0, 85, 170, 255, 255}},
         greyPalette(), "None; DeviceGray; 2 bits per component"},
        {"grey4_scaled", describe(F::DeviceGray, 3, 2, 4), {{0x0F, 0x70, 0x8E, 0x10}}, 8,
         {{0, 255, 119}, {136, 238, 17}}, greyPalette(), "None; DeviceGray; 4 bits per component"},
        {"grey8_as_given", filtered(describe(F::DeviceGray, 3, 2, 8), "ASCIIHex"), {{1, 2, 3, 250, 251, 252}}, 8,
         {{1, 2, 3}, {250, 251, 252}}, greyPalette(), "ASCIIHex; DeviceGray; 8 bits per component"},
        {"grey8_decode_inverted", withDecode(describe(F::DeviceGray, 3, 1, 8), {1, 0}), {{0, 1, 200}}, 8,
         {{255, 254, 55}}, greyPalette(), "None; DeviceGray; 8 bits per component"},
        {"grey8_decode_partial", withDecode(describe(F::DeviceGray, 3, 1, 8), {0.2, 0.6}), {{0, 255, 128}}, 8,
         {{51, 153, 102}}, greyPalette(), "None; DeviceGray; 8 bits per component"},
        // 12 bits: 0x000 0xFFF 0x800 | 0x123; 0x800 is 2048 * 255 / 4095 = 127.53.
        {"grey12_scaled", describe(F::DeviceGray, 3, 1, 12), {{0x00, 0x0F, 0xFF, 0x80, 0x00}}, 8, {{0, 255, 128}},
         greyPalette(), "None; DeviceGray; 12 bits per component"},
        {"grey16_scaled", describe(F::DeviceGray, 4, 1, 16), {{0x00, 0x00, 0xFF, 0xFF, 0x64, 0x64, 0x80, 0x00}}, 8,
         {{0, 255, 100, 128}}, greyPalette(), "None; DeviceGray; 16 bits per component"},
        {"cie_a_as_grey", describe(F::CIEBasedA, 2, 1, 8), {{7, 9}}, 8, {{7, 9}}, greyPalette(),
         "None; CIEBasedA; 8 bits per component"},
        {"rgb8_as_given", filtered(describe(F::DeviceRGB, 2, 1, 8), "ASCII85 Flate"), {{1, 2, 3, 4, 5, 6}}, 24,
         {{1, 2, 3, 4, 5, 6}}, {}, "ASCII85 Flate; DeviceRGB; 8 bits per component"},
        {"rgb4_scaled", describe(F::DeviceRGB, 2, 1, 4), {{0x0F, 0x12, 0x34}}, 24, {{0, 255, 17, 34, 51, 68}}, {},
         "None; DeviceRGB; 4 bits per component"},
        {"rgb16_decode_inverted_red", withDecode(describe(F::DeviceRGB, 1, 1, 16), {1, 0, 0, 1, 0, 1}),
         {{0x00, 0x00, 0x01, 0x01, 0xFF, 0xFF}}, 24, {{255, 1, 255}}, {}, "None; DeviceRGB; 16 bits per component"},
        {"cie_abc_as_rgb", describe(F::CIEBasedABC, 1, 1, 8), {{9, 8, 7}}, 24, {{9, 8, 7}}, {},
         "None; CIEBasedABC; 8 bits per component"},
        {"cmyk8_by_the_rule", describe(F::DeviceCMYK, 2, 1, 8), {{100, 0, 50, 200, 0, 0, 0, 0}}, 24,
         {{0, 55, 5, 255, 255, 255}}, {}, "None; DeviceCMYK; 8 bits per component"},
        {"cmyk1_scaled", describe(F::DeviceCMYK, 2, 1, 1), {{0x81}}, 24, {{0, 255, 255, 0, 0, 0}}, {},
         "None; DeviceCMYK; 1 bits per component"},
        {"indexed_rgb_palette", indexed(F::DeviceRGB, 4, 1, 8, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255}), {{0, 1, 2, 9}},
         8, {{0, 1, 2, 2}}, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}, "None; Indexed; 8 bits per component"},
        {"indexed_grey_short_lookup", indexed(F::DeviceGray, 4, 1, 2, 3, {10, 20}), {{0x1B}}, 8, {{0, 1, 2, 3}},
         {10, 10, 10, 0, 20, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "None; Indexed; 2 bits per component"},
        {"indexed_cmyk_palette_by_the_rule", indexed(F::DeviceCMYK, 2, 1, 1, 1, {0, 0, 0, 0, 100, 0, 50, 200}),
         {{0x40}}, 8, {{0, 1}}, {255, 255, 255, 0, 5, 55, 0, 0}, "None; Indexed; 1 bits per component"},
        {"indexed_decode_inverted", withDecode(indexed(F::DeviceGray, 2, 1, 8, 255, Bytes(256, 1)), {255, 0}),
         {{0, 5}}, 8, {{255, 250}}, Bytes(), "None; Indexed; 8 bits per component"},
        {"indexed8_many_entries_stays_a_palette", indexed(F::DeviceRGB, 2, 1, 8, 300, largeIndexLookup()),
         {{0, 7}}, 8, {{0, 7}}, largeIndexPalette(), "None; Indexed; 8 bits per component"},
        {"indexed8_decode_beyond_255_to_rgb",
         withDecode(indexed(F::DeviceRGB, 3, 1, 8, 300, largeIndexLookup()), {0, 510}), {{0, 150, 200}}, 24,
         {{0, 0, 0, 10, 20, 30, 10, 20, 30}}, {}, "None; Indexed; 8 bits per component"},
        {"indexed12_many_entries_to_rgb", indexed(F::DeviceRGB, 3, 1, 12, 300, largeIndexLookup()),
         {{0x12, 0xC0, 0x07, 0xFF, 0xF0}}, 24, {{10, 20, 30, 0, 0, 99, 10, 20, 30}}, {},
         "None; Indexed; 12 bits per component"},
        {"mask_paints_zeros", mask(9, 1, false), {{0xA5, 0x80}}, 1, {{0xA5, 0x80}}, kBlackWhite,
         "None; ImageMask; 1 bits per component"},
        {"mask_paints_ones", mask(9, 1, true), {{0xA5, 0x80}}, 1, {{0x5A, 0x00}}, kBlackWhite,
         "None; ImageMask; 1 bits per component"},
        {"bottom_up_rows_in_arrival_order", bottomUp(describe(F::DeviceGray, 2, 3, 8)), {{1, 2, 3, 4, 5, 6}}, 8,
         {{1, 2}, {3, 4}, {5, 6}}, greyPalette(), "None; DeviceGray; 8 bits per component"},
        {"planar_rgb_interleaved", planar(describe(F::DeviceRGB, 2, 2, 8)), {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}},
         24, {{1, 5, 9, 2, 6, 10}, {3, 7, 11, 4, 8, 12}}, {}, "None; DeviceRGB; 8 bits per component"},
        {"planar_cmyk_4bit", planar(describe(F::DeviceCMYK, 1, 2, 4)), {{0x10, 0xF0}, {0x20, 0xF0}, {0x30, 0xF0}, {0x00, 0xF0}}, 24,
         {{238, 221, 204}, {0, 0, 0}}, {}, "None; DeviceCMYK; 4 bits per component"},
    };
}

// Googletest finds this by argument-dependent lookup, so it must stay in RowCase's namespace.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

class RowDeliveryTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowDeliveryTest, DeliversTheConventionsRowsWhateverTheChunks) {
    const RowCase& c = GetParam();
    // Lives across all six deliveries of the case, so the leak checks after the loops cover each
    // combination of chunk size and plane order.
    testing::KernelScope scope;
    // One byte at a time splits 16-bit samples and rows, three bytes straddle the ends of many
    // rows, and the last size hands over each plane in one call. The rows must come out the same.
    for (int32_t chunk : {1, 3, 1 << 20}) {
        for (bool planeAfterPlane : {false, true}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + (planeAfterPlane ? ", plane after plane" : ""));
            Delivery delivery = deliver(c.image, c.planes, chunk, planeAfterPlane);
            ASSERT_EQ(delivery.beginResult, FLT_OK);
            // The chunk that completes the last row must itself report the end. FLT_OK here would
            // mean the sink was still waiting for data.
            EXPECT_EQ(delivery.lastResult, kSinkDone);
            EXPECT_EQ(delivery.info.format, FMT_EPS_RASTER);
            EXPECT_EQ(delivery.info.width, c.image.width);
            EXPECT_EQ(delivery.info.height, c.image.height);
            EXPECT_EQ(delivery.info.bitsPerPixel, c.bitsPerPixel);
            EXPECT_STREQ(delivery.info.compression, c.compression);
            EXPECT_EQ(delivery.captured.rows, c.rows);
            // An assertion and not an expectation, because the loop below indexes these vectors by
            // the number of expected rows.
            ASSERT_EQ(delivery.captured.indexes.size(), c.rows.size());
            for (size_t row = 0; row < c.rows.size(); ++row) {
                // A picture of one row carries both the first and the last flag.
                int32_t flags = FLT_ROW_ANY | (row == 0 ? FLT_ROW_FIRST : 0) |
                                (row + 1 == c.rows.size() ? FLT_ROW_LAST : 0);
                EXPECT_EQ(delivery.captured.indexes[row], static_cast<int32_t>(row));
                EXPECT_EQ(delivery.captured.flags[row], flags);
            }
            // An 8-bit case with an empty expected palette, such as indexed_decode_inverted, has
            // its palette left unchecked. Emptiness is required only of 24-bit pictures.
            if (!c.palette.empty()) {
                EXPECT_EQ(delivery.palette, c.palette);
                EXPECT_EQ(delivery.bitmap.colorsUsed, static_cast<int32_t>(c.palette.size() / 4));
            }
            if (c.palette.empty() && c.bitsPerPixel == 24) {
                EXPECT_TRUE(delivery.palette.empty());
            }
            EXPECT_EQ(delivery.bitmap.width, c.image.width);
            EXPECT_EQ(delivery.bitmap.height, c.image.height);
            EXPECT_EQ(delivery.bitmap.viewPerspective, c.image.matrix[3] > 0 ? 2 : 0);
        }
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
    EXPECT_EQ(scope.leakedPalettes(), 0);
}

// The table is built once and its cases are copied, but the copies still point at lookups held by
// the static vector in indexed(). The case names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, RowDeliveryTest, ::testing::ValuesIn(rowCases()),
                         [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// Every depth against a plain reference of the convention, over every sample value.
TEST(RowDeliveryScaling, EveryCodeOfEveryDepthRoundsAsTheConventionSays) {
    for (int32_t bits : {1, 2, 4, 8, 12, 16}) {
        // The largest code is all ones, from 1 at 1 bit to 65535 at 16 bits. Keeping it and the
        // counter in 32 bits lets the loop below pass the last code and end.
        const uint32_t largest = (1u << bits) - 1;
        ImageDescription image = describe(ColourFamily::DeviceGray, 1, 1, bits);
        ImageDescription inverted = withDecode(image, {1, 0});
        for (uint32_t code = 0; code <= largest; ++code) {
            // Works in half levels and rounds up when the count is odd. For 12-bit code 2048, 2048
            // * 510 / 4095 is 255 half levels, so the level is 127 + 1 = 128. For 2-bit code 1 it
            // is 170 half levels, so 85 + 0.
            const auto want = static_cast<uint16_t>(static_cast<uint64_t>(code) * 255 * 2 / largest / 2 +
                                                    ((static_cast<uint64_t>(code) * 255 * 2 / largest) & 1));
            ASSERT_EQ(levelForSample(image, 0, code), want) << bits << " bits, code " << code;
            // Inverting must equal reading the code from the other end. This can hold exactly
            // because the largest code is odd, so no code falls halfway between two levels.
            ASSERT_EQ(levelForSample(inverted, 0, code), levelForSample(image, 0, largest - code));
        }
    }
}

TEST(RowDeliveryHost, PassesColourOrderOnAndWidensRowsForAWiderHostBitmap) {
    testing::KernelScope scope;
    BitmapDescriptor prepared{};
    // The flag says the host has already set the bitmap up. The sink must then keep its width of
    // 6, although the picture is only 3 pixels wide.
    prepared.flags = FLT_BITMAP_READY;
    prepared.width = 6;
    prepared.height = 1;
    prepared.colorOrder = 1;
    ImageDescription image = describe(ColourFamily::DeviceGray, 3, 1, 8);
    Delivery delivery = deliver(image, {{7, 8, 9}}, 64, false, prepared);
    ASSERT_EQ(delivery.beginResult, FLT_OK);
    EXPECT_EQ(delivery.bitmap.width, 6);  // the host's own set-up stands
    EXPECT_EQ(delivery.bitmap.colorOrder, 1);
    ASSERT_EQ(delivery.captured.rows.size(), 1u);
    // Only the picture's own 3 bytes are captured, since rowBytes comes from the plan. What fills
    // the rest of the wider row is not compared here.
    EXPECT_EQ(delivery.captured.rows[0], (Bytes{7, 8, 9}));

    prepared.colorOrder = 5;  // anything but 1 becomes 0
    delivery = deliver(image, {{7, 8, 9}}, 64, false, prepared);
    EXPECT_EQ(delivery.bitmap.colorOrder, 0);
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

TEST(RowDeliveryHost, TheHostsRefusalEndsTheLoadWithItsCode) {
    testing::KernelScope scope;
    ImageDescription image = describe(ColourFamily::DeviceGray, 2, 4, 8);
    PictureSurvey identifying;
    ASSERT_EQ(identifying.beginImage(image), FLT_OK);
    ASSERT_EQ(identifying.programEnded(FLT_NOT_RECOGNISED), FLT_OK);
    FileInfo info{};
    identifying.fillFileInfo(&info);
    Captured captured;
    captured.rowBytes = 2;
    // Row 0 is accepted and row 1 refused. All four rows arrive in one call below, so the sink has
    // to stop in the middle of its input.
    captured.failAtRow = 1;
    BitmapDescriptor bitmap{};
    LoadRequest request = requestInto(&bitmap, &captured);
    {
        RowDeliverySink sink(&request, info);
        ASSERT_EQ(sink.beginImage(image), FLT_OK);
        // Parentheses matter: this is eight bytes of value 3, while braces would make the two
        // bytes 8 and 3.
        const Bytes data(8, 3);
        EXPECT_EQ(sink.takeSamples(0, data.data(), 8), FLT_ERR_WRITE);
        // Rows 0 and 1 reached the host, and rows 2 and 3 were not offered after the refusal.
        EXPECT_EQ(captured.rows.size(), 2u);
        EXPECT_FALSE(sink.complete());
    }
    // A failed load leaves the palette already made for the bitmap with the bitmap's owner, so the
    // test releases it.
    zrReleasePalette(bitmap.paletteHandle);
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

// Data beyond the image's last row is not delivered, and samples for a plane
// the image does not have end the load.
TEST(RowDeliveryHost, StopsAtTheLastRowAndRefusesPlanesTheImageLacks) {
    testing::KernelScope scope;
    for (bool planar : {false, true}) {
        ImageDescription image = describe(ColourFamily::DeviceRGB, 1, 2, 8);
        image.multipleSources = planar;
        PictureSurvey identifying;
        ASSERT_EQ(identifying.beginImage(image), FLT_OK);
    ASSERT_EQ(identifying.programEnded(FLT_NOT_RECOGNISED), FLT_OK);
        FileInfo info{};
        identifying.fillFileInfo(&info);
        Captured captured;
        captured.rowBytes = 3;
        BitmapDescriptor bitmap{};
        LoadRequest request = requestInto(&bitmap, &captured);
        {
            RowDeliverySink sink(&request, info);
            ASSERT_EQ(sink.beginImage(image), FLT_OK);
            const Bytes data(12, 9);
            const uint8_t byte = 1;
            // Plane 3 is the first past red, green and blue, and plane 1 the first past a single
            // interleaved source. These refusals leave the sink usable, as the good samples that
            // follow are still accepted.
            EXPECT_EQ(sink.takeSamples(planar ? 3 : 1, &byte, 1), FLT_ERR_FORMAT);
            EXPECT_EQ(sink.takeSamples(-1, &byte, 1), FLT_ERR_FORMAT);
            if (planar) {
                // Each plane needs 2 bytes and gets 4. A row needs a byte from all three planes,
                // so the first two calls can only queue, and the third completes both rows and
                // drops the surplus.
                EXPECT_EQ(sink.takeSamples(0, data.data(), 4), FLT_OK);
                EXPECT_EQ(sink.takeSamples(1, data.data(), 4), FLT_OK);
                EXPECT_EQ(sink.takeSamples(2, data.data(), 4), kSinkDone);
            } else {
                EXPECT_EQ(sink.takeSamples(0, data.data(), 12), kSinkDone);
            }
            EXPECT_TRUE(sink.complete());
            // A finished sink keeps answering kSinkDone and delivers nothing more, which the row
            // count at the end confirms.
            EXPECT_EQ(sink.takeSamples(0, data.data(), 12), kSinkDone);
            EXPECT_EQ(sink.beginImage(image), FLT_ERR_FORMAT);  // one image a load
        }
        EXPECT_EQ(captured.rows, (std::vector<Bytes>{{9, 9, 9}, {9, 9, 9}}));
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

// A description that must be turned down, with the code expected from both the survey and the
// delivery sink. In the table, unsupported combinations give FLT_NOT_RECOGNISED and sizes over a
// limit give FLT_ERR_FORMAT.
struct RefusedCase {
    const char* name;
    ImageDescription image;
    int32_t result;
};

// Replaces the component count that describe() derived from the family, so that the two disagree.
ImageDescription withComponents(ImageDescription image, int32_t components) {
    image.components = components;
    return image;
}

ImageDescription withBase(ImageDescription image, ColourFamily base) {
    image.indexedBase = base;
    return image;
}

std::vector<RefusedCase> refusedCases() {
    using F = ColourFamily;
    // At 16 bits a sample can hold the index 4096, so the refusal is about the number of entries
    // and not the depth. A hival of 1000 is accepted in the allocation test below.
    ImageDescription tooManyEntries = indexed(F::DeviceRGB, 1, 1, 16, 4096, {});
    // The two size cases differ in what grows. INT32_MAX pixels of 64 bits overflow 32-bit
    // arithmetic in the row of data itself. A 1-bit RGB row of 1 << 26 pixels is only 24 MiB
    // packed, but 192 MiB once each sample becomes a byte.
    return {
        {"zero_width", describe(F::DeviceGray, 0, 1, 8), FLT_NOT_RECOGNISED},
        {"negative_height", describe(F::DeviceGray, 1, -3, 8), FLT_NOT_RECOGNISED},
        {"three_bits", describe(F::DeviceGray, 1, 1, 3), FLT_NOT_RECOGNISED},
        {"thirty_two_bits", describe(F::DeviceRGB, 1, 1, 32), FLT_NOT_RECOGNISED},
        {"rgb_with_four_components", withComponents(describe(F::DeviceRGB, 1, 1, 8), 4), FLT_NOT_RECOGNISED},
        {"grey_with_three_components", withComponents(describe(F::DeviceGray, 1, 1, 8), 3), FLT_NOT_RECOGNISED},
        {"indexed_over_indexed", withBase(indexed(F::DeviceRGB, 1, 1, 8, 1, {}), F::Indexed), FLT_NOT_RECOGNISED},
        {"indexed_over_cie", withBase(indexed(F::DeviceRGB, 1, 1, 8, 1, {}), F::CIEBasedABC), FLT_NOT_RECOGNISED},
        {"indexed_hival_4096", tooManyEntries, FLT_NOT_RECOGNISED},
        {"mask_of_eight_bits", describe(F::Mask, 1, 1, 8), FLT_NOT_RECOGNISED},
        {"row_beyond_the_limit", describe(F::DeviceCMYK, INT32_MAX, 1, 16), FLT_ERR_FORMAT},
        {"levels_beyond_the_limit", describe(F::DeviceRGB, 1 << 26, 1, 1), FLT_ERR_FORMAT},
    };
}

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedImageTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedImageTest, IsRefusedBeforeAnythingIsAllocatedOrTouched) {
    const RefusedCase& c = GetParam();
    testing::KernelScope scope;
    PictureSurvey identifying;
    EXPECT_EQ(identifying.beginImage(c.image), c.result);
    EXPECT_FALSE(identifying.found());

    BitmapDescriptor bitmap{};
    // A recognisable fill makes a stray write to any field show in the comparison below. Only
    // flags is cleared, so the bitmap does not count as already set up by the host.
    std::memset(&bitmap, 0x5C, sizeof bitmap);
    bitmap.flags = 0;
    const BitmapDescriptor before = bitmap;
    FileInfo info{};
    // Width and height agree with the image, so the refusal cannot come from a difference in size
    // to the identification.
    info.width = c.image.width;
    info.height = c.image.height;
    LoadRequest request = requestInto(&bitmap);
    RowDeliverySink sink(&request, info);
    EXPECT_EQ(sink.beginImage(c.image), c.result);
    // Covers the survey as well as the delivery sink, since both ran inside this scope.
    EXPECT_EQ(zrTestAllocationCalls(), 0);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    const uint8_t byte = 0;
    // No image was begun, so there is nowhere for samples to go and they are refused as well.
    EXPECT_EQ(sink.takeSamples(0, &byte, 1), FLT_ERR_FORMAT);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, RefusedImageTest, ::testing::ValuesIn(refusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(RowDeliveryFaults, AnImageOfAnotherShapeThanIdentifiedIsRefused) {
    testing::KernelScope scope;
    ImageDescription image = describe(ColourFamily::DeviceRGB, 4, 4, 8);
    // Smaller than the image, or of another depth: refused before the bitmap
    // is touched.
    for (int field = 0; field < 3; ++field) {
        // Starts from the matching shape, 4 by 4 at 24 bits, and then spoils one field in each
        // round: width 2, height 2 or depth 8.
        FileInfo info{};
        info.width = 4;
        info.height = 4;
        info.bitsPerPixel = 24;
        (field == 0 ? info.width : field == 1 ? info.height : info.bitsPerPixel) = field == 2 ? 8 : 2;
        BitmapDescriptor bitmap{};
        LoadRequest request = requestInto(&bitmap);
        RowDeliverySink sink(&request, info);
        EXPECT_EQ(sink.beginImage(image), FLT_ERR_FORMAT);
        EXPECT_EQ(bitmap.width, 0);
    }
    // Larger: the image is the first piece of the picture, whose other pieces
    // must follow; without them the picture stays incomplete.
    for (int field = 0; field < 2; ++field) {
        // The picture is twice the image's width in the first round and twice its height in the
        // second, so one more 4 by 4 piece would complete it.
        FileInfo info{};
        info.width = field == 0 ? 8 : 4;
        info.height = field == 1 ? 8 : 4;
        info.bitsPerPixel = 24;
        Captured captured;
        captured.rowBytes = info.width * 3;
        BitmapDescriptor bitmap{};
        LoadRequest request = requestInto(&bitmap, &captured);
        RowDeliverySink sink(&request, info);
        ASSERT_EQ(sink.beginImage(image), FLT_OK);
        const Bytes data(48, 7);
        // The 48 bytes fill the 4 by 4 piece at 3 bytes a pixel. The piece is finished but the
        // picture is not, so the sink asks for the next image instead of reporting the end.
        EXPECT_EQ(sink.takeSamples(0, data.data(), 48), kSinkNextImage);
        EXPECT_FALSE(sink.complete());
        // Which way the pieces go is the second piece's to say: nothing is
        // given out, nor the bitmap touched, before it.
        EXPECT_EQ(captured.rows.size(), 0u);
        EXPECT_EQ(bitmap.width, 0);
        ImageDescription elsewhere = image;
        // The offset shifts the image's left edge to pixel column 20. The first piece ends at
        // column 4, so the two do not touch.
        elsewhere.matrix[4] = -20;  // not beside the first
        EXPECT_EQ(sink.beginImage(elsewhere), FLT_ERR_FORMAT);
        EXPECT_EQ(bitmap.width, 0);
    }
    // A second piece on the side the presumed join does not grow to (to the
    // left of the first, or above it): nothing has reached the host, and the
    // picture is left to a survey.
    for (int field = 0; field < 2; ++field) {
        FileInfo info{};
        info.width = field == 0 ? 8 : 4;
        info.height = field == 1 ? 8 : 4;
        info.bitsPerPixel = 24;
        Captured captured;
        captured.rowBytes = info.width * 3;
        BitmapDescriptor bitmap{};
        LoadRequest request = requestInto(&bitmap, &captured);
        RowDeliverySink sink(&request, info);
        ASSERT_EQ(sink.beginImage(image), FLT_OK);
        const Bytes data(48, 7);
        EXPECT_EQ(sink.takeSamples(0, data.data(), 48), kSinkNextImage);
        // Offset 4 in matrix[4] puts the left edge at column -4, directly left of the first piece.
        // Offset 8 in matrix[5] makes row 0 lie at y = 2, directly above the first piece, whose
        // top is at y = 1.
        ImageDescription before = image;
        (field == 0 ? before.matrix[4] : before.matrix[5]) = field == 0 ? 4 : 8;
        EXPECT_EQ(sink.beginImage(before), FLT_ERR_FORMAT);
        EXPECT_TRUE(sink.needsSurvey());
        // Because the bitmap is untouched, the caller can survey the program and load again into
        // the same request.
        EXPECT_FALSE(sink.bitmapTouched());
        EXPECT_EQ(bitmap.width, 0);
        EXPECT_EQ(captured.rows.size(), 0u);
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

TEST(RowDeliveryFaults, EveryFailedAllocationIsOutOfMemoryWithNothingLeakedOrTouched) {
    // The images call for different buffers: scaled grey levels, four separate planes, an index
    // range too large for a palette, and 1-bit mask rows.
    const std::vector<ImageDescription> images = {
        describe(ColourFamily::DeviceGray, 5, 2, 4),
        planar(describe(ColourFamily::DeviceCMYK, 3, 2, 8)),
        indexed(ColourFamily::DeviceRGB, 2, 2, 16, 1000, {1, 2, 3}),
        mask(3, 3, true),
    };
    for (const ImageDescription& image : images) {
        PictureSurvey identifying;
        ASSERT_EQ(identifying.beginImage(image), FLT_OK);
    ASSERT_EQ(identifying.programEnded(FLT_NOT_RECOGNISED), FLT_OK);
        FileInfo info{};
        identifying.fillFileInfo(&info);
        bool succeeded = false;
        // Fails the first allocation, then the second, and so on until beginImage() gets through
        // without reaching the failing one. The bound of 50 keeps the loop finite, and the check
        // after it reports an image that never succeeds.
        for (int32_t failing = 1; !succeeded && failing < 50; ++failing) {
            testing::KernelScope scope;
            zrTestFailAllocation(failing);
            BitmapDescriptor bitmap{};
            LoadRequest request = requestInto(&bitmap);
            int32_t result = 0;
            {
                RowDeliverySink sink(&request, info);
                result = sink.beginImage(image);
            }
            if (result == FLT_OK) {
                succeeded = true;
                // On success the palette belongs to the bitmap and outlives the sink, so it has to
                // be released before the leak checks.
                zrReleasePalette(bitmap.paletteHandle);
            } else {
                EXPECT_EQ(result, FLT_ERR_MEMORY) << "allocation " << failing;
                // Holds the sink to an order: all its memory is obtained before the bitmap is set
                // up, so a failed load leaves the host's bitmap as it was.
                EXPECT_EQ(bitmap.width, 0) << "bitmap set up before the allocations";
                EXPECT_EQ(bitmap.paletteHandle, FltUserWord{0});
            }
            EXPECT_EQ(scope.leakedAllocations(), 0) << "allocation " << failing;
            EXPECT_EQ(scope.leakedPalettes(), 0);
        }
        EXPECT_TRUE(succeeded);
    }
}

TEST(RowDeliveryFaults, APlaneRunningAheadIsHeldOnlyUpToTheLimit) {
    testing::KernelScope scope;
    // A billion rows of one pixel, with only the red plane supplied. No row can be completed, so
    // each byte given has to be queued, and the plane's real end is far out of reach.
    ImageDescription image = planar(describe(ColourFamily::DeviceRGB, 1, 1 << 30, 8));
    FileInfo info{};
    info.width = 1;
    info.height = 1 << 30;
    info.bitsPerPixel = 24;
    BitmapDescriptor bitmap{};
    Captured captured;
    captured.rowBytes = 3;
    LoadRequest request = requestInto(&bitmap, &captured);
    {
        RowDeliverySink sink(&request, info);
        ASSERT_EQ(sink.beginImage(image), FLT_OK);
        const Bytes block(1 << 20, 1);
        int32_t result = FLT_OK;
        int32_t blocks = 0;
        // Offers up to 100 MiB in blocks of 1 MiB. If the queue had no limit the loop would still
        // end, with FLT_OK, and the check on the result would fail.
        while (result == FLT_OK && blocks < 100) {
            result = sink.takeSamples(0, block.data(), static_cast<int32_t>(block.size()));
            ++blocks;
        }
        EXPECT_EQ(result, FLT_ERR_MEMORY);
        // The refusal must come from the sink's own limit while memory is still modest: at most 32
        // MiB at the peak, counting any old and new buffer held together while the queue grows.
        EXPECT_LE(zrTestPeakAllocatedBytes(), 32 << 20);
        EXPECT_TRUE(captured.rows.empty());
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

}  // namespace
}  // namespace zreps::wide
