// The fast path that every reader of hexadecimal data in both modules shares
// (ZREPSF32's raster decoder, ZREPSX32's readhexstring and ASCIIHexDecode):
// the value of each byte as a digit, and digit pairs decoded many at a time.
// decodeHexPairs stops at whatever is not a digit; decodeHexPairsAcrossWhiteSpace
// also goes on past white space (the line ends every 60 to 255 digits that real
// files have) without returning to its caller. What is neither ends the run and
// is the caller's to handle ('>', a comment, a byte that is no digit).
#pragma once

#include <bit>
#include <cstdint>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Thirty-two digits a step where the processor has AVX2, chosen when the
// module runs (the 64-bit native build; the Windows DLLs keep SSE2).
#if defined(__x86_64__) && defined(__GNUC__)
#include "frame/processor_features.h"

#include <immintrin.h>
#define ZREPS_HEX_AVX2 1
#endif

namespace zreps {

// Value of each byte as a hex digit, or 0xFF.
struct HexDigitTable {
    uint8_t values[256];
    constexpr HexDigitTable() : values() {
        for (int byte = 0; byte < 256; ++byte) values[byte] = 0xFF;
        for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<uint8_t>(digit);
        for (int digit = 0; digit < 6; ++digit) {
            values['A' + digit] = static_cast<uint8_t>(10 + digit);
            values['a' + digit] = static_cast<uint8_t>(10 + digit);
        }
    }
};
inline constexpr HexDigitTable kHexDigits{};
inline uint8_t hexDigitValue(uint8_t byte) noexcept { return kHexDigits.values[byte]; }

namespace hex_detail {

// Decodes eight hex digits at once, a byte lane each (SWAR): false when any of
// them is not a digit. Little-endian only; elsewhere it always declines.
inline bool decodeEightHexDigits(const uint8_t* text, uint32_t* packed) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    } else {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        uint64_t x;
        std::memcpy(&x, text, 8);
        if ((x & kHigh) != 0) return false;
        const uint64_t raised = x | kHigh;  // each lane's top bit now says "at least" below
        const uint64_t digit = ((raised - 0x30 * kOnes) & ~(raised - 0x3A * kOnes)) & kHigh;
        const uint64_t folded = x | 0x20 * kOnes | kHigh;  // 'A'..'F' as 'a'..'f'
        const uint64_t letter = ((folded - 0x61 * kOnes) & ~(folded - 0x67 * kOnes)) & kHigh;
        if ((digit | letter) != kHigh) return false;
        const uint64_t nibbles = (x & 0x0F * kOnes) + 9 * ((x >> 6) & kOnes);
        uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
        pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
        pairs = (pairs | (pairs >> 16)) & 0xFFFFFFFFull;
        *packed = static_cast<uint32_t>(pairs);
        return true;
    }
}

// PostScript's white space: NUL, tab, LF, FF, CR and blank.
inline bool isWhiteSpace(uint8_t byte) noexcept {
    return byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t' || byte == '\f' || byte == 0;
}

// The bytes of white space from `from` on, up to `end`.
inline int32_t whiteSpaceRunLength(const uint8_t* from, const uint8_t* end) noexcept {
    const uint8_t* at = from;
    while (at < end && isWhiteSpace(*at)) ++at;
    return static_cast<int32_t>(at - from);
}

// A run of white space inside a block of text, to be stepped over: it starts
// at lane `at` and is `length` bytes long (it may go on past the block).
struct WhiteSpaceRun {
    int32_t at;
    int32_t length;  // 0: the block is not digits around one run of white space
};

// The one run of white space in a block of `kLanes` bytes whose lanes that are
// not digits are the bits of `notDigits` and whose white space lanes are those of
// `white`; length 0 when there is something else in the block too (a second
// run, a byte that is neither). A run that reaches the block's end is followed
// on in the text up to `textEnd`.
template <int32_t kLanes>
inline WhiteSpaceRun findWhiteSpaceRun(uint32_t notDigits, uint32_t white, const uint8_t* block,
                                       const uint8_t* textEnd) noexcept {
    if ((notDigits & ~white) != 0) return {0, 0};
    const int32_t at = std::countr_zero(notDigits);
    const uint32_t run = notDigits >> at;
    // One unbroken run of set bits from bit 0 (all 32 wrap to 0 here, as they should).
    if ((run & (run + 1)) != 0) return {0, 0};
    int32_t length = std::countr_one(run);
    if (at + length == kLanes) length += whiteSpaceRunLength(block + kLanes, textEnd);
    return {at, length};
}

// For lane i, 0x00 below the run's start and 0xFF from it on: the 16 or 32 bytes
// from kFromLane + 32 - at.
alignas(64) inline constexpr uint8_t kFromLane[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#if defined(__SSE2__)
// The lanes of sixteen bytes that are hex digits, as the bits of the result,
// and the pairs they make, in the low eight bytes of *packed (meaningful where
// both digits of a pair are digits).
inline uint32_t sixteenDigitsAndPairs(__m128i x, __m128i* packed) noexcept {
    // Signed compares: bytes from 0x80 up are negative and match neither range.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));  // 'A'..'F' as 'a'..'f'
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    const auto digits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    // A 16-bit lane holds a pair, the first digit in its low byte.
    const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4),
                                       _mm_srli_epi16(nibbles, 8));
    *packed = _mm_packus_epi16(pairs, pairs);
    return digits;
}

// A separator inside a block: the pairs of the digits before it (the lanes
// `digits` has set from bit 0 on, whose pairs are in `packed`) are taken here
// rather than by the narrower steps.
inline void takeLeadingPairs(uint32_t digits, __m128i packed, const uint8_t*& text, uint8_t*& out) noexcept {
    const int32_t leading = std::countr_one(digits);
    alignas(16) uint8_t decoded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(decoded), packed);
    std::memcpy(out, decoded, static_cast<size_t>(leading / 2));
    out += leading / 2;
    text += leading / 2 * 2;
}

inline uint32_t sixteenWhiteSpaceLanes(__m128i x) noexcept {
    const __m128i spaceOrNul = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_setzero_si128()));
    const __m128i lineEnd = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
    const __m128i tabOrFeed = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f')));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(spaceOrNul, lineEnd), tabOrFeed)));
}

// One step of sixteen bytes of text, with room for eight bytes out: the pairs
// of the digits at the text's start. With kAcrossWhiteSpace, a block that is
// digits around one run of white space gives the sixteen digits that follow
// the block's start with the run left out. Moves `text` and `out` past what
// it decoded; false when it stopped inside the block, at a byte that is not
// a digit (or at a first digit whose partner is not one).
template <bool kAcrossWhiteSpace>
inline bool decodeSixteenStep(const uint8_t*& text, const uint8_t* textEnd, uint8_t*& out) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    __m128i packed;
    const uint32_t digits = sixteenDigitsAndPairs(x, &packed);
    if (digits == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        out += 8;
        text += 16;
        return true;
    }
    if constexpr (kAcrossWhiteSpace) {
        const WhiteSpaceRun run = findWhiteSpaceRun<16>(~digits & 0xFFFF, sixteenWhiteSpaceLanes(x), text, textEnd);
        if (run.length > 0 && textEnd - text >= 16 + run.length) {
            // The block's digits before the run, then those after it.
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + run.length));
            const __m128i fromRun = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFromLane + 32 - run.at));
            const __m128i joined = _mm_or_si128(_mm_andnot_si128(fromRun, x), _mm_and_si128(fromRun, after));
            __m128i joinedPairs;
            if (sixteenDigitsAndPairs(joined, &joinedPairs) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), joinedPairs);
                out += 8;
                text += 16 + run.length;
                return true;
            }
        }
    }
    takeLeadingPairs(digits, packed, text, out);
    return false;
}
#endif

#if defined(ZREPS_HEX_AVX2)
// As sixteenDigitsAndPairs, for thirty-two bytes: the pairs in *packed.
__attribute__((target("avx2"))) inline uint32_t thirtyTwoDigitsAndPairs(__m256i x, __m128i* packed) noexcept {
    // Signed compares: bytes from 0x80 up are negative and match neither range.
    const __m256i digit =
        _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('0' - 1)), _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), x));
    const __m256i folded = _mm256_or_si256(x, _mm256_set1_epi8(0x20));
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(folded, _mm256_set1_epi8('a' - 1)),
                                            _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), folded));
    const auto digits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
    const __m256i nibbles =
        _mm256_add_epi8(_mm256_and_si256(x, _mm256_set1_epi8(0x0F)), _mm256_and_si256(letter, _mm256_set1_epi8(9)));
    // Each pair's first digit times 16 plus its second, into a 16-bit lane.
    const __m256i pairs = _mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110));
    // Packing works within each 128-bit half: the halves' eight bytes are
    // quadwords 0 and 2.
    *packed = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08));
    return digits;
}

__attribute__((target("avx2"))) inline uint32_t thirtyTwoWhiteSpaceLanes(__m256i x) noexcept {
    // By the low four bits, the one white space byte other than NUL that
    // has them (0x80, which no byte below 0x80 equals, where there is none);
    // bytes from 0x80 up look up 0 and so match only if they are 0, which
    // they are not.
    const __m256i whiteByLowBits = _mm256_setr_epi8(' ', -128, -128, -128, -128, -128, -128, -128, -128, '\t', '\n', -128,
                                                    '\f', '\r', -128, -128, ' ', -128, -128, -128, -128, -128, -128, -128,
                                                    -128, '\t', '\n', -128, '\f', '\r', -128, -128);
    const __m256i white = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(whiteByLowBits, x), x),
                                          _mm256_cmpeq_epi8(x, _mm256_setzero_si256()));
    return static_cast<uint32_t>(_mm256_movemask_epi8(white));
}

// Thirty-two bytes of text a step, for as long as there are 32 of text and 16
// of room, as decodeSixteenStep takes sixteen. Moves `text` and `out` past
// what it decoded; true when it stopped inside a block.
//
// Across white space, the lines of a file are mostly of one length: after
// two line ends the next is expected where the last line's length puts it,
// and its block is joined there and checked, without waiting for the block's
// bytes to say where the run is (the step after a found run cannot start
// before the run's length is known). Whatever the check finds otherwise goes
// the way of a block that was not expected to hold a run.
template <bool kAcrossWhiteSpace>
__attribute__((target("avx2"))) inline bool decodeThirtyTwoAtATime(const uint8_t*& text, const uint8_t* textEnd,
                                                                   uint8_t*& out, const uint8_t* outEnd) noexcept {
    // The last line seen: its digits (0 until two runs were seen) and the
    // white space after it; the digits since the last run.
    int64_t lineDigits = 0;
    int32_t lineRunBytes = 0;
    int64_t digitsSinceRun = INT64_MIN / 2;
    while (outEnd - out >= 16 && textEnd - text >= 32) {
        if constexpr (kAcrossWhiteSpace) {
            const int64_t ahead = lineDigits - digitsSinceRun;
            if (ahead >= 0 && ahead < 32 && textEnd - text >= 32 + (ahead > lineRunBytes ? ahead : lineRunBytes)) {
                const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
                const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + lineRunBytes));
                const __m256i fromRun = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFromLane + 32 - ahead));
                const uint32_t runLanes = thirtyTwoWhiteSpaceLanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + ahead)));
                const uint32_t wholeRun = static_cast<uint32_t>((uint64_t{1} << lineRunBytes) - 1);
                __m128i joinedPairs;
                if (thirtyTwoDigitsAndPairs(_mm256_blendv_epi8(x, after, fromRun), &joinedPairs) == 0xFFFFFFFFu &&
                    (runLanes & wholeRun) == wholeRun) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), joinedPairs);
                    out += 16;
                    text += 32 + lineRunBytes;
                    digitsSinceRun = 32 - ahead;
                    continue;
                }
                lineDigits = 0;  // not the line expected: found from the bytes again
            }
        }
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
        __m128i packed;
        const uint32_t digits = thirtyTwoDigitsAndPairs(x, &packed);
        if (digits == 0xFFFFFFFFu) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
            out += 16;
            text += 32;
            digitsSinceRun += 32;
            continue;
        }
        if constexpr (kAcrossWhiteSpace) {
            const WhiteSpaceRun run = findWhiteSpaceRun<32>(~digits, thirtyTwoWhiteSpaceLanes(x), text, textEnd);
            if (run.length > 0 && textEnd - text >= 32 + run.length) {
                const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + run.length));
                const __m256i fromRun = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFromLane + 32 - run.at));
                __m128i joinedPairs;
                if (thirtyTwoDigitsAndPairs(_mm256_blendv_epi8(x, after, fromRun), &joinedPairs) == 0xFFFFFFFFu) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), joinedPairs);
                    out += 16;
                    text += 32 + run.length;
                    // Lines of at least a block each, ended by at most a
                    // block of white space, are the ones worth expecting.
                    const int64_t line = digitsSinceRun + run.at;
                    const bool expectable = line >= 32 && run.length <= 32;
                    lineDigits = expectable ? line : 0;
                    lineRunBytes = expectable ? run.length : 0;
                    digitsSinceRun = 32 - run.at;
                    continue;
                }
            }
        }
        takeLeadingPairs(digits, packed, text, out);
        return true;
    }
    return false;
}
#endif

// Digit pairs from `text` into `out`, the widest steps first, for as long as
// both digits of a pair are digits and there is room; with kAcrossWhiteSpace
// the vector steps also step over one run of white space a block. Moves `text`
// and `out` past what it decoded: `text` stops at the byte that ended the run
// (or a first digit whose partner is not a digit), at the text's end, or where
// the room ran out.
template <bool kAcrossWhiteSpace>
inline void decodeDigitRun(const uint8_t*& text, const uint8_t* textEnd, uint8_t*& out, const uint8_t* outEnd) noexcept {
#if defined(ZREPS_HEX_AVX2)
    if (textEnd - text >= 32 && outEnd - out >= 16 && processorHasAvx2() &&
        decodeThirtyTwoAtATime<kAcrossWhiteSpace>(text, textEnd, out, outEnd))
        return;
#endif
#if defined(__SSE2__)
    while (outEnd - out >= 8 && textEnd - text >= 16)
        if (!decodeSixteenStep<kAcrossWhiteSpace>(text, textEnd, out)) return;
#endif
    // Eight digits a step while the text is all digits, as raster lines mostly are.
    while (outEnd - out >= 4 && textEnd - text >= 8) {
        uint32_t packed = 0;
        if (!decodeEightHexDigits(text, &packed)) break;
        std::memcpy(out, &packed, 4);
        out += 4;
        text += 8;
    }
    while (out < outEnd && textEnd - text >= 2) {
        const uint8_t a = hexDigitValue(text[0]);
        const uint8_t b = hexDigitValue(text[1]);
        if (((a | b) & 0xF0) != 0) break;
        *out++ = static_cast<uint8_t>(a << 4 | b);
        text += 2;
    }
}

}  // namespace hex_detail

// Decodes digit pairs from [text, textEnd) into [out, outEnd) for as long as
// both digits of a pair are hex digits and there is room: thirty-two digits a
// step where AVX2 is there, sixteen where SSE2 is, eight a step, then pair by
// pair. Returns the bytes written; each took two digits of the text.
inline int32_t decodeHexPairs(const uint8_t* text, const uint8_t* textEnd, uint8_t* out,
                              const uint8_t* outEnd) noexcept {
    uint8_t* const start = out;
    hex_detail::decodeDigitRun<false>(text, textEnd, out, outEnd);
    return static_cast<int32_t>(out - start);
}

// What decodeHexPairsAcrossWhiteSpace did: the bytes it wrote and the bytes
// of text they took (their digits and the white space among them).
struct HexPairsDecoded {
    int32_t bytesWritten;
    int32_t textConsumed;
};

// Decodes the hex digits of [text, textEnd) into [out, outEnd) two to a byte,
// passing over white space (NUL, tab, LF, FF, CR, blank) wherever it is, a
// pair's two digits on either side of a line end included. It stops at the
// first byte that is neither a digit nor white space, at the text's end or
// when the room is full, always right after the second digit of the last pair
// it wrote (or where it began): white space after that pair, and a first digit
// whose partner it did not see, stay for the caller. The text ought to be
// mostly digits; a line end costs about one wide step.
inline HexPairsDecoded decodeHexPairsAcrossWhiteSpace(const uint8_t* text, const uint8_t* textEnd, uint8_t* out,
                                                      const uint8_t* outEnd) noexcept {
    const uint8_t* const textStart = text;
    uint8_t* const outStart = out;
    for (;;) {
        hex_detail::decodeDigitRun<true>(text, textEnd, out, outEnd);
        if (out >= outEnd) break;
        // Where the wide steps stopped: one pair, across white space, and on.
        const uint8_t* next = text + hex_detail::whiteSpaceRunLength(text, textEnd);
        if (next == textEnd) break;
        const uint8_t high = hexDigitValue(*next++);
        if (high > 0x0F) break;
        next += hex_detail::whiteSpaceRunLength(next, textEnd);
        if (next == textEnd) break;
        const uint8_t low = hexDigitValue(*next++);
        if (low > 0x0F) break;
        *out++ = static_cast<uint8_t>(high << 4 | low);
        text = next;
    }
    return {static_cast<int32_t>(out - outStart), static_cast<int32_t>(text - textStart)};
}

}  // namespace zreps
