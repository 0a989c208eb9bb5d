// The file a save writes, behind one fixed buffer: every write to the kernel is
// checked, the first failure sticks, and bytes already written can be patched
// in place once their value is known (sizes that precede what they measure).
#pragma once

#include <cstdint>
#include <string_view>

namespace zreps::wide {

class OutputFile {
public:
    // Takes a handle opened for writing and a buffer of bufferSize bytes; owns
    // neither: the caller closes the file and frees the buffer.
    OutputFile(int32_t handle, uint8_t* buffer, int32_t bufferSize) noexcept
        : handle_(handle), buffer_(buffer), capacity_(bufferSize) {}

    void putByte(uint8_t byte) noexcept {
        if (used_ == capacity_) flush();
        buffer_[used_++] = byte;
    }
    void put(const uint8_t* bytes, int32_t count) noexcept;
    void put(std::string_view text) noexcept {
        put(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    }
    // Offset of the next byte from the start of the file.
    int64_t position() const noexcept { return flushed_ + used_; }
    // Writes what the buffer holds. False once any write has come up short.
    bool flush() noexcept;
    // Overwrites `count` bytes written earlier at `offset` and returns to the
    // end of the file. The bytes must lie wholly before position().
    void patch(int64_t offset, const uint8_t* bytes, int32_t count) noexcept;
    bool failed() const noexcept { return failed_; }

private:
    int32_t handle_;
    uint8_t* buffer_;
    int32_t capacity_;
    int32_t used_ = 0;
    int64_t flushed_ = 0;
    bool failed_ = false;
};

}  // namespace zreps::wide
