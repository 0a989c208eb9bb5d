// The per-thread reasons: records in one fixed table of the module's own, each
// claimed by a thread at its first refusal (the attaching thread's at process
// attach), found again through one thread-local slot and given back at the
// thread's detach. Nothing is taken from the kernel, so a reason costs no block
// that a host would see outlive its call. No locks: a claim is one atomic
// exchange, and a claimed record is touched by its own thread alone.
#include "zrepsf32/reasons/last_reason.h"

#include "frame/os_services.h"

#include <atomic>

namespace zreps {

namespace {

// More threads than this reading at once keep no reasons beyond the first ones'.
constexpr int32_t kReasonRecords = 64;

DWORD reasonSlot = TLS_OUT_OF_INDEXES;  // written only by the process notifications

struct ReasonRecord {
    std::atomic<int32_t> claimed;
    char text[kReasonCapacity];
};
ReasonRecord records[kReasonRecords];

ReasonRecord* threadRecord(bool make) noexcept {
    if (reasonSlot == TLS_OUT_OF_INDEXES) return nullptr;
    auto* record = static_cast<ReasonRecord*>(TlsGetValue(reasonSlot));
    if (record != nullptr || !make) return record;
    for (ReasonRecord& candidate : records) {
        int32_t free = 0;
        if (!candidate.claimed.compare_exchange_strong(free, 1)) continue;
        candidate.text[0] = '\0';
        if (!TlsSetValue(reasonSlot, &candidate)) {
            candidate.claimed.store(0);
            return nullptr;
        }
        return &candidate;
    }
    return nullptr;
}

}  // namespace

void reserveReasonSlot() noexcept {
    reasonSlot = TlsAlloc();
    threadRecord(true);
}

void releaseThreadReason() noexcept {
    ReasonRecord* record = threadRecord(false);
    if (record == nullptr) return;
    TlsSetValue(reasonSlot, nullptr);
    record->claimed.store(0);
}

void releaseReasonSlot() noexcept {
    if (reasonSlot == TLS_OUT_OF_INDEXES) return;
    releaseThreadReason();
    TlsFree(reasonSlot);
    reasonSlot = TLS_OUT_OF_INDEXES;
}

void forgetReason() noexcept {
    // A thread without a record keeps nothing to forget.
    ReasonRecord* record = threadRecord(false);
    if (record != nullptr) record->text[0] = '\0';
}

int32_t copyLastReason(char* buffer, int32_t size) noexcept {
    const ReasonRecord* record = threadRecord(false);
    const char* text = record != nullptr ? record->text : "";
    int32_t length = 0;
    while (text[length] != '\0') ++length;
    if (buffer == nullptr || size < 1) return length;
    int32_t at = 0;
    for (; at < length && at + 1 < size; ++at) buffer[at] = text[at];
    buffer[at] = '\0';
    return length;
}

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

void Reason::keep() const noexcept {
    ReasonRecord* record = threadRecord(true);
    if (record == nullptr) return;
    for (int32_t at = 0; at <= length_; ++at) record->text[at] = text_[at];
}

void keepMemoryReason() noexcept { Reason("the kernel has no memory left").keep(); }

}  // namespace zreps
