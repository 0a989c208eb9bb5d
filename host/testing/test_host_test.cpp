// The test host's own conversion, which every save test leans on: the rows its
// ConvertRow hands over in each depth a save may ask for, checked against rows
// written out by hand, through a save entry that only collects them.
#include "host/testing/test_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zreps::testing {
namespace {

// What the collecting save saw.
struct Collected {
    int32_t startResult = 0;
    int32_t convertedWidth = 0;
    std::vector<std::vector<uint8_t>> rows;
};
Collected collected;

// Asks for rows of the request's depth, as a save entry would, and keeps them.
int32_t FLT_CALL collectingSave(SaveRequest* request) noexcept {
    collected = {};
    BitmapDescriptor* converted = nullptr;
    uint8_t* row = nullptr;
    FltUserWord state = 0;
    request->saveFlags |= FLT_SAVE_CONVERTING;
    collected.startResult = request->convertStart(request->bitmap, &converted, request->bitsPerPixel,
                                                  &request->saveFlags, &row, 1, request->convertParam1,
                                                  request->convertParam2, &state);
    if (collected.startResult == FLT_OK && converted != nullptr && row != nullptr) {
        collected.convertedWidth = converted->width;
        const int32_t bytes = bytesPerRow(converted->width, request->bitsPerPixel);
        for (int32_t y = 0; y < request->bitmap->height; ++y) {
            if (request->convertRow(request->bitmap, converted, row, y, 1, request->saveFlags,
                                    request->convertParam1, request->convertParam2, state) != FLT_OK)
                break;
            collected.rows.emplace_back(row, row + bytes);
        }
    }
    request->convertEnd(request->bitmap, &converted, &request->saveFlags, &row, &state);
    return collected.startResult;
}

struct ConversionCase {
    const char* name;
    SaveImage source;
    int32_t askedBits;
    int32_t startResult;
    std::vector<std::vector<uint8_t>> rows;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, DeliversRowsOfTheAskedDepth) {
    const ConversionCase& c = GetParam();
    TempDir dir;
    FilterEntries entries;
    entries.save = &collectingSave;
    SaveOptions options;
    options.bitsPerPixel = c.askedBits;
    const SaveOutcome outcome = save(dir.file("unused.eps"), c.source, options, entries);
    EXPECT_EQ(outcome.result, c.startResult);
    EXPECT_EQ(outcome.convertStartCalls, 1);
    EXPECT_EQ(outcome.convertEndCalls, 1);
    EXPECT_EQ(collected.rows, c.rows);
    if (c.startResult == FLT_OK) {
        EXPECT_EQ(collected.convertedWidth, c.source.width);
    }
    // What the host hands over is what convertedPixel says.
    for (int32_t y = 0; y < static_cast<int32_t>(collected.rows.size()); ++y)
        for (int32_t x = 0; x < c.source.width; ++x) {
            const std::vector<uint8_t>& row = collected.rows[static_cast<size_t>(y)];
            uint32_t seen = 0;
            if (c.askedBits == 1) {
                seen = (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
            } else if (c.askedBits == 24) {
                const size_t at = static_cast<size_t>(x) * 3;
                seen = uint32_t{row[at]} << 16 | uint32_t{row[at + 1]} << 8 | row[at + 2];
            } else {
                seen = row[static_cast<size_t>(x)];
            }
            EXPECT_EQ(seen, convertedPixel(c.source, x, y, c.askedBits)) << x << ", " << y;
        }
}

// 1-bit rows: 1011001110 and 0100110001, most significant bit first, 1 white.
const SaveImage kBits{10, 2, {0xB3, 0x80, 0x4C, 0x40}, 1};
// 24-bit: red, a dark colour and a light grey, then their reverse.
const SaveImage kColour{3, 2, {255, 0, 0, 10, 20, 30, 200, 200, 200, 200, 200, 200, 10, 20, 30, 255, 0, 0}, 24};
const SaveImage kGrey{3, 1, {0, 127, 128}, 8};

INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    ::testing::Values(
        ConversionCase{"BitsAsBits", kBits, 1, FLT_OK, {{0xB3, 0x80}, {0x4C, 0x40}}},
        ConversionCase{"BitsAsGrey", kBits, 8, FLT_OK,
                       {{255, 0, 255, 255, 0, 0, 255, 255, 255, 0}, {0, 255, 0, 0, 255, 255, 0, 0, 0, 255}}},
        ConversionCase{"BitsAsColour", kBits, 24, FLT_OK,
                       {{255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255,
                         255, 255, 255, 255, 255, 0, 0, 0},
                        {0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 255, 255, 255}}},
        // Rec. 601, rounded: 76.245 and 18.16 and 200.
        ConversionCase{"ColourAsGrey", kColour, 8, FLT_OK, {{76, 18, 200}, {200, 18, 76}}},
        ConversionCase{"ColourAsColour", kColour, 24, FLT_OK,
                       {{255, 0, 0, 10, 20, 30, 200, 200, 200}, {200, 200, 200, 10, 20, 30, 255, 0, 0}}},
        // Only the light grey reaches 128.
        ConversionCase{"ColourAsBits", kColour, 1, FLT_OK, {{0x20}, {0x80}}},
        ConversionCase{"GreyAsBitsSplitsAt128", kGrey, 1, FLT_OK, {{0x20}}},
        ConversionCase{"GreyAsColour", kGrey, 24, FLT_OK, {{0, 0, 0, 127, 127, 127, 128, 128, 128}}},
        ConversionCase{"OtherDepthsAreRefused", kGrey, 4, FLT_ERR_BPP, {}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zreps::testing
