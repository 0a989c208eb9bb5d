// A development probe: evaluates each PostScript file named on the command
// line and prints what the evaluator handed on, in the text form the producer
// corpus's Ghostscript capture uses, so that the corpus's own conversion can
// compare the two. Not part of the module.
#include "zrepsx32/language/evaluator_test_support.h"
#include "zrepsx32/language/machine.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Evaluates the files named as arguments one after another and prints what came out as text. A
// file is read whole into memory, its PostScript section is located, and the evaluator runs over
// it with a fresh RecordingSink that gathers the image's description and bytes. The result and
// reason are printed for each file, and the captured image follows when the sink saw one begin and
// quiet is off. Sample bytes and lookup tables go out as two hex digits a byte.
void printHex(const uint8_t* bytes, size_t count) {
    for (size_t at = 0; at < count; ++at) std::printf("%02x", bytes[at]);
}

}  // namespace

int main(int argc, char** argv) {
    // --quiet: only the result and the evaluation's time, for large files.
    bool quiet = false;
    // Arguments are taken in order, so --quiet affects the files named after it and not those
    // before.
    for (int arg = 1; arg < argc; ++arg) {
        if (std::string(argv[arg]) == "--quiet") {
            quiet = true;
            continue;
        }
        std::ifstream in(argv[arg], std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint32_t start = 0, length = UINT32_MAX;
        // These bytes open a DOS EPS binary file, whose header gives the offset and length of the
        // PostScript section. Without it the evaluation starts at 0 with no limit on the length.
        // The size test keeps the reads below, up to byte 11, inside the data.
        if (bytes.size() > 30 && static_cast<unsigned char>(bytes[0]) == 0xC5 && static_cast<unsigned char>(bytes[1]) == 0xD0) {
            // Reads a little-endian word: 20 01 00 00 in hex is 0x120, or 288. The step through
            // unsigned char stops bytes from 0x80 up from being sign-extended.
            auto word = [&](size_t at) {
                return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
            };
            start = word(4);
            length = word(8);
        }
        zreps::wide::testing::RecordingSink sink;
        int32_t handle = zrOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
        char why[zreps::wide::kReasonCapacity];
        // The clock starts after the file is read, so the time covers the evaluation alone.
        auto began = std::chrono::steady_clock::now();
        int32_t result = zreps::wide::evaluateProgramExplained(handle, start, length, sink, why);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        zrClose(handle);
        if (quiet) {
            std::printf("%s: result %d in %.3f s %s\n", argv[arg], result, seconds, why);
            continue;
        }
        std::printf("%%%%FILE %s\nresult %d\nwhy %s\n", argv[arg], result, why);
        if (sink.imagesBegun > 0) {
            const auto& d = sink.description;
            std::printf("%%%%ZCAP begin\nwidth %d\nheight %d\nbpc %d\nncomp %d\nfamily %s\nmulti %s\n", d.width,
                        d.height, d.bitsPerComponent, d.components, zreps::wide::testing::captureFamilyName(d.family),
                        d.multipleSources ? "true" : "false");
            // An Indexed image has one pair, for its index; other families have a pair per
            // component, six numbers for three components. Seventeen significant digits bring a
            // double back exactly when read again.
            std::printf("decode");
            if (d.hasDecode)
                for (int at = 0; at < (d.family == zreps::wide::ColourFamily::Indexed ? 2 : 2 * d.components); ++at)
                    std::printf(" %.17g", d.decode[at]);
            std::printf("\nmatrix");
            for (double value : d.matrix) std::printf(" %.17g", value);
            std::printf("\npolarity %s\nfilters %s\n", d.maskPaintsOnes ? "true" : "false", d.filters);
            if (d.family == zreps::wide::ColourFamily::Indexed) {
                const char* base = d.indexedBase == zreps::wide::ColourFamily::DeviceRGB    ? "DeviceRGB"
                                   : d.indexedBase == zreps::wide::ColourFamily::DeviceCMYK ? "DeviceCMYK"
                                                                                           : "DeviceGray";
                std::printf("base %s\nhival %d\nlookup ", base, d.hival);
                printHex(reinterpret_cast<const uint8_t*>(sink.lookup.data()), sink.lookup.size());
                std::printf("\n");
            }
            // A plane with fewer bytes than expected is announced by a "short" line before its
            // data, so a cut plane can be told from a full one.
            for (size_t plane = 0; plane < sink.planeBytes.size(); ++plane) {
                if (static_cast<int64_t>(sink.planeBytes[plane].size()) < sink.bytesPerPlane)
                    std::printf("short %zu %zu\n", plane, sink.planeBytes[plane].size());
                std::printf("plane %zu ", plane);
                printHex(reinterpret_cast<const uint8_t*>(sink.planeBytes[plane].data()), sink.planeBytes[plane].size());
                std::printf("\n");
            }
            std::printf("%%%%ZCAP end\n");
        }
    }
    return 0;
}
