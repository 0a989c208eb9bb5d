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

// The entries under test: the statically linked module by default, or a
// module loaded at run time.
struct FilterEntries {
    FltInfoEntry info = &::fltInfo;
    FltLoadEntry load = &::fltLoad;
    FltSaveEntry save = &::fltSave;
};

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

// Clears the kernel's faults and counters on construction and destruction, and
// remembers the live counts so that a test can check that nothing leaked.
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

// A FileInfo whose untouched bytes all hold `fill`.
FileInfo filledFileInfo(uint8_t fill = 0xAB);

// A host's InfoFunction over the statically linked module: opens the named file
// through the kernel, asks fltInfo, closes it.
int32_t FLT_CALL identifyByName(const char* fileName, FileInfo* info);

struct InfoOutcome {
    int32_t result = 0;
    FileInfo info{};
    int32_t positionAfter = -1;  // the file position when fltInfo returned
};
// Opens the file through the kernel, calls fltInfo, closes it.
InfoOutcome identify(const std::string& path, const FilterEntries& entries = {});
// The same over bytes kept in memory (zrOpenMemory).
InfoOutcome identifyBytes(const std::string& bytes, const FilterEntries& entries = {});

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
LoadOutcome load(const std::string& path, const LoadOptions& options = {}, const FilterEntries& entries = {});

// An 8-bit grey image, rows top first.
struct GreyImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height
};
GreyImage makeGreyImage(int32_t width, int32_t height, uint32_t seed = 1);

struct SaveOptions {
    int32_t bitsPerPixel = 8;
    int32_t viewPerspective = 0;   // 2: the image's rows are stored bottom-up
    int32_t convertStartResult = 1;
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
// Saves `image` through fltSave; the conversion copies the image's rows as they are.
SaveOutcome save(const std::string& path, const GreyImage& image, const SaveOptions& options = {},
                 const FilterEntries& entries = {});

}  // namespace zreps::testing
