// Fuzzes ZREPSX32's identification and load on whole files held in memory:
// every input must end with one of the entries' codes, leave the host's own
// FileInfo bytes alone, report only shapes the load then delivers, deliver
// rows in order with the right flags and length, and give back every block,
// handle and palette.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "platform/kernel/kernel_host.h"
#include "frame/picture_options.h"
#include "zrepsx32/reader/picture_layout.h"
#include "zrepsx32/reader/wide_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLargestInput = size_t{1} << 20;
// Larger images are identified but not loaded, so that one input stays fast
// (a short filtered input can stand for a very large image).
constexpr int64_t kLargestLoadedBytes = int64_t{1} << 24;
constexpr uint8_t kFill = 0xAB;
// A small operation budget keeps a program that loops until the budget ends
// fast; the evaluator's own budget is tested where it lives.
constexpr int64_t kFuzzOperations = 200000;

void fail(const char* what) {
    std::fprintf(stderr, "wide_file_fuzz: %s\n", what);
    std::abort();
}

struct RowCheck {
    FileInfo info{};
    int32_t nextRow = 0;
    uint32_t checksum = 0;
};

int32_t deliveredRowBytes(const FileInfo& info) {
    return static_cast<int32_t>((int64_t{info.width} * info.bitsPerPixel + 7) / 8);
}

int32_t FLT_CALL checkRow(FltUserWord context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags,
                          int32_t index, int32_t count, FltUserWord user) {
    auto* check = reinterpret_cast<RowCheck*>(context);
    if (user != 0x5EED || bitmap == nullptr) fail("user words or bitmap not passed through");
    if (index != check->nextRow++ || count != 1) fail("rows out of order");
    if (index >= check->info.height) fail("more rows than the image has");
    const int32_t expected = FLT_ROW_ANY | (index == 0 ? FLT_ROW_FIRST : 0) |
                             (index == check->info.height - 1 ? FLT_ROW_LAST : 0);
    if (flags != expected) fail("wrong row flags");
    // Touch every byte of the row, so that a short row buffer shows.
    const int32_t length = deliveredRowBytes(check->info);
    for (int32_t i = 0; i < length; ++i) check->checksum = check->checksum * 31 + row[i];
    return FLT_OK;
}


// Loads the identified picture; `checksum` gets its rows' checksum.
int32_t load(const uint8_t* data, size_t size, const FileInfo& info, int64_t imageBytes, uint32_t* checksum) {
    RowCheck check;
    check.info = info;
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.bitmap = &bitmap;
    request.rowSink = &checkRow;
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&check);
    request.rowSinkUser = 0x5EED;
    const int32_t handle = zrOpenMemory(data, static_cast<int32_t>(size));
    // A picture shown turned a quarter comes in four or five bands, a
    // pass over the program each, so that every turned input takes
    // the passes the large ones take.
    const int32_t loaded = zreps::wide::loadWideFromHandle(&request, handle, info, kFuzzOperations, imageBytes / 4 + 1);
    zrClose(handle);
    switch (loaded) {
    case FLT_OK:
        if (check.nextRow != info.height) fail("rows missing after FLT_OK");
        if (bitmap.width != info.width || bitmap.height != info.height) fail("bitmap not set up");
        break;
    case FLT_ERR_READ:
    case FLT_ERR_FORMAT:
    case FLT_ERR_MEMORY:
    case FLT_ERR_IDENTIFY_AGAIN: break;
    default: fail("unexpected load result");
    }
    if (bitmap.paletteHandle != 0) zrReleasePalette(bitmap.paletteHandle);
    *checksum = check.checksum;
    return loaded;
}

// The same file identified with a first look and loaded: either the load asks
// for another identification, or the first look found what the full survey
// found and the load gives what the load after it gave.
void checkFirstLook(const uint8_t* data, size_t size, const FileInfo& full, int32_t fullLoad, uint32_t fullChecksum) {
    zreps::wide::LoadOptions options;
    options.firstLook = true;
    zreps::wide::setLoadOptions(options);
    FileInfo info;
    std::memset(&info, kFill, sizeof info);
    InfoRequest identification;
    std::memset(&identification, 0, sizeof identification);
    identification.fileHandle = zrOpenMemory(data, static_cast<int32_t>(size));
    identification.fileInfo = &info;
    const int32_t identified = zreps::wide::identifyWideFileWithin(&identification, kFuzzOperations);
    zrClose(identification.fileHandle);
    if (identified != FLT_OK) fail("a first look finds no picture where the full survey found one");
    const int64_t imageBytes = int64_t{deliveredRowBytes(info)} * info.height;
    uint32_t checksum = 0;
    const int32_t loaded = imageBytes <= kLargestLoadedBytes ? load(data, size, info, imageBytes, &checksum) : FLT_ERR_IDENTIFY_AGAIN;
    zreps::wide::setLoadOptions(zreps::wide::LoadOptions{});
    if (loaded == FLT_ERR_IDENTIFY_AGAIN) return;
    // The first piece of a larger picture may end the load before the next
    // piece shows; that load fails either way.
    const bool same = std::memcmp(&info, &full, sizeof info) == 0;
    if (loaded == FLT_OK && !same) fail("a first look loaded a picture the full survey did not find");
    if (same && loaded != fullLoad) fail("a load after a first look ends otherwise than after the full survey");
    if (loaded == FLT_OK && checksum != fullChecksum) fail("a load after a first look gives other rows");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kLargestInput) return 0;
    const int32_t allocations = zrTestLiveAllocations();
    const int32_t handles = zrTestOpenHandles();
    const int32_t palettes = zrTestLivePalettes();

    FileInfo info;
    std::memset(&info, kFill, sizeof info);
    InfoRequest identification;
    std::memset(&identification, 0, sizeof identification);
    identification.fileHandle = zrOpenMemory(data, static_cast<int32_t>(size));
    if (identification.fileHandle < 0) fail("memory handle refused");
    identification.fileInfo = &info;
    const int32_t identified = zreps::wide::identifyWideFileWithin(&identification, kFuzzOperations);
    zrClose(identification.fileHandle);

    if (identified != FLT_OK && identified != FLT_NOT_RECOGNISED && identified != FLT_ERR_MEMORY)
        fail("unexpected identification result");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t at = 0x04; at < 0x14; ++at)
        if (bytes[at] != kFill) fail("FileInfo host bytes 0x04..0x13 written");
    for (size_t at = 0x20; at < 0x24; ++at)
        if (bytes[at] != kFill) fail("FileInfo host bytes 0x20..0x23 written");

    if (identified == FLT_OK) {
        if (info.format != FMT_EPS_RASTER) fail("wrong format code");
        if (info.width <= 0 || info.height <= 0) fail("image without a positive size");
        if (info.bitsPerPixel != 1 && info.bitsPerPixel != 8 && info.bitsPerPixel != 24) fail("unexpected depth");
        if (std::memchr(info.compression, '\0', sizeof info.compression) == nullptr) fail("compression unterminated");

        const int64_t imageBytes = int64_t{deliveredRowBytes(info)} * info.height;
        if (imageBytes <= kLargestLoadedBytes) {
            uint32_t checksum = 0;
            const int32_t loaded = load(data, size, info, imageBytes, &checksum);
            if (loaded == FLT_ERR_IDENTIFY_AGAIN) fail("a load without a first look asks for another identification");
            checkFirstLook(data, size, info, loaded, checksum);
        }
    }
    if (zrTestLiveAllocations() != allocations) fail("a block leaked");
    if (zrTestOpenHandles() != handles) fail("a handle leaked");
    if (zrTestLivePalettes() != palettes) fail("a palette leaked");
    return 0;
}
