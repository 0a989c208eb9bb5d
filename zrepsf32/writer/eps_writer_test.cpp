// Tests of the save: the exact bytes written, the order of the conversion calls,
// and every way a save can fail, over real files.
#include "zrepsf32/writer/eps_writer.h"

#include "host/testing/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zreps {
namespace {

using testing::GreyImage;
using testing::KernelScope;
using testing::SaveOptions;
using testing::SaveOutcome;
using testing::TempDir;

// The part of the header that is the same for every image size, eleven lines after the eight that
// headerFor builds. picstr holds one row of width bytes, so each readhexstring call consumes one
// row. That operator skips characters that are not hex digits, which is why the raster may be
// broken into lines anywhere. The matrix flips the y axis, so the first row in the file is the top
// one.
const std::string kProgram =
    "/picstr width string def\r\n"
    "/dopic {\r\n"
    "gsave\r\n"
    "width height 8\r\n"
    "[width 0 0 height neg 0 height]\r\n"
    "{currentfile picstr readhexstring pop}\r\n"
    "image\r\n"
    "grestore\r\n"
    "} def\r\n"
    "pixwidth pixheight scale\r\n"
    "dopic\r\n";
const std::string kTrailer = "%%Trailer\r\nshowpage\r\n";

// Pixel sizes go into the template box, /width and /height; placed sizes go into the bounding box,
// /pixwidth and /pixheight. The caller works out the placed sizes itself, so a mistake in
// placedSize cannot hide in the expected text.
std::string headerFor(int32_t width, int32_t height, int32_t pixwidth, int32_t pixheight) {
    auto text = [](int32_t v) { return std::to_string(v); };
    return "%!PS-Adobe-3.0 EPSF-3.0\r\n"
           "%%TemplateBox:0 0 " + text(width) + " " + text(height) + "\r\n"
           "%%BoundingBox: 0 0 " + text(pixwidth) + " " + text(pixheight) + "\r\n"
           "%%PageOrigin:0 0\r\n"
           "/width " + text(width) + " def\r\n"
           "/height " + text(height) + " def\r\n"
           "/pixwidth " + text(pixwidth) + " def\r\n"
           "/pixheight " + text(pixheight) + " def\r\n" + kProgram;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Save, ThreeByTwoIsWrittenByteForByte) {
    TempDir dir;
    std::string path = dir.file("3x2.eps");
    GreyImage image{3, 2, {0x00, 0x09, 0x0A, 0x9F, 0xA0, 0xFF}};
    SaveOutcome outcome = testing::save(path, image);
    EXPECT_EQ(outcome.result, FLT_OK);
    EXPECT_EQ(outcome.convertStartCalls, 1);
    EXPECT_EQ(outcome.convertEndCalls, 1);
    const std::string expected =
        "%!PS-Adobe-3.0 EPSF-3.0\r\n"
        "%%TemplateBox:0 0 3 2\r\n"
        "%%BoundingBox: 0 0 3 2\r\n"
        "%%PageOrigin:0 0\r\n"
        "/width 3 def\r\n"
        "/height 2 def\r\n"
        "/pixwidth 3 def\r\n"
        "/pixheight 2 def\r\n"
        "/picstr width string def\r\n"
        "/dopic {\r\n"
        "gsave\r\n"
        "width height 8\r\n"
        "[width 0 0 height neg 0 height]\r\n"
        "{currentfile picstr readhexstring pop}\r\n"
        "image\r\n"
        "grestore\r\n"
        "} def\r\n"
        "pixwidth pixheight scale\r\n"
        "dopic\r\n"
        "00090A\r\n"
        "9FA0FF\r\n"
        "%%Trailer\r\n"
        "showpage\r\n";
    EXPECT_EQ(testing::readFile(path), expected);
}

// Truncation goes toward zero, so -1 pixel gives -1.25 and then -1. The upper limit lies between
// two neighbours: 1717986918 pixels make 2147483647.5 points, which truncates to INT32_MAX, while
// one pixel more makes 2147483648.75 and no longer fits.
TEST(Save, PlacedSizeIsOneAndAQuarterPointsPerPixel) {
    struct Case {
        int32_t pixels;
        bool fits;
        int32_t points;
    } cases[] = {{100, true, 125},  {50, true, 62},   {101, true, 126},
                 {0, true, 0},      {1, true, 1},     {3, true, 3},
                 {-1, true, -1},    {-4, true, -5},   {2000000, true, 2500000},
                 {1717986918, true, INT32_MAX},      {1717986919, false, 0},
                 {INT32_MAX, false, 0}, {INT32_MIN, false, 0}};
    for (const Case& c : cases) {
        // No case expects -7, so a call that returns true without storing a result is caught.
        int32_t points = -7;
        EXPECT_EQ(placedSize(c.pixels, &points), c.fits) << c.pixels;
        // On a false return only the return value is checked; callers must not rely on what points
        // then holds.
        if (c.fits) {
            EXPECT_EQ(points, c.points) << c.pixels;
        }
    }

    TempDir dir;
    std::string path = dir.file("100x50.eps");
    ASSERT_EQ(testing::save(path, testing::makeGreyImage(100, 50)).result, FLT_OK);
    std::string text = testing::readFile(path);
    // At 100 by 50 the pixel and placed sizes differ on both sides, so a header that swapped them
    // would show here, which the 3 by 2 image cannot reveal.
    EXPECT_EQ(text.substr(0, headerFor(100, 50, 125, 62).size()), headerFor(100, 50, 125, 62));
}

// Sixty pixels fill a line. A row always closes with a rest line, even when nothing is left for
// it, so 60 pixels give a full line and an empty one, and a row of width 0 is a bare CR LF.
TEST(Save, RowsAreLinesOf120DigitsAndARest) {
    struct Case {
        int32_t width;
        std::vector<size_t> lineLengths;  // digits on each line of a row
    } cases[] = {{1, {2}},        {59, {118}},          {60, {120, 0}},   {61, {120, 2}},
                 {120, {120, 120, 0}}, {121, {120, 120, 2}}, {0, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("rows.eps");
        const int32_t height = 3;
        GreyImage image = testing::makeGreyImage(c.width, height, 9);
        ASSERT_EQ(testing::save(path, image).result, FLT_OK);
        std::string text = testing::readFile(path);
        std::string header = headerFor(c.width, height, c.width * 1250 / 1000, height * 1250 / 1000);
        ASSERT_EQ(text.substr(0, header.size()), header);
        // Without this check the unsigned subtraction for the raster's length below could wrap on
        // a file that is too short.
        ASSERT_GE(text.size(), header.size() + kTrailer.size());
        ASSERT_EQ(text.substr(text.size() - kTrailer.size()), kTrailer);
        std::string raster = text.substr(header.size(), text.size() - header.size() - kTrailer.size());

        std::string expected;
        static const char digits[] = "0123456789ABCDEF";
        for (int32_t row = 0; row < height; ++row) {
            // The index is set afresh for each row and then runs on across that row's lines, one
            // pixel for every two digits, so the line breaks must not drop or repeat a pixel.
            size_t pixel = static_cast<size_t>(row) * c.width;
            for (size_t length : c.lineLengths) {
                for (size_t d = 0; d < length; d += 2, ++pixel) {
                    expected += digits[image.pixels[pixel] >> 4];
                    expected += digits[image.pixels[pixel] & 15];
                }
                expected += "\r\n";
            }
        }
        EXPECT_EQ(raster, expected);
        // A full line takes 122 bytes with its CR LF, and the rest line takes two per pixel plus
        // 2. For width 61 that is 122 + 2 + 2 = 126 bytes a row, 378 for the three rows.
        EXPECT_EQ(raster.size(), height * (122 * (c.width / 60) + 2 * (c.width % 60) + 2));
    }
}

TEST(Save, EveryByteValueAsTwoUpperCaseDigits) {
    TempDir dir;
    std::string path = dir.file("values.eps");
    GreyImage image{256, 1, {}};
    for (int v = 0; v < 256; ++v) image.pixels.push_back(static_cast<uint8_t>(v));
    ASSERT_EQ(testing::save(path, image).result, FLT_OK);
    std::string text = testing::readFile(path);
    // This still ends with the trailer, which the cut to 512 digits below removes.
    std::string raster = text.substr(headerFor(256, 1, 320, 1).size());
    std::string digits;
    // The single row of 512 digits spans five lines, four of 120 and one of 32. Dropping the
    // breaks puts the digits of value v at position 2 * v.
    for (char ch : raster)
        if (ch != '\r' && ch != '\n') digits += ch;
    digits = digits.substr(0, 512);
    for (int v = 0; v < 256; ++v) {
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", v);
        EXPECT_EQ(digits.substr(static_cast<size_t>(v) * 2, 2), expected) << v;
    }
}

// The save asks the host for 8-bit rows whatever the source holds: a colour or a
// bilevel source is written as the grey rows the host converts it to.
TEST(Save, ColourAndBilevelSourcesAreWrittenAsTheHostsGreyRows) {
    // Nine pixels make 18 digits, so each row fits on one line and the expected text needs no
    // wrapping.
    for (int32_t sourceBits : {24, 1}) {
        SCOPED_TRACE(sourceBits);
        TempDir dir;
        const std::string path = dir.file("converted.eps");
        const testing::SaveImage image = testing::makeImage(9, 2, sourceBits, 5);
        ASSERT_EQ(testing::save(path, image).result, FLT_OK);
        std::string expected;
        for (int32_t y = 0; y < image.height; ++y) {
            for (int32_t x = 0; x < image.width; ++x) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X", testing::convertedPixel(image, x, y, 8));
                expected += digits;
            }
            expected += "\r\n";
        }
        const std::string text = testing::readFile(path);
        EXPECT_EQ(text.substr(headerFor(9, 2, 11, 2).size()), expected + kTrailer);
    }
}

// Only the exact value 2 turns the rows bottom-up. The cases 3 and -2 also have that bit set yet
// keep the stored order, so the field must be compared as a whole and not tested as a flag.
TEST(Save, RowOrderFollowsTheViewPerspective) {
    struct Case {
        int32_t viewPerspective;
        std::vector<int32_t> rows;
    } cases[] = {{0, {0, 1, 2}}, {1, {0, 1, 2}}, {2, {2, 1, 0}}, {3, {0, 1, 2}}, {-2, {0, 1, 2}}};
    for (const Case& c : cases) {
        KernelScope kernel;
        TempDir dir;
        SaveOptions options;
        options.viewPerspective = c.viewPerspective;
        SaveOutcome outcome = testing::save(dir.file("v.eps"), testing::makeGreyImage(4, 3), options);
        EXPECT_EQ(outcome.result, FLT_OK);
        EXPECT_EQ(outcome.convertedRows, c.rows) << c.viewPerspective;
    }
}

// A start result above 0 lets the save go on; 0 or less ends it and is returned as it is. A row
// must give 1, and any other result, even a positive 2, stops the save and becomes its result.
// With no rows to convert, the start's own result is what comes back.
TEST(Save, ResultsOfTheConversion) {
    struct Case {
        const char* name;
        int32_t height;
        int32_t convertStartResult;
        int32_t failingRow;     // -1: none
        int32_t rowResult;      // what ConvertRow returns for the failing row
        int32_t result;
        std::vector<int32_t> rows;
        bool fileCreated;
        // A host whose ConvertStart claims success but leaves one of them null.
        bool nullConvertedBitmap = false;
        bool nullRowBuffer = false;
    } cases[] = {
        {"start_2_then_rows_give_1", 3, 2, -1, 1, FLT_OK, {0, 1, 2}, true},
        {"no_rows_keep_the_start_result", 0, 2, -1, 1, 2, {}, true},
        {"start_0_ends_the_save", 3, 0, -1, 1, 0, {}, false},
        {"start_negative_ends_the_save", 3, -33, -1, 1, -33, {}, false},
        {"row_failure_on_the_third_row", 4, 1, 2, -77, -77, {0, 1, 2}, true},
        {"row_result_2_ends_the_save", 4, 1, 0, 2, 2, {0}, true},
        {"start_1_without_a_converted_bitmap", 3, 1, -1, 1, FLT_ERR_FORMAT, {}, false, true, false},
        {"start_1_without_a_row_buffer", 3, 1, -1, 1, FLT_ERR_FORMAT, {}, false, false, true},
        {"start_2_without_either", 3, 2, -1, 1, FLT_ERR_FORMAT, {}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("c.eps");
        GreyImage image = testing::makeGreyImage(5, c.height);
        SaveOptions options;
        options.convertStartResult = c.convertStartResult;
        // Bits the host had already set must survive; the save may only add its converting flag to
        // them.
        options.saveFlags = 0x11;
        options.convertRowResult = [&](int32_t row) { return row == c.failingRow ? c.rowResult : 1; };
        options.nullConvertedBitmap = c.nullConvertedBitmap;
        options.nullRowBuffer = c.nullRowBuffer;
        SaveOutcome outcome = testing::save(path, image, options);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.convertedRows, c.rows);
        EXPECT_EQ(outcome.convertStartCalls, 1);
        // The end call is due even when ConvertStart itself returned 0 or -33, or left a pointer
        // null.
        EXPECT_EQ(outcome.convertEndCalls, 1);
        EXPECT_EQ(outcome.saveFlagsAfter, 0x11u | FLT_SAVE_CONVERTING);
        // The file is created only after the start result and both host pointers have been
        // accepted, so a refused start leaves nothing on disk.
        EXPECT_EQ(fileExists(path), c.fileCreated);
        if (c.fileCreated) {
            std::string text = testing::readFile(path);
            std::string header = headerFor(5, c.height, 6, c.height * 1250 / 1000);
            ASSERT_EQ(text.substr(0, header.size()), header);
            std::string after = text.substr(header.size());
            // Rows before the failing one are there; a failed save has no trailer.
            size_t rowLines = (c.failingRow < 0 ? c.height : c.failingRow);
            // Five pixels give ten digits and a CR LF, 12 bytes a row. A failure on row 2 leaves
            // 24 bytes after the header: the failing row was converted but not written.
            EXPECT_EQ(after.size(), rowLines * 12 + (c.failingRow < 0 ? kTrailer.size() : 0));
            // The size comparison comes first because substr would throw on a start position that
            // wrapped below zero. The 24 bytes of the row 2 failure are longer than the 21-byte
            // trailer, so there the text itself is compared.
            EXPECT_EQ(after.size() >= kTrailer.size() && after.substr(after.size() - kTrailer.size()) == kTrailer,
                      c.failingRow < 0);
        }
    }
}

// The depth is checked before anything else, so a refusal leaves the flags as given, makes no
// conversion call, opens no file and allocates nothing.
TEST(Save, OtherDepthsTouchNothing) {
    for (int32_t bitsPerPixel : {24, 1, 0, -8, 32}) {
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("deep.eps");
        SaveOptions options;
        options.bitsPerPixel = bitsPerPixel;
        options.saveFlags = 0x40;
        SaveOutcome outcome = testing::save(path, testing::makeGreyImage(3, 2), options);
        EXPECT_EQ(outcome.result, FLT_ERR_BPP);
        EXPECT_EQ(outcome.saveFlagsAfter, 0x40u);
        EXPECT_EQ(outcome.convertStartCalls, 0);
        EXPECT_EQ(outcome.convertEndCalls, 0);
        EXPECT_FALSE(fileExists(path));
        EXPECT_EQ(zrTestOpenCalls(), 0);
        EXPECT_EQ(zrTestAllocationCalls(), 0);
    }
}

// Creating the file comes after ConvertStart, so this failure must still end the conversion,
// though no row has been asked for.
TEST(SaveFaults, FileThatCannotBeCreated) {
    TempDir dir;
    std::string path = dir.file("no-such-folder/x.eps");
    SaveOutcome outcome = testing::save(path, testing::makeGreyImage(3, 2));
    EXPECT_EQ(outcome.result, FLT_ERR_CREATE);
    EXPECT_EQ(outcome.convertEndCalls, 1);
    EXPECT_TRUE(outcome.convertedRows.empty());
}

TEST(SaveFaults, EveryAllocationFailingInTurn) {
    TempDir dir;
    std::string path = dir.file("a.eps");
    int32_t allocations = 0;
    {
        KernelScope kernel;
        ASSERT_EQ(testing::save(path, testing::makeGreyImage(61, 3)).result, FLT_OK);
        allocations = zrTestAllocationCalls();
    }
    // With a single allocation, failing the first one covers them all. A save that allocates more
    // must extend this test.
    ASSERT_EQ(allocations, 1);  // the line buffer, whatever the image's size
    zrTestFailAllocation(1);
    SaveOutcome outcome = testing::save(path, testing::makeGreyImage(61, 3));
    EXPECT_EQ(outcome.result, FLT_ERR_MEMORY);
    EXPECT_EQ(outcome.convertEndCalls, 1);
    EXPECT_TRUE(outcome.convertedRows.empty());
    // The first header line is written before the buffer is allocated, and this failure adds no
    // trailer. The longer file of the earlier save is gone, so creating the file also discards its
    // old content.
    EXPECT_EQ(testing::readFile(path), "%!PS-Adobe-3.0 EPSF-3.0\r\n");
}

TEST(SaveFaults, EveryWriteComingUpShortInTurn) {
    // 61 pixels make two lines a row, so both kinds of raster line come up short.
    const int32_t width = 61;
    const int32_t height = 3;
    TempDir dir;
    std::string path = dir.file("w.eps");
    GreyImage image = testing::makeGreyImage(width, height, 4);
    int32_t writes = 0;
    std::string complete;
    {
        KernelScope kernel;
        ASSERT_EQ(testing::save(path, image).result, FLT_OK);
        writes = zrTestWriteCalls();
        complete = testing::readFile(path);
    }
    const int32_t headerWrites = 19;
    // Every line is one write: 19 for the header, two for each of three rows and two for the
    // trailer, 27 in all. A change to how lines are grouped into writes must change these counts
    // too.
    ASSERT_EQ(writes, headerWrites + 2 * height + 2);
    for (int32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        KernelScope kernel;
        zrTestShortWrite(n, 1);
        SaveOutcome outcome = testing::save(path, image);
        EXPECT_EQ(outcome.result, FLT_ERR_WRITE);
        EXPECT_EQ(outcome.convertStartCalls, 1);
        EXPECT_EQ(outcome.convertEndCalls, 1);
        // No row is converted after the one whose line came up short.
        int32_t rowsBefore = n <= headerWrites ? 0 : std::min(height, (n - headerWrites + 1) / 2);
        // Writes 20 and 21 belong to the first row, 22 and 23 to the second, so write 21 gives (21
        // - 19 + 1) / 2 = 1 row. The cap at the height covers the trailer's writes, where the
        // formula would reach 4.
        EXPECT_EQ(static_cast<int32_t>(outcome.convertedRows.size()), rowsBefore);
        // The trailer still closes the file, unless one of its own lines was short.
        std::string text = testing::readFile(path);
        // Unlike a failed conversion, a short write in the header or raster does not suppress the
        // trailer. The last two writes are the trailer's own lines and are left out.
        if (n < writes - 1) {
            ASSERT_GE(text.size(), kTrailer.size());
            EXPECT_EQ(text.substr(text.size() - kTrailer.size()), kTrailer);
        }
        EXPECT_LT(text.size(), complete.size());
    }
}

#if defined(__linux__)
TEST(SaveFaults, CloseThatCannotDeliverTheBufferedBytes) {
    // /dev/full takes the open and refuses every byte; the kernel holds small
    // writes until the close, which therefore reports the loss.
    if (!fileExists("/dev/full")) GTEST_SKIP();
    SaveOutcome outcome = testing::save("/dev/full", testing::makeGreyImage(3, 2));
    // The result of the close has to be checked, or this loss would be reported as a successful
    // save.
    EXPECT_EQ(outcome.result, FLT_ERR_WRITE);
    EXPECT_EQ(outcome.convertEndCalls, 1);
}
#endif

}  // namespace
}  // namespace zreps
