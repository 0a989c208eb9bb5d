// The streams a program reads: a buffered forward window over the program's
// own kernel file or over a decode filter, and the ByteSource adapters that
// let a filter read from such a window or from a string. The tokenizer, the
// file operators and the filters all share one window per file, so that each
// byte is taken exactly once, in program order.
#pragma once

#include "zrepsx32/filters/byte_source.h"

#include <cstdint>

namespace zreps::wide {

class BufferedStream {
public:
    BufferedStream() = default;
    ~BufferedStream();
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;

    // Reads `length` bytes of kernel file `handle` from `start` (UINT32_MAX:
    // to its end). The window starts at a page and takes `windowSize` at the
    // first fill after the source has filled it: a short program touches one
    // page of it, a long one reads in large pieces. Returns false when the
    // window cannot be had.
    bool openFile(int32_t handle, uint32_t start, uint32_t length, int32_t windowSize, int32_t largestWindow) noexcept;
    // Reads from `source`, which must outlive the stream.
    bool openSource(ByteSource* source, int32_t windowSize) noexcept;
    void release() noexcept;

    const uint8_t* data() const noexcept { return buffer_ + position_; }
    int32_t available() const noexcept { return limit_ - position_; }
    void consume(int32_t count) noexcept { position_ += count; }
    // True once the source has delivered its last byte (the window may still hold some).
    bool sourceEnded() const noexcept { return ended_; }
    bool atEnd() const noexcept { return ended_ && position_ >= limit_; }
    // The first error the source reported (a negative FLT_ERR_*), or 0.
    int32_t error() const noexcept { return error_; }
    // Moves the unread bytes to the window's start and reads more after them,
    // growing the window (up to the largest size) when it is full. Returns the
    // bytes added, 0 at the end of the data or when the window cannot grow.
    int32_t fillMore() noexcept;
    // Copies up to `capacity` bytes out, reading through the window.
    int32_t read(uint8_t* out, int32_t capacity) noexcept;
    // Ends the stream: later reads see the end of the data.
    void close() noexcept {
        ended_ = true;
        position_ = limit_;
    }
    // Bytes of the source consumed so far, counted from the file section's
    // first byte for a file: where the reader stands, for reasons given to people.
    uint64_t consumedOffset() const noexcept { return delivered_ - static_cast<uint64_t>(limit_ - position_); }
    // Takes back the last `count` bytes consumed, which are still in the
    // window when nothing was read in between (a filter giving back what it
    // read past its end-of-data mark); false when they are not.
    bool stepBack(int32_t count) noexcept;

private:
    static constexpr int32_t kFirstFileWindow = 4096;

    int32_t readSource(uint8_t* out, int32_t capacity) noexcept;
    // Moves the window's bytes to a new block of `size` bytes; false when the
    // kernel has none (the window stays as it was).
    bool resize(int32_t size) noexcept;

    uint8_t* buffer_ = nullptr;
    int32_t capacity_ = 0;
    int32_t largestCapacity_ = 0;
    int32_t steadyCapacity_ = 0;  // what the window grows to while the source fills it
    bool lastFillFull_ = false;   // the last read filled the window to its end
    int32_t position_ = 0;
    int32_t limit_ = 0;
    bool ended_ = false;
    int32_t error_ = 0;
    int32_t handle_ = -1;
    bool reading_ = false;    // inside the source's read: a procedure source may try to read this stream again
    uint64_t remaining_ = 0;  // bytes of the file section still to read
    uint64_t delivered_ = 0;  // bytes the source has given in all
    ByteSource* source_ = nullptr;
};

// A filter's view of a BufferedStream: it takes bytes from the stream's
// window, so that what the filter does not take stays for the program.
class StreamByteSource final : public ByteSource {
public:
    explicit StreamByteSource(BufferedStream& stream) noexcept : stream_(stream) {}
    // Copies from one window fill at a time, so that unread can step back.
    int32_t read(uint8_t* buffer, int32_t capacity) noexcept override;
    bool unread(int32_t count) noexcept override { return stream_.stepBack(count); }
    BufferedStream& stream() noexcept { return stream_; }

private:
    BufferedStream& stream_;
};

// A string read as a file: the filter sees its bytes once, then the end.
class StringByteSource final : public ByteSource {
public:
    StringByteSource(const uint8_t* bytes, int32_t length) noexcept : bytes_(bytes), length_(length) {}
    int32_t read(uint8_t* buffer, int32_t capacity) noexcept override;

private:
    const uint8_t* bytes_;
    int32_t length_;
    int32_t position_ = 0;
};

}  // namespace zreps::wide
