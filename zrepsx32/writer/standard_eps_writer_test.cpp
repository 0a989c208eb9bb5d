// Tests of the standard EPS writer: every written file is read back through the
// second module's reader and run through Ghostscript, once with the capture
// oracle of the producer tests (the samples its image operator receives,
// compared with the source pixel for pixel) and once painting for real; the
// form chosen for each kind of image; the DSC structure; the conversion calls;
// every failure of the kernel; and the TIFF preview read back through ZREPSF32
// and ZRTIFF32.
#include "zrepsx32/writer/standard_eps_writer.h"

#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

using testing::KernelScope;
using testing::TempDir;

// ---- the source images and the host that converts them ----------------------------

// An image as a host holds it: rows stored top first (or bottom first), at one
// of the depths a host has. Palette images keep indexes; 1-bit rows have 1 white.
struct SourceImage {
    int32_t width = 0;
    int32_t height = 0;
    // The depth also picks the path in rgbAt, which reads whole bytes for anything but 24 and 1. A
    // 4-bit source is therefore tested by keeping 8 here and passing saveImage a declaredBits of
    // 4.
    int32_t bitsPerPixel = 8;     // 1, 8 (grey or palette) or 24 (R, G, B)
    // Three bytes an entry here; saveImage turns them into the four-byte B, G, R, 0 entries that
    // zrMakePalette takes. A palette that is not empty also makes the stored bytes indexes, so the
    // pair must change together.
    std::vector<uint8_t> palette;  // R, G, B per entry; empty: no palette
    std::vector<uint8_t> stored;   // rows of storedRowBytes()
    bool bottomUp = false;

    // Rows end on a whole byte and have no further padding: 13 pixels at 1 bit take (13 + 7) / 8 =
    // 2 bytes, 7 pixels at 24 bits take 21.
    int32_t storedRowBytes() const { return (width * bitsPerPixel + 7) / 8; }
    // R, G, B of the pixel at (x, y), y counting from the top.
    void rgbAt(int32_t x, int32_t y, uint8_t* rgb) const {
        // Callers count rows from the top, so the order of a bottom-up image is turned here: with
        // a height of 6, y = 0 is stored row 5.
        const int32_t row = bottomUp ? height - 1 - y : y;
        const uint8_t* bytes = stored.data() + static_cast<size_t>(row) * storedRowBytes();
        if (bitsPerPixel == 24) {
            std::memcpy(rgb, bytes + 3 * x, 3);
        } else if (bitsPerPixel == 1) {
            // The leftmost pixel is the most significant bit. For x = 10 the byte is 1 and the
            // shift 7 - 2 = 5.
            rgb[0] = rgb[1] = rgb[2] = ((bytes[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        } else if (!palette.empty()) {
            // The index is not checked against the palette, so every stored byte must name an
            // entry. paletteImage meets this by always making 256 entries.
            std::memcpy(rgb, palette.data() + 3 * bytes[x], 3);
        } else {
            rgb[0] = rgb[1] = rgb[2] = bytes[x];
        }
    }
    // The reference that the captures and the module's reader are compared with: three bytes a
    // pixel, top row first, no padding between rows, whatever the depth and row order of the
    // stored image.
    std::vector<uint8_t> rgbPixels() const {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) rgbAt(x, y, pixels.data() + (static_cast<size_t>(y) * width + x) * 3);
        return pixels;
    }
};

// Pixels from a function of (x, y) giving R, G, B; stored at the depth asked.
SourceImage makeImage(int32_t width, int32_t height, int32_t bitsPerPixel,
                      const std::function<uint32_t(int32_t, int32_t)>& colourAt, bool bottomUp = false) {
    // At 8 bits and at 1 bit only the low byte of the colour is looked at. Grey images therefore
    // pass the level in all three bytes, and paletteImage can pass a bare index as the colour.
    SourceImage image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bitsPerPixel;
    image.bottomUp = bottomUp;
    // The zero fill matters at 1 bit: the loop only ever sets bits for white, so black pixels and
    // the bits past the last pixel rely on starting at 0.
    image.stored.assign(static_cast<size_t>(image.storedRowBytes()) * height, 0);
    for (int32_t y = 0; y < height; ++y) {
        // colourAt sees y from the top while the row is placed in stored order, so the same
        // function gives the same picture with bottomUp on or off.
        uint8_t* row = image.stored.data() + static_cast<size_t>(bottomUp ? height - 1 - y : y) * image.storedRowBytes();
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t rgb = colourAt(x, y);
            if (bitsPerPixel == 24) {
                row[3 * x] = static_cast<uint8_t>(rgb >> 16);
                row[3 * x + 1] = static_cast<uint8_t>(rgb >> 8);
                row[3 * x + 2] = static_cast<uint8_t>(rgb);
            } else if (bitsPerPixel == 1) {
                // Any low byte other than 0 counts as white; there is no threshold at half
                // brightness.
                if (rgb & 0xFF) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
            } else {
                row[x] = static_cast<uint8_t>(rgb);
            }
        }
    }
    return image;
}

// Scrambles a value into noise that is the same on every call and platform, since unsigned
// arithmetic wraps by definition. Tests that save an image twice, or compare it with a second
// build of it, depend on that; a random generator would break them.
uint32_t mix(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    return value ^ (value >> 16);
}

// Repeats the level in all three bytes: 0x12 gives 0x121212. The level must not exceed 255, or its
// upper bits would spill into the neighbouring sample.
uint32_t greyColour(uint32_t level) { return level * 0x010101u; }

// The kinds of image the writer tells apart.
SourceImage greyPhoto(int32_t w, int32_t h, bool bottomUp = false) {
    // The mask keeps the level within the range greyColour needs. The hashed term breaks up the
    // slope of the other two, so neighbouring pixels do not simply step by a constant.
    return makeImage(w, h, 8, [](int32_t x, int32_t y) { return greyColour((x * 7 + y * 13 + mix(x * 31 + y)) & 255); },
                     bottomUp);
}
SourceImage rgbPhoto(int32_t w, int32_t h, bool bottomUp = false) {
    // The mask drops the top byte of the hash, which leaves one byte each for R, G and B.
    return makeImage(w, h, 24, [](int32_t x, int32_t y) { return mix(x * 977 + y * 131 + 5) & 0xFFFFFF; }, bottomUp);
}
// Every one of `levels` grey levels appears when w * h >= levels.
SourceImage greyLevels(int32_t w, int32_t h, int32_t levels) {
    // Spreads the levels evenly from 3 upwards: 3 levels give 3, 86 and 169. Up to 250 levels stay
    // distinct, and neither 0 nor 255 comes up, so even a one- or two-level image cannot pass for
    // pure black and white.
    return makeImage(w, h, 8, [levels, w](int32_t x, int32_t y) {
        return greyColour(static_cast<uint32_t>((y * w + x) % levels) * 250 / levels + 3);
    });
}
// An 8-bit palette image whose pixels use the first `colours` entries, each
// when w * h >= colours.
SourceImage paletteImage(int32_t w, int32_t h, int32_t colours, bool bottomUp = false) {
    // The index travels through makeImage as if it were a grey level, because 8-bit rows keep the
    // low byte as it is. `colours` must not exceed 256 for that reason.
    SourceImage image = makeImage(w, h, 8, [colours, w](int32_t x, int32_t y) {
        return static_cast<uint32_t>((y * w + x) % colours);
    }, bottomUp);
    // All 256 entries are filled although the pixels may use only a few. The writer has to find
    // the colours in use from the rows, and a size taken from the palette would be too large.
    for (int32_t i = 0; i < 256; ++i) {
        const uint32_t rgb = mix(static_cast<uint32_t>(i) + 99);
        image.palette.push_back(static_cast<uint8_t>(rgb >> 16));
        image.palette.push_back(static_cast<uint8_t>(rgb >> 8));
        image.palette.push_back(static_cast<uint8_t>(rgb));
    }
    return image;
}
// An RGB image of exactly `colours` distinct colours.
SourceImage rgbColours(int32_t w, int32_t h, int32_t colours) {
    return makeImage(w, h, 24, [colours, w](int32_t x, int32_t y) {
        // The arithmetic is unsigned, so the product below may wrap freely. As with the other
        // images, w * h must be at least `colours` for each colour to appear.
        const uint32_t index = static_cast<uint32_t>(y * w + x) % static_cast<uint32_t>(colours);
        // The multiplier is odd, so different indexes below 2^24 give different results modulo
        // 2^24. This is what makes the count of colours exact, which the cases at 256 and 257
        // colours depend on. Index 0 is black.
        return (index * 0x9E3779u) & 0xFFFFFF;
    });
}
// Each pixel takes one bit of the hash, so black and white alternate irregularly and a wrong bit
// order or a swapped polarity shows up in the comparison.
SourceImage blackWhite(int32_t w, int32_t h, bool bottomUp = false) {
    return makeImage(w, h, 1, [](int32_t x, int32_t y) { return (mix(x * 17 + y * 5) & 1) ? 0xFFFFFFu : 0u; },
                     bottomUp);
}

// What the host's conversion did, and what the test asks of it.
struct HostScript {
    // Returned after ConvertStart has filled its outputs, so a refusal still leaves usable-looking
    // pointers behind. The writer has to go by the result, not by the pointers.
    int32_t convertStartResult = FLT_OK;
    // With this or leaveRowBufferNull set, ConvertStart reports success but hands back a null
    // pointer; the writer must answer FLT_ERR_FORMAT rather than use it.
    bool leaveConvertedNull = false;
    bool leaveRowBufferNull = false;
    // Calls are counted over both passes of the writer. For an image of 12 rows, calls 0 to 11 are
    // the count of the colours and later ones the writing. The default of -1 matches no call.
    int32_t failRowCall = -1;  // the ConvertRow call (0 first) that fails
    int32_t failRowResult = FLT_ERR_READ;
    int32_t alterFromCall = -1;  // from this ConvertRow call on, the first byte of each row changes
};
struct HostRecord {
    // Set by hostConvertStart and read back by hostConvertRow, so it is part of how the host works
    // and not just something for the tests to check.
    int32_t askedBits = 0;
    int32_t convertStartCalls = 0;
    int32_t convertEndCalls = 0;
    // Also serves as the number of the current call, which HostScript's failRowCall and
    // alterFromCall are compared with.
    int32_t convertRowCalls = 0;
    bool convertingFlagSeen = false;
};

// One save's worth of host state. It lives on saveImage's stack, and its address goes through the
// request as convertParam1, so it is valid only while saveStandardEps runs. The image, script and
// record belong to others.
struct HostContext {
    const SourceImage* image;
    const HostScript* script;
    HostRecord* record;
    // The callbacks compare the bitmap pointer they are given with the address of this member, and
    // likewise with `converted`, so the writer must pass on the very pointers it received.
    BitmapDescriptor source{};
    BitmapDescriptor converted{};
    std::vector<uint8_t> rowBuffer;
};
// ConvertEnd is not given the convertParam values, so it cannot find its HostContext the way the
// other two callbacks do. saveImage points this at the context for the length of the save.
thread_local HostContext* activeHost = nullptr;

int32_t FLT_CALL hostConvertStart(BitmapDescriptor* bitmap, BitmapDescriptor** converted, int32_t bitsPerPixel,
                                  uint32_t* saveFlags, uint8_t** rowBuffer, int32_t, FltUserWord param1,
                                  FltUserWord, FltUserWord* state) {
    // The integer is the address that saveImage stored in convertParam1.
    auto* host = reinterpret_cast<HostContext*>(param1);
    // Counted before any check, so a refused start is counted too; the failure tests compare this
    // with the number of ConvertEnd calls.
    ++host->record->convertStartCalls;
    host->record->askedBits = bitsPerPixel;
    host->record->convertingFlagSeen = (*saveFlags & FLT_SAVE_CONVERTING) != 0;
    // Any depth other than the three the writer may ask for is refused, so a wrong request makes
    // the save fail instead of yielding odd rows.
    if (bitmap != &host->source || (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24))
        return FLT_ERR_BPP;
    host->converted.width = host->image->width;
    host->converted.height = host->image->height;
    // Sized for 24 bits whatever depth was asked, with a few bytes to spare. The fill is not zero,
    // so a writer that reads the buffer before a row was converted gets visible rubbish instead of
    // plausible black.
    host->rowBuffer.assign(static_cast<size_t>(host->image->width) * 3 + 4, 0xEE);
    *converted = host->script->leaveConvertedNull ? nullptr : &host->converted;
    *rowBuffer = host->script->leaveRowBufferNull ? nullptr : host->rowBuffer.data();
    *state = 0x5A5A;
    // The state of 0x5A5A set above is a mark that hostConvertRow checks; it shows that the writer
    // carries the value from one callback to the next.
    return host->script->convertStartResult;
}

int32_t FLT_CALL hostConvertRow(BitmapDescriptor* bitmap, BitmapDescriptor* converted, uint8_t* rowBuffer,
                                int32_t rowIndex, int32_t, uint32_t, FltUserWord param1, FltUserWord,
                                FltUserWord state) {
    auto* host = reinterpret_cast<HostContext*>(param1);
    // The number is taken before any check, so a call that fails still advances the count and the
    // numbers in HostScript stay predictable.
    const int32_t call = host->record->convertRowCalls++;
    // Every pointer and the state must be exactly what ConvertStart gave out. Otherwise the row is
    // refused and the save fails.
    if (bitmap != &host->source || converted != &host->converted || rowBuffer != host->rowBuffer.data() ||
        state != 0x5A5A)
        return FLT_ERR_FORMAT;
    // The row buffer is left as the previous call filled it, so a writer that ignored the result
    // would write the earlier row again.
    if (call == host->script->failRowCall) return host->script->failRowResult;
    const SourceImage& image = *host->image;
    if (rowIndex < 0 || rowIndex >= image.height) return FLT_ERR_FORMAT;
    // The row index counts stored rows; the top row is the last stored one of a bottom-up image.
    const int32_t top = image.bottomUp ? image.height - 1 - rowIndex : rowIndex;
    // ConvertRow is not told the depth here, so it goes by the one recorded at the start.
    const int32_t asked = host->record->askedBits;
    if (asked == 1) {
        if (image.bitsPerPixel != 1) return FLT_ERR_BPP;
        // Copied by stored index, not through `top`, as the bytes need no conversion. For a width
        // of 13 the statement after it sets the low 3 bits of the second byte (0xFF >> 5 = 0x07),
        // so a writer that lets the spare bits count as pixels is caught.
        std::memcpy(rowBuffer, image.stored.data() + static_cast<size_t>(rowIndex) * image.storedRowBytes(),
                    static_cast<size_t>(image.storedRowBytes()));
        // Bits past the last pixel are whatever the host's buffer held.
        if (image.width % 8 != 0) rowBuffer[image.storedRowBytes() - 1] |= static_cast<uint8_t>(0xFF >> (image.width % 8));
        return FLT_OK;
    }
    for (int32_t x = 0; x < image.width; ++x) {
        uint8_t rgb[3];
        // rgbAt turns `top` back into the stored row, so this reads stored row rowIndex just as
        // the 1-bit path does. Going through rgbAt also resolves palette entries.
        image.rgbAt(x, top, rgb);
        if (asked == 24) {
            std::memcpy(rowBuffer + 3 * x, rgb, 3);
        } else {
            // The writer may ask for grey only when the source is known to be grey. A palette
            // image asked for at 8 bits fails here as soon as a pixel has colour.
            if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) return FLT_ERR_BPP;  // grey asked of colour
            rowBuffer[x] = rgb[0];
        }
    }
    // The exclusive-or always changes the byte. When the alteration starts with the writing pass,
    // the row differs from the one that was counted. Rows asked for at 1 bit return earlier and
    // are never altered.
    if (host->script->alterFromCall >= 0 && call >= host->script->alterFromCall) rowBuffer[0] ^= 0x55;
    return FLT_OK;
}

int32_t FLT_CALL hostConvertEnd(BitmapDescriptor*, BitmapDescriptor** converted, uint32_t*, uint8_t** rowBuffer,
                                FltUserWord* state) {
    // The outputs are then cleared, so a second call or a later use of the old pointers would not
    // go unnoticed.
    if (activeHost != nullptr) ++activeHost->record->convertEndCalls;
    *converted = nullptr;
    *rowBuffer = nullptr;
    *state = 0;
    return FLT_OK;
}

// Pairs the writer's answer with what the host saw, because most tests have to check both: a
// correct error code is not enough if ConvertEnd was missed.
struct SaveResult {
    int32_t result = 0;
    HostRecord record;
};

// Saves `image` to `path` as a host does.
SaveResult saveImage(const std::string& path, const SourceImage& image, uint32_t saveFlags,
                     const HostScript& script = {}, int32_t declaredBits = 0) {
    SaveResult outcome;
    // The record is reached by pointer, so whatever the callbacks count ends up in the value
    // returned to the test.
    HostContext host{&image, &script, &outcome.record, {}, {}, {}};
    host.source.width = image.width;
    host.source.height = image.height;
    host.source.viewPerspective = image.bottomUp ? 2 : 0;
    // A palette handle is what tells the writer to ask for 24 bits from an 8-bit source, so it is
    // set only for images that have a palette.
    if (!image.palette.empty()) {
        std::vector<uint8_t> entries;
        // Entries are reordered from R, G, B to B, G, R and a zero byte. For the palette bytes 10
        // 20 30 the entry is 30 20 10 0.
        for (size_t i = 0; i + 2 < image.palette.size(); i += 3)
            entries.insert(entries.end(), {image.palette[i + 2], image.palette[i + 1], image.palette[i], 0});
        host.source.colorsUsed = static_cast<int32_t>(entries.size() / 4);
        host.source.paletteHandle = zrMakePalette(entries.data(), host.source.colorsUsed);
    }
    SaveRequest request;
    // Fields not assigned below are handed over as zero rather than as whatever was on the stack.
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &host.source;
    // A test may state a depth other than the stored one, such as 32 for an image held at 24. The
    // writer then decides by the stated depth while the host goes on converting from the stored
    // one.
    request.bitsPerPixel = declaredBits != 0 ? declaredBits : image.bitsPerPixel;
    request.saveFlags = saveFlags;
    request.convertParam1 = reinterpret_cast<FltUserWord>(&host);
    // None of the callbacks here reads the second parameter.
    request.convertParam2 = 0x1234;
    request.convertStart = hostConvertStart;
    request.convertRow = hostConvertRow;
    request.convertEnd = hostConvertEnd;
    // The earlier value is put back after the save, so the pointer never outlives the context on
    // this stack frame and a nested save would not lose the outer one.
    HostContext* previous = activeHost;
    activeHost = &host;
    outcome.result = saveStandardEps(&request);
    activeHost = previous;
    // The palette belongs to the host, so it is released here and not by the writer. It has to
    // stay alive until saveStandardEps has returned.
    if (host.source.paletteHandle != 0) zrReleasePalette(host.source.paletteHandle);
    return outcome;
}

// ---- Ghostscript ----------------------------------------------------------------------

std::string sourceDir() {
    // The variable names the root of the source tree, where the capture prolog lies. Without it
    // the tests must be run from that directory.
    const char* dir = std::getenv("ZREPS_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

bool ghostscriptAvailable() {
#if defined(_WIN32)
    return false;  // the Windows programs run under Wine, without the Linux tools
#else
    // The static runs the command once per process and keeps the answer, as nearly every test
    // asks. Tests check this after the assertions that need no Ghostscript, so those still run
    // without it.
    static const bool available = std::system("gs --version > /dev/null 2>&1") == 0;
    return available;
#endif
}

// Runs Ghostscript over `eps` and returns its exit status; stdout goes to `out`.
int runGhostscript(const std::string& arguments, const std::string& eps, std::string& out, std::string& err) {
    // Both outputs are written next to the EPS file, so they vanish with the test's temporary
    // directory. The path is put between single quotes for the shell and must not contain one.
    const std::string outFile = eps + ".gs-out";
    const std::string errFile = eps + ".gs-err";
    // The arguments come before the EPS file, and Ghostscript runs files in the order given. That
    // is how the capture prolog gets to run first. With -q, normal chatter stays out of the
    // output, so an empty error file means no complaint.
    const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE " + arguments + " '" + eps + "' > '" + outFile +
                                "' 2> '" + errFile + "'";
    // The raw value of std::system, which callers compare only with 0.
    const int status = std::system(command.c_str());
    out = testing::readFile(outFile);
    err = testing::readFile(errFile);
    return status;
}

// What the capture prolog printed for the first image.
struct Captured {
    // These four describe the layout of `data` and are needed to unpack it in rgbPixels.
    int32_t width = 0, height = 0, bits = 0, components = 0;
    std::string family, base;
    // Stays at -1 when the capture reports no such value.
    int32_t hival = -1;
    std::vector<uint8_t> lookup;
    std::vector<double> decode;
    std::vector<uint8_t> data;
    std::string filters;    // the decode filters the program built, in order
    bool complete = false;  // every byte of the data arrived
    std::string problem;

    // Gives the short name the form tests compare: an RGB palette at 4 bits is "Indexed DeviceRGB
    // 4", plain grey at 8 bits is "DeviceGray 8".
    std::string form() const {
        std::string name = family == "Indexed" ? "Indexed " + base : family;
        return name + " " + std::to_string(bits);
    }
    // R, G, B of every pixel, top row first.
    std::vector<uint8_t> rgbPixels() const {
        std::vector<uint8_t> pixels;
        // Each row of samples starts on a byte boundary: 9 pixels of one 4-bit component take (36
        // + 7) / 8 = 5 bytes.
        const int64_t rowBytes = (int64_t{width} * components * bits + 7) / 8;
        const uint32_t maxValue = (1u << bits) - 1;
        const int32_t baseComponents = base == "DeviceRGB" ? 3 : 1;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                uint32_t samples[3] = {0, 0, 0};
                for (int32_t c = 0; c < components; ++c) {
                    // The position of the sample in bits from the start of its row. For the second
                    // pixel of an RGB image at 8 bits, component 0 is at bit 24, which is byte 3.
                    const int64_t bit = (int64_t{x} * components + c) * bits;
                    const size_t at = static_cast<size_t>(y * rowBytes + bit / 8);
                    // Data that ends early reads as 0, so a short capture shows as wrong pixels
                    // instead of a read past the end.
                    const uint32_t byte = at < data.size() ? data[at] : 0;
                    // Samples are packed from the most significant bit. At 4 bits, x = 1 has bit 4
                    // and so a shift of 8 - 4 - 4 = 0. One byte is enough, because samples of 1,
                    // 2, 4 or 8 bits never cross a byte boundary.
                    samples[c] = (byte >> (8 - bits - bit % 8)) & maxValue;
                }
                if (family == "Indexed") {
                    // The sample is an entry number, so it is scaled to the entry's place in the
                    // lookup bytes: index 3 starts at byte 9 for an RGB base and at byte 3 for a
                    // grey one, whose single byte serves all three channels.
                    const size_t at = static_cast<size_t>(samples[0]) * baseComponents;
                    for (int32_t c = 0; c < 3; ++c) {
                        const size_t pick = at + (baseComponents == 3 ? c : 0);
                        // An index beyond the lookup table gives black rather than a read outside
                        // it.
                        pixels.push_back(pick < lookup.size() ? lookup[pick] : 0);
                    }
                } else if (components == 3) {
                    // Scales the sample to the full range of 8 bits, so that at 1 bit 1 becomes
                    // 255. At 8 bits the value is unchanged.
                    for (uint32_t sample : samples) pixels.push_back(static_cast<uint8_t>(sample * 255 / maxValue));
                } else {
                    for (int32_t c = 0; c < 3; ++c) pixels.push_back(static_cast<uint8_t>(samples[0] * 255 / maxValue));
                }
            }
        }
        return pixels;
    }
};

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    // Takes the digits in pairs; a single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The capture oracle prints one item a line between "%%ZCAP begin" and "%%ZCAP end".
Captured parseCapture(const std::string& text) {
    Captured captured;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    bool ended = false;
    while (std::getline(in, line)) {
        // Text before this mark is ignored, so anything else the program prints cannot be taken
        // for an item.
        if (line == "%%ZCAP begin") {
            inside = true;
            continue;
        }
        // An end mark counts only after a begin mark. Leaving the loop here also means that just
        // the first image is kept when a file paints several.
        if (line == "%%ZCAP end") {
            ended = inside;
            break;
        }
        if (!inside) continue;
        // Each line is a key followed by its values. Keys that are not listed below are passed
        // over, so the prolog may print more than the tests use.
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "width") words >> captured.width;
        if (key == "height") words >> captured.height;
        if (key == "bpc") words >> captured.bits;
        if (key == "ncomp") words >> captured.components;
        if (key == "family") words >> captured.family;
        if (key == "base") words >> captured.base;
        if (key == "hival") words >> captured.hival;
        if (key == "lookup") {
            std::string hex;
            words >> hex;
            captured.lookup = fromHex(hex);
        }
        if (key == "decode") {
            double value;
            while (words >> value) captured.decode.push_back(value);
        }
        if (key == "filters") {
            std::string name;
            while (words >> name) captured.filters += (captured.filters.empty() ? "" : " ") + name;
        }
        // Only plane 0 is kept, so the samples are expected interleaved in a single data source.
        if (key == "plane") {
            int index = 0;
            std::string hex;
            words >> index >> hex;
            if (index == 0) captured.data = fromHex(hex);
        }
        if (key == "short") captured.problem = "the data ended early: " + line;
    }
    // Put last so that it overrides a message about short data: without the end mark the capture
    // as a whole cannot be relied on. An empty `problem` is what callers take as success.
    if (!ended) captured.problem = "no image captured";
    captured.complete = captured.problem.empty();
    return captured;
}

// The shared capture oracle of the producer tests.
std::string capturePrologPath() { return sourceDir() + "/tests/producers/capture.ps"; }

Captured captureSamples(const std::string& eps) {
    std::string out, err;
    // No display device is opened; the prolog stands before the EPS file so that it is in effect
    // when the file's image operator runs.
    const int status = runGhostscript("-dNODISPLAY '" + capturePrologPath() + "'", eps, out, err);
    Captured captured = parseCapture(out);
    // A failed run is reported even if a complete image was captured first, as the error may come
    // from the part of the program after the image.
    if (status != 0) captured.problem = "Ghostscript failed: " + err;
    return captured;
}

// Ghostscript paints the file with its real operators, to a device that keeps nothing.
void expectPaintsCleanly(const std::string& eps) {
    std::string out, err;
    // The error text is attached to the failure message, because the file that held it is deleted
    // with the temporary directory.
    EXPECT_EQ(runGhostscript("-sDEVICE=nullpage", eps, out, err), 0) << err << out;
    EXPECT_EQ(err, "");
}

// The decode arrays the file must leave at their defaults.
void expectDefaultDecode(const Captured& captured) {
    std::vector<double> want;
    // For an indexed image the default maps samples to entry numbers, so at 4 bits it is 0 to 15.
    // Other spaces have 0 to 1 for each component, which is six numbers for RGB.
    if (captured.family == "Indexed") {
        want = {0, static_cast<double>((1 << captured.bits) - 1)};
    } else {
        for (int32_t c = 0; c < captured.components; ++c) want.insert(want.end(), {0.0, 1.0});
    }
    EXPECT_EQ(captured.decode, want);
}

// ---- reading the written file -----------------------------------------------------------

std::vector<std::string> dscLines(const std::string& file) {
    // Collects the lines of the header up to the end mark, which is not included. Reading starts
    // at the first byte, so a file with a preview has its binary header in the first line.
    std::vector<std::string> lines;
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line) && line != "%%EndComments") lines.push_back(line);
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
    // The whole line must match, so "%%BoundingBox: 0 0 21 8" is not satisfied by a longer line
    // that begins the same.
    for (const std::string& line : lines)
        if (line == want) return true;
    return false;
}

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Runs from the highest byte down: 1E 00 00 00 gives 30. The cast to unsigned keeps a byte of
    // 0x80 or more from being sign-extended over the others.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

std::string modeName(uint32_t flags) {
    const uint32_t level = flags & FLT_SAVE_LEVEL_MASK;
    // Level 0 means the default, which is level 3, so the flags 0 and 3 share one name.
    std::string name = "Level" + std::to_string(level == 0 ? 3 : level);
    if (flags & FLT_SAVE_BINARY) name += "Binary";
    if (flags & FLT_SAVE_TIFF_PREVIEW) name += "Preview";
    return name;
}

// ---- the second module's reader ------------------------------------------------------

// ZREPSX32 as the build made it, loaded once for the whole run; null when the
// build has no such module.
const testing::ModuleLibrary* wideModule() {
#if defined(ZREPS_HAVE_ZREPSX32)
    // A module that fails to load still gives a pointer that is not null, so callers have to ask
    // loaded() as well. Null is kept for builds that do not have the module.
    static const testing::ModuleLibrary module(testing::binaryDir() + "/ZREPSX32.DLL");
    return &module;
#else
    return nullptr;
#endif
}

// Loads `path` through ZREPSX32's fltInfo and fltLoad and returns R, G, B of
// every pixel, top row first. The reader delivers 24-bit RGB, or 8-bit or
// 1-bit indexes into the palette it makes.
std::vector<uint8_t> wideReaderPixels(const std::string& path, int32_t width, int32_t height) {
    // wideModule() is dereferenced without a check, so callers must first make sure that it is not
    // null.
    const testing::FilterEntries entries = wideModule()->entries();
    if (entries.info == nullptr || entries.load == nullptr) {
        ADD_FAILURE() << "ZREPSX32 lacks fltInfo or fltLoad";
        return {};
    }
    const testing::InfoOutcome info = testing::identify(path, entries);
    EXPECT_EQ(info.result, FLT_OK);
    const testing::LoadOutcome loaded = testing::load(path, {}, entries);
    EXPECT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(loaded.rows.size(), static_cast<size_t>(height));
    std::vector<uint8_t> pixels;
    for (const testing::Row& row : loaded.rows) {
        for (int32_t x = 0; x < width; ++x) {
            if (loaded.info.bitsPerPixel == 24) {
                // At 24 bits the reader already delivers R, G, B, unlike the palette below, which
                // is in B, G, R order.
                pixels.insert(pixels.end(), row.bytes.begin() + 3 * x, row.bytes.begin() + 3 * x + 3);
                continue;
            }
            // At 1 bit the pixel is still an index, with the leftmost pixel in the top bit, and is
            // looked up like an 8-bit one.
            const uint32_t index = loaded.info.bitsPerPixel == 1 ? (row.bytes[x >> 3] >> (7 - (x & 7))) & 1
                                                                  : row.bytes[x];
            // An entry has four bytes, so the last of them must lie inside the palette. Index 1
            // needs a palette of at least 8 bytes.
            if (4 * index + 3 >= loaded.palette.size()) {
                ADD_FAILURE() << "index " << index << " beyond the palette of " << loaded.palette.size() / 4;
                return {};
            }
            const uint8_t* entry = loaded.palette.data() + 4 * index;
            pixels.insert(pixels.end(), {entry[2], entry[1], entry[0]});
        }
    }
    return pixels;
}

TEST(StandardEpsWideReader, BuildHasTheModule) {
    // Several tests quietly leave out the reader's check when the module does not load. This test
    // makes that state visible: no module in the build is a skip, one that does not load is a
    // failure.
    if (wideModule() == nullptr) GTEST_SKIP() << "this build has no ZREPSX32";
    EXPECT_TRUE(wideModule()->loaded()) << testing::binaryDir();
}

// ---- round trips through Ghostscript ---------------------------------------------------

struct RoundTripCase {
    const char* name;
    // A function rather than an image, so the pixels are built when the test runs and not for
    // every entry at program start.
    std::function<SourceImage()> make;
};

// Chosen around the points where the output changes: one pixel, one row, one column, widths that
// do not fill a byte at low depths, both row orders, and colour counts at 2, 4, 16, 256 and just
// above.
const RoundTripCase kImages[] = {
    {"Grey7x5", [] { return greyPhoto(7, 5); }},
    {"GreyBottomUp9x4", [] { return greyPhoto(9, 4, true); }},
    {"Grey1x1", [] { return greyPhoto(1, 1); }},
    {"GreyOneRow37", [] { return greyPhoto(37, 1); }},
    {"GreyOneColumn23", [] { return greyPhoto(1, 23); }},
    {"GreyThreeLevels", [] { return greyLevels(11, 6, 3); }},
    {"GreySixteenLevels", [] { return greyLevels(33, 9, 16); }},
    {"Rgb13x7", [] { return rgbPhoto(13, 7); }},
    {"RgbBottomUp5x6", [] { return rgbPhoto(5, 6, true); }},
    {"Rgb1x1", [] { return rgbPhoto(1, 1); }},
    {"RgbOneColumn", [] { return rgbPhoto(1, 17); }},
    {"RgbTwoColours", [] { return rgbColours(19, 5, 2); }},
    {"RgbFourColours", [] { return rgbColours(9, 9, 4); }},
    {"RgbSixteenColours", [] { return rgbColours(21, 3, 16); }},
    {"Rgb256Colours", [] { return rgbColours(40, 8, 256); }},
    {"Rgb257Colours", [] { return rgbColours(40, 8, 257); }},
    {"Palette3Colours", [] { return paletteImage(15, 4, 3); }},
    {"Palette200Colours", [] { return paletteImage(31, 12, 200, true); }},
    {"BlackWhite13x3", [] { return blackWhite(13, 3); }},
    {"BlackWhite1x1", [] { return blackWhite(1, 1); }},
    {"BlackWhiteBottomUp", [] { return blackWhite(17, 9, true); }},
    {"BlackWhiteOneColumn", [] { return blackWhite(1, 12); }},
};
// Level 1, level 2, level 2 binary, level 3, level 3 binary, and binary with a preview. Each must
// give a different modeName, because the name becomes part of the test's name; a plain 3 beside
// the 0 would clash.
const uint32_t kModes[] = {1, 2, 2 | FLT_SAVE_BINARY, 0, 3 | FLT_SAVE_BINARY, FLT_SAVE_BINARY | FLT_SAVE_TIFF_PREVIEW};

// The decode filters each mode's program may build, in name order (the
// oracle lists them in no particular order); level 2 takes one of two.
std::vector<std::vector<std::string>> expectedFilters(uint32_t flags) {
    const uint32_t level = flags & FLT_SAVE_LEVEL_MASK;
    // One acceptable choice, which is an empty list: a level 1 program builds no decode filter at
    // all.
    if (level == 1) return {{}};
    // The outer filter undoes the text encoding or, for binary data, marks where the data ends.
    const std::string outer = (flags & FLT_SAVE_BINARY) ? "SubFileDecode" : "ASCII85Decode";
    std::vector<std::vector<std::string>> choices;
    for (const char* inner : level == 2 ? std::vector<const char*>{"LZWDecode", "RunLengthDecode"}
                                        : std::vector<const char*>{"FlateDecode"}) {
        std::vector<std::string> names = {outer, inner};
        // Sorted so that the lists can be compared directly with sortedWords. For binary level 2
        // the choices are LZWDecode with SubFileDecode, and RunLengthDecode with SubFileDecode.
        std::sort(names.begin(), names.end());
        choices.push_back(names);
    }
    return choices;
}

bool filtersFit(const std::vector<std::string>& got, uint32_t flags) {
    for (const std::vector<std::string>& want : expectedFilters(flags))
        if (got == want) return true;
    return false;
}

// An empty text gives an empty list, which is what matches the level 1 choice.
std::vector<std::string> sortedWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    std::sort(words.begin(), words.end());
    return words;
}

// The parameter is an index into kImages and a set of save flags.
class RoundTrip : public ::testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

// Checks in order of what they need: the save and its clean-up first, then the file's text form,
// then the module's reader, and Ghostscript last, so that a machine without it still runs the
// rest.
TEST_P(RoundTrip, GhostscriptReceivesTheSourcePixels) {
    const RoundTripCase& c = kImages[std::get<0>(GetParam())];
    const uint32_t flags = std::get<1>(GetParam());
    KernelScope kernel;
    TempDir dir;
    const SourceImage image = c.make();
    const std::string path = dir.file("saved.eps");
    const SaveResult saved = saveImage(path, image, flags);
    ASSERT_EQ(saved.result, FLT_OK);
    EXPECT_EQ(saved.record.convertStartCalls, 1);
    EXPECT_EQ(saved.record.convertEndCalls, 1);
    EXPECT_EQ(kernel.leakedAllocations(), 0);
    EXPECT_EQ(kernel.leakedHandles(), 0);

    const std::string file = testing::readFile(path);
    // Binary modes are exempt, as their data may contain any byte.
    if ((flags & FLT_SAVE_BINARY) == 0) {
        // Seven-bit text in lines of at most 255 bytes.
        size_t lineLength = 0;
        for (char byte : file) {
            ASSERT_LT(static_cast<unsigned char>(byte), 0x80);
            // Counts the bytes since the last line feed, without the line feed itself. A binary
            // byte or a missing break in the encoded data stops the test at once.
            lineLength = byte == '\n' ? 0 : lineLength + 1;
            ASSERT_LE(lineLength, 255u);
        }
    }
    // The second module's reader gives the samples back, on every platform.
    if (wideModule() != nullptr) {
        ASSERT_TRUE(wideModule()->loaded());
        EXPECT_EQ(wideReaderPixels(path, image.width, image.height), image.rgbPixels());
    }
    if (!ghostscriptAvailable()) GTEST_SKIP() << "Ghostscript is not available";
    const Captured captured = captureSamples(path);
    ASSERT_EQ(captured.problem, "");
    EXPECT_EQ(captured.width, image.width);
    EXPECT_EQ(captured.height, image.height);
    EXPECT_TRUE(filtersFit(sortedWords(captured.filters), flags)) << captured.filters;
    expectDefaultDecode(captured);
    EXPECT_EQ(captured.rgbPixels(), image.rgbPixels());
    expectPaintsCleanly(path);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindEveryMode, RoundTrip,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kImages)), ::testing::ValuesIn(kModes)),
    [](const ::testing::TestParamInfo<RoundTrip::ParamType>& info) {
        // The test framework wants names that are unique and made of letters, digits and
        // underscores, so new entries in kImages need names of that kind.
        return std::string(kImages[std::get<0>(info.param)].name) + "_" + modeName(std::get<1>(info.param));
    });

// ---- the form chosen for each kind of image ----------------------------------------------

struct FormCase {
    const char* name;
    std::function<SourceImage()> make;
    uint32_t flags;
    // The depth ConvertStart must be asked for. It depends on the source alone; the form below
    // depends on the colours found as well.
    int32_t askedBits;
    const char* form;  // as Ghostscript sees the image: family [base] bits
};

// The cases pin the steps: up to 2 colours take 1 bit, up to 4 take 2, up to 16 take 4. Above
// that, RGB images keep a palette up to 256 colours, while grey goes to plain 8-bit samples, where
// a palette would save nothing. Images of pure black and white need no palette, and level 1 uses
// none at all.
class FormChoice : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormChoice, SmallestFormThatHoldsTheColours) {
    const FormCase& c = GetParam();
    KernelScope kernel;
    TempDir dir;
    const SourceImage image = c.make();
    const std::string path = dir.file("form.eps");
    const SaveResult saved = saveImage(path, image, c.flags);
    ASSERT_EQ(saved.result, FLT_OK);
    EXPECT_EQ(saved.record.askedBits, c.askedBits);
    // The writer has to set the converting flag in the save flags before it calls ConvertStart.
    EXPECT_TRUE(saved.record.convertingFlagSeen);
    if (!ghostscriptAvailable()) GTEST_SKIP() << "Ghostscript is not available";
    const Captured captured = captureSamples(path);
    ASSERT_EQ(captured.problem, "");
    EXPECT_EQ(captured.form(), c.form);
    EXPECT_EQ(captured.rgbPixels(), image.rgbPixels());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormChoice,
    ::testing::Values(
        FormCase{"GreyOneLevel", [] { return greyLevels(9, 4, 1); }, 0, 8, "Indexed DeviceGray 1"},
        FormCase{"GreyOnlyBlackWhite", [] { return makeImage(9, 4, 8, [](int32_t x, int32_t) { return x % 3 ? 0xFFFFFFu : 0u; }); }, 0, 8, "DeviceGray 1"},
        FormCase{"GreyThreeLevels", [] { return greyLevels(9, 4, 3); }, 0, 8, "Indexed DeviceGray 2"},
        FormCase{"GreyFiveLevels", [] { return greyLevels(9, 4, 5); }, 0, 8, "Indexed DeviceGray 4"},
        FormCase{"GreySixteenLevels", [] { return greyLevels(40, 4, 16); }, 0, 8, "Indexed DeviceGray 4"},
        FormCase{"GreySeventeenLevels", [] { return greyLevels(40, 4, 17); }, 0, 8, "DeviceGray 8"},
        FormCase{"RgbTwoColours", [] { return rgbColours(9, 4, 2); }, 0, 24, "Indexed DeviceRGB 1"},
        FormCase{"RgbFiveColours", [] { return rgbColours(9, 4, 5); }, 0, 24, "Indexed DeviceRGB 4"},
        FormCase{"RgbSeventeenColours", [] { return rgbColours(9, 4, 17); }, 0, 24, "Indexed DeviceRGB 8"},
        FormCase{"Rgb256Colours", [] { return rgbColours(32, 8, 256); }, 0, 24, "Indexed DeviceRGB 8"},
        FormCase{"Rgb257Colours", [] { return rgbColours(32, 9, 257); }, 0, 24, "DeviceRGB 8"},
        FormCase{"RgbAllGrey", [] { return makeImage(40, 3, 24, [](int32_t x, int32_t y) { return greyColour(x * 6 + y); }); }, 0, 24, "DeviceGray 8"},
        FormCase{"RgbBlackWhite", [] { return makeImage(9, 4, 24, [](int32_t x, int32_t y) { return (x + y) % 2 ? 0xFFFFFFu : 0u; }); }, 0, 24, "DeviceGray 1"},
        FormCase{"PaletteGreyEntries", [] {
            // The grey bytes serve as indexes. As entry i of the palette is grey level i, the
            // picture stays the same.
            SourceImage image = greyPhoto(30, 3);
            // Having a palette forces the 24-bit request, and the writer must then discover from
            // the rows that all colours are grey.
            for (int32_t i = 0; i < 256; ++i) image.palette.insert(image.palette.end(), 3, static_cast<uint8_t>(i));
            return image;
        }, 0, 24, "DeviceGray 8"},
        FormCase{"PaletteTwoColours", [] { return paletteImage(9, 4, 2); }, 0, 24, "Indexed DeviceRGB 1"},
        FormCase{"BlackWhiteSource", [] { return blackWhite(9, 4); }, 0, 1, "DeviceGray 1"},
        FormCase{"Level1PaletteIsRgb", [] { return paletteImage(9, 4, 2); }, 1, 24, "DeviceRGB 8"},
        FormCase{"Level1FewGreysAreGrey", [] { return greyLevels(9, 4, 3); }, 1, 8, "DeviceGray 8"},
        FormCase{"Level1BlackWhite", [] { return blackWhite(9, 4); }, 1, 1, "DeviceGray 1"},
        FormCase{"Level2Palette", [] { return paletteImage(9, 4, 7); }, 2, 24, "Indexed DeviceRGB 4"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Level 1 strings hold at most 65535 bytes; wider rows are read in parts that
// divide them (a prime width in single bytes).
TEST(StandardEpsLevel1, RowsWiderThanAStringAreReadInParts) {
    struct Case {
        const char* name;
        SourceImage image;
        const char* readSize;
    };
    // A row of 22000 RGB pixels has 66000 bytes, too many for one string, and halves into 33000.
    // 65537 has no divisor but itself and 1, so that row is read one byte at a time.
    const Case cases[] = {
        {"rgb 22000 wide", rgbPhoto(22000, 2), "/ZrRow 33000 string def"},
        {"grey 65537 wide", greyPhoto(65537, 2), "/ZrRow 1 string def"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("wide.eps");
        ASSERT_EQ(saveImage(path, c.image, 1).result, FLT_OK);
        // Checked in the program text too, as the pixels alone would not tell how the row was
        // divided.
        EXPECT_NE(testing::readFile(path).find(c.readSize), std::string::npos);
        if (!ghostscriptAvailable()) continue;
        const Captured captured = captureSamples(path);
        ASSERT_EQ(captured.problem, "");
        EXPECT_EQ(captured.rgbPixels(), c.image.rgbPixels());
        expectPaintsCleanly(path);
    }
}

// Level 2 compresses a sample of the rows both ways and keeps the smaller.
TEST(StandardEpsLevel2, NoiseTakesRunLengthAndPatternsTakeLzw) {
    struct Case {
        const char* name;
        SourceImage image;
        const char* filter;
    };
    // Noise has neither runs nor repeated patterns. The stripes repeat, but apart from black the
    // three bytes of a pixel differ, so there is little for run lengths. In the third image each
    // row starts with 600 equal bytes, which shrink to a few runs beside the noise.
    const Case cases[] = {
        {"noise", rgbPhoto(300, 40), "RunLengthDecode"},
        {"stripes", makeImage(300, 40, 24, [](int32_t x, int32_t y) { return ((x / 3 + y) % 7) * 0x203040u; }),
         "LZWDecode"},
        {"runs beside noise",
         makeImage(300, 40, 24, [](int32_t x, int32_t y) { return x < 200 ? 0x555555u : mix(x * 7 + y * 1001) & 0xFFFFFF; }),
         "RunLengthDecode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("level2.eps");
        ASSERT_EQ(saveImage(path, c.image, 2).result, FLT_OK);
        // The filter's name is looked for in the program text, so this part of the test works
        // without Ghostscript.
        EXPECT_NE(testing::readFile(path).find(std::string("/DataSource ZrData /") + c.filter + " filter"),
                  std::string::npos);
        if (!ghostscriptAvailable()) continue;
        const Captured captured = captureSamples(path);
        ASSERT_EQ(captured.problem, "");
        EXPECT_EQ(captured.rgbPixels(), c.image.rgbPixels());
    }
}

// ---- the file's structure --------------------------------------------------------------------

TEST(StandardEpsStructure, HeaderStatesBoxesLevelDataAndTitle) {
    struct Case {
        uint32_t flags;
        const char* level;
        const char* data;
    };
    // Flags of 0 must be announced as level 3, and level 1 stays 7-bit text even when binary is
    // asked for, since its data is hexadecimal.
    for (const Case& c : {Case{0, "3", "Clean7Bit"}, Case{FLT_SAVE_BINARY, "3", "Binary"}, Case{2, "2", "Clean7Bit"},
                          Case{2 | FLT_SAVE_BINARY, "2", "Binary"}, Case{1 | FLT_SAVE_BINARY, "1", "Clean7Bit"}}) {
        SCOPED_TRACE(modeName(c.flags));
        KernelScope kernel;
        TempDir dir;
        // The name has a space and parentheses on purpose; the space survives in the title, the
        // parentheses do not.
        const std::string path = dir.file("Photo (1).eps");
        ASSERT_EQ(saveImage(path, rgbPhoto(21, 8), c.flags).result, FLT_OK);
        const std::vector<std::string> lines = dscLines(testing::readFile(path));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "%!PS-Adobe-3.0 EPSF-3.0");
        // The image is laid out at one point per pixel, so 21 by 8 pixels give these corners.
        EXPECT_TRUE(hasLine(lines, "%%BoundingBox: 0 0 21 8"));
        EXPECT_TRUE(hasLine(lines, "%%HiResBoundingBox: 0 0 21 8"));
        EXPECT_TRUE(hasLine(lines, std::string("%%LanguageLevel: ") + c.level));
        EXPECT_TRUE(hasLine(lines, std::string("%%DocumentData: ") + c.data));
        EXPECT_TRUE(hasLine(lines, "%%Creator: ZREPSX32"));
        // The base name only, with DSC's string delimiters replaced.
        EXPECT_TRUE(hasLine(lines, "%%Title: Photo _1_.eps"));
        // A date in the header would make two saves of the same image differ, which
        // SameImageGivesTheSameBytes forbids.
        for (const std::string& line : lines) EXPECT_EQ(line.find("CreationDate"), std::string::npos);
    }
}

TEST(StandardEpsStructure, SameImageGivesTheSameBytes) {
    KernelScope kernel;
    // Two directories instead of two file names: the title repeats the file's name, so different
    // names would give different bytes.
    TempDir one;
    TempDir two;
    for (uint32_t flags : {0u, FLT_SAVE_BINARY | FLT_SAVE_TIFF_PREVIEW, 2u, 1u}) {
        SCOPED_TRACE(modeName(flags));
        const SourceImage image = rgbPhoto(50, 20);
        ASSERT_EQ(saveImage(one.file("same.eps"), image, flags).result, FLT_OK);
        ASSERT_EQ(saveImage(two.file("same.eps"), image, flags).result, FLT_OK);
        EXPECT_EQ(testing::readFile(one.file("same.eps")), testing::readFile(two.file("same.eps")));
    }
}

#if defined(__linux__)
// The Flate data is compressed on as many threads as the process may run on
// (up to four); the file is the same when it may run on one processor only.
TEST(StandardEpsStructure, SameBytesOnOneProcessorAsOnAll) {
    const SourceImage image = makeImage(1200, 900, 24, [](int32_t x, int32_t y) {
        // A little noise of 0 to 3 on smooth slopes. The largest samples are 242, 224 and 236, so
        // none overflows into its neighbour.
        const uint32_t grain = mix(static_cast<uint32_t>(x * 31 + y * 17)) & 3;
        return static_cast<uint32_t>((x / 5 + grain) << 16 | ((y / 4) & 0xFF) << 8 | (((x + y) / 9 + grain) & 0xFF));
    });
    cpu_set_t all;
    // The full set is kept so that it can be put back after the save on one processor.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            // The processor must come from the set the process may already use; in a container,
            // processor 0 need not be in it.
            CPU_SET(cpu, &one);
            break;
        }
    for (uint32_t flags : {0u, FLT_SAVE_BINARY}) {
        SCOPED_TRACE(modeName(flags));
        KernelScope kernel;
        TempDir onAll;
        TempDir onOne;  // the same name, as the title is the file's name
        ASSERT_EQ(saveImage(onAll.file("same.eps"), image, flags).result, FLT_OK);
        // Process id 0 stands for the calling thread, and threads it starts later inherit the
        // setting, so any that the writer creates are confined as well.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        const SaveResult alone = saveImage(onOne.file("same.eps"), image, flags);
        // Restored before the result is checked. An assertion that fails leaves the test at once,
        // and the rest of the run would then stay on one processor.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        ASSERT_EQ(alone.result, FLT_OK);
        EXPECT_EQ(kernel.leakedAllocations(), 0);
        const std::string file = testing::readFile(onAll.file("same.eps"));
        // Compared inside EXPECT_TRUE so that a difference does not print both files, which are
        // large; the pixel comparison further down does the same.
        EXPECT_TRUE(file == testing::readFile(onOne.file("same.eps")));
        // Makes sure that the image really went through the predictor, so that the comparison
        // covers that step along with the compression.
        EXPECT_NE(file.find("/Predictor 15"), std::string::npos);
        if (wideModule() != nullptr && wideModule()->loaded()) {
            EXPECT_TRUE(wideReaderPixels(onAll.file("same.eps"), image.width, image.height) == image.rgbPixels());
        }
    }
}
#endif

TEST(StandardEpsStructure, BinaryDataIsCountedExactly) {
    for (uint32_t flags : {FLT_SAVE_BINARY, 2u | FLT_SAVE_BINARY}) {
        SCOPED_TRACE(modeName(flags));
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("binary.eps");
        ASSERT_EQ(saveImage(path, rgbPhoto(64, 40), flags).result, FLT_OK);
        const std::string file = testing::readFile(path);
        const std::string begin = "%%BeginData: ";
        const size_t at = file.find(begin);
        ASSERT_NE(at, std::string::npos);
        const size_t lineEnd = file.find('\n', at);
        // The search starts at the first digit of the count, so the space it finds is the one
        // after the number.
        EXPECT_EQ(file.substr(file.find(' ', at + begin.size()), lineEnd - file.find(' ', at + begin.size())),
                  " Binary Bytes");
        const long long count = std::atoll(file.c_str() + at + begin.size());
        // The counted bytes run from the next line to the line feed before %%EndData.
        const size_t end = file.find("\n%%EndData\n", lineEnd);
        ASSERT_NE(end, std::string::npos);
        // lineEnd + 1 is the first counted byte and `end` the line feed that is not counted, so
        // their difference is the exact length.
        EXPECT_EQ(count, static_cast<long long>(end - (lineEnd + 1)));
        // The program's SubFileDecode count is the data without the word that paints it.
        const size_t subFile = file.find("/ZrData currentfile ");
        ASSERT_NE(subFile, std::string::npos);
        // 20 is the length of the text searched for, which puts the number right behind it. The
        // painting word and its line feed make up 8 of the counted bytes.
        EXPECT_EQ(std::atoll(file.c_str() + subFile + 20), count - static_cast<long long>(std::strlen("ZrImage\n")));
    }
}

// ---- the conversion calls -------------------------------------------------------------------

TEST(StandardEpsConversion, AsksForTheDepthTheSourceNeeds) {
    struct Case {
        const char* name;
        SourceImage image;
        int32_t declaredBits;
        int32_t askedBits;
    };
    // The declared depth need not be the stored one: the 32-bit case holds 24-bit pixels and the
    // 4-bit case 8-bit ones. What is tested is the decision, which rests on the declared depth and
    // the palette.
    const Case cases[] = {
        {"24-bit", rgbPhoto(4, 3), 24, 24},
        {"32-bit", rgbPhoto(4, 3), 32, 24},
        {"8-bit grey", greyPhoto(4, 3), 8, 8},
        {"8-bit palette", paletteImage(4, 3, 5), 8, 24},
        {"4-bit grey", greyLevels(4, 3, 16), 4, 8},
        {"1-bit", blackWhite(4, 3), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        const SaveResult saved = saveImage(dir.file("depth.eps"), c.image, 0, {}, c.declaredBits);
        EXPECT_EQ(saved.result, FLT_OK);
        EXPECT_EQ(saved.record.askedBits, c.askedBits);
        EXPECT_EQ(saved.record.convertEndCalls, 1);
    }
}

TEST(StandardEpsConversion, UnknownDepthIsRefusedBeforeConverting) {
    for (int32_t bits : {2, 3, 16, 48}) {
        KernelScope kernel;
        TempDir dir;
        // The image itself is valid, so the refusal can only come from the declared depth.
        const SaveResult saved = saveImage(dir.file("depth.eps"), greyPhoto(4, 3), 0, {}, bits);
        EXPECT_EQ(saved.result, FLT_ERR_BPP) << bits;
        // The depth is checked before anything is started, so there is no conversion to end and no
        // file to leave behind.
        EXPECT_EQ(saved.record.convertStartCalls, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("depth.eps")));
    }
}

TEST(StandardEpsConversion, EveryConversionFailureEndsItOnceAndLeavesNothingOpen) {
    struct Case {
        const char* name;
        HostScript script;
        int32_t want;
        bool fileMade;
    };
    HostScript startRefused;
    startRefused.convertStartResult = FLT_ERR_MEMORY;
    HostScript startZero;
    // A result of 0 is not FLT_OK. The writer must treat it as a failure and pass it on unchanged.
    startZero.convertStartResult = 0;
    HostScript noConverted;
    noConverted.leaveConvertedNull = true;
    HostScript noRowBuffer;
    noRowBuffer.leaveRowBufferNull = true;
    HostScript censusRowFails;
    // The very first row fails, while the colours are still being counted and before the file
    // exists.
    censusRowFails.failRowCall = 0;
    HostScript writtenRowFails;
    // Calls 0 to 11 belong to the count, so call 14 falls in the writing pass, after some rows
    // have already been delivered.
    writtenRowFails.failRowCall = 14;  // the census reads the 12 rows of the image first
    writtenRowFails.failRowResult = FLT_ERR_FORMAT;
    HostScript rowsChange;
    rowsChange.alterFromCall = 12;  // the rows written differ from the rows counted
    const Case cases[] = {
        {"rows change between the passes", rowsChange, FLT_ERR_FORMAT, true},
        {"start refused", startRefused, FLT_ERR_MEMORY, false},
        {"start answers 0", startZero, 0, false},
        {"no converted bitmap", noConverted, FLT_ERR_FORMAT, false},
        {"no row buffer", noRowBuffer, FLT_ERR_FORMAT, false},
        {"census row fails", censusRowFails, FLT_ERR_READ, false},
        {"written row fails", writtenRowFails, FLT_ERR_FORMAT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("failed.eps");
        const SaveResult saved = saveImage(path, rgbColours(10, 12, 40), 0, c.script);
        EXPECT_EQ(saved.result, c.want);
        EXPECT_EQ(saved.record.convertStartCalls, 1);
        // ConvertEnd is due even when ConvertStart refused or gave back a null pointer, so the
        // expectation is the same for every case.
        EXPECT_EQ(saved.record.convertEndCalls, 1);
        // A failure in the writing pass leaves the file that was begun; earlier failures must not
        // create one.
        EXPECT_EQ(std::filesystem::exists(path), c.fileMade);
        EXPECT_EQ(kernel.leakedAllocations(), 0);
        EXPECT_EQ(kernel.leakedHandles(), 0);
    }
}

TEST(StandardEpsConversion, BadRequestsAreRefused) {
    KernelScope kernel;
    EXPECT_EQ(saveStandardEps(nullptr), FLT_ERR_FORMAT);
    TempDir dir;
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 2}}) {
        // Built as a valid image and then given the bad size, because makeImage could not allocate
        // rows for a negative one. The single stored pixel is never read, as the request is
        // refused first.
        SourceImage image = greyPhoto(1, 1);
        image.width = width;
        image.height = height;
        const SaveResult saved = saveImage(dir.file("bad.eps"), image, 0);
        EXPECT_EQ(saved.result, FLT_ERR_FORMAT);
        EXPECT_EQ(saved.record.convertStartCalls, 0);
    }
}

// The shared test host converts its grey images to every depth the writer asks for.
int32_t FLT_CALL saveThroughWriter(SaveRequest* request) { return saveStandardEps(request); }

TEST(StandardEpsConversion, SharedTestHostHonoursEveryDepth) {
    struct Case {
        int32_t declaredBits;
        int32_t wantBits;  // of the image Ghostscript receives
    };
    // The image at 24 bits is still grey in every pixel, so the writer is expected to reduce it to
    // 8-bit samples.
    for (const Case& c : {Case{8, 8}, Case{24, 8}, Case{1, 1}}) {
        SCOPED_TRACE(c.declaredBits);
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("host.eps");
        const testing::GreyImage grey = testing::makeGreyImage(45, 7, 3);
        testing::SaveOptions options;
        options.bitsPerPixel = c.declaredBits;
        testing::FilterEntries entries;
        // Just the save entry is filled in; it leads straight to the writer, without a loaded
        // module.
        entries.save = &saveThroughWriter;
        const testing::SaveOutcome outcome = testing::save(path, grey, options, entries);
        ASSERT_EQ(outcome.result, FLT_OK);
        EXPECT_EQ(outcome.convertEndCalls, 1);
        if (!ghostscriptAvailable()) continue;
        const Captured captured = captureSamples(path);
        ASSERT_EQ(captured.problem, "");
        EXPECT_EQ(captured.bits, c.wantBits);
        std::vector<uint8_t> want;
        for (uint8_t level : grey.pixels) {
            // At 1 bit the shared host turns levels of 128 and more into white, so the expected
            // pixels are reduced in the same way.
            const uint8_t shown = c.declaredBits == 1 ? (level >= 128 ? 255 : 0) : level;
            want.insert(want.end(), 3, shown);
        }
        EXPECT_EQ(captured.rgbPixels(), want);
    }
}

// ---- kernel failures -------------------------------------------------------------------------

// Fails allocation 1, 2, ... until the save no longer reaches the fault.
TEST(StandardEpsFaults, EveryFailedAllocationIsAMemoryError) {
    for (uint32_t flags : {0u, 2u, 1u, FLT_SAVE_BINARY | FLT_SAVE_TIFF_PREVIEW}) {
        SCOPED_TRACE(modeName(flags));
        // An image without a palette, so saveImage does not call zrMakePalette while the fault is
        // armed.
        const SourceImage image = rgbColours(30, 10, 7);
        // The loop has no end condition of its own: it stops when a save succeeds, which means
        // that fewer than n allocations were made.
        for (int32_t n = 1;; ++n) {
            KernelScope kernel;
            TempDir dir;
            zrTestFailAllocation(n);
            const SaveResult saved = saveImage(dir.file("memory.eps"), image, flags);
            // Switched off right after the save, so that nothing in the checks or in the next test
            // can meet the fault.
            zrTestFailAllocation(0);
            // Compared with each other and not with 1, because an allocation may fail before the
            // conversion has started.
            EXPECT_EQ(saved.record.convertEndCalls, saved.record.convertStartCalls);
            EXPECT_EQ(kernel.leakedAllocations(), 0);
            EXPECT_EQ(kernel.leakedHandles(), 0);
            if (saved.result == FLT_OK) break;
            EXPECT_EQ(saved.result, FLT_ERR_MEMORY) << "allocation " << n;
            // Keeps the loop from running for ever if saves go on failing; it also limits a
            // successful save to fewer than 100 allocations.
            ASSERT_LT(n, 100);
        }
    }
}

TEST(StandardEpsFaults, EveryShortWriteIsAWriteError) {
    for (uint32_t flags : {0u, FLT_SAVE_BINARY | FLT_SAVE_TIFF_PREVIEW, 2u | FLT_SAVE_BINARY}) {
        SCOPED_TRACE(modeName(flags));
        // Large enough that the data takes several of the output's writes.
        const SourceImage image = rgbPhoto(200, 200);
        for (int32_t n = 1;; ++n) {
            KernelScope kernel;
            TempDir dir;
            zrTestShortWrite(n, 7);
            const SaveResult saved = saveImage(dir.file("short.eps"), image, flags);
            // Read before the fault is reset below. It tells whether the n-th write was reached at
            // all.
            const int32_t writes = zrTestWriteCalls();
            zrTestShortWrite(0, 0);
            EXPECT_EQ(saved.record.convertEndCalls, 1);
            EXPECT_EQ(kernel.leakedAllocations(), 0);
            EXPECT_EQ(kernel.leakedHandles(), 0);
            // The save made fewer than n writes, so the fault did not strike and the save must
            // have succeeded. For every smaller n it must have failed, whichever part of the file
            // the write belonged to.
            if (n > writes) {
                EXPECT_EQ(saved.result, FLT_OK);
                break;
            }
            EXPECT_EQ(saved.result, FLT_ERR_WRITE) << "write " << n;
        }
    }
}

// Level 3 predicts samples only where that deflates smaller, judged on a
// sample of the rows: smooth pictures are predicted, noise of 7 bits (whose
// differences take all 8) is not; either way the pixels come back exactly.
TEST(StandardEpsLevel3, PredictsOnlyWhatDeflatesSmaller) {
    struct Case {
        const char* name;
        SourceImage image;
        bool predicted;
    };
    const Case cases[] = {
        {"smooth", makeImage(600, 400, 24, [](int32_t x, int32_t y) { return static_cast<uint32_t>((x / 3) << 16 | (y / 2) << 8 | ((x + y) / 4)); }), true},
        {"noise of 7 bits", makeImage(600, 400, 24, [](int32_t x, int32_t y) { return mix(static_cast<uint32_t>(x * 7919 + y * 104729)) & 0x7F7F7F; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelScope kernel;
        TempDir dir;
        const std::string path = dir.file("out.eps");
        ASSERT_EQ(saveImage(path, c.image, 0).result, FLT_OK);
        const std::string file = testing::readFile(path);
        // Tested in both directions: the predictor must be present for the smooth image and absent
        // for the noise.
        EXPECT_EQ(file.find("/Predictor 15") != std::string::npos, c.predicted);
        EXPECT_NE(file.find("/FlateDecode filter"), std::string::npos);
        if (wideModule() != nullptr && wideModule()->loaded()) {
            EXPECT_TRUE(wideReaderPixels(path, c.image.width, c.image.height) == c.image.rgbPixels());
        }
    }
}

TEST(StandardEpsFaults, FullDiskIsAWriteError) {
#if defined(_WIN32)
    GTEST_SKIP() << "no full device under Wine";
#else
    // This device can be opened for writing, but every write to it reports that no space is left,
    // so the failure comes after the file was created successfully.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    KernelScope kernel;
    // Noise that hardly compresses, so there is plenty of data to write.
    const SaveResult saved = saveImage("/dev/full", rgbPhoto(300, 300), 0);
    EXPECT_EQ(saved.result, FLT_ERR_WRITE);
    EXPECT_EQ(saved.record.convertEndCalls, 1);
    EXPECT_EQ(kernel.leakedHandles(), 0);
    EXPECT_EQ(kernel.leakedAllocations(), 0);
#endif
}

TEST(StandardEpsFaults, FileThatCannotBeCreatedIsACreateError) {
    KernelScope kernel;
    TempDir dir;
    // The folder is missing, so creating the file fails while the image and the request are in
    // order.
    const SaveResult saved = saveImage(dir.file("no-such-folder/x.eps"), greyPhoto(4, 4), 0);
    EXPECT_EQ(saved.result, FLT_ERR_CREATE);
    // The colours are counted before the file is created, so the conversion is already under way
    // and has to be ended.
    EXPECT_EQ(saved.record.convertEndCalls, 1);
    EXPECT_EQ(kernel.leakedAllocations(), 0);
}

// Memory is fixed by the row, not the image: a tall image takes no more than a short one.
TEST(StandardEpsFaults, MemoryDoesNotGrowWithTheImage) {
    int32_t peaks[2] = {0, 0};
    // Both images are 300 pixels wide, so any difference in the peak comes from the height alone.
    const int32_t heights[2] = {20, 2000};
    for (int i = 0; i < 2; ++i) {
        // Each save gets its own kernel scope, so that the second peak is measured apart from the
        // first.
        KernelScope kernel;
        TempDir dir;
        ASSERT_EQ(saveImage(dir.file("tall.eps"), rgbPhoto(300, heights[i]), 0).result, FLT_OK);
        peaks[i] = zrTestPeakAllocatedBytes();
    }
    // Exactly equal, not merely close: even a small amount kept for each row would show over 1980
    // extra rows.
    EXPECT_EQ(peaks[0], peaks[1]);
}

// ---- the TIFF preview ---------------------------------------------------------------------------

TEST(StandardEpsPreview, DosHeaderPointsAtThePostScriptAndTheTiff) {
    KernelScope kernel;
    TempDir dir;
    const std::string path = dir.file("preview.eps");
    ASSERT_EQ(saveImage(path, rgbPhoto(40, 30), FLT_SAVE_TIFF_PREVIEW).result, FLT_OK);
    const std::string file = testing::readFile(path);
    // Stops the test before the fixed offsets below are read from a file too short to hold the
    // 30-byte header.
    ASSERT_GT(file.size(), 30u);
    EXPECT_EQ(file.substr(0, 4), "\xC5\xD0\xD3\xC6");
    // The header gives an offset and a length for each section, both counted from the start of the
    // whole file.
    const uint32_t psOffset = littleEndian32(file, 4), psLength = littleEndian32(file, 8);
    const uint32_t tiffOffset = littleEndian32(file, 20), tiffLength = littleEndian32(file, 24);
    EXPECT_EQ(psOffset, 30u);
    // The next two fields are for a Windows metafile preview, which the writer does not make, so
    // they must be zero.
    EXPECT_EQ(littleEndian32(file, 12), 0u);
    EXPECT_EQ(littleEndian32(file, 16), 0u);
    // Both bytes at 0xFF state that the header carries no checksum.
    EXPECT_EQ(static_cast<uint8_t>(file[28]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(file[29]), 0xFF);
    // The TIFF follows the PostScript without a gap, and the next check shows that nothing follows
    // the TIFF.
    EXPECT_EQ(tiffOffset, psOffset + psLength);
    EXPECT_EQ(tiffOffset + tiffLength, file.size());
    EXPECT_EQ(file.substr(psOffset, 23), "%!PS-Adobe-3.0 EPSF-3.0");
    // The length is given because the text contains a zero byte, at which a plain string literal
    // would be cut off.
    EXPECT_EQ(file.substr(tiffOffset, 4), std::string("II*\0", 4));
    const std::string postscript = file.substr(psOffset, psLength);
    EXPECT_EQ(postscript.substr(postscript.size() - 6), "%%EOF\n");
}

// What the preview of an image should hold: each preview pixel the rounded mean
// of the source pixels that fall in it.
[[maybe_unused]] std::vector<uint8_t> expectedPreview(const SourceImage& image, int32_t previewWidth, int32_t previewHeight,
                                     int32_t channels) {
    // Wide sums hold any number of source pixels in one cell without overflow.
    std::vector<uint64_t> sums(static_cast<size_t>(previewWidth) * previewHeight * channels, 0);
    std::vector<uint64_t> counts(static_cast<size_t>(previewWidth) * previewHeight, 0);
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            uint8_t rgb[3];
            image.rgbAt(x, y, rgb);
            // A source pixel goes to the cell its scaled position falls in: from 1100 columns to
            // 512, x = 2 gives 1024 / 1100 = 0 and x = 3 gives 1. The preview must not be larger
            // than the image, or some cells would receive no pixel and the division below would be
            // by zero.
            const size_t cell = static_cast<size_t>(int64_t{y} * previewHeight / image.height) * previewWidth +
                                static_cast<size_t>(int64_t{x} * previewWidth / image.width);
            // With one channel only the red value is summed, which is enough because the sources
            // used that way are grey.
            for (int32_t c = 0; c < channels; ++c) sums[cell * channels + c] += rgb[c];
            ++counts[cell];
        }
    }
    std::vector<uint8_t> pixels(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) {
        // Adding half the count rounds to the nearest value: a sum of 5 over 2 pixels gives (5 +
        // 1) / 2 = 3.
        const uint64_t count = counts[i / channels];
        pixels[i] = static_cast<uint8_t>((sums[i] + count / 2) / count);
    }
    return pixels;
}

struct PreviewCase {
    const char* name;
    std::function<SourceImage()> make;
    // The longer side is limited to 512 and the other is scaled and rounded: 30 by 700 gives 30 *
    // 512 / 700 = 21.9, so 22. Smaller images keep their size.
    int32_t previewWidth, previewHeight, channels;
    int32_t compression;  // TIFF's code: 1 none, 32773 PackBits
};

// The value of a SHORT entry of the first directory of a little-endian TIFF.
[[maybe_unused]] uint32_t tiffShortTag(const std::string& tiff, uint32_t tag) {
    // Bytes 4 to 7 hold the directory's offset, counted from the start of the TIFF. The string
    // must therefore begin at the TIFF section and not at the start of the EPS file.
    const uint32_t directory = littleEndian32(tiff, 4);
    const uint32_t entries = static_cast<uint8_t>(tiff[directory]) | static_cast<uint8_t>(tiff[directory + 1]) << 8;
    for (uint32_t i = 0; i < entries; ++i) {
        // The entries follow the two-byte count and have 12 bytes each.
        const size_t at = directory + 2 + 12 * i;
        const uint32_t found = static_cast<uint8_t>(tiff[at]) | static_cast<uint8_t>(tiff[at + 1]) << 8;
        // A value of this type sits in the first two bytes of the entry's last field, which starts
        // at byte 8.
        if (found == tag) return static_cast<uint8_t>(tiff[at + 8]) | static_cast<uint8_t>(tiff[at + 9]) << 8;
    }
    // Also the answer when the tag is absent; 0 is not one of the compression codes the cases
    // expect.
    return 0;
}

// The parameter carries the expected size, channels and compression, so the limit on the preview's
// size is tested by numbers and not by repeating the writer's formula.
class PreviewReadBack : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewReadBack, ZrepsfAndItsTiffSiblingReadThePreview) {
#if !defined(ZREPS_HAVE_ZREPSF32) || !defined(ZREPS_HAVE_ZRTIFF32)
    GTEST_SKIP() << "this build has no ZREPSF32 with a ZRTIFF32 beside it";
#else
    const PreviewCase& c = GetParam();
    KernelScope kernel;
    TempDir dir;
    const SourceImage image = c.make();
    const std::string path = dir.file("preview.eps");
    ASSERT_EQ(saveImage(path, image, FLT_SAVE_TIFF_PREVIEW | FLT_SAVE_BINARY).result, FLT_OK);
    const std::string file = testing::readFile(path);
    // Tag 259 is the compression. The substring starts at the TIFF section, whose own offsets
    // count from there.
    EXPECT_EQ(tiffShortTag(file.substr(littleEndian32(file, 20)), 259), static_cast<uint32_t>(c.compression));

    testing::ModuleLibrary module(testing::binaryDir() + "/ZREPSF32.DLL");
    ASSERT_TRUE(module.loaded());
    const testing::FilterEntries entries = module.entries();
    const testing::InfoOutcome info = testing::identify(path, entries);
    ASSERT_EQ(info.result, FLT_OK);
    EXPECT_EQ(info.info.format, FMT_EPS_TIFF_PREVIEW);
    EXPECT_EQ(info.info.width, c.previewWidth);
    EXPECT_EQ(info.info.height, c.previewHeight);
    testing::LoadOptions options;
    // Rows without padding, so that they can be joined and compared directly with expectedPreview.
    options.rowBytes = c.previewWidth * c.channels;
    const testing::LoadOutcome loaded = testing::load(path, options, entries);
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(c.previewHeight));
    std::vector<uint8_t> pixels;
    for (const testing::Row& row : loaded.rows) {
        if (c.channels == 1 && !loaded.palette.empty()) {
            // Grey arrives as indexes into a grey palette.
            for (uint8_t index : row.bytes) pixels.push_back(loaded.palette[4 * index + 2]);
        } else {
            pixels.insert(pixels.end(), row.bytes.begin(), row.bytes.end());
        }
    }
    // The expected pixels are computed from the source image alone, so this checks the writer's
    // scaling together with the module's reading.
    EXPECT_EQ(pixels, expectedPreview(image, c.previewWidth, c.previewHeight, c.channels));
    if (ghostscriptAvailable()) {
        // The PostScript section is untouched by the preview.
        const Captured captured = captureSamples(path);
        ASSERT_EQ(captured.problem, "");
        EXPECT_EQ(captured.rgbPixels(), image.rgbPixels());
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Previews, PreviewReadBack,
    ::testing::Values(PreviewCase{"SmallGreyAsItIs", [] { return greyPhoto(37, 20); }, 37, 20, 1, 1},
                      PreviewCase{"WideGreyShrunk", [] { return greyPhoto(1100, 9, true); }, 512, 4, 1, 1},
                      PreviewCase{"TallRgbShrunk", [] { return rgbPhoto(30, 700); }, 22, 512, 3, 1},
                      PreviewCase{"PaletteInColour", [] { return paletteImage(21, 5, 6); }, 21, 5, 3, 1},
                      PreviewCase{"BlackWhiteInGrey", [] { return blackWhite(600, 600); }, 512, 512, 1, 32773},
                      PreviewCase{"FlatBandsPacked", [] {
                          // A flat colour on the left; on the right, white above row 40 and noise
                          // below it. PackBits must still be chosen although part of the image
                          // does not pack.
                          return makeImage(700, 90, 24, [](int32_t x, int32_t y) { return x < 300 ? 0x204060u : (y < 40 ? 0xFFFFFFu : mix(x + y) & 0xFFFFFF); });
                      }, 512, 66, 3, 32773}),
    [](const ::testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zreps::wide
