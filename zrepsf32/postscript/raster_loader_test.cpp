// Tests of the raster load: the hex text decoder on its own, then fltLoad as a
// host drives it, over real files, with faults injected through the kernel.
#include "zrepsf32/postscript/raster_loader.h"

#include "host/testing/test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zreps {
namespace {

using testing::GreyImage;
using testing::KernelScope;
using testing::LoadOptions;
using testing::LoadOutcome;
using testing::TempDir;

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;

// Keeps only the bytes of each delivered row. Flags, index and count are dropped, so a comparison
// through this helper says nothing about them; RowFlagsAndIndexes checks those.
Rows rowsOf(const LoadOutcome& outcome) {
    Rows rows;
    for (const auto& row : outcome.rows) rows.push_back(row.bytes);
    return rows;
}

// Comparing this text instead of the vectors makes a failed expectation print the rows in
// hexadecimal. Each byte gives two digits and a space, so {0x0A, 0xF0} becomes "0A F0 ", and an
// empty row gives an empty string.
std::string describe(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
        text += ' ';
    }
    return text;
}

// ---- the decoder over bytes ----------------------------------------------------

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as googletest demands.
    const char* name;
    std::string text;
    // Bytes the decoder is asked for. The test decodes into 16-byte arrays, so a case must not ask
    // for more than that.
    int32_t rowLength;
    // Shorter than rowLength when the text runs out first.
    Bytes row;         // the complete bytes expected
    // Counts the bytes passed over as well as the digits, but none behind the digit that completes
    // the row: "ABCDEF" with a row of 2 bytes takes 4.
    int32_t taken;     // text bytes taken
};

class DecodeHexText : public ::testing::TestWithParam<DecodeCase> {};

// Decodes each text twice, first in one call and then in calls of one byte, and expects the same
// bytes and the same count of text taken. The second pass is what proves that HexRowState carries
// everything needed from one block to the next.
TEST_P(DecodeHexText, DecodesDigitsAndPassesOverEverythingElse) {
    const DecodeCase& c = GetParam();
    uint8_t row[16];
    // The fill makes a stray write visible. For "ABC" the pending C must stay in the state; had it
    // been stored early as C0, row[1] would no longer be 0xEE.
    std::memset(row, 0xEE, sizeof row);
    HexRowState state;
    int32_t taken = decodeHexText(reinterpret_cast<const uint8_t*>(c.text.data()),
                                  static_cast<int32_t>(c.text.size()), row, c.rowLength, state);
    EXPECT_EQ(taken, c.taken);
    // Has to stop the test on a mismatch, because the next line uses bytesDone as the end of the
    // range it copies out of row.
    ASSERT_EQ(state.bytesDone, static_cast<int32_t>(c.row.size()));
    EXPECT_EQ(describe(Bytes(row, row + state.bytesDone)), describe(c.row));
    // Nothing behind the complete bytes is written, not even a pending first half.
    for (size_t i = c.row.size(); i < sizeof row; ++i) EXPECT_EQ(row[i], 0xEE) << i;

    // Handing the same text over one byte at a time gives the same row.
    uint8_t split[16];
    // One state serves all the calls below. For "F\r\n0" the first call leaves F pending, the next
    // two pass over the line break, and the fourth completes F0, four bytes taken in all.
    HexRowState splitState;
    int32_t splitTaken = 0;
    // Ends on a full row just as the decoder does within one call. A rowLength of 0 therefore
    // never enters the loop, which matches the 0 bytes taken by the single call.
    for (size_t i = 0; i < c.text.size() && splitState.bytesDone < c.rowLength; ++i)
        splitTaken += decodeHexText(reinterpret_cast<const uint8_t*>(c.text.data()) + i, 1, split, c.rowLength,
                                    splitState);
    // Each call gets one byte and can add at most 1, so the sum falls short if a call declines a
    // byte while the row is still incomplete.
    EXPECT_EQ(splitTaken, c.taken);
    EXPECT_EQ(describe(Bytes(split, split + splitState.bytesDone)), describe(c.row));
}

// The last number of a case is the text taken, separators included: "0a a0 9f fa" is 8 digits and
// 3 spaces, hence 11. Text without a single digit is still taken whole, 7 bytes for a row that
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeHexText,
    ::testing::Values(
        DecodeCase{"upper_case", "00090A9FA0FF", 6, {0x00, 0x09, 0x0A, 0x9F, 0xA0, 0xFF}, 12},
        DecodeCase{"lower_case_as_upper", "0a a0 9f fa", 4, {0x0A, 0xA0, 0x9F, 0xFA}, 11},
        DecodeCase{"line_break_inside_a_pair", "F\r\n0", 1, {0xF0}, 4},
        DecodeCase{"tab_is_passed_over", "0\t1", 1, {0x01}, 3},
        DecodeCase{"any_other_byte_is_passed_over", "1>2%G\x80z30", 2, {0x12, 0x30}, 9},
        DecodeCase{"stops_at_the_row_end", "ABCDEF", 2, {0xAB, 0xCD}, 4},
        DecodeCase{"half_a_byte_stays_pending", "ABC", 2, {0xAB}, 3},
        DecodeCase{"text_without_digits", "\r\n  \tgz", 2, {}, 7},
        DecodeCase{"empty_row_takes_nothing", "AB", 0, {}, 0},
        DecodeCase{"empty_text", "", 3, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows are rounded up to whole bytes and not padded further: 9 pixels of 1 bit need 2 bytes, 3
// pixels of 4 bits need 2 as well. At the top of the range, INT32_MAX pixels of 1 bit round up to
// 268435456 bytes, and at 32 bits the length exceeds 32 bits, which is why it is returned as
// int64_t. A width of 0 is loadable and gives 0.
TEST(RowLength, FollowsTheBitDepthWithoutOverflow) {
    struct Case {
        int32_t bitsPerPixel, width;
        bool loadable;
        int64_t rowLength;
    } cases[] = {
        {1, 9, true, 2},           {1, 8, true, 1},          {4, 3, true, 2},  {4, 16, true, 8},
        {8, 5, true, 5},           {24, 2, true, 6},         {32, 2, true, 8}, {1, 0, true, 0},
        {1, INT32_MAX, true, 268435456}, {32, INT32_MAX, true, int64_t{INT32_MAX} * 4},
        {2, 10, false, 0},         {16, 10, false, 0},       {0, 10, false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row can have, so a loadable case fails if the function returns true
        // without storing a length.
        int64_t length = -1;
        EXPECT_EQ(rowLengthFor(c.bitsPerPixel, c.width, &length), c.loadable) << c.bitsPerPixel << " " << c.width;
        // For a refused depth only the return value is checked; what is left in length is not part
        // of the expectation.
        if (c.loadable) {
            EXPECT_EQ(length, c.rowLength) << c.bitsPerPixel << " " << c.width;
        }
    }
}

// ---- loads of crafted files ----------------------------------------------------

const std::string kFirstLine = "%!PS-Adobe-3.0 EPSF-3.0\n";

// A file whose image statement stands on one line, followed by `data`.
std::string rasterFile(const std::string& statement, const std::string& data) {
    // The data begins right behind the line end and nothing is added after it, so a case decides
    // to the byte where the text ends. The cases that run out of text and the read counts further
    // down depend on that.
    return kFirstLine + statement + "\n" + data;
}

// One crafted file with everything its load must leave behind: the result, the rows, and the state
// of the bitmap and palette.
struct LoadCase {
    const char* name;
    std::string file;
    int32_t result;
    // Holds the rows delivered before the end, also for a load that fails: text that stops within
    // the second row still expects the first.
    Rows rows;
    int32_t colorsUsed;        // after the load; the bitmap starts with 0
    int32_t paletteEntries;    // entries of the palette made, 0: none made
    int32_t lastGreyLevel;     // grey of the last palette entry, when one was made
};

class LoadCrafted : public ::testing::TestWithParam<LoadCase> {};

// Runs the whole load on one crafted file and compares rows, colour count and palette, once per
// block size. None of the expected values depends on the block size.
TEST_P(LoadCrafted, DeliversTheRowsOfTheText) {
    const LoadCase& c = GetParam();
    // The small sizes put block borders inside digit pairs, line breaks and rows, so a pending
    // half byte must survive a refill. With 4096 the image data of each case fits in one block.
    for (int32_t bufferSize : {1, 2, 3, 7, 4096}) {
        SCOPED_TRACE(bufferSize);
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("image.eps");
        testing::writeFile(path, c.file);
        LoadOptions options;
        options.bufferSize = bufferSize;
        LoadOutcome outcome = testing::load(path, options);
        EXPECT_EQ(outcome.result, c.result);
        Rows rows = rowsOf(outcome);
        // Stops here on a different count, since the loop below indexes c.rows by the delivered
        // rows.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(describe(rows[i]), describe(c.rows[i])) << "row " << i;
        EXPECT_EQ(outcome.bitmap.colorsUsed, c.colorsUsed);
        // A palette entry takes four bytes. With 0 expected entries this demands an empty palette,
        // and otherwise it ensures that the last entry read below exists.
        ASSERT_EQ(outcome.palette.size(), static_cast<size_t>(c.paletteEntries) * 4);
        if (c.paletteEntries > 0) {
            // The last entry shows how the grey levels are spaced: 2 entries and 256 entries end
            // at 255, but the 16 entries of a 4-bit image end at 240, which is 15 steps of 16. The
            // fourth byte of the entry stays 0.
            const uint8_t* last = &outcome.palette[outcome.palette.size() - 4];
            EXPECT_EQ(last[0], c.lastGreyLevel);
            EXPECT_EQ(last[1], c.lastGreyLevel);
            EXPECT_EQ(last[2], c.lastGreyLevel);
            EXPECT_EQ(last[3], 0);
            // The OR is 0 only if all four bytes are, so this one check demands that the palette
            // starts with black.
            EXPECT_EQ(outcome.palette[0] | outcome.palette[1] | outcome.palette[2] | outcome.palette[3], 0);
        }
    }
}

// An image 3 pixels wide and 2 high with 8 bits per pixel: 3 bytes or 6 digits a row, 12 digits
// for the whole image.
const std::string kImage3x2 = "3 2 8 [3 0 0 -2 0 2] {currentfile picstr readhexstring pop} image";

// Cases that run out of text still expect 256 colours and a full palette, even when no row was
// delivered, because the bitmap is set up before the text is decoded. The refused 2-bit image
// expects neither. In the colour cases the bytes come out in the order of the text, 3 or 4 for
// each pixel, without a palette.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadCrafted,
    ::testing::Values(
        LoadCase{"one_row_per_line", rasterFile(kImage3x2, "00090A\n9FA0FF\n"), FLT_OK,
                 {{0x00, 0x09, 0x0A}, {0x9F, 0xA0, 0xFF}}, 256, 256, 255},
        LoadCase{"all_on_one_line", rasterFile(kImage3x2, "00090A9FA0FF"), FLT_OK,
                 {{0x00, 0x09, 0x0A}, {0x9F, 0xA0, 0xFF}}, 256, 256, 255},
        LoadCase{"breaks_inside_pairs", rasterFile(kImage3x2, "0\r\n0090A9\r\nF A0F\nF"), FLT_OK,
                 {{0x00, 0x09, 0x0A}, {0x9F, 0xA0, 0xFF}}, 256, 256, 255},
        LoadCase{"lower_case_and_tabs", rasterFile(kImage3x2, "00\t09\t0a\n9f\ta0\tff\n"), FLT_OK,
                 {{0x00, 0x09, 0x0A}, {0x9F, 0xA0, 0xFF}}, 256, 256, 255},
        LoadCase{"one_bit_nine_wide", rasterFile("9 2 1 [9 0 0 -2 0 2] {x} image", "FF80\n0100\n"), FLT_OK,
                 {{0xFF, 0x80}, {0x01, 0x00}}, 2, 2, 255},
        LoadCase{"four_bit_palette_ends_at_240", rasterFile("3 1 4 [3 0 0 -1 0 1] {x} image", "12F0"), FLT_OK,
                 {{0x12, 0xF0}}, 16, 16, 240},
        LoadCase{"rgb_in_the_order_of_the_text",
                 rasterFile("2 1 8 [2 0 0 -1 0 1] {x} false 3 colorimage", "102030405060"), FLT_OK,
                 {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}}, 0, 0, 0},
        LoadCase{"rgba_four_bytes_a_pixel",
                 rasterFile("1 2 8 [1 0 0 -2 0 2] {x} false 4 colorimage", "01020304\nAABBCCDD\n"), FLT_OK,
                 {{0x01, 0x02, 0x03, 0x04}, {0xAA, 0xBB, 0xCC, 0xDD}}, 0, 0, 0},
        LoadCase{"two_bits_refused", rasterFile("4 1 2 [4 0 0 -1 0 1] {x} image", "FF"), FLT_ERR_FORMAT, {}, 0,
                 0, 0},
        // The text ends early: complete rows are delivered, the half row is not.
        LoadCase{"text_ends_inside_a_row", rasterFile(kImage3x2, "00090A\n9FA0"), FLT_ERR_READ,
                 {{0x00, 0x09, 0x0A}}, 256, 256, 255},
        LoadCase{"text_ends_inside_a_pair", rasterFile(kImage3x2, "00090A9"), FLT_ERR_READ,
                 {{0x00, 0x09, 0x0A}}, 256, 256, 255},
        LoadCase{"text_ends_at_the_statement", rasterFile(kImage3x2, ""), FLT_ERR_READ, {}, 256, 256, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of `height` rows of 3 bytes, row r holding r r+1 r+2.
std::string countingFile(int32_t height) {
    // Each row can be recognised by its bytes: row 5 is written as "050607" and a line break.
    // Tests use the first byte to tell which row they were given.
    std::string data;
    static const char digits[] = "0123456789ABCDEF";
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t i = 0; i < 3; ++i) {
            // Masking both digits keeps the value to its low 8 bits, so row 255 would hold FF 00
            // 01 rather than index past the digit table.
            data += digits[((r + i) >> 4) & 15];
            data += digits[(r + i) & 15];
        }
        data += "\r\n";
    }
    // The height enters only as the second number of the statement; the matrix is the same for
    // every height.
    return rasterFile("3 " + std::to_string(height) + " 8 [3 0 0 -1 0 1] {x} image", data);
}

// Each row carries the value 3, the first adds 4 and the last adds 8. Three rows therefore give 7,
// 3, 11, and a single row, being first and last at once, gives 15.
TEST(Load, RowFlagsAndIndexes) {
    struct Case {
        int32_t height;
        std::vector<int32_t> flags;
    } cases[] = {{1, {15}}, {2, {7, 11}}, {3, {7, 3, 11}}, {5, {7, 3, 3, 3, 11}}};
    for (const Case& c : cases) {
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("rows.eps"), countingFile(c.height));
        LoadOutcome outcome = testing::load(dir.file("rows.eps"));
        ASSERT_EQ(outcome.result, FLT_OK) << c.height;
        ASSERT_EQ(outcome.rows.size(), c.flags.size());
        for (size_t i = 0; i < c.flags.size(); ++i) {
            EXPECT_EQ(outcome.rows[i].flags, c.flags[i]) << c.height << " row " << i;
            EXPECT_EQ(outcome.rows[i].index, static_cast<int32_t>(i));
            EXPECT_EQ(outcome.rows[i].count, 1);
            // The first byte written by countingFile is the row number, which ties the index
            // reported to the content delivered. All heights here are far below 256, so the cast
            // loses nothing.
            EXPECT_EQ(outcome.rows[i].bytes[0], static_cast<uint8_t>(i));
        }
    }
}

// Shows which fields the load takes over from the host and which it sets itself. The file is 3
// pixels wide: with flags 0 the width becomes 3, with FLT_BITMAP_READY the host's 100 stays. A
// colour order of 1 is kept, while 2 and -1 turn into 0. The view perspective ends as 0 in each
// case, whatever the host put there.
TEST(Load, BitmapFieldsFollowTheHostsStartingValues) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t width;         // the host's bitmap width
        int32_t colorOrder;
        int32_t viewPerspective;
        int32_t widthAfter;
        int32_t colorOrderAfter;
    } cases[] = {
        {"set_up_by_the_kernel", 0, 0, 1, 2, 3, 1},
        {"colour_order_2_becomes_0", 0, 0, 2, 0, 3, 0},
        {"colour_order_negative_becomes_0", 0, 0, -1, 0, 3, 0},
        {"already_set_up_keeps_its_width", FLT_BITMAP_READY, 100, 1, 5, 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("f.eps"), countingFile(2));
        LoadOptions options;
        options.bitmap.flags = c.flags;
        options.bitmap.width = c.width;
        options.bitmap.colorOrder = c.colorOrder;
        options.bitmap.viewPerspective = c.viewPerspective;
        LoadOutcome outcome = testing::load(dir.file("f.eps"), options);
        ASSERT_EQ(outcome.result, FLT_OK);
        EXPECT_EQ(outcome.bitmap.width, c.widthAfter);
        EXPECT_EQ(outcome.bitmap.colorOrder, c.colorOrderAfter);
        EXPECT_EQ(outcome.bitmap.viewPerspective, 0);
        // The grey palette is made for a bitmap that was already set up too; FLT_BITMAP_READY
        // preserves the width, not the colours.
        EXPECT_EQ(outcome.bitmap.colorsUsed, 256);
        EXPECT_EQ(outcome.palette.size(), 256u * 4);
        EXPECT_EQ(outcome.rows.size(), 2u);
    }
}

// The host's count and the size of the palette can differ: colorsUsed of 300 is left at 300, yet
// the palette made has 256 entries, or 1024 bytes. With 0 there are no entries at all.
TEST(Load, ColourImageKeepsTheHostsColoursWithinThePaletteTable) {
    // A 24-bit load writes no grey levels; a count the host left is honoured
    // with zeroed entries, never more than the table holds.
    for (int32_t colorsUsed : {0, 5, 256, 300}) {
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("rgb.eps"), rasterFile("1 1 8 [1 0 0 -1 0 1] {x} false 3 colorimage", "A1B2C3"));
        LoadOptions options;
        options.bitmap.flags = FLT_BITMAP_READY;
        options.bitmap.width = 1;
        options.bitmap.colorsUsed = colorsUsed;
        LoadOutcome outcome = testing::load(dir.file("rgb.eps"), options);
        ASSERT_EQ(outcome.result, FLT_OK);
        EXPECT_EQ(outcome.bitmap.colorsUsed, colorsUsed);
        // The smaller of the host's count and 256. None of the counts in the loop is negative, so
        // the conversion to size_t keeps the value.
        size_t entries = colorsUsed < 256 ? colorsUsed : 256;
        ASSERT_EQ(outcome.palette.size(), entries * 4) << colorsUsed;
        for (uint8_t byte : outcome.palette) EXPECT_EQ(byte, 0);
    }
}

// The depth is refused before the bitmap is set up, so a host gets its structure back exactly as
// it passed it in.
TEST(Load, UnloadableDepthLeavesTheBitmapAlone) {
    TempDir dir;
    testing::writeFile(dir.file("two.eps"), rasterFile("4 1 2 [4 0 0 -1 0 1] {x} image", "FF"));
    LoadOptions options;
    // A pattern in every byte lets the comparison below notice a write to any field, including one
    // that stores 0.
    std::memset(&options.bitmap, 0x5C, sizeof options.bitmap);
    // Must follow the fill, or the pattern would be read as flag bits and the load would not start
    // from a bitmap without flags.
    options.bitmap.flags = 0;
    LoadOutcome outcome = testing::load(dir.file("two.eps"), options);
    EXPECT_EQ(outcome.result, FLT_ERR_FORMAT);
    EXPECT_EQ(std::memcmp(&outcome.bitmap, &options.bitmap, sizeof options.bitmap), 0);
    EXPECT_TRUE(outcome.rows.empty());
}

// A row sink returns 1 to go on; other values end the load and become its result as they are. The
// value 2 shows that being positive is not enough to continue, and 0 that a stop need not be
// negative.
TEST(Load, RowSinkResultEndsTheLoadUnchanged) {
    for (int32_t stopValue : {0, -1234, 2}) {
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("f.eps"), countingFile(5));
        LoadOptions options;
        options.onRow = [&](const testing::Row& row) { return row.index == 2 ? stopValue : 1; };
        LoadOutcome outcome = testing::load(dir.file("f.eps"), options);
        EXPECT_EQ(outcome.result, stopValue);
        // Rows 0, 1 and 2 were handed over; the row whose sink call stopped the load counts as
        // delivered, and the remaining two of the five never arrive.
        EXPECT_EQ(outcome.rows.size(), 3u);
    }
}

// A block must hold at least one byte. The request is answered with FLT_ERR_MEMORY before any row,
// and INT32_MIN is included because it is the negative value that cannot be negated.
TEST(Load, BlockSizeBelowOneIsRefused) {
    for (int32_t bufferSize : {0, -1, INT32_MIN}) {
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("f.eps"), countingFile(2));
        LoadOptions options;
        options.bufferSize = bufferSize;
        LoadOutcome outcome = testing::load(dir.file("f.eps"), options);
        EXPECT_EQ(outcome.result, FLT_ERR_MEMORY) << bufferSize;
        EXPECT_TRUE(outcome.rows.empty());
    }
}

TEST(Load, RefillsTheBlockAsSoonAsItIsUsedUp) {
    // Six digits and nothing after them: a block of exactly that size is
    // refilled once after the last digit, a larger one is not.
    struct Case {
        int32_t bufferSize;
        // Reads made by the decoder alone, without those of the identifications. With 3-byte
        // blocks the six digits take two reads and the refill after the last digit is the third;
        // with 1-byte blocks it is six and one.
        int32_t decoderReads;
    } cases[] = {{6, 2}, {7, 1}, {3, 3}, {1, 7}};
    for (const Case& c : cases) {
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("f.eps");
        testing::writeFile(path, rasterFile("3 1 8 [3 0 0 -1 0 1] {x} image", "ABCDEF"));
        // The reads of the identification alone, to subtract.
        testing::InfoOutcome info = testing::identify(path);
        // Confirms that the file identifies properly before an identification is used as the
        // measure for the count.
        ASSERT_EQ(info.result, FLT_OK);
        // Clears the counters so that the next identification is counted by itself; they are
        // cleared again before the load for the same reason.
        zrTestReset();
        testing::identify(path);
        int32_t identificationReads = zrTestReadCalls();
        zrTestReset();
        LoadOptions options;
        options.bufferSize = c.bufferSize;
        LoadOutcome outcome = testing::load(path, options);
        ASSERT_EQ(outcome.result, FLT_OK);
        // A load identifies the file twice, once through the host's InfoFunction and once from the
        // decoder's own handle, so two identifications are subtracted. A change in how often the
        // load identifies would shift every expected number here.
        EXPECT_EQ(zrTestReadCalls() - 2 * identificationReads, c.decoderReads) << c.bufferSize;
    }
}

// ---- the entry's dispatch and its own identification -------------------------

int32_t FLT_CALL failingInfo(const char*, FileInfo*) { return FLT_ERR_OPEN; }
// Reports success with a format code the load does not handle, so the refusal must come from the
// dispatch and not from a failed identification.
int32_t FLT_CALL format17Info(const char*, FileInfo* info) {
    info->format = 17;
    return 1;
}
// Claims a 3 by 2 raster of 8 bits without looking at the file, so any contradiction can be found
// only by the load's own identification.
int32_t FLT_CALL rasterClaimInfo(const char*, FileInfo* info) {
    info->format = FMT_EPS_RASTER;
    info->width = 3;
    info->height = 2;
    info->bitsPerPixel = 8;
    return 1;
}

// Covers both points at which a load is turned down: before the filter opens the file, when the
// host's answer is an error or an unknown format, and after opening it, when the file does not
// bear out the claimed raster. Both leave the bitmap untouched.
TEST(Load, RefusesWhatTheHostOrTheFileDoNotConfirm) {
    struct Case {
        const char* name;
        InfoFunction info;
        std::string file;
        bool opened;  // whether the filter opened the file itself
    } cases[] = {
        {"info_function_fails", &failingInfo, countingFile(2), false},
        {"unknown_format_code", &format17Info, countingFile(2), false},
        // The host claims a raster the file does not hold: the repeated
        // identification fails, and nothing is decoded.
        {"claimed_raster_is_no_postscript", &rasterClaimInfo, "GIF89a" + std::string(40, 'A'), true},
        {"claimed_raster_has_no_image", &rasterClaimInfo, kFirstLine + "%%EOF\n" + std::string(40, 'A'), true},
        {"claimed_raster_is_too_short", &rasterClaimInfo, "%!PS\nAB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("f.eps"), c.file);
        LoadOptions options;
        options.infoFunction = c.info;
        std::memset(&options.bitmap, 0x3A, sizeof options.bitmap);
        options.bitmap.flags = 0;
        LoadOutcome outcome = testing::load(dir.file("f.eps"), options);
        // The answer is FLT_ERR_FORMAT for every case, also where the InfoFunction itself returned
        // FLT_ERR_OPEN; its code is not passed on.
        EXPECT_EQ(outcome.result, FLT_ERR_FORMAT);
        EXPECT_TRUE(outcome.rows.empty());
        EXPECT_EQ(std::memcmp(&outcome.bitmap, &options.bitmap, sizeof options.bitmap), 0);
        // The info functions used here open nothing, so the count belongs to the filter. It is 1
        // and not 2 for a false claim because the repeated identification works on the handle
        // already open.
        EXPECT_EQ(zrTestOpenCalls(), c.opened ? 1 : 0);
    }
}

// The info function must be one that never touches the file. One that tried to read it would fail
// first, and the load would then answer FLT_ERR_FORMAT without reaching its own open.
TEST(Load, MissingFileIsAnOpenError) {
    TempDir dir;
    LoadOptions options;
    options.infoFunction = &rasterClaimInfo;
    LoadOutcome outcome = testing::load(dir.file("absent.eps"), options);
    EXPECT_EQ(outcome.result, FLT_ERR_OPEN);
}

// ---- sizes that do not fit -------------------------------------------------------

TEST(Load, WidthsBeyondThirtyTwoBitsAreRefusedBeforeAnyAllocation) {
    // The first width is the smallest that fails: 4 x 536870908 + 16 is 2147483648, one more than
    // INT32_MAX. For the 32-bit image the buffer would still fit, at 1200000016 bytes, but a row
    // of 1200000000 bytes needs 2400000000 digits, which does not.
    struct Case {
        const char* statement;
        uint32_t bitmapFlags;
        int32_t bitmapWidth;
        int32_t result;
    } cases[] = {
        // Row buffer 4 x width + 16 does not fit: refused before the bitmap is touched.
        {"536870908 1 8 [1 0 0 1 0 0] {x} image", 0, 0, FLT_ERR_FORMAT},
        {"2147483647 1 1 [1 0 0 1 0 0] {x} image", 0, 0, FLT_ERR_FORMAT},
        // Digits per row of a 32-bit image do not fit.
        {"300000000 1 8 [1 0 0 1 0 0] {x} false 4 colorimage", 0, 0, FLT_ERR_FORMAT},
        // The file is small, but the host's own bitmap is too wide for a row buffer.
        {"3 1 8 [1 0 0 1 0 0] {x} image", FLT_BITMAP_READY, INT32_MAX, FLT_ERR_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        KernelScope kernel;
        TempDir dir;
        testing::writeFile(dir.file("wide.eps"), rasterFile(c.statement, "00112233"));
        testing::InfoOutcome info = testing::identify(dir.file("wide.eps"));
        // The identification accepts all these statements, so the refusals below are the load's
        // own.
        ASSERT_EQ(info.result, FLT_OK);
        LoadOptions options;
        options.bitmap.flags = c.bitmapFlags;
        options.bitmap.width = c.bitmapWidth;
        options.rowBytes = 0;
        zrTestReset();
        testing::identify(dir.file("wide.eps"));
        // Allocations of one identification, measured separately because the load performs two of
        // them and they cannot be told apart in its total.
        int32_t identificationAllocations = zrTestAllocationCalls();
        zrTestReset();
        LoadOutcome outcome = testing::load(dir.file("wide.eps"), options);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_TRUE(outcome.rows.empty());
        // Equality means that the load added no allocation of its own to those of its two
        // identifications, so the sizes were checked first.
        EXPECT_EQ(zrTestAllocationCalls(), 2 * identificationAllocations);
        // Only the refusals with FLT_ERR_FORMAT promise an untouched bitmap; the case of the
        // host's own wide bitmap ends with FLT_ERR_MEMORY and is left out.
        if (c.result == FLT_ERR_FORMAT) {
            EXPECT_EQ(outcome.bitmap.colorsUsed, 0);
        }
    }
}

// ---- faults injected through the kernel -----------------------------------------

// A file as the save writes it: its definitions take allocations of their own
// in every identification.
std::string savedFile(const TempDir& dir, int32_t width, int32_t height) {
    std::string path = dir.file("saved.eps");
    // EXPECT is used since an ASSERT returns without a value and does not compile in a function
    // that returns a string.
    EXPECT_EQ(testing::save(path, testing::makeGreyImage(width, height, 3)).result, FLT_OK);
    return path;
}

// A clean load first counts the allocations, then one load is run for each of them with just that
// one failing. Every run must end with an error code and without a row.
TEST(LoadFaults, EveryAllocationFailingInTurn) {
    TempDir dir;
    std::string path = savedFile(dir, 7, 3);
    int32_t allocations = 0;
    {
        KernelScope kernel;
        ASSERT_EQ(testing::load(path).result, FLT_OK);
        allocations = zrTestAllocationCalls();
    }
    // The loop treats the last two allocations as the decoder's, which makes sense only if there
    // are at least two.
    ASSERT_GE(allocations, 2);
    for (int32_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        KernelScope kernel;
        zrTestFailAllocation(n);
        LoadOutcome outcome = testing::load(path);
        // The last two are the decoder's blocks; earlier ones belong to the
        // identifications, which the load reports as an unconfirmed format.
        EXPECT_EQ(outcome.result, n > allocations - 2 ? FLT_ERR_MEMORY : FLT_ERR_FORMAT);
        EXPECT_TRUE(outcome.rows.empty());
    }
}

// Same scheme for reads, with looser expectations: a failed read may hit an identification, the
// decoding, or bytes that are not needed. What must hold each time is that the rows delivered are
// a correct beginning of the image.
TEST(LoadFaults, EveryReadFailingInTurn) {
    TempDir dir;
    std::string path = savedFile(dir, 7, 4);
    // A row of 7 bytes has 14 digits, so blocks of 5 need at least three reads for it and failures
    // fall in the middle of rows.
    const int32_t bufferSize = 5;  // several decoder reads per row
    LoadOptions options;
    options.bufferSize = bufferSize;
    int32_t reads = 0;
    LoadOutcome clean;
    {
        KernelScope kernel;
        // Serves as the reference for the rows of every faulty run, and its number of reads sets
        // the range of the loop.
        clean = testing::load(path, options);
        ASSERT_EQ(clean.result, FLT_OK);
        reads = zrTestReadCalls();
    }
    bool sawReadError = false;
    for (int32_t n = 1; n <= reads; ++n) {
        SCOPED_TRACE(n);
        KernelScope kernel;
        zrTestFailRead(n);
        LoadOutcome outcome = testing::load(path, options);
        EXPECT_TRUE(outcome.result == FLT_ERR_FORMAT || outcome.result == FLT_ERR_READ || outcome.result == FLT_OK)
            << outcome.result;
        // Whatever was delivered is the start of the image, row for row.
        ASSERT_LE(outcome.rows.size(), clean.rows.size());
        for (size_t i = 0; i < outcome.rows.size(); ++i) EXPECT_EQ(outcome.rows[i].bytes, clean.rows[i].bytes);
        if (outcome.result == FLT_OK) {
            EXPECT_EQ(outcome.rows.size(), clean.rows.size());
        }
        // This leaves FLT_ERR_FORMAT, which is decided before decoding starts, so no row may have
        // gone out.
        if (outcome.result != FLT_OK && outcome.result != FLT_ERR_READ) {
            EXPECT_TRUE(outcome.rows.empty());
        }
        sawReadError = sawReadError || outcome.result == FLT_ERR_READ;
    }
    // Without this the test would also pass if no injected fault ever reached the decoder.
    EXPECT_TRUE(sawReadError);
}

// ---- save, identify, load ---------------------------------------------------------

struct RoundTripCase {
    // viewPerspective is the value given to the save; with 2 the rows are written last row first.
    int32_t width, height, viewPerspective;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Saves an image, identifies it and loads it again, expecting the pixels back unchanged. The load
// delivers rows in the order of the file and does not turn a reversed image back.
TEST_P(RoundTrip, LoadGivesBackTheRowsInTheOrderWritten) {
    const RoundTripCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("saved.eps");
    GreyImage image = testing::makeGreyImage(c.width, c.height, static_cast<uint32_t>(c.width * 7 + c.height));
    testing::SaveOptions saveOptions;
    saveOptions.viewPerspective = c.viewPerspective;
    ASSERT_EQ(testing::save(path, image, saveOptions).result, FLT_OK);

    testing::InfoOutcome info = testing::identify(path);
    ASSERT_EQ(info.result, FLT_OK);
    EXPECT_EQ(info.info.format, FMT_EPS_RASTER);
    EXPECT_EQ(info.info.width, c.width);
    EXPECT_EQ(info.info.height, c.height);
    EXPECT_EQ(info.info.bitsPerPixel, 8);
    // The size reported counts rows padded to a multiple of four bytes: 61 pixels count as 64, 60
    // stay 60. The rows delivered below are not padded and hold exactly width bytes.
    EXPECT_EQ(info.info.imageSize, (c.width + 3) / 4 * 4 * c.height);

    // With an odd block of 61 bytes, borders drift between the first and second digit of a pair
    // over a longer image; 1 puts a border after every byte.
    for (int32_t bufferSize : {1, 61, 65536}) {
        SCOPED_TRACE(bufferSize);
        LoadOptions options;
        options.bufferSize = bufferSize;
        LoadOutcome outcome = testing::load(path, options);
        ASSERT_EQ(outcome.result, FLT_OK);
        ASSERT_EQ(outcome.rows.size(), static_cast<size_t>(c.height));
        for (int32_t i = 0; i < c.height; ++i) {
            // For height 3 and a view perspective of 2, delivered row 0 is image row 2 and
            // delivered row 2 is image row 0; otherwise the numbers agree.
            int32_t source = c.viewPerspective == 2 ? c.height - 1 - i : i;
            Bytes expected(image.pixels.begin() + source * c.width, image.pixels.begin() + (source + 1) * c.width);
            EXPECT_EQ(outcome.rows[i].bytes, expected) << "row " << i;
        }
        EXPECT_EQ(outcome.bitmap.width, c.width);
        EXPECT_EQ(outcome.bitmap.height, c.height);
        EXPECT_EQ(outcome.bitmap.colorsUsed, 256);
    }
}

// Seven widths, three heights and two perspectives make 42 cases, and the larger image is the
// 43rd. The widths include values just below, at and above 60 and 120, and both multiples of four
// and others, so that the padding in imageSize matters in some and not in others.
std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    for (int32_t width : {1, 3, 59, 60, 61, 120, 121})
        for (int32_t height : {1, 2, 3})
            for (int32_t viewPerspective : {0, 2}) cases.push_back({width, height, viewPerspective});
    // 12000 pixels or 24000 digits, enough for the 61-byte block to be refilled hundreds of times.
    cases.push_back({300, 40, 2});
    return cases;
}

// Names look like 61x3_view2. They are built from all three fields, so a size repeated in
// roundTripCases would produce a duplicate name, which googletest rejects.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, ::testing::ValuesIn(roundTripCases()), [](const auto& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_view" +
           std::to_string(info.param.viewPerspective);
});

// Uses fixed pixels so that flags, rows and palette can be compared with literal values after a
// real save.
TEST(RoundTrip, SavedThreeByTwoLoadsWithFirstAndLastRowFlagsAndAGreyPalette) {
    TempDir dir;
    std::string path = dir.file("3x2.eps");
    GreyImage image{3, 2, {0x00, 0x09, 0x0A, 0x9F, 0xA0, 0xFF}};
    ASSERT_EQ(testing::save(path, image).result, FLT_OK);
    LoadOutcome outcome = testing::load(path);
    ASSERT_EQ(outcome.result, FLT_OK);
    ASSERT_EQ(outcome.rows.size(), 2u);
    EXPECT_EQ(outcome.rows[0].flags, 7);
    EXPECT_EQ(outcome.rows[1].flags, 11);
    EXPECT_EQ(describe(outcome.rows[0].bytes), describe({0x00, 0x09, 0x0A}));
    EXPECT_EQ(describe(outcome.rows[1].bytes), describe({0x9F, 0xA0, 0xFF}));
    ASSERT_EQ(outcome.palette.size(), 256u * 4);
    // Checks all 256 entries, where the crafted files look at the first and last only: entry i
    // must be i, i, i, 0.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(outcome.palette[i * 4 + 0], i);
        EXPECT_EQ(outcome.palette[i * 4 + 1], i);
        EXPECT_EQ(outcome.palette[i * 4 + 2], i);
        EXPECT_EQ(outcome.palette[i * 4 + 3], 0);
    }
}

// The save accepts an image without columns or rows, but its file does not load. The refusal is
// not due to rowLengthFor, which gives a width of 0 a valid length of 0.
TEST(RoundTrip, EmptyImagesAreNotLoadable) {
    for (auto size : {std::pair{0, 3}, std::pair{3, 0}}) {
        KernelScope kernel;
        TempDir dir;
        std::string path = dir.file("empty.eps");
        ASSERT_EQ(testing::save(path, testing::makeGreyImage(size.first, size.second)).result, FLT_OK);
        LoadOutcome outcome = testing::load(path);
        EXPECT_EQ(outcome.result, FLT_ERR_FORMAT);
        EXPECT_TRUE(outcome.rows.empty());
    }
}

}  // namespace
}  // namespace zreps
