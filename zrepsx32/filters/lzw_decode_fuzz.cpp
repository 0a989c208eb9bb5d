// Fuzz target for LZWDecode: the first byte picks the upstream's chunk and the
// read size, the second EarlyChange and the predictor, the rest is the data.
#include "zrepsx32/filters/filter_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int32_t predictors[] = {1, 1, 2, 15};
    zreps::wide::FilterParameters parameters;
    parameters.earlyChange = data[1] & 1;
    parameters.predictor = predictors[(data[1] >> 1) & 3];
    parameters.colors = 1 + ((data[1] >> 3) & 3);
    parameters.columns = 1 + (data[1] >> 5) * 7;
    zreps::wide::testing::fuzzFilter(zreps::wide::FilterKind::LZW, parameters, data + 2, size - 2, data[0]);
    return 0;
}
