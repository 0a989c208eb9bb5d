// The PostScript tokenizer and the string-token decoders: byte-level code with
// no state between calls, so that the evaluator can hand it any window of the
// program file, of a string it executes, or of a string given to `token`.
#include "zrepsx32/language/tokenizer.h"

#include <array>

namespace zreps::wide {

namespace {

// Classes bytes through two lookup tables and cuts PostScript text into tokens, where class 0
// marks a byte that can stand in a name or number. scanToken skips white space, branches on the
// first byte and reports offsets into the caller's window without copying text. A run of regular
// bytes without a slash is offered to parseNumber and becomes a name only when that refuses it.
// After NeedMore no partial token is kept, so the caller drops token.consumed bytes, extends the
// window and scans again from the token's first byte. String text comes back still encoded, for
// the three decoders to turn into bytes.
enum : uint8_t { kWhite = 1, kDelimiter = 2, kNotHex = 0xFF };

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> classes{};
    // Ctrl-D, the end-of-job byte that spoolers and some producers (GLE) put
    // ahead of a program, separates tokens as Ghostscript takes it.
    for (uint8_t byte : {0, 4, 9, 10, 12, 13, 32}) classes[byte] = kWhite;
    for (uint8_t byte : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) classes[byte] = kDelimiter;
    return classes;
}

constexpr std::array<uint8_t, 256> makeHexValues() {
    std::array<uint8_t, 256> values{};
    // Zero is a real digit value, so every other byte needs an explicit marker outside 0 to 15.
    for (auto& value : values) value = kNotHex;
    for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<uint8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        values['A' + digit] = static_cast<uint8_t>(10 + digit);
        values['a' + digit] = static_cast<uint8_t>(10 + digit);
    }
    return values;
}

constexpr std::array<uint8_t, 256> kClasses = makeClasses();
constexpr std::array<uint8_t, 256> kHexValues = makeHexValues();

// Powers of ten that a double holds exactly, so that a short decimal mantissa
// divided or multiplied by one is correctly rounded.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Works in steps of 1e22, the largest table entry, until the rest fits the table: 5e30 is 5 * 1e22
// and then * 1e8. The early returns matter because parseNumber lets exponents near a million
// through, which would otherwise take tens of thousands of rounds after the value has overflowed
// or reached zero.
double scaleByPowerOfTen(double value, int32_t exponent) noexcept {
    while (exponent > 22) {
        value *= 1e22;
        exponent -= 22;
        if (value > 1e308) return value;
    }
    while (exponent < -22) {
        value /= 1e22;
        exponent += 22;
        if (value == 0) return value;
    }
    // The exponent is now within -22 to 22, so either index is inside the table. Dividing by a
    // positive power keeps the exact table entry, where multiplying by 0.01 would bring in a
    // rounded factor.
    return exponent >= 0 ? value * kExactPowersOfTen[exponent] : value / kExactPowersOfTen[-exponent];
}

int32_t digitValue(uint8_t byte) noexcept {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'z') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'Z') return byte - 'A' + 10;
    // Larger than any base up to 36, so the caller's single digit >= base test also rejects bytes
    // that are no digit at all.
    return 99;
}

// Reads base#digits with the '#' at hashAt: 8#17 gives 1 * 8 + 7 = 15. On false *integer is
// untouched and the text becomes a name, as with 2#102, where the digit 2 is not below the base.
bool parseRadix(const uint8_t* text, int32_t length, int32_t hashAt, int32_t* integer) noexcept {
    int32_t base = 0;
    for (int32_t at = 0; at < hashAt; ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        base = base * 10 + (text[at] - '0');
        // Checked after each digit, so a long run of digits before the '#' cannot overflow base.
        if (base > 36) return false;
    }
    // An empty base leaves 0 and is refused here, as is a '#' with nothing after it.
    if (base < 2 || hashAt + 1 >= length) return false;
    uint64_t value = 0;
    for (int32_t at = hashAt + 1; at < length; ++at) {
        int32_t digit = digitValue(text[at]);
        if (digit >= base) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Testing on each round keeps value within 32 bits beforehand, so the next multiplication
        // by at most 36 fits in 64 bits.
        if (value > 0xFFFFFFFFu) return false;
    }
    // Radix numbers are 32-bit patterns: 16#FFFFFFFF is -1.
    *integer = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

// How many bytes of white space after a name or number the scan consumes (one,
// CR LF counting as one), or -1 when it cannot yet tell.
int32_t trailingWhiteSpace(const uint8_t* bytes, int32_t size, int32_t at, bool endOfInput) noexcept {
    if (at >= size || kClasses[bytes[at]] != kWhite) return 0;
    if (bytes[at] != '\r') return 1;
    if (at + 1 < size) return bytes[at + 1] == '\n' ? 2 : 1;
    // A CR is the last byte of the window, and an LF that belongs to it may come with the next
    // one.
    return endOfInput ? 1 : -1;
}

}  // namespace

bool isWhiteSpace(uint8_t byte) noexcept { return kClasses[byte] == kWhite; }
bool isDelimiter(uint8_t byte) noexcept { return kClasses[byte] == kDelimiter; }

bool parseNumber(const uint8_t* text, int32_t length, bool* isReal, int32_t* integer, double* real) noexcept {
    if (length <= 0) return false;
    // A '#' anywhere commits the text to the radix form; if that fails, it is not retried as
    // decimal. A sign before the base therefore makes a name.
    for (int32_t at = 0; at < length; ++at) {
        if (text[at] == '#') {
            *isReal = false;
            return parseRadix(text, length, at, integer);
        }
    }
    int32_t at = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        at = 1;
    }
    uint64_t mantissa = 0;
    // Leading zeros do not count. Nineteen digits are the most that always fit in 64 bits, since
    // 9999999999999999999 is below 2^64.
    int32_t significantDigits = 0;
    int32_t exponent = 0;  // of the kept mantissa's last digit
    int32_t digits = 0;
    bool sawPoint = false;
    bool sawExponent = false;
    for (; at < length; ++at) {
        uint8_t byte = text[at];
        if (byte >= '0' && byte <= '9') {
            ++digits;
            // The value is mantissa * 10^exponent throughout: 0.05 ends as 5 with exponent -2.
            // Past 19 digits, a digit before the point only raises the exponent and one after it
            // is dropped, so 12345678901234567890 keeps 1234567890123456789 with exponent 1.
            if (significantDigits < 19) {
                if (mantissa != 0 || byte != '0') ++significantDigits;
                mantissa = mantissa * 10 + static_cast<uint64_t>(byte - '0');
                if (sawPoint) --exponent;
            } else if (!sawPoint) {
                ++exponent;
            }
        } else if (byte == '.' && !sawPoint) {
            sawPoint = true;
        } else if ((byte == 'e' || byte == 'E') && digits > 0) {
            sawExponent = true;
            ++at;
            break;
        } else {
            return false;
        }
    }
    // Text such as "-", "." or "+." has no digits and is a name.
    if (digits == 0) return false;
    if (sawExponent) {
        bool exponentNegative = false;
        if (at < length && (text[at] == '+' || text[at] == '-')) {
            exponentNegative = text[at] == '-';
            ++at;
        }
        if (at >= length) return false;
        int32_t written = 0;
        for (; at < length; ++at) {
            if (text[at] < '0' || text[at] > '9') return false;
            // Stops growing at six digits, which prevents overflow while the loop still checks
            // that the remaining bytes are digits.
            if (written < 100000) written = written * 10 + (text[at] - '0');
        }
        exponent += exponentNegative ? -written : written;
    }
    // The negative limit is one larger, so -2147483648 is an integer while 2147483648 becomes a
    // real. A point or an exponent always makes a real, even in "1." or "1e0".
    if (!sawPoint && !sawExponent && exponent == 0 && mantissa <= (negative ? 2147483648ull : 2147483647ull)) {
        *isReal = false;
        *integer = negative ? static_cast<int32_t>(-static_cast<int64_t>(mantissa)) : static_cast<int32_t>(mantissa);
        return true;
    }
    double value = scaleByPowerOfTen(static_cast<double>(mantissa), exponent);
    *isReal = true;
    *real = negative ? -value : value;
    return true;
}

ScanResult scanToken(const uint8_t* bytes, int32_t size, bool endOfInput, Token& token) noexcept {
    int32_t at = 0;
    while (at < size && kClasses[bytes[at]] == kWhite) ++at;
    token.consumed = at;  // white space the caller may drop whatever the answer
    if (at >= size) return endOfInput ? ScanResult::End : ScanResult::NeedMore;
    const int32_t start = at;
    const uint8_t first = bytes[at];
    // Fills in the fields common to all tokens. Only here does consumed move past the token; after
    // an Error or NeedMore it still covers just the leading white space, and the kind and text
    // fields are not set.
    auto finish = [&](TokenKind kind, int32_t textStart, int32_t textEnd, int32_t end) {
        token.kind = kind;
        token.textStart = textStart;
        token.textLength = textEnd - textStart;
        token.consumed = end;
        return ScanResult::Token;
    };
    switch (first) {
    case '{': return finish(TokenKind::ProcedureBegin, start, start + 1, start + 1);
    case '}': return finish(TokenKind::ProcedureEnd, start, start + 1, start + 1);
    case '[': return finish(TokenKind::ArrayBegin, start, start + 1, start + 1);
    case ']': return finish(TokenKind::ArrayEnd, start, start + 1, start + 1);
    // Closing parentheses of strings are consumed in the '(' branch, so one met here has no
    // opening partner.
    case ')': return ScanResult::Error;
    case '>':
        if (start + 1 >= size) return endOfInput ? ScanResult::Error : ScanResult::NeedMore;
        if (bytes[start + 1] != '>') return ScanResult::Error;
        return finish(TokenKind::DictionaryEnd, start, start + 2, start + 2);
    case '%': {
        int32_t end = start + 1;
        while (end < size && bytes[end] != '\n' && bytes[end] != '\r' && bytes[end] != '\f') ++end;
        if (end >= size && !endOfInput) return ScanResult::NeedMore;
        int32_t after = end;
        if (after < size) {
            // The LF of a CR LF pair may be in the next window; accepting the CR alone would leave
            // that LF to be scanned separately.
            if (bytes[after] == '\r' && after + 1 >= size && !endOfInput) return ScanResult::NeedMore;
            after += (bytes[after] == '\r' && after + 1 < size && bytes[after + 1] == '\n') ? 2 : 1;
        }
        return finish(TokenKind::Comment, start + 1, end, after);
    }
    case '(': {
        int32_t depth = 1;
        int32_t end = start + 1;
        while (end < size) {
            uint8_t byte = bytes[end];
            if (byte == '\\') {
                end += 2;
                continue;
            }
            if (byte == '(') ++depth;
            // Only the parenthesis that brings the depth to zero ends the string: (a(b)c) goes 1,
            // 2, 1, 0 and yields a(b)c.
            if (byte == ')' && --depth == 0) break;
            ++end;
        }
        if (end >= size) return endOfInput ? ScanResult::Error : ScanResult::NeedMore;
        return finish(TokenKind::String, start + 1, end, end + 1);
    }
    case '<': {
        if (start + 1 >= size) return endOfInput ? ScanResult::Error : ScanResult::NeedMore;
        if (bytes[start + 1] == '<') return finish(TokenKind::DictionaryBegin, start, start + 2, start + 2);
        // The search starts after the opening tilde, so <~> does not close itself. The content is
        // not checked here; decodeAscii85String reports bad text.
        if (bytes[start + 1] == '~') {
            int32_t end = start + 2;
            while (end + 1 < size && !(bytes[end] == '~' && bytes[end + 1] == '>')) ++end;
            if (end + 1 >= size) return endOfInput ? ScanResult::Error : ScanResult::NeedMore;
            return finish(TokenKind::Ascii85String, start + 2, end, end + 2);
        }
        int32_t end = start + 1;
        while (end < size && bytes[end] != '>') {
            // A bad byte is an error at once, without waiting for the closing bracket.
            if (kHexValues[bytes[end]] == kNotHex && kClasses[bytes[end]] != kWhite) return ScanResult::Error;
            ++end;
        }
        if (end >= size) return endOfInput ? ScanResult::Error : ScanResult::NeedMore;
        return finish(TokenKind::HexString, start + 1, end, end + 1);
    }
    default: break;
    }
    // A name or a number, possibly after one or two slashes.
    int32_t textStart = start;
    TokenKind kind = TokenKind::Name;
    if (first == '/') {
        textStart = start + 1;
        kind = TokenKind::LiteralName;
        if (textStart < size && bytes[textStart] == '/') {
            textStart = start + 2;
            kind = TokenKind::ImmediateName;
        }
    }
    int32_t end = textStart;
    while (end < size && kClasses[bytes[end]] == 0) ++end;
    // Also holds back a lone slash at the window's end, since a second slash would change the
    // kind.
    if (end >= size && !endOfInput) return ScanResult::NeedMore;
    // Applies before number parsing, so a run of 128 digits is an error as well.
    if (end - textStart > kLongestName) return ScanResult::Error;
    int32_t white = trailingWhiteSpace(bytes, size, end, endOfInput);
    if (white < 0) return ScanResult::NeedMore;
    // Text after a slash is never tried as a number: /12 is a literal name.
    if (kind == TokenKind::Name) {
        bool isReal = false;
        if (parseNumber(bytes + textStart, end - textStart, &isReal, &token.integer, &token.real)) {
            return finish(isReal ? TokenKind::Real : TokenKind::Integer, textStart, end, end + white);
        }
    }
    return finish(kind, textStart, end, end + white);
}

// put counts every byte but stores only those below capacity, so the result is the full decoded
// length even when the output was cut short or out is null.
int32_t decodeLiteralString(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept {
    int32_t written = 0;
    auto put = [&](uint8_t byte) {
        if (out != nullptr && written < capacity) out[written] = byte;
        ++written;
    };
    for (int32_t at = 0; at < length;) {
        uint8_t byte = text[at++];
        if (byte == '\r') {
            // An unescaped line end of any kind is one newline in the string.
            if (at < length && text[at] == '\n') ++at;
            put('\n');
            continue;
        }
        if (byte != '\\') {
            put(byte);
            continue;
        }
        // A backslash with nothing after it is dropped. scanToken never yields such text, but a
        // direct caller can pass it.
        if (at >= length) break;
        uint8_t escaped = text[at++];
        switch (escaped) {
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case '\n': break;  // a line continuation
        case '\r':
            if (at < length && text[at] == '\n') ++at;
            break;
        default:
            if (escaped >= '0' && escaped <= '7') {
                int32_t value = escaped - '0';
                // Takes at most three octal digits in all, so \0534 is '+' (5 * 8 + 3 = 43)
                // followed by the character 4. The mask below wraps values above 255, such as \777
                // to 255.
                for (int32_t more = 0; more < 2 && at < length && text[at] >= '0' && text[at] <= '7'; ++more)
                    value = value * 8 + (text[at++] - '0');
                put(static_cast<uint8_t>(value & 0xFF));
            } else {
                // For any other byte just the backslash goes, which is also how \\, \( and \) are
                // decoded.
                put(escaped);
            }
        }
    }
    return written;
}

int32_t decodeHexString(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept {
    int32_t written = 0;
    // Holds the first digit of a pair, or -1 between pairs; white space may separate the two
    // digits.
    int32_t high = -1;
    for (int32_t at = 0; at < length; ++at) {
        uint8_t value = kHexValues[text[at]];
        if (value == kNotHex) continue;
        if (high < 0) {
            high = value;
            continue;
        }
        if (out != nullptr && written < capacity) out[written] = static_cast<uint8_t>(high << 4 | value);
        ++written;
        high = -1;
    }
    // An odd last digit is taken as if a 0 followed: ABC gives AB C0.
    if (high >= 0) {
        if (out != nullptr && written < capacity) out[written] = static_cast<uint8_t>(high << 4);
        ++written;
    }
    return written;
}

// A -1 can come after earlier groups were already written, so the contents of out count only when
// the result is not negative. One 'z' gives four bytes, so the output can be longer than the text.
int32_t decodeAscii85String(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept {
    int32_t written = 0;
    auto put = [&](uint8_t byte) {
        if (out != nullptr && written < capacity) out[written] = byte;
        ++written;
    };
    uint64_t group = 0;
    int32_t inGroup = 0;
    for (int32_t at = 0; at < length; ++at) {
        uint8_t byte = text[at];
        if (kClasses[byte] == kWhite) continue;
        // The shorthand is valid only between groups; inside one, 'z' falls through to the range
        // test and fails.
        if (byte == 'z' && inGroup == 0) {
            for (int i = 0; i < 4; ++i) put(0);
            continue;
        }
        if (byte < '!' || byte > 'u') return -1;
        group = group * 85 + static_cast<uint64_t>(byte - '!');
        if (++inGroup == 5) {
            // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit
            // group and this test.
            if (group > 0xFFFFFFFFu) return -1;
            for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<uint8_t>(group >> shift));
            group = 0;
            inGroup = 0;
        }
    }
    // One leftover character cannot describe a whole byte.
    if (inGroup == 1) return -1;
    if (inGroup > 1) {
        // Pads with the highest digit because the unused low digits were cut off, and zeros could
        // lower the kept bytes. For "5l" the digits 20 and 75 become 1090685999, whose top byte is
        // 65, 'A'; n characters give n - 1 bytes.
        for (int32_t pad = inGroup; pad < 5; ++pad) group = group * 85 + 84;
        if (group > 0xFFFFFFFFu) return -1;
        for (int32_t i = 0; i < inGroup - 1; ++i) put(static_cast<uint8_t>(group >> (24 - 8 * i)));
    }
    return written;
}

}  // namespace zreps::wide
