// Picks one blank-separated word out of a text: the n-th from the start, or the
// last one. Only the blank (0x20) separates words; every blank counts on its
// own, so two blanks in a row enclose an empty word.
#pragma once

#include <cstdint>

namespace zreps {

constexpr int32_t kWordPicked = 1;
constexpr int32_t kNoSuchWord = -1;
// The word exists but does not fit the caller's buffer; the buffer is left as
// it was. Nothing shorter than the buffer ever gets this answer.
constexpr int32_t kWordTooLong = -2;

// Asks for the last word instead of a numbered one.
constexpr int32_t kLastWord = -1;

// Where a word stands in its text.
struct WordSpan {
    int32_t start;
    int32_t length;
};

// Finds word n (1, 2, ...) or, for n == kLastWord, the last word of the text of
// textLength bytes, without copying it. Returns kWordPicked or kNoSuchWord.
// The last word of an empty text does not exist here, although pickWord answers
// kWordPicked for it (and copies nothing).
int32_t findWord(const char* text, int32_t textLength, int32_t n, WordSpan* span) noexcept;

// Copies word n (or the last word) of the NUL-terminated text into word, which
// holds wordSize bytes, terminated. Returns kWordPicked, kNoSuchWord or
// kWordTooLong; on anything but kWordPicked word keeps its contents. The last
// word of an empty text is an answer of kWordPicked that leaves word unchanged,
// which callers that loop over a shrinking text rely on.
int32_t pickWord(const char* text, char* word, int32_t wordSize, int32_t n) noexcept;

// The same over a text whose length is known, which need not be terminated.
int32_t pickWordIn(const char* text, int32_t textLength, char* word, int32_t wordSize,
                   int32_t n) noexcept;

}  // namespace zreps
