// ASCIIHex, ASCII85, RunLength and eexec: valid data, every byte value, corrupt data,
// truncation at every position, and the upstream left right after the marker.
#include "zrepsx32/filters/filter_test_support.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

namespace zreps::wide::testing {
namespace {

// Three rounds of 256 bytes with factors 1, 3 and 5. An odd factor has no divisor in common with
// 256, so each round holds each byte value exactly once, in its own order; in the second round
// value 100 gives 300, stored as 44.
Bytes everyByte() {
    Bytes bytes;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<uint8_t>(value * (round * 2 + 1)));
    return bytes;
}

// Breaks the line after 30 bytes, that is 60 digits. The closing '>' is part of the result, so a
// caller that wants to append more digits has to take it off first, as the FilterChain test does.
std::string hexEncode(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        if (i % 30 == 29) text += "\n";
    }
    return text + ">";
}

std::string ascii85Encode(const Bytes& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        size_t n = std::min<size_t>(4, bytes.size() - i);
        uint32_t value = 0;
        // A short last group is filled up with zero bytes here, while the decoder fills up with
        // 'u' digits; both agree on the n bytes that count.
        for (size_t k = 0; k < 4; ++k) value = value << 8 | (k < n ? bytes[i + k] : 0);
        // Only a full group may become 'z'. A single zero byte at the end must keep its length and
        // is written as "!!".
        if (n == 4 && value == 0) {
            text += 'z';
            continue;
        }
        char group[5];
        // The remainders come out lowest digit first, so the group is filled from its end.
        for (int k = 4; k >= 0; --k) {
            group[k] = static_cast<char>('!' + value % 85);
            value /= 85;
        }
        // n bytes take n + 1 digits: the last "." of "Hello, world." is alone in its group and
        // gives two.
        text.append(group, n + 1);
        // True for i = 60, 124 and so on, which is after sixteen groups. A 'z' in that place has
        // already gone on to the next group and gets no line end.
        if (i % 64 == 60) text += "\r\n";
    }
    return text + "~>";
}

// A length byte of 0 to 127 stands before that many plus one literal bytes, 129 to 255 before one
// byte to be repeated 257 minus that many times, and 128 ends the data. "aaaaabcd" becomes 252,
// 'a', 2, 'b', 'c', 'd', 128.
Bytes runLengthEncode(const Bytes& bytes) {
    Bytes out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t run = 1;
        while (i + run < bytes.size() && run < 128 && bytes[i + run] == bytes[i]) ++run;
        if (run >= 2) {
            // A run of 2 gives 255 and the longest, 128, gives 129, so a run can never produce the
            // end mark 128.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(bytes[i]);
            i += run;
            continue;
        }
        // A literal stretch stops in front of two equal bytes, which the next turn then takes as a
        // run, or at 128 bytes, whose length byte is 127.
        size_t start = i;
        while (i < bytes.size() && i - start < 128 && !(i + 1 < bytes.size() && bytes[i + 1] == bytes[i])) ++i;
        if (i == start) ++i;
        out.push_back(static_cast<uint8_t>(i - start - 1));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    out.push_back(128);
    return out;
}

// The 300 sevens exceed one run and split into 128, 128 and 44; the values 0 to 199 exceed one
// literal stretch and split into 128 and 72. The four bytes of 128 at the end have the end mark's
// value but are data, so a decoder that looks for 128 anywhere but in a length byte stops too
// early.
Bytes runsAndLiterals() {
    Bytes bytes(300, 7);
    for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<uint8_t>(i));
    bytes.insert(bytes.end(), 3, 0x80);
    bytes.push_back(128);
    return bytes;
}

// A font's encrypted section as the eexec operator reads it: four lead bytes
// and `plain` encrypted, in hexadecimal lines or binary, then the first line
// of the trailer's zeros.
Bytes eexecEncode(const Bytes& plain, bool hex) {
    Bytes all = {0x5a, 0x00, 0xe1, 0x30};
    all.insert(all.end(), plain.begin(), plain.end());
    uint16_t key = 55665;
    Bytes cipher;
    for (uint8_t p : all) {
        // The key's high byte masks the plain byte: for the first one, 0x5a ^ 0xd9 gives 0x83.
        const auto c = static_cast<uint8_t>(p ^ (key >> 8));
        // The next key depends on the cipher byte just made, so the four lead bytes have to go
        // through the cipher like the rest. The unsigned factor matters because the product can
        // exceed a signed 32-bit int; the cast keeps its low 16 bits.
        key = static_cast<uint16_t>((c + key) * 52845u + 22719u);
        cipher.push_back(c);
    }
    Bytes out;
    if (hex) {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < cipher.size(); ++i) {
            out.push_back(static_cast<uint8_t>(digits[cipher[i] >> 4]));
            out.push_back(static_cast<uint8_t>(digits[cipher[i] & 15]));
            // Breaks after 32 bytes, that is 64 digits.
            if (i % 32 == 31) out.push_back('\n');
        }
        out.push_back('\n');
    } else {
        out = cipher;
    }
    // The cases expect none of these zeros in the output and expect the upstream to continue right
    // after the last one, so they act as the data's end mark in both the hexadecimal and the
    // binary form.
    out.insert(out.end(), 64, '0');
    return out;
}

// When code is an error, decoded still holds the bytes that must be delivered ahead of it.
struct Case {
    const char* name;
    FilterKind kind;
    Bytes encoded;
    Bytes decoded;
    int32_t code;
    // Bytes at the end of a truncated output that may differ from the full
    // output's (an odd hex digit or a partial ASCII85 group is padded).
    size_t unsettledTail;
};

// Rows with an error code run in the first test only; the truncation and upstream error tests skip
// them. "hex_spaces" gives its length, 19, because the text contains a NUL, and its literal is
// split so that the NUL's escape does not swallow the '6' after it. "a85_overflow" raises the last
// digit of "s8W-!", which is 2^32 - 1, by one.
std::vector<Case> cases() {
    return {
        {"hex_hello", FilterKind::ASCIIHex, bytesOf("48656C6c6F>"), bytesOf("Hello"), 0, 1},
        {"hex_spaces", FilterKind::ASCIIHex, bytesOf(std::string(" 4 8\t65\r\n6c\f6c\0" "6f >", 19)), bytesOf("Hello"), 0, 1},
        {"hex_odd_digit", FilterKind::ASCIIHex, bytesOf("414>"), Bytes{0x41, 0x40}, 0, 1},
        {"hex_empty", FilterKind::ASCIIHex, bytesOf(">"), {}, 0, 1},
        {"hex_every_byte", FilterKind::ASCIIHex, bytesOf(hexEncode(everyByte())), everyByte(), 0, 1},
        {"hex_bad_digit", FilterKind::ASCIIHex, bytesOf("4142g3>"), bytesOf("AB"), FLT_ERR_FORMAT, 1},
        {"hex_odd_then_bad", FilterKind::ASCIIHex, bytesOf("41 4x"), bytesOf("A"), FLT_ERR_FORMAT, 1},
        {"a85_text", FilterKind::ASCII85, bytesOf(ascii85Encode(bytesOf("Hello, world."))), bytesOf("Hello, world."), 0, 3},
        {"a85_every_byte", FilterKind::ASCII85, bytesOf(ascii85Encode(everyByte())), everyByte(), 0, 3},
        {"a85_zeros", FilterKind::ASCII85, bytesOf("zz!!~>"), Bytes(9, 0), 0, 3},
        {"a85_max_group", FilterKind::ASCII85, bytesOf("s8W-!~>"), Bytes(4, 0xFF), 0, 3},
        {"a85_space_in_end", FilterKind::ASCII85, bytesOf(ascii85Encode(bytesOf("Hello, world")).insert(15, " \n")), bytesOf("Hello, world"), 0, 3},
        {"a85_empty", FilterKind::ASCII85, bytesOf("~>"), {}, 0, 3},
        {"a85_overflow", FilterKind::ASCII85, bytesOf("!!!!!s8W-\"~>"), Bytes(4, 0), FLT_ERR_FORMAT, 3},
        {"a85_z_inside_group", FilterKind::ASCII85, bytesOf("!!z!!!~>"), {}, FLT_ERR_FORMAT, 3},
        {"a85_bad_char", FilterKind::ASCII85, bytesOf("!!!!!{~>"), Bytes(4, 0), FLT_ERR_FORMAT, 3},
        {"a85_tilde_alone", FilterKind::ASCII85, bytesOf("!!!!!~x"), Bytes(4, 0), FLT_ERR_FORMAT, 3},
        {"a85_one_digit_group", FilterKind::ASCII85, bytesOf("!!!!!!~>"), Bytes(4, 0), FLT_ERR_FORMAT, 3},
        {"rle_runs_and_literals", FilterKind::RunLength, runLengthEncode(runsAndLiterals()), runsAndLiterals(), 0, 0},
        {"rle_every_byte", FilterKind::RunLength, runLengthEncode(everyByte()), everyByte(), 0, 0},
        {"rle_longest_runs", FilterKind::RunLength, Bytes{129, 'x', 127, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128}, [] {
             // Both longest forms, one after the other: length byte 129 repeats 'x' 128 times, and
             // length byte 127 is followed by the 128 literals 0 to 127.
             Bytes b(128, 'x');
             for (int i = 0; i < 128; ++i) b.push_back(static_cast<uint8_t>(i));
             return b;
         }(), 0, 0},
        {"rle_empty", FilterKind::RunLength, Bytes{128}, {}, 0, 0},
        {"eexec_hex", FilterKind::Eexec, eexecEncode(bytesOf("dup /Private 8 dict dup begin mark currentfile closefile\n"), true),
         bytesOf("dup /Private 8 dict dup begin mark currentfile closefile\n"), 0, 0},
        {"eexec_hex_every_byte", FilterKind::Eexec, eexecEncode(everyByte(), true), everyByte(), 0, 0},
        {"eexec_hex_after_white_space", FilterKind::Eexec,
         [] {
             // The expected text is that of the section alone, so the white space in front must
             // neither reach the cipher nor make the data pass for binary.
             Bytes b = bytesOf("\r\n \t");
             Bytes e = eexecEncode(bytesOf("/RD {string currentfile exch readstring pop} def"), true);
             b.insert(b.end(), e.begin(), e.end());
             return b;
         }(), bytesOf("/RD {string currentfile exch readstring pop} def"), 0, 0},
        {"eexec_binary_every_byte", FilterKind::Eexec, eexecEncode(everyByte(), false), everyByte(), 0, 0},
        {"eexec_zeros_split_by_lines", FilterKind::Eexec,
         [] {
             // Takes off the one line of 64 zeros and puts the same number back as two lines of
             // 32. The last line feed is popped so that the data ends on a zero; the line feed
             // that opens the test's trailer must then stay upstream.
             Bytes b = eexecEncode(bytesOf("end"), true);
             b.resize(b.size() - 64);
             for (int line = 0; line < 2; ++line) {
                 b.insert(b.end(), 32, '0');
                 b.push_back('\n');
             }
             b.pop_back();
             return b;
         }(), bytesOf("end"), 0, 0},
        // the start of every Adobe font's section: "d" of "dup", then a stray letter
        {"eexec_hex_bad_digit", FilterKind::Eexec, bytesOf("d9d66f63 3b8g"), bytesOf("d"), FLT_ERR_FORMAT, 0},
    };
}

class BasicFilterTest : public ::testing::TestWithParam<Case> {};

// The whole data, read through upstreams and readers of several block sizes,
// and the upstream continues right after the marker.
TEST_P(BasicFilterTest, DecodesAndLeavesTheRestUpstream) {
    const Case& c = GetParam();
    const Bytes trailer = bytesOf("\nrest of the program");
    // Small chunks put block edges inside pairs, groups and markers; 1 << 20 is more than any of
    // these inputs, so nothing is split. The read sizes do the same for the output side.
    for (int32_t chunk : {1, 3, 64, 1 << 20}) {
        for (int32_t readSize : {1, 5, 4096, 100000}) {
            Bytes input = c.encoded;
            input.insert(input.end(), trailer.begin(), trailer.end());
            MemorySource source(input, chunk);
            Drained result = decodeWith(c.kind, FilterParameters{}, source, readSize);
            EXPECT_EQ(result.code, c.code) << "chunk " << chunk << " read " << readSize;
            EXPECT_EQ(result.bytes, c.decoded) << "chunk " << chunk << " read " << readSize;
            // Where the upstream stands after an error is left open, so it is compared only after
            // a good end.
            if (c.code == 0) {
                EXPECT_EQ(source.rest(), trailer) << "chunk " << chunk << " read " << readSize;
            }
        }
    }
}

// Data cut short anywhere ends cleanly with what could be decoded.
TEST_P(BasicFilterTest, TruncatedAtEveryPositionEndsWithTheDecodedPart) {
    const Case& c = GetParam();
    if (c.code != 0) return;
    // Starts with empty input and stops one byte short of the full text, so at least the last byte
    // is missing.
    for (size_t cut = 0; cut < c.encoded.size(); ++cut) {
        MemorySource source(Bytes(c.encoded.begin(), c.encoded.begin() + static_cast<std::ptrdiff_t>(cut)), 7);
        Drained result = decodeWith(c.kind, FilterParameters{}, source);
        // A cut can make ASCII85 overflow: "s8W-!" is 2^32 - 1, so "s8W-" padded with 'u' comes
        // out 84 above it and ends in FLT_ERR_FORMAT.
        ASSERT_TRUE(result.code == 0 || result.code == FLT_ERR_FORMAT) << "cut " << cut;
        // Has to come before std::equal, which is given no end for c.decoded and would read past
        // it if the output were longer.
        ASSERT_LE(result.bytes.size(), c.decoded.size()) << "cut " << cut;
        // An output of 10 bytes with a tail of 3 is compared over its first 7. An output no longer
        // than the tail compares nothing, which also keeps the unsigned subtraction from wrapping.
        size_t settled = result.bytes.size() > c.unsettledTail ? result.bytes.size() - c.unsettledTail : 0;
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.begin() + static_cast<std::ptrdiff_t>(settled), c.decoded.begin())) << "cut " << cut;
        // Only a cut inside "~>" may look corrupt (the '~' then end of data is not).
        if (c.kind != FilterKind::ASCII85) {
            ASSERT_EQ(result.code, 0) << "cut " << cut;
        }
    }
}

// An upstream failure comes through after the bytes decoded before it.
TEST_P(BasicFilterTest, PassesOnAnUpstreamError) {
    const Case& c = GetParam();
    if (c.code != 0 || c.encoded.size() < 4) return;
    MemorySource source(c.encoded, 2);
    // Half way lies ahead of the data's end, so the filter has to meet the failure before it can
    // finish. How many bytes come out first is not fixed, only bounded by the full output.
    source.failAt(static_cast<int64_t>(c.encoded.size() / 2));
    Drained result = decodeWith(c.kind, FilterParameters{}, source);
    EXPECT_EQ(result.code, FLT_ERR_READ);
    EXPECT_LE(result.bytes.size(), c.decoded.size());
}

// The row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BasicFilterTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ASCII85 over long streams, where a group, a 'z', white space or the marker
// meets the edge of the filter's 16 KiB input block, of its 32 KiB output
// window or of its digit stage (1024 groups): the filter must give what a
// decoder that takes one character at a time gives, to the byte and the code.
struct Ascii85Reference {
    Bytes bytes;
    int32_t code = 0;
    size_t markerEnd = 0;  // just after "~>", 0 when there is none
};

// Keeps just the running value of the current group and its digit count, with no stage and no
// blocks, so no buffer edge can affect it. It returns at the first error with the bytes made so
// far, which is the result the filter has to match.
Ascii85Reference decodeAscii85OneByOne(const Bytes& in) {
    Ascii85Reference result;
    // 64 bits wide because five digits can reach 85^5 - 1 = 4437053124, which is above 2^32 - 1.
    uint64_t group = 0;
    int digits = 0;
    bool tilde = false;
    // Needs at least two digits. It pads with 84, the value of 'u', and keeps one byte less than
    // there were digits; false means the padded value does not fit 32 bits, and then nothing is
    // appended. "!!" pads to 614124, whose top byte is 0, so it gives one zero byte.
    auto flush = [&]() {
        int bytes = digits - 1;
        for (int i = digits; i < 5; ++i) group = group * 85 + 84;
        if (group > 0xFFFFFFFFu) return false;
        for (int i = 0; i < bytes; ++i) result.bytes.push_back(static_cast<uint8_t>(group >> (24 - 8 * i)));
        return true;
    };
    auto isSpace = [](uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; };
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t c = in[i];
        if (tilde) {
            if (isSpace(c)) continue;
            // The order counts: a wrong character or a lone digit is refused before flush() can
            // append anything, and with no digits left flush() is not called.
            if (c != '>' || digits == 1 || (digits >= 2 && !flush())) {
                result.code = FLT_ERR_FORMAT;
                return result;
            }
            // i is the index of '>', so this is at least 2 when there is a marker, which leaves 0
            // free to mean none.
            result.markerEnd = i + 1;
            return result;
        }
        if (c >= '!' && c <= 'u') {
            group = group * 85 + (c - 33u);
            if (++digits == 5) {
                if (group > 0xFFFFFFFFu) {
                    result.code = FLT_ERR_FORMAT;
                    return result;
                }
                for (int k = 0; k < 4; ++k) result.bytes.push_back(static_cast<uint8_t>(group >> (24 - 8 * k)));
                group = 0;
                digits = 0;
            }
        } else if (c == 'z' && digits == 0) {
            // A 'z' with digits pending does not get here: it is not white space either, so it
            // ends in the error branch below.
            result.bytes.insert(result.bytes.end(), 4, 0);
        } else if (c == '~') {
            tilde = true;
        } else if (!isSpace(c)) {
            result.code = FLT_ERR_FORMAT;
            return result;
        }
    }
    // Without a marker a single leftover digit is dropped and the code stays 0, whereas the same
    // digit in front of "~>" is an error.
    if (digits >= 2 && !flush()) result.code = FLT_ERR_FORMAT;
    return result;
}

// `groups` encoded groups of pseudo-random words (every seventh one zero, as
// 'z'), white space of every kind put between any two characters now and
// then, lines of `lineLength` characters; the text is cut or spoilt at
// `faultAt` by `fault` when that is not empty.
Bytes longAscii85(uint32_t seed, size_t groups, size_t lineLength, size_t faultAt = 0, const std::string& fault = "") {
    // The text depends on the arguments alone, so a failing case can be repeated exactly.
    Bytes text;
    uint32_t state = seed;
    // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same on each
    // platform.
    auto next = [&]() { return state = state * 1664525u + 1013904223u; };
    const char spaces[] = {' ', '\t', '\r', '\f', '\0'};
    // Counts digits only. Neither a 'z' nor the extra white space moves it, so a line may be
    // longer than lineLength.
    size_t column = 0;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t value = next();
        if (value % 7 == 0) {
            text.push_back('z');
        } else {
            char digits[5];
            for (int k = 4; k >= 0; --k) {
                digits[k] = static_cast<char>('!' + value % 85);
                value /= 85;
            }
            for (char digit : digits) {
                text.push_back(static_cast<uint8_t>(digit));
                // A length of 80 ends lines after sixteen whole groups; 73 is fourteen groups and
                // three digits, so there the line ends fall inside groups.
                if (++column == lineLength) {
                    text.push_back('\n');
                    column = 0;
                }
                // After about one digit in 97. The kind comes from higher bits of the same state,
                // which next() has just advanced.
                if (next() % 97 == 0) text.push_back(static_cast<uint8_t>(spaces[(state >> 8) % 5]));
            }
        }
    }
    text.push_back('~');
    // An odd seed splits the marker with white space, which the decoder must skip between '~' and
    // '>'.
    if (seed % 2 == 1) text.insert(text.end(), {' ', '\n'});
    text.push_back('>');
    // Cutting the text also removes its marker, so the fault has to bring its own "~>" if the data
    // is to have one. The word "cut" is not appended and leaves the text simply ending there.
    if (!fault.empty() && faultAt < text.size()) {
        text.resize(faultAt);
        if (fault != "cut") text.insert(text.end(), fault.begin(), fault.end());
    }
    return text;
}

// A text whose character at `at` starts `piece`, the rest whole groups.
Bytes piecePlacedAt(size_t at, const std::string& piece) {
    // For at = 16383 the filler first reaches 16383 characters, drops three to end on a whole
    // group at 16380, and three spaces bring it back to 16383.
    Bytes text;
    while (text.size() < at) text.push_back(static_cast<uint8_t>("9jqo^"[text.size() % 5]));
    // Keep the groups whole in front of the piece; the filler after them is spaces.
    while (text.size() % 5 != 0) text.pop_back();
    while (text.size() < at) text.push_back(' ');
    text.insert(text.end(), piece.begin(), piece.end());
    // Eight whole groups and a marker follow the piece. When the piece itself ends the data, none
    // of this may be decoded.
    for (int i = 0; i < 40; ++i) text.push_back(static_cast<uint8_t>("9jqo^"[i % 5]));
    text.insert(text.end(), {'~', '>'});
    return text;
}

// Holds no expected output; the test works it out with decodeAscii85OneByOne().
struct LongAscii85Case {
    std::string name;
    Bytes encoded;
};

std::vector<LongAscii85Case> longAscii85Cases() {
    std::vector<LongAscii85Case> cases = {
        {"aligned_lines", longAscii85(1, 30000, 80)},
        {"lines_split_groups", longAscii85(2, 30000, 73)},
        {"one_line", longAscii85(3, 30000, 1u << 30)},
        {"short_lines", longAscii85(4, 9000, 3)},
        {"cut_in_a_group", longAscii85(5, 30000, 64, 100003, "cut")},
        {"z_inside_a_late_group", longAscii85(7, 30000, 75, 90001, "!!z!!!~>")},
        {"bad_character_late", longAscii85(8, 30000, 75, 70000, "!!{")},
        {"overflow_late", longAscii85(9, 30000, 75, 50000, "     s8W-\"~>")},
        {"one_digit_final_group", longAscii85(10, 30000, 75, 80000, "     !~>")},
        {"tilde_then_wrong", longAscii85(11, 30000, 75, 80000, "     !!~ x")},
        {"upstream_ends_with_two_digits", longAscii85(12, 30000, 75, 80000, "     !!")},
    };
    // The ending and the group edges right at the 16 KiB input block's edge
    // and at the stage's (5120 digits).
    const std::pair<const char*, const char*> pieces[] = {{"marker", "~>"},          {"split_marker", "~\n>"},
                                                          {"z", "z"},                 {"z_in_group", "!!z"},
                                                          {"max_group", "s8W-!"},     {"spaces_then_group", "\n\r s8W-!"},
                                                          {"overflow", "s8W-\""},    {"tilde_then_x", "~x"},
                                                          {"bad_character", "{"}};
    // Three edges, six distances and nine pieces make 162 cases. A distance of 1 to 4 lets the
    // longer pieces straddle the edge, such as '~' as the last byte before it and '>' as the first
    // after it.
    for (size_t edge : {size_t{16384}, size_t{5120}, size_t{32768}}) {
        for (size_t before : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}}) {
            for (const auto& piece : pieces) {
                cases.push_back({std::string(piece.first) + "_" + std::to_string(before) + "_before_" + std::to_string(edge), piecePlacedAt(edge - before, piece.second)});
            }
        }
    }
    return cases;
}

class LongAscii85Test : public ::testing::TestWithParam<LongAscii85Case> {};

TEST_P(LongAscii85Test, GivesWhatOneByOneDecodingGives) {
    const LongAscii85Case& c = GetParam();
    // Computed once per case, since neither the chunk nor the read size may change the result.
    Ascii85Reference want = decodeAscii85OneByOne(c.encoded);
    // Text after the marker must stay upstream; data that ends without one
    // ends with the upstream.
    const Bytes trailer = want.markerEnd != 0 ? bytesOf("\nrest of the program") : Bytes{};
    for (int32_t chunk : {1, 7, 5000, 1 << 20}) {
        // A read of 3 bytes is smaller than the four that a group gives, so groups are split
        // between reads.
        for (int32_t readSize : {3, 4096, 100000}) {
            Bytes input = c.encoded;
            input.insert(input.end(), trailer.begin(), trailer.end());
            MemorySource source(input, chunk);
            Drained result = decodeWith(FilterKind::ASCII85, FilterParameters{}, source, readSize);
            ASSERT_EQ(result.code, want.code) << "chunk " << chunk << " read " << readSize;
            ASSERT_EQ(result.bytes.size(), want.bytes.size()) << "chunk " << chunk << " read " << readSize;
            // Compared as a plain truth value, so that a failure does not print two outputs of
            // many thousands of bytes.
            ASSERT_TRUE(result.bytes == want.bytes) << "chunk " << chunk << " read " << readSize;
            // The filter reads ahead in blocks, so this holds only if it gives back exactly what
            // it took beyond the marker.
            if (want.markerEnd != 0) {
                ASSERT_EQ(source.position(), want.markerEnd) << "chunk " << chunk << " read " << readSize;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LongAscii85Test, ::testing::ValuesIn(longAscii85Cases()),
                         [](const ::testing::TestParamInfo<LongAscii85Case>& info) { return info.param.name; });

// Every filter's memory comes from the kernel, and all of it goes back.
TEST(FilterMemory, EveryFilterReleasesWhatItTakesAndFailsCleanly) {
    for (FilterKind kind : {FilterKind::ASCIIHex, FilterKind::ASCII85, FilterKind::RunLength, FilterKind::Flate}) {
        // The count is taken before the filter is opened and compared as a difference, so
        // allocations that were already live do not matter.
        int32_t live = zrTestLiveAllocations();
        // The input is written for the hexadecimal filter. What the other kinds make of it is not
        // checked, only that their memory is returned.
        MemorySource source(bytesOf("41>"));
        Drained result = decodeWith(kind, FilterParameters{}, source);
        (void)result;
        EXPECT_EQ(zrTestLiveAllocations(), live) << filterDisplayName(kind);
        // With the allocation failing, opening must return nullptr, and the live count is then
        // compared once more so that a failed opening leaves nothing behind.
        zrTestFailAllocation(1);
        MemorySource again(bytesOf("41>"));
        EXPECT_EQ(openDecodeFilter(kind, FilterParameters{}, again), nullptr) << filterDisplayName(kind);
        zrTestReset();
        EXPECT_EQ(zrTestLiveAllocations(), live) << filterDisplayName(kind);
    }
}

TEST(FilterNames, NamesAndShortFormsMapToKinds) {
    struct Name {
        const char* text;
        bool known;
        FilterKind kind;
    };
    // The last three rows are names that must be refused: one lacks its final letter, one is in
    // the wrong case and one names an encoder. Their kind is not compared.
    const Name names[] = {{"ASCIIHexDecode", true, FilterKind::ASCIIHex}, {"AHx", true, FilterKind::ASCIIHex},
                          {"ASCII85Decode", true, FilterKind::ASCII85},   {"A85", true, FilterKind::ASCII85},
                          {"RunLengthDecode", true, FilterKind::RunLength}, {"RL", true, FilterKind::RunLength},
                          {"FlateDecode", true, FilterKind::Flate},       {"Fl", true, FilterKind::Flate},
                          {"LZWDecode", true, FilterKind::LZW},           {"LZW", true, FilterKind::LZW},
                          {"DCTDecode", true, FilterKind::DCT},           {"DCT", true, FilterKind::DCT},
                          {"CCITTFaxDecode", true, FilterKind::CCITTFax}, {"CCF", true, FilterKind::CCITTFax},
                          {"SubFileDecode", true, FilterKind::SubFile},   {"FlateDecod", false, FilterKind::Flate},
                          {"flatedecode", false, FilterKind::Flate},      {"NullEncode", false, FilterKind::Flate}};
    for (const Name& name : names) {
        // Starts as SubFile so that a lookup that answers true without setting the kind fails on
        // each known row of another kind.
        FilterKind kind = FilterKind::SubFile;
        bool known = filterKindFromName(name.text, static_cast<int32_t>(std::strlen(name.text)), &kind);
        EXPECT_EQ(known, name.known) << name.text;
        if (name.known) {
            EXPECT_EQ(kind, name.kind) << name.text;
        }
    }
    // A length of 0 must be refused even though the text behind it is a known name, and the null
    // pointer must not be written through.
    EXPECT_FALSE(filterKindFromName("AHx", 0, nullptr));
    EXPECT_STREQ(filterDisplayName(FilterKind::ASCII85), "ASCII85");
    EXPECT_STREQ(filterDisplayName(FilterKind::CCITTFax), "CCITTFax");
}

// A filter stacked on a filter gives back through both: the outer filter's
// tail goes into the inner filter's output, the inner one's into the file.
TEST(FilterChain, StackedFiltersLeaveTheFileAfterTheInnerMarker) {
    Bytes runs = runLengthEncode(bytesOf("aaaaabcd"));
    Bytes inner = bytesOf(hexEncode(runs) + " rest");
    // The hex data carries the RunLength data and two bytes after its 128.
    std::string hex = hexEncode(Bytes(runs.begin(), runs.end()));
    // The closing '>' comes off so that 'A' and 'B' can follow the RunLength end mark within the
    // same hexadecimal data, which then gets a new '>'.
    hex.pop_back();
    hex += "4142>";
    // Chunks of 5 bytes are odd, so they split digit pairs.
    MemorySource file(bytesOf(hex + " rest"), 5);
    ByteSource* hexFilter = openDecodeFilter(FilterKind::ASCIIHex, FilterParameters{}, file);
    ASSERT_NE(hexFilter, nullptr);
    ByteSource* runFilter = openDecodeFilter(FilterKind::RunLength, FilterParameters{}, *hexFilter);
    ASSERT_NE(runFilter, nullptr);
    Drained decoded = drain(*runFilter);
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.bytes, bytesOf("aaaaabcd"));
    // The outer filter is closed first because it was opened on the inner one, which is still
    // needed for the next read.
    closeDecodeFilter(runFilter);
    Drained after = drain(*hexFilter);
    // These two bytes lie behind the end mark 128, so they arrive here only if the outer filter
    // gave back what it had read too far.
    EXPECT_EQ(after.bytes, bytesOf("AB"));
    closeDecodeFilter(hexFilter);
    EXPECT_EQ(file.rest(), bytesOf(" rest"));
    (void)inner;
}

}  // namespace
}  // namespace zreps::wide::testing
