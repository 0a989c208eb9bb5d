// What epsfilter tells people about the files it cannot take and about what a
// conversion leaves out: the reason ZREPSX32 gives for each refusal, in info,
// info --json and convert; the second module tried when the first recognises
// a file but cannot load it.
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zreps::endtoend {
namespace {

using testing::TempDir;

std::string epsfilter(const std::string& arguments) { return quote(epsfilterPath()) + " " + arguments; }

bool haveWideModule() { return std::filesystem::exists(testing::binaryDir() + "/ZREPSX32.DLL"); }

const std::string kGreyHeader = "%!PS\n2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n";

struct RefusalCase {
    const char* name;
    std::string bytes;
    std::string reason;   // what ZREPSX32 says
    std::string message;  // the whole line convert writes after "epsfilter: file.eps: "
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::vector<RefusalCase> refusalCases() {
    return {
        {"NoImage", "%!PS\n/x 1 def\n", "no image is painted", "not recognised: no image is painted"},
        {"UnknownName", "%!PS\n1 1 moveto\nsetfancyscreen\n", "setfancyscreen is not evaluated (byte 16)",
         "not recognised: setfancyscreen is not evaluated (byte 16)"},
        {"Operations", "%!PS\n{ } loop\n", "the budget of operations is spent (byte 9)",
         "not recognised: the budget of operations is spent (byte 9)"},
        // Recognised, so info says nothing; convert names the file's early end.
        {"Truncated", kGreyHeader + "00ff", "", "the file is truncated: the image's data ends at byte 77"},
    };
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, InfoAndConvertSayWhy) {
    if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
    const RefusalCase& c = GetParam();
    TempDir dir;
    testing::writeFile(dir.file("file.eps"), c.bytes);

    const CommandResult info = run(epsfilter("info file.eps"), dir.path());
    const CommandResult json = run(epsfilter("info --json file.eps"), dir.path());
    const nlohmann::json entry = nlohmann::json::parse(json.out).at(0);
    if (c.reason.empty()) {
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_FALSE(entry.contains("reason")) << json.out;
    } else {
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_EQ(info.err, "epsfilter: file.eps: not recognised: " + c.reason + "\n");
        EXPECT_EQ(json.exitCode, 1);
        EXPECT_EQ(entry.at("recognised"), false);
        EXPECT_EQ(entry.at("reason"), c.reason) << json.out;
        EXPECT_EQ(entry.at("error"), "not recognised: " + c.reason) << json.out;
    }

    const CommandResult convert = run(epsfilter("convert file.eps out.png"), dir.path());
    EXPECT_EQ(convert.exitCode, 1);
    EXPECT_EQ(convert.err, "epsfilter: file.eps: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

INSTANTIATE_TEST_SUITE_P(Files, RefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ZREPSF32 gives no reasons: without ZREPSX32's words the old ones stay.
TEST(Refusal, TheFilterReaderKeepsItsWords) {
    TempDir dir;
    testing::writeFile(dir.file("file.eps"), "%!PS\n/x 1 def\n");
    const CommandResult info = run(epsfilter("--reader filter info --json file.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 1);
    const nlohmann::json entry = nlohmann::json::parse(info.out).at(0);
    EXPECT_FALSE(entry.contains("reason")) << info.out;
    EXPECT_EQ(entry.at("error").get<std::string>().rfind("not recognised (neither", 0), 0) << info.out;
}

// A file that ZREPSX32 recognises but cannot load (its data procedure calls a
// name it does not know) is read by ZREPSF32 under --reader auto, and refused
// with ZREPSX32's reason under --reader wide.
TEST(Refusal, WhatTheWideReaderCannotLoadTheFilterReads) {
    if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
    TempDir dir;
    const std::string eps =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4 2\n/picstr 4 string def\n"
        "4 2 8 [4 0 0 -2 0 2] {currentfile picstr readhexstring pop checkdata} image\n00112233\n44556677\n";
    testing::writeFile(dir.file("file.eps"), eps);
    const CommandResult info = run(epsfilter("info file.eps"), dir.path());
    EXPECT_NE(info.out.find("read by ZREPSX32"), std::string::npos) << info.out;

    const CommandResult automatic = run(epsfilter("convert file.eps out.pgm"), dir.path());
    EXPECT_EQ(automatic.exitCode, 0) << automatic.err;
    EXPECT_EQ(automatic.err, "");
    EXPECT_EQ(firstDifference(Pixels{4, 2, 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
                              decodeGrey(dir.file("out.pgm"))),
              "");

    const CommandResult wide = run(epsfilter("--reader wide convert file.eps wide.pgm"), dir.path());
    EXPECT_EQ(wide.exitCode, 1);
    EXPECT_EQ(wide.err, "epsfilter: file.eps: checkdata is not evaluated (byte 138)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("wide.pgm")));
}

}  // namespace
}  // namespace zreps::endtoend
