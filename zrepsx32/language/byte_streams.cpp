// The buffered window over a kernel file or a filter, and its ByteSource adapters.
#include "zrepsx32/language/byte_streams.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

// Puts a sliding window over either a kernel file or another byte source and hands the bytes out
// in order. Both kinds are drawn through readSource, which tracks the end and any error; fillMore
// tops up the window, and read empties it before going further. An open call must come before
// reading, and it first releases what was open. The two adapters at the end offer such a stream,
// or a plain string, as a ByteSource.
BufferedStream::~BufferedStream() { release(); }

// Forgets the source and the handle without closing them. Setting ended_ makes readSource and
// fillMore return 0 until the next open.
void BufferedStream::release() noexcept {
    if (buffer_ != nullptr) zrFree(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    position_ = 0;
    limit_ = 0;
    ended_ = true;
    source_ = nullptr;
    handle_ = -1;
    delivered_ = 0;
}

bool BufferedStream::openFile(int32_t handle, uint32_t start, uint32_t length, int32_t windowSize,
                              int32_t largestWindow) noexcept {
    release();
    // Starts small; fillMore moves to windowSize once a fill has used all the room it asked for.
    const int32_t first = windowSize < kFirstFileWindow ? windowSize : kFirstFileWindow;
    buffer_ = static_cast<uint8_t*>(zrAllocate(first));
    if (buffer_ == nullptr) return false;
    capacity_ = first;
    steadyCapacity_ = windowSize;
    largestCapacity_ = largestWindow > windowSize ? largestWindow : windowSize;
    lastFillFull_ = false;
    ended_ = false;
    error_ = 0;
    handle_ = handle;
    // UINT32_MAX means no length limit, so it widens to the 64-bit maximum instead of counting
    // down from 4 GiB.
    remaining_ = length == UINT32_MAX ? UINT64_MAX : length;
    // A failed seek still returns true: the stream is open but ended, with the reason in error_.
    // False means only that no window could be allocated.
    if (zrSeek(handle, static_cast<int32_t>(start), ZR_SEEK_SET) != static_cast<int32_t>(start)) {
        error_ = FLT_ERR_READ;
        ended_ = true;
    }
    return true;
}

bool BufferedStream::openSource(ByteSource* source, int32_t windowSize) noexcept {
    release();
    buffer_ = static_cast<uint8_t*>(zrAllocate(windowSize));
    if (buffer_ == nullptr) return false;
    capacity_ = windowSize;
    steadyCapacity_ = windowSize;
    largestCapacity_ = windowSize;
    lastFillFull_ = false;
    ended_ = false;
    error_ = 0;
    source_ = source;
    return true;
}

int32_t BufferedStream::readSource(uint8_t* out, int32_t capacity) noexcept {
    if (ended_ || capacity <= 0) return 0;
    int32_t got = 0;
    if (source_ != nullptr) {
        if (reading_) {
            // A filter fed by a procedure that reads the same filter: refuse
            // rather than re-enter the filter's state.
            error_ = FLT_ERR_FORMAT;
            // The outer read that led here may still deliver its bytes, but later calls find
            // ended_ set and return 0.
            ended_ = true;
            return 0;
        }
        reading_ = true;
        got = source_->read(out, capacity);
        reading_ = false;
    } else if (handle_ >= 0) {
        if (remaining_ < static_cast<uint64_t>(capacity)) capacity = static_cast<int32_t>(remaining_);
        got = capacity > 0 ? zrRead(handle_, out, capacity) : 0;
        // A count above the request cannot be right and would carry limit_ past the buffer, so it
        // is treated as a read error.
        if (got > capacity) got = -1;
        if (got > 0) remaining_ -= static_cast<uint64_t>(got);
        if (got < 0) got = FLT_ERR_READ;
    }
    if (got < 0) {
        error_ = got;
        ended_ = true;
        return 0;
    }
    if (got == 0) ended_ = true;
    // Counts bytes taken from the source, including those still waiting in the window.
    delivered_ += static_cast<uint64_t>(got);
    return got;
}

int32_t BufferedStream::fillMore() noexcept {
    if (ended_ || buffer_ == nullptr) return 0;
    // Unread bytes slide to the front so that the free room is in one piece behind them.
    if (position_ > 0) {
        std::memmove(buffer_, buffer_ + position_, static_cast<size_t>(limit_ - position_));
        limit_ -= position_;
        position_ = 0;
    }
    if (limit_ >= capacity_) {
        // A full window at its largest size also returns 0, but without setting ended_, so 0 alone
        // does not prove the end of the data.
        if (capacity_ >= largestCapacity_) return 0;
        // Comparing with half the maximum avoids overflow in the doubling. With a limit of 10000,
        // 4096 grows to 8192 and then to 10000.
        int32_t grown = capacity_ > largestCapacity_ / 2 ? largestCapacity_ : capacity_ * 2;
        if (grown < steadyCapacity_) grown = steadyCapacity_;
        if (!resize(grown)) return 0;
    } else if (lastFillFull_ && capacity_ < steadyCapacity_) {
        // The source has more than the first window: a smaller window stays
        // in use when the kernel cannot lend the larger one.
        resize(steadyCapacity_);
    }
    const int32_t asked = capacity_ - limit_;
    int32_t got = readSource(buffer_ + limit_, asked);
    lastFillFull_ = got == asked;
    limit_ += got;
    return got;
}

// The old window is freed only after the copy, so a failed allocation leaves the stream usable.
// size must be at least limit_.
bool BufferedStream::resize(int32_t size) noexcept {
    auto* moved = static_cast<uint8_t*>(zrAllocate(size));
    if (moved == nullptr) return false;
    std::memcpy(moved, buffer_, static_cast<size_t>(limit_));
    zrFree(buffer_);
    buffer_ = moved;
    capacity_ = size;
    return true;
}

int32_t BufferedStream::read(uint8_t* out, int32_t capacity) noexcept {
    int32_t copied = 0;
    while (copied < capacity) {
        int32_t have = limit_ - position_;
        if (have > 0) {
            int32_t take = have < capacity - copied ? have : capacity - copied;
            std::memcpy(out + copied, buffer_ + position_, static_cast<size_t>(take));
            position_ += take;
            copied += take;
            continue;
        }
        // Large requests go straight to the source, past the window.
        if (capacity - copied >= (capacity_ > steadyCapacity_ ? capacity_ : steadyCapacity_)) {
            // The window is empty at this point, so bypassing it keeps the bytes in order.
            int32_t got = readSource(out + copied, capacity - copied);
            if (got == 0) break;
            copied += got;
            continue;
        }
        if (fillMore() == 0) break;
    }
    return copied;
}

// The reach is position_, which fillMore resets to 0 when it compacts, so a step possible before a
// refill may be refused after it.
bool BufferedStream::stepBack(int32_t count) noexcept {
    if (count < 0 || count > position_) return false;
    position_ -= count;
    return true;
}

// Fills at most once and returns what the window holds, so a short count is normal. An error is
// reported only after the buffered bytes are used up.
int32_t StreamByteSource::read(uint8_t* buffer, int32_t capacity) noexcept {
    if (stream_.available() == 0 && stream_.fillMore() == 0) {
        return stream_.error() != 0 ? stream_.error() : 0;
    }
    int32_t take = stream_.available() < capacity ? stream_.available() : capacity;
    std::memcpy(buffer, stream_.data(), static_cast<size_t>(take));
    stream_.consume(take);
    return take;
}

int32_t StringByteSource::read(uint8_t* buffer, int32_t capacity) noexcept {
    int32_t take = length_ - position_;
    if (take > capacity) take = capacity;
    if (take <= 0) return 0;
    std::memcpy(buffer, bytes_ + position_, static_cast<size_t>(take));
    position_ += take;
    return take;
}

}  // namespace zreps::wide
