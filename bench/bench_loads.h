// What the load benchmarks share: the clock, a row sink that sums the bytes it
// is given (so that the compiler cannot drop the rows), and a load through one
// module's entry into that sink.
#pragma once

#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "platform/kernel/kernel_host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zreps::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline uint64_t sumBytes(const uint8_t* bytes, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

struct RowSum {
    uint64_t sum = 0;
    int32_t rowLength = 0;
};

// A row sink over a RowSum: adds each row's first rowLength bytes.
inline int32_t FLT_CALL sumRowSink(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t, int32_t,
                                   int32_t, FltUserWord) {
    auto* sink = reinterpret_cast<RowSum*>(context);
    sink->sum += sumBytes(row, static_cast<size_t>(sink->rowLength));
    return FLT_OK;
}

// Loads `path` through `entry` in 64 KiB blocks, summing rows of rowLength
// bytes into *sum; releases the palette the load made. Returns the entry's code.
inline int32_t loadSummingRows(FltLoadEntry entry, InfoFunction identify, const std::string& path, int32_t rowLength,
                               uint64_t* sum) {
    RowSum sink;
    sink.rowLength = rowLength;
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = &sumRowSink;
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&sink);
    request.infoFunction = identify;
    request.bufferSize = 64 * 1024;
    const int32_t result = entry(&request);
    if (bitmap.paletteHandle != 0) zrReleasePalette(bitmap.paletteHandle);
    *sum = sink.sum;
    return result;
}

}  // namespace zreps::bench
