// Tests of the tokenizer: one table of windows and the first token each holds,
// including truncated windows, and one of the string decoders.
#include "zrepsx32/language/tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zreps::wide {
namespace {

// Checks scanToken and the three string decoders against two tables, as parameterised GoogleTest
// suites in which a row is one test, printed by its label when it fails. A scan row makes one
// scanToken call, and its result decides what is compared: a token in full, NeedMore by its
// consumed count, End and Error by the result alone. A decode row calls its decoder twice, first
// without a buffer to measure and then into a buffer with guard bytes behind the measured length.
// The tests share no state, so rows can be added or reordered freely.
struct ScanCase {
    const char* label;
    // The window's size bounds the scan, not a terminator. A row built from a plain literal ends
    // at the literal's first zero byte, so a window holding one needs an explicit length.
    std::string window;
    // Tells whether the window's end is the input's end. The same kind of text then scans
    // differently: "showpage" with true is a finished name, while "12" with false is NeedMore,
    // because another digit could follow.
    bool endOfInput;
    ScanResult result;
    TokenKind kind;
    std::string text;  // the token's text, for Token results
    // For a token this counts from the window's start, leading blanks included: "  42 " gives 5,
    // two blanks, two digits and the blank that ends the number. For NeedMore it counts the blanks
    // ahead of the unfinished token. Error and End rows carry 0, which is not compared.
    int32_t consumed;
    // The defaults let rows of other kinds leave out both numbers. A Real row must still write the
    // 0 here to reach the field after it.
    int32_t integer = 0;
    double real = 0;
};

// GoogleTest prints a parameter through this operator, which it finds by argument-dependent
// lookup, so it has to stay in the namespace of ScanCase.
std::ostream& operator<<(std::ostream& out, const ScanCase& c) { return out << c.label; }

class ScanTokenTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTokenTest, FindsTheFirstToken) {
    const ScanCase& c = GetParam();
    Token token;
    auto result = scanToken(reinterpret_cast<const uint8_t*>(c.window.data()), static_cast<int32_t>(c.window.size()),
                            c.endOfInput, token);
    // The casts make a failure print numbers instead of raw enum bytes. ASSERT ends the test here,
    // since after a wrong result the token's fields would be compared with values meant for
    // another outcome.
    ASSERT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    if (result != ScanResult::Token) {
        if (result == ScanResult::NeedMore) {
            EXPECT_EQ(token.consumed, c.consumed);
        }
        return;
    }
    EXPECT_EQ(static_cast<int>(token.kind), static_cast<int>(c.kind));
    // textStart and textLength are offsets into the window and leave the delimiters out: "/Width
    // 4" gives start 1 and length 5. The text is still undecoded, so the backslash in "(a\)b)"
    // stays in it.
    EXPECT_EQ(c.window.substr(static_cast<size_t>(token.textStart), static_cast<size_t>(token.textLength)), c.text);
    EXPECT_EQ(token.consumed, c.consumed);
    if (token.kind == TokenKind::Integer) {
        EXPECT_EQ(token.integer, c.integer);
    }
    if (token.kind == TokenKind::Real) {
        // Allows a difference of a few units in the last place, so the test does not depend on how
        // the scanner rounds a decimal fraction.
        EXPECT_DOUBLE_EQ(token.real, c.real);
    }
}

using K = TokenKind;
using R = ScanResult;
// The consumed counts fix where data after a token begins. "image" followed by CR LF takes 5 + 2 =
// 7 bytes, but followed by two blanks only 6, so the second blank belongs to the data. "pop}"
// takes 3 and leaves the brace for the next token. A window ending in CR is NeedMore, as an LF
// could still belong to it. 4294967296 is one more than 32 bits hold and becomes a Real, while
// 16#FFFFFFFF fills the 32 bits and reads as -1.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ScanTokenTest,
    ::testing::Values(
        ScanCase{"integer", "  42 ", false, R::Token, K::Integer, "42", 5, 42},
        ScanCase{"negative integer", "-17}", false, R::Token, K::Integer, "-17", 3, -17},
        ScanCase{"integer beyond 32 bits is real", "4294967296 ", false, R::Token, K::Real, "4294967296", 11, 0, 4294967296.0},
        ScanCase{"smallest integer", "-2147483648 ", false, R::Token, K::Integer, "-2147483648", 12, INT32_MIN},
        ScanCase{"real with point", "3.25 ", false, R::Token, K::Real, "3.25", 5, 0, 3.25},
        ScanCase{"real leading point", "-.5 ", false, R::Token, K::Real, "-.5", 4, 0, -0.5},
        ScanCase{"real trailing point", "2. ", false, R::Token, K::Real, "2.", 3, 0, 2.0},
        ScanCase{"real exponent", "1.5e3 ", false, R::Token, K::Real, "1.5e3", 6, 0, 1500.0},
        ScanCase{"real negative exponent", "25E-2 ", false, R::Token, K::Real, "25E-2", 6, 0, 0.25},
        ScanCase{"radix", "16#FF ", false, R::Token, K::Integer, "16#FF", 6, 255},
        ScanCase{"radix as bit pattern", "16#FFFFFFFF ", false, R::Token, K::Integer, "16#FFFFFFFF", 12, -1},
        ScanCase{"binary radix", "2#1010 ", false, R::Token, K::Integer, "2#1010", 7, 10},
        ScanCase{"bad radix digit is a name", "8#9 ", false, R::Token, K::Name, "8#9", 4},
        ScanCase{"lone sign is a name", "- ", false, R::Token, K::Name, "-", 2},
        ScanCase{"exponent without digits is a name", "1e ", false, R::Token, K::Name, "1e", 3},
        ScanCase{"name", "moveto\n", false, R::Token, K::Name, "moveto", 7},
        ScanCase{"name ended by delimiter", "pop}", false, R::Token, K::Name, "pop", 3},
        ScanCase{"name eats one CR LF", "image\r\nAB", false, R::Token, K::Name, "image", 7},
        ScanCase{"name eats only one blank", "image  AB", false, R::Token, K::Name, "image", 6},
        ScanCase{"end-of-job byte separates tokens", "\x04\n\x04save\x04", true, R::Token, K::Name, "save", 8},
        ScanCase{"literal name", "/Width 4", false, R::Token, K::LiteralName, "Width", 7},
        ScanCase{"empty literal name", "/{", false, R::Token, K::LiteralName, "", 1},
        ScanCase{"immediate name", "//add ", false, R::Token, K::ImmediateName, "add", 6},
        ScanCase{"string with nesting", "(a(b)c) ", false, R::Token, K::String, "a(b)c", 7},
        ScanCase{"string with escaped paren", "(a\\)b) ", false, R::Token, K::String, "a\\)b", 6},
        ScanCase{"hex string", "<4a 4B>x", false, R::Token, K::HexString, "4a 4B", 7},
        ScanCase{"ascii85 string", "<~87cURD]~>", false, R::Token, K::Ascii85String, "87cURD]", 11},
        ScanCase{"dictionary begin", "<</A 1>>", false, R::Token, K::DictionaryBegin, "<<", 2},
        ScanCase{"dictionary end", ">> def", false, R::Token, K::DictionaryEnd, ">>", 2},
        ScanCase{"procedure", "{pop}", false, R::Token, K::ProcedureBegin, "{", 1},
        ScanCase{"procedure end", "} bind", false, R::Token, K::ProcedureEnd, "}", 1},
        ScanCase{"array", "[1 2]", false, R::Token, K::ArrayBegin, "[", 1},
        ScanCase{"array end", "]", false, R::Token, K::ArrayEnd, "]", 1},
        ScanCase{"comment", "%%BeginData: 10 Binary Bytes\nx", false, R::Token, K::Comment, "%BeginData: 10 Binary Bytes", 29},
        ScanCase{"comment at end of input", "% last", true, R::Token, K::Comment, " last", 6},
        ScanCase{"name at end of input", "showpage", true, R::Token, K::Name, "showpage", 8},
        ScanCase{"only white space at end", " \r\n\t", true, R::End, K::Name, "", 0},
        // Truncated windows: the next bytes could change the token.
        ScanCase{"truncated number", "12", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated after CR", "  image\r", false, R::NeedMore, K::Name, "", 2},
        ScanCase{"truncated string", "(abc", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated escape", "(ab\\", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated hex", "<4a4", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated after <", "<", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated ascii85", "<~87c~", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"truncated comment", "%abc", false, R::NeedMore, K::Name, "", 0},
        ScanCase{"only white space so far", "   ", false, R::NeedMore, K::Name, "", 3},
        // Syntax errors.
        ScanCase{"unterminated string at end", "(abc", true, R::Error, K::Name, "", 0},
        ScanCase{"unterminated hex at end", "<4a", true, R::Error, K::Name, "", 0},
        ScanCase{"bad hex digit", "<4g>", false, R::Error, K::Name, "", 0},
        ScanCase{"lone closing paren", ")", false, R::Error, K::Name, "", 0},
        ScanCase{"lone greater-than", "> ", false, R::Error, K::Name, "", 0},
        ScanCase{"name too long", std::string(200, 'a') + " ", false, R::Error, K::Name, "", 0}));

struct DecodeCase {
    const char* label;
    // Used as the index into the decoders array of the test, so the numbers and the order of that
    // array must change together.
    int kind;  // 0 literal, 1 hex, 2 ascii85
    std::string text;
    // The decoded length, which both the measuring and the writing call must return. A row with -1
    // ends after measuring, and its bytes are not compared.
    int32_t length;  // -1 for an error
    std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.label; }

class DecodeStringTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStringTest, DecodesMeasureThenBytes) {
    const DecodeCase& c = GetParam();
    auto text = reinterpret_cast<const uint8_t*>(c.text.data());
    auto length = static_cast<int32_t>(c.text.size());
    using Decoder = int32_t (*)(const uint8_t*, int32_t, uint8_t*, int32_t);
    // The order is that of DecodeCase::kind. One function pointer type fits the three decoders
    // because they share a signature.
    Decoder decoders[] = {decodeLiteralString, decodeHexString, decodeAscii85String};
    // A null buffer with capacity 0 asks for the length alone. ASSERT is needed because the buffer
    // below is sized from this answer.
    int32_t measured = decoders[c.kind](text, length, nullptr, 0);
    ASSERT_EQ(measured, c.length);
    // An expected error ends here; a negative length turned into size_t below would ask for a huge
    // string.
    if (measured < 0) return;
    // The four extra '#' bytes lie behind the capacity passed to the decoder and show whether it
    // wrote too far.
    std::string out(static_cast<size_t>(measured) + 4, '#');
    int32_t written = decoders[c.kind](text, length, reinterpret_cast<uint8_t*>(out.data()), measured);
    EXPECT_EQ(written, measured);
    EXPECT_EQ(out.substr(0, static_cast<size_t>(measured)), c.bytes);
    EXPECT_EQ(out.substr(static_cast<size_t>(measured)), "####");  // nothing past the capacity
}

// An octal escape takes at most three digits, so \1234 is \123, which is 'S', and then a plain 4;
// \777 is 511, whose low byte is 0xFF. An odd last hex digit is filled up with 0: 414 gives 41 and
// 40, "A@". In ascii85 five characters give four bytes and a last group of n gives n - 1, so seven
// characters make five bytes, while eleven leave one over, an error. "uuuuu" stands for 85^5 - 1,
// more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeStringTest,
    ::testing::Values(DecodeCase{"plain", 0, "abc", 3, "abc"},
                      DecodeCase{"escapes", 0, "a\\n\\t\\\\\\(\\)", 6, "a\n\t\\()"},
                      DecodeCase{"octal", 0, "\\101\\0\\7x\\1234", 6, std::string("A\0\ax", 4) + "S4"},
                      DecodeCase{"octal overflow keeps low byte", 0, "\\777", 1, "\xFF"},
                      DecodeCase{"line continuation", 0, "ab\\\ncd\\\r\nef", 6, "abcdef"},
                      DecodeCase{"CR and CR LF become LF", 0, "a\rb\r\nc", 5, "a\nb\nc"},
                      DecodeCase{"unknown escape keeps char", 0, "\\q", 1, "q"},
                      DecodeCase{"trailing backslash", 0, "a\\", 1, "a"},
                      DecodeCase{"hex", 1, "4a 4B\n7e", 3, "JK~"},
                      DecodeCase{"odd hex digit", 1, "414", 2, "A@"},
                      DecodeCase{"ascii85", 2, "87cURD]j7BEbo80", 12, "Hello world!"},
                      DecodeCase{"ascii85 z", 2, "z", 4, std::string(4, '\0')},
                      DecodeCase{"ascii85 partial group", 2, "87cUR DZ", 5, "Hello"},
                      DecodeCase{"ascii85 one char left", 2, "87cURD]j7BE", -1, ""},
                      DecodeCase{"ascii85 group overflow", 2, "uuuuu", -1, ""},
                      DecodeCase{"ascii85 bad char", 2, "87c{U", -1, ""}));

}  // namespace
}  // namespace zreps::wide
