// epsfilter as people and scripts use it: its reports, exit statuses and
// conversions, on files it makes itself; and what it does with hostile and
// careless inputs: outputs that are inputs, files that promise huge images,
// failed writes, inputs that are not regular files, names that are not UTF-8.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "platform/siblings/testing/sibling_fixtures.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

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
    // The comparisons below start from what Netpbm decodes of this file, so it
    // must hold the levels asked for.
    EXPECT_EQ(firstDifference(Pixels{width, height, 1, grey.pixels}, decodeGrey(path)), "") << path;
}

int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The names in a folder, for checking that no temporary file was left.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool haveWideModule() { return std::filesystem::exists(testing::binaryDir() + "/ZREPSX32.DLL"); }

// A little-endian TIFF of one IFD; entries as (tag, type, count, value),
// sorted by tag. Types: 3 SHORT, 4 LONG. The data follows the IFD.
std::string tinyTiff(std::vector<std::array<uint32_t, 4>> entries, const std::string& data) {
    auto put16 = [](std::string& out, uint32_t v) { out += char(v & 0xFF), out += char(v >> 8 & 0xFF); };
    auto put32 = [&](std::string& out, uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); };
    std::string out = "II*";
    out += '\0';
    put32(out, 8);
    const uint32_t dataOffset = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    put16(out, static_cast<uint32_t>(entries.size()));
    for (auto entry : entries) {
        if (entry[3] == 0xFFFFFFFF) entry[3] = dataOffset;  // points at the data
        put16(out, entry[0]);
        put16(out, entry[1]);
        put32(out, entry[2]);
        if (entry[1] == 3)
            put16(out, entry[3]), put16(out, 0);
        else
            put32(out, entry[3]);
    }
    put32(out, 0);
    return out + data;
}

uint32_t crc32Of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    auto big32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    };
    return big32(static_cast<uint32_t>(data.size())) + type + data + big32(crc32Of(type + data));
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
              "  {\"file\": \"in.png\", \"recognised\": false, \"result\": 0, \"error\": \"not recognised: the file "
              "begins neither with %!PS nor with a DOS EPS header\", \"reason\": \"the file begins neither with %!PS nor "
              "with a DOS EPS header\"}\n"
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
        {"convert --out-dir out --jobs 0 in.png", 2, "", "--jobs takes a number from 1"},
        {"convert --out-dir out --jobs many in.png", 2, "", "--jobs takes a number from 1"},
        {"convert --out-dir out --jobs", 2, "", "--jobs needs a value"},
        {"convert --jobs 2 in.png out.eps", 2, "", "--jobs belongs to convert --out-dir"},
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
        EXPECT_EQ(firstDifference(decodeGrey(dir.file("in.png")), decodeGrey(dir.file("out.png"))), "");
    }
}

// Every output format of an EPS load holds the same grey levels.
TEST(CommandLineTest, EpsConvertsToEveryOutputFormat) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 9, 4, 5);
    ASSERT_EQ(run(epsfilter("convert in.png in.eps"), dir.path()).exitCode, 0);
    const Pixels source = decodeGrey(dir.file("in.png"));
    for (const char* output : {"out.png", "out.pgm", "out.ppm", "out.pnm", "out.tif", "out.tiff"}) {
        const CommandResult result = run(epsfilter(std::string("convert in.eps ") + output), dir.path());
        ASSERT_EQ(result.exitCode, 0) << output << ": " << result.err;
        EXPECT_EQ(firstDifference(source, decodeGrey(dir.file(output))), "") << output;
    }
    // PBM keeps one bit: black for the levels below 128.
    ASSERT_EQ(run(epsfilter("convert in.eps out.pbm"), dir.path()).exitCode, 0);
    Pixels bilevel = source;
    for (uint8_t& level : bilevel.bytes) level = level < 128 ? 0 : 255;
    EXPECT_EQ(firstDifference(bilevel, decodeGrey(dir.file("out.pbm"))), "");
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
    EXPECT_EQ(firstDifference(decodeGrey(dir.file("first.png")), decodeGrey(dir.file("back/first.png"))), "");
    const CommandResult pgm = run(epsfilter("convert --out-dir pgm --to pgm out/second.eps"), dir.path());
    EXPECT_EQ(pgm.exitCode, 0) << pgm.err;
    EXPECT_EQ(testing::readFile(dir.file("pgm/second.pgm")), std::string("P5\n2 1\n255\n\x10\xF0", 13));

    // Two inputs that would write the same output: the second is refused.
    const CommandResult clash = run(epsfilter("convert --out-dir clash first.png out/first.eps --to eps"), dir.path());
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("another input already wrote"), std::string::npos) << clash.err;
}

// Files converted side by side give what one at a time gives: the same
// outputs byte for byte, the same messages in the same order, the same status.
TEST(CommandLineTest, OutDirWithSeveralJobsMatchesOneJobExactly) {
    TempDir dir;
    std::string inputs;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "grey" + std::to_string(i) + ".png";
        writeGreyPng(dir.file(name), 40 + 17 * i, 30 + 11 * i, static_cast<uint32_t>(i + 1));
        inputs += " " + name;
    }
    testing::writeFile(dir.file("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
    testing::writeFile(dir.file("junk.eps"), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n");
    testing::writeFile(dir.file("second.pgm"), std::string("P5\n2 1\n255\n\x10\xF0", 13));
    std::filesystem::create_directories(dir.file("sub"));
    testing::writeFile(dir.file("sub/second.pgm"), std::string("P5\n1 1\n255\n\x80", 12));
    struct Case {
        const char* name;
        std::string arguments;
    };
    const Case cases[] = {
        {"good only", inputs},
        {"good, refused, missing, a clash", " grey3.png broken.png missing.png second.pgm junk.eps sub/second.pgm" + inputs},
        {"fewer inputs than jobs", " second.pgm missing.png"},
    };
    // Each process makes its temporary outputs in one private folder inside
    // the output folder, whatever TMPDIR names; none is left behind, there or
    // in TMPDIR.
    std::filesystem::create_directories(dir.file("tmp"));
    const std::string temporaryFolders[] = {"TMPDIR=" + dir.file("tmp"), "TMPDIR=" + dir.file("no-such-folder")};
    for (const std::string& environment : temporaryFolders)
        for (const Case& c : cases) {
            SCOPED_TRACE(environment);
            std::filesystem::remove_all(dir.file("one"));
            std::filesystem::remove_all(dir.file("four"));
            const CommandResult one =
                run(epsfilter("convert --out-dir out --jobs 1" + c.arguments), dir.path(), environment);
            std::filesystem::rename(dir.file("out"), dir.file("one"));
            const CommandResult four =
                run(epsfilter("convert --out-dir out --jobs 4" + c.arguments), dir.path(), environment);
            std::filesystem::rename(dir.file("out"), dir.file("four"));
            EXPECT_EQ(one.exitCode, four.exitCode) << c.name;
            EXPECT_EQ(one.err, four.err) << c.name;
            EXPECT_EQ(one.out, four.out) << c.name;
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir.file("one")))
                names.push_back(entry.path().filename().string());
            size_t inFour = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.file("four"))) {
                EXPECT_NE(entry.path().filename().string()[0], '.') << c.name << ": " << entry.path();
                ++inFour;
            }
            EXPECT_EQ(names.size(), inFour) << c.name;
            for (const std::string& name : names) {
                EXPECT_NE(name[0], '.') << c.name << ": " << name;
                EXPECT_EQ(testing::readFile(dir.file("one/" + name)), testing::readFile(dir.file("four/" + name)))
                    << c.name << ": " << name;
            }
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << c.name;
        }
    // The clash keeps the first input's picture, whichever finishes first.
    EXPECT_EQ(run(epsfilter("convert --out-dir back --to pgm four/second.eps"), dir.path()).exitCode, 0);
    EXPECT_EQ(testing::readFile(dir.file("back/second.pgm")), std::string("P5\n2 1\n255\n\x10\xF0", 13));
}

// ---- batch workers that end early ---------------------------------------------

// Copies of the modules and the format libraries in a folder of their own,
// with the test sibling as ZRTIFF32.DLL; gives the path for --module. A DOS
// EPS file from crashingEps() makes whoever loads it crash, as a faulty
// filter would.
std::string modulesWithACrashingSibling(const TempDir& dir) {
    const std::string folder = dir.file("modules");
    std::filesystem::create_directories(folder);
    const std::string built = testing::binaryDir();
    for (const char* name : {"ZREPSF32.DLL", "ZREPSX32.DLL", "epsfilter-png.so", "epsfilter-tiff.so"})
        if (std::filesystem::exists(built + "/" + name))
            std::filesystem::copy_file(built + "/" + name, folder + "/" + name);
    std::filesystem::copy_file(built + "/ZRTEST_SIBLING.DLL", folder + "/ZRTIFF32.DLL");
    return folder + "/ZREPSF32.DLL";
}

std::string crashingEps() {
    testing::SectionPlan plan;
    plan.flags = ZREPS_SCRIPT_CRASH;
    return testing::dosEpsFile(nullptr, &plan);
}

// AddressSanitizer would catch the crash and end the process with its own
// report and exit status; here the crash ends it, as in a plain build.
std::string crashesEndTheProcess() {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string given = options != nullptr ? options : "";
    return "ASAN_OPTIONS=" + quote(given + (given.empty() ? "" : ":") + "handle_segv=0");
}

// What epsfilter says of one input converted alone, without the count of failures.
std::string messagesAlone(const CommandResult& result) {
    const size_t summary = result.err.find("epsfilter: 1 of 1 files failed\n");
    return summary == std::string::npos ? result.err : result.err.substr(0, summary);
}

// The names in `dir` that do not begin with a dot; fails the test for those that do.
std::vector<std::string> outputsIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : namesIn(dir)) {
        EXPECT_NE(name[0], '.') << dir << ": " << name;
        if (name[0] != '.') names.push_back(name);
    }
    return names;
}

// Each output of `got` is byte for byte that of `want`, and neither has more.
void expectSameOutputs(const std::string& want, const std::string& got) {
    const std::vector<std::string> names = outputsIn(want);
    EXPECT_EQ(outputsIn(got), names);
    for (const std::string& name : names) {
        if (std::filesystem::is_regular_file(want + "/" + name)) {
            EXPECT_EQ(testing::readFile(want + "/" + name), testing::readFile(got + "/" + name)) << name;
        }
    }
}

// A module that crashes on a file ends the worker converting it: that file is
// reported as not converted, in its place; every other file is converted as
// with --jobs 1, with the same messages in the same order; the crashed
// worker's temporary output and folder are gone.
TEST(CommandLineTest, AWorkerThatCrashesCostsOnlyTheFileItCrashedOn) {
    TempDir dir;
    const std::string module = quote(modulesWithACrashingSibling(dir));
    std::vector<std::string> good;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "grey" + std::to_string(i) + ".png";
        writeGreyPng(dir.file(name), 150 + 41 * i, 100 + 29 * i, static_cast<uint32_t>(i + 5));
        good.push_back(name);
    }
    for (int i = 0; i < 4; ++i) {
        const std::string name = "picture" + std::to_string(i) + ".eps";
        ASSERT_EQ(run(epsfilter("--module " + module + " convert grey" + std::to_string(i) + ".png " + name),
                      dir.path()).exitCode, 0);
        good.push_back(name);
    }
    testing::writeFile(dir.file("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
    good.push_back("broken.png");
    std::map<std::string, std::string> alone;
    for (const std::string& name : good)
        alone[name] = messagesAlone(
            run(epsfilter("--module " + module + " convert --out-dir alone --jobs 1 " + name), dir.path()));
    ASSERT_NE(alone["broken.png"], "");
    for (int i = 0; i < 6; ++i) testing::writeFile(dir.file("crash" + std::to_string(i) + ".eps"), crashingEps());

    struct Case {
        const char* name;
        int jobs;
        std::vector<std::string> inputs;
    };
    auto goodFrom = [&](size_t first, size_t count) {
        return std::vector<std::string>(good.begin() + static_cast<long>(first),
                                        good.begin() + static_cast<long>(first + count));
    };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Case cases[] = {
        {"one crash among many files", 4, join({goodFrom(0, 7), {"crash0.eps"}, goodFrom(7, 8)})},
        {"crashes first and last", 3, join({{"crash0.eps"}, good, {"crash1.eps"}})},
        {"more crashes side by side than workers", 2,
         join({goodFrom(0, 3), {"crash0.eps", "crash1.eps", "crash2.eps", "crash3.eps", "crash4.eps"}, goodFrom(3, 12)})},
        {"every file crashes", 3,
         {"crash0.eps", "crash1.eps", "crash2.eps", "crash3.eps", "crash4.eps", "crash5.eps"}},
    };
    std::filesystem::create_directories(dir.file("tmp"));
    const std::string environment = "TMPDIR=" + dir.file("tmp") + " " + crashesEndTheProcess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("one"));
        std::filesystem::remove_all(dir.file("out"));
        std::filesystem::create_directories(dir.file("one"));
        std::string all, others, expected;
        size_t failures = 0;
        for (const std::string& name : c.inputs) {
            all += " " + name;
            if (name.rfind("crash", 0) == 0) {
                expected += "epsfilter: " + name +
                            ": not converted: the process converting it ended with signal 11 (Segmentation fault)\n";
                ++failures;
            } else {
                others += " " + name;
                expected += alone[name];
                failures += alone[name].empty() ? 0 : 1;
            }
        }
        expected += "epsfilter: " + std::to_string(failures) + " of " + std::to_string(c.inputs.size()) +
                    " files failed\n";
        if (!others.empty())
            run(epsfilter("--module " + module + " convert --out-dir one --jobs 1" + others), dir.path());
        const CommandResult batch = run(
            epsfilter("--module " + module + " convert --out-dir out --jobs " + std::to_string(c.jobs) + all),
            dir.path(), environment);
        EXPECT_EQ(batch.exitCode, 1);
        EXPECT_EQ(batch.err, expected);
        expectSameOutputs(dir.file("one"), dir.file("out"));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    }
}

// Worker processes, started and stopped from outside: the children of a
// process, read from /proc, and whether one waits in opening a FIFO that
// nobody reads.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t command = line.rfind(')');
        if (command == std::string::npos) continue;
        std::istringstream fields(line.substr(command + 1));
        char state;
        long parentId = 0;
        if (fields >> state >> parentId && parentId == parent) children.push_back(std::stoi(name));
    }
    std::sort(children.begin(), children.end());
    return children;
}

enum class Stall { Yes, No, Unknown };

Stall openingAFifo(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string wchan;
    std::getline(std::ifstream(folder + "/wchan"), wchan);
    if (wchan == "wait_for_partner") return Stall::Yes;
    long call = -1;
    std::ifstream(folder + "/syscall") >> call;
#ifdef SYS_open
    if (call == SYS_open) return Stall::Yes;
#endif
    if (call == SYS_openat) return Stall::Yes;
    return wchan.empty() || wchan == "0" ? (call < 0 ? Stall::Unknown : Stall::No) : Stall::No;
}

// epsfilter, started through the shell without waiting for it: its process
// number, standard input from `input`, standard error into `errors`.
pid_t startEpsfilter(const std::string& dir, const std::string& arguments, const std::string& input,
                     const std::string& errors, const std::string& environment) {
    const std::string line = "exec env " + environment + " " + epsfilter(arguments) + " <" + quote(input) + " 2>" +
                             quote(errors) + " >/dev/null";
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Waits until `count` workers of `parent` each wait in opening a FIFO; their
// process numbers, or none when that cannot be seen here.
std::vector<pid_t> stalledWorkers(pid_t parent, size_t count, bool& unknowable) {
    unknowable = false;
    for (int round = 0; round < 3000; ++round) {
        const std::vector<pid_t> workers = childrenOf(parent);
        if (workers.size() == count) {
            size_t stalled = 0;
            for (pid_t worker : workers) {
                const Stall stall = openingAFifo(worker);
                if (stall == Stall::Unknown) return unknowable = true, std::vector<pid_t>{};
                stalled += stall == Stall::Yes ? 1 : 0;
            }
            if (stalled == count) return workers;
        }
        usleep(10 * 1000);
    }
    return {};
}

// `convert --out-dir out --jobs 2 INPUTS` started in `dir`, where
// out/stalls0.png and out/stalls1.png are FIFOs that nobody reads, with TMPDIR
// dir/tmp and standard error into dir/errors, once both workers wait in
// opening them; a batch whose workers do not is killed and has no workers.
struct StalledBatch {
    pid_t parent = -1;
    std::vector<pid_t> workers;
    bool unknowable = false;  // /proc does not show where a process waits
};

StalledBatch startStalledBatch(const TempDir& dir, const std::string& inputs, const std::string& standardInput) {
    std::filesystem::remove_all(dir.file("out"));
    std::filesystem::create_directories(dir.file("out"));
    StalledBatch batch;
    if (mkfifo(dir.file("out/stalls0.png").c_str(), 0600) != 0 || mkfifo(dir.file("out/stalls1.png").c_str(), 0600) != 0)
        return batch;
    batch.parent = startEpsfilter(dir.path(), "convert --out-dir out --jobs 2 " + inputs, standardInput,
                                  dir.file("errors"), "TMPDIR=" + dir.file("tmp"));
    if (batch.parent <= 0) return batch;
    batch.workers = stalledWorkers(batch.parent, 2, batch.unknowable);
    if (batch.workers.size() != 2) {
        kill(batch.parent, SIGKILL);
        waitpid(batch.parent, nullptr, 0);
    }
    return batch;
}

// Waits for `pid` to end, for a minute at most: a batch that hangs ends the
// test instead of stopping it, and leaves no worker behind.
bool endsWithinAMinute(pid_t pid, int& status) {
    for (int round = 0; round < 6000; ++round) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        usleep(10 * 1000);
    }
    for (pid_t worker : childrenOf(pid)) kill(worker, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Two workers wait in opening outputs that are FIFOs nobody reads, and are
// ended from outside, as the OOM killer or a person would: their two files
// are reported as not converted, with the signal; new workers convert the
// rest, standard input (spooled by the parent) too, as --jobs 1 does.
TEST(CommandLineTest, WorkersEndedBySignalsCostOnlyTheFilesTheyWereConverting) {
    TempDir dir;
    std::string rest = " -";
    for (int i = 0; i < 6; ++i) {
        const std::string name = "grey" + std::to_string(i) + ".png";
        writeGreyPng(dir.file(name), 200 + 31 * i, 120 + 17 * i, static_cast<uint32_t>(i + 40));
        rest += " " + name;
    }
    ASSERT_EQ(run(epsfilter("convert grey0.png stalls0.eps"), dir.path()).exitCode, 0);
    std::filesystem::copy_file(dir.file("stalls0.eps"), dir.file("stalls1.eps"));
    ASSERT_EQ(run(epsfilter("convert grey5.png given.eps"), dir.path()).exitCode, 0);
    std::filesystem::create_directories(dir.file("tmp"));
    const CommandResult reference = run(epsfilter("convert --out-dir one --jobs 1" + rest + " <given.eps"), dir.path());
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::pair<int, const char*> signals[] = {{SIGKILL, "signal 9 (Killed)"}, {SIGTERM, "signal 15 (Terminated)"}};
    for (const auto& [signal, words] : signals) {
        SCOPED_TRACE(words);
        const StalledBatch batch = startStalledBatch(dir, "stalls0.eps stalls1.eps" + rest, dir.file("given.eps"));
        if (batch.unknowable) GTEST_SKIP() << "/proc does not show where a process waits";
        ASSERT_EQ(batch.workers.size(), 2u) << "the workers did not stall on the FIFOs";
        for (pid_t worker : batch.workers) kill(worker, signal);
        int status = 0;
        ASSERT_TRUE(endsWithinAMinute(batch.parent, status)) << "the batch did not end";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testing::readFile(dir.file("errors")),
                  std::string("epsfilter: stalls0.eps: not converted: the process converting it ended with ") + words +
                      "\nepsfilter: stalls1.eps: not converted: the process converting it ended with " + words +
                      "\nepsfilter: 2 of 9 files failed\n");
        std::filesystem::remove(dir.file("out/stalls0.png"));
        std::filesystem::remove(dir.file("out/stalls1.png"));
        expectSameOutputs(dir.file("one"), dir.file("out"));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    }
}

// A signal that ends the batch ends its workers first, and waits for them:
// none is left running, and no temporary file or folder is left, in the
// output folder or in TMPDIR (standard input's spooled copy).
TEST(CommandLineTest, ASignalThatEndsTheBatchEndsItsWorkers) {
    TempDir dir;
    writeGreyPng(dir.file("grey.png"), 300, 200, 9);
    ASSERT_EQ(run(epsfilter("convert grey.png stalls0.eps"), dir.path()).exitCode, 0);
    std::filesystem::copy_file(dir.file("stalls0.eps"), dir.file("stalls1.eps"));
    std::filesystem::create_directories(dir.file("tmp"));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const StalledBatch batch = startStalledBatch(dir, "grey.png stalls0.eps stalls1.eps -", dir.file("stalls0.eps"));
        if (batch.unknowable) GTEST_SKIP() << "/proc does not show where a process waits";
        ASSERT_EQ(batch.workers.size(), 2u) << "the workers did not stall on the FIFOs";
        ASSERT_FALSE(std::filesystem::is_empty(dir.file("tmp")));
        kill(batch.parent, signal);
        int status = 0;
        ASSERT_TRUE(endsWithinAMinute(batch.parent, status)) << "the batch did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        for (pid_t worker : batch.workers) {
            const bool gone = kill(worker, 0) != 0 && errno == ESRCH;
            EXPECT_TRUE(gone) << worker;
            if (!gone) kill(worker, SIGKILL);
        }
        EXPECT_EQ(namesIn(dir.file("out")), (std::vector<std::string>{"grey.eps", "stalls0.png", "stalls1.png"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    }
}

// A process that ends gone, or ended and waiting for whoever took it over to
// reap it, within ten seconds.
bool endsWithinTenSeconds(pid_t pid) {
    for (int round = 0; round < 1000; ++round) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::string line;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
        const size_t command = line.rfind(')');
        if (command != std::string::npos && line.compare(command + 1, 3, " Z ") == 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

// A batch killed outright can stop nothing, but its workers see it go and end
// too, removing their own temporary folders.
TEST(CommandLineTest, WorkersOfABatchKilledOutrightEndToo) {
    TempDir dir;
    writeGreyPng(dir.file("grey.png"), 300, 200, 10);
    ASSERT_EQ(run(epsfilter("convert grey.png stalls0.eps"), dir.path()).exitCode, 0);
    std::filesystem::copy_file(dir.file("stalls0.eps"), dir.file("stalls1.eps"));
    std::filesystem::create_directories(dir.file("tmp"));
    const StalledBatch batch = startStalledBatch(dir, "grey.png stalls0.eps stalls1.eps", dir.file("stalls0.eps"));
    if (batch.unknowable) GTEST_SKIP() << "/proc does not show where a process waits";
    ASSERT_EQ(batch.workers.size(), 2u) << "the workers did not stall on the FIFOs";
    kill(batch.parent, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(batch.parent, &status, 0), batch.parent);
    for (pid_t worker : batch.workers) {
        const bool ended = endsWithinTenSeconds(worker);
        EXPECT_TRUE(ended) << worker;
        if (!ended) kill(worker, SIGKILL);
    }
    EXPECT_EQ(namesIn(dir.file("out")), (std::vector<std::string>{"grey.eps", "stalls0.png", "stalls1.png"}));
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
    EXPECT_NE(eps.err.find("huge.eps: the file is truncated: the image's data ends at byte 144\n"), std::string::npos)
        << eps.err;
    const CommandResult pgm = run(epsfilter("convert huge.pgm out.eps"), dir.path());
    EXPECT_EQ(pgm.exitCode, 1);
    EXPECT_NE(pgm.err.find("huge.pgm: the Netpbm file ends early"), std::string::npos) << pgm.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("huge.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.eps")));
}

// An output that is also an input of the command is refused before anything
// is written, whatever path names it; every input stays byte for byte.
TEST(CommandLineTest, OutputsThatAreInputsAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    writeGreyPng(dir.file("photo.png"), 6, 4, 11);
    ASSERT_EQ(run(epsfilter("--writer filter convert photo.png photo.eps"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(epsfilter("--writer filter convert photo.png other.eps"), dir.path()).exitCode, 0);
    std::filesystem::create_symlink("photo.eps", dir.file("link.eps"));
    const std::string png = testing::readFile(dir.file("photo.png"));
    const std::string eps = testing::readFile(dir.file("photo.eps"));
    const std::string other = testing::readFile(dir.file("other.eps"));
    const char* commands[] = {
        "convert photo.eps photo.eps",
        "convert ./photo.eps photo.eps",
        "convert photo.eps link.eps",
        "convert --out-dir . photo.png photo.eps",
        "convert --out-dir . --to eps photo.eps other.eps",
        "convert --out-dir . --to png photo.png",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const CommandResult result = run(epsfilter(command), dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("is also an input of this command"), std::string::npos) << result.err;
        EXPECT_EQ(testing::readFile(dir.file("photo.png")), png);
        EXPECT_EQ(testing::readFile(dir.file("photo.eps")), eps);
        EXPECT_EQ(testing::readFile(dir.file("other.eps")), other);
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"link.eps", "other.eps", "photo.eps", "photo.png"}));
}

// Files of a few bytes whose headers promise huge images are refused without
// the host allocating what they promise.
TEST(CommandLineTest, TinyFilesPromisingHugeImagesAreRefusedCheaply) {
    TempDir dir;
    const uint32_t side = 23000;
    const uint32_t at = 0xFFFFFFFF;  // the data's offset
    auto strips = [&](uint32_t orientation, uint32_t samples, uint32_t planar) {
        return tinyTiff({{256, 4, 1, side}, {257, 4, 1, side}, {258, 3, 1, 8}, {259, 3, 1, 1},
                         {262, 3, 1, samples == 3 ? 2u : 1u}, {273, 4, 1, at}, {274, 3, 1, orientation},
                         {277, 3, 1, samples}, {278, 4, 1, side}, {279, 4, 1, 8}, {284, 3, 1, planar}},
                        std::string(8, '\x55'));
    };
    const std::string tiled = tinyTiff({{256, 4, 1, side}, {257, 4, 1, side}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                        {262, 3, 1, 1}, {277, 3, 1, 1}, {322, 3, 1, 16}, {323, 3, 1, 16},
                                        {324, 4, 1, at}, {325, 4, 1, 8}},
                                       std::string(8, '\x55'));
    std::string ihdr;
    for (uint32_t v : {46000u, 46000u})
        ihdr += std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    ihdr += std::string("\x08\x00\x00\x00\x01", 5);  // 8-bit grey, interlaced
    const std::string interlaced = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
                                   pngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) +
                                   pngChunk("IEND", "");
    const std::pair<const char*, std::string> files[] = {
        {"transposed.tif", strips(5, 1, 1)}, {"planar.tif", strips(1, 3, 2)}, {"strips.tif", strips(1, 1, 1)},
        {"tiled.tif", tiled},                {"interlaced.png", interlaced},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_LT(bytes.size(), 200u);
        testing::writeFile(dir.file(name), bytes);
        const auto [exitCode, peakKiB] = runMeasured("exec " + epsfilter(std::string("convert ") + name + " out.eps"),
                                                     dir.path());
        EXPECT_EQ(exitCode, 1);
        EXPECT_LT(peakKiB, 256 * 1024) << "KiB at the peak";
        const CommandResult result = run(epsfilter(std::string("convert ") + name + " out.eps"), dir.path());
        EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.eps")));
    }
}

// Converts a picture whose rows cannot all go out as they come, made by
// `program` at data heights of 1500 and 6000 rows of 4000 RGB samples (18 and
// 72 MB), to standard output, to a PNG file and to a thumbnail: the peak of
// the whole process is the same for the larger one and within 16 MiB. And a
// small one converts as Ghostscript renders it. `passes`: the load goes over
// the program more than once, giving back its blocks and taking them again.
void expectHeldRowsStayFewAndShowThePage(const char* what, const std::function<std::string(int32_t)>& program,
                                         bool passes = false) {
    TempDir dir;
    long peaks[2] = {};
    long epsPeaks[2] = {};
    const int32_t heights[2] = {1500, 6000};
    for (int i = 0; i < 2; ++i) {
        const std::string name = "picture" + std::to_string(heights[i]) + ".eps";
        testing::writeFile(dir.file(name), program(heights[i]));
        for (const std::string& command : {"convert --to ppm " + name + " -", "convert " + name + " out.png",
                                          "thumbnail -s 500 " + name + " small.png", "convert " + name + " out.eps"}) {
            SCOPED_TRACE(command);
            const auto [exitCode, peakKiB] = runMeasured("exec " + epsfilter(command), dir.path());
            EXPECT_EQ(exitCode, 0);
            long& peak = command.ends_with(".eps") ? epsPeaks[i] : peaks[i];
            peak = std::max(peak, peakKiB);
        }
    }
    std::printf("%s RGB rows: peak %ld KiB at 4000 x 1500 samples (18 MB), %ld KiB at 4000 x 6000 (72 MB); "
                "to EPS %ld and %ld KiB\n",
                what, peaks[0], peaks[1], epsPeaks[0], epsPeaks[1]);
    // The EPS written from the larger one, whose rows were kept in a
    // temporary file between the load and the save, holds the same picture.
    ASSERT_EQ(run(epsfilter("convert --to ppm picture6000.eps - > source.ppm"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(epsfilter("convert --to ppm out.eps - > saved.ppm"), dir.path()).exitCode, 0);
    EXPECT_TRUE(testing::readFile(dir.file("source.ppm")) == testing::readFile(dir.file("saved.ppm")));
    // Held in memory, the larger picture would take 54 MB more. (Under
    // AddressSanitizer the blocks that each pass gives back stay in its
    // quarantine: the process grows with the passes there.)
#if defined(ZREPS_UNDER_ASAN)
    const bool quarantined = passes;
#else
    const bool quarantined = false;
    (void)passes;
#endif
    if (!quarantined) {
        EXPECT_LT(peaks[1], peaks[0] + 4 * 1024) << "KiB at the peak";
        EXPECT_LT(epsPeaks[1], epsPeaks[0] + 4 * 1024) << "KiB at the peak, to EPS";
    }
#if !defined(ZREPS_UNDER_ASAN)
    // And the whole process stays within 16 MiB, the held rows included, and
    // for an EPS output also while the save runs after the load.
    EXPECT_LE(peaks[1], 16 * 1024) << "KiB at the peak";
    EXPECT_LE(epsPeaks[1], 16 * 1024) << "KiB at the peak, to EPS";
#endif

    const std::string gs = findTool("gs");
    if (gs.empty()) return;
    testing::writeFile(dir.file("small.eps"), program(300));
    ASSERT_EQ(run(epsfilter("convert --to ppm small.eps - > ours.ppm"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(quote(gs) + " -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=png16m -sOutputFile=page.png "
                              "small.eps",
                  dir.path())
                  .exitCode,
              0);
    EXPECT_EQ(firstDifference(decodeRgb(dir.file("page.png")), decodeRgb(dir.file("ours.ppm"))), "");
}

// The rows of the programs below: every row the same string of a ramp, its
// first byte counting the rows.
const char* const kRampRows = "/s 12000 string def 0 1 11999 { s exch dup 7 mul 255 and put } for\n"
                              "/n 0 def /r { n 255 and s 0 3 -1 roll put /n n 1 add def s } def\n";

// A picture whose rows come bottom first (its first data row shown at the
// bottom) is given out top first without being held in memory: its rows go
// to a temporary file beyond a few MiB.
TEST(CommandLineTest, RowsThatComeBottomFirstAreNotHeldInMemory) {
    expectHeldRowsStayFewAndShowThePage("bottom-first", [](int32_t height) {
        const std::string h = std::to_string(height);
        return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4000 " + h + "\n" + kRampRows + "4000 " + h +
               " scale 4000 " + h + " 8 [4000 0 0 " + h + " 0 0] {r} false 3 colorimage\nshowpage\n";
    });
}

// Nor are rows that come top first when the output is an EPS file, which is
// written after the load.
TEST(CommandLineTest, RowsKeptForAnEpsOutputAreNotHeldInMemory) {
    expectHeldRowsStayFewAndShowThePage("top-first", [](int32_t height) {
        const std::string h = std::to_string(height);
        return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4000 " + h + "\n" + kRampRows + "4000 " + h +
               " scale 4000 " + h + " 8 [4000 0 0 -" + h + " 0 " + h + "] {r} false 3 colorimage\nshowpage\n";
    });
}

// A picture turned a quarter (its rows are the data's columns) is not held
// whole either: beyond 8 MiB of rows it is given out in bands, the program
// evaluated once a band.
TEST(CommandLineTest, PicturesTurnedAQuarterAreNotHeldInMemory) {
    expectHeldRowsStayFewAndShowThePage("turned", [](int32_t height) {
        const std::string h = std::to_string(height);
        return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + h + " 4000\n" + kRampRows + h +
               " 0 translate 90 rotate 4000 " + h + " scale 4000 " + h + " 8 [4000 0 0 -" + h + " 0 " + h +
               "] {r} false 3 colorimage\nshowpage\n";
    }, true);
}

// A write that fails (a file size limit, a full device) leaves the previous
// output byte for byte and no partial file beside it.
TEST(CommandLineTest, FailedWritesLeaveThePreviousOutputAsItWas) {
    TempDir dir;
    writeGreyPng(dir.file("big.png"), 400, 300, 5);
    ASSERT_EQ(run(epsfilter("--writer filter convert big.png big.eps"), dir.path()).exitCode, 0);
    const std::string before = "the previous output\n";
    std::vector<std::string> outputs = {"out.png", "out.pgm", "out.tif", "out.eps"};
    for (const std::string& output : outputs) testing::writeFile(dir.file(output), before);
    const std::vector<std::string> names = namesIn(dir.path());
    struct Case {
        const char* input;
        const char* output;
        const char* options;
    };
    const Case cases[] = {
        {"big.eps", "out.png", ""},   {"big.eps", "out.pgm", ""},
        {"big.eps", "out.tif", ""},   {"big.png", "out.eps", "--writer filter"},
        {"big.png", "out.eps", ""},   {"big.eps", "out.eps", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output + " " + c.options);
        // 16 blocks of 1 KiB: far less than any of the outputs.
        const CommandResult result =
            run("ulimit -f 16; " + epsfilter(std::string(c.options) + " convert " + c.input + " " + c.output),
                dir.path());
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(testing::readFile(dir.file(c.output)), before);
        EXPECT_EQ(namesIn(dir.path()), names);
    }
    // Standard output on a full device.
    const CommandResult full = run(epsfilter("convert big.eps - --to pgm > /dev/full"), dir.path());
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.err.find("standard output"), std::string::npos) << full.err;
}

// Whatever the temporary file an output is written through, the result is
// the file a plain write would leave: an existing output keeps its
// permissions, a new one gets those the umask gives, a symbolic link keeps
// pointing where it did and the file it names is replaced, and the folder
// holds nothing else afterwards.
TEST(CommandLineTest, OutputsKeepPermissionsUmaskAndLinksAsAPlainWriteWould) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 300, 200, 9);
    ASSERT_EQ(run(epsfilter("--writer filter convert in.png in.eps"), dir.path()).exitCode, 0);
    auto modeOf = [](const std::string& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {{"in.eps", "out.pgm"}, {"in.eps", "out.png"}, {"in.eps", "out.tif"},
                          {"in.png", "out.eps"}, {"in.eps", "out.eps"}, {"in.png", "out.ppm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const std::string output = dir.file(c.output);
        // A new file: the umask's permissions.
        std::filesystem::remove(output);
        const std::vector<std::string> before = [&] {
            std::vector<std::string> names = namesIn(dir.path());
            names.push_back(c.output);
            std::sort(names.begin(), names.end());
            return names;
        }();
        ASSERT_EQ(run("umask 027; " + epsfilter(std::string("convert ") + c.input + " " + c.output), dir.path()).exitCode,
                  0);
        EXPECT_EQ(modeOf(output), 0640);
        const std::string made = testing::readFile(output);
        // An existing file: its own permissions, whatever the umask.
        ASSERT_EQ(::chmod(output.c_str(), 0604), 0);
        testing::writeFile(output, "the previous output\n");
        ASSERT_EQ(run("umask 077; " + epsfilter(std::string("convert ") + c.input + " " + c.output), dir.path()).exitCode,
                  0);
        EXPECT_EQ(modeOf(output), 0604);
        EXPECT_EQ(testing::readFile(output), made);
        // A link: the file it names gets what a conversion to that name
        // gives (an EPS file's title is its own name).
        const std::string named = std::string("named-") + c.output;
        const std::string link = std::string("link-") + c.output;
        std::filesystem::rename(output, dir.file(named));
        ASSERT_EQ(run(epsfilter(std::string("convert ") + c.input + " " + named), dir.path()).exitCode, 0);
        const std::string direct = testing::readFile(dir.file(named));
        testing::writeFile(dir.file(named), "the previous output\n");
        std::filesystem::create_symlink(named, dir.file(link));
        ASSERT_EQ(run(epsfilter(std::string("convert ") + c.input + " " + link), dir.path()).exitCode, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link)));
        EXPECT_EQ(testing::readFile(dir.file(named)), direct);
        std::filesystem::remove(dir.file(link));
        std::filesystem::rename(dir.file(named), output);
        EXPECT_EQ(namesIn(dir.path()), before);
    }
    std::vector<std::string> expected = {"in.eps", "in.png"};
    for (const Case& c : cases) expected.push_back(c.output);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(namesIn(dir.path()), expected);
}

// Sixteen conversions to one output at once leave one whole conversion, not
// a mix of them.
TEST(CommandLineTest, ConcurrentConversionsToOneOutputLeaveOneWholeFile) {
    TempDir dir;
    std::string script;
    std::vector<std::string> wanted;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "in" + std::to_string(i);
        writeGreyPng(dir.file(name + ".png"), 120, 80, static_cast<uint32_t>(100 + i));
        ASSERT_EQ(run(epsfilter("convert " + name + ".png " + name + ".pgm"), dir.path()).exitCode, 0);
        wanted.push_back(testing::readFile(dir.file(name + ".pgm")));
        script += epsfilter("convert " + name + ".png shared.pgm") + " & ";
    }
    ASSERT_EQ(run(script + "wait", dir.path()).exitCode, 0);
    const std::string got = testing::readFile(dir.file("shared.pgm"));
    EXPECT_NE(std::find(wanted.begin(), wanted.end(), got), wanted.end()) << "a mix of the inputs";
}

// info fails when what it prints cannot be written.
TEST(CommandLineTest, AFailedWriteOfStandardOutputIsAFailure) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 3, 3, 2);
    ASSERT_EQ(run(epsfilter("convert in.png x.eps"), dir.path()).exitCode, 0);
    for (const char* arguments : {"info x.eps", "info --json x.eps", "--help", "--version"}) {
        SCOPED_TRACE(arguments);
        const CommandResult result = run(epsfilter(arguments) + " > /dev/full", dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("cannot write standard output"), std::string::npos) << result.err;
    }
}

// Image sizes beyond 32 bits are stated as they are.
TEST(CommandLineTest, InfoStatesImageSizesBeyondThirtyTwoBits) {
    TempDir dir;
    auto header = [](const std::string& width, const std::string& height) {
        return "%!PS-Adobe-3.0 EPSF-3.0\n/picstr " + width + " string def\n" + width + " " + height + " 8 [" + width +
               " 0 0 -" + height + " 0 " + height + "] {currentfile picstr readhexstring pop} image\n00FF\n";
    };
    testing::writeFile(dir.file("tall.eps"), header("1", "2147483647"));
    testing::writeFile(dir.file("wide.eps"), header("100000", "100000"));
    for (const char* reader : {"filter", "auto"}) {
        SCOPED_TRACE(reader);
        const CommandResult text = run(epsfilter(std::string("--reader ") + reader + " info tall.eps wide.eps"), dir.path());
        EXPECT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("tall.eps: PostScript raster, 1 x 2147483647 pixels, 8 bits per pixel, image size "
                                "8589934588 bytes"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("image size 10000000000 bytes"), std::string::npos) << text.out;
        const CommandResult json = run(epsfilter(std::string("--reader ") + reader + " info --json wide.eps"), dir.path());
        EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("imageSize").get<int64_t>(), 10000000000);
    }
}

// Standard input, FIFOs, /dev/stdin and process substitution are read once;
// "-" as the output writes standard output.
TEST(CommandLineTest, InputsThatAreNotRegularFilesAreReadOnce) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 9, 5, 4);
    ASSERT_EQ(run(epsfilter("convert in.png in.eps"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(epsfilter("convert in.eps want.pgm"), dir.path()).exitCode, 0);
    const std::string want = testing::readFile(dir.file("want.pgm"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* command;
    };
    const Case cases[] = {
        {"convert - out.pgm < in.eps"},
        {"convert /dev/stdin out.pgm < in.eps"},
        {"cat in.eps > fifo & timeout 20 EPSFILTER convert fifo out.pgm"},
        {"bash -c 'EPSFILTER convert <(cat in.eps) out.pgm'"},
        {"cat in.png | EPSFILTER convert - out.eps && EPSFILTER convert out.eps - --to pgm > out.pgm"},
        // Batch mode looks at a FIFO's contents only once it is spooled.
        {"cat in.eps > fifo & timeout 20 EPSFILTER convert --out-dir batch fifo && EPSFILTER convert batch/fifo.png out.pgm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string command = c.command;
        if (command.find("EPSFILTER") == std::string::npos) command = "EPSFILTER " + command;
        for (size_t at; (at = command.find("EPSFILTER")) != std::string::npos;)
            command.replace(at, 9, quote(epsfilterPath()));
        std::filesystem::remove(dir.file("out.pgm"));
        const CommandResult result = run(command, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(testing::readFile(dir.file("out.pgm")), want);
    }
    const CommandResult info = run(epsfilter("info - < in.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("-: PostScript raster, 9 x 5 pixels"), std::string::npos) << info.out;
}

// File names that are not UTF-8 still give JSON that parses.
TEST(CommandLineTest, JsonStaysValidForNamesThatAreNotUtf8) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 2, 2, 3);
    const std::string name = "caf\xE9\xFF.eps";
    ASSERT_EQ(run(epsfilter("convert in.png " + quote(name)), dir.path()).exitCode, 0);
    const CommandResult result = run(epsfilter("info --json " + quote(name) + " in.png"), dir.path());
    EXPECT_EQ(result.exitCode, 1);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(result.out)) << result.out;
    EXPECT_EQ(parsed.at(0).at("file").get<std::string>(), "caf\xEF\xBF\xBD\xEF\xBF\xBD.eps");
    EXPECT_EQ(parsed.at(0).at("width").get<int>(), 2);
    EXPECT_FALSE(parsed.at(1).at("recognised").get<bool>());
}

// Messages say what is wrong: a directory, a missing preview filter, a PAM
// file, an output folder that does not exist.
TEST(CommandLineTest, MessagesSayWhatIsWrong) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 4, 4, 6);
    std::filesystem::create_directory(dir.file("folder.eps"));
    testing::writeFile(dir.file("image.pam"),
                       std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x80", 62));
    // A DOS EPS whose TIFF section is there, run by an epsfilter whose folder
    // has no ZRTIFF32.DLL.
    const std::string tiff = tinyTiff({{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                       {273, 4, 1, 0xFFFFFFFF}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1}},
                                      "\x80");
    testing::writeFile(dir.file("dos.eps"), makeDosEps("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n", "", tiff));
    std::filesystem::create_directory(dir.file("bare"));
    for (const char* file : {"epsfilter", "ZREPSF32.DLL", "ZRBASE32.DLL"})
        std::filesystem::copy_file(testing::binaryDir() + "/" + file, dir.file(std::string("bare/") + file));
    struct Case {
        std::string command;
        const char* said;
    };
    const Case cases[] = {
        {epsfilter("info folder.eps"), "folder.eps: is a directory"},
        {epsfilter("convert folder.eps out.png"), "folder.eps: is a directory"},
        {quote(dir.file("bare/epsfilter")) + " info dos.eps",
         "TIFF preview filter ZRTIFF32.DLL is not installed"},
        {epsfilter("convert image.pam out.eps"), "PAM (P7)"},
        {epsfilter("convert in.png nowhere/out.eps"), "No such file or directory"},
        {epsfilter("convert in.png folder.eps"), "folder.eps is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandResult result = run(c.command, dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("neither a PostScript raster"), std::string::npos) << result.err;
    }
}

// Round trips through every writer and image format give back every pixel.
TEST(CommandLineTest, RoundTripsThroughEveryWriterAreExact) {
    TempDir dir;
    writeGreyPng(dir.file("grey.png"), 37, 23, 9);
    epsfilter::HostImage colour;
    colour.model = epsfilter::ColourModel::Rgb;
    colour.width = 17;
    colour.height = 11;
    for (int i = 0; i < 17 * 11 * 3; ++i) colour.pixels.push_back(static_cast<uint8_t>(i * 37 % 251));
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("colour.ppm"), epsfilter::FileKind::Ppm, colour, why)) << why;
    epsfilter::HostImage palette;
    palette.model = epsfilter::ColourModel::Palette;
    palette.bitsPerSample = 4;
    palette.width = 9;
    palette.height = 3;
    palette.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    for (int i = 0; i < 15; ++i) palette.pixels.push_back(static_cast<uint8_t>((i % 4) << 4 | (i + 1) % 4));
    palette.pixels.resize(15);
    // PNG through libpng directly keeps the palette.
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("palette.ppm"), epsfilter::FileKind::Ppm, palette, why)) << why;
    EXPECT_EQ(firstDifference(rgbPixels(colour), decodeRgb(dir.file("colour.ppm"))), "");
    EXPECT_EQ(firstDifference(rgbPixels(palette), decodeRgb(dir.file("palette.ppm"))), "");
    const std::vector<std::string> writers = haveWideModule()
                                                 ? std::vector<std::string>{"--writer filter", "", "--level 1",
                                                                            "--level 2", "--binary"}
                                                 : std::vector<std::string>{"--writer filter", ""};
    struct Source {
        const char* file;
        bool colour;
    };
    const Source sources[] = {{"grey.png", false}, {"colour.ppm", true}, {"palette.ppm", true}};
    for (const Source& source : sources) {
        for (const std::string& writer : writers) {
            // ZREPSF32's writer keeps grey only.
            const bool keepsColour = writer != "--writer filter" && haveWideModule();
            SCOPED_TRACE(std::string(source.file) + " " + writer);
            ASSERT_EQ(run(epsfilter(writer + " convert " + source.file + " mid.eps"), dir.path()).exitCode, 0);
            for (const char* output : {"back.png", "back.ppm", "back.tif"}) {
                const CommandResult back = run(epsfilter(std::string("convert mid.eps ") + output), dir.path());
                ASSERT_EQ(back.exitCode, 0) << back.err;
                if (source.colour && keepsColour)
                    EXPECT_EQ(firstDifference(decodeRgb(dir.file(source.file)), decodeRgb(dir.file(output))), "")
                        << output;
                else
                    EXPECT_EQ(firstDifference(decodeGrey(dir.file(source.file)), decodeGrey(dir.file(output))), "")
                        << output;
            }
        }
    }
}

// What only the second module does: saying which module read a file and its
// colour space, reading colour, and the standard writer's options.
TEST(CommandLineTest, TheWideModuleReadsAndWritesColourWithItsOptions) {
    if (!haveWideModule()) GTEST_SKIP() << "ZREPSX32.DLL is not built";
    TempDir dir;
    epsfilter::HostImage colour;
    colour.model = epsfilter::ColourModel::Rgb;
    // More colours than a palette holds.
    colour.width = 20;
    colour.height = 20;
    for (int i = 0; i < 400; ++i)
        colour.pixels.insert(colour.pixels.end(), {uint8_t(i), uint8_t(i / 2 * 3), uint8_t(255 - i % 256)});
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("colour.png"), epsfilter::FileKind::Png, colour, why)) << why;
    ASSERT_EQ(run(epsfilter("convert colour.png colour.eps"), dir.path()).exitCode, 0);
    const CommandResult info = run(epsfilter("info --json colour.eps"), dir.path());
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const nlohmann::json entry = nlohmann::json::parse(info.out).at(0);
    EXPECT_EQ(entry.at("module"), "ZREPSX32");
    EXPECT_EQ(entry.at("colourSpace"), "DeviceRGB");
    EXPECT_EQ(entry.at("bitsPerComponent"), 8);
    EXPECT_EQ(entry.at("bitsPerPixel"), 24);
    const CommandResult text = run(epsfilter("info colour.eps"), dir.path());
    EXPECT_NE(text.out.find("colour space DeviceRGB, 8 bits per component, read by ZREPSX32"), std::string::npos)
        << text.out;
    // ZREPSF32 does not read the standard writer's files; asked alone it says so.
    EXPECT_EQ(run(epsfilter("--reader filter info colour.eps"), dir.path()).exitCode, 1);
    // A black-and-white image stays one bit a pixel, both ways.
    testing::writeFile(dir.file("bits.pbm"), std::string("P4\n10 2\n\xA5\x40\x0F\xC0", 12));
    ASSERT_EQ(run(epsfilter("convert bits.pbm bits.eps"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(epsfilter("convert bits.eps back.pbm"), dir.path()).exitCode, 0);
    EXPECT_EQ(testing::readFile(dir.file("back.pbm")), testing::readFile(dir.file("bits.pbm")));
    EXPECT_NE(run(epsfilter("info bits.eps"), dir.path()).out.find("1 bits per pixel"), std::string::npos);
    // A TIFF preview, read back through ZREPSF32 and its TIFF sibling.
    ASSERT_EQ(run(epsfilter("convert --preview tiff colour.png preview.eps"), dir.path()).exitCode, 0);
    EXPECT_EQ(testing::readFile(dir.file("preview.eps")).substr(0, 4), "\xC5\xD0\xD3\xC6");
    EXPECT_NE(run(epsfilter("--reader filter info preview.eps"), dir.path()).out.find("TIFF preview"),
              std::string::npos);
    // Batch mode takes the same options.
    const CommandResult batch = run(epsfilter("convert --out-dir l1 --to eps --level 1 colour.png bits.pbm"), dir.path());
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_NE(testing::readFile(dir.file("l1/colour.eps")).find("%%LanguageLevel: 1"), std::string::npos);
}

TEST(CommandLineTest, WriterOptionsAndModuleChoicesAreCheckedBeforeAnythingRuns) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 2, 2, 1);
    struct Case {
        const char* arguments;
        int exitCode;
        const char* inStderr;
    };
    const Case cases[] = {
        {"--writer filter --level 2 convert in.png out.eps", 2, "belong to the standard writer"},
        {"--writer filter --binary convert in.png out.eps", 2, "belong to the standard writer"},
        {"--writer filter --preview tiff convert in.png out.eps", 2, "belong to the standard writer"},
        {"--level 4 convert in.png out.eps", 2, "--level takes 1, 2 or 3"},
        {"--preview wmf convert in.png out.eps", 2, "--preview takes tiff"},
        {"--reader everything info in.png", 2, "--reader takes auto, wide or filter"},
        {"--writer best convert in.png out.eps", 2, "--writer takes standard or filter"},
        {"convert in.png -", 2, "needs --to"},
        {"--png-level 12 convert in.png out.png", 2, "--png-level takes 0 to 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandResult result = run(epsfilter(c.arguments), dir.path());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.inStderr), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.eps")));
    }
    // Without ZREPSX32 beside it, asking for it by name is a missing module.
    std::filesystem::create_directory(dir.file("bare"));
    for (const char* file : {"epsfilter", "ZREPSF32.DLL", "ZRBASE32.DLL", "epsfilter-png.so"})
        std::filesystem::copy_file(testing::binaryDir() + "/" + file, dir.file(std::string("bare/") + file));
    const std::string bare = quote(dir.file("bare/epsfilter"));
    EXPECT_EQ(run(bare + " --reader wide info in.png", dir.path()).exitCode, 3);
    EXPECT_EQ(run(bare + " --writer standard convert in.png out.eps", dir.path()).exitCode, 3);
    // ... and without asking, ZREPSF32 does everything.
    EXPECT_EQ(run(bare + " convert in.png out.eps", dir.path()).exitCode, 0);
    EXPECT_EQ(run(bare + " info out.eps", dir.path()).exitCode, 0);
}

// PNG and TIFF files are read and written by libraries of their own, loaded
// at the first such file: without the TIFF one (or the libtiff it needs)
// TIFF files fail with a clear reason, and everything else works as before.
TEST(CommandLineTest, WithoutTheTiffLibraryOnlyTiffFilesFail) {
    TempDir dir;
    writeGreyPng(dir.file("in.png"), 120, 90, 4);
    ASSERT_EQ(run(epsfilter("convert in.png scan.tif"), dir.path()).exitCode, 0);
    ASSERT_EQ(run(epsfilter("convert in.png in.eps"), dir.path()).exitCode, 0);
    std::filesystem::create_directory(dir.file("bare"));
    for (const char* file : {"epsfilter", "ZREPSF32.DLL", "ZREPSX32.DLL", "ZRBASE32.DLL", "epsfilter-png.so"})
        if (std::filesystem::exists(testing::binaryDir() + "/" + file))
            std::filesystem::copy_file(testing::binaryDir() + "/" + file, dir.file(std::string("bare/") + file));
    const std::string bare = quote(dir.file("bare/epsfilter"));
    const std::string cannot = "TIFF files are read and written through libtiff, which cannot be loaded: ";
    struct Case {
        std::string arguments;
        int exitCode;
        std::string inStderr;  // empty: nothing at all
    };
    const Case cases[] = {
        {"convert scan.tif out.eps", 1, "epsfilter: scan.tif: " + cannot},
        {"convert in.eps out.tif", 1, "epsfilter: in.eps: " + cannot},
        {"thumbnail in.eps small.tif", 1, cannot},
        {"convert --out-dir many --to eps scan.tif in.png", 1, "epsfilter: scan.tif: " + cannot},
        {"convert in.png out.eps", 0, ""},
        {"convert in.eps out.pgm", 0, ""},
        {"convert in.eps out.png", 0, ""},
        {"info in.eps", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandResult result = run(bare + " " + c.arguments, dir.path());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.inStderr.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.inStderr), std::string::npos) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("small.tif")));
    // The batch converted the PNG beside the refused TIFF.
    EXPECT_TRUE(std::filesystem::exists(dir.file("many/in.eps")));
    EXPECT_EQ(firstDifference(decodeGrey(dir.file("in.png")), decodeGrey(dir.file("out.png"))), "");
    EXPECT_EQ(firstDifference(decodeGrey(dir.file("in.png")), decodeGrey(dir.file("out.pgm"))), "");
}

// An installation into a temporary prefix converts from there, finding its
// modules in its library folder.
TEST(CommandLineTest, AnInstallationConvertsFromItsOwnPrefix) {
    const std::string cmake = findTool("cmake");
    if (cmake.empty()) GTEST_SKIP() << "cmake is not installed";
    const std::string build = std::filesystem::path(testing::binaryDir()).parent_path().string();
    if (!std::filesystem::exists(build + "/cmake_install.cmake")) GTEST_SKIP() << "no install script in " << build;
    TempDir dir;
    const CommandResult installed =
        run(quote(cmake) + " --install " + quote(build) + " --prefix " + quote(dir.file("prefix")), dir.path());
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    for (const char* file : {"bin/epsfilter", "lib/zreps/ZREPSF32.DLL", "lib/zreps/ZRBASE32.DLL",
                             "include/zreps/filter_abi.h", "lib/pkgconfig/zreps.pc", "share/man/man1/epsfilter.1"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("prefix/") + file))) << file;
    writeGreyPng(dir.file("in.png"), 13, 7, 8);
    const std::string epsfilterInstalled = quote(dir.file("prefix/bin/epsfilter"));
    ASSERT_EQ(run(epsfilterInstalled + " convert in.png mid.eps", dir.path()).exitCode, 0);
    const CommandResult back = run(epsfilterInstalled + " convert mid.eps out.png", dir.path());
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(firstDifference(decodeGrey(dir.file("in.png")), decodeGrey(dir.file("out.png"))), "");
    const CommandResult pkg = run("PKG_CONFIG_PATH=" + quote(dir.file("prefix/lib/pkgconfig")) +
                                      " pkg-config --cflags --variable=moduledir zreps",
                                  dir.path());
    if (pkg.exitCode == 0) {
        EXPECT_NE(pkg.out.find("lib/zreps"), std::string::npos) << pkg.out;
    }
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
