// Fuzz target for DCTDecode: the first byte picks the upstream's chunk and the
// read size, the second ColorTransform; the rest is the JPEG. The image limit
// is kept small so that a run stays fast.
#include "zrepsx32/filters/filter_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    zreps::wide::FilterParameters parameters;
    parameters.colorTransform = data[1] % 3 - 1;
    parameters.wholeImageLimit = 8 << 20;
    zreps::wide::testing::fuzzFilter(zreps::wide::FilterKind::DCT, parameters, data + 2, size - 2, data[0]);
    return 0;
}
