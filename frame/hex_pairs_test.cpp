// The shared hex-pair decoder against a byte-at-a-time decoding of the same
// text: every length around the 8-, 16- and 32-digit steps, a byte that ends
// the run at every position (each edge of the digit ranges, a high byte), and
// every room left in the output, so that each wide step stops exactly where
// the text or the room ends and never writes past the room.
#include "frame/hex_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zreps {
namespace {

// What decodeHexPairs must give: pairs of digits, in order, while both are
// digits and there is room.
std::vector<uint8_t> plainPairs(const std::vector<uint8_t>& text, size_t room) {
    auto value = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size() && out.size() < room; i += 2) {
        const int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0) break;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

TEST(HexPairs, EveryLengthStopAndRoomAsPairByPair) {
    const std::string digits = "0123456789abcdefABCDEF";
    // Each edge of the ranges the wide steps test, and bytes from 0x80 up.
    const uint8_t stoppers[] = {'/', ':', '@', 'G', '`', 'g', ' ', '\n', '\r', '>', 0x00, 0x80, 0xB0, 0xC1, 0xE6, 0xFF};
    constexpr size_t kGuard = 64;
    for (size_t length = 0; length <= 100; ++length) {
        std::vector<uint8_t> text(length);
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(digits[(i * 7 + length) % digits.size()]);
        for (size_t stop = 0; stop <= length; ++stop) {
            for (uint8_t stopper : stoppers) {
                std::vector<uint8_t> cut = text;
                if (stop < length) cut[stop] = stopper;
                for (size_t room : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17},
                                    size_t{31}, size_t{32}, size_t{33}, size_t{60}}) {
                    std::vector<uint8_t> out(room + kGuard, 0x5A);
                    const int32_t made = decodeHexPairs(cut.data(), cut.data() + cut.size(), out.data(), out.data() + room);
                    const std::vector<uint8_t> want = plainPairs(cut, room);
                    ASSERT_EQ(static_cast<size_t>(made), want.size())
                        << "length " << length << " stop " << stop << " byte " << int(stopper) << " room " << room;
                    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
                        << "length " << length << " stop " << stop << " room " << room;
                    for (size_t i = room; i < out.size(); ++i)
                        ASSERT_EQ(out[i], 0x5A) << "written past the room: length " << length << " room " << room;
                }
                if (stop >= length) break;  // no stopper: one pass is enough
            }
        }
    }
}

// Every byte value as a pair, in both digit cases, through the widest steps.
TEST(HexPairs, EveryByteValueInBothCases) {
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
        std::vector<uint8_t> text;
        for (int value = 0; value < 256; ++value) {
            text.push_back(static_cast<uint8_t>(digits[value >> 4]));
            text.push_back(static_cast<uint8_t>(digits[value & 15]));
        }
        std::vector<uint8_t> out(256);
        ASSERT_EQ(decodeHexPairs(text.data(), text.data() + text.size(), out.data(), out.data() + out.size()), 256);
        for (int value = 0; value < 256; ++value) ASSERT_EQ(out[value], value) << digits;
    }
}

}  // namespace
}  // namespace zreps
