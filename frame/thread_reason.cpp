// The per-thread reasons: records in one fixed table of the module's own, each
// claimed by a thread at its first refusal (the attaching thread's at process
// attach), found again through one thread-local slot and given back at the
// thread's detach. Nothing is taken from the kernel, so a reason costs no block
// that a host would see outlive its call. No locks: a claim is one atomic
// exchange, and a claimed record is touched by its own thread alone.
#include "frame/thread_reason.h"

#include "frame/os_services.h"

#include <atomic>

namespace zreps {

namespace {

// More threads than this reading at once keep no reasons beyond the first ones'.
constexpr int32_t kReasonRecords = 64;

// Both are set when the module is mapped, never by code that runs at load: on
// Linux the process attach is itself one of the module's constructors
// (platform/windows/module_attach.cpp), and a constructor of this table that ran
// after it would give the attaching thread's record back to the first thread
// that asks, which would then share it. A table left partly uninitialised is
// no constant and gets such a constructor; constinit makes that an error.
constinit DWORD reasonSlot = TLS_OUT_OF_INDEXES;  // written only by the process notifications

struct ReasonRecord {
    std::atomic<int32_t> claimed;
    char text[kReasonCapacity];
};
constinit ReasonRecord records[kReasonRecords] = {};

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

void rememberReason(const char* text) noexcept {
    // Forgetting needs no record: a thread without one keeps nothing.
    ReasonRecord* record = threadRecord(text[0] != '\0');
    if (record == nullptr) return;
    int32_t at = 0;
    for (; text[at] != '\0' && at + 1 < kReasonCapacity; ++at) record->text[at] = text[at];
    record->text[at] = '\0';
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

}  // namespace zreps
