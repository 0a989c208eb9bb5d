// Fuzz target for SubFileDecode: the first byte picks the upstream's chunk and
// the read size, the second EODCount, the third the marker's length (its
// bytes follow), the rest is the data. Besides the contracts, the output and
// where the upstream stops are checked against a plain search.
#include "zrepsx32/filters/filter_fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zreps::wide;
    if (size < 3) return 0;
    size_t markerLength = data[2] % 9;
    if (size < 3 + markerLength) return 0;
    FilterParameters parameters;
    parameters.eodCount = data[1] % 4 == 3 ? data[1] : data[1] % 4;
    parameters.eodString = markerLength > 0 ? data + 3 : nullptr;
    parameters.eodStringLength = static_cast<int32_t>(markerLength);
    const uint8_t* body = data + 3 + markerLength;
    size_t bodySize = size - 3 - markerLength;
    testing::fuzzFilter(FilterKind::SubFile, parameters, body, bodySize, data[0]);

    // The plain answer: skip EODCount markers, stop at the next one.
    size_t stop = bodySize, resume = bodySize;
    if (markerLength == 0) {
        if (parameters.eodCount > 0) stop = resume = std::min<size_t>(bodySize, static_cast<size_t>(parameters.eodCount));
    } else {
        const uint8_t* from = body;
        const uint8_t* end = body + bodySize;
        for (int32_t passed = 0;; ++passed) {
            const uint8_t* hit = std::search(from, end, data + 3, data + 3 + markerLength);
            if (hit == end) break;
            if (passed == parameters.eodCount) {
                stop = static_cast<size_t>(hit - body);
                resume = stop + markerLength;
                break;
            }
            from = hit + markerLength;
        }
    }
    testing::MemorySource source(testing::Bytes(body, body + bodySize), 1 + data[0] % 7);
    testing::Drained result = testing::decodeWith(FilterKind::SubFile, parameters, source, 1 + data[1] % 100);
    if (result.code != 0) std::abort();
    if (result.bytes != testing::Bytes(body, body + stop)) std::abort();
    if (source.position() != resume) std::abort();
    return 0;
}
