// Plays the host in tests: builds the request records and callbacks, and drives
// the three entries as a host does, through the real kernel and real files.
#pragma once

#include "frame/filter_abi.h"
#include "platform/kernel/kernel_host.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zreps::testing {

// The entries under test: a module loaded at run time, or the module's code
// linked into the test program (linkedEntries).
struct FilterEntries {
    FltInfoEntry info = nullptr;
    FltLoadEntry load = nullptr;
    FltSaveEntry save = nullptr;
};

// The entries of the module's code linked into the program. Declared here,
// defined by zreps_testhost_linked, which links the module's code: a program
// that only ever drives modules it loads itself does not contain the module.
FilterEntries linkedEntries();

// A filter module loaded at run time (LoadLibraryA / dlopen), as a host loads
// it; unloaded by the destructor. entries() holds null for what is missing.
class ModuleLibrary {
public:
    explicit ModuleLibrary(const std::string& path);
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;
    bool loaded() const { return handle_ != nullptr; }
    FilterEntries entries() const;
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// Where the build put the modules: $ZREPS_BIN_DIR, else the running program's folder.
std::string binaryDir();

// A fresh, empty folder for one test; removed with its contents by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;  // path() + separator + name

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Clears the kernel's faults and counters on construction and destruction, for
// one part of a test (a turn of a loop over injected faults), and remembers the
// live counts so that the part can compare with them. Every whole test is
// checked for leaks by the test main (test_main.cpp) without one.
class KernelScope {
public:
    KernelScope();
    ~KernelScope();
    int32_t leakedAllocations() const;  // live blocks now minus at construction
    int32_t leakedHandles() const;
    int32_t leakedPalettes() const;

private:
    int32_t allocations_, handles_, palettes_;
};

// Runs attempt() with the kernel's next allocation failing and the fault off
// again afterwards, and returns what it returned: the case of a thread whose
// section record (its first allocation) cannot be had.
template <typename Attempt>
auto withNextAllocationFailing(Attempt attempt) {
    zrTestFailAllocation(1);
    auto result = attempt();
    zrTestFailAllocation(0);
    return result;
}

// A FileInfo whose untouched bytes all hold `fill`.
FileInfo filledFileInfo(uint8_t fill = 0xAB);

// A host's InfoFunction over the linked module (zreps_testhost_linked): opens
// the named file through the kernel, asks fltInfo, closes it.
int32_t FLT_CALL identifyByName(const char* fileName, FileInfo* info);
// The same over any module's fltInfo.
int32_t identifyNamedFile(const char* fileName, FileInfo* info, FltInfoEntry entry);

struct InfoOutcome {
    int32_t result = 0;
    FileInfo info{};
    int32_t positionAfter = -1;  // the file position when fltInfo returned
};
// Opens the file through the kernel, calls fltInfo, closes it.
InfoOutcome identify(const std::string& path, const FilterEntries& entries = linkedEntries());
// The same over bytes kept in memory (zrOpenMemory).
InfoOutcome identifyBytes(const std::string& bytes, const FilterEntries& entries = linkedEntries());

// What a load delivered.
struct Row {
    std::vector<uint8_t> bytes;  // rowLength bytes, see LoadOptions
    int32_t flags = 0;
    int32_t index = 0;
    int32_t count = 0;
};
struct LoadOutcome {
    int32_t result = 0;
    BitmapDescriptor bitmap{};
    std::vector<Row> rows;
    std::vector<uint8_t> palette;  // the palette's entries (4 bytes each), read back through the kernel
    FileInfo info{};               // what the InfoFunction reported
};
struct LoadOptions {
    int32_t bufferSize = 4096;
    BitmapDescriptor bitmap{};       // the bitmap as the host hands it in
    InfoFunction infoFunction = nullptr;  // default: kernel open + fltInfo of `entries`
    // Called for each row; its result goes back to the filter. Default: 1.
    std::function<int32_t(const Row&)> onRow;
    int32_t rowBytes = -1;           // bytes copied per row; -1: computed from the file's FileInfo
};

// Bytes of one unpadded row of `width` pixels of `bitsPerPixel` bits, as a host
// computes it from FileInfo; the width alone for depths no filter delivers.
int32_t bytesPerRow(int32_t width, int32_t bitsPerPixel);
LoadOutcome load(const std::string& path, const LoadOptions& options = {},
                 const FilterEntries& entries = linkedEntries());

// An image as the host holds it for a save, rows top first, each of
// bytesPerRow(width, bitsPerPixel) bytes: 1 bit (most significant bit first;
// 0 black and 1 white, as the entries of a two-entry black and white palette),
// 8-bit grey, or 24-bit R, G, B.
struct SaveImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
    int32_t bitsPerPixel = 8;
};
using GreyImage = SaveImage;
GreyImage makeGreyImage(int32_t width, int32_t height, uint32_t seed = 1);
// Pseudo-random pixels of any of the three depths.
SaveImage makeImage(int32_t width, int32_t height, int32_t bitsPerPixel, uint32_t seed = 1);
// One pixel of the image in the depth a save asks of ConvertStart, as the
// test host's conversion delivers it: 8 gives grey (Rec. 601 luma of colour,
// rounded; 0 or 255 for 1-bit), 24 gives R, G, B (grey repeated), 1 gives 1
// (white) for a grey level of 128 and above, else 0.
uint32_t convertedPixel(const SaveImage& image, int32_t x, int32_t y, int32_t bitsPerPixel);

struct SaveOptions {
    int32_t bitsPerPixel = 8;
    int32_t viewPerspective = 0;   // 2: the image's rows are stored bottom-up
    int32_t convertStartResult = 1;
    // A faulty host: ConvertStart answers convertStartResult but leaves the
    // converted bitmap or the row buffer null.
    bool nullConvertedBitmap = false;
    bool nullRowBuffer = false;
    // Result of ConvertRow for a given row index; default 1.
    std::function<int32_t(int32_t rowIndex)> convertRowResult;
    uint32_t saveFlags = 0;
};
struct SaveOutcome {
    int32_t result = 0;
    int32_t convertStartCalls = 0;
    int32_t convertEndCalls = 0;
    std::vector<int32_t> convertedRows;  // row indexes asked of ConvertRow, in order
    uint32_t saveFlagsAfter = 0;
};
// Saves `image` through fltSave; the conversion delivers the image's rows in
// the depth the filter asks of ConvertStart (1, 8 or 24 bits; see convertedPixel).
SaveOutcome save(const std::string& path, const SaveImage& image, const SaveOptions& options = {},
                 const FilterEntries& entries = linkedEntries());

}  // namespace zreps::testing
