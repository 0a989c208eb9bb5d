// The test host: records and callbacks built the way a host builds them.
#include "host/testing/test_host.h"

#include "postscript/raster_loader.h"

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

// A failed load is not reported here: handle_ stays null, and symbol and the destructor both check
// for that.
ModuleLibrary::ModuleLibrary(const std::string& path) {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
#else
    // RTLD_NOW makes a module with unresolved functions fail here rather than at its first call,
    // and RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

// Entry pointers obtained from this object may dangle once the module is unloaded, so the library
// must outlive every FilterEntries taken from it.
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

// Each name is looked up separately, so a module that lacks one export, or that did not load,
// gives a null pointer for it. Check a pointer before calling through it.
FilterEntries ModuleLibrary::entries() const {
    FilterEntries found;
    found.info = reinterpret_cast<FltInfoEntry>(symbol("fltInfo"));
    found.load = reinterpret_cast<FltLoadEntry>(symbol("fltLoad"));
    found.save = reinterpret_cast<FltSaveEntry>(symbol("fltSave"));
    return found;
}

// An unset and an empty ZREPS_BIN_DIR both fall back to the current directory. The error_code
// overload keeps a failed lookup from throwing; the result is then an empty string.
std::string binaryDir() {
    if (const char* dir = std::getenv("ZREPS_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
    std::error_code error;
    return fs::current_path(error).string();
}

TempDir::TempDir() {
    // Shared by all TempDir objects in the process and raised on each attempt, so two objects
    // built at the same moment on different threads still try different names.
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    auto stamp = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zreps-" + std::to_string(entropy()) + "-" + std::to_string(stamp % 100000) + "-" +
                              std::to_string(counter++));
        std::error_code error;
        // create_directory returns false when the folder already exists, so a name that is taken
        // leads to another attempt and never to sharing a folder with another test.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing for it, so a file that cannot be
    // deleted does not end the test program from a destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

// Only builds the path; nothing is created. An absolute name would replace the folder instead of
// being placed under it.
std::string TempDir::file(const std::string& name) const { return (fs::path(path_) / name).string(); }

void writeFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps Windows from turning \n into \r\n, which would change image bytes. An
    // existing file is emptied first.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, since writing to a stream that never opened leaves it in the
    // failed state.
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

// The reset also runs on the way out, so ask the leaked methods for their counts while the scope
// is still alive.
KernelScope::~KernelScope() { zrTestReset(); }

// Difference from the count stored at construction: with 2 live then and 5 now, the result is 3.
int32_t KernelScope::leakedAllocations() const { return zrTestLiveAllocations() - allocations_; }
int32_t KernelScope::leakedHandles() const { return zrTestOpenHandles() - handles_; }
int32_t KernelScope::leakedPalettes() const { return zrTestLivePalettes() - palettes_; }

// Fields an entry leaves alone keep the fill byte, so a test can tell them from fields that were
// written.
FileInfo filledFileInfo(uint8_t fill) {
    FileInfo info;
    std::memset(&info, fill, sizeof info);
    return info;
}

namespace {

// Takes over the handle and closes it after the call. A negative handle means the open failed: the
// entry is not called and info keeps its fill.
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
    // A seek of zero from the current position moves nothing and returns where the entry left the
    // file. It has to come before the close.
    outcome.positionAfter = zrSeek(handle, 0, ZR_SEEK_CUR);
    zrClose(handle);
    return outcome;
}

// What a load in progress needs in its callbacks, which carry no pointer of ours
// but the two user words.
struct LoadContext {
    // These pointers are borrowed from the arguments and locals of load, so a context is valid
    // only while that call runs.
    const LoadOptions* options;
    LoadOutcome* outcome;
    const FilterEntries* entries;
    bool infoCaptured = false;
};
// The info callback receives only a name and a record, so it finds its load here. Being per
// thread, it lets loads on different threads run without seeing each other's context.
thread_local LoadContext* activeLoad = nullptr;

// Opens the file, hands the open handle to the entry and closes it whatever the entry returns.
// When the open fails, info is left untouched.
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

// Uses the info entry of the load in progress, so a module under test identifies files with its
// own code and not with the linked copy.
int32_t FLT_CALL hostInfoFunction(const char* fileName, FileInfo* info) {
    return identifyNamedFile(fileName, info, activeLoad->entries->info);
}

// Bytes of a decoded row; the width alone for depths the decoder refuses.
int32_t bytesPerRow(int32_t width, int32_t bitsPerPixel) {
    int64_t length = 0;
    if (!zreps::rowLengthFor(bitsPerPixel, width, &length)) return width;
    return static_cast<int32_t>(length);
}

// Stores a copy of each delivered row. Both user words must lead to the same context and the
// bitmap must be the very descriptor load passed in; an equal copy is refused.
int32_t FLT_CALL hostRowSink(FltUserWord contextWord, BitmapDescriptor* bitmap, const uint8_t* bytes,
                             int32_t flags, int32_t index, int32_t count, FltUserWord userWord) {
    auto* context = reinterpret_cast<LoadContext*>(contextWord);
    if (reinterpret_cast<LoadContext*>(userWord) != context || bitmap != &context->outcome->bitmap)
        return FLT_ERR_FORMAT;  // the filter must pass both words and the bitmap through
    int32_t length = context->options->rowBytes;
    // A negative rowBytes asks for the length to be worked out: from the captured file info if
    // there is any, otherwise one byte per pixel of the bitmap's width. Zero or more is taken as
    // given.
    if (length < 0) {
        const FileInfo& info = context->outcome->info;
        length = context->infoCaptured ? bytesPerRow(info.width, info.bitsPerPixel) : bitmap->width;
    }
    Row row;
    // The bytes are copied because the row must outlive this call; a length of zero or less stores
    // an empty row.
    row.bytes.assign(bytes, bytes + (length > 0 ? length : 0));
    row.flags = flags;
    row.index = index;
    row.count = count;
    context->outcome->rows.push_back(row);
    // The row is stored before onRow runs, so a row at which the test stops the load is still in
    // the outcome. Without onRow the answer is 1.
    return context->options->onRow ? context->options->onRow(context->outcome->rows.back()) : 1;
}

// Keeps a copy of the info the filter was given, which hostRowSink then uses for row lengths. A
// failed identification leaves infoCaptured as it was.
int32_t FLT_CALL capturingInfoFunction(const char* fileName, FileInfo* info) {
    int32_t result = hostInfoFunction(fileName, info);
    if (activeLoad != nullptr && result == FLT_OK) {
        activeLoad->outcome->info = *info;
        activeLoad->infoCaptured = true;
    }
    return result;
}

}  // namespace

int32_t FLT_CALL identifyByName(const char* fileName, FileInfo* info) {
    return identifyNamedFile(fileName, info, &::fltInfo);
}

InfoOutcome identify(const std::string& path, const FilterEntries& entries) {
    return identifyHandle(zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ), entries);
}

InfoOutcome identifyBytes(const std::string& bytes, const FilterEntries& entries) {
    return identifyHandle(zrOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size())), entries);
}

LoadOutcome load(const std::string& path, const LoadOptions& options, const FilterEntries& entries) {
    LoadOutcome outcome;
    // The filter works on this copy, so its changes show in the outcome while the caller's options
    // stay as they were.
    outcome.bitmap = options.bitmap;
    LoadContext context{&options, &outcome, &entries};
    // Saved and put back after the call, so a load started from inside a callback of another load
    // does not lose the outer context.
    LoadContext* previous = activeLoad;
    activeLoad = &context;

    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &outcome.bitmap;
    request.rowSink = &hostRowSink;
    request.rowSinkUser = reinterpret_cast<FltUserWord>(&context);
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&context);
    // A test's own info function replaces the capturing one, so outcome.info is then not filled in
    // and automatic row lengths fall back to the bitmap's width.
    request.infoFunction = options.infoFunction != nullptr ? options.infoFunction : &capturingInfoFunction;
    request.bufferSize = options.bufferSize;
    outcome.result = entries.load(&request);
    activeLoad = previous;

    // Only a palette the filter put there is read and released; a handle the caller supplied stays
    // the caller's.
    if (outcome.bitmap.paletteHandle != 0 && outcome.bitmap.paletteHandle != options.bitmap.paletteHandle) {
        int32_t count = zrPaletteEntries(outcome.bitmap.paletteHandle, nullptr, 0);
        if (count > 0) {
            // The call with a null buffer gave the entry count, and each entry takes four bytes:
            // 256 entries need 1024.
            outcome.palette.resize(static_cast<size_t>(count) * 4);
            zrPaletteEntries(outcome.bitmap.paletteHandle, outcome.palette.data(), count);
        }
        // The outcome still carries the handle's number after this, so tests should read the
        // colours from outcome.palette.
        zrReleasePalette(outcome.bitmap.paletteHandle);
    }
    return outcome;
}

// The same size and seed give the same pixels on every platform, because unsigned 32-bit
// arithmetic wraps in a defined way.
GreyImage makeGreyImage(int32_t width, int32_t height, uint32_t seed) {
    GreyImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t state = seed * 2654435761u + 1;
    for (auto& pixel : image.pixels) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. With seed 0 the state starts at 1, becomes 1015568748, and the first pixel is
        // 60.
        pixel = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

namespace {

struct SaveContext {
    const GreyImage* image;
    const SaveOptions* options;
    SaveOutcome* outcome;
    // The callbacks compare the addresses of source and converted, so the context must stay in
    // place during a save.
    BitmapDescriptor source{};
    BitmapDescriptor converted{};
    std::vector<uint8_t> rowBuffer;
    int32_t askedBits = 8;  // what ConvertStart was asked for: 1, 8 or 24
};

int32_t FLT_CALL hostConvertStart(BitmapDescriptor* bitmap, BitmapDescriptor** converted, int32_t bitsPerPixel,
                                  uint32_t* saveFlags, uint8_t** rowBuffer, int32_t, FltUserWord param1,
                                  FltUserWord, FltUserWord* state) {
    auto* context = reinterpret_cast<SaveContext*>(param1);
    // Counted before the checks, so a refused call shows in the outcome too.
    ++context->outcome->convertStartCalls;
    // A host converts to any of the depths a writer asks for: 8-bit grey, 24-bit
    // R, G, B or 1-bit black and white (1 white, grey levels from 128 up).
    if (bitmap != &context->source || (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) ||
        (*saveFlags & FLT_SAVE_CONVERTING) == 0)
        return FLT_ERR_FORMAT;
    context->askedBits = bitsPerPixel;
    context->converted.width = context->image->width;
    context->converted.height = context->image->height;
    // Three bytes per pixel fit the widest depth, 24 bits; the extra byte keeps the buffer
    // non-empty for an image of width zero.
    context->rowBuffer.assign(static_cast<size_t>(context->image->width) * 3 + 1, 0);
    *converted = &context->converted;
    *rowBuffer = context->rowBuffer.data();
    *state = 0x5A5A;
    // The outputs are already filled in at this point, so a test can have the start fail and see
    // how the filter treats them.
    return context->options->convertStartResult;
}

int32_t FLT_CALL hostConvertRow(BitmapDescriptor* bitmap, BitmapDescriptor* converted, uint8_t* rowBuffer,
                                int32_t rowIndex, int32_t, uint32_t, FltUserWord param1, FltUserWord,
                                FltUserWord state) {
    auto* context = reinterpret_cast<SaveContext*>(param1);
    // Recorded before any check, so the list shows the order of all requests, including rows that
    // are refused or out of range.
    context->outcome->convertedRows.push_back(rowIndex);
    if (bitmap != &context->source || converted != &context->converted ||
        rowBuffer != context->rowBuffer.data() || state != 0x5A5A)
        return FLT_ERR_FORMAT;
    // The test's hook runs first. A result of 1 lets the normal conversion go on; any other value
    // goes straight back to the filter and leaves the buffer unwritten.
    if (context->options->convertRowResult) {
        int32_t result = context->options->convertRowResult(rowIndex);
        if (result != 1) return result;
    }
    if (rowIndex < 0 || rowIndex >= context->image->height) return FLT_ERR_FORMAT;
    const uint8_t* row = context->image->pixels.data() + static_cast<size_t>(rowIndex) * context->image->width;
    const auto width = static_cast<size_t>(context->image->width);
    if (context->askedBits == 24) {
        for (size_t x = 0; x < width; ++x) rowBuffer[3 * x] = rowBuffer[3 * x + 1] = rowBuffer[3 * x + 2] = row[x];
    } else if (context->askedBits == 1) {
        // The loop below only sets bits, so those left by the previous row must be cleared first.
        // A width of 10 takes (10 + 7) / 8 = 2 bytes; pixel 10 is bit 0x20 of the second.
        std::memset(rowBuffer, 0, (width + 7) / 8);
        for (size_t x = 0; x < width; ++x)
            if (row[x] >= 128) rowBuffer[x / 8] = static_cast<uint8_t>(rowBuffer[x / 8] | (0x80 >> (x % 8)));
    } else if (width > 0) {
        std::memcpy(rowBuffer, row, width);
    }
    return 1;
}

// Nothing to free: the converted descriptor and the row buffer belong to the SaveContext and go
// away with it.
int32_t FLT_CALL hostConvertEnd(BitmapDescriptor* bitmap, BitmapDescriptor** converted, uint32_t*, uint8_t** rowBuffer,
                                FltUserWord* state) {
    (void)bitmap;
    (void)converted;
    (void)rowBuffer;
    (void)state;
    return 1;
}

// ConvertEnd carries no user word; the save in progress on this thread is the one.
thread_local SaveContext* activeSave = nullptr;

int32_t FLT_CALL countingConvertEnd(BitmapDescriptor* bitmap, BitmapDescriptor** converted, uint32_t* flags,
                                    uint8_t** rowBuffer, FltUserWord* state) {
    if (activeSave != nullptr) ++activeSave->outcome->convertEndCalls;
    return hostConvertEnd(bitmap, converted, flags, rowBuffer, state);
}

}  // namespace

// Hands the filter a descriptor without pixels; grey values reach it only through the convert
// callbacks, which find the image by the context in convertParam1.
SaveOutcome save(const std::string& path, const GreyImage& image, const SaveOptions& options,
                 const FilterEntries& entries) {
    SaveOutcome outcome;
    SaveContext context{&image, &options, &outcome, {}, {}, {}};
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
    // Read back from the request, so a test sees any change the filter made to the flags during
    // the save.
    outcome.saveFlagsAfter = request.saveFlags;
    return outcome;
}

}  // namespace zreps::testing
