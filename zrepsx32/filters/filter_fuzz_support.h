// The body every filter's fuzz target shares: decode the input through an
// upstream that hands it out in odd chunks, and check the read and unread
// contracts on the way; output is capped so that a bomb ends the run early.
#pragma once

#include "zrepsx32/filters/filter_test_support.h"

#include <cstdlib>

namespace zreps::wide::testing {

inline void fuzzFilter(FilterKind kind, const FilterParameters& parameters, const uint8_t* data, size_t size, uint8_t control) {
    const int32_t chunk = (control & 0x0F) == 0 ? (1 << 20) : (control & 0x0F);
    const int32_t readSizes[] = {1, 3, 64, 4096, 65536};
    const int32_t readSize = readSizes[(control >> 4) % 5];
    const bool exerciseUnread = (control & 0x80) != 0;
    MemorySource source(Bytes(data, data + size), chunk);
    ByteSource* filter = openDecodeFilter(kind, parameters, source);
    if (filter == nullptr) return;
    Bytes buffer(static_cast<size_t>(readSize));
    Bytes again(static_cast<size_t>(readSize));
    size_t total = 0;
    int32_t code = 0;
    for (;;) {
        int32_t count = filter->read(buffer.data(), readSize);
        if (count > readSize) std::abort();
        if (count <= 0) {
            code = count;
            break;
        }
        if (exerciseUnread && count > 1) {
            // What is given back comes again, byte for byte.
            int32_t back = count / 2;
            if (!filter->unread(back)) std::abort();
            if (filter->read(again.data(), back) != back) std::abort();
            if (std::memcmp(again.data(), buffer.data() + (count - back), static_cast<size_t>(back)) != 0) std::abort();
        }
        total += static_cast<size_t>(count);
        if (total > (64u << 20)) break;
    }
    if (total <= (64u << 20) && filter->read(buffer.data(), readSize) != code) std::abort();
    if (source.position() > size) std::abort();
    closeDecodeFilter(filter);
}

}  // namespace zreps::wide::testing
