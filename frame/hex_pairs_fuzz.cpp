// Fuzz target for the shared hex-pair decoders: the first byte picks the room
// for output, the rest is the text. Both decoders must give exactly what a
// pair at a time gives (decodeHexPairs stopping at any byte that is not a
// digit, decodeHexPairsAcrossWhiteSpace passing over white space), and
// neither may write past the room.
#include "frame/hex_pairs.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool isWhite(uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t room = data[0] == 0xFF ? size : data[0];
    // The text on its own allocation, so that a read past its end is caught.
    std::vector<uint8_t> text(data + 1, data + size);
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> out(room + kGuard, 0x5A);
    const uint8_t* const begin = text.data();
    const uint8_t* const end = begin + text.size();

    const int32_t made = zreps::decodeHexPairs(begin, end, out.data(), out.data() + room);
    size_t at = 0, want = 0;
    while (want < room && at + 1 < text.size()) {
        const uint8_t high = zreps::hexDigitValue(text[at]), low = zreps::hexDigitValue(text[at + 1]);
        if (high > 0x0F || low > 0x0F) break;
        require(out[want++] == (high << 4 | low));
        at += 2;
    }
    require(static_cast<size_t>(made) == want);
    for (size_t i = room; i < out.size(); ++i) require(out[i] == 0x5A);

    std::memset(out.data(), 0x5A, out.size());
    const zreps::HexPairsDecoded run = zreps::decodeHexPairsAcrossWhiteSpace(begin, end, out.data(), out.data() + room);
    size_t consumed = 0;
    at = 0;
    want = 0;
    while (want < room) {
        while (at < text.size() && isWhite(text[at])) ++at;
        if (at == text.size() || zreps::hexDigitValue(text[at]) > 0x0F) break;
        const uint8_t high = zreps::hexDigitValue(text[at++]);
        while (at < text.size() && isWhite(text[at])) ++at;
        if (at == text.size() || zreps::hexDigitValue(text[at]) > 0x0F) break;
        require(out[want++] == (high << 4 | zreps::hexDigitValue(text[at++])));
        consumed = at;
    }
    require(static_cast<size_t>(run.bytesWritten) == want);
    require(static_cast<size_t>(run.textConsumed) == consumed);
    for (size_t i = room; i < out.size(); ++i) require(out[i] == 0x5A);
    return 0;
}
