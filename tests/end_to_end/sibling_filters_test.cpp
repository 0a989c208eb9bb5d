// The real sibling filters on their own, as the EPS filter calls them: TIFF
// files of many layouts decoded by ZRTIFF32 to the pixels Netpbm decodes,
// metafiles rendered by ZRWMFF32, and bad input refused with nothing left
// behind in the kernel.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>

namespace zreps::endtoend {
namespace {

using testing::TempDir;

// Loads through a sibling directly; no InfoFunction is asked, so the row
// length comes from the sibling's own answer.
testing::LoadOutcome loadWithInfo(const std::string& path, const FileInfo& info, const testing::FilterEntries& entries) {
    // Rows are asked for without padding, rounded up to whole bytes: 37 pixels at 1 bit need (37 +
    // 7) / 8 = 5 bytes, at 24 bits 111. The product is taken in 64 bits so that a large width
    // cannot overflow before the division.
    testing::LoadOptions options;
    options.rowBytes = static_cast<int32_t>((static_cast<int64_t>(info.width) * info.bitsPerPixel + 7) / 8);
    testing::LoadOutcome loaded = testing::load(path, options, entries);
    // load is given only the path, options and entries, so the earlier answer is stored in the
    // outcome by hand, for helpers such as loadedRgb that receive the outcome alone.
    loaded.info = info;
    return loaded;
}

// GoogleTest builds a new fixture for each TEST_F, so the module is opened afresh for each test
// and stays open until the test body and its locals are gone.
class TiffSiblingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test calls entries of a
        // module that did not load.
        ASSERT_TRUE(sibling_.loaded()) << "ZRTIFF32.DLL not found in " << testing::binaryDir();
    }
    testing::ModuleLibrary sibling_{testing::binaryDir() + "/ZRTIFF32.DLL"};
};

// Each layout is made by ImageMagick from one of two small pictures, identified, loaded, and
// compared pixel by pixel with a second decoding of the same file. Without the tools the test is
// skipped, not failed.
TEST_F(TiffSiblingTest, EveryLayoutLoadsToThePixelsNetpbmDecodes) {
    const std::string magick = findImageMagick();
    const std::string tifftopnm = findTool("tifftopnm");
    if (magick.empty() || tifftopnm.empty()) GTEST_SKIP() << "ImageMagick or Netpbm is not installed";
    TempDir dir;
    // The seed is fixed so that each run gets the same picture. The odd size leaves unfinished
    // units: a 1-bit row ends 5 bits into its last byte, a 4-bit row halfway through one, and 16 x
    // 16 tiles overhang the right and bottom edges.
    ASSERT_EQ(run(quote(magick) + " -size 37x13 -seed 11 plasma:fractal -depth 8 colour.png", dir.path()).exitCode, 0);
    ASSERT_EQ(run(quote(magick) + " -size 37x13 gradient:black-white -depth 8 grey.png", dir.path()).exitCode, 0);
    struct Case {
        const char* name;
        const char* arguments;  // ImageMagick arguments between the source and the TIFF
        const char* source;
        // The depth the sibling must report, which can differ from the stored one: 2-bit grey
        // comes out as 4, 16-bit grey as 8 and 16-bit RGB as 24.
        int32_t bitsPerPixel;
        const char* compression;
    };
    const Case cases[] = {
        {"grey", "-type Grayscale -depth 8 -compress None", "grey.png", 8, "None"},
        {"grey 16-bit", "-type Grayscale -depth 16 -compress Zip", "grey.png", 8, "AdobeDeflate"},
        {"grey 4-bit", "-type Grayscale -depth 4 -compress None", "grey.png", 4, "None"},
        {"grey 2-bit", "-type Grayscale -depth 2 -compress None", "grey.png", 4, "None"},
        {"min-is-white", "-type Grayscale -depth 8 -compress None -define quantum:polarity=min-is-white", "grey.png", 8, "None"},
        {"bilevel G4", "-type Bilevel -compress Group4", "grey.png", 1, "CCITT Group 4"},
        {"palette LZW", "-type Palette -colors 40 -compress LZW", "colour.png", 8, "LZW"},
        {"palette 4-bit", "-type Palette -colors 9 -depth 4 -compress None", "colour.png", 4, "None"},
        {"RGB PackBits", "-type TrueColor -compress RLE", "colour.png", 24, "PackBits"},
        {"RGB 16-bit", "-type TrueColor -depth 16 -compress None", "colour.png", 24, "None"},
        {"RGBA", "-alpha set -type TrueColorAlpha -compress None", "colour.png", 32, "None"},
        {"tiled", "-type TrueColor -compress LZW -define tiff:tile-geometry=16x16", "colour.png", 24, "LZW"},
        {"planes", "-type TrueColor -compress None -interlace Plane", "colour.png", 24, "None"},
        {"JPEG", "-type TrueColor -compress JPEG -quality 90", "colour.png", 24, "JPEG"},
        {"bottom-left", "-type TrueColor -compress None -orient bottom-left", "colour.png", 24, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command runs inside the temporary directory, so the bare file names resolve there,
        // and each round replaces image.tif. A failed ASSERT in this loop ends the whole test,
        // while a failed EXPECT lets the remaining layouts run.
        const CommandResult made =
            run(quote(magick) + " " + c.source + " " + c.arguments + " image.tif", dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // Declared ahead of info and loaded, so at the end of each round it is destroyed after
        // both of them.
        testing::KernelScope kernel;
        const testing::InfoOutcome info = testing::identify(dir.file("image.tif"), sibling_.entries());
        ASSERT_EQ(info.result, FLT_OK);
        EXPECT_EQ(info.info.width, 37);
        EXPECT_EQ(info.info.height, 13);
        EXPECT_EQ(info.info.bitsPerPixel, c.bitsPerPixel);
        // The image size counts rows padded to a multiple of 4 bytes, unlike the row length used
        // for loading. At 24 bits, (888 + 31) / 32 * 4 = 112 bytes a row, 1456 for 13 rows; at 1
        // bit, 8 bytes a row and 104 in all.
        EXPECT_EQ(info.info.imageSize, (37 * c.bitsPerPixel + 31) / 32 * 4 * 13);
        EXPECT_STREQ(info.info.compression, c.compression);

        const testing::LoadOutcome loaded = loadWithInfo(dir.file("image.tif"), info.info, sibling_.entries());
        ASSERT_EQ(loaded.result, FLT_OK);
        // This has to be an ASSERT, because front() and back() below are undefined on an empty
        // vector.
        ASSERT_EQ(loaded.rows.size(), 13u);
        EXPECT_EQ(loaded.rows.front().flags, 7);
        EXPECT_EQ(loaded.rows.back().flags, 11);
        EXPECT_EQ(loaded.bitmap.viewPerspective, 0);
        // Depths up to 8 bits carry a palette with four elements for each colour used, so 40
        // colours would need a size of 160.
        if (c.bitsPerPixel <= 8) {
            EXPECT_EQ(loaded.bitmap.colorsUsed * 4, static_cast<int32_t>(loaded.palette.size()));
        }
        // Netpbm applies the orientation tag as this filter does (rows top
        // first) and takes 16-bit samples to 8 bits by their high byte.
        EXPECT_EQ(firstDifference(decodeRgb(dir.file("image.tif")), loadedRgb(loaded)), "");
    }
}

// Every orientation comes out as the picture it describes, top row first: 2 to
// 4 mirrored, 5 to 8 transposed (their rows are the picture's columns), so a
// 3 x 2 stored image becomes 2 x 3. The six stored pixels a..f are told apart
// by their red sample; the expected pictures are written out by hand.
TEST_F(TiffSiblingTest, EveryOrientationLoadsAsThePictureItDescribes) {
    TempDir dir;
    // Stored rows "abc" and "def".
    const std::string stored = "abcdef";
    struct Case {
        uint16_t orientation;
        int32_t width, height;
        const char* picture;  // rows top first
    };
    // Adjacent literals join into one string, so the gaps only mark the rows. For RIGHTTOP the
    // stored row "abc" becomes the right-hand column read downwards and "def" the left-hand one,
    // which gives "da", "eb", "fc".
    const Case cases[] = {
        {ORIENTATION_TOPLEFT, 3, 2, "abc" "def"},  {ORIENTATION_TOPRIGHT, 3, 2, "cba" "fed"},
        {ORIENTATION_BOTRIGHT, 3, 2, "fed" "cba"}, {ORIENTATION_BOTLEFT, 3, 2, "def" "abc"},
        {ORIENTATION_LEFTTOP, 2, 3, "ad" "be" "cf"}, {ORIENTATION_RIGHTTOP, 2, 3, "da" "eb" "fc"},
        {ORIENTATION_RIGHTBOT, 2, 3, "fc" "eb" "da"}, {ORIENTATION_LEFTBOT, 2, 3, "cf" "be" "ad"},
    };
    // Label a gives (10, 250, 0) and f gives (210, 100, 35), so no sample wraps. The three samples
    // of a label also differ from each other, so exchanged channels would show up as well as
    // misplaced pixels.
    auto colourOf = [](char label) {
        const auto n = static_cast<uint8_t>(label - 'a');
        return std::array<uint8_t, 3>{static_cast<uint8_t>(10 + 40 * n), static_cast<uint8_t>(250 - 30 * n),
                                      static_cast<uint8_t>(7 * n)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        const std::string path = dir.file("oriented.tif");
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        // TIFFSetField is variadic and cannot convert its arguments: the 32-bit tags get unsigned
        // values, while the 16-bit ones arrive as int through promotion. The tags that fix the
        // layout must be set before the first scanline is written.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 3u);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, c.orientation);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2u);
        for (uint32_t y = 0; y < 2; ++y) {
            uint8_t row[9];
            for (int x = 0; x < 3; ++x) {
                // The index runs through the stored rows: y = 1, x = 2 gives 5, which is label f.
                const auto colour = colourOf(stored[y * 3 + static_cast<size_t>(x)]);
                std::copy(colour.begin(), colour.end(), row + 3 * x);
            }
            ASSERT_EQ(TIFFWriteScanline(tiff, row, y, 0), 1);
        }
        // Closing writes out the directory, so it must come before the sibling reads the file.
        TIFFClose(tiff);

        const testing::InfoOutcome info = testing::identify(path, sibling_.entries());
        ASSERT_EQ(info.result, FLT_OK);
        // The reported size is that of the upright picture: orientations 5 to 8 give 2 x 3
        // although the file's own tags say 3 x 2.
        EXPECT_EQ(info.info.width, c.width);
        EXPECT_EQ(info.info.height, c.height);
        EXPECT_EQ(info.info.bitsPerPixel, 24);
        const testing::LoadOutcome loaded = loadWithInfo(path, info.info, sibling_.entries());
        ASSERT_EQ(loaded.result, FLT_OK);
        EXPECT_EQ(loaded.bitmap.width, c.width);
        EXPECT_EQ(loaded.bitmap.height, c.height);
        // The expected picture grows label by label to 6 pixels of 3 bytes, in the row order of
        // the table, so this test needs no outside decoder.
        Pixels want{c.width, c.height, 3, {}};
        for (const char* label = c.picture; *label != '\0'; ++label) {
            const auto colour = colourOf(*label);
            want.bytes.insert(want.bytes.end(), colour.begin(), colour.end());
        }
        EXPECT_EQ(firstDifference(want, loadedRgb(loaded)), "");
    }
}

TEST_F(TiffSiblingTest, BadInputIsRefusedAndASinkResultEndsTheLoad) {
    TempDir dir;
    epsfilter::HostImage grey;
    grey.width = 4;
    grey.height = 3;
    // One grey byte for each of the 4 x 3 pixels.
    grey.pixels.assign(12, 77);
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("good.tif"), epsfilter::FileKind::Tiff, grey, why)) << why;
    const std::string good = testing::readFile(dir.file("good.tif"));
    testing::writeFile(dir.file("words.tif"), "these are not the bytes of a TIFF file");
    // Eight bytes are the whole header of a classic TIFF file, so the signature is right but the
    // directory it points to is absent.
    testing::writeFile(dir.file("header.tif"), good.substr(0, 8));

    // The two entry points name the same trouble differently: identifying says not recognised,
    // loading says format error.
    for (const char* file : {"words.tif", "header.tif"}) {
        EXPECT_EQ(testing::identify(dir.file(file), sibling_.entries()).result, FLT_NOT_RECOGNISED) << file;
        EXPECT_EQ(testing::load(dir.file(file), {}, sibling_.entries()).result, FLT_ERR_FORMAT) << file;
    }
    testing::LoadOptions stopAtSecond;
    // The sink accepts row 0 and returns 0 for row 1. That 0 comes back as the result of the load,
    // and the refused row is still among the two recorded.
    stopAtSecond.onRow = [](const testing::Row& row) { return row.index == 1 ? 0 : 1; };
    const testing::LoadOutcome stopped = testing::load(dir.file("good.tif"), stopAtSecond, sibling_.entries());
    EXPECT_EQ(stopped.result, 0);
    EXPECT_EQ(stopped.rows.size(), 2u);
    // A load whose open fails says so.
    LoadRequest request{};
    // The request is filled in by hand and passed straight to the entry point, without the
    // testing::load helper. The sink would accept any row, so the missing file is the only reason
    // to stop.
    BitmapDescriptor bitmap{};
    request.fileName = "no-such-file.tif";
    request.bitmap = &bitmap;
    request.rowSink = [](FltUserWord, BitmapDescriptor*, const uint8_t*, int32_t, int32_t, int32_t, FltUserWord) FLT_NOEXCEPT {
        return int32_t{1};
    };
    EXPECT_EQ(sibling_.entries().load(&request), FLT_ERR_OPEN);
}

// Every prefix of a valid file, and every file with one byte changed, is
// identified or refused and loaded or refused with an error code, with
// nothing left in the kernel: no crash, no hang, no leak.
void checkDamagedCopies(const testing::FilterEntries& entries, const std::string& good, const TempDir& dir) {
    const std::string path = dir.file("damaged");
    // Both entry points are tried on the same bytes. The checks are EXPECTs, so one bad copy does
    // not hide the results of the others.
    auto check = [&](const std::string& bytes, const std::string& what) {
        testing::writeFile(path, bytes);
        const testing::InfoOutcome info = testing::identify(path, entries);
        EXPECT_TRUE(info.result == FLT_OK || info.result == FLT_NOT_RECOGNISED) << what << ": " << info.result;
        testing::LoadOptions options;
        options.rowBytes = 0;  // the rows are not looked at
        const testing::LoadOutcome loaded = testing::load(path, options, entries);
        // An open error is not among the accepted results, because the file has just been written.
        EXPECT_TRUE(loaded.result == FLT_OK || loaded.result == FLT_ERR_FORMAT || loaded.result == FLT_ERR_READ ||
                    loaded.result == FLT_ERR_MEMORY)
            << what << ": " << loaded.result;
        // The rule runs one way only: a file that is identified may still fail to load, for
        // instance when its pixel data is cut short, but one that is refused must not load.
        if (info.result != FLT_OK) {
            EXPECT_NE(loaded.result, FLT_OK) << what;
        }
    };
    // Lengths run from the empty file to one byte short of the whole.
    for (size_t length = 0; length < good.size(); ++length) check(good.substr(0, length), "prefix " + std::to_string(length));
    // Every third byte is changed in turn, each time in a fresh copy. XOR with a nonzero value is
    // certain to alter the byte: 0x49 becomes 0xEC. A file of 300 bytes means 300 prefixes and 100
    // changed copies, so the samples are kept small.
    for (size_t at = 0; at < good.size(); at += 3) {
        std::string changed = good;
        changed[at] = static_cast<char>(changed[at] ^ 0xA5);
        check(changed, "byte " + std::to_string(at) + " changed");
    }
}

TEST_F(TiffSiblingTest, DamagedFilesFailCleanly) {
    TempDir dir;
    epsfilter::HostImage colour;
    colour.model = epsfilter::ColourModel::Rgb;
    colour.width = 5;
    colour.height = 3;
    // 5 x 3 pixels of three samples make 45 bytes.
    colour.pixels.assign(45, 99);
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("good.tif"), epsfilter::FileKind::Tiff, colour, why)) << why;
    checkDamagedCopies(sibling_.entries(), testing::readFile(dir.file("good.tif")), dir);
}

TEST(WmfSiblingTest, DamagedFilesFailCleanly) {
    testing::ModuleLibrary sibling(testing::binaryDir() + "/ZRWMFF32.DLL");
    ASSERT_TRUE(sibling.loaded());
    TempDir dir;
    checkDamagedCopies(sibling.entries(), makeRectangleMetafile(12, 10, 0xFFFFFF, 0x000000, 2, 2, 6, 6), dir);
}

TEST(WmfSiblingTest, RendersMetafilesAndRefusesOtherBytes) {
    testing::ModuleLibrary sibling(testing::binaryDir() + "/ZRWMFF32.DLL");
    ASSERT_TRUE(sibling.loaded());
    TempDir dir;
    const std::string metafile = makeRectangleMetafile(16, 8, 0x00FF00, 0x102030, 4, 2, 8, 6);
    testing::writeFile(dir.file("rect.wmf"), metafile);
    testing::writeFile(dir.file("words.wmf"), "this is not a metafile at all, only words");
    // The first 30 bytes of a metafile that is otherwise accepted, so only the cut can be the
    // cause of the refusal.
    testing::writeFile(dir.file("cut.wmf"), metafile.substr(0, 30));

    const testing::InfoOutcome info = testing::identify(dir.file("rect.wmf"), sibling.entries());
    ASSERT_EQ(info.result, FLT_OK);
    EXPECT_EQ(info.info.width, 16);
    EXPECT_EQ(info.info.height, 8);
    EXPECT_EQ(info.info.bitsPerPixel, 24);
    const testing::LoadOutcome loaded = loadWithInfo(dir.file("rect.wmf"), info.info, sibling.entries());
    ASSERT_EQ(loaded.result, FLT_OK);
    // The loop below indexes rows by y up to 7, so a wrong count must stop the test here.
    ASSERT_EQ(loaded.rows.size(), 8u);
    // libwmf's rules for the pixels on a rectangle's edge are its own; the
    // pixels off the edges must show the two colours.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // The rectangle spans x 4 to 8 and y 2 to 6. One pixel or more within it leaves x 5
            // and 6, y 3 and 4; the outside begins beyond x 3 to 8 and y 1 to 6. The 32 pixels in
            // between are skipped and 96 are checked.
            const bool inside = x >= 5 && x < 7 && y >= 3 && y < 5;
            const bool outside = x < 3 || x >= 9 || y < 1 || y >= 7;
            if (!inside && !outside) continue;
            // Pixels are three bytes in red, green, blue order, so the rectangle colour 0x102030
            // is expected as 0x10, 0x20, 0x30.
            const uint8_t* rgb = loaded.rows[static_cast<size_t>(y)].bytes.data() + 3 * x;
            const std::array<uint8_t, 3> want = inside ? std::array<uint8_t, 3>{0x10, 0x20, 0x30}
                                                       : std::array<uint8_t, 3>{0x00, 0xFF, 0x00};
            // The extra parentheses keep the macro from splitting its argument at the commas
            // inside the braces.
            EXPECT_EQ((std::array<uint8_t, 3>{rgb[0], rgb[1], rgb[2]}), want) << "pixel " << x << ", " << y;
        }
    // A header asking for a picture far larger than any preview is refused.
    testing::writeFile(dir.file("vast.wmf"), makeRectangleMetafile(30000, 30000, 0xFFFFFF, 0, 0, 0, 10, 10));
    // At 24 bits the 30000 x 30000 picture would take 2.7 billion bytes, more than a signed 32-bit
    // size can hold. It must be refused with the same pair of results as the files that are no
    // metafile or are cut off.
    for (const char* file : {"words.wmf", "cut.wmf", "vast.wmf"}) {
        EXPECT_EQ(testing::identify(dir.file(file), sibling.entries()).result, FLT_NOT_RECOGNISED) << file;
        EXPECT_EQ(testing::load(dir.file(file), {}, sibling.entries()).result, FLT_ERR_FORMAT) << file;
    }
}

}  // namespace
}  // namespace zreps::endtoend
