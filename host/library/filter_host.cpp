// The host's side of the filter interface, over dlopen and the kernel.
#include "host/library/filter_host.h"

#include "platform/kernel/kernel_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#ifndef EPSFILTER_MODULE_FOLDER_FROM_BIN
// The path is relative to the folder of the running program, not to the working directory.
// defaultModuleFolder joins it to "/" as adjacent literals, so a build that overrides it must give
// a string literal too.
#define EPSFILTER_MODULE_FOLDER_FROM_BIN "../lib/zreps"
#endif

namespace epsfilter {

// ---- the modules --------------------------------------------------------------

FilterModule::~FilterModule() {
    // The entry pointers that load() looked up lead into the module, so they end with this object.
    // An Identification refers to its module by plain pointer and must not be used for a load
    // after that.
    if (handle_ != nullptr) dlclose(handle_);
}

bool FilterModule::open(const std::string& path, std::string& why) {
    // Spends the once-flag on an empty call, so that a later loaded() finds it used and does not
    // load the module a second time.
    std::call_once(deferred_, [] {});
    return load(path, why);
}

// Checks just that the path is a readable regular file and leaves dlopen to the first loaded().
// True therefore does not promise that the module loads: a later failure is told through `failed`,
// since by then no caller is waiting for a result.
bool FilterModule::openWhenUsed(const std::string& path, std::string& why, void (*failed)(const std::string& why)) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), R_OK) != 0)
        return open(path, why);  // for dlopen's own words
    path_ = path;
    const size_t slash = path.rfind('/');
    // The name is worked out here as well as in load(), so that it is set before the module is
    // loaded: "/opt/x/ZREPSF32.DLL" gives "ZREPSF32". Just the last extension is cut, and a name
    // without a dot stays whole.
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name_.rfind('.');
    if (dot != std::string::npos) name_.resize(dot);
    failed_ = failed;
    return true;
}

// Runs the load that openWhenUsed put off. Threads that arrive together wait in call_once until
// the first has finished, so none sees half-set entries. If the callback returns after a failed
// load, the flag is spent and no later call tries again.
const FilterModule& FilterModule::loaded() const {
    std::call_once(deferred_, [this] {
        if (failed_ == nullptr) return;
        std::string why;
        // The object is const to its users, yet the postponed load has to fill in its fields.
        // Writing through the cast relies on call_once, which lets a single thread do it while the
        // others wait.
        auto* self = const_cast<FilterModule*>(this);
        if (!self->load(path_, why)) failed_(why);
    });
    return *this;
}

bool FilterModule::load(const std::string& path, std::string& why) {
    // RTLD_LOCAL: the module's entries must not stand in for its siblings'
    // entries of the same names, which it looks up in their own modules.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
    // later call. dlerror clears its message when read, so it is read once and kept in a variable.
    if (handle_ == nullptr) {
        const char* error = dlerror();
        why = "cannot load the filter module " + path + (error != nullptr ? std::string(": ") + error : "");
        return false;
    }
    path_ = path;
    const size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name_.rfind('.');
    if (dot != std::string::npos) name_.resize(dot);
    info_ = reinterpret_cast<FltInfoEntry>(dlsym(handle_, "fltInfo"));
    load_ = reinterpret_cast<FltLoadEntry>(dlsym(handle_, "fltLoad"));
    save_ = reinterpret_cast<FltSaveEntry>(dlsym(handle_, "fltSave"));
    // Optional: a module without it gives no reasons, and works as before.
    reason_ = reinterpret_cast<FltReasonEntry>(dlsym(handle_, "fltReason"));
    pictureOptions_ = reinterpret_cast<FltPictureOptionsEntry>(dlsym(handle_, "fltPictureOptions"));
    // All three entries are required, so callers of a module that loaded need not test them. The
    // handle is set back to null after dlclose, or the destructor would close it a second time.
    if (info_ == nullptr || load_ == nullptr || save_ == nullptr) {
        why = "the filter module " + path + " lacks fltInfo, fltLoad or fltSave";
        dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

std::string FilterModule::lastReason() const {
    // loaded() has to come first: it may be the call that looks up reason_, which the next lines
    // then use directly.
    if (loaded().reason_ == nullptr) return "";
    char text[FLT_REASON_SIZE];
    const int32_t length = reason_(text, static_cast<int32_t>(sizeof text));
    if (length <= 0) return "";
    // The returned length serves just as a sign that there is a reason. The text itself ends at
    // its first null character or at the end of the buffer, so an unterminated reason is not read
    // past it.
    return std::string(text, strnlen(text, sizeof text));
}

// "a.eps" gives ".", "/a.eps" gives "/" and "/x/a.eps" gives "/x". The root is a case of its own
// because cutting at slash 0 would leave an empty string.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Looks for ZREPSF32.DLL beside the program first, then in the installed layout. When neither has
// it, the program's own folder is returned all the same, so the caller learns of the missing
// module when it opens it.
std::string defaultModuleFolder() {
    char self[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. A result of
    // zero or less means that the link could not be read, and the working directory stands in.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return ".";
    const std::string bin = folderOf(std::string(self, static_cast<size_t>(length)));
    struct stat info;
    if (stat((bin + "/ZREPSF32.DLL").c_str(), &info) == 0) return bin;
    const std::string installed = bin + "/" EPSFILTER_MODULE_FOLDER_FROM_BIN;
    if (stat((installed + "/ZREPSF32.DLL").c_str(), &info) == 0) return installed;
    return bin;
}

// ---- identification -----------------------------------------------------------

namespace {

// Counts the calls of a module's info entry made by scanWith. A file that fails to open is not
// counted, and a load answered from its known identification adds nothing. Atomic, since threads
// may scan at once.
std::atomic<int64_t> scans{0};

// The identification the load's InfoFunction answers from (InfoFunction
// carries no context of its own), and the module it asks for other files.
struct InfoAnswer {
    // These fields are set by loadImage for the length of one load. `known` borrows the caller's
    // Identification and `path` is compared as text, so another spelling of the same file is
    // scanned anew.
    const FilterModule* module = nullptr;
    std::string path;
    const Identification* known = nullptr;
};
// Per thread: loads on different threads answer from their own files.
thread_local InfoAnswer infoAnswer;

Identification scanWith(const FilterModule& module, const char* fileName) {
    Identification outcome;
    // Zeroed before anything can fail, so that a file that does not open still leaves defined info
    // for answerInfo to copy out.
    std::memset(&outcome.info, 0, sizeof outcome.info);
    outcome.module = &module;
    const int32_t handle = zrOpen(fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) {
        outcome.result = FLT_ERR_OPEN;
        return outcome;
    }
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &outcome.info;
    ++scans;
    outcome.result = module.info()(&request);
    zrClose(handle);
    // Asked for straight after the scan that failed, before another call into the module can put a
    // different reason in its place.
    if (outcome.result != FLT_OK) outcome.reason = module.lastReason();
    // The report carries its own size in its first field. It is asked for whatever the scan
    // returned, because a refused file can still have a picture count, which identifyFile passes
    // on when both modules refuse.
    PictureReport report{static_cast<int32_t>(sizeof(PictureReport)), 0, 0};
    if (module.pictureOptions() != nullptr && module.pictureOptions()(nullptr, &report) == FLT_OK) {
        outcome.pictures = report.pictures;
        outcome.pieces = report.pieces;
    }
    return outcome;
}

int32_t FLT_CALL answerInfo(const char* fileName, FileInfo* fileInfo) noexcept {
    if (fileName == nullptr || fileInfo == nullptr || infoAnswer.module == nullptr) return FLT_ERR_FORMAT;
    // The file being loaded is answered from the scan already made, with the same result code,
    // which spares the load a second reading. Any other name gets a scan of its own by the same
    // module.
    if (infoAnswer.known != nullptr && infoAnswer.path == fileName) {
        std::memcpy(fileInfo, &infoAnswer.known->info, sizeof *fileInfo);
        return infoAnswer.known->result;
    }
    const Identification other = scanWith(*infoAnswer.module, fileName);
    std::memcpy(fileInfo, &other.info, sizeof *fileInfo);
    return other.result;
}

// Whether the file begins as an EPS file of either kind, "%!PS" or the DOS EPS
// header's magic, read through the kernel as the modules read it.
bool beginsAsEps(const char* fileName) {
    const int32_t handle = zrOpen(fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return false;
    unsigned char start[4] = {};
    const int32_t got = zrRead(handle, start, 4);
    zrClose(handle);
    // A file of fewer than four bytes, or one whose read fails, counts as neither kind.
    if (got != 4) return false;
    return std::memcmp(start, "%!PS", 4) == 0 || (start[0] == 0xC5 && start[1] == 0xD0 && start[2] == 0xD3 && start[3] == 0xC6);
}

}  // namespace

// An empty reason gives way to the other, and equal reasons are given once. Two different ones are
// joined with the modules' names, as in "ZREPSX32: a; ZREPSF32: b".
std::string bothReasons(const FilterModule& first, const std::string& firstReason, const FilterModule& second,
                        const std::string& secondReason) {
    if (firstReason.empty()) return secondReason;
    if (secondReason.empty() || firstReason == secondReason) return firstReason;
    return first.name() + ": " + firstReason + "; " + second.name() + ": " + secondReason;
}

int64_t identificationScans() { return scans; }

Identification identifyFile(const FilterModule& module, const std::string& path) {
    return scanWith(module, path.c_str());
}

// Tries the wide module first unless the choice is Filter, and turns to the filter module when the
// wide one refuses the contents. The returned Identification names the module that made it, and
// loadImage loads with that one, so identification also settles which reader is used. When the
// wide module is not open, each choice ends at the last line.
Identification identifyFile(const Modules& modules, ReaderChoice choice, const std::string& path) {
    if (choice != ReaderChoice::Filter && modules.wide.isOpen()) {
        Identification wide = scanWith(modules.wide, path.c_str());
        // A file that cannot be opened is not opened by the other module either.
        if (wide.result == FLT_OK || wide.result == FLT_ERR_OPEN || choice == ReaderChoice::Wide) return wide;
        Identification filter = scanWith(modules.filter, path.c_str());
        // Both refused the file, at the same stage: each says why, unless the
        // file is no EPS file at all, which ZREPSX32 has said for both. How many
        // pictures the file paints is what ZREPSX32 found.
        if (filter.result != FLT_OK) {
            filter.reason = beginsAsEps(path.c_str())
                                ? bothReasons(modules.wide, wide.reason, modules.filter, filter.reason)
                                : (wide.reason.empty() ? filter.reason : wide.reason);
            filter.pictures = wide.pictures;
        }
        return filter;
    }
    return scanWith(modules.filter, path.c_str());
}

// Rows are padded to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8
// words, so 32 bytes a row. The width is widened to 64 bits before the multiplication, which a
// large picture would overflow in 32. A size or depth of zero or less gives 0.
int64_t imageSizeOf(const FileInfo& info) {
    if (info.width <= 0 || info.height <= 0 || info.bitsPerPixel <= 0) return 0;
    const int64_t rowBytes = (int64_t{info.width} * info.bitsPerPixel + 31) / 32 * 4;
    return rowBytes * info.height;
}

// Takes apart "compression; colour space; bits". In "LZW; RGB; 8" the separators stand at 3 and 8,
// so the middle part is the 3 characters from 5 and the number starts at 10.
CompressionParts splitCompression(const FileInfo& info) {
    CompressionParts parts;
    // The field has a fixed size and may be filled to its last byte without a terminator, hence
    // the bounded length.
    const std::string text(info.compression, strnlen(info.compression, sizeof info.compression));
    const size_t first = text.find("; ");
    const size_t second = first == std::string::npos ? std::string::npos : text.find("; ", first + 2);
    // Fewer than two separators means that the text is not in the three-part form. It is then kept
    // whole as the compression, and the other two parts keep their defaults.
    if (second == std::string::npos) {
        parts.compression = text;
        return parts;
    }
    parts.compression = text.substr(0, first);
    parts.colourSpace = text.substr(first + 2, second - first - 2);
    parts.bitsPerComponent = std::atoi(text.c_str() + second + 2);
    return parts;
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
        return "not recognised (neither a PostScript raster of a shape the filters read nor an EPS file with a "
               "readable TIFF or WMF preview)";
    case FLT_ERR_MEMORY: return "out of memory";
    case FLT_ERR_WRITE: return "could not write the whole file (disk full?)";
    case FLT_ERR_READ: return "the file is truncated or could not be read";
    case FLT_ERR_FORMAT: return "unsupported format or bit depth";
    case FLT_ERR_OPEN: return "cannot open the file for reading";
    case FLT_ERR_CREATE: return "cannot create the output file";
    case FLT_ERR_BPP: return "the filter cannot save this bit depth";
    default: return "the filter failed with code " + std::to_string(result);
    }
}

// ---- rows held by index ------------------------------------------------------------

HeldRows::~HeldRows() {
    // Closing a tmpfile stream also deletes the file, so nothing else has to be cleaned up.
    if (file_ != nullptr) std::fclose(file_);
}

// Places rows at index * rowBytes, in memory while their end stays within the limit and in a
// temporary file from the first put that passes it; there is no way back to memory. Each put must
// use the same rowBytes, because the reading methods work out offsets from the last one given.
bool HeldRows::put(size_t rowBytes, int32_t index, const uint8_t* rows, int32_t count, std::string& why) {
    rowBytes_ = rowBytes;
    const size_t at = rowBytes * static_cast<size_t>(index), bytes = rowBytes * static_cast<size_t>(count);
    if (file_ == nullptr && at + bytes <= inMemory_) {
        // Reserved whole at once, so that growing row by row never holds
        // twice the limit while the vector moves.
        if (memory_.capacity() < inMemory_) memory_.reserve(inMemory_);
        // Rows may come in any order, so a gap is filled with zeros: with 100-byte rows, index 5
        // arriving first makes 600 bytes, of which the first 500 are zero until their rows come.
        if (memory_.size() < at + bytes) memory_.resize(at + bytes, 0);
        std::memcpy(memory_.data() + at, rows, bytes);
        return true;
    }
    if (file_ == nullptr) {
        file_ = std::tmpfile();
        // The memory is written out from offset 0, so that a row has the same offset in the file
        // as it had in the vector.
        if (file_ == nullptr || (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), file_) !=
                                                         memory_.size()))
            return why = std::string("cannot hold the rows in a temporary file: ") + std::strerror(errno), false;
        position_ = static_cast<int64_t>(memory_.size());
        // Swapping with an empty vector gives the reserved memory back; clear() would keep its
        // capacity.
        std::vector<uint8_t>().swap(memory_);
    }
    // Rows put in order are written on without a seek, which would empty the
    // stream's buffer for every row.
    if ((static_cast<int64_t>(at) != position_ && fseeko(file_, static_cast<off_t>(at), SEEK_SET) != 0) ||
        std::fwrite(rows, 1, bytes, file_) != bytes) {
        // After a failed write the stream's position is unknown. No offset equals -1, so the next
        // put is forced to seek.
        position_ = -1;
        return why = std::string("cannot hold the rows in a temporary file: ") + std::strerror(errno), false;
    }
    position_ = static_cast<int64_t>(at + bytes);
    return true;
}

// Rows still in memory need no flush. For a file this brings out a write error, such as a full
// disk, that stdio's buffer would otherwise hide until later.
bool HeldRows::flush(std::string& why) {
    if (file_ != nullptr && std::fflush(file_) != 0)
        return why = std::string("cannot hold the rows in a temporary file: ") + std::strerror(errno), false;
    return true;
}

// The top row has the highest index here, so rows are handed on from height - 1 down to 0. The
// consumer must have been started already, and its end() is left to the caller. A consumer that
// returns false stops the walk.
bool HeldRows::giveTopFirst(int32_t height, ImageConsumer& consumer, std::string& why) {
    if (file_ == nullptr) {
        // Rows past what was held (never delivered) read as zeros, from
        // one row of them rather than from the picture's promised size.
        const std::vector<uint8_t> zeros(rowBytes_, 0);
        for (int32_t y = height - 1; y >= 0; --y) {
            const size_t at = rowBytes_ * static_cast<size_t>(y);
            const uint8_t* row = at + rowBytes_ <= memory_.size() ? memory_.data() + at : zeros.data();
            if (!consumer.row(row, why)) return false;
        }
        return true;
    }
    // A stdio stream must be flushed or repositioned between writing and reading. The reads below
    // also move the stream, so position_ is given up and a later put will seek.
    if (std::fflush(file_) != 0) return why = "cannot read back the held rows", false;
    position_ = -1;
    // Read back a block of rows at a time, from the end.
    const int32_t block = static_cast<int32_t>(std::max<size_t>(1, (size_t{2} << 20) / std::max<size_t>(rowBytes_, 1)));
    std::vector<uint8_t> buffer(rowBytes_ * static_cast<size_t>(std::min(block, height)));
    // Blocks are taken from the end of the file, but each is read forwards and then walked
    // backwards. With 3000-byte rows a block is 699 rows, so a height of 1000 is read as rows 301
    // to 999, then 0 to 300.
    for (int32_t end = height; end > 0;) {
        const int32_t start = std::max(0, end - block);
        const size_t bytes = rowBytes_ * static_cast<size_t>(end - start);
        // The last rows may never have been put, and the file is then shorter than the block. A
        // short read without a stream error is accepted, and the zeros set here stand for what is
        // missing.
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
        if (fseeko(file_, static_cast<off_t>(rowBytes_ * static_cast<size_t>(start)), SEEK_SET) != 0)
            return why = "cannot read back the held rows", false;
        const size_t got = std::fread(buffer.data(), 1, bytes, file_);
        if (got < bytes && std::ferror(file_)) return why = "cannot read back the held rows", false;
        for (int32_t y = end - 1; y >= start; --y)
            if (!consumer.row(buffer.data() + rowBytes_ * static_cast<size_t>(y - start), why)) return false;
        end = start;
    }
    return true;
}

// `rows` is the number of rows held, and index must lie below it; SpooledImage::row checks that
// before calling. The pointer leads into memory_ or block_, so it holds until the next put or the
// next rowAt that reads another block.
const uint8_t* HeldRows::rowAt(int32_t index, int32_t rows, std::string& why) {
    if (file_ == nullptr) return memory_.data() + rowBytes_ * static_cast<size_t>(index);
    if (index < blockStart_ || index >= blockStart_ + blockRows_) {
        // Rows are asked for mostly in order: read on from the one asked for.
        const int32_t most = static_cast<int32_t>(std::max<size_t>(1, kReadBack / std::max<size_t>(rowBytes_, 1)));
        const int32_t count = std::min(most, rows - index);
        const size_t bytes = rowBytes_ * static_cast<size_t>(count);
        block_.resize(bytes);
        // The old block is declared empty before the read overwrites it. If the read fails, a
        // later call then reads again and does not take the damaged buffer for valid rows.
        blockRows_ = 0;
        position_ = -1;
        // The seek also writes out pending rows and lets the stream turn from writing to reading.
        // Unlike in giveTopFirst, a short read is an error, since `rows` counts rows that were
        // really put.
        if (fseeko(file_, static_cast<off_t>(rowBytes_ * static_cast<size_t>(index)), SEEK_SET) != 0 ||
            std::fread(block_.data(), 1, bytes, file_) != bytes) {
            why = "cannot read back the held rows";
            return nullptr;
        }
        blockStart_ = index;
        blockRows_ = count;
    }
    return block_.data() + rowBytes_ * static_cast<size_t>(index - blockStart_);
}

// ---- an image kept between a load and a save ----------------------------------------

bool SpooledImage::start(const HostImage& shape, std::string&) {
    // Keeps the description without the pixels, which go row by row into held_. The row of zeros
    // takes its size from the shape just stored, so the order matters.
    shape_ = shape;
    shape_.pixels.clear();
    zeros_.assign(shape_.rowBytes(), 0);
    return true;
}

bool SpooledImage::row(const uint8_t* row, std::string& why) {
    // Rows beyond the promised height are dropped and still reported as taken, so surplus rows do
    // not fail the load.
    if (rows_ >= shape_.height) return true;
    if (!held_.put(shape_.rowBytes(), rows_, row, 1, why)) return false;
    ++rows_;
    return true;
}

const uint8_t* SpooledImage::row(int32_t index, std::string& why) {
    // A row that never arrived reads as zeros. The test against rows_, not the height, is what
    // keeps rowAt within the rows held.
    if (index < 0 || index >= rows_) return zeros_.data();
    return held_.rowAt(index, rows_, why);
}

// ---- loading --------------------------------------------------------------------

namespace {

// What the RowSink keeps between rows: the shape, once the first row shows
// the palette the load made, and the rows held when they come bottom first.
struct LoadState {
    const FileInfo* info = nullptr;
    ImageConsumer* consumer = nullptr;
    HostImage shape;
    bool started = false;
    bool bottomFirst = false;
    // For rows that come top first this is also the next index expected; for both orders loadImage
    // compares it with the height at the end.
    int32_t rowsReceived = 0;
    // Rows that come bottom first, held until the top one is in.
    HeldRows held{size_t{4} << 20};
    // The callback can return just a code through the module, so its words wait here until
    // loadImage copies them out.
    std::string why;
};

bool shapeFor(const FileInfo& info, const BitmapDescriptor* bitmap, HostImage& shape, std::string& why) {
    shape = HostImage{};
    shape.width = info.width;
    shape.height = info.height;
    switch (info.bitsPerPixel) {
    case 1:
    case 4:
    case 8:
        shape.model = ColourModel::Palette;
        shape.bitsPerSample = info.bitsPerPixel;
        break;
    case 24: shape.model = ColourModel::Rgb; break;
    case 32:
        // Four samples a pixel; the fourth is carried along and not shown.
        shape.model = ColourModel::Rgba;
        break;
    default: why = "unsupported bit depth " + std::to_string(info.bitsPerPixel); return false;
    }
    if (shape.model == ColourModel::Palette) {
        // Called with a null buffer, zrPaletteEntries gives the count, and the second call fills
        // the buffer. Entries are four bytes in the order blue, green, red and an unused one, so
        // the bytes are turned round for the host's red, green, blue.
        const FltUserWord handle = bitmap != nullptr ? bitmap->paletteHandle : 0;
        const int32_t count = handle != 0 ? zrPaletteEntries(handle, nullptr, 0) : 0;
        if (count > 0) {
            std::vector<uint8_t> entries(static_cast<size_t>(count) * 4);
            zrPaletteEntries(handle, entries.data(), count);
            shape.palette.resize(static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i)
                shape.palette[static_cast<size_t>(i)] = {entries[4 * i + 2], entries[4 * i + 1], entries[4 * i]};
        } else {
            // Without palette entries the samples themselves are taken as grey levels, at the
            // depth already set above.
            shape.model = ColourModel::Grey;
        }
    }
    return checkShape(shape, SIZE_MAX, why);
}

int32_t FLT_CALL streamRow(FltUserWord rowSinkContext, BitmapDescriptor* bitmap, const uint8_t* row, int32_t,
                           int32_t rowIndex, int32_t rowCount, FltUserWord) noexcept {
    auto& state = *reinterpret_cast<LoadState*>(rowSinkContext);
    try {
        if (!state.started) {
            if (!shapeFor(*state.info, bitmap, state.shape, state.why)) return FLT_ERR_FORMAT;
            // A viewPerspective of 2 marks rows stored bottom first; convertStart and saveImage
            // write the same value for a bottom-up shape.
            state.bottomFirst = bitmap != nullptr && bitmap->viewPerspective == 2;
            state.started = true;
            if (!state.consumer->start(state.shape, state.why)) return FLT_ERR_WRITE;
        }
        const HostImage& shape = state.shape;
        const size_t bytes = shape.rowBytes();
        // Checked before the index is used as an offset. The subtraction avoids the overflow that
        // rowIndex + rowCount could have: with height 100 and 8 rows, 92 is the last index
        // accepted.
        if (row == nullptr || rowCount < 1 || rowIndex < 0 || rowIndex > shape.height - rowCount) {
            state.why = "the filter delivered a row outside the image";
            return FLT_ERR_FORMAT;
        }
        if (state.bottomFirst) {
            // Rows come bottom first and leave top first: held as they arrive,
            // so that a header promising more rows than the file holds costs nothing.
            if (!state.held.put(bytes, rowIndex, row, rowCount, state.why)) return FLT_ERR_MEMORY;
            state.rowsReceived += rowCount;
            return FLT_OK;
        }
        // Rows that come top first go straight to the consumer, which is given no index, so a gap
        // or a repeat would shift the picture. The bottom-first branch needs no such test, as its
        // rows are stored by index.
        if (rowIndex != state.rowsReceived) {
            state.why = "the filter delivered its rows out of order";
            return FLT_ERR_FORMAT;
        }
        for (int32_t i = 0; i < rowCount; ++i)
            if (!state.consumer->row(row + bytes * static_cast<size_t>(i), state.why)) return FLT_ERR_WRITE;
        state.rowsReceived += rowCount;
        return FLT_OK;
    } catch (const std::bad_alloc&) {
        // No exception may leave this noexcept function, which the module calls; it would end the
        // process. Running out of memory becomes a result code instead.
        state.why = "out of memory";
        return FLT_ERR_MEMORY;
    }
}

}  // namespace

// Runs the module's load with streamRow as the receiver of rows and answerInfo as the source of
// the file's info. The consumer is started at the first row, and its end() is called just when all
// rows have arrived and been accepted. A failed load returns without it, possibly after some rows
// were delivered.
int32_t loadImage(const Identification& identified, const std::string& path, ImageConsumer& consumer,
                  std::string& why) {
    if (identified.result != FLT_OK) return identified.result;
    if (identified.module == nullptr) return FLT_ERR_FORMAT;
    const FilterModule& module = *identified.module;
    LoadState state;
    state.info = &identified.info;
    state.consumer = &consumer;
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = streamRow;
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&state);
    request.infoFunction = answerInfo;
    request.bufferSize = 64 * 1024;

    // The previous answer is put back after the load, so that a load started on the same thread
    // from within another one, say by a consumer, leaves the outer load's answer as it was. It
    // also drops the pointer to `identified`, which is the caller's.
    const InfoAnswer previous = infoAnswer;
    infoAnswer.module = &module;
    infoAnswer.path = path;
    infoAnswer.known = &identified;
    int32_t result = module.load()(&request);
    infoAnswer = previous;

    // The palette belongs to the host once the load has made it.
    if (bitmap.paletteHandle != 0) zrReleasePalette(bitmap.paletteHandle);
    why = state.why;
    if (result != FLT_OK) return result;
    // A module may report success after delivering too few rows, or none. The count is tested
    // before held rows are given out, so a bottom-first picture that falls short reaches the
    // consumer with no rows at all.
    if (!state.started || state.rowsReceived < state.shape.height) {
        why = "the filter delivered " + std::to_string(state.rowsReceived) + " of " +
              std::to_string(identified.info.height) + " rows";
        return FLT_ERR_READ;
    }
    if (state.bottomFirst && !state.held.giveTopFirst(state.shape.height, consumer, why)) return FLT_ERR_WRITE;
    if (!consumer.end(why)) return FLT_ERR_WRITE;
    return FLT_OK;
}

int32_t loadImage(const FilterModule& module, const std::string& path, HostImage& image, std::string& why) {
    const Identification identified = identifyFile(module, path);
    if (identified.result != FLT_OK) return identified.result;
    HoldingConsumer consumer(image);
    // streamRow catches its own allocation failures. This catches those outside it, such as the
    // block buffer of giveTopFirst.
    try {
        return loadImage(identified, path, consumer, why);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return FLT_ERR_MEMORY;
    }
}

// ---- saving ------------------------------------------------------------------------

namespace {

// What ConvertStart prepares and ConvertEnd releases.
struct Conversion {
    // The module is lent the addresses of this descriptor and of the row buffer below, so the
    // Conversion lives on the heap and stays put until convertEnd.
    BitmapDescriptor converted;
    std::unique_ptr<RowConverter> converter;
    std::vector<uint8_t> row;
    std::vector<uint8_t> colour;  // a row as RGB, to see whether grey rows lose colour
    int32_t bitsPerPixel = 8;
};

// Whether any pixel of an RGB row has colour.
bool hasColour(const std::vector<uint8_t>& rgb) {
    // One pixel with unequal samples is enough: (120, 120, 121) counts as colour, with no
    // tolerance.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (rgb[i] != rgb[i + 1] || rgb[i + 1] != rgb[i + 2]) return true;
    return false;
}

}  // namespace

// The module calls this before it asks for rows. The SaveSource arrives through convertParam1,
// where saveImage put it, and the Conversion made here goes back as conversionState for convertRow
// and convertEnd.
int32_t FLT_CALL convertStart(BitmapDescriptor*, BitmapDescriptor** convertedBitmap, int32_t bitsPerPixel,
                              uint32_t*, uint8_t** rowBuffer, int32_t, FltUserWord convertParam1, FltUserWord,
                              FltUserWord* conversionState) noexcept {
    auto* source = reinterpret_cast<SaveSource*>(convertParam1);
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return FLT_ERR_BPP;
    if (source == nullptr || convertedBitmap == nullptr || rowBuffer == nullptr || conversionState == nullptr)
        return FLT_ERR_FORMAT;
    const HostImage& shape = source->shape();
    Conversion* conversion = new (std::nothrow) Conversion;
    if (conversion == nullptr) return FLT_ERR_MEMORY;
    try {
        conversion->converter = std::make_unique<RowConverter>(shape, source->background);
        // `colour` stays empty for a colour save or a grey source, and convertRow takes an empty
        // vector to mean that there is no loss of colour to look for.
        const size_t width = static_cast<size_t>(shape.width);
        // A grey or black-and-white save of a colour source may lose colour.
        if (bitsPerPixel != 24 && !looksGrey(shape)) conversion->colour.assign(3 * width, 0);
        // For a width of 10 this gives 30 bytes at 24 bits, 10 at 8 bits and 2 + 1 at 1 bit, and
        // the next line adds one more. All growth must come before the buffer's address is handed
        // out, since a vector that grows moves its data.
        conversion->row.assign(bitsPerPixel == 24 ? 3 * width : bitsPerPixel == 8 ? width : (width + 7) / 8 + 1, 0);
        conversion->row.push_back(0);
    } catch (const std::bad_alloc&) {
        // The state has not been handed over yet, so convertEnd could not release it.
        delete conversion;
        return FLT_ERR_MEMORY;
    }
    conversion->bitsPerPixel = bitsPerPixel;
    std::memset(&conversion->converted, 0, sizeof conversion->converted);
    conversion->converted.width = shape.width;
    conversion->converted.height = shape.height;
    conversion->converted.viewPerspective = shape.bottomUp ? 2 : 0;
    *convertedBitmap = &conversion->converted;
    *rowBuffer = conversion->row.data();
    *conversionState = reinterpret_cast<FltUserWord>(conversion);
    return FLT_OK;
}

int32_t FLT_CALL convertRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                            uint32_t, FltUserWord convertParam1, FltUserWord, FltUserWord conversionState) noexcept {
    auto* source = reinterpret_cast<SaveSource*>(convertParam1);
    auto* conversion = reinterpret_cast<Conversion*>(conversionState);
    if (source == nullptr || conversion == nullptr || rowBuffer == nullptr) return FLT_ERR_FORMAT;
    // The row index counts stored rows; a bottom-up image is stored last row
    // first, and the save asks for its rows in that order.
    if (rowIndex < 0 || rowIndex >= source->shape().height) return FLT_ERR_FORMAT;
    try {
        // The source writes its reason straight into its own failure text, from which saveImage
        // takes it, because the module passes on no more than the code.
        const uint8_t* row = source->row(rowIndex, source->failure);
        if (row == nullptr) return FLT_ERR_READ;
        // Once a coloured pixel has been found the answer cannot change, so later rows skip the
        // extra conversion to RGB.
        if (!conversion->colour.empty() && !source->colourTurnedGrey) {
            conversion->converter->toRgb(row, conversion->colour.data());
            source->colourTurnedGrey = hasColour(conversion->colour);
        }
        switch (conversion->bitsPerPixel) {
        case 1: conversion->converter->toBlackAndWhite(row, rowBuffer); break;
        case 24: conversion->converter->toRgb(row, rowBuffer); break;
        // This is the 8-bit case, as convertStart lets through no depths but 1, 8 and 24.
        default: conversion->converter->toGrey(row, rowBuffer); break;
        }
    } catch (const std::bad_alloc&) {
        source->failure = "out of memory";
        return FLT_ERR_MEMORY;
    }
    return FLT_OK;
}

int32_t FLT_CALL convertEnd(BitmapDescriptor*, BitmapDescriptor** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                            FltUserWord* conversionState) noexcept {
    if (conversionState != nullptr) {
        // Deleting also ends the lent descriptor and row buffer, which is why their pointers are
        // cleared below. With the state set to 0, a second call deletes a null pointer and does
        // nothing.
        delete reinterpret_cast<Conversion*>(*conversionState);
        *conversionState = 0;
    }
    if (convertedBitmap != nullptr) *convertedBitmap = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    return FLT_OK;
}

namespace {

// The depth and palette the standard writer is told the source has, so that
// it asks for colour, grey or black and white rows as the source deserves.
int32_t describeSource(const HostImage& shape, BitmapDescriptor& bitmap) {
    if (shape.model == ColourModel::Rgb) return 24;
    if (shape.model == ColourModel::Rgba) return 32;
    std::vector<uint8_t> entries;
    // Entries are stored blue, green, red and zero, the order in which shapeFor reads a palette
    // back.
    auto add = [&](uint8_t red, uint8_t green, uint8_t blue) {
        entries.insert(entries.end(), {blue, green, red, 0});
    };
    int32_t bits = 8;
    if (shape.model == ColourModel::Grey) {
        // Grey of more than one bit is described by its depth alone. One-bit grey gets a palette
        // of two entries, so that sample 0 is black and 1 is white.
        if (shape.bitsPerSample != 1) return 8;
        add(0, 0, 0);
        add(255, 255, 255);
        bits = 1;
    } else {
        for (const auto& entry : shape.palette) add(entry[0], entry[1], entry[2]);
        // Depths are rounded up to 1, 4 or 8: a palette picture of 2 bits a sample is announced as
        // 4, one of 5 bits as 8.
        bits = shape.bitsPerSample == 1 ? 1 : shape.bitsPerSample <= 4 ? 4 : 8;
    }
    const auto count = static_cast<int32_t>(entries.size() / 4);
    if (count > 0) {
        // The palette outlives this function and belongs to the caller; saveImage releases it
        // after the save. An empty palette leaves the handle at 0, which saveImage skips.
        bitmap.paletteHandle = zrMakePalette(entries.data(), count);
        bitmap.colorsUsed = count;
    }
    return bits;
}

}  // namespace

// The module drives the save: it calls convertStart, asks for rows through convertRow and finishes
// with convertEnd, while the pixels are drawn from `source` as needed. The bitmap given to it
// holds the size, row order and palette but no pixels.
int32_t saveImage(const SaveChoice& choice, const std::string& path, SaveSource& source, std::string& why) {
    if (choice.module == nullptr) return FLT_ERR_FORMAT;
    const HostImage& shape = source.shape();
    // A source may serve several saves, and an old reason must not be reported for this one.
    source.failure.clear();
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.viewPerspective = shape.bottomUp ? 2 : 0;
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    // ZREPSF32's save takes 8-bit requests only and converts everything to grey.
    request.bitsPerPixel = choice.standard ? describeSource(shape, bitmap) : 8;
    request.saveFlags = choice.standard ? choice.saveFlags : 0;
    request.convertParam1 = reinterpret_cast<FltUserWord>(&source);
    request.convertStart = convertStart;
    request.convertRow = convertRow;
    request.convertEnd = convertEnd;
    const int32_t result = choice.module->save()(&request);
    // The module may use the palette during the whole save, so it is released just after the call.
    // `why` stays empty when the failure was not met while fetching rows, and the result code is
    // then all there is to go by.
    if (bitmap.paletteHandle != 0) zrReleasePalette(bitmap.paletteHandle);
    why = source.failure;
    return result;
}

// Saves a picture held in memory with the default SaveChoice apart from its module. The reason
// text is dropped, so callers who need it use the other overload.
int32_t saveImage(const FilterModule& module, const std::string& path, const HostImage& image) {
    HeldImageSource source(image);
    SaveChoice choice;
    choice.module = &module;
    std::string why;
    return saveImage(choice, path, source, why);
}

}  // namespace epsfilter
