// The shared hex-pair decoder against a byte-at-a-time decoding of the same
// text: every length around the 8-, 16- and 32-digit steps, a byte that ends
// the run at every position (each edge of the digit ranges, a high byte), and
// every room left in the output, so that each wide step stops exactly where
// the text or the room ends and never writes past the room; and the decoding
// across white space against pair-by-pair decoding that passes over white
// space, on runs of white space at every place in the blocks, lines of odd
// and even lengths, and whatever may follow a run.
#include "frame/hex_pairs.h"

#include <gtest/gtest.h>

#include <cstdio>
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

bool isPostScriptWhiteSpace(uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

struct PairsAcrossWhiteSpace {
    std::vector<uint8_t> bytes;
    size_t consumed = 0;  // just past the second digit of the last pair
};

// What decodeHexPairsAcrossWhiteSpace must give: a pair at a time, white space
// before and between its digits passed over, until a byte that is neither, the
// text's end or the room's.
PairsAcrossWhiteSpace plainPairsAcrossWhiteSpace(const std::vector<uint8_t>& text, size_t room) {
    auto value = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    PairsAcrossWhiteSpace want;
    size_t at = 0;
    while (want.bytes.size() < room) {
        while (at < text.size() && isPostScriptWhiteSpace(text[at])) ++at;
        if (at == text.size() || value(text[at]) < 0) break;
        const int high = value(text[at++]);
        while (at < text.size() && isPostScriptWhiteSpace(text[at])) ++at;
        if (at == text.size() || value(text[at]) < 0) break;
        want.bytes.push_back(static_cast<uint8_t>(high << 4 | value(text[at++])));
        want.consumed = at;
    }
    return want;
}

std::string printable(const std::vector<uint8_t>& text) {
    std::string shown;
    for (uint8_t c : text) {
        if (c >= 0x21 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        }
    }
    return shown;
}

// Decodes `text` with `room` bytes of room and checks everything against the
// plain decoding: the bytes, the text taken, nothing written past the room.
void expectAsPairByPair(const std::vector<uint8_t>& text, size_t room, const std::string& what) {
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> out(room + kGuard, 0x5A);
    const HexPairsDecoded got =
        decodeHexPairsAcrossWhiteSpace(text.data(), text.data() + text.size(), out.data(), out.data() + room);
    const PairsAcrossWhiteSpace want = plainPairsAcrossWhiteSpace(text, room);
    ASSERT_EQ(static_cast<size_t>(got.bytesWritten), want.bytes.size())
        << what << " room " << room << " text " << printable(text);
    ASSERT_EQ(static_cast<size_t>(got.textConsumed), want.consumed) << what << " room " << room << " text " << printable(text);
    ASSERT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), out.begin())) << what << " room " << room;
    for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << "written past the room: " << what << " room " << room;
}

// "run of 3 at 17": built without chains of string temporaries, which GCC 12
// for mingw takes for overlapping copies (-Wrestrict).
std::string caseName(const char* first, size_t a, const char* second, size_t b) {
    std::string name = first;
    name += ' ';
    name += std::to_string(a);
    name += ' ';
    name += second;
    name += ' ';
    name += std::to_string(b);
    return name;
}

std::vector<uint8_t> digitText(size_t count, size_t seed) {
    const std::string digits = "0123456789abcdefABCDEF";
    std::vector<uint8_t> text(count);
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<uint8_t>(digits[(i * 7 + seed) % digits.size()]);
    return text;
}

// Runs of white space as files have them, and a mixture of every kind.
const std::vector<std::string> kWhiteSpaceKinds = {"\r\n", "\n", "\r", " ", "\t", "\f", std::string(1, '\0'),
                                                   std::string(" \t\r\n\f\0", 6)};
// What may come right after a run: nothing (the text ends), more digits
// through the wide steps, the end of the data, a comment, letters that are no
// digits, bytes from 0x80 up, one digit without its partner.
const std::vector<std::string> kTails = {"",  "0123456789abcdef0123456789ABCDEF0123", ">", "%", "G", "g", "/", ":",
                                         "\x80", "\xB0", "\xFF", "7", "7 >", "7\r\n", "  \n>"};

// One run of white space, of 1 to 40 bytes and of each kind, at every place
// in a text of 100 digits (so at every lane of the 16- and 32-byte blocks
// and across their edges), followed by each tail.
TEST(HexPairsAcrossWhiteSpace, OneRunAtEveryPlaceAsPairByPair) {
    const std::vector<uint8_t> digits = digitText(100, 3);
    for (const std::string& kind : kWhiteSpaceKinds) {
        for (size_t length = 1; length <= 40; ++length) {
            std::string run;
            while (run.size() < length) run += kind[run.size() % kind.size()];
            for (size_t place = 0; place <= digits.size(); ++place) {
                for (const std::string& tail : kTails) {
                    std::vector<uint8_t> text(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(place));
                    text.insert(text.end(), run.begin(), run.end());
                    text.insert(text.end(), digits.begin() + static_cast<std::ptrdiff_t>(place), digits.end());
                    text.insert(text.end(), tail.begin(), tail.end());
                    expectAsPairByPair(text, text.size(), caseName("run of", length, "at", place));
                }
            }
        }
    }
}

// Lines of odd and even lengths (a pair spans the line end where a line is
// odd), ended by each kind of line end: the whole text cut at every length,
// so that it ends inside a block, in a run and between a pair's digits; and
// every room around the steps' sizes.
TEST(HexPairsAcrossWhiteSpace, LinesOfEveryLengthCutAnywhereAsPairByPair) {
    const size_t lineLengths[] = {1, 2, 3, 7, 15, 16, 17, 30, 31, 32, 33, 60, 61, 63, 64, 65, 120, 121, 255};
    const std::vector<std::string> lineEnds = {"\r\n", "\n", "\r", " ", "\t\t", "\r\n\r\n   "};
    for (size_t lineLength : lineLengths) {
        for (const std::string& lineEnd : lineEnds) {
            std::vector<uint8_t> text;
            for (size_t line = 0; text.size() < 700; ++line) {
                const std::vector<uint8_t> digits = digitText(lineLength, line);
                text.insert(text.end(), digits.begin(), digits.end());
                text.insert(text.end(), lineEnd.begin(), lineEnd.end());
            }
            std::string what = "lines of ";
            what += std::to_string(lineLength);
            what += " ended by ";
            what += printable({lineEnd.begin(), lineEnd.end()});
            for (size_t cut = 0; cut <= text.size(); ++cut) {
                const std::vector<uint8_t> part(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
                std::string name = what;
                name += ", cut at ";
                name += std::to_string(cut);
                expectAsPairByPair(part, part.size(), name);
                if (HasFatalFailure()) return;
            }
            for (size_t room = 0; room <= 80; ++room) {
                expectAsPairByPair(text, room, what);
                if (HasFatalFailure()) return;
            }
            for (const std::string& tail : kTails) {
                std::vector<uint8_t> ended = text;
                ended.insert(ended.end(), tail.begin(), tail.end());
                expectAsPairByPair(ended, ended.size(), what + " and a tail");
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Lines of one length, then one line that is not like them (longer,
// shorter, or ended differently) and lines like the first again: where a line
// end is expected from the lines before it, the text must still be read as
// it is.
TEST(HexPairsAcrossWhiteSpace, ALineUnlikeTheOnesBeforeAsPairByPair) {
    const size_t lineLengths[] = {32, 33, 60, 61, 120, 121};
    const std::vector<std::string> lineEnds = {"\n", "\r\n"};
    const std::vector<std::string> otherEnds = {"", "\n", "\r\n", "\n\n", " \r\n", "\r", "%", ">", "\x80"};
    const int changes[] = {-33, -32, -31, -2, -1, 0, 1, 2, 31, 32, 33};
    for (size_t lineLength : lineLengths) {
        for (const std::string& lineEnd : lineEnds) {
            for (size_t odd = 2; odd <= 4; ++odd) {
                for (int change : changes) {
                    if (static_cast<int>(lineLength) + change < 0) continue;
                    for (const std::string& otherEnd : otherEnds) {
                        std::vector<uint8_t> text;
                        for (size_t line = 0; line < 8; ++line) {
                            const size_t digits = line == odd ? static_cast<size_t>(static_cast<int>(lineLength) + change) : lineLength;
                            const std::vector<uint8_t> lineText = digitText(digits, line);
                            text.insert(text.end(), lineText.begin(), lineText.end());
                            const std::string& end = line == odd ? otherEnd : lineEnd;
                            text.insert(text.end(), end.begin(), end.end());
                        }
                        std::string what = caseName("lines of", lineLength, "line changed by", static_cast<size_t>(change + 100));
                        what += " ended by ";
                        what += printable({otherEnd.begin(), otherEnd.end()});
                        expectAsPairByPair(text, text.size(), what);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Two runs in one block, a run followed by a byte that ends the data inside
// the same block, and white space that is no white space to PostScript
// (vertical tab): each must stop or go on exactly as pair by pair.
TEST(HexPairsAcrossWhiteSpace, BlocksThatAreMoreThanOneRunAsPairByPair) {
    const std::vector<uint8_t> digits = digitText(96, 5);
    const std::string between[] = {"\n", "\r\n", " ", "\v", "\x85", "\xA0", ">"};
    for (size_t first = 0; first <= 40; ++first) {
        for (size_t gap = 0; gap <= 20; ++gap) {
            for (const std::string& second : between) {
                std::vector<uint8_t> text(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(first));
                text.push_back('\n');
                text.insert(text.end(), digits.begin() + static_cast<std::ptrdiff_t>(first),
                            digits.begin() + static_cast<std::ptrdiff_t>(first + gap));
                text.insert(text.end(), second.begin(), second.end());
                text.insert(text.end(), digits.begin() + static_cast<std::ptrdiff_t>(first + gap), digits.end());
                expectAsPairByPair(text, text.size(), caseName("line end at", first, "then", gap));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Hex as producers write it, at a real size: a 1024-pixel grey row of 120
// digits to a line, CR LF, in one call to the end.
TEST(HexPairsAcrossWhiteSpace, WholeRasterOfCrLfLinesInOneCall) {
    std::vector<uint8_t> pixels(1024 * 64);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31 + i / 1024);
    std::vector<uint8_t> text;
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < pixels.size(); ++i) {
        text.push_back(static_cast<uint8_t>(kDigits[pixels[i] >> 4]));
        text.push_back(static_cast<uint8_t>(kDigits[pixels[i] & 15]));
        if (i % 60 == 59 && i + 1 < pixels.size()) text.insert(text.end(), {'\r', '\n'});
    }
    text.insert(text.end(), {'\r', '\n', '>'});
    std::vector<uint8_t> out(pixels.size());
    const HexPairsDecoded got = decodeHexPairsAcrossWhiteSpace(text.data(), text.data() + text.size(), out.data(), out.data() + out.size());
    ASSERT_EQ(static_cast<size_t>(got.bytesWritten), pixels.size());
    EXPECT_EQ(static_cast<size_t>(got.textConsumed), text.size() - 3);  // the last CR LF and '>' stay
    EXPECT_EQ(out, pixels);
}

}  // namespace
}  // namespace zreps
