// Helpers for the end-to-end tests: running epsfilter and the tools of the
// field, making and taking apart DOS EPS files, and comparing pixels.
#pragma once

#include "host/library/host_image.h"
#include "host/testing/test_host.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Under AddressSanitizer a process keeps freed memory for a while and its own
// tables, so whole-process peaks are not the build's own.
#if defined(__SANITIZE_ADDRESS__)
#define ZREPS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZREPS_UNDER_ASAN 1
#endif
#endif

namespace zreps::endtoend {

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line in `dir` with extra environment assignments
// ("NAME=value ...", may be empty); stdout and stderr are captured.
CommandResult run(const std::string& commandLine, const std::string& dir, const std::string& environment = "");

// Runs a shell command line in `dir` and gives its exit status and the peak
// resident memory, in KiB, of the process it ends in (`exec` it).
std::pair<int, long> runMeasured(const std::string& commandLine, const std::string& dir);

// A word quoted for the shell.
std::string quote(const std::string& word);

// The full path of a program, or "" when it is not installed. ImageMagick's
// convert is looked for under its Debian name first, so that no wrapper of it
// stands between the test and the real program.
std::string findTool(const std::string& name);
std::string findImageMagick();

// epsfilter as the build made it, next to the modules.
std::string epsfilterPath();

// Environment for ImageMagick with a private policy below `dir` that permits
// the PostScript coders (Debian's system policy forbids them), and temporary
// files in the working folder so that no absolute path reaches %%Title.
std::string imageMagickEnvironment(const std::string& dir);

// An 8-bit grey image or an 8-bit RGB image, rows top first.
struct Pixels {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;  // 1 grey, 3 RGB
    std::vector<uint8_t> bytes;
    bool operator==(const Pixels&) const = default;
};
// A held image's rows through the host's conversions.
Pixels greyPixels(const epsfilter::HostImage& image);
Pixels rgbPixels(const epsfilter::HostImage& image);

// Decodes an image file independently of the host's readers: PNG through
// Netpbm's pngtopnm (transparent pixels composited on white), TIFF through
// tifftopnm (which applies the orientation tag and drops alpha), Netpbm files
// as they are, then a Netpbm parser of the
// tests' own. Samples go to 8 bits: maxval 65535 by the high byte, others
// scaled and rounded; bitmap (PBM) 1 is black. decodeGrey takes colour to Rec.
// 601 luma, rounded, as the host documents it. Fails the test when it cannot.
Pixels decodeGrey(const std::string& path);
Pixels decodeRgb(const std::string& path);

// The rows and palette a load delivered, as RGB: 1-, 4- and 8-bit indexes
// (most significant bits first) through the palette's blue, green, red entries,
// 24-bit rows as R, G, B, 32-bit rows without their fourth byte.
Pixels loadedRgb(const testing::LoadOutcome& loaded);

// The first index at which two images differ, or "" when they are equal.
std::string firstDifference(const Pixels& want, const Pixels& got);

// DOS EPS files: the 30-byte header and the sections it points to.
struct DosSections {
    uint32_t psOffset = 0, psLength = 0, wmfOffset = 0, wmfLength = 0, tiffOffset = 0, tiffLength = 0;
};
bool readDosHeader(const std::string& bytes, DosSections& sections);
// A DOS EPS file of a PostScript section and an optional WMF and TIFF section.
std::string makeDosEps(const std::string& postscript, const std::string& wmf, const std::string& tiff);

// A placeable metafile of `width` x `height` points (72 units an inch) that
// paints its whole frame `background` and the rectangle [left, right) x
// [top, bottom) `foreground`, colours as 0xRRGGBB, with a null pen.
std::string makeRectangleMetafile(int width, int height, uint32_t background, uint32_t foreground, int left,
                                  int top, int right, int bottom);

}  // namespace zreps::endtoend
