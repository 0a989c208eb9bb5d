// Helpers for the end-to-end tests.
#include "tests/end_to_end/end_to_end_support.h"

#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zreps::endtoend {

namespace fs = std::filesystem;

std::string quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

CommandResult run(const std::string& commandLine, const std::string& dir, const std::string& environment) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    const std::string out = dir + "/.stdout." + std::to_string(n);
    const std::string err = dir + "/.stderr." + std::to_string(n);
    // The command runs in a shell of its own, so that its own redirections
    // stay inside it and only what it leaves on stdout and stderr is captured.
    const std::string full = "cd " + quote(dir) + " && " + (environment.empty() ? "" : "env " + environment + " ") +
                             "sh -c " + quote(commandLine) + " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int status = std::system(full.c_str());
    CommandResult result;
    result.exitCode = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testing::readFile(out);
    result.err = testing::readFile(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return result;
}

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string findImageMagick() {
    for (const char* name : {"convert-im6.q16", "convert-im6"}) {
        std::string found = findTool(name);
        if (!found.empty()) return found;
    }
    if (::access("/usr/bin/convert", X_OK) == 0) return "/usr/bin/convert";
    return findTool("convert");
}

std::string epsfilterPath() { return testing::binaryDir() + "/epsfilter"; }

std::string imageMagickEnvironment(const std::string& dir) {
    // ImageMagick 6 reads a user policy from $XDG_CONFIG_HOME/ImageMagick/.
    const std::string config = dir + "/.magick-config";
    std::string policy = "<policymap>\n";
    for (const char* coder : {"PS", "PS2", "PS3", "EPS", "EPSI", "EPSF", "EPI", "EPT", "EPT2", "EPT3", "PDF"})
        policy += std::string("  <policy domain=\"coder\" rights=\"read|write\" pattern=\"") + coder + "\" />\n";
    policy += "</policymap>\n";
    for (const char* sub : {"/ImageMagick", "/ImageMagick-6"}) {
        fs::create_directories(config + sub);
        testing::writeFile(config + sub + "/policy.xml", policy);
    }
    return "XDG_CONFIG_HOME=" + quote(config) + " MAGICK_TEMPORARY_PATH=.";
}

Pixels greyPixels(const epsfilter::HostImage& image) {
    Pixels pixels;
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.bytes.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        const int32_t stored = image.bottomUp ? image.height - 1 - y : y;
        epsfilter::storedRowToGrey(image, stored, pixels.bytes.data() + static_cast<size_t>(y) * image.width);
    }
    return pixels;
}

Pixels rgbPixels(const epsfilter::HostImage& image) {
    Pixels pixels;
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.channels = 3;
    pixels.bytes.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    for (int32_t y = 0; y < image.height; ++y) {
        const int32_t stored = image.bottomUp ? image.height - 1 - y : y;
        epsfilter::storedRowToRgb(image, stored, pixels.bytes.data() + static_cast<size_t>(y) * image.width * 3);
    }
    return pixels;
}

epsfilter::HostImage readImage(const std::string& path) {
    epsfilter::HostImage image;
    std::string why;
    EXPECT_TRUE(epsfilter::readImageFile(path, epsfilter::kindFromContents(path), image, why)) << path << ": " << why;
    return image;
}

std::string firstDifference(const Pixels& want, const Pixels& got) {
    if (want.width != got.width || want.height != got.height || want.channels != got.channels)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + "x" +
               std::to_string(got.channels) + ", want " + std::to_string(want.width) + "x" +
               std::to_string(want.height) + "x" + std::to_string(want.channels);
    for (size_t i = 0; i < want.bytes.size(); ++i) {
        if (want.bytes[i] != got.bytes[i]) {
            const size_t pixel = i / static_cast<size_t>(want.channels);
            return "pixel (" + std::to_string(pixel % static_cast<size_t>(want.width)) + ", " +
                   std::to_string(pixel / static_cast<size_t>(want.width)) + ") channel " +
                   std::to_string(i % static_cast<size_t>(want.channels)) + ": have " + std::to_string(got.bytes[i]) +
                   ", want " + std::to_string(want.bytes[i]);
        }
    }
    return "";
}

namespace {

uint32_t little32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One metafile record: size in 16-bit words, function number, parameters.
void record(std::string& out, uint16_t function, std::initializer_list<uint16_t> parameters) {
    put32(out, static_cast<uint32_t>(3 + parameters.size()));
    put16(out, function);
    for (uint16_t parameter : parameters) put16(out, parameter);
}

}  // namespace

bool readDosHeader(const std::string& bytes, DosSections& sections) {
    if (bytes.size() < 30 || bytes.compare(0, 4, "\xC5\xD0\xD3\xC6") != 0) return false;
    sections.psOffset = little32(bytes, 4);
    sections.psLength = little32(bytes, 8);
    sections.wmfOffset = little32(bytes, 12);
    sections.wmfLength = little32(bytes, 16);
    sections.tiffOffset = little32(bytes, 20);
    sections.tiffLength = little32(bytes, 24);
    return true;
}

std::string makeDosEps(const std::string& postscript, const std::string& wmf, const std::string& tiff) {
    std::string out = "\xC5\xD0\xD3\xC6";
    const uint32_t psOffset = 30;
    const uint32_t wmfOffset = wmf.empty() ? 0 : psOffset + static_cast<uint32_t>(postscript.size());
    const uint32_t tiffOffset =
        tiff.empty() ? 0 : psOffset + static_cast<uint32_t>(postscript.size()) + static_cast<uint32_t>(wmf.size());
    put32(out, psOffset);
    put32(out, static_cast<uint32_t>(postscript.size()));
    put32(out, wmfOffset);
    put32(out, static_cast<uint32_t>(wmf.size()));
    put32(out, tiffOffset);
    put32(out, static_cast<uint32_t>(tiff.size()));
    put16(out, 0xFFFF);  // no checksum
    return out + postscript + wmf + tiff;
}

std::string makeRectangleMetafile(int width, int height, uint32_t background, uint32_t foreground, int left,
                                  int top, int right, int bottom) {
    // A COLORREF is 0x00BBGGRR, stored as two 16-bit words, low first.
    auto colourWords = [](uint32_t rgb) {
        const uint32_t ref = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
        return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(ref & 0xFFFF), static_cast<uint16_t>(ref >> 16));
    };
    const auto [backLow, backHigh] = colourWords(background);
    const auto [foreLow, foreHigh] = colourWords(foreground);
    std::string records;
    record(records, 0x020B, {0, 0});                                                  // SetWindowOrg y, x
    record(records, 0x020C, {static_cast<uint16_t>(height), static_cast<uint16_t>(width)});  // SetWindowExt
    record(records, 0x02FA, {5, 0, 0, 0, 0});                                         // CreatePenIndirect: null pen
    record(records, 0x012D, {0});                                                     // SelectObject
    record(records, 0x02FC, {0, backLow, backHigh, 0});                               // CreateBrushIndirect: solid
    record(records, 0x012D, {1});
    record(records, 0x041B, {static_cast<uint16_t>(height), static_cast<uint16_t>(width), 0, 0});  // Rectangle
    record(records, 0x02FC, {0, foreLow, foreHigh, 0});
    record(records, 0x012D, {2});
    // The rectangle's right and bottom edges are exclusive.
    record(records, 0x041B, {static_cast<uint16_t>(bottom - 1), static_cast<uint16_t>(right - 1),
                             static_cast<uint16_t>(top), static_cast<uint16_t>(left)});
    record(records, 0x0000, {});  // end of file

    std::string placeable;
    put32(placeable, 0x9AC6CDD7);
    put16(placeable, 0);                                  // handle
    put16(placeable, 0);                                  // left, top, right, bottom
    put16(placeable, 0);
    put16(placeable, static_cast<uint32_t>(width));
    put16(placeable, static_cast<uint32_t>(height));
    put16(placeable, 72);                                 // units per inch
    put32(placeable, 0);
    uint16_t checksum = 0;
    for (size_t i = 0; i < placeable.size(); i += 2)
        checksum ^= static_cast<uint16_t>(static_cast<uint8_t>(placeable[i]) | static_cast<uint8_t>(placeable[i + 1]) << 8);
    put16(placeable, checksum);

    std::string header;
    put16(header, 1);                                     // metafile type
    put16(header, 9);                                     // header words
    put16(header, 0x0300);                                // version
    put32(header, static_cast<uint32_t>((18 + records.size()) / 2));
    put16(header, 3);                                     // objects
    put32(header, 8);                                     // largest record, in words
    put16(header, 0);
    return placeable + header + records;
}

}  // namespace zreps::endtoend
