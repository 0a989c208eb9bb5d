// Redirection of the kernel's file hooks onto an embedded section: the record
// lookup, the exchange and the three hooks.
#include "zrepsf32/identify/section_redirect.h"

#include "frame/kernel.h"

namespace zreps {

namespace {

// Section positions are 32-bit file positions; sums and differences wrap as the
// kernel's 32-bit arithmetic does instead of overflowing.
int32_t add32(int32_t left, int32_t right) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(left) + static_cast<uint32_t>(right));
}
int32_t subtract32(int32_t left, int32_t right) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(left) - static_cast<uint32_t>(right));
}

// Outside an attachment there is no slot to look in.
SectionRecord* threadRecord() noexcept {
    if (attachCount <= 0) return nullptr;
    return static_cast<SectionRecord*>(TlsGetValue(sectionRecordSlot));
}

void exchangeHooks(SectionRecord* record) noexcept {
    zrExchangeHooks(&record->openSlot, nullptr, nullptr, &record->seekSlot, &record->closeSlot);
}

}  // namespace

SectionRecord* acquireSectionRecord() noexcept {
    SectionRecord* record = threadRecord();
    if (record != nullptr) return record;
    if (attachCount > 0 && makeSectionRecord(false) != 0) record = threadRecord();
    return record != nullptr ? record : &fallbackSectionRecord;
}

SectionRecord* currentSectionRecord() noexcept {
    SectionRecord* record = threadRecord();
    return record != nullptr ? record : &fallbackSectionRecord;
}

void beginSectionRedirect(int32_t fileHandle, int32_t sectionOffset, int32_t sectionLength) noexcept {
    SectionRecord* record = acquireSectionRecord();
    record->fileHandle = fileHandle;
    record->sectionLength = sectionLength;
    record->sectionOffset = sectionOffset;
    record->openSlot = &sectionOpenHook;
    record->seekSlot = &sectionSeekHook;
    record->closeSlot = &sectionCloseHook;
    exchangeHooks(record);
}

void endSectionRedirect() noexcept { exchangeHooks(currentSectionRecord()); }

int32_t FLT_CALL sectionOpenHook(const char*, int32_t, int32_t) noexcept {
    SectionRecord* record = currentSectionRecord();
    record->seekSlot(record->fileHandle, record->sectionOffset, ZR_SEEK_SET);
    return record->fileHandle;
}

int32_t FLT_CALL sectionSeekHook(int32_t, int32_t offset, int32_t origin) noexcept {
    SectionRecord* record = currentSectionRecord();
    int32_t passedOffset = offset;
    int32_t passedOrigin = origin;
    switch (origin) {
    case ZR_SEEK_SET:
        passedOffset = add32(record->sectionOffset, offset);
        break;
    case ZR_SEEK_CUR:
        break;
    case ZR_SEEK_END:
        // The section's end, not the file's: sectionLength serves this alone.
        passedOffset = add32(add32(record->sectionOffset, record->sectionLength), offset);
        passedOrigin = ZR_SEEK_SET;
        break;
    default:
        break;
    }
    int32_t position = record->seekSlot(record->fileHandle, passedOffset, passedOrigin);
    // Also a failure result is shifted: it stays negative for any section offset
    // a 32-bit file can have.
    return subtract32(position, record->sectionOffset);
}

int32_t FLT_CALL sectionCloseHook(int32_t) noexcept { return 0; }

}  // namespace zreps
