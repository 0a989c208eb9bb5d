// ZREPSX32's exported entries and its notification entry: each hands its
// request to the part of the module that serves it, the reader for fltInfo and
// fltLoad, the standard EPS writer for fltSave.
#include "zrepsx32/entries/module_entries.h"

#include "zrepsx32/writer/standard_eps_writer.h"
#include "zrepsx32/reader/wide_file.h"

extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept { return zreps::wide::identifyWideFile(request); }

extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept { return zreps::wide::loadWideFile(request); }

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) noexcept {
    if (request == nullptr) return FLT_ERR_FORMAT;
    return zreps::wide::saveStandardEps(request);
}

// The module keeps no state between calls and loads no siblings: every
// notification is accepted as it comes.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) noexcept { return TRUE; }
