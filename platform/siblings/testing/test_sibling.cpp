// A sibling preview filter for the tests. It does all its file access through
// the kernel, as a real sibling does, looks at its section the way a reader of
// a whole file would, and reports every answer the kernel gave it.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "platform/siblings/testing/test_sibling.h"

#include <cstring>

// A variant without entries needs none of what they share.
#if ZREPS_SIBLING_INFO || ZREPS_SIBLING_LOAD
namespace {

bool readScript(int32_t handle, SiblingScript& script) {
    if (zrRead(handle, &script, sizeof script) != static_cast<int32_t>(sizeof script)) return false;
    return std::memcmp(script.magic, ZREPS_SCRIPT_MAGIC, 4) == 0;
}

// The probes, on a handle that stands just after the script.
void probe(int32_t handle, const SiblingScript& script, SiblingReport& report) {
    std::memset(&report, 0, sizeof report);
    std::memcpy(report.magic, ZREPS_REPORT_MAGIC, 4);
    report.handle = handle;
    report.startSeek = zrSeek(handle, 0, ZR_SEEK_SET);
    report.endSeek = zrSeek(handle, 0, ZR_SEEK_END);
    report.backSeek = zrSeek(handle, -4, ZR_SEEK_END);
    zrRead(handle, report.tail, 4);
    report.currentSeek = zrSeek(handle, -2, ZR_SEEK_CUR);
    report.pastCount = -1;
    if (script.flags & ZREPS_SCRIPT_READ_PAST) {
        zrSeek(handle, 0, ZR_SEEK_END);
        report.pastCount = zrRead(handle, report.past, 4);
    }
    report.openedHandle = zrOpen("another-name.tif", ZR_OPEN_READ, ZR_MODE_READ);
    if (report.openedHandle >= 0) zrRead(report.openedHandle, report.afterOpen, 4);
    report.closeResult = zrClose(report.openedHandle);
    report.rewindSeek = zrSeek(handle, 0, ZR_SEEK_SET);
    zrRead(handle, report.afterClose, 4);
    report.beforeSeek = zrSeek(handle, -1, ZR_SEEK_SET);
}

}  // namespace
#endif

extern "C" {

#if ZREPS_SIBLING_INFO
int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept {
    int32_t handle = request->fileHandle;
    zrSeek(handle, 0, ZR_SEEK_SET);
    SiblingScript script;
    if (!readScript(handle, script)) return FLT_NOT_RECOGNISED;
    SiblingReport report;
    probe(handle, script, report);
    FileInfo* info = request->fileInfo;
    info->format = 77;  // the delegating filter puts its own code here
    info->width = script.width;
    info->height = script.height;
    info->bitsPerPixel = 24;
    info->imageSize = ((script.width * 24 + 31) / 32) * 4 * script.height;
    std::memcpy(info->compression, &report, sizeof report);
    return script.infoResult;
}
#endif

#if ZREPS_SIBLING_LOAD
int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept {
    int32_t handle = zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    SiblingScript script;
    if (!readScript(handle, script)) {
        zrClose(handle);
        return FLT_ERR_FORMAT;
    }
    SiblingReport report;
    probe(handle, script, report);
    zrSetUpBitmap(request->bitmap, script.width, script.height, 24);
    int32_t sunk = request->rowSink(request->rowSinkContext, request->bitmap,
                                    reinterpret_cast<const uint8_t*>(&report),
                                    FLT_ROW_ANY | FLT_ROW_FIRST | FLT_ROW_LAST, 0, 1, request->rowSinkUser);
    if (script.flags & ZREPS_SCRIPT_CRASH) {
        // A write into the module's read-only data: the processor refuses it,
        // whatever the sanitizers of the build look at.
        static const int32_t sealed = 0;
        const_cast<volatile int32_t&>(sealed) = sunk;
    }
    zrClose(handle);
    return sunk != FLT_OK ? sunk : script.loadResult;
}
#endif

}  // extern "C"
