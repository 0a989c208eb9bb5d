// Why an evaluation ends without an image, as people read it: small programs
// that run into each budget, each kind of error and each way a file can end,
// and the exact words (with the byte of the program's text) that the
// evaluator gives for them.
#include "frame/filter_abi.h"
#include "zrepsx32/language/evaluator_test_support.h"
#include "zrepsx32/language/machine.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zreps::wide {
namespace {

struct ReasonCase {
    const char* name;
    std::string program;
    int32_t result;
    std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

// "%!PS\n" is five bytes: the first token of each program is at byte 5.
std::string ps(const std::string& body) { return "%!PS\n" + body; }

const std::string kImageHeader = "2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n";

std::vector<ReasonCase> reasonCases() {
    return {
        {"NoImage", ps("/x 10 def\n"), FLT_NOT_RECOGNISED, "no image is painted"},
        {"ImageWithoutSamples", ps("0 0 8 [1 0 0 1 0 0] {<00>} image\n"), FLT_NOT_RECOGNISED, "no image is painted"},
        {"UnknownName", ps("1 2 add\nconcatmatrixx\n"), FLT_NOT_RECOGNISED, "concatmatrixx is not evaluated (byte 13)"},
        {"UnknownNameInAProcedure", ps("/p { 1 frobnicate } def\n1 p\n"), FLT_NOT_RECOGNISED,
         "frobnicate is not evaluated (byte 31)"},
        {"UnprintableName", ps("a\x01z\n"), FLT_NOT_RECOGNISED, "a?z is not evaluated (byte 5)"},
        {"UndefinedImmediateName", ps("//nowhere\n"), FLT_NOT_RECOGNISED, "//nowhere is not defined (byte 7)"},
        {"StackUnderflow", ps("1 add\n"), FLT_NOT_RECOGNISED, "the program stops with stackunderflow in add (byte 7)"},
        {"TypeCheck", ps("(a) 1 add\n"), FLT_NOT_RECOGNISED, "the program stops with typecheck in add (byte 11)"},
        {"RangeCheck", ps("(abc) 5 get\n"), FLT_NOT_RECOGNISED, "the program stops with rangecheck in get (byte 13)"},
        {"ReadStringIntoNothing", ps("currentfile () readstring\n"), FLT_NOT_RECOGNISED,
         "the program stops with rangecheck in readstring (byte 20)"},
        {"ColourSpaceNotRead", ps("[/Separation /Spot /DeviceGray {}] setcolorspace\n"
                                  "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /ImageMatrix [2 0 0 -2 0 2]"
                                  " /Decode [0 1] /DataSource <00ff00ff> >> image\n"),
         FLT_NOT_RECOGNISED, "the colour space Separation is not read (byte 177)"},
        {"Undefined", ps("<< /a 1 >> /b get\n"), FLT_NOT_RECOGNISED, "the program stops with undefined in get (byte 19)"},
        {"DivisionByZero", ps("1 0 idiv\n"), FLT_NOT_RECOGNISED, "the program stops with undefinedresult in idiv (byte 9)"},
        {"SyntaxError", ps("1 2 >\n"), FLT_NOT_RECOGNISED, "the program stops with syntaxerror (byte 9)"},
        {"UnclosedProcedure", ps("{ 1 2\n"), FLT_NOT_RECOGNISED, "the program ends inside a procedure (byte 11)"},
        {"StrayBrace", ps("1 }\n"), FLT_NOT_RECOGNISED, "a } closes no procedure (byte 7)"},
        {"StopOutsideStopped", ps("1 stop\n"), FLT_NOT_RECOGNISED,
         "the program stops with stop outside stopped (byte 7)"},
        {"ExitOutsideALoop", ps("exit\n"), FLT_NOT_RECOGNISED, "the program stops with exit outside a loop (byte 5)"},
        {"Operations", ps("{ } loop\n"), FLT_NOT_RECOGNISED, "the budget of operations is spent (byte 9)"},
        {"OperandStack", ps("{ 1 } loop\n"), FLT_NOT_RECOGNISED,
         "the budget of the operand stack (32768 objects) is spent (byte 11)"},
        {"DictionaryStack", ps("{ 1 dict begin } loop\n"), FLT_NOT_RECOGNISED,
         "the budget of the dictionary stack (50 dictionaries) is spent (byte 22)"},
        {"Nesting", ps("/r { r 1 } def r\n"), FLT_NOT_RECOGNISED, "the budget of nesting (100 levels) is spent (byte 20)"},
        {"NestingWhenScanned", ps(std::string(120, '{')), FLT_NOT_RECOGNISED,
         "the budget of nesting (100 levels) is spent (byte 105)"},
        {"Memory", ps("{ 1000000 string } loop\n"), FLT_NOT_RECOGNISED, "the budget of memory (16 MiB) is spent (byte 24)"},
        {"Names", ps("0 1 20000 { 12 string cvs cvn } for\n"), FLT_NOT_RECOGNISED,
         "the budget of names (16384) is spent (byte 37)"},
        {"Filters", ps("{ currentfile /ASCIIHexDecode filter } loop\n"), FLT_NOT_RECOGNISED,
         "the budget of filters (31 open at once) is spent (byte 44)"},
        {"DataEndsEarly", ps(kImageHeader + "00ff"), FLT_ERR_READ,
         "the file is truncated: the image's data ends at byte 77"},
        // A filter's end-of-data mark ends the data, not the file.
        {"DataEndsInAFilter", ps("2 2 8 [2 0 0 -2 0 2] currentfile /ASCIIHexDecode filter image\n00ff>\nshowpage\n"),
         FLT_ERR_READ, "the image's data ends before the image does (byte 72)"},
        {"FileEndsInAFilter", ps("2 2 8 [2 0 0 -2 0 2] currentfile /ASCIIHexDecode filter image\n00ff"),
         FLT_ERR_READ, "the file is truncated: the image's data ends at byte 71"},
        {"ProcedureGivesNothing", ps("2 2 8 [2 0 0 -2 0 2] {()} image\nshowpage\n"), FLT_ERR_READ,
         "the image's data ends before the image does (byte 37)"},
    };
}

// What the evaluator gives for `program` run from byte `start`: its result
// and its reason, which must end within the buffer.
struct Explained {
    int32_t result = -100;
    std::string reason;
};

Explained explain(const std::string& program, uint32_t start = 0) {
    Explained explained;
    testing::RecordingSink sink;
    const int32_t handle = zrOpenMemory(program.data(), static_cast<int32_t>(program.size()));
    EXPECT_GE(handle, 0);
    if (handle < 0) return explained;
    char why[kReasonCapacity];
    std::memset(why, 'x', sizeof why);
    explained.result =
        evaluateProgramExplained(handle, start, static_cast<uint32_t>(program.size()) - start, sink, why);
    zrClose(handle);
    EXPECT_NE(std::memchr(why, 0, sizeof why), nullptr);
    explained.reason.assign(why, strnlen(why, sizeof why));
    return explained;
}

class StopReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(StopReasonTest, SaysWhyInWords) {
    const ReasonCase& c = GetParam();
    const Explained explained = explain(c.program);
    EXPECT_EQ(explained.result, c.result);
    EXPECT_EQ(explained.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Programs, StopReasonTest, ::testing::ValuesIn(reasonCases()),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// A program that paints its image leaves no reason behind.
TEST(StopReason, AnImageLeavesNoReason) {
    const Explained explained = explain(ps(kImageHeader + "00ff00ff\n"));
    EXPECT_EQ(explained.result, FLT_OK);
    EXPECT_EQ(explained.reason, "");
}

// Bytes count from the start of the file, also when the program is a section
// that starts further in (a DOS binary EPS).
TEST(StopReason, BytesCountFromTheFileStart) {
    const Explained explained = explain(std::string(100, ' ') + ps("nothing\n"), 100);
    EXPECT_EQ(explained.result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(explained.reason, "nothing is not evaluated (byte 105)");
}

// A name of any length is cut, so the reason always fits and ends.
TEST(StopReason, LongNamesAreCut) {
    const Explained explained = explain(ps(std::string(120, 'n') + "\n"));
    EXPECT_EQ(explained.result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(explained.reason, std::string(64, 'n') + "... is not evaluated (byte 5)");
}

}  // namespace
}  // namespace zreps::wide
