// CCITTFaxDecode against strips libtiff's tiffcp wrote (G3 1-D, G3 2-D, G3
// with byte-aligned EOLs, G4) from images kept beside them as PBM, with both
// BlackIs1 values, with and without Rows, cut at every position, and corrupt.
#include "zrepsx32/filters/filter_test_support.h"

#include <gtest/gtest.h>

namespace zreps::wide::testing {
namespace {

struct FaxCase {
    const char* name;
    const char* strip;
    const char* image;
    int32_t k;
    bool endOfLine;
    bool byteAlign;
    bool endsWithMarker;  // G4's end-of-block after the last row
};

class FaxTest : public ::testing::TestWithParam<FaxCase> {};

FilterParameters faxParameters(const FaxCase& c, int width) {
    FilterParameters parameters;
    parameters.k = c.k;
    parameters.endOfLine = c.endOfLine;
    parameters.encodedByteAlign = c.byteAlign;
    parameters.faxColumns = width;
    return parameters;
}

Bytes inverted(const Bytes& rows, int width) {
    Bytes out = rows;
    size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(~out[i]);
        if (i % rowBytes == rowBytes - 1 && width % 8 != 0) out[i] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
    }
    return out;
}

TEST_P(FaxTest, DecodesTheImageTiffcpEncoded) {
    const FaxCase& c = GetParam();
    Bytes strip = readFixture(c.strip);
    int width = 0, height = 0;
    Bytes black = netpbmSamples(readFixture(c.image), &width, &height);
    ASSERT_FALSE(strip.empty()) << c.strip;
    ASSERT_EQ(black.size(), static_cast<size_t>(height) * static_cast<size_t>((width + 7) / 8));
    Bytes trailer = bytesOf("\nQ\n");
    Bytes input = strip;
    input.insert(input.end(), trailer.begin(), trailer.end());
    for (bool blackIs1 : {true, false}) {
        for (int32_t rows : {0, height}) {
            // Without Rows or a marker, the filter reads on into the program text.
            if (rows == 0 && !c.endsWithMarker) continue;
            for (int32_t chunk : {1, 3, 1 << 20}) {
                FilterParameters parameters = faxParameters(c, width);
                parameters.blackIs1 = blackIs1;
                parameters.rows = rows;
                MemorySource source(input, chunk);
                Drained result = decodeWith(FilterKind::CCITTFax, parameters, source, 1000);
                EXPECT_EQ(result.code, 0) << "rows " << rows << " chunk " << chunk;
                EXPECT_EQ(result.bytes, blackIs1 ? black : inverted(black, width)) << "rows " << rows << " chunk " << chunk << " blackIs1 " << blackIs1;
                // A zero byte the encoder left after the last row is the
                // program's (white space to PostScript).
                Bytes rest = source.rest();
                rest.erase(rest.begin(), std::find_if(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; }));
                EXPECT_EQ(rest, trailer) << "rows " << rows << " chunk " << chunk;
            }
        }
    }
}

// Cut anywhere, the rows before the cut come out whole.
TEST_P(FaxTest, TruncatedAtEveryPositionGivesTheRowsBeforeTheCut) {
    const FaxCase& c = GetParam();
    Bytes strip = readFixture(c.strip);
    int width = 0, height = 0;
    Bytes black = netpbmSamples(readFixture(c.image), &width, &height);
    size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    size_t previousRows = 0;
    for (size_t cut = 0; cut < strip.size(); ++cut) {
        FilterParameters parameters = faxParameters(c, width);
        parameters.blackIs1 = true;
        MemorySource source(Bytes(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(cut)), 64);
        Drained result = decodeWith(FilterKind::CCITTFax, parameters, source);
        ASSERT_EQ(result.code, 0) << "cut " << cut;
        ASSERT_EQ(result.bytes.size() % rowBytes, 0u);
        size_t rows = result.bytes.size() / rowBytes;
        ASSERT_LE(rows, static_cast<size_t>(height));
        ASSERT_GE(rows + 1, previousRows) << "cut " << cut;
        previousRows = rows;
        // All but the last row, which may be partial, match.
        size_t whole = rows == 0 ? 0 : (rows - 1) * rowBytes;
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.begin() + static_cast<std::ptrdiff_t>(whole), black.begin())) << "cut " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaxTest,
    ::testing::Values(FaxCase{"g3_1d", "bilevel_203x61.g3_1d.fax", "bilevel_203x61.pbm", 0, true, false, false},
                      FaxCase{"g3_1d_no_eol_expected", "bilevel_203x61.g3_1d.fax", "bilevel_203x61.pbm", 0, false, false, false},
                      FaxCase{"g3_1d_aligned", "bilevel_203x61.g3_1d_fill.fax", "bilevel_203x61.pbm", 0, true, true, false},
                      FaxCase{"g3_1d_aligned_not_said", "bilevel_203x61.g3_1d_fill.fax", "bilevel_203x61.pbm", 0, true, false, false},
                      FaxCase{"g3_2d", "bilevel_203x61.g3_2d.fax", "bilevel_203x61.pbm", 4, true, false, false},
                      FaxCase{"g4", "bilevel_203x61.g4.fax", "bilevel_203x61.pbm", -1, false, false, true},
                      FaxCase{"long_runs_g3_1d", "long_runs_2700x11.g3_1d.fax", "long_runs_2700x11.pbm", 0, true, false, false},
                      FaxCase{"long_runs_g3_2d", "long_runs_2700x11.g3_2d.fax", "long_runs_2700x11.pbm", 1, true, false, false},
                      FaxCase{"long_runs_g4", "long_runs_2700x11.g4.fax", "long_runs_2700x11.pbm", -1, false, false, true}),
    [](const ::testing::TestParamInfo<FaxCase>& info) { return std::string(info.param.name); });

class FaxBitWriter {
public:
    FaxBitWriter& put(const char* bits) {
        for (const char* p = bits; *p != '\0'; ++p) {
            if (*p == ' ') continue;
            current_ = static_cast<uint8_t>(current_ << 1 | (*p - '0'));
            if (++count_ == 8) {
                bytes_.push_back(current_);
                count_ = 0;
            }
        }
        return *this;
    }
    Bytes bytes() const {
        Bytes out = bytes_;
        if (count_ > 0) out.push_back(static_cast<uint8_t>(current_ << (8 - count_)));
        return out;
    }

private:
    Bytes bytes_;
    uint8_t current_ = 0;
    int count_ = 0;
};

struct HandCase {
    const char* name;
    int32_t k;
    int32_t columns;
    Bytes data;
    Bytes decoded;  // BlackIs1 true
    int32_t code;
};

// Small streams written bit by bit: the 2-D modes one at a time, and faults.
std::vector<HandCase> handCases() {
    return {
        // 8 columns, G4: row 1 "H W3 B2 V0" -> 00011000? Horizontal gives runs 3
        // white and 2 black, then V0 against an all-white reference ends the row.
        {"g4_horizontal_then_v0", -1, 8, FaxBitWriter().put("001 1000 11 1").bytes(), Bytes{0x18}, 0},
        // Row 2 copies row 1 with V0 at each change and at the row's end.
        {"g4_vertical_copy", -1, 8, FaxBitWriter().put("001 1000 11 1").put("1 1 1").put("000000000001 000000000001").bytes(), Bytes{0x18, 0x18}, 0},
        // Row 2 shifts both edges right by one (VR1, VR1).
        {"g4_vertical_right", -1, 8, FaxBitWriter().put("001 1000 11 1").put("011 011").bytes(), Bytes{0x18, 0x0C}, 0},
        // Row 2: pass over the black run of row 1, then V0 to the end.
        {"g4_pass", -1, 8, FaxBitWriter().put("001 1000 11 1").put("0001 1").bytes(), Bytes{0x18, 0x00}, 0},
        // A black row, 1-D: white 0, black 8.
        {"g3_black_row", 0, 8, FaxBitWriter().put("00110101 000101").bytes(), Bytes{0xFF}, 0},
        {"g3_corrupt_code", 0, 8, FaxBitWriter().put("00000000 1000 0000 1111").bytes(), {}, FLT_ERR_FORMAT},
        {"g3_run_past_the_row", 0, 8, FaxBitWriter().put("10011 0011").bytes(), {}, FLT_ERR_FORMAT},  // white 8 then black 5
        {"g4_vertical_left_of_a0", -1, 8, FaxBitWriter().put("001 1000 11 1").put("1 0000010").bytes(), Bytes{}, FLT_ERR_FORMAT},
        {"g4_empty_horizontal_runs", -1, 8, FaxBitWriter().put("001 1000 11 001 00110101 0000110111").bytes(), {}, FLT_ERR_FORMAT},
    };
}

class FaxHandTest : public ::testing::TestWithParam<HandCase> {};

TEST_P(FaxHandTest, DecodesOrReportsTheFault) {
    const HandCase& c = GetParam();
    FilterParameters parameters;
    parameters.k = c.k;
    parameters.faxColumns = c.columns;
    parameters.blackIs1 = true;
    MemorySource source(c.data, 1);
    Drained result = decodeWith(FilterKind::CCITTFax, parameters, source);
    EXPECT_EQ(result.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(result.bytes, c.decoded);
    } else {
        EXPECT_LE(result.bytes.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FaxHandTest, ::testing::ValuesIn(handCases()),
                         [](const ::testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

TEST(FaxParameters, RefusesColumnsAndRowsOutOfRange) {
    for (int32_t columns : {0, -5, 65537}) {
        FilterParameters parameters;
        parameters.faxColumns = columns;
        EXPECT_EQ(checkFilterParameters(FilterKind::CCITTFax, parameters), FLT_ERR_FORMAT);
    }
    FilterParameters parameters;
    parameters.rows = -1;
    EXPECT_EQ(checkFilterParameters(FilterKind::CCITTFax, parameters), FLT_ERR_FORMAT);
    MemorySource source(bytesOf("x"));
    EXPECT_EQ(decodeWith(FilterKind::CCITTFax, parameters, source).code, FLT_ERR_FORMAT);
}

}  // namespace
}  // namespace zreps::wide::testing
