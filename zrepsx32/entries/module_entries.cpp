// ZREPSX32's exported entries and its notification entry: each hands its
// request to the part of the module that serves it, the reader for fltInfo,
// fltLoad and fltReason, the standard EPS writer for fltSave.
#include "zrepsx32/entries/module_entries.h"

#include "zrepsx32/reader/last_reason.h"
#include "zrepsx32/reader/wide_file.h"
#include "zrepsx32/writer/standard_eps_writer.h"

extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept { return zreps::wide::identifyWideFile(request); }

extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept { return zreps::wide::loadWideFile(request); }

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) noexcept {
    if (request == nullptr) return FLT_ERR_FORMAT;
    return zreps::wide::saveStandardEps(request);
}

extern "C" int32_t FLT_CALL fltReason(char* buffer, int32_t size) noexcept {
    return zreps::wide::copyLastReason(buffer, size);
}

// The module keeps one thing between calls, each thread's last reason, and
// loads no siblings. A module without a slot for the reasons still reads and
// writes; it only keeps no reasons, so no notification is refused.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) noexcept {
    switch (reason) {
    case DLL_PROCESS_ATTACH: zreps::wide::reserveReasonSlot(); break;
    case DLL_THREAD_DETACH: zreps::wide::releaseThreadReason(); break;
    case DLL_PROCESS_DETACH: zreps::wide::releaseReasonSlot(); break;
    default: break;
    }
    return TRUE;
}
