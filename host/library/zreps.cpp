// libzreps: the C API over the host engine (filter_host, host_image,
// file_places). Every entry catches what the engine throws and turns it into
// a status and a message; nothing here is shared between handles except the
// library's modules, which are read only once loaded.
#include "zreps/zreps.h"

#include "host/library/area_average.h"
#include "host/library/file_places.h"
#include "host/library/filter_host.h"
#include "host/library/host_image.h"
#include "platform/kernel/kernel_host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace epsfilter;

namespace {
// The bytes of a descriptor's picture that identification may read and the
// load read again.
constexpr int32_t kStreamKeepLimit = 64 << 20;
}  // namespace

// The modules and the folder they came from, made by zreps_library_open. Image handles keep a
// plain pointer to this object, and their identifications point at its modules, so it has to
// outlive any use of them.
struct zreps_library {
    Modules modules;
    std::string folder;
};

// One picture: where its bytes come from, which picture and orientation are wanted, what
// identification found, and the strings lent to the caller. The library pointer is borrowed.
// Entries change these fields without a lock, so one handle must not be used by two threads at
// once.
struct zreps_image {
    zreps_library* library = nullptr;
    std::string path;                 // the file, or the memory buffer's private name
    std::vector<unsigned char> bytes; // the memory buffer's copy, when opened from memory
    bool fromMemory = false;
    // A stream number of 0 means there is none, and zrMakeStream's failures are zero or less, so
    // only a positive number is given back.
    ~zreps_image() {
        if (stream > 0) zrReleaseStream(stream);
    }
    int32_t stream = 0;               // the kernel stream of a descriptor's picture
    // Set before the load starts and not cleared again, so a load that fails or is stopped uses up
    // the one read as well.
    bool streamRead = false;          // its one read has begun
    Identification identified;
    // The picture and orientation the modules are asked for.
    PictureOptions picture{static_cast<int32_t>(sizeof(PictureOptions)), FLT_ORIENT_PAGE, 1, 0};
    // The message belongs to the latest call that set or cleared it, while the reason is
    // identification's refusal without the file's name. zreps_image_choose joins the two again
    // when it has to repeat an old refusal.
    std::string message;
    std::string reason;
    // What zreps_image_info hands out, kept alive with the handle.
    std::string format, compression, colourSpace, module, json;
    // Guards the two answers of learnShape below, which may need the start of a load to find.
    // zreps_image_choose clears it before identifying another picture.
    bool shapeKnown = false;
    int channels = 1;
    bool bilevel = false;
};

namespace {

// Translates the engine's result codes to the API's. A code outside the list becomes
// ZREPS_ERR_FORMAT, so a new engine code needs its own case here to be told apart.
zreps_status statusOf(int32_t result) {
    switch (result) {
    case FLT_OK: return ZREPS_OK;
    case FLT_NOT_RECOGNISED: return ZREPS_NOT_RECOGNISED;
    case FLT_ERR_MEMORY: return ZREPS_ERR_MEMORY;
    case FLT_ERR_WRITE: return ZREPS_ERR_WRITE;
    case FLT_ERR_READ: return ZREPS_ERR_READ;
    case FLT_ERR_OPEN: return ZREPS_ERR_OPEN;
    case FLT_ERR_CREATE: return ZREPS_ERR_CREATE;
    default: return ZREPS_ERR_FORMAT;
    }
}

// Cuts the text to fit and ends it with a zero byte: "memory" into 5 bytes gives "memo" and the
// terminator. A null or zero-sized buffer is allowed and means the caller wants no message.
void copyMessage(const std::string& text, char* message, size_t size) {
    if (message == nullptr || size == 0) return;
    const size_t count = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), count);
    message[count] = '\0';
}

// True for anything stat can reach, a folder included; a path that may not be searched counts as
// absent.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The folder of libzreps itself: the modules sit beside it in a build tree
// and in its zreps/ folder once installed.
std::string ownModuleFolder() {
    // dladdr finds the loaded object that holds the address of one of the library's own functions,
    // which gives its path wherever it was installed. Without an answer the current folder is
    // used.
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&zreps_library_open), &self) == 0 || self.dli_fname == nullptr) return ".";
    const std::string folder = folderOf(self.dli_fname);
    // ZREPSF32.DLL serves as the test because zreps_library_open cannot do without it. If it is
    // not beside the library, the zreps folder is returned unchecked and opening the module
    // reports the failure.
    if (exists(folder + "/ZREPSF32.DLL")) return folder;
    return folder + "/zreps";
}

// ---- files in memory -------------------------------------------------------------
//
// The modules open files by name through the kernel. While a memory or a
// descriptor's image is identified or read, this thread's open hook answers
// its private name with a kernel handle over the bytes or the stream and
// passes every other name on.

struct MemoryFile {
    // Both pointers lead into the zreps_image being routed and own nothing, so the image must stay
    // in place while its route is active. A null name means no image is routed on this thread.
    const std::string* name = nullptr;
    const std::vector<unsigned char>* bytes = nullptr;
    int32_t stream = 0;
    ZrOpenHook previous = nullptr;
};
// One record for each thread, so threads working on different handles do not see each other's
// private names.
thread_local MemoryFile memoryFile;

// Called by the kernel for each open while a MemoryRoute is active. The name must match in full;
// anything else, such as a real file a module wants for itself, goes to the hook that was there
// before.
int32_t FLT_CALL openMemoryOrFile(const char* fileName, int32_t flags, int32_t mode) noexcept {
    if (memoryFile.name != nullptr && fileName != nullptr && *memoryFile.name == fileName) {
        // The private name can only be read: an attempt to create or write it fails here and does
        // not reach the file system under that name.
        if (flags != ZR_OPEN_READ) return -1;
        // The stream is tested first because a descriptor's image has an empty byte vector. For a
        // memory image the size fits the 32-bit cast below, since openImage refuses more than
        // 0x7FFFFFFF bytes.
        if (memoryFile.stream > 0) return zrOpenStream(memoryFile.stream);
        // The handle's bytes outlive every read of them: no second copy.
        return zrOpenMemoryView(memoryFile.bytes->data(), static_cast<int32_t>(memoryFile.bytes->size()));
    }
    return memoryFile.previous(fileName, flags, mode);
}

// Routes the image's name to its bytes for as long as it lives.
class MemoryRoute {
public:
    // Installs the hook and points this thread's record at the image. An image opened by path
    // needs no route, so the object then stays inactive and its destructor does nothing.
    explicit MemoryRoute(const zreps_image& image) {
        if (!image.fromMemory && image.stream == 0) return;
        // Kept so that a route opened inside another one gives the outer image its record back at
        // the end.
        saved_ = memoryFile;
        ZrOpenHook hook = &openMemoryOrFile;
        // The exchange works both ways: it installs the hook passed in and leaves the former one
        // in the same variable. That one is stored as previous, for passing other names on and for
        // the destructor.
        zrExchangeHooks(&hook, nullptr, nullptr, nullptr, nullptr);
        memoryFile.previous = hook;
        memoryFile.name = &image.path;
        memoryFile.bytes = &image.bytes;
        memoryFile.stream = image.stream;
        active_ = true;
    }
    ~MemoryRoute() {
        if (!active_) return;
        // The former hook has to be read out before the record is overwritten with the saved one,
        // or the wrong hook would be put back.
        ZrOpenHook hook = memoryFile.previous;
        zrExchangeHooks(&hook, nullptr, nullptr, nullptr, nullptr);
        memoryFile = saved_;
    }
    // A copy would put the hook and the record back a second time when it was destroyed.
    MemoryRoute(const MemoryRoute&) = delete;
    MemoryRoute& operator=(const MemoryRoute&) = delete;

private:
    MemoryFile saved_;
    bool active_ = false;
};

// Reads byte by byte, so neither alignment nor the machine's byte order matters: 1E 00 00 00 gives
// 30. Each shifted byte is widened to unsigned first, because 0x80 or more shifted by 24 would
// overflow an int.
uint32_t littleEndian32(const unsigned char* bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Why a file was refused, in words; a DOS EPS file whose preview filter is
// missing says so rather than "not recognised", and otherwise ZREPSX32's
// reason is named when it gave one.
std::string reasonFor(const zreps_image& image) {
    // Results other than "not recognised" already say what went wrong, so only that one is worth a
    // look at the file's header.
    const int32_t result = image.identified.result;
    if (result != FLT_NOT_RECOGNISED) return describeResult(result);
    unsigned char header[30] = {};
    size_t got = 0;
    // Memory images are looked at in the handle's copy, files through a plain fopen outside the
    // modules. If the file does not open or is shorter than the header, got stays below 30 and the
    // preview test is passed over.
    if (image.fromMemory) {
        got = std::min(image.bytes.size(), sizeof header);
        if (got > 0) std::memcpy(header, image.bytes.data(), got);
    } else if (FILE* file = std::fopen(image.path.c_str(), "rb")) {
        got = std::fread(header, 1, sizeof header, file);
        std::fclose(file);
    }
    // These four bytes open a DOS EPS binary file, whose header is 30 bytes long. It is
    // little-endian, with the length of the WMF preview at offset 16 and that of the TIFF preview
    // at offset 24.
    if (got == sizeof header && header[0] == 0xC5 && header[1] == 0xD0 && header[2] == 0xD3 && header[3] == 0xC6) {
        // A length above zero means the preview is present. When both are given the TIFF one
        // decides, so a missing WMF filter is reported only for files without a TIFF preview.
        const bool tiff = littleEndian32(header + 24) > 0, wmf = littleEndian32(header + 16) > 0;
        const std::string& folder = image.library->folder;
        if (tiff && !exists(folder + "/ZRTIFF32.DLL"))
            return "an EPS file with a TIFF preview, but the TIFF preview filter ZRTIFF32.DLL is not installed in " +
                   folder;
        if (!tiff && wmf && !exists(folder + "/ZRWMFF32.DLL"))
            return "an EPS file with a WMF preview, but the WMF preview filter ZRWMFF32.DLL is not installed in " +
                   folder;
    }
    if (!image.identified.reason.empty()) return "not recognised: " + image.identified.reason;
    return describeResult(result);
}

// ZREPSX32 keeps the options of its loads per thread, and every image handle
// has its own: they are set before each of the handle's scans and loads.
void chooseFor(const zreps_image& image) {
    // The pointer is null when no module offers the choice, and the call is then left out. Because
    // the options belong to the thread, this must run on the thread that identifies or loads, just
    // before it; another handle may have set its own since.
    const FltPictureOptionsEntry choose = image.library->modules.wide.pictureOptions();
    if (choose != nullptr) choose(&image.picture, nullptr);
}

// For 3 pictures and a wish for the fifth this gives "the file paints 3 images, not 5".
std::string paintedText(int32_t pictures, int32_t wanted) {
    return "the file paints " + std::to_string(pictures) + (pictures == 1 ? " image" : " images") + ", not " +
           std::to_string(wanted);
}

// Runs the modules over the picture as image.picture asks, then renews identified, reason and
// message together. Used when a handle is opened and again when zreps_image_choose asks for
// another picture.
zreps_status identify(zreps_image& image) {
    {
        MemoryRoute route(image);
        chooseFor(image);
        // Only ZREPSX32 tells one picture from another: a later picture is
        // never ZREPSF32's first.
        const ReaderChoice choice = image.picture.picture > 1 ? ReaderChoice::Wide : ReaderChoice::Auto;
        // The path may be a private name, which only the route above can open. The inner block
        // ends the route as soon as identification is done.
        image.identified = identifyFile(image.library->modules, choice, image.path);
    }
    image.reason.clear();
    image.message.clear();
    if (image.identified.result != FLT_OK) {
        // The reason is worked out once and stored, so zreps_image_info, the JSON and later
        // refusals can repeat it without opening the file again.
        image.reason = reasonFor(image);
        image.message = (image.fromMemory ? std::string("memory") : image.path) + ": " + image.reason;
    }
    return statusOf(image.identified.result);
}

// Stores the message and hands the status back, so an entry can fail in one return statement.
// Callers may pass the handle's own message, as readWith does; assigning a string to itself leaves
// it unchanged.
zreps_status failed(zreps_image& image, zreps_status status, const std::string& message) {
    image.message = message;
    return status;
}

// ---- reading ------------------------------------------------------------------------

// Turns the load's stored rows into rows of the caller's layout.
class LayoutConsumer : public ImageConsumer {
public:
    explicit LayoutConsumer(zreps_layout layout) : layout_(layout) {}

    // Sizes the row buffers once the load knows the picture's shape. The layout's value doubles as
    // its bytes per pixel: an RGBA row 100 pixels wide takes 400 bytes in out_, with 300 in rgb_
    // as the step between.
    bool start(const HostImage& shape, std::string& why) override {
        width_ = static_cast<size_t>(shape.width);
        converter_ = std::make_unique<RowConverter>(shape);
        rgb_.assign(3 * width_, 0);
        out_.assign(static_cast<size_t>(layout_) * width_, 0);
        return begin(shape, why);
    }
    // Converts one stored row and passes it on through deliver. The result sits in out_, which the
    // next row overwrites, so a receiver must copy what it wants to keep.
    bool row(const uint8_t* stored, std::string& why) override {
        if (layout_ == ZREPS_LAYOUT_GREY) {
            converter_->toGrey(stored, out_.data());
        } else {
            // RGB goes straight to the output buffer. RGBA is first made as RGB in rgb_ and then
            // spread out, since the converter writes three bytes a pixel.
            converter_->toRgb(stored, layout_ == ZREPS_LAYOUT_RGB ? out_.data() : rgb_.data());
            if (layout_ == ZREPS_LAYOUT_RGBA)
                for (size_t x = 0; x < width_; ++x) {
                    std::memcpy(&out_[4 * x], &rgb_[3 * x], 3);
                    // Each pixel is marked opaque: toRgb yields colour only, so no transparency
                    // from the file reaches the caller.
                    out_[4 * x + 3] = 255;
                }
        }
        return deliver(out_.data(), why);
    }
    bool end(std::string&) override { return true; }

protected:
    // Called at the end of start, with the buffers ready; a subclass can refuse the picture here
    // by returning false and saying why.
    virtual bool begin(const HostImage&, std::string&) { return true; }
    virtual bool deliver(const unsigned char* row, std::string& why) = 0;
    zreps_layout layout_;
    size_t width_ = 0;

private:
    std::unique_ptr<RowConverter> converter_;
    std::vector<uint8_t> rgb_, out_;
};

// The caller's row function, and whether it asked to stop.
struct CallerFunction {
    zreps_row_function function;
    void* user;
    bool stopped = false;

    // A return of 0 goes on, anything else stops. The flag records that the stop was the caller's
    // wish, which readWith could not tell from the load's result alone.
    bool call(int index, const unsigned char* row, std::string& why) {
        if (function(user, index, row) == 0) return true;
        stopped = true;
        why = "stopped by the caller";
        return false;
    }
};

// Hands rows to the caller's function.
class CallerRows : public LayoutConsumer {
public:
    CallerRows(zreps_layout layout, zreps_row_function function, void* user)
        : LayoutConsumer(layout), caller{function, user} {}
    // Public so that the entry can give readWith a reference to its stopped flag.
    CallerFunction caller;

protected:
    // The index counts rows in the order the load delivers them, starting at 0.
    bool deliver(const unsigned char* row, std::string& why) override { return caller.call(index_++, row, why); }

private:
    int index_ = 0;
};

// Hands the averaged rows to the caller's function.
class CallerScaled : public AreaAverage {
public:
    CallerScaled(zreps_layout layout, int width, int height, zreps_row_function function, void* user)
        : AreaAverage(width, height, layout), caller{function, user} {}
    CallerFunction caller;

protected:
    // The index comes from AreaAverage, as output rows are fewer or more than the rows loaded and
    // cannot be counted by them.
    bool deliver(int32_t index, const uint8_t* row, std::string& why) override { return caller.call(index, row, why); }
};

// A C caller can put any integer in the enum. The value is later multiplied by the width to size
// rows, so one outside these three must be refused first.
bool validLayout(int layout) {
    return layout == ZREPS_LAYOUT_GREY || layout == ZREPS_LAYOUT_RGB || layout == ZREPS_LAYOUT_RGBA;
}

// The common path of both read entries: check the handle, route, set the options, load, then turn
// the outcome into a status and message. stopped has to be a reference, because the consumer sets
// it during the load; a copy taken at the call would still be false.
zreps_status readWith(zreps_image& image, ImageConsumer& consumer, const bool& stopped) {
    if (image.identified.result != FLT_OK) return failed(image, statusOf(image.identified.result), image.message);
    if (image.stream > 0) {
        if (image.streamRead) return failed(image, ZREPS_ERR_READ, "a picture opened from a descriptor reads once");
        // The load reads the bytes identification kept, then the rest as it comes.
        image.streamRead = true;
        // Must come after identification and before the load: from here on the stream need not
        // hold bytes for another pass, so a large picture does not pile up in memory.
        zrStreamStopKeeping(image.stream);
    }
    std::string why;
    int32_t result;
    {
        MemoryRoute route(image);
        chooseFor(image);
        result = loadImage(image.identified, image.path, consumer, why);
    }
    // Tested before the result, since a stop by the caller ends the load early and would otherwise
    // be reported as a failure of the file.
    if (stopped) return failed(image, ZREPS_ERR_STOPPED, "the row function stopped the read");
    if (result != FLT_OK) {
        // The module's own reason first (ZREPSX32 says "truncated" only of a
        // file that ends early), else the words of its code.
        const std::string reason =
            result != FLT_ERR_WRITE && image.identified.module != nullptr ? image.identified.module->lastReason() : "";
        // The consumer's own explanation, when it left one, follows the main words in brackets.
        // After a write failure the module's last reason is not asked for, so the general words
        // stand with that explanation.
        std::string words = reason.empty() ? describeResult(result) : reason;
        if (!why.empty()) words += " (" + why + ")";
        return failed(image, statusOf(result), words);
    }
    image.message.clear();
    return ZREPS_OK;
}

// Learns whether a palette picture is grey or colour from the shape its load
// starts with, stopping before the first row.
class ShapeProbe : public ImageConsumer {
public:
    // Returning false ends the load on purpose. The shape is copied because it is needed after the
    // load has returned, and seen tells this deliberate end from a load that failed before it had
    // a shape.
    bool start(const HostImage& shape, std::string&) override {
        this->shape = shape;
        seen = true;
        return false;
    }
    bool row(const uint8_t*, std::string&) override { return false; }
    bool end(std::string&) override { return true; }
    HostImage shape;
    bool seen = false;
};

// Fills channels and bilevel for zreps_image_info. At 24 bits per pixel or more the picture counts
// as three channels straight away; below that a load is started, so the call may read the file.
void learnShape(zreps_image& image) {
    if (image.shapeKnown || image.identified.result != FLT_OK) return;
    // Set before the attempt, so a probe that fails is not repeated at each call. The handle then
    // keeps the defaults of one channel and not bilevel.
    image.shapeKnown = true;
    const FileInfo& info = image.identified.info;
    image.channels = info.bitsPerPixel >= 24 ? 3 : 1;
    image.bilevel = false;
    if (info.bitsPerPixel >= 24) return;
    ShapeProbe probe;
    std::string why;
    {
        MemoryRoute route(image);
        chooseFor(image);
        // The result is ignored, because a probe that worked also ends as a refused load;
        // probe.seen is the real answer.
        loadImage(image.identified, image.path, probe, why);
    }
    if (!probe.seen) return;
    const HostImage& shape = probe.shape;
    if (shape.model == ColourModel::Palette) {
        bool grey = true, blackAndWhite = true;
        // Entries 0,0,0 and 255,255,255 at one bit give one channel and bilevel; 0,0,0 and
        // 128,128,128 give one channel but not bilevel; 0,0,0 and 255,0,0 give three channels.
        // Testing only the first component for black or white is enough, as the answer counts only
        // when the entry is grey.
        for (const auto& entry : shape.palette) {
            if (entry[0] != entry[1] || entry[1] != entry[2]) grey = false;
            if (entry[0] != 0 && entry[0] != 255) blackAndWhite = false;
        }
        image.channels = grey ? 1 : 3;
        image.bilevel = grey && blackAndWhite && shape.bitsPerSample == 1;
    } else {
        image.channels = shape.model == ColourModel::Grey ? 1 : 3;
        image.bilevel = shape.model == ColourModel::Grey && shape.bitsPerSample == 1;
    }
}

// ---- saving ----------------------------------------------------------------------------

class CallerSource : public SaveSource {
public:
    // Describes the caller's rows as an 8-bit picture, so one row buffer of shape_.rowBytes() fits
    // the layout. Whatever is neither grey nor RGB is taken as RGBA, which relies on the layout
    // having been checked by zreps_save_rows.
    CallerSource(zreps_layout layout, int width, int height, zreps_row_source function, void* user)
        : function_(function), user_(user) {
        shape_.width = width;
        shape_.height = height;
        shape_.model = layout == ZREPS_LAYOUT_GREY  ? ColourModel::Grey
                       : layout == ZREPS_LAYOUT_RGB ? ColourModel::Rgb
                                                    : ColourModel::Rgba;
        shape_.bitsPerSample = 8;
        row_.assign(shape_.rowBytes(), 0);
    }
    const HostImage& shape() const override { return shape_; }
    // Has the caller fill the one row buffer and lends it out; the pointer's contents last until
    // the next call. Null ends the save, and stopped tells zreps_save_rows that the caller asked
    // for it.
    const uint8_t* row(int32_t index, std::string& why) override {
        if (function_(user_, index, row_.data()) != 0) {
            why = "stopped by the row source";
            stopped = true;
            return nullptr;
        }
        return row_.data();
    }
    bool stopped = false;

private:
    HostImage shape_;
    zreps_row_source function_;
    void* user_;
    std::vector<uint8_t> row_;
};

struct BufferRows {
    const unsigned char* pixels;
    size_t stride;
    size_t rowBytes;
};

// The row source behind zreps_save. For RGB 100 pixels wide with a stride of 304, row 2 starts at
// byte 608 and 300 bytes are copied; the 4 bytes of padding are left out.
int copyBufferRow(void* user, int index, unsigned char* row) {
    const auto& buffer = *static_cast<const BufferRows*>(user);
    std::memcpy(row, buffer.pixels + buffer.stride * static_cast<size_t>(index), buffer.rowBytes);
    return 0;
}

struct BufferTarget {
    unsigned char* buffer;
    size_t stride;
    size_t rowBytes;
    size_t height;
};

// The row function behind zreps_image_read. The buffer was measured by the height identification
// reported, so a row beyond it is refused instead of being written past the end; the read then
// ends as stopped.
int storeBufferRow(void* user, int index, const unsigned char* row) {
    const auto& target = *static_cast<const BufferTarget*>(user);
    if (index < 0 || static_cast<size_t>(index) >= target.height) return 1;
    std::memcpy(target.buffer + target.stride * static_cast<size_t>(index), row, target.rowBytes);
    return 0;
}

}  // namespace

// ---- the entries -----------------------------------------------------------------------

extern "C" {

// The texts are literals, so the caller need not free them and may keep them after all handles are
// closed. A value outside the enum falls through to the last return.
const char* zreps_status_text(zreps_status status) {
    switch (status) {
    case ZREPS_OK: return "ok";
    case ZREPS_NOT_RECOGNISED: return "not recognised";
    case ZREPS_ERR_ARGUMENT: return "invalid argument";
    case ZREPS_ERR_OPEN: return "cannot open the file for reading";
    case ZREPS_ERR_READ: return "the file is truncated or could not be read";
    case ZREPS_ERR_MEMORY: return "out of memory";
    case ZREPS_ERR_FORMAT: return "unsupported format or bit depth";
    case ZREPS_ERR_WRITE: return "could not write the whole file";
    case ZREPS_ERR_CREATE: return "cannot create the output file";
    case ZREPS_ERR_MODULE: return "a filter module is missing";
    case ZREPS_ERR_STOPPED: return "stopped by the caller";
    case ZREPS_ERR_BUFFER: return "the buffer is too small";
    case ZREPS_ERR_NO_SUCH_IMAGE: return "the file paints fewer pictures";
    }
    return "unknown status";
}

const char* zreps_version(void) { return ZREPS_VERSION_TEXT; }

// Opens the modules of one folder and hands out the library only when everything worked; on an
// early return the unique_ptr frees what was made. The message is emptied on success, so the
// caller's buffer does not keep old text.
zreps_status zreps_library_open(const char* module_folder, zreps_library** library, char* message,
                                size_t message_size) {
    if (library == nullptr) return ZREPS_ERR_ARGUMENT;
    *library = nullptr;
    try {
        auto made = std::make_unique<zreps_library>();
        // A null or empty folder name means the place beside libzreps itself.
        made->folder = module_folder != nullptr && module_folder[0] != '\0' ? module_folder : ownModuleFolder();
        std::string why;
        // This module is required. ZREPSX32 below is optional, but only by being absent: if its
        // file is there and will not open, the whole call fails rather than going on without it.
        if (!made->modules.filter.open(made->folder + "/ZREPSF32.DLL", why)) {
            copyMessage(why, message, message_size);
            return ZREPS_ERR_MODULE;
        }
        if (exists(made->folder + "/ZREPSX32.DLL") && !made->modules.wide.open(made->folder + "/ZREPSX32.DLL", why)) {
            copyMessage(why, message, message_size);
            return ZREPS_ERR_MODULE;
        }
        *library = made.release();
        copyMessage("", message, message_size);
        return ZREPS_OK;
    } catch (const std::bad_alloc&) {
        copyMessage("out of memory", message, message_size);
        return ZREPS_ERR_MEMORY;
    }
}

// The folder string and the modules go with the library, so no image handle made from it may be
// identified or read afterwards. Null is allowed.
void zreps_library_close(zreps_library* library) { delete library; }

const char* zreps_library_module_folder(const zreps_library* library) {
    return library != nullptr ? library->folder.c_str() : "";
}

int zreps_library_has_wide_reader(const zreps_library* library) {
    return library != nullptr && library->modules.wide.isOpen() ? 1 : 0;
}

// The body of both opening by path and opening from memory. A handle is returned even when
// identification fails, so that the caller can ask it for the message; it must therefore be closed
// whatever the status, if it is not null.
static zreps_status openImage(zreps_library* library, const char* path, const void* bytes, size_t size,
                              bool fromMemory, zreps_image** image) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    *image = nullptr;
    // Null bytes with a size of 0 are accepted and become an empty picture, which goes on to
    // identification like any other.
    if (library == nullptr || (!fromMemory && path == nullptr) || (fromMemory && bytes == nullptr && size > 0))
        return ZREPS_ERR_ARGUMENT;
    // The kernel counts a memory file's bytes in 32 bits.
    if (fromMemory && size > 0x7FFFFFFF) return ZREPS_ERR_ARGUMENT;
    try {
        auto made = std::make_unique<zreps_image>();
        made->library = library;
        made->fromMemory = fromMemory;
        if (fromMemory) {
            const auto* first = static_cast<const unsigned char*>(bytes);
            // The caller's buffer is copied and may be freed once the call returns.
            made->bytes.assign(first, first + size);
            char name[64];
            // The handle's address makes the name unique among open handles, and release below
            // does not change it. The leading control byte keeps it apart from ordinary file
            // names.
            std::snprintf(name, sizeof name, "\x01zreps-memory-%p", static_cast<void*>(made.get()));
            made->path = name;
        } else {
            made->path = path;
        }
        const zreps_status status = identify(*made);
        *image = made.release();
        return status;
    } catch (const std::bad_alloc&) {
        return ZREPS_ERR_MEMORY;
    }
}

zreps_status zreps_image_open(zreps_library* library, const char* path, zreps_image** image) {
    return openImage(library, path, nullptr, 0, false, image);
}

zreps_status zreps_image_open_memory(zreps_library* library, const void* bytes, size_t size, zreps_image** image) {
    return openImage(library, nullptr, bytes, size, true, image);
}

zreps_status zreps_image_open_descriptor(zreps_library* library, int descriptor, zreps_image** image) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    *image = nullptr;
    if (library == nullptr || descriptor < 0) return ZREPS_ERR_ARGUMENT;
    try {
        auto made = std::make_unique<zreps_image>();
        made->library = library;
        // fromMemory stays false for such a handle; the positive stream number is what makes
        // MemoryRoute take it up. If identification throws, the handle's destructor releases the
        // stream.
        made->stream = zrMakeStream(descriptor, kStreamKeepLimit);
        if (made->stream <= 0) return ZREPS_ERR_MEMORY;
        char name[64];
        std::snprintf(name, sizeof name, "\x01zreps-stream-%p", static_cast<void*>(made.get()));
        made->path = name;
        const zreps_status status = identify(*made);
        *image = made.release();
        return status;
    } catch (const std::bad_alloc&) {
        return ZREPS_ERR_MEMORY;
    }
}

// Also ends the life of every string this handle has lent out, such as those in zreps_info and the
// JSON text. Null is allowed.
void zreps_image_close(zreps_image* image) { delete image; }

// The text belongs to the handle and may change with the next call on it.
const char* zreps_image_message(const zreps_image* image) { return image != nullptr ? image->message.c_str() : ""; }

zreps_status zreps_image_info(zreps_image* image, zreps_info* info) {
    // The caller states the size of its structure. A larger one is accepted, and only the part
    // known here is cleared and filled.
    if (image == nullptr || info == nullptr || info->size < sizeof(zreps_info)) return ZREPS_ERR_ARGUMENT;
    try {
        // Saved across the memset, which would otherwise wipe the size the caller set.
        const size_t size = info->size;
        std::memset(info, 0, sizeof *info);
        info->size = size;
        const Identification& identified = image->identified;
        const bool recognised = identified.result == FLT_OK;
        info->recognised = recognised ? 1 : 0;
        // The strings from an earlier call are replaced here, so pointers taken from that call
        // must not be used any more. For a refused picture they stay empty and only the reason
        // speaks.
        image->format = image->compression = image->colourSpace = image->module = "";
        if (recognised) {
            learnShape(*image);
            const CompressionParts parts = splitCompression(identified.info);
            image->format = formatName(identified.info.format);
            image->compression = parts.compression;
            image->colourSpace = parts.colourSpace;
            image->module = identified.module != nullptr ? identified.module->name() : "";
            info->format_code = identified.info.format;
            info->width = identified.info.width;
            info->height = identified.info.height;
            info->bits_per_pixel = identified.info.bitsPerPixel;
            info->image_size = static_cast<double>(imageSizeOf(identified.info));
            info->bits_per_component = parts.bitsPerComponent;
            info->channels = image->channels;
            info->bilevel = image->bilevel ? 1 : 0;
        }
        // The pointers are taken last, once the strings have their final contents, because
        // assigning to a string can move its storage.
        info->format = image->format.c_str();
        info->compression = image->compression.c_str();
        info->colour_space = image->colourSpace.c_str();
        info->module = image->module.c_str();
        info->reason = image->reason.c_str();
        return ZREPS_OK;
    } catch (const std::bad_alloc&) {
        return failed(*image, ZREPS_ERR_MEMORY, "out of memory");
    }
}

// Builds the text anew at each call from the stored identification and starts no load, which is
// why it says nothing of channels. Any exception yields "{}", and the text lent out earlier is
// replaced.
const char* zreps_image_info_json(zreps_image* image) {
    if (image == nullptr) return "{}";
    try {
        const Identification& identified = image->identified;
        const FileInfo& info = identified.info;
        nlohmann::ordered_json entry;
        const bool recognised = identified.result == FLT_OK;
        entry["recognised"] = recognised;
        if (recognised) {
            const CompressionParts parts = splitCompression(info);
            entry["format"] = formatName(info.format);
            entry["formatCode"] = info.format;
            entry["width"] = info.width;
            entry["height"] = info.height;
            entry["bitsPerPixel"] = info.bitsPerPixel;
            entry["imageSize"] = imageSizeOf(info);
            entry["compression"] = parts.compression;
            // The bits per component are written only along with a colour space, so a reader of
            // the JSON should expect both keys or neither.
            if (!parts.colourSpace.empty()) {
                entry["colourSpace"] = parts.colourSpace;
                entry["bitsPerComponent"] = parts.bitsPerComponent;
            }
            entry["module"] = identified.module != nullptr ? identified.module->name() : "";
            // A count of zero means the module told nothing of pictures, and both keys are left
            // out.
            if (identified.pictures > 0) {
                entry["images"] = identified.pictures;
                entry["pieces"] = identified.pieces;
            }
        } else {
            entry["result"] = identified.result;
            entry["error"] = image->reason;
            if (!identified.reason.empty()) entry["reason"] = identified.reason;
        }
        // Spaced as epsfilter prints it: "key": value, one space after each comma.
        auto dump = [](const nlohmann::ordered_json& value) {
            // An indent of -1 keeps the value on one line, and the replace handler puts a
            // replacement character for bytes that are not valid UTF-8, where the default would
            // throw.
            return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        };
        std::string text = "{";
        // The members are joined by hand because the library's one-line form has no spaces. At the
        // first member the text is just "{", of size 1, so no comma is written. The key passes
        // through dump too, which quotes and escapes it.
        for (const auto& [key, value] : entry.items()) text += (text.size() > 1 ? ", " : "") + dump(key) + ": " + dump(value);
        image->json = text + "}";
        return image->json.c_str();
    } catch (...) {
        return "{}";
    }
}

// Selects a picture and orientation by identifying again. If the new choice is refused the handle
// goes back to its former one and can still be read, with only the message telling of the failure.
zreps_status zreps_image_choose(zreps_image* image, const zreps_picture_options* options) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    if (options == nullptr || options->size < sizeof(zreps_picture_options))
        return failed(*image, ZREPS_ERR_ARGUMENT, "the picture options are missing or of the wrong size");
    if (options->orientation != ZREPS_ORIENTATION_PAGE && options->orientation != ZREPS_ORIENTATION_STORED)
        return failed(*image, ZREPS_ERR_ARGUMENT,
                      "unknown orientation " + std::to_string(options->orientation) + " (page 0 or stored 1)");
    if (options->image < 1)
        return failed(*image, ZREPS_ERR_ARGUMENT,
                      "image " + std::to_string(options->image) + ": pictures are counted from 1");
    const PictureOptions wanted{static_cast<int32_t>(sizeof(PictureOptions)),
                                options->orientation == ZREPS_ORIENTATION_STORED ? FLT_ORIENT_STORED : FLT_ORIENT_PAGE,
                                options->image, 0};
    // The picture the handle has: its identification stands.
    if (wanted.orientation == image->picture.orientation && wanted.picture == image->picture.picture) {
        if (image->identified.result == FLT_OK) {
            image->message.clear();
            return ZREPS_OK;
        }
        return failed(*image, statusOf(image->identified.result),
                      (image->fromMemory ? std::string("memory") : image->path) + ": " + image->reason);
    }
    if (image->library->modules.wide.pictureOptions() == nullptr)
        return failed(*image, ZREPS_ERR_MODULE,
                      "only ZREPSX32 chooses a picture or an orientation, and " + image->library->folder +
                          " has none that does");
    // A new choice means identifying again, which needs the stream from its start; once the read
    // has begun the kept bytes are no longer held for that.
    if (image->stream > 0 && image->streamRead)
        return failed(*image, ZREPS_ERR_READ, "a picture opened from a descriptor reads once");
    try {
        // What the handle had, to go back to when the choice fails.
        const PictureOptions before = image->picture;
        const Identification identifiedBefore = image->identified;
        const std::string reasonBefore = image->reason;
        const bool shapeKnownBefore = image->shapeKnown;
        const int channelsBefore = image->channels;
        const bool bilevelBefore = image->bilevel;
        image->picture = wanted;
        // The known shape belongs to the former picture, so learnShape must look again for this
        // one.
        image->shapeKnown = false;
        zreps_status status = identify(*image);
        if (status == ZREPS_OK) return ZREPS_OK;
        // Copied now because identify's outcome is undone below, and failed then writes this text
        // into the handle.
        std::string why = image->message;
        const int32_t pictures = image->identified.pictures;
        // If the file paints 3 pictures and the fifth is wanted, 3 is above 0 and below 5, so the
        // refusal becomes ZREPS_ERR_NO_SUCH_IMAGE. With a count of 0 nothing is known of the
        // pictures and the status stays as it was.
        if (status == ZREPS_NOT_RECOGNISED && pictures > 0 && pictures < wanted.picture) {
            status = ZREPS_ERR_NO_SUCH_IMAGE;
            why = (image->fromMemory ? std::string("memory") : image->path) + ": " +
                  paintedText(pictures, wanted.picture);
        }
        image->picture = before;
        image->identified = identifiedBefore;
        image->reason = reasonBefore;
        image->shapeKnown = shapeKnownBefore;
        image->channels = channelsBefore;
        image->bilevel = bilevelBefore;
        return failed(*image, status, why);
    } catch (const std::bad_alloc&) {
        return failed(*image, ZREPS_ERR_MEMORY, "out of memory");
    }
}

// Reports from what the handle already holds, without touching the file. The picture and
// orientation are the handle's current choice, given even if the file was not recognised.
zreps_status zreps_image_pictures(zreps_image* image, zreps_pictures* pictures) {
    if (image == nullptr || pictures == nullptr || pictures->size < sizeof(zreps_pictures)) return ZREPS_ERR_ARGUMENT;
    const size_t size = pictures->size;
    std::memset(pictures, 0, sizeof *pictures);
    pictures->size = size;
    const Identification& identified = image->identified;
    // The counts are passed on only when ZREPSX32 did the identifying, told by comparing addresses
    // with the library's own module; otherwise they are 0.
    const bool wide = identified.result == FLT_OK && identified.module == &image->library->modules.wide;
    pictures->images = wide ? identified.pictures : 0;
    pictures->pieces = wide ? identified.pieces : 0;
    pictures->image = image->picture.picture;
    pictures->orientation =
        image->picture.orientation == FLT_ORIENT_STORED ? ZREPS_ORIENTATION_STORED : ZREPS_ORIENTATION_PAGE;
    return ZREPS_OK;
}

zreps_status zreps_image_read_rows(zreps_image* image, zreps_layout layout, zreps_row_function row_function,
                                   void* user) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    if (!validLayout(layout) || row_function == nullptr) return failed(*image, ZREPS_ERR_ARGUMENT, "invalid argument");
    try {
        // The consumer lives only for this call, so the row function and its user pointer are not
        // used after the return.
        CallerRows consumer(layout, row_function, user);
        return readWith(*image, consumer, consumer.caller.stopped);
    } catch (const std::bad_alloc&) {
        return failed(*image, ZREPS_ERR_MEMORY, "out of memory");
    }
}

zreps_status zreps_image_read(zreps_image* image, zreps_layout layout, unsigned char* buffer, size_t stride,
                              size_t buffer_size) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    if (!validLayout(layout) || buffer == nullptr) return failed(*image, ZREPS_ERR_ARGUMENT, "invalid argument");
    // Comes before the sizes are worked out, because the width and height mean something only for
    // a recognised picture.
    if (image->identified.result != FLT_OK) return failed(*image, statusOf(image->identified.result), image->message);
    const FileInfo& info = image->identified.info;
    const size_t rowBytes = static_cast<size_t>(info.width) * static_cast<size_t>(layout);
    const size_t height = static_cast<size_t>(info.height);
    // For RGB of 100 by 50 with a stride of 304, the least buffer is 49 * 304 + 300 = 15196 bytes.
    // The check below takes 300 off and divides by 304: 15196 gives 49 and passes, 15195 gives 48
    // and fails. Dividing avoids a product that could overflow, and testing buffer_size against
    // rowBytes first keeps the subtraction from wrapping.
    if (stride < rowBytes) return failed(*image, ZREPS_ERR_BUFFER, "the stride is shorter than a row");
    // The last row needs only its own bytes, not a whole stride.
    if (height > 0 && (buffer_size < rowBytes || (buffer_size - rowBytes) / stride < height - 1))
        return failed(*image, ZREPS_ERR_BUFFER, "the buffer cannot hold the picture");
    BufferTarget target{buffer, stride, rowBytes, height};
    // Uses the row entry with a function that places each row by its index. target is on this
    // stack, which is enough since the rows all arrive before the call returns.
    return zreps_image_read_rows(image, layout, storeBufferRow, &target);
}

zreps_status zreps_image_read_scaled(zreps_image* image, zreps_layout layout, int width, int height,
                                     zreps_row_function row_function, void* user) {
    if (image == nullptr) return ZREPS_ERR_ARGUMENT;
    if (!validLayout(layout) || row_function == nullptr || width < 1 || height < 1)
        return failed(*image, ZREPS_ERR_ARGUMENT, "invalid argument");
    try {
        // The width and height are those wanted, not the file's; the averaging works on rows
        // already converted to the layout.
        CallerScaled consumer(layout, width, height, row_function, user);
        return readWith(*image, consumer, consumer.caller.stopped);
    } catch (const std::bad_alloc&) {
        return failed(*image, ZREPS_ERR_MEMORY, "out of memory");
    }
}

zreps_status zreps_save_rows(zreps_library* library, const char* path, zreps_layout layout, int width, int height,
                             zreps_row_source row_source, void* user, const zreps_save_options* options,
                             char* message, size_t message_size) {
    if (library == nullptr || path == nullptr || row_source == nullptr || !validLayout(layout) || width < 1 ||
        height < 1 || (options != nullptr && (options->size < sizeof(zreps_save_options) || options->level < 0 ||
                                              options->level > 3))) {
        copyMessage("invalid argument", message, message_size);
        return ZREPS_ERR_ARGUMENT;
    }
    try {
        CallerSource source(layout, width, height, row_source, user);
        SaveChoice choice;
        // ZREPSX32 writes the file when it is open, else ZREPSF32. The options apply only to the
        // former: without it, level, binary and preview are checked for range but have no effect.
        choice.standard = library->modules.wide.isOpen();
        choice.module = choice.standard ? &library->modules.wide : &library->modules.filter;
        if (options != nullptr && choice.standard) {
            choice.saveFlags = static_cast<uint32_t>(options->level) & FLT_SAVE_LEVEL_MASK;
            if (options->binary) choice.saveFlags |= FLT_SAVE_BINARY;
            if (options->tiff_preview) choice.saveFlags |= FLT_SAVE_TIFF_PREVIEW;
        }
        // The order is begin, save to output.path(), commit. The rows go to that path rather than
        // to the caller's, and each failure below returns before the commit.
        AtomicOutput output;
        std::string why;
        if (!output.begin(path, why)) {
            copyMessage(why, message, message_size);
            return ZREPS_ERR_CREATE;
        }
        const int32_t result = saveImage(choice, output.path(), source, why);
        // As in readWith, the caller's own stop is looked at before the result, so it is not
        // reported as a write error.
        if (source.stopped) {
            copyMessage("the row source stopped the save", message, message_size);
            return ZREPS_ERR_STOPPED;
        }
        if (result != FLT_OK) {
            std::string words = describeResult(result);
            if (!why.empty()) words += " (" + why + ")";
            copyMessage(words, message, message_size);
            return statusOf(result);
        }
        // A failure here means the rows were all saved but the output could not be put in place,
        // hence a write error.
        if (!output.commit(why)) {
            copyMessage(why, message, message_size);
            return ZREPS_ERR_WRITE;
        }
        copyMessage("", message, message_size);
        return ZREPS_OK;
    } catch (const std::bad_alloc&) {
        copyMessage("out of memory", message, message_size);
        return ZREPS_ERR_MEMORY;
    }
}

zreps_status zreps_save(zreps_library* library, const char* path, zreps_layout layout, int width, int height,
                        const unsigned char* pixels, size_t stride, const zreps_save_options* options, char* message,
                        size_t message_size) {
    // A bad layout or width gives 0, which passes the stride test below; zreps_save_rows then
    // refuses it with the same status, as it does for a bad height, path or library.
    const size_t rowBytes = validLayout(layout) && width > 0 ? static_cast<size_t>(width) * layout : 0;
    if (pixels == nullptr || stride < rowBytes) {
        copyMessage("invalid argument", message, message_size);
        return ZREPS_ERR_ARGUMENT;
    }
    // Only the address of this local goes along as user data, and copyBufferRow reads it during
    // the call. The caller's pixels are not copied as a whole, only row by row.
    BufferRows rows{pixels, stride, rowBytes};
    return zreps_save_rows(library, path, layout, width, height, copyBufferRow, &rows, options, message,
                           message_size);
}

}  // extern "C"
