// Word picking: every blank separates, the last word never starts at position 0
// of a blank, and the caller's buffer is never written past its size.
#include "zrepsf32/postscript/word_picker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zreps {
namespace {

constexpr const char* kUnchanged = "<unchanged>";

struct PickCase {
    const char* text;
    int32_t n;
    int32_t result;
    const char* word;  // kUnchanged: the buffer keeps what it held
};

class PickWordTable : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickWordTable, PicksTheWordOrLeavesTheBuffer) {
    const PickCase& row = GetParam();
    char word[100];
    std::strcpy(word, kUnchanged);
    EXPECT_EQ(pickWord(row.text, word, sizeof word, row.n), row.result);
    EXPECT_STREQ(word, row.word);
}

INSTANTIATE_TEST_SUITE_P(Examples, PickWordTable,
                         ::testing::Values(PickCase{"10 20 8", 1, 1, "10"},
                                           PickCase{"10 20 8", 3, 1, "8"},
                                           PickCase{"10 20 8", 4, -1, kUnchanged},
                                           PickCase{"10 20 8", -1, 1, "8"},
                                           PickCase{"image", -1, 1, "image"},
                                           PickCase{"a  b", 2, 1, ""},
                                           PickCase{"a  b", 3, 1, "b"},
                                           PickCase{" a", 1, 1, ""},
                                           PickCase{" a", 2, 1, "a"},
                                           PickCase{" a", -1, 1, " a"},
                                           PickCase{"a ", 2, -1, kUnchanged},
                                           PickCase{"a ", -1, 1, ""},
                                           PickCase{"", 1, -1, kUnchanged},
                                           PickCase{"", -1, 1, kUnchanged},
                                           PickCase{"a\tb c", 1, 1, "a\tb"},
                                           PickCase{"a b", 0, -1, kUnchanged},
                                           PickCase{"a b", -2, -1, kUnchanged},
                                           // A blank at position 0 alone is no separator, later ones are.
                                           PickCase{"  a", -1, 1, "a"},
                                           PickCase{" ", -1, 1, " "},
                                           PickCase{"x", 1, 1, "x"}));

// Words of 99 characters fit a 100-byte buffer exactly; one more character is
// refused without a byte of the buffer, or of what follows it, being written.
TEST(PickWordCapacity, LongestWordFitsAndLongerOneIsRefusedUntouched) {
    for (int32_t n : {1, 2, -1}) {
        SCOPED_TRACE(n);
        const std::string fits(99, 'w');
        const std::string tooLong(100, 'w');
        const std::string fitsText = n == 1 ? fits + " x" : "x " + fits;
        const std::string longText = n == 1 ? tooLong + " x" : "x " + tooLong;

        char guarded[110];
        std::memset(guarded, '#', sizeof guarded);
        EXPECT_EQ(pickWord(fitsText.c_str(), guarded, 100, n), kWordPicked);
        EXPECT_EQ(std::string(guarded), fits);

        std::memset(guarded, '#', sizeof guarded);
        EXPECT_EQ(pickWord(longText.c_str(), guarded, 100, n), kWordTooLong);
        for (char c : guarded) ASSERT_EQ(c, '#');
    }
}

TEST(PickWordCapacity, SmallBufferStillTakesShortWords) {
    char word[3] = {'#', '#', '#'};
    EXPECT_EQ(pickWord("ab cde", word, 3, 1), kWordPicked);
    EXPECT_STREQ(word, "ab");
    EXPECT_EQ(pickWord("ab cde", word, 3, 2), kWordTooLong);
    EXPECT_STREQ(word, "ab");
}

// The span finder agrees with the copies and reports where the word stands,
// including empty words.
TEST(FindWord, ReportsPositionAndLength) {
    struct Row {
        const char* text;
        int32_t n;
        int32_t result;
        WordSpan span;
    };
    const Row rows[] = {
        {"10 20 8", 2, kWordPicked, {3, 2}},
        {"10 20 8", -1, kWordPicked, {6, 1}},
        {"a  b", 2, kWordPicked, {2, 0}},
        {"a ", -1, kWordPicked, {2, 0}},
        {" a", -1, kWordPicked, {0, 2}},
        {"", -1, kNoSuchWord, {0, 0}},
        {"a ", 2, kNoSuchWord, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " n=" + std::to_string(row.n));
        WordSpan span{-7, -7};
        const auto length = static_cast<int32_t>(std::strlen(row.text));
        ASSERT_EQ(findWord(row.text, length, row.n, &span), row.result);
        if (row.result != kWordPicked) continue;
        EXPECT_EQ(span.start, row.span.start);
        EXPECT_EQ(span.length, row.span.length);
    }
}

}  // namespace
}  // namespace zreps
