// ZRWMFF32: the sibling filter that renders Windows metafiles, the WMF previews
// of EPS files with a DOS binary header among them, into 24-bit RGB rows.
// libwmf reads the metafile through callbacks that go to the kernel, so the
// EPS filter's section hooks make the embedded preview look like a file.
#include "frame/filter_support.h"
#include "frame/kernel.h"
#include "platform/siblings/late/late_library.h"

#include <libwmf/api.h>
#include <libwmf/gd.h>
#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>

namespace {

// ---- libwmf and libpng, opened at the first preview ---------------------------

#define ZRWMFF_LIBWMF_FUNCTIONS(X) \
    X(wmf_api_create) X(wmf_api_destroy) X(wmf_bbuf_input) X(wmf_display_size) X(wmf_gd_function) \
    X(wmf_play) X(wmf_scan)
struct Libwmf {
    ZRWMFF_LIBWMF_FUNCTIONS(ZREPS_LATE_POINTER)
};
#define ZRWMFF_LIBPNG_FUNCTIONS(X) \
    X(png_create_info_struct) X(png_create_read_struct) X(png_destroy_read_struct) X(png_error) \
    X(png_get_error_ptr) X(png_get_image_height) X(png_get_image_width) X(png_get_io_ptr) \
    X(png_get_rowbytes) X(png_read_info) X(png_read_row) X(png_read_update_info) X(png_set_expand) \
    X(png_set_gray_to_rgb) X(png_set_read_fn) X(png_set_strip_16) X(png_set_strip_alpha)
struct Libpng {
    ZRWMFF_LIBPNG_FUNCTIONS(ZREPS_LATE_POINTER)
};

// Null when the library cannot be opened (or lacks a function): nothing is
// then recognised or loaded.
const Libwmf* loadedLibwmf() noexcept {
    return zreps::siblings::lateFunctions<Libwmf>(ZREPS_LIBWMF_SONAME, [](zreps::siblings::LateLibrary& library,
                                                                         Libwmf& table) {
        return ZRWMFF_LIBWMF_FUNCTIONS(ZREPS_LATE_LOOKUP) true;
    });
}
const Libpng* loadedLibpng() noexcept {
    return zreps::siblings::lateFunctions<Libpng>(ZREPS_LIBPNG_SONAME, [](zreps::siblings::LateLibrary& library,
                                                                         Libpng& table) {
        return ZRWMFF_LIBPNG_FUNCTIONS(ZREPS_LATE_LOOKUP) true;
    });
}
bool librariesLoaded() noexcept { return loadedLibwmf() != nullptr && loadedLibpng() != nullptr; }
// Only once an entry has seen librariesLoaded().
const Libwmf& libwmf() noexcept { return *loadedLibwmf(); }
const Libpng& libpng() noexcept { return *loadedLibpng(); }

// The previews describe a page in points; one point becomes one pixel.
constexpr double kRenderDpi = 72.0;
// Largest rendering accepted, in pixels, so that a hostile header cannot ask
// for an image no host could hold.
constexpr int64_t kMaxPixels = 16 * 1024 * 1024;

// ---- the metafile through the kernel, a block at a time ---------------------

struct KernelReader {
    int32_t handle = -1;
    long blockStart = 0;  // position of block[0] within the metafile
    int32_t blockLength = 0;
    int32_t next = 0;     // index of the next byte in block
    uint8_t block[4096];
};

int readByte(void* context) {
    auto* reader = static_cast<KernelReader*>(context);
    if (reader->next == reader->blockLength) {
        reader->blockStart += reader->blockLength;
        reader->next = 0;
        reader->blockLength = 0;
        int32_t got = zrRead(reader->handle, reader->block, static_cast<int32_t>(sizeof reader->block));
        if (got <= 0) return EOF;
        reader->blockLength = got;
    }
    return reader->block[reader->next++];
}

int seekTo(void* context, long position) {
    auto* reader = static_cast<KernelReader*>(context);
    if (position < 0 || position > INT32_MAX) return -1;
    if (zrSeek(reader->handle, static_cast<int32_t>(position), ZR_SEEK_SET) != position) return -1;
    reader->blockStart = position;
    reader->blockLength = 0;
    reader->next = 0;
    return 0;
}

long tellPosition(void* context) {
    auto* reader = static_cast<KernelReader*>(context);
    return reader->blockStart + reader->next;
}

// ---- a growing block of kernel memory for the rendered picture -------------

struct KernelBytes {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    int32_t capacity = 0;
    bool failed = false;

    ~KernelBytes() {
        if (bytes != nullptr) zrFree(bytes);
    }
    bool append(const uint8_t* data, int32_t count) {
        if (failed || count < 0) return false;
        if (count > INT32_MAX - length) return failed = true, false;
        if (length + count > capacity) {
            int64_t wanted = capacity == 0 ? 65536 : static_cast<int64_t>(capacity) * 2;
            while (wanted < static_cast<int64_t>(length) + count) wanted *= 2;
            if (wanted > INT32_MAX) wanted = INT32_MAX;
            auto* grown = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(wanted)));
            if (grown == nullptr) return failed = true, false;
            if (length > 0) std::memcpy(grown, bytes, static_cast<size_t>(length));
            if (bytes != nullptr) zrFree(bytes);
            bytes = grown;
            capacity = static_cast<int32_t>(wanted);
        }
        std::memcpy(bytes + length, data, static_cast<size_t>(count));
        length += count;
        return true;
    }
};

int collectPicture(void* context, char* buffer, int length) {
    auto* picture = static_cast<KernelBytes*>(context);
    return picture->append(reinterpret_cast<const uint8_t*>(buffer), length) ? length : 0;
}

// ---- one metafile, opened, scanned and sized --------------------------------

class Metafile {
public:
    explicit Metafile(int32_t handle) { reader_.handle = handle; }
    ~Metafile() {
        if (api_ != nullptr) libwmf().wmf_api_destroy(api_);
    }
    Metafile(const Metafile&) = delete;
    Metafile& operator=(const Metafile&) = delete;

    // Reads the header and scans the records for the picture's bounds; false
    // when the bytes are not a metafile libwmf can play.
    bool scan() {
        if (zrSeek(reader_.handle, 0, ZR_SEEK_SET) != 0) return false;
        wmfAPI_Options options;
        std::memset(&options, 0, sizeof options);
        options.function = libwmf().wmf_gd_function;
        // A filter prints nothing; libwmf's diagnostics are switched off.
        const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
        if (libwmf().wmf_api_create(&api_, flags, &options) != wmf_E_None) {
            if (api_ != nullptr) libwmf().wmf_api_destroy(api_);
            api_ = nullptr;
            return false;
        }
        if (libwmf().wmf_bbuf_input(api_, readByte, seekTo, tellPosition, &reader_) != wmf_E_None) return false;
        if (libwmf().wmf_scan(api_, 0, &bounds_) != wmf_E_None) return false;
        if (!(bounds_.BR.x > bounds_.TL.x) || !(bounds_.BR.y > bounds_.TL.y)) return false;
        unsigned int width = 0, height = 0;
        if (libwmf().wmf_display_size(api_, &width, &height, kRenderDpi, kRenderDpi) != wmf_E_None) return false;
        if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return false;
        if (static_cast<int64_t>(width) * height > kMaxPixels) return false;
        width_ = static_cast<int32_t>(width);
        height_ = static_cast<int32_t>(height);
        return true;
    }

    // Plays the scanned metafile into a PNG picture held in `picture`.
    bool render(KernelBytes& picture) {
        wmf_gd_t* device = WMF_GD_GetData(api_);
        if ((device->flags & WMF_GD_SUPPORTS_PNG) == 0) return false;
        device->type = wmf_gd_png;
        device->flags |= WMF_GD_OUTPUT_MEMORY | WMF_GD_OWN_BUFFER;
        device->sink.context = &picture;
        device->sink.function = collectPicture;
        device->bbox = bounds_;
        device->width = static_cast<unsigned int>(width_);
        device->height = static_cast<unsigned int>(height_);
        if (libwmf().wmf_play(api_, 0, &bounds_) != wmf_E_None) return false;
        return !picture.failed && picture.length > 0;
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

private:
    KernelReader reader_;
    wmfAPI* api_ = nullptr;
    wmfD_Rect bounds_{};
    int32_t width_ = 0;
    int32_t height_ = 0;
};

// ---- the rendered picture, decoded into rows for the host --------------------

struct PictureSource {
    const uint8_t* bytes;
    size_t length;
    size_t position;
};

struct PngFailure {
    jmp_buf jump;
};

void readPicture(png_structp png, png_bytep target, size_t count) {
    auto* source = static_cast<PictureSource*>(libpng().png_get_io_ptr(png));
    if (count > source->length - source->position) libpng().png_error(png, "picture ends early");
    std::memcpy(target, source->bytes + source->position, count);
    source->position += count;
}

[[noreturn]] void failPng(png_structp png, png_const_charp) {
    auto* failure = static_cast<PngFailure*>(libpng().png_get_error_ptr(png));
    longjmp(failure->jump, 1);
}

void ignorePngWarning(png_structp, png_const_charp) {}

struct DeliveryState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint8_t* row = nullptr;
};

// Decodes the picture as 8-bit RGB and hands each row to the host's sink.
// Everything that outlives a libpng failure is set before the jump target, so
// that unwinding by longjmp skips no destructor and reads no stale local.
int32_t deliverPicture(const KernelBytes& picture, int32_t width, int32_t height, const LoadRequest* request) {
    PngFailure failure;
    PictureSource source{picture.bytes, static_cast<size_t>(picture.length), 0};
    DeliveryState state;
    volatile int32_t result = FLT_ERR_FORMAT;
    state.row = static_cast<uint8_t*>(zrAllocate(width * 3 + 16));
    if (state.row == nullptr) return FLT_ERR_MEMORY;
    state.png = libpng().png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, failPng, ignorePngWarning);
    if (state.png != nullptr) state.info = libpng().png_create_info_struct(state.png);
    if (state.png == nullptr || state.info == nullptr) {
        result = FLT_ERR_MEMORY;
    } else if (setjmp(failure.jump) == 0) {
        libpng().png_set_read_fn(state.png, &source, readPicture);
        libpng().png_read_info(state.png, state.info);
        libpng().png_set_expand(state.png);
        libpng().png_set_strip_16(state.png);
        libpng().png_set_strip_alpha(state.png);
        libpng().png_set_gray_to_rgb(state.png);
        libpng().png_read_update_info(state.png, state.info);
        if (static_cast<int32_t>(libpng().png_get_image_width(state.png, state.info)) == width &&
            static_cast<int32_t>(libpng().png_get_image_height(state.png, state.info)) == height &&
            libpng().png_get_rowbytes(state.png, state.info) == static_cast<size_t>(width) * 3) {
            result = FLT_OK;
            for (int32_t y = 0; y < height && result == FLT_OK; ++y) {
                libpng().png_read_row(state.png, state.row, nullptr);
                result = request->rowSink(request->rowSinkContext, request->bitmap, state.row,
                                          zreps::rowFlagsFor(y, height), y, 1, request->rowSinkUser);
            }
        }
    } else {
        result = FLT_ERR_FORMAT;
    }
    if (state.png != nullptr) libpng().png_destroy_read_struct(&state.png, state.info != nullptr ? &state.info : nullptr, nullptr);
    zrFree(state.row);
    return result;
}

}  // namespace

extern "C" {

// Identifies the metafile behind the request's handle, from its first byte.
FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept {
    if (request == nullptr || request->fileInfo == nullptr) return FLT_ERR_FORMAT;
    if (!librariesLoaded()) return FLT_NOT_RECOGNISED;
    Metafile metafile(request->fileHandle);
    if (!metafile.scan()) return FLT_NOT_RECOGNISED;
    FileInfo* info = request->fileInfo;
    info->width = metafile.width();
    info->height = metafile.height();
    info->bitsPerPixel = 24;
    info->imageSize = static_cast<int32_t>(zreps::paddedImageBytes(metafile.width(), 24, metafile.height()));
    zreps::copyText(info->compression, sizeof info->compression, "None");
    return FLT_OK;
}

// Renders the named metafile and hands its rows, top first, to the host.
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept {
    if (request == nullptr || request->bitmap == nullptr || request->rowSink == nullptr) return FLT_ERR_FORMAT;
    if (request->fileName == nullptr) return FLT_ERR_OPEN;
    if (!librariesLoaded()) return FLT_ERR_FORMAT;
    const int32_t handle = zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    int32_t result;
    {
        Metafile metafile(handle);
        KernelBytes picture;
        if (!metafile.scan()) {
            result = FLT_ERR_FORMAT;
        } else if (!metafile.render(picture)) {
            result = picture.failed ? FLT_ERR_MEMORY : FLT_ERR_FORMAT;
        } else {
            BitmapDescriptor* bitmap = request->bitmap;
            const int32_t rememberedOrder = bitmap->colorOrder;
            if ((bitmap->flags & FLT_BITMAP_READY) == 0)
                zrSetUpBitmap(bitmap, metafile.width(), metafile.height(), 24);
            bitmap->viewPerspective = 0;
            bitmap->colorOrder = rememberedOrder == 1 ? 1 : 0;
            result = deliverPicture(picture, metafile.width(), metafile.height(), request);
        }
    }
    zrClose(handle);
    return result;
}

}  // extern "C"
