// The host's side of the filter interface, over dlopen and the kernel.
#include "host/epsfilter/filter_host.h"

#include "platform/kernel/kernel_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>

namespace epsfilter {

// ---- the module ---------------------------------------------------------------

FilterModule::~FilterModule() {
    // The handle is null if open was never called or dlopen failed. After dlclose the three entry
    // pointers dangle, so a FilterModule must outlive every call made through info, load or save.
    if (handle_ != nullptr) dlclose(handle_);
}

bool FilterModule::open(const std::string& path, std::string& why) {
    // RTLD_LOCAL: the module's entries must not stand in for its siblings'
    // entries of the same names, which it looks up in their own modules.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror hands back the pending message and clears it, so it is called once and its result
    // kept; it may be null, in which case the message ends after the path.
    if (handle_ == nullptr) {
        const char* error = dlerror();
        why = "cannot load the filter module " + path + (error != nullptr ? std::string(": ") + error : "");
        return false;
    }
    info_ = reinterpret_cast<FltInfoEntry>(dlsym(handle_, "fltInfo"));
    load_ = reinterpret_cast<FltLoadEntry>(dlsym(handle_, "fltLoad"));
    save_ = reinterpret_cast<FltSaveEntry>(dlsym(handle_, "fltSave"));
    // On this failure handle_ stays set and the destructor unloads the module. Entries that were
    // found keep their pointers, so the accessors are meaningful as a set only after open has
    // returned true.
    if (info_ == nullptr || load_ == nullptr || save_ == nullptr) {
        why = "the filter module " + path + " lacks fltInfo, fltLoad or fltSave";
        return false;
    }
    return true;
}

std::string defaultModulePath() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. For
    // /opt/app/host the result is /opt/app/ZREPSF32.DLL; if the link cannot be read, the bare name
    // is left for dlopen to find on its library search path.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "ZREPSF32.DLL";
    std::string path(self, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/ZREPSF32.DLL";
}

// ---- identification -----------------------------------------------------------

namespace {
// One pointer for the whole process, with no lock: identifications and loads have to run one at a
// time. identifyFile and loadImage set it for the length of one call and then put the earlier
// value back.
const FilterModule* moduleForInfo = nullptr;
}

void useModuleForInfo(const FilterModule* module) { moduleForInfo = module; }

// Serves both identifyFile and, as the request's infoFunction, the module's load. A missing module
// or result struct is refused before the file is opened, and once zrOpen has succeeded the handle
// is closed whatever code fltInfo returns.
int32_t FLT_CALL identifyThroughModule(const char* fileName, FileInfo* fileInfo) noexcept {
    if (moduleForInfo == nullptr || moduleForInfo->info() == nullptr || fileInfo == nullptr) return FLT_ERR_FORMAT;
    const int32_t handle = zrOpen(fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    InfoRequest request;
    // Zeroed so that the fields not set here reach the module as zero rather than as stack
    // contents.
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = fileInfo;
    const int32_t result = moduleForInfo->info()(&request);
    zrClose(handle);
    return result;
}

// Goes through the same callback that fltLoad receives, so a file is identified in the same way in
// both cases. The info is cleared first and so holds zeros if the file cannot be opened.
Identification identifyFile(const FilterModule& module, const std::string& path) {
    Identification outcome;
    std::memset(&outcome.info, 0, sizeof outcome.info);
    const FilterModule* previous = moduleForInfo;
    moduleForInfo = &module;
    outcome.result = identifyThroughModule(path.c_str(), &outcome.info);
    moduleForInfo = previous;
    return outcome;
}

std::string formatName(int32_t format) {
    switch (format) {
    case FMT_EPS_RASTER: return "PostScript raster";
    case FMT_EPS_TIFF_PREVIEW: return "TIFF preview";
    case FMT_EPS_WMF_PREVIEW: return "WMF preview";
    default: return "unknown format " + std::to_string(format);
    }
}

std::string describeResult(int32_t result) {
    switch (result) {
    case FLT_OK: return "ok";
    case FLT_NOT_RECOGNISED:
        return "not recognised (neither a PostScript raster of the expected shape nor an EPS file with a "
               "readable TIFF or WMF preview)";
    case FLT_ERR_MEMORY: return "out of memory";
    case FLT_ERR_WRITE: return "could not write the whole file (disk full?)";
    case FLT_ERR_READ: return "the file is truncated or could not be read";
    case FLT_ERR_FORMAT: return "unsupported format or bit depth";
    case FLT_ERR_OPEN: return "cannot open the file for reading";
    case FLT_ERR_CREATE: return "cannot create the output file";
    case FLT_ERR_BPP: return "the filter cannot save this bit depth";
    // A code without a case of its own still shows its number, so codes added to the module later
    // can be told apart.
    default: return "the filter failed with code " + std::to_string(result);
    }
}

// ---- loading --------------------------------------------------------------------

int32_t FLT_CALL collectRow(FltUserWord rowSinkContext, BitmapDescriptor*, const uint8_t* row, int32_t,
                            int32_t rowIndex, int32_t rowCount, FltUserWord) noexcept {
    auto* collector = reinterpret_cast<RowCollector*>(rowSinkContext);
    HostImage& image = *collector->image;
    // Comparing with height - rowCount avoids adding two numbers that come from the module, which
    // could overflow. With a height of 10, four rows at index 6 pass because 6 is not above 10 -
    // 4, while index 7 is refused. The check also keeps the sum below within the height.
    if (row == nullptr || rowCount < 1 || rowIndex < 0 || rowIndex > image.height - rowCount) {
        collector->badRow = true;
        return FLT_ERR_FORMAT;
    }
    // The rows grow as they arrive: a header that promises more rows than its
    // file holds costs no memory.
    const size_t bytes = image.rowBytes();
    const size_t end = bytes * static_cast<size_t>(rowIndex + rowCount);
    if (image.pixels.size() < end) {
        // The callback is noexcept and is called from the module, so a failed allocation has to
        // become a result code here; an escaping exception would end the program.
        try {
            image.pixels.resize(end, 0);
        } catch (const std::bad_alloc&) {
            return FLT_ERR_MEMORY;
        }
    }
    // With 100 bytes a row, three rows at index 2 make end 500 and copy 300 bytes to offset 200.
    // The rows of one call must therefore lie back to back in the source, rowBytes apart. Rows
    // skipped by a growing buffer stay zero until they are delivered.
    std::memcpy(image.pixels.data() + bytes * static_cast<size_t>(rowIndex), row, bytes * static_cast<size_t>(rowCount));
    collector->rowsReceived += rowCount;
    return FLT_OK;
}

namespace {

// The host's image for what fltInfo reported; false for depths it cannot hold.
bool shapeFor(const FileInfo& info, HostImage& image, std::string& why) {
    // Starting from a fresh HostImage drops the pixels and palette of an earlier load. The 24 and
    // 32 bit cases keep its default bitsPerSample; only palette images take the depth from the
    // file.
    image = HostImage{};
    image.width = info.width;
    image.height = info.height;
    switch (info.bitsPerPixel) {
    case 1:
    case 4:
    case 8:
        image.model = ColourModel::Palette;
        image.bitsPerSample = info.bitsPerPixel;
        break;
    case 24:
        image.model = ColourModel::Rgb;
        break;
    case 32:
        // Four samples a pixel; the fourth is carried along and not shown.
        image.model = ColourModel::Rgba;
        break;
    default:
        why = "unsupported bit depth " + std::to_string(info.bitsPerPixel);
        return false;
    }
    // The size limit is applied before any row is accepted, since the dimensions come from the
    // file.
    return checkShape(image, kMaxImageBytes, why);
}

}  // namespace

int32_t loadImage(const FilterModule& module, const std::string& path, HostImage& image, std::string& why) {
    // The file is identified before the load because collectRow needs the height and row size to
    // place and bound the rows. A code from the module is returned as it is, with why left alone.
    const Identification identified = identifyFile(module, path);
    if (identified.result != FLT_OK) return identified.result;
    if (!shapeFor(identified.info, image, why)) return FLT_ERR_FORMAT;

    RowCollector collector;
    collector.image = &image;
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = collectRow;
    // The collector, descriptor and path are reached through raw pointers in the request, so they
    // must stay alive until the load call returns.
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&collector);
    request.infoFunction = identifyThroughModule;
    request.bufferSize = 64 * 1024;

    const FilterModule* previous = moduleForInfo;
    // fltLoad may call identifyThroughModule, which takes no module argument, so the module has to
    // be set around the whole call.
    moduleForInfo = &module;
    const int32_t result = module.load()(&request);
    moduleForInfo = previous;

    // The palette belongs to the host once the load has made it.
    if (bitmap.paletteHandle != 0) {
        // The first call passes no buffer and serves to learn the count; the second fills four
        // bytes per entry. Bytes 2, 1 and 0 of each entry become the first, second and third
        // members of the host's colour, so entry 2 is read from bytes 10, 9 and 8.
        const int32_t count = zrPaletteEntries(bitmap.paletteHandle, nullptr, 0);
        if (count > 0) {
            std::vector<uint8_t> entries(static_cast<size_t>(count) * 4);
            zrPaletteEntries(bitmap.paletteHandle, entries.data(), count);
            image.palette.resize(static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i)
                image.palette[static_cast<size_t>(i)] = {entries[4 * i + 2], entries[4 * i + 1], entries[4 * i]};
        }
        zrReleasePalette(bitmap.paletteHandle);
    }
    // Tested only after the palette has been released, so that a load which fails after making one
    // does not leak it.
    if (result != FLT_OK) return result;
    // A module that reports success after delivering too few rows is treated like a truncated
    // file, and why gives both counts.
    if (collector.rowsReceived < image.height) {
        why = "the filter delivered " + std::to_string(collector.rowsReceived) + " of " +
              std::to_string(image.height) + " rows";
        return FLT_ERR_READ;
    }
    try {
        image.pixels.resize(image.rowBytes() * static_cast<size_t>(image.height), 0);
    } catch (const std::bad_alloc&) {
        return FLT_ERR_MEMORY;
    }
    // Without palette entries the samples have nothing to index, so they are taken as grey levels.
    if (image.model == ColourModel::Palette && image.palette.empty()) image.model = ColourModel::Grey;
    image.bottomUp = bitmap.viewPerspective == 2;
    return FLT_OK;
}

// ---- saving ------------------------------------------------------------------------

namespace {

// What ConvertStart prepares and ConvertEnd releases.
struct Conversion {
    // The module gets pointers to this descriptor and into the row's storage, so the object must
    // stay in place until convertEnd deletes it.
    BitmapDescriptor converted;
    std::vector<uint8_t> row;
};

}  // namespace

int32_t FLT_CALL convertStart(BitmapDescriptor*, BitmapDescriptor** convertedBitmap, int32_t bitsPerPixel,
                              uint32_t*, uint8_t** rowBuffer, int32_t, FltUserWord convertParam1, FltUserWord,
                              FltUserWord* conversionState) noexcept {
    const auto* image = reinterpret_cast<const HostImage*>(convertParam1);
    // Only 8 bits are accepted, matching the bitsPerPixel that saveImage requests and the single
    // byte per pixel that the row buffer allows for.
    if (bitsPerPixel != 8) return FLT_ERR_BPP;
    if (image == nullptr || convertedBitmap == nullptr || rowBuffer == nullptr || conversionState == nullptr)
        return FLT_ERR_FORMAT;
    Conversion* conversion = new (std::nothrow) Conversion;
    if (conversion == nullptr) return FLT_ERR_MEMORY;
    try {
        conversion->row.assign(static_cast<size_t>(image->width) + 1, 0);
    } catch (const std::bad_alloc&) {
        delete conversion;
        return FLT_ERR_MEMORY;
    }
    // Only the descriptor is cleared: a memset over the whole Conversion would wreck the vector
    // that already owns the row. The outputs are set last, so a failed start leaves the caller's
    // pointers untouched.
    std::memset(&conversion->converted, 0, sizeof conversion->converted);
    conversion->converted.width = image->width;
    conversion->converted.height = image->height;
    *convertedBitmap = &conversion->converted;
    *rowBuffer = conversion->row.data();
    *conversionState = reinterpret_cast<FltUserWord>(conversion);
    return FLT_OK;
}

int32_t FLT_CALL convertRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                            uint32_t, FltUserWord convertParam1, FltUserWord, FltUserWord conversionState) noexcept {
    const auto* image = reinterpret_cast<const HostImage*>(convertParam1);
    if (image == nullptr || conversionState == 0 || rowBuffer == nullptr) return FLT_ERR_FORMAT;
    // The row index counts stored rows; a bottom-up image is stored last row
    // first, and the save asks for its rows in that order.
    if (rowIndex < 0 || rowIndex >= image->height) return FLT_ERR_FORMAT;
    // Writes into the buffer convertStart handed out, which is reused for each row, so the module
    // must consume a row before asking for the next.
    storedRowToGrey(*image, rowIndex, rowBuffer);
    return FLT_OK;
}

int32_t FLT_CALL convertEnd(BitmapDescriptor*, BitmapDescriptor** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                            FltUserWord* conversionState) noexcept {
    // Clearing the state makes a second call harmless, since deleting null does nothing. The other
    // two pointers led into the deleted Conversion and are cleared for the same reason.
    if (conversionState != nullptr) {
        delete reinterpret_cast<Conversion*>(*conversionState);
        *conversionState = 0;
    }
    if (convertedBitmap != nullptr) *convertedBitmap = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    return FLT_OK;
}

int32_t saveImage(const FilterModule& module, const std::string& path, const HostImage& image) {
    BitmapDescriptor source;
    std::memset(&source, 0, sizeof source);
    source.width = image.width;
    source.height = image.height;
    // The value 2 marks bottom-up order, the same test loadImage applies to the descriptor it gets
    // back, so the orientation survives a load followed by a save.
    source.viewPerspective = image.bottomUp ? 2 : 0;
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = 8;
    // Only the image's address is passed, and the callbacks turn it back into a pointer to const.
    // The image must stay unchanged until fltSave returns.
    request.convertParam1 = reinterpret_cast<FltUserWord>(&image);
    request.convertStart = convertStart;
    request.convertRow = convertRow;
    request.convertEnd = convertEnd;
    return module.save()(&request);
}

}  // namespace epsfilter
