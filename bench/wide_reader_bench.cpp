// Measures ZREPSX32's load against references in the same run: ZREPSF32 on a
// hexadecimal raster file of its own shape (the same file for both), and
// zlib's inflate on the Flate data of a binary and of an ASCII85 file. Prints
// the times and the ratios (ZREPSX32 time / reference time); lower is better.
//
//   wide_reader_bench [side]     side of the square grey image, default 4096
#include "bench/bench_loads.h"
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"
#include "zrepsx32/reader/wide_file.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zreps::bench::Clock;
using zreps::bench::secondsSince;
using zreps::bench::loadSummingRows;
using zreps::bench::sumBytes;

constexpr int kRepeats = 5;
// Size of both the input and the output buffer of the zlib reference.
constexpr int32_t kBlockSize = 64 * 1024;

// Opens the file, identifies it through a request on the handle, and closes the handle whether or
// not identification succeeds. It has the shape loadSummingRows takes, so both modules are timed
// through the same loop.
int32_t FLT_CALL identifyWideByName(const char* fileName, FileInfo* info) {
    const int32_t handle = zrOpen(fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = info;
    const int32_t result = zreps::wide::identifyWideFile(&request);
    zrClose(handle);
    return result;
}


// Returns the fastest of kRepeats runs; sums stored by the callable come from the last one.
template <typename Run>
double bestOf(Run&& run) {
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const Clock::time_point start = Clock::now();
        run();
        best = std::min(best, secondsSince(start));
    }
    return best;
}

// zlib's inflate over the file's Flate data, read in blocks as a reader would,
// inflated into one window-sized buffer and summed.
uint64_t inflateReference(const std::string& path, size_t dataOffset, size_t dataLength) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::fseek(file, static_cast<long>(dataOffset), SEEK_SET) != 0) return 0;
    std::vector<uint8_t> in(kBlockSize), out(kBlockSize);
    z_stream stream;
    // Zeroed allocator fields make zlib use its own allocation functions, and inflateInit also
    // looks at the input fields, so this must come before it.
    std::memset(&stream, 0, sizeof stream);
    inflateInit(&stream);
    uint64_t sum = 0;
    size_t left = dataLength;
    int status = Z_OK;
    while (status != Z_STREAM_END && left > 0) {
        // left keeps the read inside the Flate data, so the PostScript after it is not fed to
        // zlib.
        const size_t got = std::fread(in.data(), 1, std::min(left, in.size()), file);
        if (got == 0) break;
        left -= got;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(got);
        // One input block can inflate to many output buffers. Each pass offers the whole buffer
        // again and sums only the part that was filled, out.size() - avail_out.
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) break;
            sum += sumBytes(out.data(), out.size() - stream.avail_out);
        }
        // The break above leaves only the inner loop, so the error is tested again here. The
        // partial sum then fails the comparison in main.
        if (status != Z_OK && status != Z_STREAM_END) break;
    }
    inflateEnd(&stream);
    std::fclose(file);
    return sum;
}

// A photograph-like grey image: smooth gradients with some noise, so that Flate
// compresses it about as much as a real one.
std::vector<uint8_t> photoLikeImage(int32_t side) {
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * side);
    uint32_t state = 12345;
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            // A fixed seed and a linear congruential step give the same picture, and so the same
            // compressed size, on every run with the same side.
            state = state * 1664525u + 1013904223u;
            // The gradient wraps at 256. With side 4096 the last pixel gives 254 + 127 = 381,
            // which becomes 125.
            const int32_t base = (x * 255 / side + y * 128 / side) & 0xFF;
            // The top three bits add noise of 0 to 7, and the cast wraps again: 255 + 7 is stored
            // as 6.
            pixels[static_cast<size_t>(y) * side + x] = static_cast<uint8_t>(base + static_cast<int32_t>(state >> 29));
        }
    return pixels;
}

// Turns every four bytes into five base-85 digits, most significant first. "Man " is 0x4D616E20
// and becomes "9jqo^".
std::string ascii85(const std::string& bytes) {
    std::string out;
    int32_t onLine = 0;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        const size_t count = std::min<size_t>(4, bytes.size() - at);
        uint32_t word = 0;
        // A short last group is filled up with zero bytes on the right.
        for (size_t i = 0; i < 4; ++i) word = word << 8 | (i < count ? static_cast<uint8_t>(bytes[at + i]) : 0);
        // The short form 'z' stands for four real zero bytes only; a shorter group of zeros must
        // be written out, or the decoder would produce too many bytes.
        if (word == 0 && count == 4) {
            out += 'z';
        } else {
            char group[5];
            // Division yields the lowest digit first, so the group is filled from its end. Digits
            // 0 to 84 map to '!' to 'u'.
            for (int i = 4; i >= 0; --i) {
                group[i] = static_cast<char>('!' + word % 85);
                word /= 85;
            }
            // A group of n bytes keeps n + 1 characters, from which the decoder can tell how many
            // bytes were real.
            out.append(group, count + 1);
        }
        // Counts groups, not characters, so a line has at most 250 characters and fewer where 'z'
        // occurs.
        if (++onLine == 50) {
            out += '\n';
            onLine = 0;
        }
    }
    return out + "~>";
}

// dataLength counts the compressed bytes before any ASCII85 encoding, so offset and length
// describe a readable Flate stream only in a binary file.
struct FlateFile {
    std::string path;
    size_t dataOffset = 0;
    size_t dataLength = 0;
};

FlateFile writeFlateFile(const std::string& path, const std::vector<uint8_t>& pixels, int32_t side, bool inAscii85) {
    // compressBound gives the worst case; compress2 then replaces it with the real length, to
    // which the string is cut.
    uLongf compressedLength = compressBound(static_cast<uLong>(pixels.size()));
    std::string compressed(compressedLength, '\0');
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressedLength, pixels.data(),
              static_cast<uLong>(pixels.size()), 6);
    compressed.resize(compressedLength);
    const std::string size = std::to_string(side);
    // The negative height in ImageMatrix places the first row at the top, and the data begins
    // right after the line break that follows "image".
    std::string header = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + size + " " + size +
                         "\n/DeviceGray setcolorspace\n<< /ImageType 1 /Width " + size + " /Height " + size +
                         " /BitsPerComponent 8 /Decode [0 1]\n/ImageMatrix [" + size + " 0 0 -" + size + " 0 " +
                         size + "]\n/DataSource currentfile" + (inAscii85 ? " /ASCII85Decode filter" : "") +
                         " /FlateDecode filter >> image\n";
    FlateFile file;
    file.path = path;
    file.dataOffset = header.size();
    file.dataLength = compressed.size();
    zreps::testing::writeFile(path, header + (inAscii85 ? ascii85(compressed) : compressed) + "\nshowpage\n");
    return file;
}

void report(const char* what, double wide, double reference, const char* referenceName) {
    std::printf("%-44s ZREPSX32 %8.2f ms  %-9s %8.2f ms  ratio %.2f\n", what, wide * 1e3, referenceName,
                reference * 1e3, wide / reference);
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t side = argc > 1 ? std::atoi(argv[1]) : 4096;
    // This also turns away an argument that is not a number, which atoi makes 0.
    if (side < 16 || side > 16384) {
        std::fprintf(stderr, "usage: wide_reader_bench [side 16..16384]\n");
        return 2;
    }
    zreps::testing::TempDir folder;
    bool ok = true;

    // Hexadecimal data: a file as ZREPSF32's own save writes it.
    const std::string hexPath = folder.file("filter_shape.eps");
    const zreps::testing::GreyImage image = zreps::testing::makeGreyImage(side, side, 7);
    if (zreps::testing::save(hexPath, image).result != FLT_OK) {
        std::fprintf(stderr, "the first module's save failed\n");
        return 1;
    }
    uint64_t filterSum = 0, wideSum = 0;
    const double filterTime = bestOf([&] {
        // The load stands before "&& ok" so that it runs even after an earlier failure; the other
        // way round, a skipped load would be timed as almost nothing.
        ok = loadSummingRows(&fltLoad, &zreps::testing::identifyByName, hexPath, side, &filterSum) == FLT_OK && ok;
    });
    const double wideTime = bestOf([&] {
        ok = loadSummingRows(&zreps::wide::loadWideFile, &identifyWideByName, hexPath, side, &wideSum) == FLT_OK && ok;
    });
    // The two sums are compared with each other here, whereas the Flate part below compares with
    // the sum of the source pixels.
    if (filterSum != wideSum) {
        std::fprintf(stderr, "the modules read different samples from the same file\n");
        ok = false;
    }
    std::printf("%d x %d grey, 8 bits per pixel\n", side, side);
    report("hexadecimal, ZREPSF32's own file", wideTime, filterTime, "ZREPSF32");

    // Flate data, binary and under ASCII85, against zlib on the same bytes.
    const std::vector<uint8_t> photo = photoLikeImage(side);
    const uint64_t photoSum = sumBytes(photo.data(), photo.size());
    for (bool inAscii85 : {false, true}) {
        const FlateFile file = writeFlateFile(folder.file(inAscii85 ? "a85.eps" : "flate.eps"), photo, side, inAscii85);
        uint64_t readSum = 0, inflatedSum = 0;
        const double readTime = bestOf([&] {
            ok = loadSummingRows(&zreps::wide::loadWideFile, &identifyWideByName, file.path, side, &readSum) == FLT_OK && ok;
        });
        double inflateTime = 0;
        if (inAscii85) {
            // The reference inflates the same compressed bytes, from a binary copy.
            const FlateFile binary = writeFlateFile(folder.file("flate_ref.eps"), photo, side, false);
            inflateTime = bestOf([&] { inflatedSum = inflateReference(binary.path, binary.dataOffset, binary.dataLength); });
        } else {
            inflateTime = bestOf([&] { inflatedSum = inflateReference(file.path, file.dataOffset, file.dataLength); });
        }
        // Both readers must arrive at the sum of the original pixels, which also exposes an
        // inflate that stopped early.
        if (readSum != photoSum || inflatedSum != photoSum) {
            std::fprintf(stderr, "Flate samples differ from the image\n");
            ok = false;
        }
        report(inAscii85 ? "ASCII85 + Flate (zlib on the binary data)" : "binary Flate", readTime, inflateTime,
               "zlib");
    }
    return ok ? 0 : 1;
}
