// The fast path that every reader of hexadecimal data in both modules shares
// (ZREPSF32's raster decoder, ZREPSX32's readhexstring, ASCIIHexDecode and
// hex strings): the value of each byte as a digit, and unbroken runs of digit
// pairs decoded many at a time. Whatever is not a digit ends a run and is the caller's to
// handle (white space, a line end, '>').
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Thirty-two digits a step where the processor has AVX2, chosen when the
// module runs (the 64-bit native build; the Windows DLLs keep SSE2).
#if defined(__x86_64__) && defined(__GNUC__)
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

#if defined(__SSE2__)
// Decodes sixteen bytes of text at once: the pairs of the digits that begin
// it, up to the first byte that is not a digit, into out[0..7]. Returns how
// many of the sixteen are digits before that byte (16 when all are); out
// gets the pairs of the digits only, and only when there are eight of them.
inline int32_t decodeSixteenHexDigits(const uint8_t* text, uint8_t* out) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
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
    const __m128i packed = _mm_packus_epi16(pairs, pairs);
    if (digits == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        return 16;
    }
    // A line end or other separator inside the block: the pairs before it
    // are taken here rather than by the narrower steps.
    const int32_t leading = std::countr_one(digits);
    alignas(16) uint8_t decoded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(decoded), packed);
    std::memcpy(out, decoded, static_cast<size_t>(leading / 2));
    return leading;
}
#endif

#if defined(ZREPS_HEX_AVX2)
inline bool processorHasAvx2() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Thirty-two bytes of text a step, for as long as there are 32 of text and 16
// of room: the pairs of the digits, as decodeSixteenHexDigits gives them.
// Moves `text` and `out` past what it decoded; true when it stopped at a
// byte that is not a digit (or a first digit whose partner is not one).
__attribute__((target("avx2"))) inline bool decodeThirtyTwoAtATime(const uint8_t*& text, const uint8_t* textEnd,
                                                                   uint8_t*& out, const uint8_t* outEnd) noexcept {
    const __m256i belowZero = _mm256_set1_epi8('0' - 1), aboveNine = _mm256_set1_epi8('9' + 1);
    const __m256i belowA = _mm256_set1_epi8('a' - 1), aboveF = _mm256_set1_epi8('f' + 1);
    const __m256i lowerCase = _mm256_set1_epi8(0x20), lowNibble = _mm256_set1_epi8(0x0F), nine = _mm256_set1_epi8(9);
    // Each pair's first digit times 16 plus its second, into a 16-bit lane.
    const __m256i weights = _mm256_set1_epi16(0x0110);
    while (outEnd - out >= 16 && textEnd - text >= 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
        // Signed compares: bytes from 0x80 up are negative and match neither range.
        const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(x, belowZero), _mm256_cmpgt_epi8(aboveNine, x));
        const __m256i folded = _mm256_or_si256(x, lowerCase);
        const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(folded, belowA), _mm256_cmpgt_epi8(aboveF, folded));
        const auto digits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
        const __m256i nibbles = _mm256_add_epi8(_mm256_and_si256(x, lowNibble), _mm256_and_si256(letter, nine));
        const __m256i pairs = _mm256_maddubs_epi16(nibbles, weights);
        // Packing works within each 128-bit half: the halves' eight bytes are
        // quadwords 0 and 2.
        const __m128i packed =
            _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08));
        if (digits == 0xFFFFFFFFu) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
            out += 16;
            text += 32;
            continue;
        }
        const int32_t leading = std::countr_one(digits);
        alignas(16) uint8_t decoded[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(decoded), packed);
        std::memcpy(out, decoded, static_cast<size_t>(leading / 2));
        out += leading / 2;
        text += leading / 2 * 2;
        return true;
    }
    return false;
}
#endif

}  // namespace hex_detail

// Decodes digit pairs from [text, textEnd) into [out, outEnd) for as long as
// both digits of a pair are hex digits and there is room: thirty-two digits a
// step where AVX2 is there, sixteen where SSE2 is, eight a step, then pair by
// pair. Returns the bytes written; each took two digits of the text.
inline int32_t decodeHexPairs(const uint8_t* text, const uint8_t* textEnd, uint8_t* out,
                              const uint8_t* outEnd) noexcept {
    uint8_t* const start = out;
#if defined(ZREPS_HEX_AVX2)
    if (textEnd - text >= 32 && outEnd - out >= 16 && hex_detail::processorHasAvx2() &&
        hex_detail::decodeThirtyTwoAtATime(text, textEnd, out, outEnd))
        return static_cast<int32_t>(out - start);
#endif
#if defined(__SSE2__)
    while (outEnd - out >= 8 && textEnd - text >= 16) {
        const int32_t digits = hex_detail::decodeSixteenHexDigits(text, out);
        out += digits / 2;
        text += digits / 2 * 2;
        // The run ends inside the block: at a separator, or with a first
        // digit whose partner is not a digit.
        if (digits < 16) return static_cast<int32_t>(out - start);
    }
#endif
    // Eight digits a step while the text is all digits, as raster lines mostly are.
    while (outEnd - out >= 4 && textEnd - text >= 8) {
        uint32_t packed = 0;
        if (!hex_detail::decodeEightHexDigits(text, &packed)) break;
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
    return static_cast<int32_t>(out - start);
}

}  // namespace zreps
