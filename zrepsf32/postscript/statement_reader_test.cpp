// The statement reader against byte sequences: what each call returns, what it
// stores, and where it leaves the file, since the raster is decoded from there.
#include "zrepsf32/postscript/statement_reader.h"

#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zreps {
namespace {

// Serves both as an expectation in the table and as an observation from readStatements, so the two
// are compared field by field. The position counts from the start of the input, not from the start
// of the call.
struct Call {
    int32_t result;
    std::string text;  // the buffer after the call
    int32_t position;  // the file position after the call
};

// The length of calls also decides how often the reader is called, so a row can check a statement
// and then the call that runs into the end of the file.
struct StatementCase {
    const char* name;
    std::string input;
    std::string definerName;
    std::vector<Call> calls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatementCase; without it a failing row would be printed as raw bytes.
void PrintTo(const StatementCase& row, std::ostream* out) { *out << row.name; }

// Runs the calls in order on one handle over the input, with a buffer that
// starts out filled with a marker so that "left unchanged" shows.
std::vector<Call> readStatements(const std::string& input, const std::string& definerName, size_t calls) {
    std::vector<Call> seen;
    const int32_t handle = zrOpenMemory(input.data(), static_cast<int32_t>(input.size()));
    // A fatal ASSERT cannot be used here, because it needs a function that returns void.
    EXPECT_GE(handle, 0);
    // One buffer serves all the calls, so a call that stores nothing reports the text of the call
    // before it, as the third call of DefThenBlankStopsAtTheBlank does.
    std::vector<char> buffer(kStatementBufferSize, '\0');
    std::strcpy(buffer.data(), "<earlier>");
    for (size_t i = 0; i < calls; ++i) {
        Call call;
        call.result = readStatement(handle, buffer.data(), definerName.c_str());
        call.text = buffer.data();
        // Seeking by 0 reports the position without moving it. After "/x 5 def " the reader has
        // taken nine bytes and given the blank back, so this yields 8.
        call.position = zrSeek(handle, 0, ZR_SEEK_CUR);
        seen.push_back(call);
    }
    zrClose(handle);
    return seen;
}

class StatementTable : public ::testing::TestWithParam<StatementCase> {};

TEST_P(StatementTable, ReturnsStoresAndStopsWhereExpected) {
    const StatementCase& row = GetParam();
    const std::vector<Call> seen = readStatements(row.input, row.definerName, row.calls.size());
    // readStatements returns exactly as many entries as it was asked for, so seen[i] exists for
    // every expected call.
    for (size_t i = 0; i < row.calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        EXPECT_EQ(seen[i].result, row.calls[i].result);
        EXPECT_EQ(seen[i].text, row.calls[i].text);
        EXPECT_EQ(seen[i].position, row.calls[i].position);
    }
}

// Without a line break or a slash, only the limit can end this: 4,999 digits are stored, and the
// 5,000th is read before the length is checked, which leaves the file at 5000.
const std::string kDigits6000(6000, '7');

// Builds 2 + 2499 * 2 = 5,000 bytes. The two leading digits keep the stored length even, so at
// 4,998 characters the owed blank and its digit need two places where one is left, and neither is
// stored.
std::string digitPairs() {
    std::string text = "12";
    for (int i = 0; i < 2499; ++i) text += " 3";
    return text;
}

// Rows with braces depend on where the latest slash stood. In "{/q 1 def} if" it came at stored
// length 0 with a brace open, so def closes nothing; in "/p { /a exch def" the slash of /a came at
// length 2, so the inner def closes one name. For a definer the inserted blanks decide: "/x 5 bd"
// has two and closes everything, "/x /y 5 bd" has three and closes one name, leaving the other to
// the def on the next line.
INSTANTIATE_TEST_SUITE_P(
    Examples, StatementTable,
    ::testing::Values(
        StatementCase{"DefThenCrLfTakesTheLineEnd", "/x 5 def\r\nrest", "", {{1, "/x 5 def", 10}}},
        StatementCase{"DefThenBlankStopsAtTheBlank",
                      "/x 5 def /y 6 def\n",
                      "",
                      {{1, "/x 5 def", 8}, {1, " /y 6 def", 18}, {-1, " /y 6 def", 18}}},
        StatementCase{"DefThenTabRunsOn", "/x 5 def\t/y 6 def\n", "", {{1, "/x 5 def /y 6 def", 18}}},
        StatementCase{"DefInsideALongerWordCloses", "/x 5 define\n", "", {{1, "/x 5 def", 8}, {1, "ine", 12}}},
        StatementCase{"CrWithoutLfFails", "gsave\rimage\r", "", {{-1, "gsave", 7}}},
        StatementCase{"LineWithoutLetterJoinsTheNext", "1 2\n3 4 moveto\n", "", {{1, "1 23 4 moveto", 15}}},
        StatementCase{"SlashBeforeDigitOpensNothing",
                      "%%CreationDate: 12/31/98\nnext line\n",
                      "",
                      {{1, "%%CreationDate: 12/31/98", 25}, {1, "next line", 35}}},
        StatementCase{"OpenNameRunsOverLinesUntilTheEnd",
                      "%%Title: a/b\nnext line\n/x 1 def\n",
                      "",
                      {{-1, "%%Title: a/b next line /x 1 def", 32}}},
        StatementCase{"LeadingBlanksKeepOne", "  gsave\n", "", {{1, "  gsave", 8}}},
        StatementCase{"LeadingTabsKeepTheTab", "\t\timage\n", "", {{1, "\t image", 8}}},
        StatementCase{"BracesVanish", "{1 2 add} exec\n", "", {{1, "1 2 add exec", 15}}},
        StatementCase{"ProcedureWithInnerDefinitions",
                      "/p { /a exch def /b exch def } def\n",
                      "",
                      {{1, "/p /a exch def /b exch def def", 35}}},
        StatementCase{"InnerDefWithoutSlashClosesNothing", "/p { dup def } def\n", "", {{1, "/p dup def def", 19}}},
        StatementCase{"SlashBeforeAnythingInBracesStaysOpen", "{/q 1 def} if\n", "", {{-1, "/q 1 def if", 14}}},
        StatementCase{"DefinerWithTwoBlanksClosesAll", "/x 5 bd\nnext\n", "bd", {{1, "/x 5 bd", 8}, {1, "next", 13}}},
        StatementCase{"DefinerWithThreeBlanksClosesOne",
                      "/x /y 5 bd\nnext def\n",
                      "bd",
                      {{1, "/x /y 5 bd next def", 20}}},
        StatementCase{"DefinerAsTailOfAWord", "/x 5 xbd\n", "bd", {{1, "/x 5 xbd", 9}}},
        StatementCase{"DefinerNotKnownRunsOn", "/x 5 bd\n", "", {{-1, "/x 5 bd", 8}}},
        StatementCase{"DefAtTheEndOfTheFileFails", "/x 5 def", "", {{-1, "/x 5 def", 8}}},
        StatementCase{"UpperHalfByteJoinsTheStatement", "/x 5 def\x85\n", "", {{1, "/x 5 def\x85", 10}}},
        StatementCase{"LineWithoutLettersDoesNotEnd", "%%\ngsave\n", "", {{1, "%%gsave", 9}}},
        StatementCase{"TwoSlashesTwoDefs", "//x 5 def def\n", "", {{1, "/x 5 def def", 14}}},
        StatementCase{"DigitNameEndsAtTheLine", "/1 2 def\n", "", {{1, "/1 2 def", 9}}},
        StatementCase{"EmptyFileLeavesTheBuffer", "", "", {{-1, "<earlier>", 0}}},
        StatementCase{"EmptyLinesLeaveTheBuffer", "\n\r\n\n", "", {{-1, "<earlier>", 4}}},
        StatementCase{"CrAtTheEndFails", "gsave\r", "", {{-1, "gsave", 6}}},
        StatementCase{"DigitsBeyondTheBuffer", kDigits6000, "", {{-1, std::string(4999, '7'), 5000}}},
        StatementCase{"OwedBlankThatDoesNotFit", digitPairs(), "", {{-1, digitPairs().substr(0, 4998), 5000}}}));

// Nothing ever lands past the 5,000 bytes, whatever was owed when the limit came:
// a blank, a slash, or both.
TEST(StatementLimit, NothingWrittenPastTheBuffer) {
    // The last filler never reaches the limit: a run of blanks shrinks to one stored or owed
    // blank, and the call fails at the end of the file instead.
    const std::string fillers[] = {"1 ", "1/", "1 /", "a/", "/1 ", "  "};
    for (const std::string& filler : fillers) {
        // The fillers are two or three bytes long, so four shifts bring the limit to every point
        // within each of them.
        for (int shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(filler + " shift " + std::to_string(shift));
            std::string input(static_cast<size_t>(shift), '9');
            while (input.size() < 12000) input += filler;
            input += "\n";
            const int32_t handle = zrOpenMemory(input.data(), static_cast<int32_t>(input.size()));
            // The 64 extra bytes are the guard zone. Each input stores at least one character,
            // which also terminates the text, so the strlen below stays within the buffer.
            std::vector<char> buffer(kStatementBufferSize + 64, '#');
            const int32_t result = readStatement(handle, buffer.data(), "");
            zrClose(handle);
            EXPECT_EQ(result, kNoStatement);
            EXPECT_LE(std::strlen(buffer.data()), static_cast<size_t>(kStatementMaxLength));
            for (size_t i = kStatementBufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
        }
    }
}

// A line end is looked at only while fewer than 4,999 characters are stored; a
// def stored as the last characters closes the longest statement there is.
TEST(StatementLimit, LongestStatements) {
    // The letter is needed, since a line without one does not end at its LF. At 4,998 characters
    // the LF is still looked at; with one more digit the length check fails the call first.
    const std::string byLine = "a" + std::string(kStatementMaxLength - 2, '5');
    EXPECT_EQ(readStatements(byLine + "\n", "", 1)[0].result, kStatementRead);
    EXPECT_EQ(readStatements(byLine + "5\n", "", 1)[0].result, kNoStatement);
    // 3 + 4,992 + 4 characters make 4,999. The look at the byte behind def happens in the same
    // turn of the loop as the final f, before the length check could refuse the full buffer.
    const std::string byDef = "/x " + std::string(kStatementMaxLength - 7, '5') + " def";
    ASSERT_EQ(byDef.size(), static_cast<size_t>(kStatementMaxLength));
    const std::vector<Call> seen = readStatements(byDef + " next\n", "", 1);
    EXPECT_EQ(seen[0].result, kStatementRead);
    EXPECT_EQ(seen[0].text, byDef);
    EXPECT_EQ(seen[0].position, kStatementMaxLength);
}

// Only whole single-byte reads count: a failing read ends the statement like the
// end of the file, and the reader asks the kernel for one byte at a time.
TEST(StatementReads, OneByteReadsAndReadFailure) {
    const std::string input = "gsave\nimage\n";
    const int32_t handle = zrOpenMemory(input.data(), static_cast<int32_t>(input.size()));
    char buffer[kStatementBufferSize];
    // Resetting just before the call makes the count cover this statement alone: five letters and
    // the LF give 6 reads.
    zrTestReset();
    ASSERT_EQ(readStatement(handle, buffer, ""), kStatementRead);
    EXPECT_EQ(zrTestReadCalls(), 6);
    // Two reads succeed before the third fails. The new call stores from the start of the buffer
    // and terminates after each character, so "im" replaces "gsave" entirely.
    zrTestFailRead(3);
    EXPECT_EQ(readStatement(handle, buffer, ""), kNoStatement);
    EXPECT_STREQ(buffer, "im");
    zrClose(handle);
}

}  // namespace
}  // namespace zreps
