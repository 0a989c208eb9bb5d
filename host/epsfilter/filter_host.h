// The host's side of the filter interface: loading ZREPSF32.DLL, identifying
// files through its fltInfo, loading images through fltLoad into a HostImage,
// and saving a HostImage through fltSave with the host's conversion callbacks.
#pragma once

#include "frame/filter_abi.h"
#include "host/epsfilter/host_image.h"

#include <cstdint>
#include <string>

namespace epsfilter {

// The filter module, loaded by dlopen and unloaded by the destructor.
class FilterModule {
public:
    FilterModule() = default;
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    // Loads the module at `path` and looks its three entries up by name;
    // false with `why` set when the module or an entry is missing.
    bool open(const std::string& path, std::string& why);

    FltInfoEntry info() const { return info_; }
    FltLoadEntry load() const { return load_; }
    FltSaveEntry save() const { return save_; }

private:
    void* handle_ = nullptr;
    FltInfoEntry info_ = nullptr;
    FltLoadEntry load_ = nullptr;
    FltSaveEntry save_ = nullptr;
};

// Where the module is looked for when no --module is given: beside the
// running program.
std::string defaultModulePath();

// The InfoFunction the host gives fltLoad: opens the named file through the
// kernel and asks the module's fltInfo. The module is the one last passed to
// useModuleForInfo (InfoFunction carries no context of its own).
void useModuleForInfo(const FilterModule* module);
int32_t FLT_CALL identifyThroughModule(const char* fileName, FileInfo* fileInfo) noexcept;

// What the module says about a file; result is fltInfo's code or
// FLT_ERR_OPEN when the kernel cannot open it.
struct Identification {
    int32_t result = FLT_NOT_RECOGNISED;
    FileInfo info{};
};
Identification identifyFile(const FilterModule& module, const std::string& path);

// Names of format codes and words for result codes, for people.
std::string formatName(int32_t format);
std::string describeResult(int32_t result);

// Loads the image of a file that the module identifies. Returns FLT_OK or the
// code that ended the load; `why` adds what the host itself found wrong.
int32_t loadImage(const FilterModule& module, const std::string& path, HostImage& image, std::string& why);

// Saves `image` as an EPS file through fltSave, converted to 8-bit grey.
int32_t saveImage(const FilterModule& module, const std::string& path, const HostImage& image);

// The conversion callbacks the host gives fltSave; convertParam1 points to
// the HostImage being saved. Exposed for the host's tests.
int32_t FLT_CALL convertStart(BitmapDescriptor* bitmap, BitmapDescriptor** convertedBitmap, int32_t bitsPerPixel,
                              uint32_t* saveFlags, uint8_t** rowBuffer, int32_t one, FltUserWord convertParam1,
                              FltUserWord convertParam2, FltUserWord* conversionState) noexcept;
int32_t FLT_CALL convertRow(BitmapDescriptor* bitmap, BitmapDescriptor* convertedBitmap, uint8_t* rowBuffer,
                            int32_t rowIndex, int32_t one, uint32_t saveFlags, FltUserWord convertParam1,
                            FltUserWord convertParam2, FltUserWord conversionState) noexcept;
int32_t FLT_CALL convertEnd(BitmapDescriptor* bitmap, BitmapDescriptor** convertedBitmap, uint32_t* saveFlags,
                            uint8_t** rowBuffer, FltUserWord* conversionState) noexcept;

// The RowSink the host gives fltLoad; rowSinkContext points to a RowCollector.
struct RowCollector {
    HostImage* image = nullptr;
    int32_t rowsReceived = 0;
    bool badRow = false;
};
int32_t FLT_CALL collectRow(FltUserWord rowSinkContext, BitmapDescriptor* bitmap, const uint8_t* row,
                            int32_t rowFlags, int32_t rowIndex, int32_t rowCount, FltUserWord rowSinkUser) noexcept;

// The largest image, in bytes of pixel data, that the host holds in memory.
constexpr size_t kMaxImageBytes = size_t{1} << 31;

}  // namespace epsfilter
