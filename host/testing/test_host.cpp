// The test host: records and callbacks built the way a host builds them.
#include "host/testing/test_host.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zreps::testing {

namespace fs = std::filesystem;

ModuleLibrary::ModuleLibrary(const std::string& path) {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
#else
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

ModuleLibrary::~ModuleLibrary() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    ::FreeLibrary(static_cast<HMODULE>(handle_));
#else
    ::dlclose(handle_);
#endif
}

void* ModuleLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return ::dlsym(handle_, name);
#endif
}

FilterEntries ModuleLibrary::entries() const {
    FilterEntries found;
    found.info = reinterpret_cast<FltInfoEntry>(symbol("fltInfo"));
    found.load = reinterpret_cast<FltLoadEntry>(symbol("fltLoad"));
    found.save = reinterpret_cast<FltSaveEntry>(symbol("fltSave"));
    return found;
}

std::string binaryDir() {
    if (const char* dir = std::getenv("ZREPS_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
#if defined(_WIN32)
    char path[4096];
    DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    fs::path program = length > 0 && length < sizeof path ? fs::path(std::string(path, length)) : fs::path();
#else
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
#endif
    if (program.empty()) throw std::runtime_error("cannot tell where the running program is; set ZREPS_BIN_DIR");
    return program.parent_path().string();
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    auto stamp = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zreps-" + std::to_string(entropy()) + "-" + std::to_string(stamp % 100000) + "-" +
                              std::to_string(counter++));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(path_, error);
}

std::string TempDir::file(const std::string& name) const { return (fs::path(path_) / name).string(); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

KernelScope::KernelScope()
    : allocations_(zrTestLiveAllocations()), handles_(zrTestOpenHandles()), palettes_(zrTestLivePalettes()) {
    zrTestReset();
}

KernelScope::~KernelScope() { zrTestReset(); }

int32_t KernelScope::leakedAllocations() const { return zrTestLiveAllocations() - allocations_; }
int32_t KernelScope::leakedHandles() const { return zrTestOpenHandles() - handles_; }
int32_t KernelScope::leakedPalettes() const { return zrTestLivePalettes() - palettes_; }

FileInfo filledFileInfo(uint8_t fill) {
    FileInfo info;
    std::memset(&info, fill, sizeof info);
    return info;
}

namespace {

InfoOutcome identifyHandle(int32_t handle, const FilterEntries& entries) {
    InfoOutcome outcome;
    outcome.info = filledFileInfo();
    if (handle < 0) {
        outcome.result = FLT_ERR_OPEN;
        return outcome;
    }
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &outcome.info;
    outcome.result = entries.info(&request);
    outcome.positionAfter = zrSeek(handle, 0, ZR_SEEK_CUR);
    zrClose(handle);
    return outcome;
}

// What a load in progress needs in its callbacks, which carry no pointer of ours
// but the two user words.
struct LoadContext {
    const LoadOptions* options;
    LoadOutcome* outcome;
    const FilterEntries* entries;
    bool infoCaptured = false;
};
thread_local LoadContext* activeLoad = nullptr;

}  // namespace

int32_t identifyNamedFile(const char* fileName, FileInfo* info, FltInfoEntry entry) {
    int32_t handle = zrOpen(fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = info;
    int32_t result = entry(&request);
    zrClose(handle);
    return result;
}

namespace {

int32_t FLT_CALL hostInfoFunction(const char* fileName, FileInfo* info) {
    return identifyNamedFile(fileName, info, activeLoad->entries->info);
}

int32_t FLT_CALL hostRowSink(FltUserWord contextWord, BitmapDescriptor* bitmap, const uint8_t* bytes,
                             int32_t flags, int32_t index, int32_t count, FltUserWord userWord) {
    auto* context = reinterpret_cast<LoadContext*>(contextWord);
    if (reinterpret_cast<LoadContext*>(userWord) != context || bitmap != &context->outcome->bitmap)
        return FLT_ERR_FORMAT;  // the filter must pass both words and the bitmap through
    int32_t length = context->options->rowBytes;
    if (length < 0) {
        const FileInfo& info = context->outcome->info;
        length = context->infoCaptured ? bytesPerRow(info.width, info.bitsPerPixel) : bitmap->width;
    }
    Row row;
    row.bytes.assign(bytes, bytes + (length > 0 ? length : 0));
    row.flags = flags;
    row.index = index;
    row.count = count;
    context->outcome->rows.push_back(row);
    return context->options->onRow ? context->options->onRow(context->outcome->rows.back()) : 1;
}

int32_t FLT_CALL capturingInfoFunction(const char* fileName, FileInfo* info) {
    int32_t result = hostInfoFunction(fileName, info);
    if (activeLoad != nullptr && result == FLT_OK) {
        activeLoad->outcome->info = *info;
        activeLoad->infoCaptured = true;
    }
    return result;
}

}  // namespace

int32_t bytesPerRow(int32_t width, int32_t bitsPerPixel) {
    const int64_t pixels = width;
    int64_t length = width;
    switch (bitsPerPixel) {
    case 1: length = (pixels + 7) / 8; break;
    case 4: length = (pixels + 1) / 2; break;
    case 8: length = pixels; break;
    case 24: length = pixels * 3; break;
    case 32: length = pixels * 4; break;
    default: break;
    }
    return static_cast<int32_t>(length);
}

InfoOutcome identify(const std::string& path, const FilterEntries& entries) {
    return identifyHandle(zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ), entries);
}

InfoOutcome identifyBytes(const std::string& bytes, const FilterEntries& entries) {
    return identifyHandle(zrOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size())), entries);
}

LoadOutcome load(const std::string& path, const LoadOptions& options, const FilterEntries& entries) {
    LoadOutcome outcome;
    outcome.bitmap = options.bitmap;
    LoadContext context{&options, &outcome, &entries};
    LoadContext* previous = activeLoad;
    activeLoad = &context;

    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &outcome.bitmap;
    request.rowSink = &hostRowSink;
    request.rowSinkUser = reinterpret_cast<FltUserWord>(&context);
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&context);
    request.infoFunction = options.infoFunction != nullptr ? options.infoFunction : &capturingInfoFunction;
    request.bufferSize = options.bufferSize;
    outcome.result = entries.load(&request);
    activeLoad = previous;

    if (outcome.bitmap.paletteHandle != 0 && outcome.bitmap.paletteHandle != options.bitmap.paletteHandle) {
        int32_t count = zrPaletteEntries(outcome.bitmap.paletteHandle, nullptr, 0);
        if (count > 0) {
            outcome.palette.resize(static_cast<size_t>(count) * 4);
            zrPaletteEntries(outcome.bitmap.paletteHandle, outcome.palette.data(), count);
        }
        zrReleasePalette(outcome.bitmap.paletteHandle);
    }
    return outcome;
}

SaveImage makeImage(int32_t width, int32_t height, int32_t bitsPerPixel, uint32_t seed) {
    SaveImage image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bitsPerPixel;
    image.pixels.resize(static_cast<size_t>(bytesPerRow(width, bitsPerPixel)) * static_cast<size_t>(height));
    uint32_t state = seed * 2654435761u + 1;
    for (auto& pixel : image.pixels) {
        state = state * 1664525u + 1013904223u;
        pixel = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

GreyImage makeGreyImage(int32_t width, int32_t height, uint32_t seed) { return makeImage(width, height, 8, seed); }

namespace {

// The grey level of one source pixel.
uint8_t greyOf(const SaveImage& image, int32_t x, int32_t y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * bytesPerRow(image.width, image.bitsPerPixel);
    switch (image.bitsPerPixel) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    case 24: {
        const uint8_t* rgb = row + static_cast<size_t>(x) * 3;
        return static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
    }
    default: return row[x];
    }
}

}  // namespace

uint32_t convertedPixel(const SaveImage& image, int32_t x, int32_t y, int32_t bitsPerPixel) {
    if (bitsPerPixel == 24) {
        if (image.bitsPerPixel != 24) return greyOf(image, x, y) * 0x010101u;
        const uint8_t* rgb = image.pixels.data() + static_cast<size_t>(y) * bytesPerRow(image.width, 24) +
                             static_cast<size_t>(x) * 3;
        return uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
    }
    const uint8_t grey = greyOf(image, x, y);
    if (bitsPerPixel == 1) return grey >= 128 ? 1 : 0;
    return grey;
}

namespace {

struct SaveContext {
    const SaveImage* image;
    const SaveOptions* options;
    SaveOutcome* outcome;
    BitmapDescriptor source{};
    BitmapDescriptor converted{};
    std::vector<uint8_t> rowBuffer;
    int32_t convertedBits = 0;
};

int32_t FLT_CALL hostConvertStart(BitmapDescriptor* bitmap, BitmapDescriptor** converted, int32_t bitsPerPixel,
                                  uint32_t* saveFlags, uint8_t** rowBuffer, int32_t, FltUserWord param1,
                                  FltUserWord, FltUserWord* state) {
    auto* context = reinterpret_cast<SaveContext*>(param1);
    ++context->outcome->convertStartCalls;
    if (bitmap != &context->source || (*saveFlags & FLT_SAVE_CONVERTING) == 0) return FLT_ERR_FORMAT;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return FLT_ERR_BPP;
    context->convertedBits = bitsPerPixel;
    context->converted.width = context->image->width;
    context->converted.height = context->image->height;
    context->rowBuffer.assign(static_cast<size_t>(bytesPerRow(context->image->width, bitsPerPixel)) + 1, 0);
    *converted = context->options->nullConvertedBitmap ? nullptr : &context->converted;
    *rowBuffer = context->options->nullRowBuffer ? nullptr : context->rowBuffer.data();
    *state = 0x5A5A;
    return context->options->convertStartResult;
}

int32_t FLT_CALL hostConvertRow(BitmapDescriptor* bitmap, BitmapDescriptor* converted, uint8_t* rowBuffer,
                                int32_t rowIndex, int32_t, uint32_t, FltUserWord param1, FltUserWord,
                                FltUserWord state) {
    auto* context = reinterpret_cast<SaveContext*>(param1);
    context->outcome->convertedRows.push_back(rowIndex);
    if (bitmap != &context->source || converted != &context->converted ||
        rowBuffer != context->rowBuffer.data() || state != 0x5A5A)
        return FLT_ERR_FORMAT;
    if (context->options->convertRowResult) {
        int32_t result = context->options->convertRowResult(rowIndex);
        if (result != 1) return result;
    }
    const SaveImage& image = *context->image;
    if (rowIndex < 0 || rowIndex >= image.height) return FLT_ERR_FORMAT;
    const int32_t bits = context->convertedBits;
    std::memset(rowBuffer, 0, static_cast<size_t>(bytesPerRow(image.width, bits)));
    for (int32_t x = 0; x < image.width; ++x) {
        const uint32_t value = convertedPixel(image, x, rowIndex, bits);
        if (bits == 1) {
            rowBuffer[x / 8] |= static_cast<uint8_t>(value << (7 - x % 8));
        } else if (bits == 24) {
            rowBuffer[x * 3] = static_cast<uint8_t>(value >> 16);
            rowBuffer[x * 3 + 1] = static_cast<uint8_t>(value >> 8);
            rowBuffer[x * 3 + 2] = static_cast<uint8_t>(value);
        } else {
            rowBuffer[x] = static_cast<uint8_t>(value);
        }
    }
    return 1;
}

// ConvertEnd carries no user word; the save in progress on this thread is the one.
thread_local SaveContext* activeSave = nullptr;

int32_t FLT_CALL countingConvertEnd(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**, FltUserWord*) {
    if (activeSave != nullptr) ++activeSave->outcome->convertEndCalls;
    return 1;
}

}  // namespace

SaveOutcome save(const std::string& path, const SaveImage& image, const SaveOptions& options,
                 const FilterEntries& entries) {
    SaveOutcome outcome;
    SaveContext context{&image, &options, &outcome, {}, {}, {}, 0};
    context.source.width = image.width;
    context.source.height = image.height;
    context.source.viewPerspective = options.viewPerspective;

    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &context.source;
    request.bitsPerPixel = options.bitsPerPixel;
    request.saveFlags = options.saveFlags;
    request.convertParam1 = reinterpret_cast<FltUserWord>(&context);
    request.convertParam2 = 0x1234;
    request.convertStart = &hostConvertStart;
    request.convertRow = &hostConvertRow;
    request.convertEnd = &countingConvertEnd;

    SaveContext* previous = activeSave;
    activeSave = &context;
    outcome.result = entries.save(&request);
    activeSave = previous;
    outcome.saveFlagsAfter = request.saveFlags;
    return outcome;
}

}  // namespace zreps::testing
