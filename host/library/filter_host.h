// The host's side of the filter interface: loading ZREPSF32.DLL and, when it is
// installed beside it, ZREPSX32.DLL; identifying files through their fltInfo
// once per file; streaming the rows of fltLoad to a consumer as they arrive;
// and feeding fltSave's conversion callbacks from a row source.
#pragma once

#include "frame/filter_abi.h"
#include "frame/picture_options.h"
#include "host/library/host_image.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace epsfilter {

// A filter module, loaded by dlopen and unloaded by the destructor.
class FilterModule {
public:
    FilterModule() = default;
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    // Loads the module at `path` and looks its three entries up by name;
    // false with `why` set when the module or an entry is missing.
    bool open(const std::string& path, std::string& why);
    // Names the module at `path` to be loaded when one of its entries is
    // first asked for: a module loads its siblings and their libraries, which
    // a run that never needs it should not pay for. False with `why` set, as
    // open() says, when there is no file to load. Should the load fail after
    // all, `failed` is called with the reason (and must not return).
    bool openWhenUsed(const std::string& path, std::string& why, void (*failed)(const std::string& why));
    bool isOpen() const { return handle_ != nullptr || failed_ != nullptr; }
    // The module's name: its file name without the extension.
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

    FltInfoEntry info() const { return loaded().info_; }
    FltLoadEntry load() const { return loaded().load_; }
    FltSaveEntry save() const { return loaded().save_; }
    // Why this thread's last fltInfo or fltLoad of the module gave no image,
    // through its optional fltReason; empty when the module has no such entry
    // or said nothing.
    std::string lastReason() const;
    // ZREPSX32's optional entry for which picture a load takes and in which
    // orientation; null when the module has none.
    FltPictureOptionsEntry pictureOptions() const { return loaded().pictureOptions_; }

private:
    bool load(const std::string& path, std::string& why);
    // The module itself, loaded now if it was named by openWhenUsed.
    const FilterModule& loaded() const;
    mutable std::once_flag deferred_;
    void (*failed_)(const std::string& why) = nullptr;
    void* handle_ = nullptr;
    std::string name_, path_;
    FltInfoEntry info_ = nullptr;
    FltLoadEntry load_ = nullptr;
    FltSaveEntry save_ = nullptr;
    FltReasonEntry reason_ = nullptr;
    FltPictureOptionsEntry pictureOptions_ = nullptr;
};

// The folder the modules are looked for in when no --module is given: the
// running program's own folder in a build tree, or the library folder of an
// installation (PREFIX/lib/zreps beside PREFIX/bin).
std::string defaultModuleFolder();
std::string folderOf(const std::string& path);

// Which module reads: ZREPSX32 first and ZREPSF32 for what it does not
// recognise (Auto), or only one of them.
enum class ReaderChoice { Auto, Wide, Filter };

// The modules a run uses: ZREPSF32 always, ZREPSX32 when it is installed.
struct Modules {
    FilterModule filter;  // ZREPSF32
    FilterModule wide;    // ZREPSX32, when present
};

// What the modules say about a file; result is fltInfo's code or
// FLT_ERR_OPEN when the kernel cannot open it. `module` is the module that
// recognised the file (or the last one asked). `reason` is why the modules
// asked did not recognise it, through their fltReason: under Auto, when both
// refused a file that begins as an EPS file, both reasons, each after its
// module's name (bothReasons).
struct Identification {
    int32_t result = FLT_NOT_RECOGNISED;
    FileInfo info{};
    const FilterModule* module = nullptr;
    std::string reason;
    // What ZREPSX32 tells through fltPictureOptions: the pictures the file
    // paints and the pieces the identified one joins (0 and 0 when the module
    // has no such entry).
    int32_t pictures = 0;
    int32_t pieces = 0;
};
Identification identifyFile(const FilterModule& module, const std::string& path);
Identification identifyFile(const Modules& modules, ReaderChoice choice, const std::string& path);

// Two modules' reasons for one file, when both refused it at the same stage
// (both identifications, or both loads): "ZREPSX32: FIRST; ZREPSF32: SECOND",
// or the one reason when the other is empty or the same.
std::string bothReasons(const FilterModule& first, const std::string& firstReason, const FilterModule& second,
                        const std::string& secondReason);

// How many times the host has had a module scan a file through fltInfo, for
// the tests of the one-scan rule.
int64_t identificationScans();

// The image size of rows padded to 4 bytes, computed in 64 bits.
int64_t imageSizeOf(const FileInfo& info);

// ZREPSX32 states "<filters>; <colour space>; <n> bits per component" in
// FileInfo.compression; other modules state the compression alone.
struct CompressionParts {
    std::string compression;  // the filters, or the whole text
    std::string colourSpace;  // empty unless stated
    int32_t bitsPerComponent = 0;
};
CompressionParts splitCompression(const FileInfo& info);

// Names of format codes and words for result codes, for people.
std::string formatName(int32_t format);
std::string describeResult(int32_t result);

// Receives a load's image: its shape (never bottom-up), then its rows top
// first, packed as the shape says, then the end.
class ImageConsumer {
public:
    virtual ~ImageConsumer() = default;
    virtual bool start(const HostImage& shape, std::string& why) = 0;
    virtual bool row(const uint8_t* row, std::string& why) = 0;
    virtual bool end(std::string& why) = 0;
};

// A consumer that stores the whole image in `image` (rows top first), for
// the saves that need it whole (EPS to EPS) and for tests.
class HoldingConsumer : public ImageConsumer {
public:
    explicit HoldingConsumer(HostImage& image) : image_(image) {}
    bool start(const HostImage& shape, std::string&) override {
        image_ = shape;
        return true;
    }
    bool row(const uint8_t* row, std::string&) override {
        image_.pixels.insert(image_.pixels.end(), row, row + image_.rowBytes());
        return true;
    }
    bool end(std::string&) override { return true; }

private:
    HostImage& image_;
};

// Loads the image of an identified file, handing each row to `consumer` as
// the module delivers it (rows that arrive bottom first are held until the
// top one comes). The load's InfoFunction answers from `identified`, so that
// the file is not scanned again. Returns FLT_OK or the code that ended the
// load; `why` adds what the host or the consumer found wrong.
int32_t loadImage(const Identification& identified, const std::string& path, ImageConsumer& consumer,
                  std::string& why);
// The same into a held image (rows top first), for tests.
int32_t loadImage(const FilterModule& module, const std::string& path, HostImage& image, std::string& why);

// Stored rows of the image to save, by index; rows are asked for mostly in
// order, and a source may start again from the top for an earlier row.
class SaveSource {
public:
    virtual ~SaveSource() = default;
    virtual const HostImage& shape() const = 0;
    // The stored row at `index`, valid until the next call.
    virtual const uint8_t* row(int32_t index, std::string& why) = 0;
    // What the last failed row() reported, kept for the save's caller.
    std::string failure;
    // What transparent pixels are shown on.
    Rgb background = kWhite;
    // Set by the conversion when a save that takes grey rows was given a
    // pixel of colour.
    bool colourTurnedGrey = false;
};

// A held image as a save source.
class HeldImageSource : public SaveSource {
public:
    explicit HeldImageSource(const HostImage& image) : image_(image) {}
    const HostImage& shape() const override { return image_; }
    const uint8_t* row(int32_t index, std::string&) override { return image_.storedRow(index); }

private:
    const HostImage& image_;
};

// Rows of a picture held by index: in memory up to `inMemory` bytes, beyond
// that in a temporary file, so that a picture of any size takes a few MiB.
// A row never put reads as zeros.
class HeldRows {
public:
    explicit HeldRows(size_t inMemory) : inMemory_(inMemory) {}
    HeldRows(const HeldRows&) = delete;
    HeldRows& operator=(const HeldRows&) = delete;
    ~HeldRows();
    // Rows index .. index + count - 1, of rowBytes each.
    bool put(size_t rowBytes, int32_t index, const uint8_t* rows, int32_t count, std::string& why);
    // Writes out what the temporary file buffers.
    bool flush(std::string& why);
    // Hands rows height-1 down to 0 to `consumer`.
    bool giveTopFirst(int32_t height, ImageConsumer& consumer, std::string& why);
    // Row `index` of the `rows` put from the top, valid until the next call;
    // read back a block at a time when the rows are in the file.
    const uint8_t* rowAt(int32_t index, int32_t rows, std::string& why);

private:
    static constexpr size_t kReadBack = size_t{1} << 20;
    size_t inMemory_;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> memory_;
    FILE* file_ = nullptr;
    int64_t position_ = -1;  // where the file's next write goes, when known
    // The block of rows last read back by rowAt: [blockStart_, blockStart_ + blockRows_).
    std::vector<uint8_t> block_;
    int32_t blockStart_ = 0;
    int32_t blockRows_ = 0;
};

// A load's image kept for a save that reads it after the load (EPS to EPS),
// in memory up to kInMemory bytes and in a temporary file beyond. A row the
// load never delivered reads as zeros.
class SpooledImage : public ImageConsumer, public SaveSource {
public:
    static constexpr size_t kInMemory = size_t{1} << 20;

    bool start(const HostImage& shape, std::string& why) override;
    bool row(const uint8_t* row, std::string& why) override;
    bool end(std::string& why) override { return held_.flush(why); }

    const HostImage& shape() const override { return shape_; }
    const uint8_t* row(int32_t index, std::string& why) override;

private:
    HostImage shape_;
    int32_t rows_ = 0;
    HeldRows held_{kInMemory};
    std::vector<uint8_t> zeros_;
};

// Which save writes the EPS: ZREPSF32's 8-bit grey one, or ZREPSX32's
// standard writer with its options (FLT_SAVE_* bits).
struct SaveChoice {
    const FilterModule* module = nullptr;
    bool standard = false;
    uint32_t saveFlags = 0;
};

// Saves the source through the module's fltSave; `why` adds what the source
// found wrong.
int32_t saveImage(const SaveChoice& choice, const std::string& path, SaveSource& source, std::string& why);
// ZREPSF32's grey save of a held image, for tests.
int32_t saveImage(const FilterModule& module, const std::string& path, const HostImage& image);

// The conversion callbacks the host gives fltSave; convertParam1 points to
// the SaveSource. They give 1-bit (first pixel in the high bit, 0 black),
// 8-bit grey or 24-bit R, G, B rows, as ConvertStart is asked. Exposed for the
// host's tests.
int32_t FLT_CALL convertStart(BitmapDescriptor* bitmap, BitmapDescriptor** convertedBitmap, int32_t bitsPerPixel,
                              uint32_t* saveFlags, uint8_t** rowBuffer, int32_t one, FltUserWord convertParam1,
                              FltUserWord convertParam2, FltUserWord* conversionState) noexcept;
int32_t FLT_CALL convertRow(BitmapDescriptor* bitmap, BitmapDescriptor* convertedBitmap, uint8_t* rowBuffer,
                            int32_t rowIndex, int32_t one, uint32_t saveFlags, FltUserWord convertParam1,
                            FltUserWord convertParam2, FltUserWord conversionState) noexcept;
int32_t FLT_CALL convertEnd(BitmapDescriptor* bitmap, BitmapDescriptor** convertedBitmap, uint32_t* saveFlags,
                            uint8_t** rowBuffer, FltUserWord* conversionState) noexcept;

// The largest image, in bytes of pixel data, that the host's tests hold.
constexpr size_t kMaxImageBytes = size_t{1} << 31;

}  // namespace epsfilter
