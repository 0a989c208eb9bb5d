// The identification entry: reads the first 30 bytes of the host's file and
// sends it to the preview delegation (EPSF binary header) or to the PostScript
// header resolution ("%!PS"); everything else is not ours.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "identify/preview_delegation.h"
#include "postscript/image_header.h"

namespace zreps {

namespace {

constexpr int32_t kHeaderBytes = 30;

// The binary header's magic, 0xC6D3D0C5 little-endian.
constexpr uint8_t kDosEpsMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
constexpr uint8_t kPostScriptSignature[4] = {'%', '!', 'P', 'S'};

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
    if (zrRead(fileHandle, header, kHeaderBytes) != kHeaderBytes) return FLT_NOT_RECOGNISED;

    // The magic goes first: a binary-header file is never read as PostScript,
    // whatever its PostScript section holds.
    if (startsWith(header, kDosEpsMagic)) return delegatePreviewInfo(request, header);
    if (startsWith(header, kPostScriptSignature)) return resolveImageHeader(request, workBuffer.as<char>());
    return FLT_NOT_RECOGNISED;
}
