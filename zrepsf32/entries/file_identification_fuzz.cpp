// Fuzzes the identification entry on arbitrary files: every input must end with
// one of the entry's codes, leave the host's own FileInfo bytes alone, stay
// within the file, and give back every block it took. PostScript inputs must
// also get the same answer, FileInfo and file position from a plain reading of
// the header resolution, which remembers nothing between statements.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "platform/kernel/kernel_host.h"
#include "zrepsf32/postscript/image_header_reference_test.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Larger inputs say nothing new about a byte-level scanner and slow the search down.
constexpr size_t kLargestInput = size_t{1} << 20;
constexpr uint8_t kFill = 0xAB;
// The plain reading costs more than linear time; beyond this it would slow the search.
constexpr size_t kLargestCompared = size_t{1} << 15;

void fail(const char* what) {
    std::fprintf(stderr, "file_identification_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kLargestInput) return 0;
    const int32_t liveBefore = zrTestLiveAllocations();
    const int32_t handle = zrOpenMemory(data, static_cast<int32_t>(size));
    if (handle < 0) fail("memory handle refused");

    FileInfo info;
    std::memset(&info, kFill, sizeof info);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    const int32_t result = fltInfo(&request);
    const int32_t position = zrSeek(handle, 0, ZR_SEEK_CUR);
    zrClose(handle);

    if (result != FLT_OK && result != FLT_NOT_RECOGNISED && result != FLT_ERR_MEMORY) fail("unexpected result code");
    if (position < 0 || static_cast<size_t>(position) > size) fail("file position outside the file");
    if (zrTestLiveAllocations() != liveBefore) fail("allocations leaked");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t at = 0x04; at < 0x14; ++at)
        if (bytes[at] != kFill) fail("FileInfo host bytes 0x04..0x13 written");
    for (size_t at = 0x20; at < 0x24; ++at)
        if (bytes[at] != kFill) fail("FileInfo host bytes 0x20..0x23 written");
    if (result == FLT_OK && info.format == FMT_EPS_RASTER) {
        if (info.width <= 0 || info.height <= 0) fail("raster recognised without a positive size");
        if (std::strcmp(info.compression, "None") != 0) fail("raster compression not None");
        for (size_t at = 0x2D; at < sizeof info; ++at)
            if (bytes[at] != kFill) fail("FileInfo written beyond the compression name");
    }

    const bool postScript = size >= 30 && std::memcmp(data, "%!PS", 4) == 0;
    if (postScript && size <= kLargestCompared) {
        FileInfo plainInfo;
        std::memset(&plainInfo, kFill, sizeof plainInfo);
        const int32_t plainHandle = zrOpenMemory(data, static_cast<int32_t>(size));
        const zreps::testing::PlainOutcome plain = zreps::testing::PlainResolution().run(plainHandle, &plainInfo);
        zrClose(plainHandle);
        if (result != FLT_ERR_MEMORY) {
            if (plain.result != result) fail("result differs from the plain reading");
            if (std::memcmp(&plainInfo, &info, sizeof info) != 0) fail("FileInfo differs from the plain reading");
            if (plain.positionAfter != position) fail("file position differs from the plain reading");
        }
    }
    return 0;
}
