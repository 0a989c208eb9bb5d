// The pull interface every decode filter speaks: a filter reads from the
// source below it and fills its caller's buffer; a chain ends at the
// program's own file.
#pragma once

#include <cstdint>

namespace zreps::wide {

// A forward-only stream of bytes. Implementations hold only their own window.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `capacity` (> 0) bytes into `buffer`. Returns the count
    // copied (> 0), 0 once the data has ended (and on every later call), or a
    // negative FLT_ERR_* code (FLT_ERR_READ, FLT_ERR_FORMAT, FLT_ERR_MEMORY)
    // that is then returned by every later call as well.
    virtual int32_t read(uint8_t* buffer, int32_t capacity) noexcept = 0;
};

}  // namespace zreps::wide
