// Measures the raster load and the save against plain hexadecimal codecs over
// the same bytes in the same run, and the load's peak memory for images of
// different sizes. Prints ratios (filter time / reference time); lower is better.
//
//   load_save_bench [side]          side of the square image, default 8192
//   load_save_bench --peak FILE     (internal) loads FILE and prints its peak memory
#include "bench/bench_loads.h"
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
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zreps::bench::Clock;
using zreps::bench::secondsSince;
using zreps::testing::GreyImage;

constexpr int32_t kBlockSize = 64 * 1024;
// Each timed piece of work runs this many times and bestOf keeps the fastest, so one run disturbed
// by the machine does not enter a ratio.
constexpr int kRepeats = 3;

uint64_t sumRow(const uint8_t* row, int32_t length) { return zreps::bench::sumBytes(row, static_cast<size_t>(length)); }

// ---- the filter's side ----------------------------------------------------------


int32_t filterLoad(const std::string& path, int32_t width, uint64_t* sum) {
    return zreps::bench::loadSummingRows(&fltLoad, &zreps::testing::identifyByName, path, width, sum);
}

// ---- the references ---------------------------------------------------------------

// A plain table-driven hex decoder: large reads, one table lookup a byte, rows
// summed as they complete.
uint64_t referenceDecode(const std::string& path, int32_t dataOffset, int32_t width, int32_t height) {
    static uint8_t values[256];
    // 0xFF marks a byte that is no hex digit. Digit values stop at 15, so the marker cannot
    // collide with one.
    std::memset(values, 0xFF, sizeof values);
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<uint8_t>(d);
    for (int d = 0; d < 6; ++d) values['A' + d] = values['a' + d] = static_cast<uint8_t>(10 + d);

    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::lseek(fd, dataOffset, SEEK_SET) != dataOffset) return 0;
    std::vector<uint8_t> block(kBlockSize);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    uint64_t sum = 0;
    int32_t rows = 0;
    size_t filled = 0;
    // haveHigh, high and filled live outside the read loop because a digit pair or a row may begin
    // in one block and end in the next.
    bool haveHigh = false;
    uint8_t high = 0;
    ssize_t got;
    // The row count is tested before the read, so no block is read after the last row. End of file
    // or a read error ends the loop early, and a row left incomplete is not added to the sum.
    while (rows < height && (got = ::read(fd, block.data(), block.size())) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            uint8_t v = values[block[static_cast<size_t>(i)]];
            // Line breaks and other non-digits are skipped even between the two digits of a pair.
            if (v == 0xFF) continue;
            if (!haveHigh) {
                // The first digit of a pair is held as the upper half: '4' gives 0x40, and a
                // following 'B' completes it to 0x4B, which is 75.
                high = static_cast<uint8_t>(v << 4);
                haveHigh = true;
                continue;
            }
            haveHigh = false;
            row[filled++] = high | v;
            if (filled == row.size()) {
                sum += sumRow(row.data(), width);
                filled = 0;
                // This leaves only the loop over the block; the outer condition then ends the
                // reading. Going on would decode letters of the trailer, such as the 'a' and 'e'
                // in "Trailer", as digits.
                if (++rows == height) break;
            }
        }
    }
    ::close(fd);
    return sum;
}

// A plain hex encoder producing the same file with large buffered writes.
bool referenceEncode(const std::string& path, const std::string& header, const GreyImage& image) {
    static const char digits[] = "0123456789ABCDEF";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    bool ok = true;
    // A short write counts as failure. The buffer is emptied either way, so encoding runs on to
    // the end and the failure shows in the return value.
    auto flush = [&] {
        if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) ok = false;
        used = 0;
    };
    // No flush precedes this copy, so the header has to fit in the 1 MiB buffer.
    std::memcpy(buffer.data(), header.data(), header.size());
    used = header.size();
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.width;
        int32_t onLine = 0;
        for (int32_t x = 0; x < image.width; ++x) {
            // One pixel adds at most four bytes, two digits and a line break, so eight free bytes
            // are enough for the whole step.
            if (used + 8 > buffer.size()) flush();
            buffer[used++] = digits[row[x] >> 4];
            buffer[used++] = digits[row[x] & 15];
            // A line holds 60 pixels, or 120 digits, and the count starts again with each row.
            if (++onLine == 60) {
                buffer[used++] = '\r';
                buffer[used++] = '\n';
                onLine = 0;
            }
        }
        // Each row closes with its own line break, even right after a full line: a width of 120
        // gives two full lines and then an empty one. The output must match fltSave byte for byte,
        // so this cannot be tidied away.
        if (used + 4 > buffer.size()) flush();
        buffer[used++] = '\r';
        buffer[used++] = '\n';
    }
    static const char trailer[] = "%%Trailer\r\nshowpage\r\n";
    if (used + sizeof trailer > buffer.size()) flush();
    // sizeof counts the terminating null, which must stay out of the file.
    std::memcpy(buffer.data() + used, trailer, sizeof trailer - 1);
    used += sizeof trailer - 1;
    flush();
    // Some file systems report a delayed write error only on close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

long long fileSize(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

// Holds both files in memory at once, about 137 MB each for a side of 8192.
bool sameFiles(const std::string& left, const std::string& right) {
    return zreps::testing::readFile(left) == zreps::testing::readFile(right);
}

// ---- peak memory of one load, in a process of its own ------------------------------

// The peak resident size of this process image. Read from /proc rather than
// getrusage, whose figure carries over the parent's size through fork and exec.
long residentPeakKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    // VmHWM is the kernel's high-water mark of resident memory. If no line matches, the result
    // stays -1.
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// Runs in the process that measurePeak starts and answers with one line on standard output: load
// result, kernel bytes, resident KiB. The order must match the sscanf there.
int peakChild(const char* path) {
    zrTestReset();
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    if (zreps::testing::identifyByName(path, &info) != FLT_OK) return 1;
    // A second reset after identification, so that the kernel figure covers the load alone.
    zrTestReset();
    uint64_t sum = 0;
    int32_t result = filterLoad(path, info.width, &sum);
    std::printf("%d %d %ld\n", result, zrTestPeakAllocatedBytes(), residentPeakKiB());
    return result == FLT_OK ? 0 : 1;
}

// A value of -1 means not measured. When the child reports a failed load, kernelBytes may still be
// filled in while maxResidentKiB stays -1.
struct Peak {
    int32_t kernelBytes = -1;  // peak of the kernel's live blocks during the load
    long maxResidentKiB = -1;  // the whole loading process's peak resident size
};

Peak measurePeak(const std::string& self, const std::string& path) {
    Peak peak;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return peak;
    // The exec after the fork gives the load a fresh process image, free of the images and files
    // this process has held. If the fork fails, the read below meets end of file and the figures
    // stay -1.
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], 1);
        ::close(pipeEnds[0]);
        ::execl(self.c_str(), self.c_str(), "--peak", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char text[128] = {};
    // The parent's write end has to be closed by now, or a child that dies without printing would
    // leave this read waiting for ever. One read suffices for the child's single short line.
    ssize_t got = ::read(pipeEnds[0], text, sizeof text - 1);
    ::close(pipeEnds[0]);
    // The exit status is collected only to reap the child; success is judged by the result it
    // printed.
    int status = 0;
    ::waitpid(child, &status, 0);
    int result = 0;
    long resident = -1;
    if (got > 0 && std::sscanf(text, "%d %d %ld", &result, &peak.kernelBytes, &resident) == 3 && result == FLT_OK)
        peak.maxResidentKiB = resident;
    return peak;
}

// Results that the work stores through captured references are those of the last run, not of the
// fastest one.
template <typename Work>
double bestOf(Work work) {
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        auto start = Clock::now();
        work();
        best = std::min(best, secondsSince(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // This must come first: measurePeak starts this same program with --peak, and that process
    // must not run the benchmark itself.
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2]);
    const int32_t side = argc > 1 ? std::atoi(argv[1]) : 8192;
    const std::string self = "/proc/self/exe";
    char selfPath[4096] = {};
    ssize_t selfLength = ::readlink(self.c_str(), selfPath, sizeof selfPath - 1);
    // readlink adds no terminating null, so the returned length sets the end of the path.
    const std::string program = selfLength > 0 ? std::string(selfPath, static_cast<size_t>(selfLength)) : argv[0];

    zreps::testing::TempDir dir;
    const std::string saved = dir.file("saved.eps");
    const std::string reference = dir.file("reference.eps");
    GreyImage image = zreps::testing::makeGreyImage(side, side, 11);
    const double megabytes = static_cast<double>(image.pixels.size()) / 1e6;

    // Save: fltSave against the plain encoder writing the same bytes.
    int32_t saveResult = 0;
    double saveSeconds = bestOf([&] { saveResult = zreps::testing::save(saved, image).result; });
    std::string text = zreps::testing::readFile(saved);
    // Takes everything up to and including the "dopic" line, 5 letters plus CR and LF making the
    // 7, so the reference encoder starts with the same bytes as the saved file.
    const std::string header = text.substr(0, text.find("dopic\r\n") + 7);
    text.clear();
    text.shrink_to_fit();
    bool encoded = false;
    double encodeSeconds = bestOf([&] { encoded = referenceEncode(reference, header, image); });
    // Identical files show that both sides did the same work, without which the ratio would mean
    // nothing.
    if (saveResult != FLT_OK || !encoded || !sameFiles(saved, reference)) {
        std::fprintf(stderr, "save failed or differs from the reference (%d)\n", saveResult);
        return 1;
    }
    std::remove(reference.c_str());

    // Load: fltLoad with 64 KiB blocks against the plain decoder from the first digit.
    zreps::testing::InfoOutcome info = zreps::testing::identify(saved);
    if (info.result != FLT_OK) {
        std::fprintf(stderr, "the saved file is not identified (%d)\n", info.result);
        return 1;
    }
    // The sum needs 64 bits: 8192 x 8192 pixels of 255 come to about 17.1 billion, beyond 32 bits.
    uint64_t expected = 0;
    for (uint8_t pixel : image.pixels) expected += pixel;
    uint64_t loadSum = 0, referenceSum = 0;
    int32_t loadResult = 0;
    double loadSeconds = bestOf([&] { loadResult = filterLoad(saved, side, &loadSum); });
    // The decoder starts at the file position where identification stopped.
    double decodeSeconds =
        bestOf([&] { referenceSum = referenceDecode(saved, info.positionAfter, side, side); });
    if (loadResult != FLT_OK || loadSum != expected || referenceSum != expected) {
        std::fprintf(stderr, "load failed or sums differ (%d)\n", loadResult);
        return 1;
    }

    std::printf("image %d x %d, 8 bits (%.1f MB of pixels, %.1f MB file)\n", side, side, megabytes,
                static_cast<double>(fileSize(saved)) / 1e6);
    std::printf("load  %.3f s (%.0f MB/s of pixels), reference decoder %.3f s: ratio %.2f (target <= 2)\n",
                loadSeconds, megabytes / loadSeconds, decodeSeconds, loadSeconds / decodeSeconds);
    std::printf("save  %.3f s (%.0f MB/s of pixels), reference encoder %.3f s: ratio %.2f (target <= 2)\n",
                saveSeconds, megabytes / saveSeconds, encodeSeconds, saveSeconds / encodeSeconds);

    // Peak memory: the same load over images of other sizes.
    image.pixels.clear();
    image.pixels.shrink_to_fit();
    // For a side of 8192 these are 2048 x 2048, 8192 x 2048 and 8192 x 8192. The first step
    // changes only the width and the second only the height, so growth can be traced to one of
    // them.
    struct Size {
        int32_t width, height;
    } sizes[] = {{side / 4, side / 4}, {side, side / 4}, {side, side}};
    std::printf("peak memory of one load (kernel blocks; whole process resident):\n");
    for (const Size& size : sizes) {
        std::string path = saved;
        // The full size reuses the saved file. The smaller ones share one path, which works
        // because measurePeak waits for its child before the next image is written.
        if (size.width != side || size.height != side) {
            path = dir.file("peak.eps");
            zreps::testing::save(path, zreps::testing::makeGreyImage(size.width, size.height, 5));
        }
        Peak peak = measurePeak(program, path);
        std::printf("  %5d x %5d: %8d bytes in kernel blocks, %6ld KiB resident\n", size.width, size.height,
                    peak.kernelBytes, peak.maxResidentKiB);
    }
    return 0;
}
