// Measures the evaluator reading image data in the shapes producers write
// against references in the same run: ZREPSF32 reading its own hex files, and
// zlib's inflate over the same deflate stream. Prints ratios (evaluator time /
// reference time); lower is better.
//
//   evaluator_bench [side]     side of the square grey image, default 4096
#include "bench/bench_loads.h"
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "zrepsx32/language/image_sink.h"
#include "platform/kernel/kernel_host.h"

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
// Each timing keeps the fastest of this many runs, since other work on the machine can only
// lengthen a run.
constexpr int kRepeats = 3;

// Adds up the samples the evaluator hands over, so that the total can be held against the sum of
// the pixels written. beginImage sets how many bytes to expect and takeSamples counts up to that.
// An object serves one image: got and sum are not cleared when another begins.
class SumSink final : public zreps::wide::ImageSink {
public:
    int32_t beginImage(const zreps::wide::ImageDescription& image) noexcept override {
        // The braces widen the first factor, so the whole product is worked out in 64 bits: 4096 *
        // 4096 * 1 * 8 / 8 gives 16777216 bytes for the default image.
        want = int64_t{image.width} * image.height * image.components * image.bitsPerComponent / 8;
        return FLT_OK;
    }
    int32_t takeSamples(int32_t, const uint8_t* bytes, int32_t count) noexcept override {
        // Bytes past the end of the image stay out of the sum: with 216 still wanted, a call with
        // count 4096 takes 216. The minimum is never above count, so it fits an int32_t.
        const int32_t take = static_cast<int32_t>(std::min<int64_t>(count, want - got));
        uint64_t local = 0;  // as the reference's row sum: a local the compiler can keep in registers
        for (int32_t at = 0; at < take; ++at) local += bytes[at];
        sum += local;
        got += take;
        // The call that brings the last wanted byte already answers kSinkDone.
        return got >= want ? zreps::wide::kSinkDone : FLT_OK;
    }
    int64_t want = 0, got = 0;
    uint64_t sum = 0;
};

// Opening and closing the file are timed with the evaluation, as the filter module's load also
// starts from a path. A new sink for each run keeps the sums apart, and *sum ends as that of the
// last run. A failure ends the program, since the time of a failed read would be no measure.
double timeEvaluator(const std::string& path, uint64_t* sum) {
    double best = 1e9;
    for (int run = 0; run < kRepeats; ++run) {
        auto start = Clock::now();
        int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, 0);
        SumSink sink;
        int32_t result = zreps::wide::evaluateProgram(handle, 0, UINT32_MAX, sink);
        zrClose(handle);
        best = std::min(best, secondsSince(start));
        if (result != FLT_OK) {
            std::fprintf(stderr, "evaluator failed on %s: %d\n", path.c_str(), result);
            std::exit(1);
        }
        *sum = sink.sum;
    }
    return best;
}

// The image is 8-bit grey, so width is also the number of bytes in a row, which is what
// loadSummingRows needs. That call starts from an empty RowSum and overwrites *sum, so the runs do
// not add up.
double timeFilterModule(const std::string& path, int32_t width, uint64_t* sum) {
    double best = 1e9;
    for (int run = 0; run < kRepeats; ++run) {
        auto start = Clock::now();
        int32_t result = zreps::bench::loadSummingRows(&fltLoad, &zreps::testing::identifyByName, path, width, sum);
        best = std::min(best, secondsSince(start));
        if (result != FLT_OK) {
            std::fprintf(stderr, "ZREPSF32 failed on %s: %d\n", path.c_str(), result);
            std::exit(1);
        }
    }
    return best;
}

std::string hexLines(const std::vector<uint8_t>& pixels, int32_t width) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(pixels.size() * 2 + pixels.size() / static_cast<size_t>(width) + 16);
    for (size_t at = 0; at < pixels.size(); ++at) {
        out += digits[pixels[at] >> 4];
        out += digits[pixels[at] & 15];
        if ((at + 1) % 36 == 0) out += '\n';
    }
    return out + "\n";
}

// Four bytes form one big-endian number, written as five base-85 digits. A last group of n bytes
// is filled up with zeros and gives n + 1 characters: the single byte 0x41 gives "5l". Four zero
// bytes come out as five '!', not as the short form 'z'.
std::string ascii85(const std::vector<uint8_t>& data) {
    std::string out;
    size_t line = 0;
    for (size_t at = 0; at < data.size(); at += 4) {
        uint32_t group = 0;
        size_t n = std::min<size_t>(4, data.size() - at);
        for (size_t i = 0; i < 4; ++i) group = group << 8 | (i < n ? data[at + i] : 0);
        char chars[5];
        // Division yields the lowest digit first, so the group is filled from its end.
        for (int i = 4; i >= 0; --i) {
            chars[i] = static_cast<char>('!' + group % 85);
            group /= 85;
        }
        out.append(chars, n + 1);
        // Full groups bring five characters each, so a line closes after fifteen of them and no
        // group is split.
        if ((line += n + 1) >= 75) {
            out += '\n';
            line = 0;
        }
    }
    return out + "~>\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t side = argc > 1 ? std::atoi(argv[1]) : 4096;
    std::vector<uint8_t> pixels(static_cast<size_t>(side) * static_cast<size_t>(side));
    uint64_t expected = 0;
    for (size_t at = 0; at < pixels.size(); ++at) {
        // The value changes along the row and from row to row. At side 4096 the first pixel of the
        // second row is (28672 + 13) ^ 8 = 28677, stored as its low byte, 5.
        pixels[at] = static_cast<uint8_t>((at * 7 + at / static_cast<size_t>(side) * 13) ^ (at >> 9));
        expected += pixels[at];
    }
    zreps::testing::TempDir dir;
    const std::string w = std::to_string(side);
    const std::string hex = hexLines(pixels, side);

    // ZREPSF32's own shape, which the evaluator also reads.
    const std::string own = dir.file("own.eps");
    zreps::testing::writeFile(own, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + w + " " + w + "\n/width " + w +
                                       " def\n/height " + w + " def\n/picstr width string def\n/dopic {\ngsave\n"
                                       "width height 8\n[width 0 0 height neg 0 height]\n{currentfile picstr "
                                       "readhexstring pop}\nimage\ngrestore\n} def\n" + w + " " + w + " scale\ndopic\n" +
                                       hex + "showpage\n");
    // pnmtops: readstring redefined as readhexstring.
    const std::string pnm = dir.file("pnmtops.eps");
    // Here readstring must be looked up as the procedure the file defines. Taken as the built-in
    // operator, it would read the hex digits themselves as samples.
    zreps::testing::writeFile(pnm, "%!PS-Adobe-3.0 EPSF-3.0\n/readstring {\n  currentfile exch readhexstring pop\n} bind "
                                   "def\n/picstr " + w + " string def\ngsave\n" + w + " " + w + " 8\n[ " + w + " 0 0 -" +
                                       w + " 0 " + w + " ]\n{ picstr readstring }\nimage\n" + hex + "grestore\nshowpage\n");
    // Binary rows through readstring.
    const std::string binary = dir.file("binary.eps");
    // Exactly one white space stands between image and the data: it ends the token, and the next
    // byte is already the first sample. A second one would shift all the samples.
    zreps::testing::writeFile(binary, "%!PS\n/picstr " + w + " string def\n" + w + " " + w + " 8 [" + w + " 0 0 -" + w +
                                          " 0 " + w + "] {currentfile picstr readstring pop} image\n" +
                                          std::string(pixels.begin(), pixels.end()) + "\nshowpage\n");
    // ASCII85 and Flate, as cairo and ImageMagick write them.
    uLongf packedSize = compressBound(static_cast<uLong>(pixels.size()));
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, pixels.data(), static_cast<uLong>(pixels.size()), 6);
    // compress2 has replaced the worst-case size with the real one; the rest of the buffer must
    // not reach the files.
    packed.resize(packedSize);
    const std::string flate = dir.file("flate.eps");
    zreps::testing::writeFile(flate, "%!PS\n/DeviceGray setcolorspace\n<< /ImageType 1 /Width " + w + " /Height " + w +
                                         " /BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] /DataSource currentfile "
                                         "/ASCII85Decode filter /FlateDecode filter >> image\n" + ascii85(packed));
    const std::string flateBinary = dir.file("flate-binary.eps");
    zreps::testing::writeFile(flateBinary, "%!PS\n<< /ImageType 1 /Width " + w + " /Height " + w +
                                               " /BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] /DataSource currentfile "
                                               "/FlateDecode filter >> image\n" + std::string(packed.begin(), packed.end()));

    uint64_t sum = 0;
    const double reference = timeFilterModule(own, side, &sum);
    if (sum != expected) std::fprintf(stderr, "ZREPSF32 read other samples\n");
    std::printf("%d x %d grey; best of %d runs\n", side, side, kRepeats);
    std::printf("%-44s %8.3f s\n", "ZREPSF32 on its own hex shape (reference)", reference);
    struct Case {
        const char* label;
        const std::string* path;
    } cases[] = {{"evaluator on ZREPSF32's shape", &own},
                 {"evaluator on pnmtops hex (readstring redefined)", &pnm},
                 {"evaluator on binary readstring rows", &binary}};
    for (const Case& c : cases) {
        double seconds = timeEvaluator(*c.path, &sum);
        std::printf("%-44s %8.3f s  ratio %.2f%s\n", c.label, seconds, seconds / reference,
                    sum == expected ? "" : "  (samples differ)");
    }
    // zlib's inflate on the same stream, whole, as the Flate reference.
    double inflateBest = 1e9;
    for (int run = 0; run < kRepeats; ++run) {
        // The output buffer is made before the clock starts, and the input is already in memory.
        // The evaluator's times against this reference therefore also hold its file reading and
        // the parsing of the program.
        std::vector<uint8_t> out(pixels.size());
        uLongf outSize = static_cast<uLongf>(out.size());
        auto start = Clock::now();
        uncompress(out.data(), &outSize, packed.data(), static_cast<uLong>(packed.size()));
        inflateBest = std::min(inflateBest, secondsSince(start));
    }
    std::printf("%-44s %8.3f s\n", "zlib uncompress (reference)", inflateBest);
    double seconds = timeEvaluator(flateBinary, &sum);
    std::printf("%-44s %8.3f s  ratio %.2f%s\n", "evaluator on binary Flate", seconds, seconds / inflateBest,
                sum == expected ? "" : "  (samples differ)");
    seconds = timeEvaluator(flate, &sum);
    std::printf("%-44s %8.3f s  ratio %.2f (vs inflate alone)%s\n", "evaluator on ASCII85 + Flate", seconds,
                seconds / inflateBest, sum == expected ? "" : "  (samples differ)");
    return 0;
}
