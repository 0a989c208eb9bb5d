// epsfilter as people and scripts use it: its reports, exit statuses and
// conversions, on files it makes itself.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zreps::endtoend {
namespace {

using testing::TempDir;

std::string epsfilter(const std::string& arguments) { return quote(epsfilterPath()) + " " + arguments; }

// A grey PNG of pseudo-random levels, written by libpng through the host.
void writeGreyPng(const std::string& path, int32_t width, int32_t height, uint32_t seed) {
    const testing::GreyImage grey = testing::makeGreyImage(width, height, seed);
    epsfilter::HostImage image;
    image.width = width;
    image.height = height;
    image.pixels = grey.pixels;
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(path, epsfilter::FileKind::Png, image, why)) << why;
}

int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(CommandLineTest, InfoDescribesEachFileAndFailsWithOneLinePerBadFile) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 5, 3, 7);
    ASSERT_EQ(run(epsfilter("--writer filter convert in.png raster.eps"), dir.path()).exitCode, 0);
    testing::writeFile(dir.file("notes.txt"), "just some words\n");

    const CommandResult good = run(epsfilter("--reader filter info raster.eps"), dir.path());
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out, "raster.eps: PostScript raster, 5 x 3 pixels, 8 bits per pixel, image size 24 bytes, "
                        "compression None, read by ZREPSF32\n");
    EXPECT_EQ(good.err, "");

    const CommandResult mixed = run(epsfilter("info raster.eps notes.txt missing.eps"), dir.path());
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_EQ(countLines(mixed.out), 1);
    EXPECT_EQ(countLines(mixed.err), 2) << mixed.err;
    EXPECT_NE(mixed.err.find("notes.txt: not recognised"), std::string::npos) << mixed.err;
    EXPECT_NE(mixed.err.find("missing.eps: cannot open the file for reading"), std::string::npos) << mixed.err;
}

TEST(CommandLineTest, JsonInfoGivesEveryFieldAndTheReasonForFailures) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 100, 50, 3);
    ASSERT_EQ(run(epsfilter("--writer filter convert in.png a\\\"b.eps"), dir.path()).exitCode, 0);
    const CommandResult result = run(epsfilter("--reader filter info --json 'a\"b.eps' in.png"), dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              "[\n"
              "  {\"file\": \"a\\\"b.eps\", \"recognised\": true, \"format\": \"PostScript raster\", \"formatCode\": 16, "
              "\"width\": 100, \"height\": 50, \"bitsPerPixel\": 8, \"imageSize\": 5000, \"compression\": \"None\", "
              "\"module\": \"ZREPSF32\"},\n"
              "  {\"file\": \"in.png\", \"recognised\": false, \"result\": 0, \"error\": \"not recognised (neither a "
              "PostScript raster of a shape the filters read nor an EPS file with a readable TIFF or WMF preview)\"}\n"
              "]\n");
}

TEST(CommandLineTest, WrongUsageAndAMissingModuleHaveTheirOwnExitStatus) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 2, 2, 1);
    struct Case {
        const char* arguments;
        int exitCode;
        const char* inStdout;
        const char* inStderr;
    };
    const Case cases[] = {
        {"", 2, "", "no command given"},
        {"frobnicate in.png", 2, "", "unknown command 'frobnicate'"},
        {"info", 2, "", "info needs at least one file"},
        {"convert in.png", 2, "", "convert takes INPUT and OUTPUT"},
        {"info --bogus in.png", 2, "", "unknown option '--bogus'"},
        {"convert --to png in.png out.png", 2, "", "--to needs --out-dir"},
        {"convert --out-dir out --to gif in.png", 2, "", "unknown format 'gif'"},
        {"--module", 2, "", "--module needs a path"},
        {"convert in.png out.gif", 1, "", "unknown output format for out.gif"},
        {"--module ./nowhere/ZREPSF32.DLL info in.png", 3, "", "cannot load the filter module ./nowhere/ZREPSF32.DLL"},
        {"--help", 0, "Exit status:", ""},
        {"--version", 0, "epsfilter ", ""},
    };
    for (const Case& c : cases) {
        const CommandResult result = run(epsfilter(c.arguments), dir.path());
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.err;
        EXPECT_NE(result.out.find(c.inStdout), std::string::npos) << c.arguments << "\n" << result.out;
        EXPECT_NE(result.err.find(c.inStderr), std::string::npos) << c.arguments << "\n" << result.err;
    }
}

// PNG to EPS to PNG gives back every grey level, row and column, for widths
// around the 60-byte line of the written raster.
TEST(CommandLineTest, PngToEpsToPngIsPixelExactForEightBitGrey) {
    TempDir dir;
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {59, 2}, {60, 3}, {61, 5}, {200, 130}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        writeGreyPng(dir.file("in.png"), width, height, static_cast<uint32_t>(width * 31 + height));
        const CommandResult there = run(epsfilter("convert in.png mid.eps"), dir.path());
        ASSERT_EQ(there.exitCode, 0) << there.err;
        const CommandResult back = run(epsfilter("convert mid.eps out.png"), dir.path());
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(firstDifference(greyPixels(readImage(dir.file("in.png"))), greyPixels(readImage(dir.file("out.png")))),
                  "");
    }
}

// Every output format of an EPS load holds the same grey levels.
TEST(CommandLineTest, EpsConvertsToEveryOutputFormat) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 9, 4, 5);
    ASSERT_EQ(run(epsfilter("convert in.png in.eps"), dir.path()).exitCode, 0);
    const Pixels source = greyPixels(readImage(dir.file("in.png")));
    for (const char* output : {"out.png", "out.pgm", "out.ppm", "out.pnm", "out.tif", "out.tiff"}) {
        const CommandResult result = run(epsfilter(std::string("convert in.eps ") + output), dir.path());
        ASSERT_EQ(result.exitCode, 0) << output << ": " << result.err;
        EXPECT_EQ(firstDifference(source, greyPixels(readImage(dir.file(output)))), "") << output;
    }
    // PBM keeps one bit: black for the levels below 128.
    ASSERT_EQ(run(epsfilter("convert in.eps out.pbm"), dir.path()).exitCode, 0);
    Pixels bilevel = source;
    for (uint8_t& level : bilevel.bytes) level = level < 128 ? 0 : 255;
    EXPECT_EQ(firstDifference(bilevel, greyPixels(readImage(dir.file("out.pbm")))), "");
}

TEST(CommandLineTest, OutDirConvertsEveryInputAndReportsTheOnesThatFail) {
    TempDir dir;
    writeGreyPng(dir.file("first.png"), 4, 4, 1);
    testing::writeFile(dir.file("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
    testing::writeFile(dir.file("second.pgm"), std::string("P5\n2 1\n255\n\x10\xF0", 13));
    const CommandResult result = run(epsfilter("convert --out-dir out first.png broken.png second.pgm"), dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/first.eps")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/second.eps")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/broken.eps")));
    EXPECT_NE(result.err.find("broken.png: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("1 of 3 files failed"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no progress line when stderr is not a terminal";

    // Back again: EPS inputs become PNG by default; --to picks another format.
    const CommandResult back = run(epsfilter("convert --out-dir back out/first.eps out/second.eps"), dir.path());
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(firstDifference(greyPixels(readImage(dir.file("first.png"))), greyPixels(readImage(dir.file("back/first.png")))),
              "");
    const CommandResult pgm = run(epsfilter("convert --out-dir pgm --to pgm out/second.eps"), dir.path());
    EXPECT_EQ(pgm.exitCode, 0) << pgm.err;
    EXPECT_EQ(testing::readFile(dir.file("pgm/second.pgm")), std::string("P5\n2 1\n255\n\x10\xF0", 13));

    // Two inputs that would write the same output: the second is refused.
    const CommandResult clash = run(epsfilter("convert --out-dir clash first.png out/first.eps --to eps"), dir.path());
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("another input already wrote"), std::string::npos) << clash.err;
}

// Headers that promise a huge image over a few bytes of data fail as
// truncated files; the host holds only the rows that really arrive.
TEST(CommandLineTest, HeadersPromisingMoreThanTheFileHoldsFailAsTruncated) {
    TempDir dir;
    testing::writeFile(dir.file("huge.eps"),
                       "%!PS-Adobe-3.0 EPSF-3.0\n/picstr 40000 string def\n"
                       "40000 40000 8 [40000 0 0 -40000 0 40000] {currentfile picstr readhexstring pop} image\n"
                       "00FF00FF\n");
    testing::writeFile(dir.file("huge.pgm"), std::string("P5\n40000 40000\n255\n\x01\x02", 21));
    const CommandResult eps = run(epsfilter("convert huge.eps huge.png"), dir.path());
    EXPECT_EQ(eps.exitCode, 1);
    EXPECT_NE(eps.err.find("huge.eps: the file is truncated or could not be read"), std::string::npos) << eps.err;
    const CommandResult pgm = run(epsfilter("convert huge.pgm out.eps"), dir.path());
    EXPECT_EQ(pgm.exitCode, 1);
    EXPECT_NE(pgm.err.find("huge.pgm: the Netpbm file ends early"), std::string::npos) << pgm.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("huge.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.eps")));
}

TEST(CommandLineTest, ProgressLineAppearsOnlyOnATerminal) {
    const std::string script = findTool("script");
    if (script.empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir dir;
    if (run(quote(script) + " -qec true /dev/null", dir.path()).exitCode != 0)
        GTEST_SKIP() << "script cannot open a terminal here";
    writeGreyPng(dir.file("a.png"), 2, 2, 1);
    writeGreyPng(dir.file("b.png"), 2, 2, 2);
    // script gives the command a terminal; its stderr then carries the progress.
    const CommandResult result =
        run(quote(script) + " -qec " + quote(epsfilter("convert --out-dir out a.png b.png")) + " /dev/null",
            dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("[2/2] b.png"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zreps::endtoend
