// Why the calling thread's last identification or load of ZREPSX32 gave no
// image, kept per thread so that a host may ask after a failed fltInfo or
// fltLoad (fltReason) while other threads read other files.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps::wide {

// Room for a reason, terminator included.
constexpr int32_t kLastReasonCapacity = FLT_REASON_SIZE;

// Process attach: reserves the thread-local slot and gives the attaching
// thread its record. Without a slot or a record the module still works; its
// threads only keep no reasons.
void reserveReasonSlot() noexcept;
// Thread detach: frees the calling thread's record.
void releaseThreadReason() noexcept;
// Process detach: frees the calling thread's record and releases the slot.
void releaseReasonSlot() noexcept;

// Keeps `text` (cut to fit; "" forgets the last one) as the calling thread's
// reason, making the thread's record when it has none yet.
void rememberReason(const char* text) noexcept;
// Copies the calling thread's reason into `buffer` (`size` bytes, always
// terminated when size >= 1) and returns its length before any cut; 0 when
// the thread keeps none.
int32_t copyLastReason(char* buffer, int32_t size) noexcept;

}  // namespace zreps::wide
