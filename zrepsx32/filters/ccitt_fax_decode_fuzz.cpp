// Fuzz target for CCITTFaxDecode: the first byte picks the upstream's chunk
// and the read size, the second K and the flags, the next two Columns and
// Rows; the rest is the data.
#include "zrepsx32/filters/filter_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static const int32_t ks[] = {-1, 0, 1, 4};
    zreps::wide::FilterParameters parameters;
    parameters.k = ks[data[1] & 3];
    parameters.endOfLine = (data[1] & 4) != 0;
    parameters.encodedByteAlign = (data[1] & 8) != 0;
    parameters.endOfBlock = (data[1] & 16) == 0;
    parameters.blackIs1 = (data[1] & 32) != 0;
    parameters.faxColumns = 1 + data[2] + 256 * (data[3] & 15);
    parameters.rows = (data[3] >> 4) * 4;
    zreps::wide::testing::fuzzFilter(zreps::wide::FilterKind::CCITTFax, parameters, data + 4, size - 4, data[0]);
    return 0;
}
