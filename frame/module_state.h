// The little state the module keeps between the host's calls: the thread-local
// slot of the per-thread section records, the two sibling preview filters and
// the fallback record, and the lifecycle operations that set them up.
//
// Everything here is written only inside the process attach and detach
// notifications and read without a lock by the entries on any thread in between.
#pragma once

#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "frame/os_services.h"

#include <cstdint>

namespace zreps {

// A sibling filter module and the two entries it exports, each null when absent.
struct PreviewFilter {
    HMODULE moduleHandle;
    FltInfoEntry infoEntry;
    FltLoadEntry loadEntry;
};

// The state of one redirection of the kernel's file hooks onto an embedded
// section. The three slots hold the module's hooks before an exchange and the
// kernel's previous ones while exchanged.
struct SectionRecord {
    int32_t fileHandle;     // the EPS file
    int32_t sectionLength;  // from the binary header
    int32_t sectionOffset;  // absolute position of the section's first byte
    ZrOpenHook openSlot;
    ZrSeekHook seekSlot;
    ZrCloseHook closeSlot;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SectionRecord) == 24, "the kernel hands out 24-byte section records");
#endif

// Module-wide state; all zero when the module is loaded.
extern int32_t attachCount;          // process attachments not yet detached
extern DWORD sectionRecordSlot;      // holds each thread's SectionRecord, or null
extern PreviewFilter tiffFilter;     // ZRTIFF32
extern PreviewFilter wmfFilter;      // ZRWMFF32
extern SectionRecord fallbackSectionRecord;  // for a thread that cannot get a record

// The kernel's record allocation, as the module calls it (24 and 1 on the
// 32-bit target; the record's natural size elsewhere).
constexpr int32_t kSectionRecordSize = static_cast<int32_t>(sizeof(SectionRecord));
static_assert(kSectionRecordSize == ZR_SECTION_RECORD_SIZE, "the record is the one the kernel allocates");

// Gives the calling thread a record of its own, first reserving the slot when
// reserveSlot is set (process attach). 1 when the thread now has a record, else 0.
int32_t makeSectionRecord(bool reserveSlot) noexcept;
// Frees the calling thread's record if it has one; with releaseSlot (process
// detach) the slot is released too.
void releaseSectionRecord(bool releaseSlot) noexcept;
// Loads ZRTIFF32 and then ZRWMFF32 from this module's directory and looks up
// their entries; a missing ZRTIFF32 leaves both unloaded.
void loadPreviewFilters(HINSTANCE instance) noexcept;
// Frees whichever siblings are loaded and clears their entries.
void unloadPreviewFilters() noexcept;

// Size of the buffer the module's path and the siblings' paths are built in.
constexpr int32_t kModulePathSize = 512;

// Where the file-name part of path begins: after the last colon, then after the
// last backslash from there, then after the last forward slash from there.
int32_t fileNameStart(const char* path) noexcept;
// Puts siblingName over the file-name part of path (kModulePathSize bytes, whose
// file-name part begins at nameStart). false, with path untouched, when the
// result would not fit.
bool placeSiblingName(char* path, int32_t nameStart, const char* siblingName) noexcept;

// What the module's notification entry (DllMain, ordinal 1) does for the
// state above, by notification reason: the process attach reserves the slot,
// gives the attaching thread its record and loads the siblings (FALSE when the
// slot or the record cannot be had: the attach is refused); a thread detach
// frees the thread's record; the process detach unloads the siblings, frees
// the detaching thread's record and releases the slot.
BOOL moduleNotification(HINSTANCE instance, DWORD reason) noexcept;

}  // namespace zreps
