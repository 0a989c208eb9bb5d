// Fuzz target for FlateDecode: the first byte picks the upstream's chunk and
// the read size, the next four the predictor parameters, the rest is the data.
#include "zrepsx32/filters/filter_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    static const int32_t predictors[] = {1, 2, 10, 11, 12, 13, 14, 15};
    static const int32_t bits[] = {1, 2, 4, 8, 16};
    zreps::wide::FilterParameters parameters;
    parameters.predictor = predictors[data[1] % 8];
    parameters.colors = 1 + data[2] % 4;
    parameters.bitsPerComponent = bits[data[3] % 5];
    parameters.columns = 1 + data[4] * 3;
    zreps::wide::testing::fuzzFilter(zreps::wide::FilterKind::Flate, parameters, data + 5, size - 5, data[0]);
    return 0;
}
