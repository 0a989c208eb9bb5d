// The module's three exported entries. Each only chooses the part that does the
// work: fltInfo reads the first bytes of the host's file and sends it to the
// preview delegation (EPSF binary header) or to the PostScript header
// resolution ("%!PS"), fltLoad follows the host's identification to the raster
// decoder or the preview delegation, and fltSave hands the request to the EPS
// writer. This is the only code that sees more than one of the module's parts;
// below it, identify/, postscript/ and writer/ know frame/ alone.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "zrepsf32/identify/preview_delegation.h"
#include "zrepsf32/postscript/image_header.h"
#include "zrepsf32/postscript/raster_loader.h"
#include "zrepsf32/writer/eps_writer.h"

#include <cstring>

namespace zreps {

namespace {

// The binary header's magic, 0xC6D3D0C5 little-endian.
constexpr uint8_t kDosEpsMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
constexpr uint8_t kPostScriptSignature[4] = {'%', '!', 'P', 'S'};

// The work buffer holds the first bytes first, then the PostScript statements.
static_assert(kBinaryHeaderSize <= kWorkBufferSize, "the header is read into the work buffer");

bool startsWith(const uint8_t* bytes, const uint8_t (&signature)[4]) noexcept {
    for (int32_t i = 0; i < 4; ++i)
        if (bytes[i] != signature[i]) return false;
    return true;
}

}  // namespace

}  // namespace zreps

// FileInfo is filled by the branches alone; the entry only chooses one. The
// work buffer is released after the branch, whatever it answered.
extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept {
    using namespace zreps;
    const int32_t fileHandle = request->fileHandle;
    // Every identification starts from byte 0, whoever read the handle before.
    zrSeek(fileHandle, 0, ZR_SEEK_SET);

    KernelBlock workBuffer(kWorkBufferSize);
    if (!workBuffer) return FLT_ERR_MEMORY;
    uint8_t* const header = workBuffer.as<uint8_t>();
    if (zrRead(fileHandle, header, kBinaryHeaderSize) != kBinaryHeaderSize) return FLT_NOT_RECOGNISED;

    // The magic goes first: a binary-header file is never read as PostScript,
    // whatever its PostScript section holds.
    if (startsWith(header, kDosEpsMagic)) return delegatePreviewInfo(request, header);
    if (startsWith(header, kPostScriptSignature)) return resolveImageHeader(request, workBuffer.as<char>());
    return FLT_NOT_RECOGNISED;
}

// The host's InfoFunction says what the file is; the raster decoder repeats the
// identification on its own handle with this module's fltInfo.
extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept {
    if (request == nullptr || request->infoFunction == nullptr) return FLT_ERR_FORMAT;
    FileInfo fileInfo;
    std::memset(&fileInfo, 0, sizeof fileInfo);
    if (request->infoFunction(request->fileName, &fileInfo) != 1) return FLT_ERR_FORMAT;
    switch (fileInfo.format) {
    case FMT_EPS_RASTER:
        if (request->bitmap == nullptr || request->rowSink == nullptr) return FLT_ERR_FORMAT;
        return zreps::loadHexRaster(request, &fileInfo, &fltInfo);
    case FMT_EPS_TIFF_PREVIEW:
    case FMT_EPS_WMF_PREVIEW: return zreps::delegatePreviewLoad(request, fileInfo.format);
    default: return FLT_ERR_FORMAT;
    }
}

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) noexcept { return zreps::saveGreyEps(request); }
