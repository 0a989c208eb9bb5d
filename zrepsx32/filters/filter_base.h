// The machinery every decode filter here shares: the upstream input window
// that can give its unused tail back, the output window that read() copies
// from (so that a filter can take back its own output), and the kernel-backed
// construction and release of filter objects.
#pragma once

#include "zrepsx32/filters/decode_filter.h"
#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <cstdint>
#include <new>
#include <utility>

namespace zreps::wide::detail {

// The block of upstream bytes a filter is working through. It is refilled
// only once it is used up, so its unused tail is always the tail of the
// upstream's most recent read() and can be given back there.
struct InputWindow {
    static constexpr int32_t kCapacity = 16 * 1024;

    explicit InputWindow(ByteSource& source) : upstream(&source) {}

    // Bytes available at `pos` (refilling once when none are left), 0 once
    // the upstream has ended, or the upstream's negative code.
    int32_t fill() noexcept {
        if (pos < end) return end - pos;
        if (status <= 0 && status != kRunning) return status;
        int32_t count = upstream->read(bytes, kCapacity);
        if (count > 0) {
            pos = 0;
            end = count > kCapacity ? kCapacity : count;
            return end;
        }
        status = count;
        return count;
    }

    // Hands the unused tail back to the upstream; called once, at the
    // filter's own end-of-data marker.
    void giveBack() noexcept {
        if (pos < end) upstream->unread(end - pos);
        pos = end;
    }

    static constexpr int32_t kRunning = 1;
    ByteSource* upstream;
    int32_t pos = 0;
    int32_t end = 0;
    int32_t status = kRunning;
    uint8_t bytes[kCapacity];
};

// A filter: read() serves the output window and calls decode() to refill it
// once it is empty, one block at a time.
class DecodeFilterBase : public ByteSource {
public:
    static constexpr int32_t kOutputCapacity = 32 * 1024;

    int32_t read(uint8_t* buffer, int32_t capacity) noexcept final;
    bool unread(int32_t count) noexcept final;

protected:
    // Fills out[0, capacity) (capacity > 0) and returns the count made. It may
    // return fewer, even 0, bytes only after calling finish(); the base then
    // serves those bytes and afterwards returns the finishing code.
    virtual int32_t decode(uint8_t* out, int32_t capacity) noexcept = 0;

    // The filter has ended: 0 for the end of its data, else an FLT_ERR_* code.
    void finish(int32_t code) noexcept {
        if (running_) {
            running_ = false;
            finalCode_ = code;
        }
    }
    bool running() const noexcept { return running_; }

private:
    bool running_ = true;
    int32_t finalCode_ = 0;
    int32_t pos_ = 0;
    int32_t end_ = 0;
    int32_t lastRead_ = 0;
    uint8_t window_[kOutputCapacity];
};

// A filter that only reports a code: parameters it cannot work with.
class FailingFilter final : public ByteSource {
public:
    explicit FailingFilter(int32_t code) : code_(code) {}
    int32_t read(uint8_t*, int32_t) noexcept override { return code_; }

private:
    int32_t code_;
};

// Builds a T in a kernel block; null when the block cannot be had.
template <typename T, typename... Args>
ByteSource* createFilter(Args&&... args) noexcept {
    void* block = zrAllocate(static_cast<int32_t>(sizeof(T)));
    if (block == nullptr) return nullptr;
    return new (block) T(std::forward<Args>(args)...);
}

// Whether c is PostScript white space.
inline bool isWhiteSpace(uint8_t c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}

// The openers, one per filter file.
ByteSource* openASCIIHexDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openASCII85Decode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openRunLengthDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openFlateDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openLZWDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openDCTDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openCCITTFaxDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openSubFileDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;
ByteSource* openEexecDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept;

}  // namespace zreps::wide::detail
