// Tests the evaluator on small files real producers wrote (zrepsx32/language/testdata,
// made by make_fixtures.sh): for each, the description and the raw samples it
// hands on must be what Ghostscript's own image operators received, as the
// .capture file beside the fixture records.
#include "zrepsx32/language/evaluator_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

using testing::hexOf;
using testing::readWhole;

// The stems become the test parameters, and each test adds .eps or .capture to find its files. A
// new .eps in the directory is picked up without a change here.
std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ZREPS_LANGUAGE_TESTDATA))
        if (entry.path().extension() == ".eps") names.push_back(entry.path().stem().string());
    // Directory iteration has no specified order, so sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

class ProducerFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ProducerFixtureTest, HandsOnWhatGhostscriptsImageReceived) {
    const std::filesystem::path base = std::filesystem::path(ZREPS_LANGUAGE_TESTDATA) / GetParam();
    std::map<std::string, std::string> capture;
    std::map<size_t, std::string> planes;
    std::istringstream lines(readWhole(base.string() + ".capture"));
    for (std::string line; std::getline(lines, line);) {
        // The first space parts key from value: "width 640" gives capture["width"] = "640". A line
        // without a space is skipped, and a repeated key keeps its last value.
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        if (line.compare(0, space, "plane") == 0) {
            // "plane 0 a1b2" gives planes[0] = "a1b2". With no second space the length passed to
            // substr is huge and is cut to the line's end, so "plane 0" still records an empty
            // plane and counts towards planes.size().
            size_t second = line.find(' ', space + 1);
            planes[std::stoul(line.substr(space + 1, second - space - 1))] =
                second == std::string::npos ? "" : line.substr(second + 1);
            continue;
        }
        capture[line.substr(0, space)] = line.substr(space + 1);
    }
    // A missing key reads as an empty string, so this stops the test before a useless comparison
    // with nothing.
    ASSERT_FALSE(capture["width"].empty()) << "no capture";

    testing::RecordingSink sink;
    EXPECT_EQ(testing::evaluateBytes(readWhole(base.string() + ".eps"), sink), FLT_OK);
    ASSERT_EQ(sink.imagesBegun, 1);
    const ImageDescription& d = sink.description;
    EXPECT_EQ(std::to_string(d.width), capture["width"]);
    EXPECT_EQ(std::to_string(d.height), capture["height"]);
    EXPECT_EQ(std::to_string(d.bitsPerComponent), capture["bpc"]);
    EXPECT_EQ(std::to_string(d.components), capture["ncomp"]);
    EXPECT_EQ(testing::captureFamilyName(d.family), capture["family"]);
    EXPECT_EQ(d.multipleSources ? "true" : "false", capture["multi"]);
    // Only an indexed image has its palette compared; for other families hival and lookup are left
    // unchecked.
    if (d.family == ColourFamily::Indexed) {
        EXPECT_EQ(std::to_string(d.hival), capture["hival"]);
        EXPECT_EQ(hexOf(sink.lookup), capture["lookup"]);
    }
    // The counts must agree first, because the lookup by index below would quietly add an empty
    // entry for a missing plane.
    ASSERT_EQ(sink.planeBytes.size(), planes.size());
    for (size_t plane = 0; plane < sink.planeBytes.size(); ++plane)
        EXPECT_EQ(hexOf(sink.planeBytes[plane]), planes[plane]) << "plane " << plane;
}

// The same file cut short anywhere (inside its prolog, its filters' data or
// its samples) ends with a clear code and gives back everything it took.
TEST_P(ProducerFixtureTest, TruncatedAnywhereEndsCleanly) {
    const std::string whole =
        readWhole((std::filesystem::path(ZREPS_LANGUAGE_TESTDATA) / GetParam()).string() + ".eps");
    const int32_t liveBefore = zrTestLiveAllocations();
    // The step grows with the file, giving at most 97 cuts: 10000 bytes give a step of 104 and
    // cuts at 0, 104, up to 9984.
    for (size_t cut = 0; cut < whole.size(); cut += 1 + whole.size() / 97) {
        testing::RecordingSink sink;
        int32_t result = testing::evaluateBytes(whole.substr(0, cut), sink);
        EXPECT_TRUE(result == FLT_NOT_RECOGNISED || result == FLT_ERR_READ || result == FLT_ERR_FORMAT ||
                    result == FLT_OK)
            << "cut at " << cut << ": " << result;
        // A cut file may still succeed, but only if every plane handed on has its full length.
        if (result == FLT_OK) {
            for (const std::string& plane : sink.planeBytes) EXPECT_EQ(static_cast<int64_t>(plane.size()), sink.bytesPerPlane);
        }
        EXPECT_EQ(zrTestLiveAllocations(), liveBefore) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerFixtureTest, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest allows only letters, digits and underscores here, and
                             // names must stay unique: "a-b" and "a_b" would clash.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace zreps::wide
