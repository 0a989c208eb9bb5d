// The save's buffered, checked output through the kernel's file services.
#include "zrepsx32/writer/output_file.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

void OutputFile::put(const uint8_t* bytes, int32_t count) noexcept {
    while (count > 0) {
        if (used_ == capacity_) flush();
        int32_t room = capacity_ - used_;
        int32_t take = count < room ? count : room;
        std::memcpy(buffer_ + used_, bytes, static_cast<size_t>(take));
        used_ += take;
        bytes += take;
        count -= take;
    }
}

bool OutputFile::flush() noexcept {
    if (used_ > 0) {
        // After a failure the bytes are dropped: the file is lost either way, and
        // the save stops at its next check.
        if (!failed_ && zrWrite(handle_, buffer_, used_) != used_) failed_ = true;
        flushed_ += used_;
        used_ = 0;
    }
    return !failed_;
}

void OutputFile::patch(int64_t offset, const uint8_t* bytes, int32_t count) noexcept {
    if (!flush()) return;
    if (offset < 0 || offset + count > flushed_ || flushed_ > INT32_MAX) {
        failed_ = true;
        return;
    }
    if (zrSeek(handle_, static_cast<int32_t>(offset), ZR_SEEK_SET) != offset ||
        zrWrite(handle_, bytes, count) != count ||
        zrSeek(handle_, static_cast<int32_t>(flushed_), ZR_SEEK_SET) != flushed_)
        failed_ = true;
}

}  // namespace zreps::wide
