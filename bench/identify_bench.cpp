// Identification of PostScript rasters behind a long header, against reading the
// same bytes through the kernel one byte per read, which is the least any
// identification costs (the scan reads one byte per kernel read). Prints, for
// each file, both rates and their ratio; a slow file at 1, 2 and 4 MB shows how
// the cost grows with the length.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMegabyte = 1 << 20;
const std::string kImageTail =
    "/picstr 3 string def\n"
    "/dopic { gsave 3 2 8 [3 0 0 -2 0 2] {currentfile picstr readhexstring pop} image grestore } def\n"
    "dopic\nABABAB\nABABAB\n%%Trailer\nshowpage\n";

// A drawing program as illustration software writes it: a prolog of comment
// blocks, short and bound procedures with local definitions, then page content
// that uses them, with comments between the drawing statements. Fonts are named
// by strings: a literal name outside a definition (/Helvetica findfont) stays
// open for the scan and would join everything after it into one statement.
std::string realisticHeader(size_t headerBytes) {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: bench\n%%BoundingBox: 0 0 612 792\n%%EndComments\n";
    text += "%%BeginProlog\n";
    for (int block = 0; block < 40; ++block) {
        const std::string n = std::to_string(block);
        text += "%%BeginResource: procset Prolog" + n + " 1.0 0\n";
        text += "% Procedures of block " + n + ": path construction and painting shortcuts\n";
        text += "/m" + n + " {moveto} bind def\n/l" + n + " {lineto} bind def\n/c" + n + " {curveto} bind def\n";
        text += "/rgb" + n + " {setrgbcolor} def\n/lw" + n + " 0.5 def\n";
        text += "/box" + n + " { % width height box\n  /h exch def /w exch def\n  0 0 moveto w 0 rlineto 0 h rlineto\n"
                "  w neg 0 rlineto closepath\n} bind def\n";
        text += "/F" + n + " {findfont exch scalefont setfont} bind def\n";
        text += "%%EndResource\n";
    }
    text += "%%EndProlog\n%%Page: 1 1\n";
    for (int step = 0; text.size() < headerBytes; ++step) {
        const std::string n = std::to_string(step % 40);
        const std::string x = std::to_string(step % 612);
        const std::string y = std::to_string((step * 7) % 792);
        text += "% object " + std::to_string(step) + "\n";
        text += "gsave\n0.2 0.4 0.6 rgb" + n + " lw" + n + " setlinewidth\n";
        text += x + " " + y + " m" + n + " 144 72 l" + n + " 144 144 l" + n + " closepath stroke\n";
        text += "100 200 m" + n + " 300 400 500 600 700 800 c" + n + " stroke\n";
        text += x + " " + y + " translate 20 30 box" + n + " fill\n";
        text += "12 (Helvetica) F" + n + " 72 700 moveto (Caption for object " + x + ") show\n";
        text += "grestore\n";
    }
    return text + kImageTail;
}

// The slow files leave room in the 500-entry table for the two definitions of
// the image statement.
constexpr int kRingLength = 498;

// Each short statement names the first of 498 definitions that form one ring, so
// that every statement walks the whole ring before giving up.
std::string ringHeader(size_t headerBytes) {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n";
    for (int i = 0; i < kRingLength; ++i)
        text += "/r" + std::to_string(i) + " {r" + std::to_string((i + 1) % kRingLength) + "} def\n";
    while (text.size() < headerBytes) text += "r0\n";
    return text + kImageTail;
}

// Statements as long as the reader takes, of one-letter words that are looked up
// one by one from the end: the scan's most work per byte for ordinary words.
std::string wordsHeader(size_t headerBytes) {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n";
    for (int i = 0; i < 498; ++i) text += "/w" + std::to_string(i) + " " + std::to_string(i) + " def\n";
    std::string line;
    while (line.size() < 4990) line += "q ";
    line += "q\n";
    while (text.size() < headerBytes) text += line;
    return text + kImageTail;
}

// Names whose hashes all land in one stretch of the index, and words that land
// there too but are not defined: every lookup passes all 498 names.
uint32_t fnv(const std::string& word) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : word) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}
std::string collidingHeader(size_t headerBytes) {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n";
    std::vector<std::string> misses;
    int defined = 0;
    for (uint32_t i = 0; defined < 498 || misses.size() < 64; ++i) {
        // Appended rather than "k" + std::to_string(i): GCC 12 at -O2 warns
        // (-Wrestrict) about the insert that the operator+ of an rvalue makes.
        std::string word = "k";
        word += std::to_string(i);
        if ((fnv(word) & 1023u) != 0) continue;
        if (defined < 498) {
            text += "/" + word + " 1 def\n";
            ++defined;
        } else {
            misses.push_back(word);
        }
    }
    std::string line;
    for (size_t i = 0; line.size() < 4900; ++i) line += misses[i % misses.size()] + " ";
    line += "q\n";
    while (text.size() < headerBytes) text += line;
    return text + kImageTail;
}

// 250 long bodies that each name the next one at their start, behind 2,400
// undefined words; every new name defined makes the next walk read every body
// from its end again. The table's 500 entries bound how often that can happen.
std::string rescanHeader(size_t headerBytes) {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n";
    std::string filler;
    while (filler.size() < 4800) filler += " u";
    for (int i = 0; i < 250; ++i) text += "/b" + std::to_string(i) + " {b" + std::to_string(i + 1) + filler + "} def\n";
    for (int i = 0; i < 247; ++i) text += "/n" + std::to_string(i) + " 1 def\nb0\n";
    while (text.size() < headerBytes) text += "b0\n";
    return text + kImageTail;
}

double bestSeconds(int repeats, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

int32_t identifyFile(const std::string& path, FileInfo* info) {
    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = info;
    const int32_t result = fltInfo(&request);
    zrClose(handle);
    return result;
}

volatile uint32_t readChecksum = 0;  // keeps the reference's reads from being optimised away

// The reference: every byte up to where identification stops, one kernel read each.
int64_t readBytes(const std::string& path, int64_t count) {
    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    unsigned char byte = 0;
    int64_t total = 0;
    uint32_t sum = 0;
    while (total < count && zrRead(handle, &byte, 1) == 1) {
        sum += byte;
        ++total;
    }
    zrClose(handle);
    readChecksum = sum;
    return total;
}

struct Measured {
    double identifySeconds;
    double readSeconds;
};

Measured measure(const zreps::testing::TempDir& dir, const std::string& name, const std::string& bytes, int repeats) {
    const std::string path = dir.file(name + ".eps");
    zreps::testing::writeFile(path, bytes);
    FileInfo info{};
    const int32_t result = identifyFile(path, &info);
    if (result != FLT_OK || info.width != 3 || info.height != 2 || info.bitsPerPixel != 8) {
        std::fprintf(stderr, "%s: identified as %d (%d x %d, %d bits)\n", name.c_str(), result, info.width,
                     info.height, info.bitsPerPixel);
        std::exit(1);
    }
    // Identification reads everything up to the raster; the reference reads the same.
    const auto toRead = static_cast<int64_t>(bytes.find("ABABAB"));
    Measured measured{};
    measured.identifySeconds = bestSeconds(repeats, [&] { identifyFile(path, &info); });
    measured.readSeconds = bestSeconds(repeats, [&] { readBytes(path, toRead); });
    const double megabytes = static_cast<double>(toRead) / kMegabyte;
    std::printf("%-24s %8.2f MB  identify %8.1f MB/s  one-byte reads %8.1f MB/s  ratio %6.2f\n", name.c_str(),
                megabytes, megabytes / measured.identifySeconds, megabytes / measured.readSeconds,
                measured.identifySeconds / measured.readSeconds);
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    zreps::testing::TempDir dir;
    std::printf("Identification behind a PostScript header, best of %d runs\n", repeats);
    const Measured realistic = measure(dir, "realistic-1MB", realisticHeader(kMegabyte), repeats);

    struct Slow {
        const char* name;
        std::string (*make)(size_t);
    };
    const Slow slowFiles[] = {{"ring", ringHeader}, {"words", wordsHeader}, {"colliding", collidingHeader},
                              {"rescan", rescanHeader}};
    for (const Slow& slow : slowFiles) {
        double perMegabyte[3] = {};
        for (int i = 0; i < 3; ++i) {
            const size_t size = kMegabyte << i;
            const Measured m = measure(dir, std::string(slow.name) + "-" + std::to_string(1 << i) + "MB", slow.make(size),
                                       repeats);
            perMegabyte[i] = m.identifySeconds / static_cast<double>(1 << i);
        }
        std::printf("%-24s seconds per MB at 1, 2, 4 MB: %.4f %.4f %.4f\n", slow.name, perMegabyte[0], perMegabyte[1],
                    perMegabyte[2]);
    }
    std::printf("realistic ratio %.2f (aim: at most 3)\n", realistic.identifySeconds / realistic.readSeconds);
    return 0;
}
