// The output window that every decode filter serves its reads from.
#include "zrepsx32/filters/filter_base.h"

#include <cstring>

namespace zreps::wide::detail {

int32_t DecodeFilterBase::read(uint8_t* buffer, int32_t capacity) noexcept {
    if (capacity <= 0) return 0;
    if (pos_ == end_) {
        if (!running_) return finalCode_;
        pos_ = 0;
        end_ = decode(window_, kOutputCapacity);
        if (end_ < 0 || end_ > kOutputCapacity) end_ = 0;  // a filter's contract is a count
        if (end_ == 0) {
            if (running_) finish(FLT_ERR_FORMAT);  // never happens with the filters here
            lastRead_ = 0;
            return finalCode_;
        }
    }
    int32_t count = end_ - pos_;
    if (count > capacity) count = capacity;
    std::memcpy(buffer, window_ + pos_, static_cast<size_t>(count));
    pos_ += count;
    lastRead_ = count;
    return count;
}

bool DecodeFilterBase::unread(int32_t count) noexcept {
    if (count < 0 || count > lastRead_ || count > pos_) return false;
    pos_ -= count;
    lastRead_ -= count;
    return true;
}

}  // namespace zreps::wide::detail
