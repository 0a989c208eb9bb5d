// SubFileDecode: markers that overlap themselves, markers passed EODCount
// times, byte counts, markers split across every block boundary, truncation.
#include "zrepsx32/filters/filter_test_support.h"

#include <gtest/gtest.h>

namespace zreps::wide::testing {
namespace {

// Runs one table of inputs through the filter in two ways: whole, under many chunk and read sizes,
// and cut short at each position before the expected stopping point. Each row gives the marker,
// the count, the input, the bytes expected out and the bytes the upstream must still hold, so both
// the output and the stopping place are checked. A separate test covers parameters that must be
// refused.
struct SubFileCase {
    const char* name;
    Bytes marker;
    int32_t count;
    Bytes input;
    Bytes decoded;
    Bytes rest;
};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<SubFileCase> subFileCases() {
    Bytes every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<uint8_t>(i));
    // Two runs of all byte values put 0xFF 0x00 at their seam, a false start that 0x01 breaks. The
    // second run's last 0xFF then stands right before the real marker, so the match has to restart
    // on the next 0xFF.
    Bytes binaryMarker{0xFF, 0x00, 0x80};
    return {
        {"pdftops_marker", bytesOf("%-EOD-"), 0, bytesOf("8c]Zk~>\n%-EOD-\nQ grestore"), bytesOf("8c]Zk~>\n"), bytesOf("\nQ grestore")},
        {"marker_overlaps_itself", bytesOf("aab"), 0, bytesOf("aaaab!"), bytesOf("aa"), bytesOf("!")},
        {"marker_restarts_inside", bytesOf("abcabd"), 0, bytesOf("abcabcabd rest"), bytesOf("abc"), bytesOf(" rest")},
        {"marker_at_start", bytesOf("END"), 0, bytesOf("END tail"), {}, bytesOf(" tail")},
        {"passes_two_markers", bytesOf("XY"), 2, bytesOf("1XY2XY3XY4"), bytesOf("1XY2XY3"), bytesOf("4")},
        {"no_marker", bytesOf("%%EOD"), 0, bytesOf("no marker here"), bytesOf("no marker here"), {}},
        {"partial_marker_at_end", bytesOf("%%EOD"), 0, bytesOf("abc%%EO"), bytesOf("abc%%EO"), {}},
        {"every_byte_then_binary_marker", binaryMarker, 0, join({every, every, binaryMarker, bytesOf("after")}), join({every, every}), bytesOf("after")},
        {"byte_count", {}, 5, bytesOf("0123456789"), bytesOf("01234"), bytesOf("56789")},
        {"byte_count_longer_than_data", {}, 50, bytesOf("0123"), bytesOf("0123"), {}},
        {"no_limit", {}, 0, join({every, every}), join({every, every}), {}},
    };
}

class SubFileTest : public ::testing::TestWithParam<SubFileCase> {};

// eodString points into the case's own marker bytes, so the case must outlive the returned
// parameters.
FilterParameters parametersFor(const SubFileCase& c) {
    FilterParameters parameters;
    parameters.eodCount = c.count;
    parameters.eodString = c.marker.empty() ? nullptr : c.marker.data();
    parameters.eodStringLength = static_cast<int32_t>(c.marker.size());
    return parameters;
}

TEST_P(SubFileTest, StopsRightAfterTheMarker) {
    const SubFileCase& c = GetParam();
    // Chunk 1 splits the marker between all its bytes, while 1 << 20 exceeds every input in the
    // table. With the read sizes this makes 12 runs per case, which must all agree.
    for (int32_t chunk : {1, 2, 5, 1 << 20}) {
        for (int32_t readSize : {1, 3, 4096}) {
            MemorySource source(c.input, chunk);
            Drained result = decodeWith(FilterKind::SubFile, parametersFor(c), source, readSize);
            EXPECT_EQ(result.code, 0);
            EXPECT_EQ(result.bytes, c.decoded) << "chunk " << chunk << " read " << readSize;
            // Checks that the marker was consumed and that nothing after it was: for "1XY2XY3XY4"
            // with count 2, only "4" may remain.
            EXPECT_EQ(source.rest(), c.rest) << "chunk " << chunk << " read " << readSize;
        }
    }
}

// Cut before its end, the data passes through unchanged.
TEST_P(SubFileTest, TruncatedAtEveryPositionPassesWhatCame) {
    const SubFileCase& c = GetParam();
    // Everything before rest, the closing marker included. Cuts stop short of it, so the final
    // marker is never complete and its partial bytes must come out as data.
    size_t dataEnd = c.input.size() - c.rest.size();
    for (size_t cut = 0; cut < dataEnd; ++cut) {
        MemorySource source(Bytes(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(cut)), 3);
        Drained result = decodeWith(FilterKind::SubFile, parametersFor(c), source);
        ASSERT_EQ(result.code, 0);
        Bytes expected(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(cut));
        // (A cut inside the final marker leaves a part of it, which is data.)
        if (c.marker.empty() && c.count > 0 && expected.size() > static_cast<size_t>(c.count)) expected.resize(static_cast<size_t>(c.count));
        ASSERT_EQ(result.bytes, expected) << "cut " << cut;
    }
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, SubFileTest, ::testing::ValuesIn(subFileCases()),
                         [](const ::testing::TestParamInfo<SubFileCase>& info) { return std::string(info.param.name); });

TEST(SubFileParameters, RefusesNegativeCountsAndOverlongMarkers) {
    Bytes longMarker(5000, 'x');
    FilterParameters negative;
    negative.eodCount = -1;
    FilterParameters overlong;
    overlong.eodString = longMarker.data();
    overlong.eodStringLength = 5000;
    FilterParameters missing;
    // A length is given here without setting eodString.
    missing.eodStringLength = 3;
    // The list copies the structs but not the marker bytes, so longMarker has to live through the
    // loop. Each set must be refused both by the direct check and when decoding is tried.
    for (const FilterParameters& parameters : {negative, overlong, missing}) {
        EXPECT_EQ(checkFilterParameters(FilterKind::SubFile, parameters), FLT_ERR_FORMAT);
        MemorySource source(bytesOf("abc"));
        EXPECT_EQ(decodeWith(FilterKind::SubFile, parameters, source).code, FLT_ERR_FORMAT);
    }
}

}  // namespace
}  // namespace zreps::wide::testing
