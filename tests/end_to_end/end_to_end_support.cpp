// Helpers for the end-to-end tests.
#include "tests/end_to_end/end_to_end_support.h"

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

// Wraps a word in single quotes so that a shell passes it on unchanged. A single quote inside
// closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'. An empty
// word becomes '', which still counts as an argument.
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

// Runs a command line in dir through the shell and hands back its exit code and captured output.
// The environment text is pasted in unquoted, as assignments for env, so values with special
// characters must already be quoted, as imageMagickEnvironment does. The capture files are opened
// after the cd but read back from this process's own directory, so dir should be an absolute path.
CommandResult run(const std::string& commandLine, const std::string& dir, const std::string& environment) {
    // The counter is shared by all calls in the process and is atomic, so calls that overlap in
    // the same dir get different capture files.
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
    // A result of -1 means that no shell could be started. Death by a signal is mapped to 128 plus
    // its number, so signal 9 gives 137, the same number a shell reports for a child it saw
    // killed.
    result.exitCode = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testing::readFile(out);
    result.err = testing::readFile(err);
    // With an error code argument, remove reports trouble there instead of throwing, so a capture
    // file that never came to exist does no harm.
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return result;
}

// Returns the helper's exit status and the peak figure that the helper wrote to the report file.
// The report has a fixed name, so calls that share a dir must not overlap.
std::pair<int, long> runMeasured(const std::string& commandLine, const std::string& dir) {
    // A child forked from this process would count this process's pages until
    // it execs: the command is forked by a small program that reports its peak.
    const std::string helper = testing::binaryDir() + "/zreps_peak_of";
    // The helper gets this path after the child has changed directory, while the parent opens it
    // from its own, so both reach the same file only if dir is absolute.
    const std::string report = (fs::path(dir) / ".peak-of-command").string();
    const std::string shellLine = commandLine + " >/dev/null 2>&1";
    // All strings are built before the fork, so the child has only chdir, execl and _exit left to
    // call and allocates nothing in its copy of the test process.
    const pid_t child = fork();
    if (child == 0) {
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent, which would otherwise print pending test output twice. The codes 126 and 127
        // tell a failed chdir from a failed exec.
        if (chdir(dir.c_str()) != 0) _exit(126);
        // The helper receives the report path first and then the command to start. The list must
        // end in a null of pointer type, because a variadic call does not convert a bare integer
        // zero to a pointer.
        execl(helper.c_str(), "zreps_peak_of", report.c_str(), "/bin/sh", "-c", shellLine.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The report may be read only after this wait, when the helper has ended and finished writing
    // it.
    int status = 0;
    waitpid(child, &status, 0);
    long peak = -1;
    std::ifstream figure(report);
    // ADD_FAILURE marks the test as failed but does not leave the function, so the report is still
    // removed and the exit status still reaches the caller.
    if (!(figure >> peak)) ADD_FAILURE() << "no peak reported for " << commandLine;
    figure.close();
    std::error_code ignored;
    fs::remove(report, ignored);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, peak};
}

// Returns the first executable match in PATH order, or an empty string if there is none, which
// callers must test for. An unset PATH falls back to the two standard directories.
std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A shell reads an empty PATH entry as the current directory; here it is skipped, so a
        // tool is never picked up from wherever the tests happen to run.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Names specific to version 6 are tried first. The plain name convert is less certain, so the
// system copy wins over another program of that name that stands earlier in PATH.
std::string findImageMagick() {
    for (const char* name : {"convert-im6.q16", "convert-im6"}) {
        std::string found = findTool(name);
        if (!found.empty()) return found;
    }
    if (::access("/usr/bin/convert", X_OK) == 0) return "/usr/bin/convert";
    return findTool("convert");
}

std::string epsfilterPath() { return testing::binaryDir() + "/epsfilter"; }

// Writes a policy that grants reading and writing of the PostScript and PDF coders, then returns
// the assignments that make ImageMagick look for it. The result is meant for the environment
// argument of run.
std::string imageMagickEnvironment(const std::string& dir) {
    // ImageMagick 6 reads a user policy from $XDG_CONFIG_HOME/ImageMagick/.
    const std::string config = dir + "/.magick-config";
    std::string policy = "<policymap>\n";
    for (const char* coder : {"PS", "PS2", "PS3", "EPS", "EPSI", "EPSF", "EPI", "EPT", "EPT2", "EPT3", "PDF"})
        policy += std::string("  <policy domain=\"coder\" rights=\"read|write\" pattern=\"") + coder + "\" />\n";
    policy += "</policymap>\n";
    // The policy is written under both directory names, so it is found whichever of the two the
    // installed build looks in.
    for (const char* sub : {"/ImageMagick", "/ImageMagick-6"}) {
        fs::create_directories(config + sub);
        testing::writeFile(config + sub + "/policy.xml", policy);
    }
    // The path is quoted because run pastes this text into a shell line. The temporary path "." is
    // resolved after run's cd, so scratch files land in the directory given to run.
    return "XDG_CONFIG_HOME=" + quote(config) + " MAGICK_TEMPORARY_PATH=.";
}

// Converts a host image to one grey byte per pixel, with rows running from the top and no padding
// between them, the layout that firstDifference compares.
Pixels greyPixels(const epsfilter::HostImage& image) {
    Pixels pixels;
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.bytes.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        // Maps a row counted from the top to its place in storage. In a bottom-up image of height
        // 3, row 0 is stored row 2 and row 2 is stored row 0.
        const int32_t stored = image.bottomUp ? image.height - 1 - y : y;
        epsfilter::storedRowToGrey(image, stored, pixels.bytes.data() + static_cast<size_t>(y) * image.width);
    }
    return pixels;
}

// Works like greyPixels but with three bytes per pixel, so both the buffer size and the row step
// carry a factor of 3.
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

namespace {

// A Netpbm image as its file holds it: samples of up to 16 bits, 1 or 3 a pixel.
struct NetpbmImage {
    int32_t width = 0, height = 0, channels = 1;
    uint32_t maxval = 1;
    bool bitmap = false;  // PBM: 1 is black
    // Samples run row by row from the top, with the channels of a pixel side by side. After a
    // successful parse there are width * height * channels of them.
    std::vector<uint32_t> samples;
};

// Reads the formats P1 to P6 from a byte string in one forward pass. The header, and the raster in
// the plain formats, go through number and bit, which skip blanks and comments; raw rasters are
// read by position through byteAt.
class NetpbmParser {
public:
    explicit NetpbmParser(const std::string& bytes) : bytes_(bytes) {}

    bool parse(NetpbmImage& image, std::string& why) {
        if (bytes_.size() < 2 || bytes_[0] != 'P' || bytes_[1] < '1' || bytes_[1] > '6') return fail(why, "not a Netpbm file");
        const int family = bytes_[1] - '0';
        at_ = 2;
        // Formats 1 to 3 hold the raster as text and 4 to 6 hold it as bytes. Within each group
        // the order is bitmap, grey, colour, so 1 and 4 are bitmaps and 3 and 6 have three
        // channels.
        const bool plain = family <= 3;
        image.bitmap = family == 1 || family == 4;
        image.channels = family == 3 || family == 6 ? 3 : 1;
        uint32_t width = 0, height = 0;
        // Limiting each side to 65536 keeps the sample count at no more than 3 * 2^32, which a
        // 64-bit size_t holds, and keeps the casts to int32_t exact.
        if (!number(width) || !number(height) || width == 0 || height == 0 || width > 1u << 16 || height > 1u << 16)
            return fail(why, "bad size");
        image.width = static_cast<int32_t>(width);
        image.height = static_cast<int32_t>(height);
        // A bitmap header has no maxval, so number must not be called for it: it would consume
        // raster bytes. The field then keeps its default of 1.
        if (!image.bitmap && (!number(image.maxval) || image.maxval == 0 || image.maxval > 65535))
            return fail(why, "bad maxval");
        const size_t count = static_cast<size_t>(width) * height * static_cast<size_t>(image.channels);
        image.samples.reserve(count);
        if (plain) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t value = 0;
                if (image.bitmap ? !bit(value) : !number(value)) return fail(why, "short plain raster");
                image.samples.push_back(value);
            }
            return true;
        }
        // Just one byte is skipped here, because a raw raster may itself begin with a byte that
        // looks like a blank or a '#'.
        ++at_;  // the single whitespace byte after the header
        if (image.bitmap) {
            // Each bitmap row is padded to a whole byte, with the leftmost pixel in the highest
            // bit. At width 10 a row takes 2 bytes, and x = 9 is in byte 1, shifted right by 6.
            const size_t rowBytes = (width + 7) / 8;
            if (bytes_.size() < at_ + rowBytes * height) return fail(why, "short bitmap raster");
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    image.samples.push_back((byteAt(at_ + y * rowBytes + x / 8) >> (7 - x % 8)) & 1);
            return true;
        }
        // A maxval above 255 means two bytes per sample, high byte first. The length check that
        // follows covers the whole raster, since byteAt does no checking of its own.
        const size_t sampleBytes = image.maxval > 255 ? 2 : 1;
        if (bytes_.size() < at_ + count * sampleBytes) return fail(why, "short raster");
        for (size_t i = 0; i < count; ++i, at_ += sampleBytes)
            image.samples.push_back(sampleBytes == 2 ? byteAt(at_) << 8 | byteAt(at_ + 1) : byteAt(at_));
        return true;
    }

private:
    static bool fail(std::string& why, const char* what) {
        why = what;
        return false;
    }
    // The cast to uint8_t keeps bytes from 0x80 up positive where char is signed; otherwise they
    // would widen to huge values.
    uint32_t byteAt(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
    // A comment is skipped up to its newline, which the next round then takes as a blank, so any
    // mix of comments and blanks is passed over.
    void skipBlanksAndComments() {
        while (at_ < bytes_.size()) {
            const char c = bytes_[at_];
            if (c == '#') {
                while (at_ < bytes_.size() && bytes_[at_] != '\n') ++at_;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++at_;
            } else {
                return;
            }
        }
    }
    // Reads a decimal number, leaving value untouched on failure. The sum is kept in 64 bits and
    // the loop stops once it passes the 32-bit range, so a long run of digits is refused rather
    // than wrapping round.
    bool number(uint32_t& value) {
        skipBlanksAndComments();
        if (at_ >= bytes_.size() || bytes_[at_] < '0' || bytes_[at_] > '9') return false;
        uint64_t parsed = 0;
        while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9' && parsed <= 0xFFFFFFFFu)
            parsed = parsed * 10 + static_cast<uint64_t>(bytes_[at_++] - '0');
        if (parsed > 0xFFFFFFFFu) return false;
        value = static_cast<uint32_t>(parsed);
        return true;
    }
    // Plain PBM digits need no blanks between them.
    bool bit(uint32_t& value) {
        skipBlanksAndComments();
        if (at_ >= bytes_.size() || (bytes_[at_] != '0' && bytes_[at_] != '1')) return false;
        value = static_cast<uint32_t>(bytes_[at_++] - '0');
        return true;
    }

    // Held by reference, so the string must outlive the parser.
    const std::string& bytes_;
    size_t at_ = 0;
};

// Scales a sample to 0..255. A bitmap's 1 becomes black, a full 16-bit range keeps its high byte
// (0x1234 gives 0x12), and other ranges are rounded to nearest: 7 of 15 gives (1785 + 7) / 15 =
// 119.
uint8_t toEightBits(const NetpbmImage& image, uint32_t sample) {
    if (image.bitmap) return sample != 0 ? 0 : 255;
    if (image.maxval == 65535) return static_cast<uint8_t>(sample >> 8);
    return static_cast<uint8_t>((sample * 255 + image.maxval / 2) / image.maxval);
}

// Decodes an image file to one or three channels. PNG and TIFF files first go through a Netpbm
// tool whose stdout is then parsed; other files are parsed as they are. A failure is recorded
// against the test and gives back an empty Pixels.
Pixels decodeNetpbm(const std::string& path, int32_t channels) {
    Pixels pixels;
    const std::string bytes = testing::readFile(path);
    std::string netpbm = bytes;
    const char* converter = nullptr;
    // The file's leading bytes decide, not its extension. The TIFF marks contain a zero byte, so
    // their length is passed explicitly; otherwise the literal would end at that byte.
    if (bytes.compare(0, 4, "\x89PNG") == 0)
        converter = "pngtopnm";
    else if (bytes.compare(0, 4, "II*\0", 4) == 0 || bytes.compare(0, 4, "MM\0*", 4) == 0)
        converter = "tifftopnm";
    if (converter != nullptr) {
        const std::string tool = findTool(converter);
        if (tool.empty()) {
            ADD_FAILURE() << converter << " (Netpbm) is not installed";
            return pixels;
        }
        const fs::path file(path);
        // Transparent pixels as a viewer shows them, on white.
        const std::string options = std::string(converter) == "pngtopnm" ? " -mix -background=white" : "";
        // The tool runs in the image's own directory and gets only the file name, so the path's
        // directory part is not applied a second time after the cd.
        const CommandResult decoded =
            run(quote(tool) + options + " " + quote(file.filename().string()), file.parent_path().string());
        if (decoded.exitCode != 0) {
            ADD_FAILURE() << converter << " " << path << ": " << decoded.err;
            return pixels;
        }
        netpbm = decoded.out;
    }
    NetpbmImage image;
    std::string why;
    NetpbmParser parser(netpbm);
    if (!parser.parse(image, why)) {
        ADD_FAILURE() << path << ": " << why;
        return pixels;
    }
    pixels.width = image.width;
    pixels.height = image.height;
    pixels.channels = channels;
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    pixels.bytes.reserve(count * static_cast<size_t>(channels));
    // Each pixel is first widened to three values, a grey one repeated, so that either output
    // layout can be made from it.
    for (size_t i = 0; i < count; ++i) {
        uint8_t rgb[3];
        for (int c = 0; c < 3; ++c)
            rgb[c] = toEightBits(image, image.samples[i * static_cast<size_t>(image.channels) +
                                                     (image.channels == 3 ? static_cast<size_t>(c) : 0)]);
        if (channels == 3) {
            pixels.bytes.insert(pixels.bytes.end(), rgb, rgb + 3);
        } else {
            // A grey source is passed through unweighted. For colour the weights add up to 1000
            // and the 500 rounds to nearest, so white stays 255 and pure red gives (76245 + 500) /
            // 1000 = 76.
            pixels.bytes.push_back(
                image.channels == 1 ? rgb[0] : static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u));
        }
    }
    return pixels;
}

}  // namespace

Pixels decodeGrey(const std::string& path) { return decodeNetpbm(path, 1); }
Pixels decodeRgb(const std::string& path) { return decodeNetpbm(path, 3); }

// Turns the rows a host load delivered into RGB. The height is the number of rows received, not
// the one announced, so a load that stops early shows up as a size difference.
Pixels loadedRgb(const testing::LoadOutcome& loaded) {
    Pixels pixels;
    pixels.width = loaded.info.width;
    pixels.height = static_cast<int32_t>(loaded.rows.size());
    pixels.channels = 3;
    const int32_t bits = loaded.info.bitsPerPixel;
    for (const testing::Row& row : loaded.rows) {
        for (int32_t x = 0; x < pixels.width; ++x) {
            if (bits == 24 || bits == 32) {
                // At 24 and 32 bits the first three bytes of a pixel are copied in their stored
                // order, and the fourth byte of a 32-bit pixel is dropped.
                const size_t at = static_cast<size_t>(x) * static_cast<size_t>(bits / 8);
                pixels.bytes.insert(pixels.bytes.end(), row.bytes.begin() + static_cast<ptrdiff_t>(at),
                                    row.bytes.begin() + static_cast<ptrdiff_t>(at + 3));
                continue;
            }
            // Indexed pixels are packed from the high bits down, so bits must divide 8. At 4 bits,
            // x = 2 is the high half of byte 1 (shift 4) and x = 3 its low half (shift 0).
            const int32_t perByte = 8 / bits;
            const uint8_t byte = row.bytes[static_cast<size_t>(x / perByte)];
            const int32_t shift = 8 - bits * (x % perByte + 1);
            const size_t index = static_cast<size_t>((byte >> shift) & ((1 << bits) - 1));
            // Palette entries take four bytes with blue first, so index * 4 + 2 is the highest
            // byte read below, and the read order is reversed to give RGB.
            if (index * 4 + 2 >= loaded.palette.size()) {
                ADD_FAILURE() << "index " << index << " beyond the palette at pixel " << x;
                return pixels;
            }
            pixels.bytes.insert(pixels.bytes.end(),
                                {loaded.palette[index * 4 + 2], loaded.palette[index * 4 + 1], loaded.palette[index * 4]});
        }
    }
    return pixels;
}

// Describes the first mismatch, or returns an empty string when there is none. Dimensions are
// compared first, because pixel positions mean nothing if they differ.
std::string firstDifference(const Pixels& want, const Pixels& got) {
    if (want.width != got.width || want.height != got.height || want.channels != got.channels)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + "x" +
               std::to_string(got.channels) + ", want " + std::to_string(want.width) + "x" +
               std::to_string(want.height) + "x" + std::to_string(want.channels);
    for (size_t i = 0; i < want.bytes.size(); ++i) {
        if (want.bytes[i] != got.bytes[i]) {
            // Turns a byte offset back into a position. With 3 channels and width 10, byte 37
            // belongs to pixel 12, reported as (2, 1) channel 1.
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

// Reads four bytes, lowest first. Nothing is checked here, so the caller must make sure that at +
// 3 lies within the string.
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

// Writes the low word first, which together with put16 gives full little-endian order: 0x9AC6CDD7
// comes out as D7 CD C6 9A.
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One metafile record: size in 16-bit words, function number, parameters.
void record(std::string& out, uint16_t function, std::initializer_list<uint16_t> parameters) {
    // The size counts itself (two words) and the function number (one word) as well as the
    // parameters, so a record with two parameters has size 5.
    put32(out, static_cast<uint32_t>(3 + parameters.size()));
    put16(out, function);
    for (uint16_t parameter : parameters) put16(out, parameter);
}

}  // namespace

// Reads the section table of a DOS EPS file, leaving sections untouched if the header is too short
// or lacks the magic bytes. The offsets and lengths are taken as they stand, not checked against
// the size of the file.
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

// Builds a DOS EPS file with its sections in the order PostScript, metafile, TIFF. An empty
// preview gets offset 0 and length 0.
std::string makeDosEps(const std::string& postscript, const std::string& wmf, const std::string& tiff) {
    std::string out = "\xC5\xD0\xD3\xC6";
    // The header takes 4 magic bytes, six 4-byte fields and a 2-byte checksum, 30 in all. With 100
    // bytes of PostScript and 50 of metafile, the metafile starts at 130 and the TIFF at 180.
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

// Builds a placeable metafile that fills its whole window with one colour and then paints a
// rectangle in another. Colours are given as 0xRRGGBB.
std::string makeRectangleMetafile(int width, int height, uint32_t background, uint32_t foreground, int left,
                                  int top, int right, int bottom) {
    // A COLORREF is 0x00BBGGRR, stored as two 16-bit words, low first.
    auto colourWords = [](uint32_t rgb) {
        // Swaps red and blue: 0x112233 becomes 0x332211, stored as the words 0x2211 and 0x0033.
        const uint32_t ref = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
        return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(ref & 0xFFFF), static_cast<uint16_t>(ref >> 16));
    };
    const auto [backLow, backHigh] = colourWords(background);
    const auto [foreLow, foreHigh] = colourWords(foreground);
    std::string records;
    record(records, 0x020B, {0, 0});                                                  // SetWindowOrg y, x
    record(records, 0x020C, {static_cast<uint16_t>(height), static_cast<uint16_t>(width)});  // SetWindowExt
    // Objects are numbered in order of creation, so this pen is 0 and the two brushes are 1 and 2,
    // the numbers that the SelectObject records use. The null pen keeps outlines from being drawn
    // around the fills.
    record(records, 0x02FA, {5, 0, 0, 0, 0});                                         // CreatePenIndirect: null pen
    record(records, 0x012D, {0});                                                     // SelectObject
    record(records, 0x02FC, {0, backLow, backHigh, 0});                               // CreateBrushIndirect: solid
    record(records, 0x012D, {1});
    // Rectangle takes its parameters in reverse order: bottom, right, top, left. The background
    // has to come first, since later records paint over earlier ones.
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
    // The checksum is the XOR of the ten 16-bit words before it, so it can be computed only once
    // all the other fields are in place.
    uint16_t checksum = 0;
    for (size_t i = 0; i < placeable.size(); i += 2)
        checksum ^= static_cast<uint16_t>(static_cast<uint8_t>(placeable[i]) | static_cast<uint8_t>(placeable[i + 1]) << 8);
    put16(placeable, checksum);

    std::string header;
    put16(header, 1);                                     // metafile type
    put16(header, 9);                                     // header words
    put16(header, 0x0300);                                // version
    // The total is in words and covers this 18-byte header and the records, but not the placeable
    // header in front.
    put32(header, static_cast<uint32_t>((18 + records.size()) / 2));
    put16(header, 3);                                     // objects
    // The pen record is the longest, with 3 words of header and 5 parameters. This figure, and the
    // object count above it, must change if larger records or more objects are added.
    put32(header, 8);                                     // largest record, in words
    put16(header, 0);
    return placeable + header + records;
}

}  // namespace zreps::endtoend
