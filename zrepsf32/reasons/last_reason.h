// Why the calling thread's last fltInfo or fltLoad of ZREPSF32 gave no image,
// kept per thread so that a host may ask after the call (fltReason, ordinal
// 103) while other threads read other files. Every part of the module that
// refuses a file says why here; the entries clear the reason when a call
// succeeds.
#pragma once

#include "frame/thread_reason.h"

#include <cstdint>

namespace zreps {

// The calling thread's call succeeded: it keeps no reason.
inline void forgetReason() noexcept { rememberReason(""); }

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
