// Image header resolution through fltInfo: which FileInfo fields a program's
// text yields, which stay untouched on each failure, and where the file stands
// afterwards (the raster load starts decoding there).
#include "zrepsf32/postscript/image_header.h"

#include "host/testing/test_host.h"
#include "zrepsf32/postscript/image_header_reference_test.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zreps {
namespace {

using testing::identifyBytes;
using testing::InfoOutcome;

constexpr uint8_t kFill = 0xAB;
constexpr int32_t kUntouched = static_cast<int32_t>(0xABABABABu);
const std::string kFirstLine = "%!PS-Adobe-3.0 EPSF-3.0";
const std::string kRaster = "00FF7F\n";

// A program: the first line, the given lines, each ending in eol, then raster digits.
std::string program(const std::vector<std::string>& lines, const std::string& eol = "\n") {
    std::string text = kFirstLine + eol;
    for (const std::string& line : lines) text += line + eol;
    return text + kRaster;
}

// What the module's own writer produces for a W x H grey image: the header lines,
// the program, one raster line per row (W < 60 here), the trailer.
std::string writerFile(int32_t width, int32_t height, const std::string& eol = "\r\n") {
    const int32_t placedWidth = width * 1250 / 1000;
    const int32_t placedHeight = height * 1250 / 1000;
    std::string text;
    auto line = [&](const std::string& content) { text += content + eol; };
    line("%!PS-Adobe-3.0 EPSF-3.0");
    line("%%TemplateBox:0 0 " + std::to_string(width) + " " + std::to_string(height));
    line("%%BoundingBox: 0 0 " + std::to_string(placedWidth) + " " + std::to_string(placedHeight));
    line("%%PageOrigin:0 0");
    line("/width " + std::to_string(width) + " def");
    line("/height " + std::to_string(height) + " def");
    line("/pixwidth " + std::to_string(placedWidth) + " def");
    line("/pixheight " + std::to_string(placedHeight) + " def");
    line("/picstr width string def");
    line("/dopic {");
    line("gsave");
    line("width height 8");
    line("[width 0 0 height neg 0 height]");
    line("{currentfile picstr readhexstring pop}");
    line("image");
    line("grestore");
    line("} def");
    line("pixwidth pixheight scale");
    line("dopic");
    for (int32_t row = 0; row < height; ++row) line(std::string(static_cast<size_t>(width) * 2, 'A'));
    line("%%Trailer");
    line("showpage");
    return text;
}

size_t endOfLine(const std::string& text, const std::string& lineText, const std::string& eol) {
    const size_t at = text.find(eol + lineText + eol);
    return at == std::string::npos ? at : at + eol.size() + lineText.size() + eol.size();
}

struct Expected {
    int32_t result;
    int32_t width = kUntouched;
    int32_t height = kUntouched;
    int32_t bitsPerPixel = kUntouched;
    int32_t imageSize = kUntouched;
};

// Checks the fields the branch may write, and that no other byte of FileInfo moved.
void expectFileInfo(const InfoOutcome& seen, const Expected& want) {
    EXPECT_EQ(seen.result, want.result);
    EXPECT_EQ(seen.info.width, want.width);
    EXPECT_EQ(seen.info.height, want.height);
    const bool recognised = want.result == FLT_OK;
    EXPECT_EQ(seen.info.bitsPerPixel, recognised ? want.bitsPerPixel : kUntouched);
    EXPECT_EQ(seen.info.imageSize, recognised ? want.imageSize : kUntouched);
    EXPECT_EQ(seen.info.format, recognised ? FMT_EPS_RASTER : kUntouched);
    if (recognised) {
        EXPECT_STREQ(seen.info.compression, "None");
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&seen.info);
    for (size_t at = recognised ? 0x2D : 0x28; at < sizeof(FileInfo); ++at) ASSERT_EQ(bytes[at], kFill) << at;
    for (size_t at = 0x04; at < 0x14; ++at) ASSERT_EQ(bytes[at], kFill) << at;
    for (size_t at = 0x20; at < 0x24; ++at) ASSERT_EQ(bytes[at], kFill) << at;
}

struct HeaderCase {
    const char* name;
    std::vector<std::string> lines;
    Expected expected;
};

void PrintTo(const HeaderCase& row, std::ostream* out) { *out << row.name; }

class ImageHeaderTable : public ::testing::TestWithParam<HeaderCase> {};

// On success the file stands just after the image line, at the raster.
TEST_P(ImageHeaderTable, FillsFileInfoAndStopsAtTheRaster) {
    const HeaderCase& row = GetParam();
    const std::string file = program(row.lines);
    const InfoOutcome seen = identifyBytes(file);
    expectFileInfo(seen, row.expected);
    if (row.expected.result == FLT_OK) {
        EXPECT_EQ(seen.positionAfter, static_cast<int32_t>(file.size() - kRaster.size()));
    }
}

const std::string kMatrix = "[1 0 0 1 0 0] {x} image";

INSTANTIATE_TEST_SUITE_P(
    Examples, ImageHeaderTable,
    ::testing::Values(
        HeaderCase{"GsaveShiftsTheOperands",
                   {"gsave 10 20 8 [10 0 0 -20 0 20] {currentfile picstr readhexstring pop} image"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"ColorimageThreeComponents",
                   {"10 20 8 [10 0 0 -20 0 20] {currentfile picstr readhexstring pop} false 3 colorimage"},
                   {FLT_OK, 10, 20, 24, 640}},
        HeaderCase{"ColorimageCountsOnlyForEightBits",
                   {"10 20 4 [10 0 0 -20 0 20] {currentfile picstr readhexstring pop} false 3 colorimage"},
                   {FLT_OK, 10, 20, 4, 160}},
        HeaderCase{"ColorimageFourComponents",
                   {"10 20 8 [10 0 0 -20 0 20] {currentfile picstr readhexstring pop} false 4 colorimage"},
                   {FLT_OK, 10, 20, 32, 800}},
        HeaderCase{"WidthThroughADefinition", {"/w 10 def", "w 20 8 " + kMatrix}, {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"WidthThroughTwoDefinitions",
                   {"/a 10 def", "/b a def", "b 20 8 " + kMatrix},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"EarliestDefinitionWins", {"/w 10 def", "/w 20 def", "w 5 8 " + kMatrix}, {FLT_OK, 10, 5, 8, 60}},
        HeaderCase{"ZeroWidthFallsBackToTheMatrix",
                   {"0 20 8 [10 0 0 -20 0 20] {x} image"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"ZeroHeightFallsBackToTheMatrix",
                   {"10 0 8 [10 0 0 -20 0 20] {x} image"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"SecondZeroIsUnresolved",
                   {"0 0 translate 10 20 8 [10 0 0 -20 0 20] {x} image"},
                   {FLT_NOT_RECOGNISED, 10}},
        HeaderCase{"BracketsArePassedOver", {"[10] 2]0 8 " + kMatrix}, {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"NegativeIsAName", {"-10 20 8 " + kMatrix}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"DecimalPointIsAName", {"10.0 20 8 " + kMatrix}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"DigitsReadingNegativeAreAName", {"4294967295 20 8 " + kMatrix}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"DigitsWrappingToAPositiveNumber", {"4294967306 20 8 " + kMatrix}, {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"ZeroBitsHaveNoFallback", {"10 20 0 " + kMatrix}, {FLT_NOT_RECOGNISED, 10, 20}},
        HeaderCase{"BitsThroughADefinition", {"/b 4 def", "10 20 b " + kMatrix}, {FLT_OK, 10, 20, 4, 160}},
        HeaderCase{"WordsAfterTheOperatorAreDropped",
                   {"10 20 1 " + kMatrix + " grestore showpage"},
                   {FLT_OK, 10, 20, 1, 80}},
        HeaderCase{"GsaveTestLooksAtFiveCharacters", {"gsavex 10 20 8 " + kMatrix}, {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"OperatorInAProcedure",
                   {"/img {10 20 8 [1 0 0 1 0 0] {x} image} def", "img"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"SecondDefinitionOnALineIsNotStored",
                   {"/w 10 def /h 20 def", "w h 8 " + kMatrix},
                   {FLT_NOT_RECOGNISED, 10}},
        HeaderCase{"DefinerStatementIsScannedNotStored",
                   {"/bd {bind def} bind def", "/x 10 bd", "/y 5 def", "x y 8 " + kMatrix},
                   {FLT_NOT_RECOGNISED}},
        // "bind def" counts only where at least two characters stand between it
        // and the statement's own closing def.
        HeaderCase{"BindDefAtTheEndMakesNoDefiner",
                   {"/bd {bind def} def", "/w 10 bd", "5 6 8 " + kMatrix},
                   {FLT_NOT_RECOGNISED}},
        HeaderCase{"BoundBindDefMakesADefiner", {"/bd {bind def} bind def", "/w 10 bd", "5 6 8 " + kMatrix},
                   {FLT_OK, 5, 6, 8, 48}},
        HeaderCase{"LoadDefMakesADefiner", {"/ld {load def} bind def", "/w 10 ld", "5 6 8 " + kMatrix},
                   {FLT_OK, 5, 6, 8, 48}},
        // The definer's text is "bd def": the 7 of its procedure is gone.
        HeaderCase{"DefinerTextIsItsNameAndDef",
                   {"/bd {7 bind def} bind def", "bd 6 8 " + kMatrix},
                   {FLT_NOT_RECOGNISED}},
        HeaderCase{"CycleGivesUpTheStatementOnly",
                   {"/x x def", "10 20 8 [1 0 0 1 0 0] {q} x", "10 20 8 [1 0 0 1 0 0] {q} image"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"CycleInAnOperand", {"/x x def", "x 20 8 " + kMatrix}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"EmptyProcedureHasNoValue", {"/x {} def", "x 20 8 " + kMatrix}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"IndentedOperatorIsNotFound", {" image"}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"ImagemaskIsNotImage", {"0 0 moveto", "10 20 true [1 0 0 1 0 0] {x} imagemask"}, {FLT_NOT_RECOGNISED}},
        HeaderCase{"TwoBits", {"10 20 2 " + kMatrix}, {FLT_OK, 10, 20, 2, 80}},
        HeaderCase{"CommentsAreSkipped",
                   {"%%BeginProlog", "% 1 2 8 [1 0 0 1 0 0] {x} image", "3 4 8 " + kMatrix},
                   {FLT_OK, 3, 4, 8, 16}},
        // A body whose third word is image moves the operands one word on, also
        // for the statements after it, even when its own scan was given up.
        HeaderCase{"OperandOffsetOutlivesTheStatement",
                   {"/loop loop def", "/t {a b image loop} def", "t", "7 10 20 8 " + kMatrix},
                   {FLT_OK, 10, 20, 8, 240}},
        // A body of two words is scanned as its second word alone.
        HeaderCase{"TwoWordBodyScansItsSecondWord",
                   {"/inner {10 20 8 [1 0 0 1 0 0] {x} image} def", "/outer {junk inner} def", "outer"},
                   {FLT_OK, 10, 20, 8, 240}},
        // A definition scanned before a name in its body is defined must be scanned
        // again once it is.
        HeaderCase{"TwoWordBodyIgnoresItsFirstWord",
                   {"/inner {10 20 8 [1 0 0 1 0 0] {x} image} def", "/outer {inner junk} def", "outer"},
                   {FLT_NOT_RECOGNISED}},
        HeaderCase{"LaterDefinitionChangesAnEarlierBody",
                   {"/p {1 2 q} def", "p", "/q {10 20 8 [1 0 0 1 0 0] {x} image} def", "p"},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"ImageAsADefinedNameIsStillTheOperator",
                   {"/image 99 def", "10 20 8 " + kMatrix},
                   {FLT_OK, 10, 20, 8, 240}},
        HeaderCase{"ColorimageAloneHasNoOperands",
                   {"/colorimage 10 def", "colorimage"},
                   {FLT_NOT_RECOGNISED, 10}},
        HeaderCase{"HugeSizesWrapTheImageSize",
                   {"65536 65536 8 " + kMatrix},
                   {FLT_OK, 65536, 65536, 8, 0}}));

// The module's own files, with CR LF (as written), LF and lone CR line ends.
TEST(ImageHeaderWriterFiles, ResolvesAndStandsAfterTheLineDopic) {
    struct Row {
        const char* eol;
        Expected expected;
    };
    const Row rows[] = {
        {"\r\n", {FLT_OK, 3, 2, 8, 8}},
        {"\n", {FLT_OK, 3, 2, 8, 8}},
        {"\r", {FLT_NOT_RECOGNISED}},
    };
    testing::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.eol)));
        testing::KernelScope scope;
        const std::string file = writerFile(3, 2, row.eol);
        const std::string path = dir.file("writer.eps");
        testing::writeFile(path, file);
        const InfoOutcome seen = testing::identify(path);
        expectFileInfo(seen, row.expected);
        if (row.expected.result == FLT_OK) {
            EXPECT_EQ(seen.positionAfter, static_cast<int32_t>(endOfLine(file, "dopic", row.eol)));
        }
    }
}

TEST(ImageHeaderWriterFiles, EmptyImagesAreNotRecognised) {
    // Height 0 falls back to the matrix's last element, 0 again; width 0 falls
    // back to "[width", a name nobody defined.
    expectFileInfo(identifyBytes(writerFile(3, 0)), {FLT_NOT_RECOGNISED, 3});
    expectFileInfo(identifyBytes(writerFile(0, 2)), {FLT_NOT_RECOGNISED});
}

// The file stands right after a def that closed the image statement when a
// printable byte follows it.
TEST(ImageHeaderPosition, StatementClosedByDef) {
    const std::string imageStatement = "i /q 2 def";
    const std::string file = kFirstLine + "\n/i {1 2 8 [1 0 0 1 0 0] {x} image} def\n" + imageStatement + " /r 3 def\n";
    const InfoOutcome seen = identifyBytes(file);
    expectFileInfo(seen, {FLT_OK, 1, 2, 8, 8});
    EXPECT_EQ(seen.positionAfter, static_cast<int32_t>(file.find(imageStatement) + imageStatement.size()));
}

// Every allocation of the branch failing in turn: each definition text is one
// block; a failure gives FLT_ERR_MEMORY with FileInfo untouched and nothing held.
TEST(ImageHeaderMemory, EachDefinitionAllocationFailing) {
    const std::string file = program({"/a 10 def", "/b 20 def", "/c {a b 8 [1 0 0 1 0 0] {x} image} def", "c"});
    for (int32_t failing = 2; failing <= 5; ++failing) {
        SCOPED_TRACE(failing);
        testing::KernelScope scope;
        zrTestFailAllocation(failing);
        const InfoOutcome seen = identifyBytes(file);
        if (failing <= 4)
            expectFileInfo(seen, {FLT_ERR_MEMORY});
        else
            expectFileInfo(seen, {FLT_OK, 10, 20, 8, 240});
    }
}

std::string repeatedName(char letter, size_t length) { return std::string(length, letter); }

// Words and names of 99 characters behave as any other; longer ones are passed
// over (they equal no name and no number), and nothing overflows.
TEST(ImageHeaderLimits, LongWordsArePassedOver) {
    const std::string name99 = repeatedName('n', 99);
    const std::string name100 = repeatedName('n', 100);
    const std::string digits99 = std::string(97, '0') + "10";
    const std::string digits100 = std::string(98, '0') + "10";
    expectFileInfo(identifyBytes(program({"/" + name99 + " 10 def", name99 + " 20 8 " + kMatrix})),
                   {FLT_OK, 10, 20, 8, 240});
    expectFileInfo(identifyBytes(program({"/" + name100 + " 10 def", name100 + " 20 8 " + kMatrix})),
                   {FLT_NOT_RECOGNISED});
    expectFileInfo(identifyBytes(program({digits99 + " 20 8 " + kMatrix})), {FLT_OK, 10, 20, 8, 240});
    expectFileInfo(identifyBytes(program({digits100 + " 20 8 " + kMatrix})), {FLT_NOT_RECOGNISED});
    // A long name as the last word is passed over like an undefined one.
    expectFileInfo(identifyBytes(program({"/" + name100 + " {1 1 8 [1 0 0 1 0 0] {x} image} def", name100,
                                          "2 3 8 " + kMatrix})),
                   {FLT_OK, 2, 3, 8, 12});
}

// A definer name of 11 characters closes statements like def; a longer one
// cannot be held, replaces the earlier definer and closes nothing.
TEST(ImageHeaderLimits, DefinerNamesUpToElevenCharacters) {
    const std::string name11 = "qwertyuiopa";
    const std::string name12 = "qwertyuiopas";
    const std::string imageLine = "1 2 8 " + kMatrix;
    auto file = [&](const std::string& definer) {
        return program({"/" + definer + " {bind def} bind def", "/w 10 " + definer, imageLine});
    };
    const std::string eleven = file(name11);
    const InfoOutcome closed = identifyBytes(eleven);
    expectFileInfo(closed, {FLT_OK, 1, 2, 8, 8});
    EXPECT_EQ(closed.positionAfter, static_cast<int32_t>(eleven.size() - kRaster.size()));
    // Left open, "/w 10 qwertyuiopas" runs on over the image line to the end.
    expectFileInfo(identifyBytes(file(name12)), {FLT_NOT_RECOGNISED});
    // The long definer also ends the earlier one's effect.
    expectFileInfo(identifyBytes(program({"/bd {bind def} bind def", "/" + name12 + " {load def} load def",
                                          "/w 10 bd", imageLine})),
                   {FLT_NOT_RECOGNISED});
}

// The first 500 definitions are kept; later ones are passed over.
TEST(ImageHeaderLimits, DefinitionsBeyondFiveHundredArePassedOver) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) lines.push_back("/d" + std::to_string(i) + " " + std::to_string(i + 1) + " def");
    lines.push_back("/late 7 def");
    std::vector<std::string> first = lines;
    first.push_back("d499 d0 8 " + kMatrix);
    expectFileInfo(identifyBytes(program(first)), {FLT_OK, 500, 1, 8, 500});
    std::vector<std::string> beyond = lines;
    beyond.push_back("late 1 8 " + kMatrix);
    expectFileInfo(identifyBytes(program(beyond)), {FLT_NOT_RECOGNISED});
}

// Long chains and many statements that walk them end, with the same answer a
// direct reading gives.
TEST(ImageHeaderChains, LongChainsOfDefinitionsResolve) {
    // Appended rather than put in front of a temporary: mingw-w64's GCC 12 at
    // -O3 warns falsely (-Wrestrict) on "literal" + std::string(...).
    auto name = [](int i) {
        std::string text = "c";
        text += std::to_string(i);
        return text;
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 499; ++i) {
        std::string definition = "/";
        definition += name(i);
        definition += " {";
        definition += name(i + 1);
        definition += "} def";
        lines.push_back(definition);
    }
    lines.push_back("/c499 {gsave 6 7 8 [1 0 0 1 0 0] {x} image} def");
    std::vector<std::string> cyclic = lines;
    cyclic.back() = "/c499 {c0} def";
    for (int i = 0; i < 2000; ++i) cyclic.push_back(name(i % 500));
    cyclic.push_back("c0 5 8 " + kMatrix);
    // c0 walks 500 bodies to the operator; a closed ring of 500 is given up each time.
    expectFileInfo(identifyBytes(program(lines)), {FLT_NOT_RECOGNISED});
    lines.push_back("c0");
    expectFileInfo(identifyBytes(program(lines)), {FLT_OK, 6, 7, 8, 56});
    expectFileInfo(identifyBytes(program(cyclic)), {FLT_NOT_RECOGNISED});
}

// The plain reading over a file held in memory.
InfoOutcome plainReading(const std::string& file) {
    InfoOutcome outcome;
    outcome.info = testing::filledFileInfo(kFill);
    const int32_t handle = zrOpenMemory(file.data(), static_cast<int32_t>(file.size()));
    const testing::PlainOutcome plain = testing::PlainResolution().run(handle, &outcome.info);
    zrClose(handle);
    outcome.result = plain.result;
    outcome.positionAfter = plain.positionAfter;
    return outcome;
}

// Programs made of the words the scan cares about, in random order, so that
// definitions name each other, form cycles, bind definers, and are redefined.
std::string randomProgram(std::mt19937& random) {
    static const char* const words[] = {"a", "b", "c", "x", "image", "colorimage", "gsave", "def", "bind def",
                                        "load def", "bd", "{", "}", "[", "]", "/a", "/b", "/c", "/x", "/bd", "/",
                                        "0", "1", "2", "3", "8", "10", "20", "false", "3 colorimage", "a b c",
                                        "10 20 8", "[1 0 0 1 0 0]", "{x} image", "/a 10 def\n", "/b a def\n",
                                        "/c {gsave a 20 8 [1 0 0 1 0 0] {x} image} def\n", "/x {a b image} def\n",
                                        // Words and definer names around the buffers' sizes.
                                        "/qwertyuiopa {bind def} bind def\n", "qwertyuiopa",
                                        "/qwertyuiopas {load def} bind def\n", "qwertyuiopas",
                                        "/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn 5 def\n",
                                        "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
                                        "/mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm 5 def\n",
                                        "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"};
    static const char* const separators[] = {" ", " ", " ", " ", "  ", "\t", "\n", "\r\n"};
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n";
    const int lines = 1 + static_cast<int>(random() % 14);
    for (int line = 0; line < lines; ++line) {
        const int count = 1 + static_cast<int>(random() % 9);
        for (int i = 0; i < count; ++i) {
            text += words[random() % std::size(words)];
            text += i + 1 < count ? separators[random() % 5] : separators[5 + random() % 3];
        }
    }
    return text + "0A0B\n";
}

TEST(ImageHeaderAgreement, SameAnswersAsAPlainReading) {
    std::mt19937 random(20261222);
    int recognised = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string file = randomProgram(random);
        testing::KernelScope scope;
        const InfoOutcome seen = identifyBytes(file);
        const InfoOutcome plain = plainReading(file);
        ASSERT_EQ(seen.result, plain.result) << file;
        ASSERT_EQ(std::memcmp(&seen.info, &plain.info, sizeof(FileInfo)), 0) << file;
        ASSERT_EQ(seen.positionAfter, plain.positionAfter) << file;
        ASSERT_EQ(scope.leakedAllocations(), 0);
        if (seen.result == FLT_OK) ++recognised;
    }
    // The generator must reach the interesting paths, not only the failures.
    EXPECT_GT(recognised, 300);
}

}  // namespace
}  // namespace zreps
