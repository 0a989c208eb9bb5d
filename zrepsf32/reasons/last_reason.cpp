// The text of ZREPSF32's reasons, put together from words and numbers; the
// per-thread store that keeps them is the frame's.
#include "zrepsf32/reasons/last_reason.h"

namespace zreps {

Reason& Reason::add(const char* words) noexcept {
    for (const char* at = words; *at != '\0' && length_ + 1 < kReasonCapacity; ++at) text_[length_++] = *at;
    text_[length_] = '\0';
    return *this;
}

Reason& Reason::word(const char* word, int32_t longest) noexcept {
    int32_t length = 0;
    while (word[length] != '\0') ++length;
    char shown[kLongestQuotedWord + 4];
    if (longest > kLongestQuotedWord) longest = kLongestQuotedWord;
    int32_t at = 0;
    for (; at < length && at < longest; ++at) shown[at] = word[at];
    if (length > longest)
        for (int32_t dot = 0; dot < 3; ++dot) shown[at++] = '.';
    shown[at] = '\0';
    return add(shown);
}

Reason& Reason::number(int64_t value) noexcept {
    char digits[24];
    int32_t count = 0;
    const bool negative = value < 0;
    // Counted down from the magnitude's last digit; the most negative value too.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char text[26];
    int32_t at = 0;
    if (negative) text[at++] = '-';
    while (count > 0) text[at++] = digits[--count];
    text[at] = '\0';
    return add(text);
}

void Reason::keep() const noexcept { rememberReason(text_); }

void keepMemoryReason() noexcept { Reason("the kernel has no memory left").keep(); }

}  // namespace zreps
