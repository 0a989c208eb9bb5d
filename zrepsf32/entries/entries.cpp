// The module's exported entries and its notification entry. Each only chooses
// the part that does the work: fltInfo reads the first bytes of the host's file
// and sends it to the preview delegation (EPSF binary header) or to the
// PostScript header resolution ("%!PS"), fltLoad follows the host's
// identification to the raster decoder or the preview delegation, fltSave hands
// the request to the EPS writer, and fltReason copies out why the thread's last
// fltInfo or fltLoad gave no image. This is the only code that sees more than
// one of the module's parts; below it, identify/, postscript/ and writer/ know
// frame/ (and the reasons) alone.
#include "zrepsf32/entries/entries.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "frame/module_state.h"
#include "zrepsf32/identify/preview_delegation.h"
#include "zrepsf32/postscript/image_header.h"
#include "zrepsf32/postscript/raster_loader.h"
#include "zrepsf32/reasons/last_reason.h"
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

// FileInfo is filled by the branches alone; the entry only chooses one. The
// work buffer is released after the branch, whatever it answered. Every
// refusal says why; the branches say it for theirs.
int32_t identifyFile(InfoRequest* request) noexcept {
    const int32_t fileHandle = request->fileHandle;
    // Every identification starts from byte 0, whoever read the handle before.
    zrSeek(fileHandle, 0, ZR_SEEK_SET);

    KernelBlock workBuffer(kWorkBufferSize);
    if (!workBuffer) return keepMemoryReason(), FLT_ERR_MEMORY;
    uint8_t* const header = workBuffer.as<uint8_t>();
    const int32_t got = zrRead(fileHandle, header, kBinaryHeaderSize);
    if (got != kBinaryHeaderSize) {
        if (got < 0)
            Reason("the file cannot be read at byte 0").keep();
        else if (got == 0)
            Reason("the file is empty").keep();
        else
            Reason("the file is only ").number(got).add(got == 1 ? " byte" : " bytes").add(" long; an EPS file has at least 30").keep();
        return FLT_NOT_RECOGNISED;
    }

    // The magic goes first: a binary-header file is never read as PostScript,
    // whatever its PostScript section holds.
    if (startsWith(header, kDosEpsMagic)) return delegatePreviewInfo(request, header);
    if (startsWith(header, kPostScriptSignature)) return resolveImageHeader(request, workBuffer.as<char>());
    Reason("the file begins neither with %!PS nor with a DOS EPS header").keep();
    return FLT_NOT_RECOGNISED;
}

int32_t loadFile(LoadRequest* request) noexcept {
    if (request == nullptr || request->infoFunction == nullptr)
        return Reason("the host gave no InfoFunction").keep(), FLT_ERR_FORMAT;
    FileInfo fileInfo;
    std::memset(&fileInfo, 0, sizeof fileInfo);
    const int32_t identified = request->infoFunction(request->fileName, &fileInfo);
    if (identified != 1) {
        // A host that answers through this module's own fltInfo has had the
        // refusal said already; that reason is the better one.
        if (copyLastReason(nullptr, 0) == 0)
            Reason("the host's InfoFunction does not identify the file (it gave ").number(identified).add(")").keep();
        return FLT_ERR_FORMAT;
    }
    switch (fileInfo.format) {
    case FMT_EPS_RASTER:
        if (request->bitmap == nullptr || request->rowSink == nullptr)
            return Reason("the host gave no bitmap or no RowSink").keep(), FLT_ERR_FORMAT;
        return loadHexRaster(request, &fileInfo, &fltInfo);
    case FMT_EPS_TIFF_PREVIEW:
    case FMT_EPS_WMF_PREVIEW: return delegatePreviewLoad(request, fileInfo.format);
    default:
        Reason("the host's InfoFunction gives format ").number(fileInfo.format).add(", which this filter does not load").keep();
        return FLT_ERR_FORMAT;
    }
}

// A call that succeeds leaves no reason; one that fails leaves its own and
// never an earlier call's.
int32_t withReason(int32_t result) noexcept {
    if (result == FLT_OK) forgetReason();
    return result;
}

}  // namespace

}  // namespace zreps

extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept {
    zreps::forgetReason();
    return zreps::withReason(zreps::identifyFile(request));
}

// The host's InfoFunction says what the file is; the raster decoder repeats the
// identification on its own handle with this module's fltInfo.
extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept {
    zreps::forgetReason();
    return zreps::withReason(zreps::loadFile(request));
}

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) noexcept { return zreps::saveGreyEps(request); }

extern "C" int32_t FLT_CALL fltReason(char* buffer, int32_t size) noexcept {
    return zreps::copyLastReason(buffer, size);
}

// The frame keeps the section records and the siblings; the reasons are this
// module's own. A module without a slot for the reasons still reads and writes
// (its threads only keep no reasons), so they never refuse an attach.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) noexcept {
    const BOOL answer = zreps::moduleNotification(instance, reason);
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (answer != FALSE) zreps::reserveReasonSlot();
        break;
    case DLL_THREAD_DETACH: zreps::releaseThreadReason(); break;
    case DLL_PROCESS_DETACH: zreps::releaseReasonSlot(); break;
    default: break;
    }
    return answer;
}
