// Why the calling thread's last fltInfo or fltLoad of ZREPSF32 gave no image,
// kept per thread so that a host may ask after the call (fltReason, ordinal
// 103) while other threads read other files. Every part of the module that
// refuses a file says why here; the entries clear the reason when a call
// succeeds.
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

// The calling thread's call succeeded: it keeps no reason.
void forgetReason() noexcept;
// Copies the calling thread's reason into buffer (size bytes, always
// terminated when size >= 1) and returns its length before any cut; 0 when
// the thread keeps none.
int32_t copyLastReason(char* buffer, int32_t size) noexcept;

// A reason put together from words and numbers, cut to fit, and kept for the
// calling thread by keep():
//
//   Reason("a CR without LF at byte ").number(position).keep();
class Reason {
public:
    Reason() noexcept { text_[0] = '\0'; }
    explicit Reason(const char* words) noexcept : Reason() { add(words); }
    Reason& add(const char* words) noexcept;
    // At most `longest` characters of word; a longer one ends in "...".
    Reason& word(const char* word, int32_t longest = kLongestQuotedWord) noexcept;
    Reason& number(int64_t value) noexcept;
    // The calling thread's reason becomes this one.
    void keep() const noexcept;
    const char* text() const noexcept { return text_; }

    static constexpr int32_t kLongestQuotedWord = 40;

private:
    char text_[kReasonCapacity];
    int32_t length_ = 0;
};

// The kernel refused a block: said the same way wherever it happens.
void keepMemoryReason() noexcept;

}  // namespace zreps
