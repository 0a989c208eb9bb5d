// What epsfilter tells people about the files it cannot take and about what a
// conversion leaves out: the reasons the modules give for each refusal, in
// info, info --json and convert, under --reader auto (both modules' when both
// refuse at the same stage, the one that got further otherwise) and --reader
// filter; the second module tried when the first recognises a file but cannot
// load it; each loss said once a file, on files that
// ImageMagick and Netpbm make; an output of - that streams to a pipe, and
// pictures larger than --max-pixels.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::string reason;   // what info gives as the reason: both modules', each after its name
    std::string message;  // the whole line convert writes after "epsfilter: file.eps: "
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const std::string kNoImage = "ZREPSX32: no image is painted";
std::string kTooShort(int bytes) {
    return "ZREPSF32: the file is only " + std::to_string(bytes) + " bytes long; an EPS file has at least 30";
}
std::string kNoStatement(int end) {
    return "ZREPSF32: no statement ends in image or colorimage before the file ends (byte " + std::to_string(end) + ")";
}

std::vector<RefusalCase> refusalCases() {
    return {
        {"NoImage", "%!PS\n/x 1 def\n", kNoImage + "; " + kTooShort(14), "not recognised: " + kNoImage + "; " + kTooShort(14)},
        {"UnknownName", "%!PS\n1 1 moveto\nsetfancyscreen\n",
         "ZREPSX32: setfancyscreen is not evaluated (byte 16); " + kNoStatement(31),
         "not recognised: ZREPSX32: setfancyscreen is not evaluated (byte 16); " + kNoStatement(31)},
        {"Operations", "%!PS\n{ } loop\n", "ZREPSX32: the budget of operations is spent (byte 9); " + kTooShort(14),
         "not recognised: ZREPSX32: the budget of operations is spent (byte 9); " + kTooShort(14)},
        {"RangeCheck", "%!PS\ncurrentfile () readstring\n",
         "ZREPSX32: the program stops with rangecheck in readstring (byte 20); " + kNoStatement(31),
         "not recognised: ZREPSX32: the program stops with rangecheck in readstring (byte 20); " + kNoStatement(31)},
        // A file that is no EPS file at all: ZREPSX32 says so for both.
        {"NotPostScript", "GIF89a",
         "the file begins neither with %!PS nor with a DOS EPS header that names a PostScript section",
         "not recognised: the file begins neither with %!PS nor with a DOS EPS header that names a PostScript section"},
        // Recognised, so info says nothing; convert names the file's early end,
        // which ZREPSF32 finds too: ZREPSX32 says it for both.
        {"Truncated", kGreyHeader + "00ff", "", "the file is truncated: the image's data ends at byte 77"},
        {"DataEndsEarly", kGreyHeader.substr(0, kGreyHeader.find("{")) + "{()} image\nshowpage\n", "",
         "the image's data ends before the image does (byte 37)"},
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

// --reader filter: ZREPSF32's own reasons, for files it does not recognise
// (info and convert) and for files it recognises and cannot load (convert).
struct FilterRefusalCase {
    const char* name;
    std::string bytes;
    std::string reason;   // info's reason; empty: the file is recognised
    std::string message;  // convert's line after "epsfilter: file.eps: "
};

void PrintTo(const FilterRefusalCase& c, std::ostream* out) { *out << c.name; }

const std::string kHead = "%!PS-Adobe-3.0 EPSF-3.0\n";  // 24 bytes
const std::string kGrey2x2 = kHead + "2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n";  // 92 bytes

std::vector<FilterRefusalCase> filterRefusalCases() {
    const std::string noImage = "no statement ends in image or colorimage before the file ends (byte 42)";
    const std::string operands =
        "the operands of the image statement at byte 86 are not on its line, where this filter reads them";
    const std::string width = "the width of the image statement at byte 24, \"w\", is neither an unsigned number nor a "
                              "name defined before it";
    return {
        {"NoImage", kHead + "/x 1 def\nshowpage\n", noImage, "not recognised: " + noImage},
        // pnmtops' shape: the operands on lines of their own.
        {"OperandsOnEarlierLines", kHead + "2 2 8\n[2 0 0 -2 0 2]\n{currentfile 2 string readhexstring pop}\nimage\n00ff00ff\n",
         operands, "not recognised: " + operands},
        {"ComputedWidth", kHead + "w 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n00ff00ff\n", width,
         "not recognised: " + width},
        {"Truncated", kGrey2x2 + "00ff", "", "the file is truncated: the image's data ends at byte 96, in row 2 of 2"},
        {"DataNotHexadecimal", kGrey2x2 + "<~z~>\n", "",
         "the image's data is not hexadecimal text: 5 bytes are no hexadecimal digits, and the file ends at byte 98, "
         "in row 1 of 2"},
        {"TwoBits", kHead + "2 2 2 [2 0 0 -2 0 2] {currentfile 1 string readhexstring pop} image\n00ff\n", "",
         "2 bits per pixel are not loaded: 1, 4 and 8 (grey), 24 and 32 are"},
    };
}

class FilterRefusalTest : public ::testing::TestWithParam<FilterRefusalCase> {};

TEST_P(FilterRefusalTest, InfoAndConvertSayWhy) {
    const FilterRefusalCase& c = GetParam();
    TempDir dir;
    testing::writeFile(dir.file("file.eps"), c.bytes);
    const CommandResult info = run(epsfilter("--reader filter info file.eps"), dir.path());
    const CommandResult json = run(epsfilter("--reader filter info --json file.eps"), dir.path());
    const nlohmann::json entry = nlohmann::json::parse(json.out).at(0);
    if (c.reason.empty()) {
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("read by ZREPSF32"), std::string::npos) << info.out;
    } else {
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_EQ(info.err, "epsfilter: file.eps: not recognised: " + c.reason + "\n");
        EXPECT_EQ(entry.at("recognised"), false);
        EXPECT_EQ(entry.at("reason"), c.reason) << json.out;
        EXPECT_EQ(entry.at("error"), "not recognised: " + c.reason) << json.out;
    }
    const CommandResult convert = run(epsfilter("--reader filter convert file.eps out.png"), dir.path());
    EXPECT_EQ(convert.exitCode, 1);
    EXPECT_EQ(convert.err, "epsfilter: file.eps: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

INSTANTIATE_TEST_SUITE_P(Files, FilterRefusalTest, ::testing::ValuesIn(filterRefusalCases()),
                         [](const ::testing::TestParamInfo<FilterRefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// --reader auto: the module that got further says why alone. ZREPSX32 refuses
// the first file and ZREPSF32 recognises it, so ZREPSF32's failed load is the
// reason; ZREPSX32 recognises the second and fails to load it, and so does
// ZREPSF32, so both are said.
TEST(Refusal, TheReaderThatGotFurtherSaysWhyOrBothDo) {
    if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
    TempDir dir;
    testing::writeFile(dir.file("first.eps"),
                       kHead + "setfancyscreen\n2 2 2 [2 0 0 -2 0 2] {currentfile 1 string readhexstring pop} image\n00ff\n");
    testing::writeFile(dir.file("second.eps"),
                       kHead + "2 2 2 [2 0 0 -2 0 2] {currentfile 1 string readhexstring pop checkdata} image\n00ff\n");
    const CommandResult info = run(epsfilter("info first.eps second.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("first.eps: PostScript raster, 2 x 2 pixels, 2 bits per pixel"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("read by ZREPSF32"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("read by ZREPSX32"), std::string::npos) << info.out;

    const std::string twoBits = "2 bits per pixel are not loaded: 1, 4 and 8 (grey), 24 and 32 are";
    const CommandResult first = run(epsfilter("convert first.eps first.png"), dir.path());
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.err, "epsfilter: first.eps: " + twoBits + "\n");
    const CommandResult second = run(epsfilter("convert second.eps second.png"), dir.path());
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "epsfilter: second.eps: ZREPSX32: checkdata is not evaluated (byte 96); ZREPSF32: " + twoBits + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("first.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("second.png")));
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


// ---- losses ------------------------------------------------------------------------

struct LossCase {
    const char* name;
    std::string make;       // a command that makes in.* in the folder; empty: written below
    std::string input;      // the file it makes
    std::string arguments;  // of epsfilter, before "convert in.X out"
    std::string output;
    std::string lines;      // what stderr says, every line after "epsfilter: INPUT: "
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

// An EPS of a 2 x 1 DeviceCMYK image with 16-bit samples when `bits` is 16.
std::string cmykEps(int bits) {
    const std::string samples = bits == 16 ? "<0000ffff00000000 00000000ffff0000>" : "<00ff0000 0000ff00>";
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 2 1\n/DeviceCMYK setcolorspace\n"
           "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent " + std::to_string(bits) +
           " /Decode [0 1 0 1 0 1 0 1] /ImageMatrix [2 0 0 -1 0 1] /DataSource " + samples + " >> image\n";
}

std::vector<LossCase> lossCases() {
    const std::string m = "MAGICK ";  // replaced by ImageMagick's path
    return {
        {"AlphaOnWhite", m + "-size 320x200 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel -depth 8 PNG32:in.png",
         "in.png", "", "out.ppm", "alpha dropped, composited on white\n"},
        {"AlphaOnAColour", m + "-size 320x200 gradient:red-blue -alpha set -channel A -evaluate set 25% +channel -depth 8 PNG32:in.png",
         "in.png", "--background '#ff8000'", "out.eps", "alpha dropped, composited on #ff8000\n"},
        {"GreyWithAlpha", m + "-size 320x200 gradient:black-white -alpha set -channel A -evaluate set 60% +channel "
                              "-depth 8 -define png:color-type=4 in.png",
         "in.png", "", "out.pgm", "alpha dropped, composited on white\n"},
        {"SixteenBitPng", m + "-size 300x200 gradient:black-white -depth 16 -define png:bit-depth=16 in.png", "in.png", "",
         "out.eps",
         "16 bits a sample reduced to 8\n"},
        {"SixteenBitPgm", m + "-size 320x200 gradient:black-white -depth 16 in.pgm", "in.pgm", "", "out.png",
         "16 bits a sample reduced to 8\n"},
        {"SixteenBitRgbaTiff", m + "-size 320x200 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel "
                                   "-depth 16 in.tif",
         "in.tif", "", "out.png", "alpha dropped, composited on white\n16 bits a sample reduced to 8\n"},
        {"CmykTiff", m + "-size 320x200 gradient:cyan-yellow -colorspace CMYK -depth 8 in.tif", "in.tif", "", "out.png",
         "CMYK given as RGB\n"},
        {"LaterPages", m + "-size 320x200 xc:red xc:green xc:blue -depth 8 in.tif", "in.tif", "", "out.eps",
         "pages after the first left out (2 of 3 pages)\n"},
        {"ColourTurnedGrey", m + "-size 320x200 gradient:red-blue -depth 8 in.png", "in.png", "--writer filter", "out.eps",
         "colour turned grey by --writer filter\n"},
        {"GreyStaysGrey", m + "-size 320x200 gradient:black-white -depth 8 in.png", "in.png", "--writer filter", "out.eps", ""},
        {"NothingLost", m + "-size 320x200 gradient:red-blue -depth 8 in.png", "in.png", "", "out.eps", ""},
        {"CmykEps", "", "in.eps", "", "out.png", "CMYK given as RGB\n"},
        {"SixteenBitCmykEps", "", "in16.eps", "", "out.png", "16 bits a sample reduced to 8\nCMYK given as RGB\n"},
    };
}

class LossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTest, IsSaidOnceAFile) {
    const LossCase& c = GetParam();
    TempDir dir;
    if (c.make.empty()) {
        if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
        testing::writeFile(dir.file(c.input), cmykEps(c.input == "in16.eps" ? 16 : 8));
    } else {
        const std::string magick = findImageMagick();
        if (magick.empty()) GTEST_SKIP() << "ImageMagick is not installed";
        const CommandResult made = run(quote(magick) + c.make.substr(6), dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    const CommandResult one = run(epsfilter(c.arguments + " convert " + c.input + " " + c.output), dir.path());
    EXPECT_EQ(one.exitCode, 0) << one.err;
    std::string want;
    for (size_t start = 0, end; start < c.lines.size(); start = end + 1) {
        end = c.lines.find('\n', start);
        want += "epsfilter: " + c.input + ": " + c.lines.substr(start, end - start) + "\n";
    }
    EXPECT_EQ(one.err, want);
    EXPECT_TRUE(std::filesystem::exists(dir.file(c.output)));

    // In a batch each file says its own, once, in order.
    const std::string copy = "copy-" + c.input;
    std::filesystem::copy_file(dir.file(c.input), dir.file(copy));
    const std::string extension = c.output.substr(c.output.find('.') + 1);
    const CommandResult batch = run(
        epsfilter(c.arguments + " convert --out-dir batch --to " + extension + " " + c.input + " " + copy), dir.path());
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    std::string wantCopy = want;
    for (size_t at = wantCopy.find(": " + c.input + ": "); at != std::string::npos;
         at = wantCopy.find(": " + c.input + ": ", at + copy.size()))
        wantCopy.replace(at + 2, c.input.size(), copy);
    EXPECT_EQ(batch.err, want + wantCopy);
}

// Transparent pixels come out as ImageMagick flattens them on the same
// background, from PNG and from TIFF (straight and premultiplied alpha), at
// a few hundred pixels.
TEST(Loss, AlphaIsCompositedAsImageMagickFlattensIt) {
    const std::string magick = findImageMagick();
    if (magick.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    const std::string picture = "-size 300x200 plasma:fractal -seed 7 ";
    const std::string alpha = " \\( -size 300x200 gradient:white-black \\) -alpha off -compose copy-opacity -composite ";
    struct Source {
        const char* file;
        const char* format;
    } sources[] = {{"in.png", "PNG32:in.png"}, {"straight.tif", "-define tiff:alpha=unassociated straight.tif"},
                   {"premultiplied.tif", "-define tiff:alpha=associated premultiplied.tif"}};
    for (const Source& source : sources) {
        for (const char* background : {"white", "#204080"}) {
            SCOPED_TRACE(std::string(source.file) + " on " + background);
            const CommandResult made =
                run(quote(magick) + " -seed 7 " + picture + alpha + "-depth 8 " + source.format, dir.path());
            ASSERT_EQ(made.exitCode, 0) << made.err;
            const CommandResult flat = run(quote(magick) + " " + source.file + " -background '" + background +
                                               "' -flatten -depth 8 flat.ppm",
                                           dir.path());
            ASSERT_EQ(flat.exitCode, 0) << flat.err;
            const CommandResult ours =
                run(epsfilter(std::string("--background '") + background + "' convert " + source.file + " out.ppm"),
                    dir.path());
            ASSERT_EQ(ours.exitCode, 0) << ours.err;
            const Pixels want = decodeRgb(dir.file("flat.ppm")), got = decodeRgb(dir.file("out.ppm"));
            ASSERT_EQ(want.bytes.size(), got.bytes.size());
            int largest = 0;
            for (size_t i = 0; i < want.bytes.size(); ++i) largest = std::max(largest, std::abs(want.bytes[i] - got.bytes[i]));
            EXPECT_LE(largest, 1) << "the largest difference from ImageMagick's flattening";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LossTest, ::testing::ValuesIn(lossCases()),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// ---- streaming and --max-pixels ------------------------------------------------------

// A program of a few dozen bytes that promises a picture of 10^12 grey pixels,
// every row the same string.
const std::string kPromise =
    "%!PS\n/s 4096 string def\n1000000 1000000 8 [1000000 0 0 -1000000 0 1000000] {s} image\n";

// The bytes of every file under a folder.
uintmax_t bytesUnder(const std::string& folder) {
    uintmax_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// An output of - streams to the pipe as the rows come: the reader takes its
// first megabyte and goes, and epsfilter ends on the closed pipe, having put
// nothing of the picture in a temporary file.
TEST(Streaming, AnOutputOfDashStreamsToThePipe) {
    if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
    TempDir dir;
    testing::writeFile(dir.file("promise.eps"), kPromise);
    ASSERT_LT(kPromise.size(), 130u);
    std::filesystem::create_directory(dir.file("tmp"));
    for (const char* format : {"pgm", "png"}) {
        SCOPED_TRACE(format);
        const std::string command = "(TMPDIR=tmp timeout 120 " +
                                    epsfilter(std::string("--max-pixels 1000000000000 convert --to ") + format +
                                              " promise.eps -") +
                                    "; echo $? > status) | head -c 1000000 > head.out";
        const CommandResult result = run(command, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(std::filesystem::file_size(dir.file("head.out")), 1000000u);
        // 141: ended by SIGPIPE, as a Netpbm tool is; 124 would be the timeout.
        EXPECT_EQ(testing::readFile(dir.file("status")), "141\n");
        EXPECT_EQ(bytesUnder(dir.file("tmp")), 0u);
    }
    // The same picture to a regular file is written in place of nothing: it
    // is refused by the default --max-pixels before a byte is written.
    const CommandResult refused = run(epsfilter("convert --to pgm promise.eps - > out.pgm"), dir.path());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.pgm")), 0u);
}

// What streams arrives whole: a picture of real size through a pipe is the
// one written to a file.
TEST(Streaming, WhatStreamsIsTheWholePicture) {
    const std::string magick = findImageMagick();
    if (magick.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    const CommandResult made = run(quote(magick) + " -seed 3 -size 640x480 plasma:fractal -depth 8 photo.png", dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(run(epsfilter("convert photo.png photo.eps"), dir.path()).exitCode, 0);
    for (const char* format : {"ppm", "png"}) {
        SCOPED_TRACE(format);
        const CommandResult piped =
            run(epsfilter(std::string("convert --to ") + format + " photo.eps - | cat > piped." + format), dir.path());
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        ASSERT_EQ(run(epsfilter(std::string("convert photo.eps file.") + format), dir.path()).exitCode, 0);
        EXPECT_EQ(testing::readFile(dir.file(std::string("piped.") + format)),
                  testing::readFile(dir.file(std::string("file.") + format)));
    }
}

struct SizeCase {
    const char* name;
    std::string arguments;
    int exitCode;
    std::string err;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

// 300 x 200 = 60000 pixels, from an EPS and from a PNG.
std::vector<SizeCase> sizeCases() {
    return {
        {"Fits", "--max-pixels 60000 convert in.png out.eps", 0, ""},
        {"EpsFits", "--max-pixels 60000 convert in.eps out.png", 0, ""},
        {"PngTooLarge", "--max-pixels 59999 convert in.png out.eps", 1,
         "epsfilter: in.png: the picture is 300 x 200 = 60000 pixels, more than --max-pixels 59999 allows\n"},
        {"EpsTooLarge", "--max-pixels 59999 convert in.eps out.png", 1,
         "epsfilter: in.eps: the picture is 300 x 200 = 60000 pixels, more than --max-pixels 59999 allows\n"},
        {"Zero", "--max-pixels 0 convert in.eps out.png", 2,
         "epsfilter: --max-pixels takes a whole number from 1\nTry 'epsfilter --help' for more information.\n"},
        {"NotANumber", "--max-pixels lots convert in.eps out.png", 2,
         "epsfilter: --max-pixels takes a whole number from 1\nTry 'epsfilter --help' for more information.\n"},
        {"BadBackground", "--background mauve convert in.eps out.png", 2,
         "epsfilter: --background takes white, black or #RRGGBB\nTry 'epsfilter --help' for more information.\n"},
    };
}

class MaxPixelsTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MaxPixelsTest, RefusesLargerPicturesBeforeWriting) {
    const SizeCase& c = GetParam();
    TempDir dir;
    epsfilter::HostImage image;
    image.width = 300;
    image.height = 200;
    image.pixels = testing::makeGreyImage(300, 200, 5).pixels;
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("in.png"), epsfilter::FileKind::Png, image, why)) << why;
    ASSERT_EQ(run(epsfilter("convert in.png in.eps"), dir.path()).exitCode, 0);
    const CommandResult result = run(epsfilter(c.arguments), dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    const bool written = std::filesystem::exists(dir.file("out.eps")) || std::filesystem::exists(dir.file("out.png"));
    EXPECT_EQ(written, c.exitCode == 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MaxPixelsTest, ::testing::ValuesIn(sizeCases()),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zreps::endtoend
