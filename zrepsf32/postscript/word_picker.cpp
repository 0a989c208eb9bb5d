// Word picking by position. Both directions walk the text exactly once, so a
// caller that takes words from a long statement pays for its length, not more.
#include "zrepsf32/postscript/word_picker.h"

#include "frame/filter_support.h"

namespace zreps {

namespace {

constexpr char kBlank = ' ';

}  // namespace

int32_t findWord(const char* text, int32_t textLength, int32_t n, WordSpan* span) noexcept {
    if (textLength <= 0) return kNoSuchWord;

    if (n == kLastWord) {
        // Position 0 is never taken as the separator: a text that starts with a
        // blank and has no other is one word, blank included.
        int32_t start = 0;
        for (int32_t at = textLength - 1; at >= 1; --at) {
            if (text[at] == kBlank) {
                start = at + 1;
                break;
            }
        }
        *span = {start, textLength - start};
        return kWordPicked;
    }

    if (n < 1) return kNoSuchWord;
    // Word k + 1 starts right after the k-th blank; one that would start at the
    // very end of the text, after a trailing blank, does not exist.
    int32_t wordNumber = 1;
    for (int32_t at = 0; at < textLength; ++at) {
        if (wordNumber == n) {
            int32_t end = at;
            while (end < textLength && text[end] != kBlank) ++end;
            *span = {at, end - at};
            return kWordPicked;
        }
        if (text[at] == kBlank) ++wordNumber;
    }
    return kNoSuchWord;
}

int32_t pickWordIn(const char* text, int32_t textLength, char* word, int32_t wordSize,
                   int32_t n) noexcept {
    if (textLength <= 0 && n == kLastWord) return kWordPicked;
    WordSpan span{};
    if (findWord(text, textLength, n, &span) != kWordPicked) return kNoSuchWord;
    if (span.length > wordSize - 1) return kWordTooLong;
    for (int32_t i = 0; i < span.length; ++i) word[i] = text[span.start + i];
    word[span.length] = '\0';
    return kWordPicked;
}

int32_t pickWord(const char* text, char* word, int32_t wordSize, int32_t n) noexcept {
    return pickWordIn(text, textLengthOf(text), word, wordSize, n);
}

}  // namespace zreps
