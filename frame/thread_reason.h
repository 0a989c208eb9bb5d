// Why the calling thread's last fltInfo or fltLoad gave no image, kept per
// thread so that a host may ask after the call (fltReason, ordinal 103) while
// other threads read other files. Each module keeps its own store: the slot and
// the records below are the module's, whichever module the code is linked into.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Room for a reason, terminator included.
constexpr int32_t kReasonCapacity = FLT_REASON_SIZE;

// Process attach: reserves the thread-local slot and gives the attaching
// thread its record. Without a slot or a record the module still works; its
// threads only keep no reasons.
void reserveReasonSlot() noexcept;
// Thread detach: gives the calling thread's record back.
void releaseThreadReason() noexcept;
// Process detach: gives the calling thread's record back and releases the slot.
void releaseReasonSlot() noexcept;

// Keeps `text` (cut to fit) as the calling thread's reason, giving the thread
// its record when it has none yet; "" forgets the last one and needs no record.
void rememberReason(const char* text) noexcept;
// Copies the calling thread's reason into `buffer` (`size` bytes, always
// terminated when size >= 1) and returns its length before any cut; 0 when
// the thread keeps none.
int32_t copyLastReason(char* buffer, int32_t size) noexcept;

}  // namespace zreps
