// Fuzzes the tokenizer: the tokens of an input scanned whole must be the same
// tokens, with the same texts, when the input is offered a growing window at a
// time (as the program's file is), and the string decoders must measure
// exactly what they write and never write past their capacity.
#include "zrepsx32/language/tokenizer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using zreps::wide::ScanResult;
using zreps::wide::Token;
using zreps::wide::TokenKind;

void fail(const char* what) {
    std::fprintf(stderr, "tokenizer_fuzz: %s\n", what);
    std::abort();
}

void checkDecoder(int32_t (*decode)(const uint8_t*, int32_t, uint8_t*, int32_t), const uint8_t* text, int32_t length) {
    int32_t measured = decode(text, length, nullptr, 0);
    if (measured < 0) return;
    if (measured > length * 4 + 4) fail("decoded length beyond any bound");
    std::vector<uint8_t> out(static_cast<size_t>(measured) + 8, 0xAB);
    int32_t written = decode(text, length, out.data(), measured);
    if (written != measured) fail("decoder wrote a different length than it measured");
    for (size_t at = static_cast<size_t>(measured); at < out.size(); ++at)
        if (out[at] != 0xAB) fail("decoder wrote past its capacity");
    // A short capacity must be respected too.
    if (measured > 1) {
        std::vector<uint8_t> small(static_cast<size_t>(measured), 0xAB);
        decode(text, length, small.data(), measured / 2);
        for (size_t at = static_cast<size_t>(measured / 2); at < small.size(); ++at)
            if (small[at] != 0xAB) fail("decoder wrote past a short capacity");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16) || size < 1) return 0;
    const auto length = static_cast<int32_t>(size);
    const int32_t step = 1 + data[0] % 17;  // how much each refill adds
    int32_t whole = 0;   // position of the scan over the whole input
    int32_t start = 0;   // the windowed scan's window start
    int32_t limit = 0;   // and end
    for (int32_t tokens = 0; tokens < 100000; ++tokens) {
        Token expected;
        ScanResult wholeResult = zreps::wide::scanToken(data + whole, length - whole, true, expected);
        if (wholeResult == ScanResult::NeedMore) fail("NeedMore at the end of the input");
        // The same token through a window that grows by `step` bytes.
        Token got;
        ScanResult windowResult;
        while (true) {
            bool atEnd = limit >= length;
            windowResult = zreps::wide::scanToken(data + start, limit - start, atEnd, got);
            if (windowResult != ScanResult::NeedMore) break;
            if (got.consumed < 0 || got.consumed > limit - start) fail("NeedMore consumed outside the window");
            start += got.consumed;
            limit = limit + step < length ? limit + step : length;
        }
        if (start != whole) {
            // A window may have discarded white space the whole scan skips itself.
            if (start < whole) fail("windowed scan fell behind");
            for (int32_t at = whole; at < start; ++at)
                if (!zreps::wide::isWhiteSpace(data[at])) fail("windowed scan skipped a non-blank");
        }
        if (windowResult != wholeResult) fail("windowed and whole scans disagree on the result");
        if (wholeResult != ScanResult::Token) break;
        if (got.kind != expected.kind) fail("windowed and whole scans disagree on the kind");
        const uint8_t* gotText = data + start + got.textStart;
        const uint8_t* expectedText = data + whole + expected.textStart;
        if (got.textLength != expected.textLength || std::memcmp(gotText, expectedText, static_cast<size_t>(got.textLength)) != 0)
            fail("windowed and whole scans disagree on the text");
        if (start + got.consumed != whole + expected.consumed) fail("windowed and whole scans end apart");
        if (expected.consumed <= 0 || whole + expected.consumed > length) fail("token consumed nothing or too much");
        if (expected.kind == TokenKind::String) checkDecoder(zreps::wide::decodeLiteralString, expectedText, expected.textLength);
        if (expected.kind == TokenKind::HexString) checkDecoder(zreps::wide::decodeHexString, expectedText, expected.textLength);
        if (expected.kind == TokenKind::Ascii85String) checkDecoder(zreps::wide::decodeAscii85String, expectedText, expected.textLength);
        whole += expected.consumed;
        start = whole;
        if (limit < start) limit = start;
    }
    checkDecoder(zreps::wide::decodeAscii85String, data, length);
    checkDecoder(zreps::wide::decodeLiteralString, data, length);
    return 0;
}
