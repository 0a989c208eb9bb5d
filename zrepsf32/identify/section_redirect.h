// Makes an embedded section of an open file look like a whole file to whoever
// opens, seeks and closes through the kernel on this thread, by exchanging the
// kernel's file hooks for the module's own for the duration of one call.
#pragma once

#include "frame/filter_abi.h"
#include "frame/module_state.h"

#include <cstdint>

namespace zreps {

// The calling thread's record, made if it has none yet; fallbackSectionRecord
// when none can be made. Never fails.
SectionRecord* acquireSectionRecord() noexcept;
// The calling thread's record, or fallbackSectionRecord; never allocates, so
// that the hooks find the record that beginSectionRedirect filled.
SectionRecord* currentSectionRecord() noexcept;

// Points the kernel's open, seek and close on this thread at the section of
// fileHandle that starts at sectionOffset and is sectionLength bytes long.
// Every beginSectionRedirect is followed by exactly one endSectionRedirect on
// the same thread before the caller returns.
void beginSectionRedirect(int32_t fileHandle, int32_t sectionOffset, int32_t sectionLength) noexcept;
// Puts the kernel's previous hooks back.
void endSectionRedirect() noexcept;

// The hooks, called only by the kernel while a redirection is in force.
// Any open yields the record's handle, rewound to the section's first byte.
int32_t FLT_CALL sectionOpenHook(const char* fileName, int32_t flags, int32_t mode) noexcept;
// Seeks relative to the section; the result counts from the section's first byte.
int32_t FLT_CALL sectionSeekHook(int32_t handle, int32_t offset, int32_t origin) noexcept;
// Closes nothing: the file belongs to whoever opened it before the redirection.
int32_t FLT_CALL sectionCloseHook(int32_t handle) noexcept;

}  // namespace zreps
