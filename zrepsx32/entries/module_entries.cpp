// ZREPSX32's exported entries and its notification entry: each hands its
// request to the part of the module that serves it, the reader for fltInfo,
// fltLoad and fltReason, the standard EPS writer for fltSave.
#include "zrepsx32/entries/module_entries.h"

#include "frame/picture_options.h"
#include "frame/thread_reason.h"
#include "zrepsx32/reader/picture_layout.h"
#include "zrepsx32/reader/wide_file.h"
#include "zrepsx32/writer/standard_eps_writer.h"

extern "C" int32_t FLT_CALL fltInfo(InfoRequest* request) noexcept { return zreps::wide::identifyWideFile(request); }

extern "C" int32_t FLT_CALL fltLoad(LoadRequest* request) noexcept { return zreps::wide::loadWideFile(request); }

extern "C" int32_t FLT_CALL fltSave(SaveRequest* request) noexcept {
    if (request == nullptr) return FLT_ERR_FORMAT;
    return zreps::wide::saveStandardEps(request);
}

extern "C" int32_t FLT_CALL fltReason(char* buffer, int32_t size) noexcept {
    return zreps::copyLastReason(buffer, size);
}

extern "C" int32_t FLT_CALL fltPictureOptions(const PictureOptions* options, PictureReport* survey) noexcept {
    // A record of the first size has no flags.
    const int32_t flags =
        options != nullptr && options->size >= static_cast<int32_t>(sizeof(PictureOptions)) ? options->flags : 0;
    if (options != nullptr) {
        if (options->size < FLT_PICTURE_OPTIONS_SIZE_1) return FLT_ERR_FORMAT;
        if (options->orientation != FLT_ORIENT_PAGE && options->orientation != FLT_ORIENT_STORED) return FLT_ERR_FORMAT;
        if (options->picture < 1) return FLT_ERR_FORMAT;
        if ((flags & ~FLT_PICTURE_FIRST_LOOK) != 0) return FLT_ERR_FORMAT;
    }
    if (survey != nullptr && survey->size < static_cast<int32_t>(sizeof(PictureReport))) return FLT_ERR_FORMAT;
    if (options != nullptr) {
        zreps::wide::LoadOptions chosen;
        chosen.orientation =
            options->orientation == FLT_ORIENT_STORED ? zreps::wide::Orientation::Stored : zreps::wide::Orientation::Page;
        chosen.picture = options->picture;
        chosen.firstLook = (flags & FLT_PICTURE_FIRST_LOOK) != 0;
        zreps::wide::setLoadOptions(chosen);
    }
    if (survey != nullptr) {
        const zreps::wide::SurveyReport& report = zreps::wide::lastSurveyReport();
        survey->pictures = report.pictures;
        survey->pieces = report.pieces;
    }
    return FLT_OK;
}

// The module keeps two things between calls, each thread's last reason and
// its picture options, and loads no siblings. A module without a slot for the reasons still reads and
// writes; it only keeps no reasons, so no notification is refused.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) noexcept {
    switch (reason) {
    case DLL_PROCESS_ATTACH: zreps::reserveReasonSlot(); break;
    case DLL_THREAD_DETACH: zreps::releaseThreadReason(); break;
    case DLL_PROCESS_DETACH: zreps::releaseReasonSlot(); break;
    default: break;
    }
    return TRUE;
}
