// Where the reader finds the program: the file's first bytes over memory
// handles, for PostScript, DOS binary EPS headers of every kind of damage,
// and files that are neither; the entries' answers to requests without what
// they need; and pictures turned a quarter, delivered in bands of rows a
// pass over the program each, as they are when held whole.
#include "zrepsx32/reader/wide_file.h"

#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"
#include "zrepsx32/reader/picture_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

std::string dosHeader(uint32_t start, uint32_t length) {
    std::string header = "\xC5\xD0\xD3\xC6";
    for (uint32_t field : {start, length})
        for (int byte = 0; byte < 4; ++byte) header += static_cast<char>(field >> (8 * byte) & 0xFF);
    return header + std::string(18, '\0');
}

struct LocateCase {
    const char* name;
    std::string bytes;
    int32_t result;
    uint32_t start;
    uint32_t length;
};

void PrintTo(const LocateCase& c, std::ostream* out) { *out << c.name; }

class LocateProgramTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateProgramTest, FindsTheProgramFromTheFirstBytes) {
    const LocateCase& c = GetParam();
    testing::KernelScope scope;
    const int32_t handle = zrOpenMemory(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    ASSERT_GE(handle, 0);
    // Wherever the host left the file, the bytes are read from its start.
    zrSeek(handle, static_cast<int32_t>(c.bytes.size() / 2), ZR_SEEK_SET);
    ProgramRange range;
    range.start = 77;
    range.length = 77;
    EXPECT_EQ(locateProgram(handle, &range), c.result);
    if (c.result == FLT_OK) {
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.length, c.length);
    }
    zrClose(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, LocateProgramTest,
    ::testing::Values(LocateCase{"postscript", "%!PS-Adobe-3.0 EPSF-3.0\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"bare_postscript_signature", "%!PS", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"dos_eps", dosHeader(30, 1000), FLT_OK, 30, 1000},
                      LocateCase{"dos_eps_large_fields", dosHeader(0x80000000u, 0xFFFFFFF0u), FLT_OK, 0x80000000u,
                                 0xFFFFFFF0u},
                      LocateCase{"dos_eps_section_inside_the_header", dosHeader(4, 1000), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"dos_eps_empty_section", dosHeader(30, 0), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"dos_header_truncated", dosHeader(30, 1000).substr(0, 11), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"postscript_signature_truncated", "%!P", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"pdf", "%PDF-1.4\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"leading_blank", " %!PS-Adobe-3.0\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"end_of_job_byte_first", "\x04\n%!PS-Adobe-2.0\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"end_of_job_bytes_and_crlf_first", "\x04\x04\r\n%!PS\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"end_of_job_byte_then_blank", "\x04 %!PS\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"end_of_job_byte_alone", "\x04\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"empty", "", FLT_NOT_RECOGNISED, 0, 0}),
    [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

TEST(LocateProgram, AFailedReadIsAReadError) {
    testing::KernelScope scope;
    const std::string bytes = "%!PS-Adobe-3.0\n";
    const int32_t handle = zrOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
    zrTestFailRead(1);
    ProgramRange range;
    EXPECT_EQ(locateProgram(handle, &range), FLT_ERR_READ);
    zrClose(handle);
}

TEST(WideEntries, RequestsWithoutWhatTheyNeedAreRefused) {
    testing::KernelScope scope;
    EXPECT_EQ(identifyWideFile(nullptr), FLT_ERR_FORMAT);
    InfoRequest info{};
    EXPECT_EQ(identifyWideFile(&info), FLT_ERR_FORMAT);
    EXPECT_EQ(loadWideFile(nullptr), FLT_ERR_FORMAT);
    LoadRequest load{};
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);
    load.infoFunction = &testing::identifyByName;
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);  // no bitmap, no row sink
    EXPECT_EQ(zrTestOpenCalls(), 0);
}

// A host whose identification says something other than a PostScript raster
// (a preview, say) gets nothing from this module's load.
int32_t FLT_CALL answerTiffPreview(const char*, FileInfo* info) {
    info->format = FMT_EPS_TIFF_PREVIEW;
    info->width = info->height = 1;
    info->bitsPerPixel = 8;
    return FLT_OK;
}

int32_t FLT_CALL refuseRow(FltUserWord, BitmapDescriptor*, const uint8_t*, int32_t, int32_t, int32_t, FltUserWord) {
    return FLT_ERR_FORMAT;
}

TEST(WideEntries, TheLoadTakesOnlyWhatTheHostIdentifiedAsARaster) {
    testing::KernelScope scope;
    BitmapDescriptor bitmap{};
    LoadRequest load{};
    load.fileName = "unused.eps";
    load.bitmap = &bitmap;
    load.rowSink = &refuseRow;
    load.infoFunction = &answerTiffPreview;
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);
    EXPECT_EQ(zrTestOpenCalls(), 0);
    EXPECT_EQ(bitmap.width, 0);
}

// ---- pictures turned a quarter, a band of rows a pass -------------------------------

// `count` bytes of a pattern from a seed, as hex digits.
std::string hexPattern(int32_t count, uint32_t seed) {
    std::string hex;
    uint32_t state = seed;
    for (int32_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(state >> 24));
        hex += pair;
    }
    return hex;
}

struct TurnedLoad {
    int32_t result = 0;
    std::vector<std::string> rows;  // hex
    std::vector<int32_t> indexes;
    std::vector<int32_t> flags;
    BitmapDescriptor bitmap{};
    std::string palette;            // hex of the palette's entries
    int32_t failAtRow = -1;         // the host refuses this row with FLT_ERR_WRITE
    int32_t rowBytes = 0;
};

int32_t FLT_CALL keepRow(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t flags, int32_t index,
                         int32_t count, FltUserWord) {
    auto* loaded = reinterpret_cast<TurnedLoad*>(context);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int32_t at = 0; at < loaded->rowBytes * count; ++at) {
        hex += digits[row[at] >> 4];
        hex += digits[row[at] & 15];
    }
    loaded->rows.push_back(hex);
    loaded->indexes.push_back(index);
    loaded->flags.push_back(flags);
    return index == loaded->failAtRow ? FLT_ERR_WRITE : FLT_OK;
}

// Identifies the program and loads it with turned pictures gathered in bands
// of at most `bandBytes`.
TurnedLoad loadInBands(const std::string& program, int64_t bandBytes, int32_t failAtRow = -1,
                       BitmapDescriptor bitmap = {}) {
    TurnedLoad loaded;
    loaded.failAtRow = failAtRow;
    loaded.bitmap = bitmap;
    const int32_t handle = zrOpenMemory(program.data(), static_cast<int32_t>(program.size()));
    if (handle < 0) {
        loaded.result = FLT_ERR_OPEN;
        return loaded;
    }
    FileInfo info = testing::filledFileInfo();
    InfoRequest identify{};
    identify.fileHandle = handle;
    identify.fileInfo = &info;
    loaded.result = identifyWideFile(&identify);
    if (loaded.result == FLT_OK) {
        const int32_t width = (bitmap.flags & FLT_BITMAP_READY) != 0 ? bitmap.width : info.width;
        loaded.rowBytes = (width * info.bitsPerPixel + 7) / 8;
        LoadRequest request;
        std::memset(&request, 0, sizeof request);
        request.bitmap = &loaded.bitmap;
        request.rowSink = &keepRow;
        request.rowSinkContext = reinterpret_cast<FltUserWord>(&loaded);
        loaded.result = loadWideFromHandle(&request, handle, info, kEvaluatorBudget, bandBytes);
    }
    if (loaded.bitmap.paletteHandle != 0) {
        const int32_t count = zrPaletteEntries(loaded.bitmap.paletteHandle, nullptr, 0);
        std::vector<uint8_t> entries(static_cast<size_t>(count) * 4);
        zrPaletteEntries(loaded.bitmap.paletteHandle, entries.data(), count);
        zrReleasePalette(loaded.bitmap.paletteHandle);
        for (uint8_t entry : entries) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", entry);
            loaded.palette += pair;
        }
    }
    zrClose(handle);
    return loaded;
}

struct TurnedCase {
    const char* name;
    std::string program;
    int32_t picture = 1;  // which picture of the file
};

void PrintTo(const TurnedCase& c, std::ostream* out) { *out << c.name; }

std::string eps(const std::string& body) { return "%!PS-Adobe-3.0 EPSF-3.0\n" + body + "showpage\n"; }

// A grid of 19 x 5 samples (or strips and tiles that make one), shown turned
// a quarter in every way a program places it, with every kind of pixel and
// mask the load delivers: 19 rows as the page shows them, so that bands
// begin at columns of the grid on and off a byte's 8 pixels.
std::vector<TurnedCase> turnedCases() {
    const std::string matrix = " /ImageMatrix [19 0 0 -5 0 5]";
    const std::string grey = "19 5 8 [19 0 0 -5 0 5] {<" + hexPattern(95, 1) + ">} image\n";
    // A strip of 2 rows of the 19 x 6 grid at grid row `top`, `left` and `width` of it.
    auto strip = [](int32_t top, int32_t left, int32_t width, uint32_t seed) {
        return std::to_string(width) + " 2 8 [19 0 0 -6 " + std::to_string(-left) + " " + std::to_string(6 - top) +
               "] {<" + hexPattern(2 * width, seed) + ">} image\n";
    };
    const std::string maskDict = "/MaskDict << /ImageType 1 /Width 19 /Height 5 /BitsPerComponent 1 /Decode [1 0]" +
                                 matrix;
    return {
        {"grey_turned_left", eps("90 rotate " + grey)},
        {"grey_turned_right", eps("-90 rotate " + grey)},
        {"grey_turned_and_mirrored", eps("90 rotate -1 1 scale " + grey)},
        {"grey_turned_right_and_flipped", eps("-90 rotate 1 -1 scale " + grey)},
        {"grey_cut_to_a_clip", eps("90 rotate 0 0.2 1 0.6 rectclip " + grey)},
        {"rgb_of_three_sources_as_pnmtops_turns",
         eps("19 5 8 [0 5 19 0 0 0] {<" + hexPattern(95, 2) + ">} {<" + hexPattern(95, 3) + ">} {<" +
             hexPattern(95, 4) + ">} true 3 colorimage\n")},
        {"rgb_turned_right",
         eps("-90 rotate 19 5 8 [19 0 0 -5 0 5] {<" + hexPattern(285, 5) + ">} false 3 colorimage\n")},
        {"cmyk_turned_left",
         eps("90 rotate 19 5 8 [19 0 0 -5 0 5] {<" + hexPattern(380, 26) + ">} false 4 colorimage\n")},
        {"one_bit_of_odd_width", eps("13 5 1 [0 5 13 0 0 0] {<" + hexPattern(10, 6) + ">} image\n")},
        {"one_bit_mirrored", eps("90 rotate -1 1 scale 19 5 1 [19 0 0 -5 0 5] {<" + hexPattern(15, 7) + ">} image\n")},
        {"sixteen_bits", eps("/DeviceGray setcolorspace 90 rotate << /ImageType 1 /Width 19 /Height 5"
                             " /BitsPerComponent 16 /Decode [0 1]" + matrix + " /DataSource <" +
                             hexPattern(190, 8) + "> >> image\n")},
        {"palette", eps("[/Indexed /DeviceRGB 3 <ff000000ff000000ff808080>] setcolorspace 90 rotate << /ImageType 1"
                        " /Width 19 /Height 5 /BitsPerComponent 2 /Decode [0 3]" + matrix +
                        " /DataSource <" + hexPattern(25, 9) + "> >> image\n")},
        {"palette_of_twelve_bits_as_rgb",
         eps("[/Indexed /DeviceRGB 299 <" + hexPattern(900, 27) + ">] setcolorspace -90 rotate << /ImageType 1"
             " /Width 19 /Height 5 /BitsPerComponent 12 /Decode [0 4095]" + matrix + " /DataSource <" +
             hexPattern(145, 28) + "> >> image\n")},
        {"mask_rows_in_the_data",
         eps("/DeviceGray setcolorspace 90 rotate << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1"
             " /Width 19 /Height 5 /BitsPerComponent 8 /Decode [0 1]" + matrix + " /DataSource <" +
             hexPattern(110, 10) + "> >> " + maskDict + " >> >> image\n")},
        {"mask_of_its_own_source",
         eps("/DeviceRGB setcolorspace -90 rotate << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1"
             " /Width 19 /Height 5 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]" + matrix + " /DataSource <" +
             hexPattern(285, 11) + "> >> " + maskDict + " /DataSource <" + hexPattern(15, 12) + "> >> >> image\n")},
        {"mask_colour", eps("/DeviceGray setcolorspace 90 rotate << /ImageType 4 /Width 19 /Height 5"
                            " /BitsPerComponent 8 /Decode [0 1]" + matrix + " /MaskColor [0 127] /DataSource <" +
                            hexPattern(95, 13) + "> >> image\n")},
        {"transfer_function_of_rgb_rows",
         eps("{ 2 exp } settransfer 90 rotate 19 5 8 [19 0 0 -5 0 5] {<" + hexPattern(285, 29) +
             ">} false 3 colorimage\n")},
        {"strips_top_first", eps("90 rotate " + strip(0, 0, 19, 14) + strip(2, 0, 19, 15) + strip(4, 0, 19, 16))},
        {"strips_bottom_first", eps("-90 rotate " + strip(4, 0, 19, 17) + strip(2, 0, 19, 18) + strip(0, 0, 19, 19))},
        {"tiles_bottom_band_first",
         eps("90 rotate " + strip(4, 0, 10, 20) + strip(4, 10, 9, 21) + strip(2, 0, 10, 22) + strip(2, 10, 9, 23) +
             strip(0, 0, 10, 24) + strip(0, 10, 9, 25))},
        {"the_second_picture", eps("3 1 8 [3 0 0 -1 0 1] {<010203>} image gsave 10 10 translate 90 rotate " + grey +
                                   "grestore\n"),
         2},
    };
}

class TurnedInBandsTest : public ::testing::TestWithParam<TurnedCase> {
protected:
    void SetUp() override { setLoadOptions(LoadOptions{Orientation::Page, GetParam().picture}); }
    void TearDown() override { setLoadOptions(LoadOptions{}); }
};

// Bands of one row, of two, of three, and of all the rows give the host the same rows in the same order, top row first,
// flagged first and last once each, with one palette and nothing left over.
TEST_P(TurnedInBandsTest, DeliverWhatTheWholePictureDelivers) {
    const TurnedCase& c = GetParam();
    testing::KernelScope scope;
    const TurnedLoad whole = loadInBands(c.program, kTurnedBandBytes);
    ASSERT_EQ(whole.result, FLT_OK);
    ASSERT_GT(whole.rows.size(), 4u);
    EXPECT_EQ(whole.bitmap.viewPerspective, 0);
    const int64_t rowBytes = whole.rowBytes;
    for (const int64_t band : {int64_t{1}, rowBytes * 2, rowBytes * 3 + 1}) {
        SCOPED_TRACE("bands of " + std::to_string(band) + " bytes");
        const TurnedLoad banded = loadInBands(c.program, band);
        ASSERT_EQ(banded.result, FLT_OK);
        EXPECT_EQ(banded.rows, whole.rows);
        const auto height = static_cast<int32_t>(banded.rows.size());
        for (int32_t row = 0; row < height; ++row) {
            EXPECT_EQ(banded.indexes[static_cast<size_t>(row)], row);
            EXPECT_EQ(banded.flags[static_cast<size_t>(row)],
                      FLT_ROW_ANY | (row == 0 ? FLT_ROW_FIRST : 0) | (row == height - 1 ? FLT_ROW_LAST : 0));
        }
        EXPECT_EQ(banded.bitmap.width, whole.bitmap.width);
        EXPECT_EQ(banded.bitmap.height, whole.bitmap.height);
        EXPECT_EQ(banded.bitmap.viewPerspective, whole.bitmap.viewPerspective);
        EXPECT_EQ(banded.palette, whole.palette);
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
    EXPECT_EQ(scope.leakedHandles(), 0);
    EXPECT_EQ(scope.leakedPalettes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, TurnedInBandsTest, ::testing::ValuesIn(turnedCases()),
                         [](const ::testing::TestParamInfo<TurnedCase>& info) { return std::string(info.param.name); });

// The host's refusal of a row in a later band ends the load with its code:
// no row after it, and no further pass.
TEST(TurnedInBands, TheHostsRefusalInALaterBandEndsTheLoad) {
    testing::KernelScope scope;
    const std::string program = turnedCases()[0].program;
    for (const int32_t refused : {0, 1, 2, 3, 6}) {
        SCOPED_TRACE("row " + std::to_string(refused) + " refused");
        const TurnedLoad loaded = loadInBands(program, 2 * 5, refused);
        EXPECT_EQ(loaded.result, FLT_ERR_WRITE);
        EXPECT_EQ(loaded.rows.size(), static_cast<size_t>(refused + 1));
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);
    EXPECT_EQ(scope.leakedPalettes(), 0);
}

// A host bitmap wider than the picture gets rows as wide as it, the pixels
// past the picture clear, in every band.
TEST(TurnedInBands, RowsWidenedForAWiderHostBitmapInEveryBand) {
    testing::KernelScope scope;
    BitmapDescriptor prepared{};
    prepared.flags = FLT_BITMAP_READY;
    prepared.width = 9;
    prepared.height = 19;
    const std::string program = turnedCases()[0].program;
    const TurnedLoad whole = loadInBands(program, kTurnedBandBytes, -1, prepared);
    const TurnedLoad banded = loadInBands(program, 1, -1, prepared);
    ASSERT_EQ(whole.result, FLT_OK);
    ASSERT_EQ(banded.result, FLT_OK);
    ASSERT_EQ(whole.rows.size(), 19u);
    EXPECT_EQ(banded.rows, whole.rows);
    for (const std::string& row : banded.rows) EXPECT_EQ(row.substr(10), "00000000") << row;
    EXPECT_EQ(scope.leakedAllocations(), 0);
}

// A failed allocation, read or seek in any pass ends the load in a plain code
// with every block given back; a load the fault misses delivers every row.
TEST(TurnedInBands, EveryFailedKernelCallInAnyPassEndsCleanly) {
    using Fault = void(FLT_CALL*)(int32_t);
    const std::pair<const char*, Fault> faults[] = {{"allocation", &zrTestFailAllocation}, {"read", &zrTestFailRead}};
    for (const TurnedCase& c : turnedCases()) {
        if (c.picture != 1) continue;
        const TurnedLoad whole = loadInBands(c.program, kTurnedBandBytes);
        ASSERT_EQ(whole.result, FLT_OK);
        for (const auto& [what, fail] : faults) {
            bool completed = false;
            for (int32_t n = 1; n < 2000 && !completed; ++n) {
                SCOPED_TRACE(std::string(c.name) + ": " + what + " " + std::to_string(n));
                testing::KernelScope scope;
                fail(n);
                const TurnedLoad loaded = loadInBands(c.program, 1);
                fail(0);
                if (loaded.result == FLT_OK) {
                    EXPECT_EQ(loaded.rows, whole.rows);
                    completed = true;
                } else {
                    EXPECT_TRUE(loaded.result == FLT_ERR_MEMORY || loaded.result == FLT_ERR_READ ||
                                loaded.result == FLT_ERR_FORMAT || loaded.result == FLT_NOT_RECOGNISED)
                        << "result " << loaded.result;
                }
                EXPECT_EQ(scope.leakedAllocations(), 0);
                EXPECT_EQ(scope.leakedPalettes(), 0);
            }
            EXPECT_TRUE(completed);
        }
    }
}

}  // namespace
}  // namespace zreps::wide
