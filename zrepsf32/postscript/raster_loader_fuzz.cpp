// Fuzzes the raster load: any bytes, as a file that the host takes for a
// PostScript raster whatever it holds. The load must answer with a code, deliver
// only well-formed rows, and give back every block, handle and palette.
#include "frame/filter_abi.h"
#include "host/testing/test_host.h"
#include "zrepsf32/postscript/raster_loader.h"
#include "platform/kernel/kernel_host.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Images beyond this many pixels are not loaded, so that one input stays fast;
// a row of width 0 counts as one pixel so that tall empty images are capped too.
constexpr int64_t kLargestPixelCount = int64_t{1} << 22;
constexpr int32_t kLargestSide = 1 << 20;

struct FuzzLoad {
    FileInfo claimed{};     // what the host's InfoFunction answered
    int32_t nextRow = 0;
    uint32_t checksum = 0;
};
FuzzLoad* current = nullptr;

void fail(const char* what) {
    std::fprintf(stderr, "raster_loader_fuzz: %s\n", what);
    std::abort();
}

int32_t rowLengthOf(const FileInfo& info) {
    int64_t length = 0;
    return zreps::rowLengthFor(info.bitsPerPixel, info.width, &length) ? static_cast<int32_t>(length) : info.width;
}

// Identifies the file honestly, refuses what is too large to load quickly, and
// otherwise claims a raster: also for files that are none, which the load must
// catch itself.
int32_t FLT_CALL claimRaster(const char* fileName, FileInfo* info) {
    int32_t result = zreps::testing::identifyByName(fileName, info);
    if (result == FLT_OK) {
        int64_t width = info->width > 0 ? info->width : 1;
        int64_t height = info->height > 0 ? info->height : 1;
        if (info->width > kLargestSide || info->height > kLargestSide || width * height > kLargestPixelCount)
            return FLT_NOT_RECOGNISED;
    }
    info->format = FMT_EPS_RASTER;
    current->claimed = *info;
    return 1;
}

int32_t FLT_CALL checkRow(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t flags,
                          int32_t index, int32_t count, FltUserWord user) {
    FuzzLoad* load = current;
    if (context != reinterpret_cast<FltUserWord>(load) || user != 7) fail("user words not passed through");
    const FileInfo& info = load->claimed;
    if (index != load->nextRow++ || count != 1) fail("rows out of order");
    if (index >= info.height) fail("more rows than the image has");
    int32_t expected = 3 | (index == 0 ? 4 : 0) | (index == info.height - 1 ? 8 : 0);
    if (flags != expected) fail("wrong row flags");
    // Touch every byte of the row, so that a short row buffer shows.
    int32_t length = rowLengthOf(info);
    for (int32_t i = 0; i < length; ++i) load->checksum = load->checksum * 31 + row[i];
    return 1;
}

const std::string& inputPath() {
    static zreps::testing::TempDir folder;
    static const std::string path = folder.file("input.eps");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = inputPath();
    zreps::testing::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));

    const int32_t allocations = zrTestLiveAllocations();
    const int32_t handles = zrTestOpenHandles();
    const int32_t palettes = zrTestLivePalettes();

    FuzzLoad load;
    current = &load;
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    // Some inputs meet a bitmap the host prepared itself, with more colours than
    // any palette the load makes.
    if (size % 5 == 0) {
        bitmap.flags = FLT_BITMAP_READY;
        bitmap.width = 7;
        bitmap.colorsUsed = 300;
    }
    static const int32_t bufferSizes[] = {1, 3, 64, 4096};

    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = &checkRow;
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&load);
    request.rowSinkUser = 7;
    request.infoFunction = &claimRaster;
    request.bufferSize = bufferSizes[size % 4];
    int32_t result = fltLoad(&request);
    current = nullptr;

    switch (result) {
    case FLT_OK:
        if (load.nextRow != (load.claimed.height > 0 ? load.claimed.height : 0)) fail("rows missing after FLT_OK");
        break;
    case FLT_ERR_FORMAT:
    case FLT_ERR_READ:
    case FLT_ERR_MEMORY:
    case FLT_ERR_OPEN: break;
    default: fail("unexpected result");
    }
    if (bitmap.paletteHandle != 0) zrReleasePalette(bitmap.paletteHandle);
    if (zrTestLiveAllocations() != allocations) fail("a block leaked");
    if (zrTestOpenHandles() != handles) fail("a handle leaked");
    if (zrTestLivePalettes() != palettes) fail("a palette leaked");
    return 0;
}
