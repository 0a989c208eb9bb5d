// ZRTIFF32: the sibling filter that reads TIFF images, the previews of EPS files
// with a DOS binary header among them. Every byte comes through the kernel's
// file services, so that while the EPS filter has its section hooks in place
// the embedded preview looks to libtiff like a file of its own.
#include "frame/filter_support.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "platform/siblings/late/late_library.h"

#include <tiffio.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// ---- libtiff, opened at the first preview -------------------------------------

#define ZRTIFF_LIBTIFF_FUNCTIONS(X) \
    X(TIFFClientOpenExt) X(TIFFClose) X(TIFFFindCODEC) X(TIFFGetField) X(TIFFGetFieldDefaulted) \
    X(TIFFIsTiled) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) \
    X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
    X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageOK) X(TIFFReadRGBAImageOriented) \
    X(TIFFReadScanline) X(TIFFScanlineSize)
struct Libtiff {
    ZRTIFF_LIBTIFF_FUNCTIONS(ZREPS_LATE_POINTER)
};

// Null when libtiff cannot be opened (or lacks a function): nothing is then
// recognised or loaded.
const Libtiff* loadedLibtiff() noexcept {
    return zreps::siblings::lateFunctions<Libtiff>(ZREPS_LIBTIFF_SONAME, [](zreps::siblings::LateLibrary& library,
                                                                           Libtiff& table) {
        return ZRTIFF_LIBTIFF_FUNCTIONS(ZREPS_LATE_LOOKUP) true;
    });
}
// Only once an entry has seen loadedLibtiff() succeed.
const Libtiff& libtiff() noexcept { return *loadedLibtiff(); }

// ---- libtiff over a kernel handle -------------------------------------------

struct KernelStream {
    int32_t handle;
};

tmsize_t readThroughKernel(thandle_t stream, void* buffer, tmsize_t size) {
    auto* kernel = static_cast<KernelStream*>(stream);
    auto* bytes = static_cast<uint8_t*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        tmsize_t chunk = size - done;
        if (chunk > (1 << 30)) chunk = 1 << 30;
        int32_t got = zrRead(kernel->handle, bytes + done, static_cast<int32_t>(chunk));
        if (got <= 0) break;
        done += got;
    }
    return done;
}

tmsize_t refuseWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekThroughKernel(thandle_t stream, toff_t offset, int whence) {
    auto* kernel = static_cast<KernelStream*>(stream);
    // libtiff hands relative moves over as two's-complement 64-bit values; the
    // kernel's positions are 32-bit, so anything wider is a failed seek.
    auto signedOffset = static_cast<int64_t>(offset);
    if (signedOffset > INT32_MAX || signedOffset < INT32_MIN) return static_cast<toff_t>(-1);
    int32_t position = zrSeek(kernel->handle, static_cast<int32_t>(signedOffset), whence);
    if (position < 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(position);
}

// The handle belongs to the entry that opened it (or to the host); TIFFClose
// must not close it.
int keepOpen(thandle_t) { return 0; }

toff_t sizeThroughKernel(thandle_t stream) {
    auto* kernel = static_cast<KernelStream*>(stream);
    int32_t here = zrSeek(kernel->handle, 0, ZR_SEEK_CUR);
    int32_t end = zrSeek(kernel->handle, 0, ZR_SEEK_END);
    zrSeek(kernel->handle, here, ZR_SEEK_SET);
    return end < 0 ? 0 : static_cast<toff_t>(end);
}

int refuseMap(thandle_t, void**, toff_t*) { return 0; }
void noUnmap(thandle_t, void*, toff_t) {}

// A filter shows no messages: libtiff's complaints are swallowed here and the
// failure reaches the host through the result code alone.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// No single libtiff allocation beyond this; hostile headers then fail cleanly.
constexpr tmsize_t kMaxSingleAllocation = 256 * 1024 * 1024;
// Layouts read through libtiff's RGBA interface need the whole picture at
// once; beyond this many pixels they are refused as too large.
constexpr int64_t kMaxCompositedPixels = 64 * 1024 * 1024;

TIFF* openTiff(KernelStream* stream) {
    TIFFOpenOptions* options = libtiff().TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    libtiff().TIFFOpenOptionsSetErrorHandlerExtR(options, ignoreMessage, nullptr);
    libtiff().TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreMessage, nullptr);
    libtiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAllocation);
    // "m": no memory mapping, every read goes through the kernel.
    TIFF* tiff = libtiff().TIFFClientOpenExt("preview", "rm", stream, readThroughKernel, refuseWrite,
                                   seekThroughKernel, keepOpen, sizeThroughKernel, refuseMap,
                                   noUnmap, options);
    libtiff().TIFFOpenOptionsFree(options);
    return tiff;
}

class TiffOwner {
public:
    explicit TiffOwner(TIFF* tiff) : tiff_(tiff) {}
    ~TiffOwner() {
        if (tiff_ != nullptr) libtiff().TIFFClose(tiff_);
    }
    TiffOwner(const TiffOwner&) = delete;
    TiffOwner& operator=(const TiffOwner&) = delete;
    TIFF* get() const { return tiff_; }

private:
    TIFF* tiff_;
};

// ---- what the image is, and how its rows are delivered ----------------------

// Rows are delivered in the depths hosts of these filters take: 1, 4 and 8 bits
// through a palette, 24-bit RGB and 32-bit RGBA, each row top first.
enum class Delivery {
    GreyOrIndexed,  // scanlines, samples of sourceBits repacked to deliveredBits
    Rgb,            // scanlines of 3 samples (8 or 16 bits), as 24-bit
    Rgba,           // scanlines of 4 samples (8 or 16 bits), as 32-bit
    Composited      // anything else, through libtiff's RGBA interface
};

struct TiffLayout {
    // The image as delivered, top row first: the stored size, or the stored
    // size transposed for the orientations that turn rows into columns.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t storedWidth = 0;
    uint32_t storedHeight = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint16_t sourceBits = 0;
    uint16_t samples = 0;
    uint16_t photometric = 0;
    Delivery delivery = Delivery::Composited;
    int32_t deliveredBits = 0;
    bool hasAlpha = false;
    char compression[64] = {};
};

// Orientations 5 to 8 store the picture's columns as rows: the 0th row is the
// picture's left or right side, the 0th column its top or bottom.
bool isTransposing(uint16_t orientation) {
    return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
}

// A kernel block size for a byte count; 0 (no block) when it does not fit.
int32_t blockSize(int64_t bytes) { return bytes > 0 && bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : 0; }

bool hasColourMap(TIFF* tiff) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    return libtiff().TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 1 && red != nullptr && green != nullptr &&
           blue != nullptr;
}

bool describe(TIFF* tiff, TiffLayout& layout) {
    uint16_t planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    if (libtiff().TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.storedWidth) != 1) return false;
    if (libtiff().TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.storedHeight) != 1) return false;
    libtiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.sourceBits);
    libtiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    libtiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    libtiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    libtiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    layout.orientation = orientation;
    layout.width = isTransposing(orientation) ? layout.storedHeight : layout.storedWidth;
    layout.height = isTransposing(orientation) ? layout.storedWidth : layout.storedHeight;
    if (libtiff().TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) != 1)
        layout.photometric = layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (layout.width == 0 || layout.height == 0 || layout.width > INT32_MAX || layout.height > INT32_MAX)
        return false;
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    if (libtiff().TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) == 1 && extraCount > 0)
        layout.hasAlpha = extraKinds[0] == EXTRASAMPLE_ASSOCALPHA || extraKinds[0] == EXTRASAMPLE_UNASSALPHA;

    const TIFFCodec* codec = libtiff().TIFFFindCODEC(compression);
    zreps::copyText(layout.compression, sizeof layout.compression, codec != nullptr ? codec->name : "Unknown");

    const bool plainScanlines = !libtiff().TIFFIsTiled(tiff) && orientation == ORIENTATION_TOPLEFT &&
                                (planar == PLANARCONFIG_CONTIG || layout.samples == 1) &&
                                compression != COMPRESSION_OJPEG;
    const uint16_t bits = layout.sourceBits;
    const bool grey = layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
    if (plainScanlines && layout.samples == 1 && grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) {
        layout.delivery = Delivery::GreyOrIndexed;
        layout.deliveredBits = bits == 1 ? 1 : bits == 2 || bits == 4 ? 4 : 8;
    } else if (plainScanlines && layout.samples == 1 && layout.photometric == PHOTOMETRIC_PALETTE &&
               (bits == 1 || bits == 2 || bits == 4 || bits == 8) && hasColourMap(tiff)) {
        layout.delivery = Delivery::GreyOrIndexed;
        layout.deliveredBits = bits == 1 ? 1 : bits == 8 ? 8 : 4;
    } else if (plainScanlines && layout.photometric == PHOTOMETRIC_RGB && (bits == 8 || bits == 16) &&
               (layout.samples == 3 || (layout.samples == 4 && layout.hasAlpha))) {
        layout.delivery = layout.samples == 3 ? Delivery::Rgb : Delivery::Rgba;
        layout.deliveredBits = layout.samples == 3 ? 24 : 32;
    } else {
        char why[1024];
        if (!libtiff().TIFFRGBAImageOK(tiff, why)) return false;
        layout.delivery = Delivery::Composited;
        layout.deliveredBits = layout.hasAlpha ? 32 : 24;
    }
    // Every size a host computes from the answer must fit its 32-bit fields.
    return zreps::paddedImageBytes(layout.width, layout.deliveredBits, layout.height) <= INT32_MAX;
}

int32_t deliveredRowBytes(const TiffLayout& layout) {
    return static_cast<int32_t>((static_cast<int64_t>(layout.width) * layout.deliveredBits + 7) / 8);
}

// Palette entries in the kernel's order: blue, green, red, 0.
int32_t buildPalette(TIFF* tiff, const TiffLayout& layout, uint8_t (&entries)[256 * 4]) {
    std::memset(entries, 0, sizeof entries);
    const int32_t count = layout.sourceBits >= 8 ? 256 : (1 << layout.sourceBits);
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (libtiff().TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) return -1;
        // Old writers stored 8-bit colour maps; libtiff's convention is 16-bit.
        bool eightBit = true;
        for (int32_t i = 0; i < count; ++i)
            if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
        const int shift = eightBit ? 0 : 8;
        for (int32_t i = 0; i < count; ++i) {
            entries[i * 4 + 0] = static_cast<uint8_t>(blue[i] >> shift);
            entries[i * 4 + 1] = static_cast<uint8_t>(green[i] >> shift);
            entries[i * 4 + 2] = static_cast<uint8_t>(red[i] >> shift);
        }
        return count;
    }
    const int32_t levels = layout.sourceBits == 16 ? 256 : count;
    const bool whiteIsZero = layout.photometric == PHOTOMETRIC_MINISWHITE;
    for (int32_t i = 0; i < levels; ++i) {
        int32_t level = i * 255 / (levels - 1);
        if (whiteIsZero) level = 255 - level;
        entries[i * 4 + 0] = entries[i * 4 + 1] = entries[i * 4 + 2] = static_cast<uint8_t>(level);
    }
    return levels;
}

// A 16-bit sample to 8 bits by its high byte, as libtiff's RGBA interface
// (which reads the layouts not taken here) does too.
uint8_t toEightBits(uint16_t sample) { return static_cast<uint8_t>(sample >> 8); }

// Turns one scanline as libtiff reads it into one delivered row.
void repackScanline(const TiffLayout& layout, const uint8_t* source, uint8_t* row) {
    const uint32_t width = layout.width;
    switch (layout.delivery) {
    case Delivery::GreyOrIndexed:
        if (layout.sourceBits == layout.deliveredBits) {
            std::memcpy(row, source, static_cast<size_t>(deliveredRowBytes(layout)));
        } else if (layout.sourceBits == 2) {
            std::memset(row, 0, static_cast<size_t>(deliveredRowBytes(layout)));
            for (uint32_t x = 0; x < width; ++x) {
                int value = (source[x / 4] >> (6 - 2 * (x % 4))) & 3;
                row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? value << 4 : value);
            }
        } else {  // 16-bit grey, in host order from libtiff
            const auto* samples = reinterpret_cast<const uint16_t*>(source);
            for (uint32_t x = 0; x < width; ++x) row[x] = toEightBits(samples[x]);
        }
        break;
    case Delivery::Rgb:
    case Delivery::Rgba: {
        const size_t count = static_cast<size_t>(width) * layout.samples;
        if (layout.sourceBits == 8) {
            std::memcpy(row, source, count);
        } else {
            const auto* samples = reinterpret_cast<const uint16_t*>(source);
            for (size_t i = 0; i < count; ++i) row[i] = toEightBits(samples[i]);
        }
        break;
    }
    case Delivery::Composited:
        break;
    }
}

// Prepares the host's bitmap as the EPS filter does for its own loads.
void prepareBitmap(TIFF* tiff, const TiffLayout& layout, BitmapDescriptor* bitmap, bool& paletteFailed) {
    const int32_t rememberedOrder = bitmap->colorOrder;
    if ((bitmap->flags & FLT_BITMAP_READY) == 0)
        zrSetUpBitmap(bitmap, static_cast<int32_t>(layout.width), static_cast<int32_t>(layout.height),
                      layout.deliveredBits);
    paletteFailed = false;
    if (layout.deliveredBits <= 8) {
        uint8_t entries[256 * 4];
        int32_t count = buildPalette(tiff, layout, entries);
        if (count <= 0) {
            paletteFailed = true;
            return;
        }
        bitmap->colorsUsed = count;
        bitmap->paletteHandle = zrMakePalette(entries, count);
    }
    bitmap->viewPerspective = 0;
    bitmap->colorOrder = rememberedOrder == 1 ? 1 : 0;
}

int32_t deliverScanlines(TIFF* tiff, const TiffLayout& layout, const LoadRequest* request) {
    const tmsize_t scanlineBytes = libtiff().TIFFScanlineSize(tiff);
    if (scanlineBytes <= 0) return FLT_ERR_FORMAT;
    zreps::KernelBlock scanline(blockSize(scanlineBytes));
    zreps::KernelBlock row(blockSize(int64_t{deliveredRowBytes(layout)} + 16));
    if (!scanline || !row) return FLT_ERR_MEMORY;
    const auto height = static_cast<int32_t>(layout.height);
    for (int32_t y = 0; y < height; ++y) {
        if (libtiff().TIFFReadScanline(tiff, scanline.as(), static_cast<uint32_t>(y), 0) != 1) return FLT_ERR_READ;
        repackScanline(layout, scanline.as(), row.as());
        int32_t result = request->rowSink(request->rowSinkContext, request->bitmap, row.as(),
                                          zreps::rowFlagsFor(y, height), y, 1, request->rowSinkUser);
        if (result != FLT_OK) return result;
    }
    return FLT_OK;
}

int32_t deliverComposited(TIFF* tiff, const TiffLayout& layout, const LoadRequest* request) {
    const int64_t pixels = static_cast<int64_t>(layout.width) * layout.height;
    if (pixels > kMaxCompositedPixels) return FLT_ERR_MEMORY;
    zreps::KernelBlock raster(blockSize(pixels * 4));
    zreps::KernelBlock row(blockSize(int64_t{deliveredRowBytes(layout)} + 16));
    if (!raster || !row) return FLT_ERR_MEMORY;
    auto* abgr = raster.as<uint32_t>();
    // The transposing orientations are read as stored (libtiff's RGBA interface
    // would only flip them, as the orientation four below them) and turned here.
    const bool transposed = isTransposing(layout.orientation);
    const auto wanted = static_cast<uint16_t>(transposed ? layout.orientation - 4 : ORIENTATION_TOPLEFT);
    if (libtiff().TIFFReadRGBAImageOriented(tiff, layout.storedWidth, layout.storedHeight, abgr, wanted, 0) != 1)
        return FLT_ERR_READ;
    const auto height = static_cast<int32_t>(layout.height);
    const int64_t width = layout.width;
    // Row y of the picture is column y (or height - 1 - y) of the stored image,
    // walked down (or up) the stored rows; otherwise it is stored row y.
    const bool rightSideFirst = layout.orientation == ORIENTATION_RIGHTTOP || layout.orientation == ORIENTATION_RIGHTBOT;
    const bool bottomFirst = layout.orientation == ORIENTATION_RIGHTBOT || layout.orientation == ORIENTATION_LEFTBOT;
    const int32_t channels = layout.deliveredBits / 8;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* target = row.as();
        for (int64_t x = 0; x < width; ++x) {
            uint32_t pixel;
            if (transposed) {
                const int64_t storedRow = rightSideFirst ? width - 1 - x : x;
                const int64_t storedColumn = bottomFirst ? height - 1 - y : y;
                pixel = abgr[storedRow * layout.storedWidth + storedColumn];
            } else {
                pixel = abgr[static_cast<int64_t>(y) * width + x];
            }
            target[0] = static_cast<uint8_t>(TIFFGetR(pixel));
            target[1] = static_cast<uint8_t>(TIFFGetG(pixel));
            target[2] = static_cast<uint8_t>(TIFFGetB(pixel));
            if (channels == 4) target[3] = static_cast<uint8_t>(TIFFGetA(pixel));
            target += channels;
        }
        int32_t result = request->rowSink(request->rowSinkContext, request->bitmap, row.as(),
                                          zreps::rowFlagsFor(y, height), y, 1, request->rowSinkUser);
        if (result != FLT_OK) return result;
    }
    return FLT_OK;
}

}  // namespace

extern "C" {

// Identifies the TIFF image behind the request's handle, from its first byte.
FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept {
    if (request == nullptr || request->fileInfo == nullptr) return FLT_ERR_FORMAT;
    if (loadedLibtiff() == nullptr) return FLT_NOT_RECOGNISED;
    KernelStream stream{request->fileHandle};
    if (zrSeek(stream.handle, 0, ZR_SEEK_SET) != 0) return FLT_NOT_RECOGNISED;
    TiffOwner tiff(openTiff(&stream));
    if (tiff.get() == nullptr) return FLT_NOT_RECOGNISED;
    TiffLayout layout;
    if (!describe(tiff.get(), layout)) return FLT_NOT_RECOGNISED;

    FileInfo* info = request->fileInfo;
    info->width = static_cast<int32_t>(layout.width);
    info->height = static_cast<int32_t>(layout.height);
    info->bitsPerPixel = layout.deliveredBits;
    info->imageSize = static_cast<int32_t>(zreps::paddedImageBytes(layout.width, layout.deliveredBits, layout.height));
    zreps::copyText(info->compression, sizeof info->compression, layout.compression);
    return FLT_OK;
}

// Loads the first image of the named file and hands its rows to the host.
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept {
    if (request == nullptr || request->bitmap == nullptr || request->rowSink == nullptr) return FLT_ERR_FORMAT;
    if (request->fileName == nullptr) return FLT_ERR_OPEN;
    if (loadedLibtiff() == nullptr) return FLT_ERR_FORMAT;
    const int32_t handle = zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    int32_t result;
    {
        KernelStream stream{handle};
        TiffOwner tiff(openTiff(&stream));
        TiffLayout layout;
        if (tiff.get() == nullptr || !describe(tiff.get(), layout)) {
            result = FLT_ERR_FORMAT;
        } else {
            bool paletteFailed = false;
            prepareBitmap(tiff.get(), layout, request->bitmap, paletteFailed);
            if (paletteFailed)
                result = FLT_ERR_FORMAT;
            else if (layout.delivery == Delivery::Composited)
                result = deliverComposited(tiff.get(), layout, request);
            else
                result = deliverScanlines(tiff.get(), layout, request);
        }
    }
    zrClose(handle);
    return result;
}

}  // extern "C"
