// The PostScript tokenizer: a pure function that finds the next token in a
// window of program text, and the decoders that turn a string token's text
// into its bytes. It never reads a file; its caller owns the window.
#pragma once

#include "frame/hex_pairs.h"

#include <cstdint>

namespace zreps::wide {

enum class TokenKind : uint8_t {
    Integer,
    Real,
    Name,           // an executable name: text is the name
    LiteralName,    // /name: text is the name without the slash
    ImmediateName,  // //name: text is the name without the slashes
    String,         // (...): text is between the parentheses, escapes not yet decoded
    HexString,      // <...>: text is between the brackets
    Ascii85String,  // <~...~>: text is between <~ and ~>
    ProcedureBegin,
    ProcedureEnd,
    ArrayBegin,     // [ (an executable name in the language; kept apart for clarity)
    ArrayEnd,
    DictionaryBegin,
    DictionaryEnd,
    Comment         // %...: text runs to the line end, without it
};

enum class ScanResult : uint8_t {
    Token,     // `token` holds the next token
    NeedMore,  // the window ends inside a token (or before one starts): offer more text
    End,       // only white space (and no token) up to the end of the input
    Error      // a syntax error: an unterminated or malformed string, a lone '>'
};

struct Token {
    TokenKind kind = TokenKind::Name;
    int32_t textStart = 0;   // offset of the token's text in the window
    int32_t textLength = 0;
    int32_t consumed = 0;    // bytes from the window's start to just after the token
    int32_t integer = 0;     // Integer
    double real = 0;         // Real
};

// The largest name the language allows; a longer one is an error.
constexpr int32_t kLongestName = 127;

// Scans the first token in bytes[0, size). `endOfInput` says that no text
// follows the window, so that a name or number at its very end is complete.
// A token that ends exactly at the window's end without endOfInput is
// NeedMore, because the next byte could extend it (`12` of `123`). A name,
// number or delimiter is consumed together with one white-space byte after it,
// as the language's `token` does.
ScanResult scanToken(const uint8_t* bytes, int32_t size, bool endOfInput, Token& token) noexcept;

// Whether the byte ends a name or number: white space or a delimiter.
bool isWhiteSpace(uint8_t byte) noexcept;
bool isDelimiter(uint8_t byte) noexcept;

// Parses `text` as a PostScript number (integer, real or radix); returns false
// when it is not one, so that it is a name. Integers beyond 32 bits become reals.
bool parseNumber(const uint8_t* text, int32_t length, bool* isReal, int32_t* integer, double* real) noexcept;

// The decoders write at most `capacity` bytes to `out` (null to measure) and
// return the decoded length; the caller allocates from a measure first. They
// accept what scanToken accepted; ASCII85 also returns -1 for bad text.
int32_t decodeLiteralString(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept;
int32_t decodeHexString(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept;
int32_t decodeAscii85String(const uint8_t* text, int32_t length, uint8_t* out, int32_t capacity) noexcept;


}  // namespace zreps::wide
