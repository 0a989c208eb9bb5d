// Fuzz target for the eexec decryption: the first byte picks the upstream's
// chunk and the read size, the rest is the data. Besides the contracts, the
// data taken as plain text is encrypted (hexadecimal when the first byte is
// odd, else binary), followed by a font's trailer, and must decrypt to itself
// with the upstream left right after the trailer's first 64 zeros.
#include "zrepsx32/filters/filter_fuzz_support.h"

namespace {

bool isHexDigit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zreps::wide;
    if (size < 1) return 0;
    testing::fuzzFilter(FilterKind::Eexec, FilterParameters{}, data + 1, size - 1, data[0]);

    const bool hex = (data[0] & 1) != 0;
    testing::Bytes plain = {0x5a, 0x00, 0xe1, 0x30};
    plain.insert(plain.end(), data + 1, data + size);
    uint16_t key = 55665;
    testing::Bytes cipher;
    for (uint8_t p : plain) {
        const auto c = static_cast<uint8_t>(p ^ (key >> 8));
        key = static_cast<uint16_t>((c + key) * 52845u + 22719u);
        cipher.push_back(c);
    }
    testing::Bytes encoded;
    if (hex) {
        static const char digits[] = "0123456789abcdef";
        for (uint8_t c : cipher) {
            encoded.push_back(static_cast<uint8_t>(digits[c >> 4]));
            encoded.push_back(static_cast<uint8_t>(digits[c & 15]));
        }
    } else {
        encoded = cipher;
    }
    // A ciphertext that itself ends in, or holds, the trailer's zeros, or a
    // binary one that looks hexadecimal, reads otherwise by design.
    size_t run = 0, longest = 0;
    for (uint8_t c : encoded) {
        run = c == '0' ? run + 1 : 0;
        longest = run > longest ? run : longest;
    }
    if (run > 0 || longest >= 64) return 0;
    if (!hex && (isHexDigit(encoded[0]) && isHexDigit(encoded[1]) && isHexDigit(encoded[2]) && isHexDigit(encoded[3])))
        return 0;
    if (!hex && (encoded[0] == ' ' || encoded[0] == '\t' || encoded[0] == '\r' || encoded[0] == '\n' ||
                 encoded[0] == '\f' || encoded[0] == 0))
        return 0;
    const testing::Bytes trailer = testing::bytesOf("00000000\ncleartomark\n");
    encoded.insert(encoded.end(), 64, '0');
    encoded.insert(encoded.end(), trailer.begin(), trailer.end());
    testing::MemorySource source(encoded, 1 + data[0] % 7);
    testing::Drained result = testing::decodeWith(FilterKind::Eexec, FilterParameters{}, source, 1 + data[0] % 100);
    if (result.code != 0) std::abort();
    if (result.bytes != testing::Bytes(plain.begin() + 4, plain.end())) std::abort();
    if (source.rest() != trailer) std::abort();
    return 0;
}
