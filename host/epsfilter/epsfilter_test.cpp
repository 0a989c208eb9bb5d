// Tests of the command-line host's own parts: the conversion of every kind of
// host image into grey and RGB rows, the conversion callbacks and row sink as
// the filter module drives them, and the image file readers and writers.
#include "host/library/filter_host.h"
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace epsfilter {
namespace {

using zreps::testing::TempDir;

// An image decoded without the host's readers, as 8-bit RGB rows top first,
// so that a writer's file is judged by a decoder other than the one that
// shares its assumptions.
struct DecodedRgb {
    int32_t width = 0;
    int32_t height = 0;
    // Three bytes per pixel with no padding between rows, so a complete decoding holds width *
    // height * 3 bytes and can be compared directly with what displayedRgb returns.
    std::vector<uint8_t> rgb;
};

// PNG through libpng's simplified reader, which expands grey and palettes itself.
bool decodePngIndependently(const std::string& path, DecodedRgb& decoded, std::string& why) {
    // The simplified API needs the structure zeroed and its version set before the first call.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        why = png.message;
        return false;
    }
    // The format must be chosen before the buffer is sized, because PNG_IMAGE_SIZE counts channels
    // from it: a 2 x 2 image as RGB needs 12 bytes.
    png.format = PNG_FORMAT_RGB;
    decoded.width = static_cast<int32_t>(png.width);
    decoded.height = static_cast<int32_t>(png.height);
    decoded.rgb.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 asks for tightly packed rows, which is the layout DecodedRgb promises.
    if (png_image_finish_read(&png, nullptr, decoded.rgb.data(), 0, nullptr) == 0) {
        why = png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

// TIFF through libtiff's RGBA reader, asked for the top row first.
bool decodeTiffIndependently(const std::string& path, DecodedRgb& decoded, std::string& why) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        why = "libtiff cannot open it";
        return false;
    }
    // Starting from zero means that a file lacking either tag keeps a zero size, which the test
    // below turns into a failure.
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<uint32_t> abgr(static_cast<size_t>(width) * height);
    // The size limits come first in the chain, so libtiff is not asked for pixels when a dimension
    // is 0 or 4096 and above. The orientation argument matters because libtiff's plain RGBA call
    // puts the bottom row first.
    const bool read = width > 0 && height > 0 && width < 4096 && height < 4096 &&
                      TIFFReadRGBAImageOriented(tiff, width, height, abgr.data(), ORIENTATION_TOPLEFT, 0) != 0;
    // Closed before the result is looked at, so that success and failure both release the handle.
    TIFFClose(tiff);
    if (!read) {
        why = "libtiff cannot read its pixels";
        return false;
    }
    decoded.width = static_cast<int32_t>(width);
    decoded.height = static_cast<int32_t>(height);
    // Each pixel is one packed 32-bit word; the libtiff macros pick out its channels whatever the
    // machine's byte order, and alpha is dropped.
    for (uint32_t pixel : abgr) {
        decoded.rgb.push_back(static_cast<uint8_t>(TIFFGetR(pixel)));
        decoded.rgb.push_back(static_cast<uint8_t>(TIFFGetG(pixel)));
        decoded.rgb.push_back(static_cast<uint8_t>(TIFFGetB(pixel)));
    }
    return true;
}

// The raw Netpbm files the writers make (P4, P5, P6 with maxval 255 and one
// blank between header fields), read by a parser that accepts nothing else.
bool decodeNetpbmIndependently(const std::string& path, DecodedRgb& decoded, std::string& why) {
    const std::string bytes = zreps::testing::readFile(path);
    // maxval starts at 255 because a P4 header has no such field; the shared check below then
    // passes for bitmaps without a special case.
    int family = 0, width = 0, height = 0, maxval = 255, consumed = 0;
    const bool bitmap = bytes.compare(0, 2, "P4") == 0;
    const char* header = bytes.c_str();
    // %n stores how many characters were read and is not counted in sscanf's result, hence 3
    // fields for a bitmap and 4 for the other two kinds.
    const int fields = bitmap ? std::sscanf(header, "P%d %d %d%n", &family, &width, &height, &consumed)
                              : std::sscanf(header, "P%d %d %d %d%n", &family, &width, &height, &maxval, &consumed);
    if (fields != (bitmap ? 3 : 4) || family < 4 || family > 6 || maxval != 255 || width <= 0 || height <= 0 ||
        width > 4096 || height > 4096) {
        why = "not a raw 8-bit Netpbm file";
        return false;
    }
    // One blank separates the header from the raster. For "P4\n10 1\n" sscanf consumes 7
    // characters, so the raster starts at byte 8.
    const size_t start = static_cast<size_t>(consumed) + 1;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // Bitmap rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes. The other
    // kinds have one byte per sample, three samples per pixel for P6 and one for P5.
    const size_t rowBytes = bitmap ? (w + 7) / 8 : w * (family == 6 ? 3 : 1);
    // The length must match exactly, so a writer that leaves extra bytes after the raster fails as
    // surely as one that stops early.
    if (bytes.size() != start + rowBytes * h) {
        why = "raster of the wrong length";
        return false;
    }
    decoded.width = width;
    decoded.height = height;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t row = start + y * rowBytes;
            // A pixel gives three output bytes whatever the family. P4 and P5 repeat one level
            // three times, while P6 steps through its own samples.
            for (int c = 0; c < 3; ++c) {
                uint8_t level = 0;
                // In P4 the leftmost pixel is the high bit and a set bit means black, so the level
                // is inverted: in the byte 0xCF, pixel 0 is set and gives 0, pixel 2 is clear and
                // gives 255.
                if (bitmap)
                    level = (static_cast<uint8_t>(bytes[row + x / 8]) >> (7 - x % 8) & 1) != 0 ? 0 : 255;
                else
                    level = static_cast<uint8_t>(bytes[row + (family == 6 ? 3 * x + static_cast<size_t>(c) : x)]);
                decoded.rgb.push_back(level);
            }
        }
    }
    return true;
}

// Decodes by the file's first bytes; fails the test when it cannot.
DecodedRgb decodeIndependently(const std::string& path) {
    // Four bytes are enough to tell PNG and both TIFF byte orders apart. The TIFF marks contain a
    // zero byte, so they are compared as strings of explicit length; a plain literal would end at
    // the zero.
    const std::string head = zreps::testing::readFile(path).substr(0, 4);
    DecodedRgb decoded;
    std::string why;
    bool read = false;
    if (head == "\x89PNG")
        read = decodePngIndependently(path, decoded, why);
    else if (head == std::string("II*\0", 4) || head == std::string("MM\0*", 4))
        read = decodeTiffIndependently(path, decoded, why);
    else
        read = decodeNetpbmIndependently(path, decoded, why);
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value. After a failure the caller gets whatever was decoded, so it has to check the size
    // before comparing pixels.
    EXPECT_TRUE(read) << path << ": " << why;
    return decoded;
}

// An image's rows as RGB, top first.
std::vector<uint8_t> displayedRgb(const HostImage& image) {
    // Sized in full beforehand, because storedRowToRgb writes through a bare pointer and cannot
    // grow the buffer.
    std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    // y counts rows as displayed, and a bottom-up image is read from its far end: with height 2,
    // display row 0 comes from stored row 1.
    for (int32_t y = 0; y < image.height; ++y)
        storedRowToRgb(image, image.bottomUp ? image.height - 1 - y : y,
                       rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3);
    return rgb;
}

// The row holds packed bytes, including unused bits at the end of the last one, while grey has one
// entry per pixel. The palette stays empty for the models that have none.
struct GreyCase {
    const char* name;
    ColourModel model;
    int32_t bits;
    int32_t width;
    std::vector<uint8_t> row;
    std::vector<std::array<uint8_t, 3>> palette;
    std::vector<uint8_t> grey;
};

// One row of each kind, and the grey levels it must give.
TEST(HostImageTest, EveryLayoutTurnsIntoItsGreyLevels) {
    // Low depths are stretched to the full range, so the 4-bit level 8 becomes 8 * 17 = 136.
    // Samples of 16 bits are stored high byte first and keep that byte: 0x8000 gives 128 and
    // 0x0080 gives 0. Colours are weighted rather than averaged, which is why pure red, green and
    // blue give 76, 150 and 29.
    const std::vector<GreyCase> cases = {
        {"grey 1-bit", ColourModel::Grey, 1, 10, {0xA0, 0x40}, {}, {255, 0, 255, 0, 0, 0, 0, 0, 0, 255}},
        {"grey 2-bit", ColourModel::Grey, 2, 5, {0x1B, 0xC0}, {}, {0, 85, 170, 255, 255}},
        {"grey 4-bit", ColourModel::Grey, 4, 3, {0x0F, 0x80}, {}, {0, 255, 136}},
        {"grey 8-bit", ColourModel::Grey, 8, 3, {0, 7, 255}, {}, {0, 7, 255}},
        {"grey 16-bit", ColourModel::Grey, 16, 3, {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x80}, {}, {255, 128, 0}},
        {"palette 1-bit", ColourModel::Palette, 1, 3, {0x40}, {{10, 10, 10}, {200, 200, 200}}, {10, 200, 10}},
        {"palette 4-bit colours", ColourModel::Palette, 4, 4, {0x01, 0x2F},
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {76, 150, 29, 0}},  // index 15 lies beyond the palette
        {"palette 8-bit", ColourModel::Palette, 8, 2, {1, 0}, {{0, 0, 0}, {255, 255, 255}}, {255, 0}},
        {"rgb 8-bit", ColourModel::Rgb, 8, 2, {255, 255, 255, 128, 64, 32}, {}, {255, 79}},
        {"rgb 16-bit", ColourModel::Rgb, 16, 1, {0xFF, 0xFF, 0, 0, 0, 0}, {}, {76}},
        {"rgba 8-bit, alpha not shown", ColourModel::Rgba, 8, 2, {0, 0, 0, 0, 50, 50, 50, 255}, {}, {0, 50}},
    };
    for (const GreyCase& c : cases) {
        HostImage image;
        image.model = c.model;
        image.bitsPerSample = c.bits;
        image.width = c.width;
        image.height = 1;
        image.palette = c.palette;
        image.pixels = c.row;
        // Checks the case itself before converting. It also fixes the rule that rows are padded to
        // whole bytes and no further: 3 pixels of 1 bit take 1 byte, 10 take 2.
        ASSERT_EQ(image.rowBytes(), c.row.size()) << c.name;
        std::vector<uint8_t> grey(static_cast<size_t>(c.width));
        storedRowToGrey(image, 0, grey.data());
        EXPECT_EQ(grey, c.grey) << c.name;
    }
}

// Refusals cover a depth the model does not allow, a zero or negative side, and sheer size: 100000
// x 100000 pixels at 8 bytes each would need 80,000,000,000 bytes.
TEST(HostImageTest, ShapesThatCannotBeHeldAreRefused) {
    struct Case {
        ColourModel model;
        int32_t bits, width, height;
        bool accepted;
    };
    const Case cases[] = {
        {ColourModel::Grey, 16, 1, 1, true},     {ColourModel::Palette, 16, 1, 1, false},
        {ColourModel::Rgb, 4, 1, 1, false},      {ColourModel::Grey, 3, 1, 1, false},
        {ColourModel::Grey, 8, 0, 5, false},     {ColourModel::Grey, 8, 5, -1, false},
        {ColourModel::Rgba, 16, 100000, 100000, false},
    };
    for (const Case& c : cases) {
        HostImage image;
        image.model = c.model;
        image.bitsPerSample = c.bits;
        image.width = c.width;
        image.height = c.height;
        std::string why;
        EXPECT_EQ(checkShape(image, kMaxImageBytes, why), c.accepted) << c.bits << " bits, " << c.width;
        // The reason is filled exactly when the shape is refused, so callers can show it without a
        // further test.
        EXPECT_EQ(why.empty(), c.accepted);
    }
}

// The conversion callbacks as fltSave calls them: rows by stored index, in the
// depth ConvertStart was asked for, the converted bitmap's size, everything
// released by convertEnd.
TEST(ConversionCallbacksTest, DeliverStoredRowsInTheAskedDepthAndReleaseOnEnd) {
    HostImage image;
    image.model = ColourModel::Rgb;
    image.width = 2;
    image.height = 2;
    image.bottomUp = true;
    // Two rows of 6 bytes. The image is bottom-up, so the row stored second is the one displayed
    // first; asking for index 1 and getting that row shows that the callbacks do not flip.
    image.pixels = {255, 0, 0, 0, 0, 0, /* second stored row */ 255, 255, 255, 0, 0, 255};
    HeldImageSource source(image);
    struct Case {
        int32_t bitsPerPixel;
        int32_t result;
        std::vector<uint8_t> secondRow;
    };
    // The second stored row is white, then blue. At 8 bits blue becomes its grey level 29, and at
    // 24 bits the samples keep the order red, green, blue.
    const Case cases[] = {
        {8, FLT_OK, {255, 29}},
        {24, FLT_OK, {255, 255, 255, 0, 0, 255}},
        {1, FLT_OK, {0x80}},  // white stays 1, dark blue becomes a 0 bit
        {4, FLT_ERR_BPP, {}},
        {32, FLT_ERR_BPP, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        BitmapDescriptor bitmap{};
        BitmapDescriptor* converted = nullptr;
        uint8_t* rowBuffer = nullptr;
        FltUserWord state = 0;
        uint32_t flags = FLT_SAVE_CONVERTING;
        // The callbacks receive the source as an integer word, so the object behind it has to stay
        // alive until convertEnd.
        const auto param = reinterpret_cast<FltUserWord>(&source);
        ASSERT_EQ(convertStart(&bitmap, &converted, c.bitsPerPixel, &flags, &rowBuffer, 1, param, 0, &state), c.result);
        // A refused start leaves nothing to convert, so the rows and convertEnd are skipped for
        // those depths.
        if (c.result != FLT_OK) continue;
        ASSERT_NE(converted, nullptr);
        EXPECT_EQ(converted->width, 2);
        EXPECT_EQ(converted->height, 2);
        EXPECT_EQ(converted->viewPerspective, 2);
        // Asks for one row, starting at stored index 1.
        ASSERT_EQ(convertRow(&bitmap, converted, rowBuffer, 1, 1, flags, param, 0, state), FLT_OK);
        EXPECT_EQ(std::vector<uint8_t>(rowBuffer, rowBuffer + c.secondRow.size()), c.secondRow);
        // The image has rows 0 and 1, so index 2 is the first one out of range and must be
        // reported instead of read.
        EXPECT_EQ(convertRow(&bitmap, converted, rowBuffer, 2, 1, flags, param, 0, state), FLT_ERR_FORMAT);
        // The pointers and the state go in by address so that convertEnd can clear them as well as
        // release what they refer to; the three checks below rely on that.
        convertEnd(&bitmap, &converted, &flags, &rowBuffer, &state);
        EXPECT_EQ(converted, nullptr);
        EXPECT_EQ(rowBuffer, nullptr);
        EXPECT_EQ(state, 0u);
    }
}

// Through the real module: a save and a load give back the image's grey levels
// in display order, whatever layout and row order the source had.
TEST(FilterHostTest, SaveThenLoadGivesTheGreyLevelsInDisplayOrder) {
    FilterModule module;
    std::string why;
    ASSERT_TRUE(module.open(zreps::testing::binaryDir() + "/ZREPSF32.DLL", why)) << why;
    TempDir dir;
    HostImage image;
    image.model = ColourModel::Palette;
    image.bitsPerSample = 4;
    image.width = 3;
    image.height = 2;
    image.bottomUp = true;
    image.palette = {{0, 0, 0}, {90, 90, 90}, {255, 255, 255}};
    // Three 4-bit indices fill a byte and a half, and the last half byte is padding. The row
    // stored first reads 0, 1, 2 and is the bottom one; the second reads 2, 1, 0 and gives the top
    // row 255, 90, 0.
    image.pixels = {0x01, 0x20, /* top row, stored last */ 0x21, 0x00};
    const std::string path = dir.file("saved.eps");
    // Set up before the save and kept to the end, so that the leak counts read last cover the two
    // failing loads as well as the good one.
    zreps::testing::KernelScope kernel;
    ASSERT_EQ(saveImage(module, path, image), FLT_OK);

    HostImage loaded;
    ASSERT_EQ(loadImage(module, path, loaded, why), FLT_OK) << why;
    ASSERT_EQ(loaded.width, 3);
    ASSERT_EQ(loaded.height, 2);
    std::vector<uint8_t> top(3), bottom(3);
    // The loaded image may be in either row order, so its own flag decides which stored row is the
    // top one; the test does not fix that choice.
    storedRowToGrey(loaded, loaded.bottomUp ? 1 : 0, top.data());
    storedRowToGrey(loaded, loaded.bottomUp ? 0 : 1, bottom.data());
    EXPECT_EQ(top, (std::vector<uint8_t>{255, 90, 0}));
    EXPECT_EQ(bottom, (std::vector<uint8_t>{0, 90, 255}));

    EXPECT_EQ(loadImage(module, dir.file("missing.eps"), loaded, why), FLT_ERR_OPEN);
    // The file exists and can be opened but holds no image, which must give a different result
    // from the missing file above.
    zreps::testing::writeFile(dir.file("plain.txt"), "hello, not an image\n");
    EXPECT_EQ(loadImage(module, dir.file("plain.txt"), loaded, why), FLT_NOT_RECOGNISED);
    // The host gives back what the loads handed it: the palettes, and the
    // handles its InfoFunction opened.
    EXPECT_EQ(kernel.leakedPalettes(), 0);
    EXPECT_EQ(kernel.leakedHandles(), 0);
    EXPECT_EQ(kernel.leakedAllocations(), 0);
}

// A load reads the file's header once: the load's InfoFunction answers from
// the identification the host made, instead of the module scanning again.
TEST(FilterHostTest, AConversionScansTheFileOnlyOnce) {
    FilterModule module;
    std::string why;
    ASSERT_TRUE(module.open(zreps::testing::binaryDir() + "/ZREPSF32.DLL", why)) << why;
    TempDir dir;
    HostImage image;
    image.width = 7;
    image.height = 3;
    // Model and depth keep their defaults, which take one byte per pixel here: 7 * 3 = 21.
    image.pixels.assign(21, 0x5A);
    const std::string path = dir.file("once.eps");
    zreps::testing::KernelScope kernel;
    ASSERT_EQ(saveImage(module, path, image), FLT_OK);

    struct Rows : ImageConsumer {
        int32_t count = 0;
        bool start(const HostImage&, std::string&) override { return true; }
        // Counts a row only if its first byte is the saved level, since && skips the increment
        // otherwise. A wrong row returns false, which is how a consumer reports failure.
        bool row(const uint8_t* row, std::string&) override { return row[0] == 0x5A && ++count > 0; }
        bool end(std::string&) override { return true; }
    } rows;
    // The counter goes on from earlier scans, so the test compares the difference and not the
    // total.
    const int64_t before = identificationScans();
    const Identification identified = identifyFile(module, path);
    ASSERT_EQ(identified.result, FLT_OK);
    // This overload takes the identification made above, so the one scan counted below is that of
    // identifyFile.
    ASSERT_EQ(loadImage(identified, path, rows, why), FLT_OK) << why;
    EXPECT_EQ(rows.count, 3);
    EXPECT_EQ(identificationScans() - before, 1);
    EXPECT_EQ(kernel.leakedHandles(), 0);
    EXPECT_EQ(kernel.leakedPalettes(), 0);
}

// A palette of colours stays in colour; a palette of the 256 greys in order
// is taken as grey rows without conversion.
TEST(HostImageTest, PalettesGiveTheirColoursAndGreyRampsAreGreyRows) {
    HostImage colour;
    colour.model = ColourModel::Palette;
    colour.width = 3;
    colour.height = 1;
    colour.palette = {{255, 0, 0}, {0, 128, 255}};
    // Index 7 lies beyond the two palette entries and must come out as black.
    const uint8_t indices[] = {1, 0, 7};
    std::vector<uint8_t> rgb(9);
    RowConverter(colour).toRgb(indices, rgb.data());
    EXPECT_EQ(rgb, (std::vector<uint8_t>{0, 128, 255, 255, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(RowConverter(colour).rowsAreGrey());
    EXPECT_FALSE(looksGrey(colour));

    // The copy keeps the palette model, so what makes its rows grey is the content of the palette
    // alone.
    HostImage ramp = colour;
    ramp.palette.clear();
    for (int i = 0; i < 256; ++i) ramp.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
    EXPECT_TRUE(RowConverter(ramp).rowsAreGrey());
    // One entry whose blue is off by a single step is enough to end the shortcut: index 200 would
    // no longer be an exact grey.
    ramp.palette[200] = {200, 200, 201};
    EXPECT_FALSE(RowConverter(ramp).rowsAreGrey());

    std::vector<uint8_t> bits(1);
    // The levels 0, 200 and 127 become the bits 0, 1, 0, with 127 still on the black side; packed
    // from the high bit down they give 0x40.
    const uint8_t levels[] = {0, 200, 127};
    HostImage grey;
    grey.width = 3;
    grey.height = 1;
    RowConverter(grey).toBlackAndWhite(levels, bits.data());
    EXPECT_EQ(bits[0], 0x40);  // first pixel in the high bit; 1 is white
}

// The eight TIFF orientations as the host reader shows them, through the
// scanline reader (strips) and through libtiff's RGBA reader (tiles). The
// stored image is 3 x 2: 1 2 3 / 4 5 6 (times 40, so that the levels differ).
TEST(ImageFilesTest, TiffOrientationsShowTheImageAsItWasTaken) {
    struct Case {
        uint16_t orientation;
        int32_t width, height;
        std::vector<uint8_t> shown;  // rows top first, in units of 40
    };
    // Orientations 5 to 8 swap width and height. Number 6, for example, is a quarter turn
    // clockwise: the left column read upwards, 4 then 1, becomes the top row, followed by 5 2 and
    // 6 3.
    const Case cases[] = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
        {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
        {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    TempDir dir;
    for (bool tiled : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tiled ? "tiled" : "strips") + ", orientation " + std::to_string(c.orientation));
            const std::string path = dir.file("o" + std::to_string(c.orientation) + (tiled ? "t" : "s") + ".tif");
            TIFF* tiff = TIFFOpen(path.c_str(), "w");
            ASSERT_NE(tiff, nullptr);
            TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 3u);
            TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2u);
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tiff, TIFFTAG_ORIENTATION, c.orientation);
            const uint8_t stored[6] = {40, 80, 120, 160, 200, 240};
            if (tiled) {
                // TIFF tile sides must be multiples of 16, so the 3 x 2 image sits in the corner
                // of a single 16 x 16 tile.
                TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
                TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
                std::vector<uint8_t> tile(256, 0);
                // The tile has a stride of 16 and the image one of 3: the second row's first pixel
                // moves from index 3 to index 16. The rest of the tile stays zero and must not
                // appear in the result.
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 3; ++x) tile[static_cast<size_t>(16 * y + x)] = stored[3 * y + x];
                ASSERT_GT(TIFFWriteTile(tiff, tile.data(), 0, 0, 0, 0), 0);
            } else {
                TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2u);
                // TIFFWriteScanline takes a pointer to non-const data, hence the cast, and returns
                // 1 on success.
                for (uint32_t y = 0; y < 2; ++y)
                    ASSERT_EQ(TIFFWriteScanline(tiff, const_cast<uint8_t*>(stored + 3 * y), y, 0), 1);
            }
            // Closing writes out the directory, so it has to happen before the reader opens the
            // same path.
            TIFFClose(tiff);

            HostImage image;
            std::string why;
            ASSERT_TRUE(readImageFile(path, FileKind::Tiff, image, why)) << why;
            ASSERT_EQ(image.width, c.width);
            ASSERT_EQ(image.height, c.height);
            std::vector<uint8_t> shown;
            for (int32_t y = 0; y < image.height; ++y) {
                std::vector<uint8_t> grey(static_cast<size_t>(image.width));
                // displayRow takes the row as displayed, so the comparison does not depend on how
                // the reader stored it.
                RowConverter(image).toGrey(image.displayRow(y), grey.data());
                // Dividing by 40 undoes the scaling of the stored levels, for example 240 / 40 =
                // 6.
                for (uint8_t level : grey) shown.push_back(static_cast<uint8_t>(level / 40));
            }
            EXPECT_EQ(shown, c.shown);
        }
    }
}

// Each writer's file, decoded by libpng, libtiff or a Netpbm parser of this
// test's own, holds the image's pixels; the host's readers, given that file,
// agree with the independent decoding.
TEST(ImageFilesTest, WrittenFilesHoldTheImagesPixelsAndReadBackToThem) {
    TempDir dir;
    HostImage grey;
    grey.width = 5;
    grey.height = 3;
    // The levels run from 0 to 14 * 17 = 238, all different, so a swapped pixel or row would show.
    for (int i = 0; i < 15; ++i) grey.pixels.push_back(static_cast<uint8_t>(i * 17));
    HostImage colour;
    colour.model = ColourModel::Rgb;
    colour.width = 2;
    colour.height = 2;
    colour.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    // Same bytes, other row order: blue and (10, 20, 30) are now the top row, and a writer that
    // ignored bottomUp would put them at the bottom.
    HostImage upsideDown = colour;
    upsideDown.bottomUp = true;

    struct Case {
        const char* file;
        const HostImage* image;
    };
    // Grey written as PPM checks that a single level is spread over three samples, and both TIFF
    // spellings, tif and tiff, go through kindFromExtension.
    const Case cases[] = {{"g.png", &grey},   {"g.pgm", &grey},   {"g.tif", &grey},  {"c.png", &colour},
                          {"c.ppm", &colour}, {"c.tiff", &colour}, {"g.ppm", &grey}, {"u.png", &upsideDown},
                          {"u.ppm", &upsideDown}, {"u.tif", &upsideDown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        std::string why;
        ASSERT_TRUE(writeImageFile(path, kindFromExtension(path), *c.image, why)) << why;
        const DecodedRgb written = decodeIndependently(path);
        // The size is checked fatally first, because a failed decoding comes back here without a
        // usable image.
        ASSERT_EQ(written.width, c.image->width);
        ASSERT_EQ(written.height, c.image->height);
        EXPECT_EQ(written.rgb, displayedRgb(*c.image));

        HostImage back;
        // The kind is now taken from the contents, so this also checks that the written file is
        // recognised without its name.
        ASSERT_TRUE(readImageFile(path, kindFromContents(path), back, why)) << why;
        ASSERT_EQ(back.width, written.width);
        ASSERT_EQ(back.height, written.height);
        // Compared as RGB because the model read back need not be the one written; a grey image
        // saved as PPM is such a case.
        EXPECT_EQ(displayedRgb(back), written.rgb);
    }
}

TEST(ImageFilesTest, PbmMarksDarkPixelsBlackAndReadsBackAsWhiteOnes) {
    TempDir dir;
    HostImage image;
    image.width = 10;
    image.height = 1;
    // 127 and 128 lie on either side of the threshold, and ten pixels make the row run into a
    // second byte.
    image.pixels = {0, 127, 128, 255, 0, 0, 0, 0, 0, 255};
    const std::string path = dir.file("b.pbm");
    std::string why;
    ASSERT_TRUE(writeImageFile(path, FileKind::Pbm, image, why)) << why;
    // Dark pixels are 1 bits: the first eight give 1100 1111 = 0xCF, and the last two give 10
    // followed by six padding bits, 0x80. The header takes 8 bytes and the raster 2.
    EXPECT_EQ(zreps::testing::readFile(path), std::string("P4\n10 1\n\xCF\x80", 10));
    HostImage back;
    ASSERT_TRUE(readImageFile(path, FileKind::Pbm, back, why)) << why;
    std::vector<uint8_t> grey(10);
    storedRowToGrey(back, 0, grey.data());
    EXPECT_EQ(grey, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 0, 0, 0, 255}));
}

TEST(ImageFilesTest, PlainNetpbmWithCommentsAndOddMaximumIsScaled) {
    TempDir dir;
    const std::string path = dir.file("plain.pgm");
    // The comments stand before the size and before the maximum, two places where the header
    // parser has to skip them. With a maximum of 15, the sample 7 becomes 7 * 255 / 15 = 119.
    zreps::testing::writeFile(path, "P2\n# a comment\n3 1\n# another\n15\n0 15 7\n");
    HostImage image;
    std::string why;
    ASSERT_TRUE(readImageFile(path, kindFromContents(path), image, why)) << why;
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 255, 119}));
}

TEST(ImageFilesTest, BrokenFilesAreRefusedWithAReason) {
    TempDir dir;
    struct Case {
        const char* file;
        std::string bytes;
    };
    // Bytes containing zeros are given with a length, since a plain literal would stop at the
    // first one. Among the cases, short.pgm has 2 of its 16 samples, cut.tif points to a directory
    // at offset 8 where the file ends, cut.png stops right after the IHDR name, and short.pbm has
    // 3 of the 4 bytes that two rows of 9 pixels need.
    const Case cases[] = {
        {"short.pgm", "P5\n4 4\n255\n\x01\x02"},
        {"huge.pgm", "P5\n99999999 99999999\n255\n"},
        {"badmax.pgm", "P5\n1 1\n0\n\x01"},
        {"cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"cut.tif", std::string("II*\0\x08\0\0\0", 8)},
        {"short.ppm", std::string("P6\n2 2\n255\n\x01\x02\x03\x04\x05\x06\x07", 18)},
        {"short16.pgm", std::string("P5\n2 1\n65535\n\x01\x02\x03", 15)},
        {"short.pbm", std::string("P4\n9 2\n\xFF\x80\xFF", 10)},
        {"plain.pbm", "P1\n3 2\n0 1 0\n1 1\n"},
        {"plain.ppm", "P3\n1 1\n255\n10 20\n"},
        {"image.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x80"},
        {"wide.pgm", "P5\n99999999 1\n255\n"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.file);
        zreps::testing::writeFile(path, c.bytes);
        HostImage image;
        std::string why;
        // Detection runs on the damaged bytes too, so whatever kind it returns, the reader has to
        // refuse the file and give a reason.
        EXPECT_FALSE(readImageFile(path, kindFromContents(path), image, why)) << c.file;
        EXPECT_FALSE(why.empty()) << c.file;
    }
    // Real files of every format cut in their pixel data: the rows that are
    // missing are an error, not zeros.
    HostImage noise;
    noise.width = 64;
    noise.height = 64;
    // The largest product, 4095 * 7919, is about 32 million and fits an int; the remainder stays
    // below 251 and so fits a byte.
    for (int i = 0; i < 64 * 64; ++i) noise.pixels.push_back(static_cast<uint8_t>(i * 7919 % 251));
    for (const char* file : {"cut-rows.png", "cut-rows.tif", "cut-rows.pgm"}) {
        const std::string path = dir.file(file);
        std::string why;
        ASSERT_TRUE(writeImageFile(path, kindFromExtension(path), noise, why)) << why;
        // The file was written whole just above, so the cut is the one thing wrong with it when it
        // is read again. For the TIFF, 8 header bytes and the last 200 remain, 208 in total.
        const std::string bytes = zreps::testing::readFile(path);
        // libtiff puts the directory after the pixels: a TIFF cut in half has
        // lost it, and one whose middle is cut out points past its own end.
        const std::string cut = kindFromExtension(path) == FileKind::Tiff
                                    ? bytes.substr(0, 8) + bytes.substr(bytes.size() - 200)
                                    : bytes.substr(0, bytes.size() / 2);
        // Overwrites the good file under the same name; the kind is then detected from the start
        // of the file, which the cut has kept.
        zreps::testing::writeFile(path, cut);
        HostImage image;
        EXPECT_FALSE(readImageFile(path, kindFromContents(path), image, why)) << file;
        EXPECT_FALSE(why.empty()) << file;
    }
}

}  // namespace
}  // namespace epsfilter
