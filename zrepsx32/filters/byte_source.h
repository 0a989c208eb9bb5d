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

    // Gives back the last `count` bytes that the most recent read() returned,
    // so that the next read() returns them again, ahead of anything new.
    // Returns true when they were taken; false (the default) when the source
    // cannot take them back, in which case they are lost.
    //
    // Why: a decode filter reads its upstream a block at a time, and the block
    // that holds its end-of-data marker (ASCII85's "~>", ASCIIHex's ">",
    // RunLength's 128, the end of a Flate or LZW stream, SubFile's EODString)
    // usually holds the program text that follows too. At its marker the
    // filter hands the unused tail of that block back here, exactly once and
    // before any other call, so that whoever reads this source next (the
    // evaluator, after `image`) starts right after the marker.
    //
    // What a source must guarantee to implement it: `count` is at most the
    // value the most recent read() returned, and no read() came in between.
    // A source whose read() copies out of one window fill at a time (it never
    // refills its window in the middle of a call, returning a short count
    // instead) has those bytes still in its window, so unread is just moving
    // its position back by `count`. The source the evaluator provides for
    // `currentfile` must do this; every decode filter here does it for its
    // own output, so filters stacked on filters give back correctly as well.
    virtual bool unread(int32_t count) noexcept {
        (void)count;
        return false;
    }
};

}  // namespace zreps::wide
