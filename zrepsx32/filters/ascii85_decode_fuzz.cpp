// Fuzz target for ASCII85Decode: the first byte picks the upstream's chunk and
// the read size, the rest is the filter's data.
#include "zrepsx32/filters/filter_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    zreps::wide::testing::fuzzFilter(zreps::wide::FilterKind::ASCII85, zreps::wide::FilterParameters{}, data + 1, size - 1, data[0]);
    return 0;
}
