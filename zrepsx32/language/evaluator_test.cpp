// Tests of the bounded evaluator: a table of small programs in the shapes real
// producers write, each with the image description and samples it must hand
// on; a table of programs that must end as "not recognised" or with another
// code (unknown operators, budgets, nesting, truncated data); and the sink's
// own answers and the kernel resources every run must give back.
#include "zrepsx32/language/evaluator_test_support.h"
#include "zrepsx32/language/machine.h"

#include <gtest/gtest.h>

#include <string>

namespace zreps::wide {
namespace {

using testing::evaluateBytes;
using testing::hexOf;
using testing::RecordingSink;

// One program and what its run must give. The fields after `result` are compared only when
// `result` is FLT_OK. A row fills the members in this order and may leave out the last ones: a row
// that stops after `planes` expects no filter names and leaves the matrix unchecked.
struct ProgramCase {
    const char* label;
    std::string program;
    int32_t result;
    // In a row, 5, 3, 8, 1 stands for a picture 5 samples wide and 3 high, with 8 bits to a sample
    // and one component.
    int32_t width = 0, height = 0, bits = 0, components = 0;
    ColourFamily family = ColourFamily::DeviceGray;
    std::string planes;  // hex of each plane, joined by '|'
    // Names of the filters in the order the data passes them, with a space between: ASCII85Decode
    // on the file and FlateDecode on top of it give "ASCII85 Flate". It stays empty for samples
    // that come from a plain string or from a data procedure.
    std::string filters = "";
    // This is `matrix[3]`, the vertical scale: [5 0 0 -3 0 3] gives -3. Its sign tells a picture
    // stored from the top row down from one stored from the bottom up. Because 0 means unchecked,
    // a row cannot ask for a 0 here.
    double matrix3 = 0;   // the image matrix's fourth element, 0 to skip
};

// GoogleTest prints a parameter with this operator when it finds one; otherwise it would show the
// bytes of the object. It has to stay in the namespace of ProgramCase to be found.
std::ostream& operator<<(std::ostream& out, const ProgramCase& c) { return out << c.label; }

// Adds nothing to its base. Each TEST_P of this suite runs once for each row of the table below,
// so one new row gives two tests: one with the evaluator's usual collections and one that collects
// at every step.
class EvaluatorProgramTest : public ::testing::TestWithParam<ProgramCase> {};

// Runs one row and compares all it says. A negative gap means the evaluator as it is normally
// called; 0 or more goes to the variant that takes a collection gap. The blocks and handles are
// compared before the early return, so that rows expecting a failure are held to giving everything
// back too.
void expectFirstImage(const ProgramCase& c, int64_t collectionGap) {
    // The counts are compared with what they were before the run, not with zero, so a block
    // somebody else still holds does not fail this test.
    const int32_t liveBefore = zrTestLiveAllocations();
    const int32_t handlesBefore = zrTestOpenHandles();
    RecordingSink sink;
    int32_t result = collectionGap < 0 ? evaluateBytes(c.program, sink)
                                       : testing::evaluateBytesCollecting(c.program, sink, collectionGap);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
    EXPECT_EQ(zrTestOpenHandles(), handlesBefore);
    // Without an image there is no description to compare, and the expected fields of such a row
    // are only their defaults.
    if (c.result != FLT_OK) return;
    // Stops here when no image was begun, as the description would then hold nothing but its
    // initial values and every comparison below would fail as well. An ASSERT returns from the
    // function it stands in, so this helper has to return void.
    ASSERT_EQ(sink.imagesBegun, 1);
    const ImageDescription& d = sink.description;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.bitsPerComponent, c.bits);
    EXPECT_EQ(d.components, c.components);
    // Compared as numbers, so that a mismatch prints two readable values.
    EXPECT_EQ(static_cast<int>(d.family), static_cast<int>(c.family));
    EXPECT_EQ(std::string(d.filters), c.filters);
    // EXPECT_DOUBLE_EQ allows for a few units in the last place, since the element may be the
    // result of the program's own arithmetic.
    if (c.matrix3 != 0) {
        EXPECT_DOUBLE_EQ(d.matrix[3], c.matrix3);
    }
    std::string planes;
    // The separator goes before every plane but the first, so a picture with one plane has none.
    // Three planes of two bytes each would read like "0102|0304|0506".
    for (size_t at = 0; at < sink.planeBytes.size(); ++at) planes += (at ? "|" : "") + hexOf(sink.planeBytes[at]);
    EXPECT_EQ(planes, c.planes);
}

// The gap of -1 selects the normal call. When only the collecting twin of this test fails, the
// program itself is understood and the fault lies in what a collection kept or freed.
TEST_P(EvaluatorProgramTest, HandsOnTheFirstImage) { expectFirstImage(GetParam(), -1); }

// The same programs with a collection after every step that took memory:
// whatever a program still reaches (procedures being run, strings shared by
// getinterval, filters reading strings and procedures, dictionaries on the
// stack) lives through every one of them.
TEST_P(EvaluatorProgramTest, HandsOnTheSameImageWhenCollectingAtEveryStep) { expectFirstImage(GetParam(), 0); }

// The program defines `readstring` anew as a procedure that reads hexadecimal, so the name in the
// data procedure must find the program's definition before the built-in operator. The picture is 5
// by 3 at 8 bits, 15 bytes in all; `picstr` holds 5, so the procedure is called once for each of
// the 3 rows.
const std::string kPnmtopsGrey =
    "%!PS-Adobe-3.0\n/readstring {\n  currentfile exch readhexstring pop\n} bind def\n/picstr 5 string def\n"
    "gsave\n0 0 translate\n2.88 4.8 scale\n0.5 0.5 translate  90 rotate  -0.5 -0.5 translate\n5 3 8\n"
    "[ 5 0 0 -3 0 3 ]\n{ picstr readstring }\nimage\n00285078a0072f577fa70e365e86ae\ngrestore\nshowpage\n";

// Each row of each plane is run-length coded on its own, and the three procedures take turns. A
// count up to 127 is followed by count + 1 plain bytes: 02 010203 gives 01 02 03. A larger one
// repeats the next byte 257 - count times: fe is 254, so fe 07 gives 07 three times. Blue's first
// row needs two runs, ff 10 and 00 11, for 10 10 11, which sends `readstring` round its loop
// twice.
const std::string kPnmtopsRle =
    "%!PS\n/rlestr1 1 string def\n/readrlestring {\n  /rlestr exch def\n  currentfile rlestr1 readhexstring pop\n"
    "  0 get\n  dup 127 le {\n    currentfile rlestr 0\n    4 3 roll\n    1 add  getinterval\n    readhexstring pop\n"
    "    length\n  } {\n    257 exch sub dup\n    currentfile rlestr1 readhexstring pop\n    0 get\n"
    "    exch 0 exch 1 exch 1 sub {\n      rlestr exch 2 index put\n    } for\n    pop\n  } ifelse\n} bind def\n"
    "/readstring {\n  dup length 0 {\n    3 copy exch\n    1 index sub\n    getinterval\n    readrlestring\n"
    "    add\n    2 copy le { exit } if\n  } loop\n  pop pop\n} bind def\n/rpicstr 3 string def\n/gpicstr 3 string def\n"
    "/bpicstr 3 string def\n3 2 8\n[ 3 0 0 -2 0 2 ]\n{ rpicstr readstring }\n{ gpicstr readstring }\n"
    "{ bpicstr readstring }\ntrue 3\ncolorimage\n"
    "02010203 fe07 ff10 0011 fe0a 02040506 fe08\nshowpage\n";

// Bytes 0, 1, ... 250, 0, 1, ... as many as asked.
std::string countingBytes(size_t count) {
    // The string is made at its full length first, so the loop below only writes within it; a
    // count of 0 gives an empty string.
    std::string bytes(count, 0);
    // The period 251 divides no power of two, so a block taken from the wrong place shows: 256
    // bytes further on the value differs by 5, and a page of 4096 bytes further on by 80.
    for (size_t at = 0; at < count; ++at) bytes[at] = static_cast<char>(at % 251);
    return bytes;
}

// A program that reaches past the first page of the program's window: a
// comment of 5000 bytes, a hexadecimal string of 3000 bytes that runs across
// the window's end, and an image whose first 3000 bytes are that string and
// whose other 4000 are read from the file itself.
std::string pastTheFirstWindow() {
    // The hexadecimal string begins at byte 5011 of the program, behind the comment, and is 6000
    // digits long. At the first call `n` becomes 1 and the procedure gives `s`, 3000 bytes; at the
    // second it reads 4000 bytes into `row`. Together they fill the single row of 7000 samples, so
    // data from a string and data from the file must join without a gap.
    return "%!PS\n%" + std::string(5000, 'x') + "\n/s <" + hexOf(countingBytes(3000)) +
           "> def\n/row 4000 string def\n/n 0 def\n7000 1 8 [7000 0 0 -1 0 1]\n"
           "{ /n n 1 add def n 1 eq { s } { currentfile row readhexstring pop } ifelse } image\n" +
           hexOf(countingBytes(4000)) + "\n";
}

// A program that embeds a Type 1 font as HTMLDOC and dvips do: the font's
// clear part, its encrypted part (hexadecimal or binary, with `after` ahead
// of the end of the encryption, past closefile) and the trailer of zeros,
// then the font in use and an image. 7 pushed first must still be there.
std::string withEmbeddedFont(bool hex, const std::string& after) {
    // The length 350 is given because the text holds a zero byte, at which a plain literal would
    // end; it must be counted again whenever the text changes. `RD` takes its bytes by number: the
    // 5 after the first `RD ` are `0`, a newline, the zero byte, `)` and a space. Read as program
    // text instead, the lone `)` there and the `{` in the second piece would upset the tokenizer.
    const std::string encrypted =
        std::string("dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly def\n"
                    "/ND{noaccess def}executeonly def\n/NP{noaccess put}executeonly def\n/Subrs 1 array\n"
                    "dup 0 5 RD 0\n\0) NP\nND\n2 index /CharStrings 1 dict dup begin\n/.notdef 4 RD \xff{0\r ND\n"
                    "end\nend\nreadonly put\nnoaccess put\ndup/FontName get exch definefont pop\n"
                    "mark currentfile closefile\n", 350) + after;
    // The Type 1 format has the reader throw away the first four decrypted bytes, so four are put
    // in front. The first of them encrypts to 0x11 ^ 0xd9 = 0xc8, which is no hexadecimal digit;
    // that is how the format tells the binary form from the hexadecimal one.
    std::string plain = "\x11\x22\x33\x44" + encrypted;
    // The starting key that the Type 1 format lays down for `eexec`. It is 0xd971, and its high
    // byte 0xd9 masks the first byte.
    uint16_t key = 55665;
    std::string cipher;
    for (char p : plain) {
        // The cast to uint8_t comes before the exclusive or: where char is signed, a byte such as
        // 0xff would otherwise be widened to a negative number.
        const auto c = static_cast<uint8_t>(static_cast<uint8_t>(p) ^ (key >> 8));
        // The next key depends on the encrypted byte, not the plain one, since that is what a
        // reader has in hand. The sum is worked out unsigned and cut to 16 bits: after 0xc8 the
        // key is 0x2104, so the second byte becomes 0x22 ^ 0x21 = 0x03.
        key = static_cast<uint16_t>((c + key) * 52845u + 22719u);
        cipher += static_cast<char>(c);
    }
    // The same encrypted bytes, written as two digits each; nothing else in the program differs
    // between the two forms.
    if (hex) cipher = hexOf(cipher);
    std::string zeros;
    // Eight lines of 64 zeros, 512 in all, the usual trailer behind an encrypted part. The
    // `cleartomark` after them drops whatever they leave as operands, down to the mark that the
    // encrypted part pushed just before its `closefile`.
    for (int line = 0; line < 8; ++line) zeros += std::string(64, '0') + "\n";
    // `currentdict end` leaves the font dictionary on the stack, where the encrypted part adds
    // Private and CharStrings to it and hands it to `definefont`. The image at the end is drawn
    // only if 7 is on top again: one operand too many or too few anywhere in the font, and the run
    // ends without a picture.
    return "%!PS-Adobe-3.0\n7\n%%BeginResource: font TestFont\n12 dict begin\n/FontName /TestFont def\n"
           "/FontType 1 def\n/PaintType 0 def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
           "/Encoding StandardEncoding def\n/FontBBox {0 0 500 700} readonly def\ncurrentdict end\n"
           "currentfile eexec\n" + cipher + "\n" + zeros + "cleartomark\n%%EndResource\n"
           "/TestFont findfont 12 scalefont setfont\n7 eq { 2 1 8 [2 0 0 -1 0 1] {<0102>} image } if\n";
}

// The expected bytes can be worked out from the programs. In the loop that begins and ends a
// dictionary, even turns store 16 + i from the inner `v` and odd turns the outer 7: 10 07 12 07 14
// 07. In the aload case the stack holds 7 and twice the numbers 0 to 999; their sum is 999007, and
// modulo 256 that is 95, or 5f. In the arithmetic case the width is ((10 idiv 5) + 1 + 1) * 2 - 5
// = 3.
INSTANTIATE_TEST_SUITE_P(
    Programs, EvaluatorProgramTest,
    ::testing::Values(
        ProgramCase{"pnmtops grey, readstring redefined", kPnmtopsGrey, FLT_OK, 5, 3, 8, 1, ColourFamily::DeviceGray,
                    "00285078a0072f577fa70e365e86ae", "", -3},
        ProgramCase{"pnmtops run-length colour planes", kPnmtopsRle, FLT_OK, 3, 2, 8, 3, ColourFamily::DeviceRGB,
                    "0102030a0a0a|070707040506|101011080808"},
        ProgramCase{"a long comment and a string across the ends of the program's first window", pastTheFirstWindow(),
                    FLT_OK, 7000, 1, 8, 1, ColourFamily::DeviceGray, hexOf(countingBytes(3000) + countingBytes(4000))},
        // What a name means follows every change that can give it another
        // entry: a dictionary begun that defines it, its end, undef, a value
        // changed in place, cleardictstack, store; and in a loop that begins
        // and ends a dictionary on every turn (Ghostscript gives the same bytes).
        ProgramCase{"a name's value follows begin, end, def, undef, store and cleardictstack",
                    "%!PS\n/s 11 string def\n/v 1 def\n/f { 1 } def\n/d 1 dict def\ns 0 v put\n"
                    "d begin /v 2 def s 1 v put end\ns 2 v put\nd begin s 3 v put end\nd /v undef\n"
                    "d begin s 4 v put end\n/v 3 def s 5 v put\n"
                    "d begin /f { 4 } def s 6 f put cleardictstack s 7 f put\n/v 5 store s 8 v put\n"
                    "d begin v pop /v 6 def s 9 v put end\nd begin v pop d /v undef s 10 v put end\n"
                    "11 1 8 [11 0 0 -1 0 1] s image\n",
                    FLT_OK, 11, 1, 8, 1, ColourFamily::DeviceGray, "0102010201030401050605"},
        ProgramCase{"a name looked up in a loop that begins and ends a dictionary",
                    "%!PS\n/s 6 string def\n/v 7 def\n/e 1 dict def\n"
                    "0 1 5 { dup 2 mod 0 eq { e begin /v 1 index 16 add def s exch v put end } { s exch v put } ifelse } for\n"
                    "6 1 8 [6 0 0 -1 0 1] s image\n",
                    FLT_OK, 6, 1, 8, 1, ColourFamily::DeviceGray, "100712071407"},
        ProgramCase{"pnmtops psfilter in exec", "%!PS\n{ currentfile /ASCII85Decode filter 3 2 8 [3 0 0 -2 0 2] 5 -1 roll image } exec\n!!*-'\"9eu7#RLhG~>\nshowpage\n",
                    FLT_OK, 3, 2, 8, 1, ColourFamily::DeviceGray, "000102030405", "ASCII85"},
        ProgramCase{"ASCII85 then Flate, bound to a name first",
                    "%!PS\n/f currentfile /ASCII85Decode filter def\n/DeviceRGB setcolorspace\n"
                    "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
                    "/ImageMatrix [2 0 0 -2 0 2] /DataSource f /FlateDecode filter >> image\n"
                    "Gar8OA7B.ZARjo]jPg@D!@e(:~>\nQ\n",
                    FLT_OK, 2, 2, 8, 3, ColourFamily::DeviceRGB, "000102030405060708090a0b", "ASCII85 Flate"},
        ProgramCase{"RunLength on hex, dictionary image", "%!PS\n<< /ImageType 1 /Width 5 /Height 2 /BitsPerComponent 8 "
                    "/ImageMatrix [1 0 0 1 0 0] /DataSource currentfile /ASCIIHexDecode filter /RunLengthDecode filter >> image\n"
                    "0301020304fb0980>\n",
                    FLT_OK, 5, 2, 8, 1, ColourFamily::DeviceGray, "01020304090909090909", "ASCIIHex RunLength", 1},
        ProgramCase{"Indexed with a lookup string",
                    "%!PS\n[/Indexed /DeviceRGB 1 <ff000000ff00>] setcolorspace\n<< /ImageType 1 /Width 4 /Height 1 "
                    "/BitsPerComponent 1 /Decode [0 1] /ImageMatrix [4 0 0 -1 0 1] /DataSource <a0> >> image\n",
                    FLT_OK, 4, 1, 1, 1, ColourFamily::Indexed, "a0"},
        ProgramCase{"string data source repeated", "%!PS\n4 2 8 [4 0 0 -2 0 2] (ab) image\n", FLT_OK, 4, 2, 8, 1,
                    ColourFamily::DeviceGray, "6162616261626162"},
        ProgramCase{"imagemask with polarity", "%!PS\n8 2 true [8 0 0 -2 0 2] {<f00f>} imagemask\n", FLT_OK, 8, 2, 1, 1,
                    ColourFamily::Mask, "f00f"},
        ProgramCase{"data in a prolog string reached by load",
                    "%!PS\n/imagedata <0a0b0c0d> def\n2 2 8 [2 0 0 -2 0 2] /imagedata load image\n", FLT_OK, 2, 2, 8,
                    1, ColourFamily::DeviceGray, "0a0b0c0d"},
        ProgramCase{"operands read with token and readline",
                    "%!PS\n/buffer 64 string def\n/DisplayImage { currentfile buffer readline pop token pop /w exch def "
                    "token pop /h exch def pop currentfile token pop /cls exch def cls 0 eq { w h 8 [w 0 0 h neg 0 h] "
                    "{currentfile w string readhexstring pop} image } if } bind def\nDisplayImage\n3 2\n0\n"
                    "a1a2a3\nb1b2b3\n",
                    FLT_OK, 3, 2, 8, 1, ColourFamily::DeviceGray, "a1a2a3b1b2b3"},
        ProgramCase{"a zero-width image is skipped", "%!PS\n0 5 8 [1 0 0 1 0 0] {()} image\n1 1 8 [1 0 0 1 0 0] {<7f>} image\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "7f"},
        ProgramCase{"first strip of a repeat", "%!PS\n/im_y 0 def\n2 { 2 1 8 [2 0 0 -1 0 im_y] {<c1c2>} image /im_y im_y 1 add def } repeat\n",
                    FLT_OK, 2, 1, 8, 1, ColourFamily::DeviceGray, "c1c2"},
        ProgramCase{"image inside ifelse", "%!PS\n/InterpretLevel1 false def\nInterpretLevel1 { quit } { "
                    "2 1 8 [2 0 0 -1 0 1] {<0102>} image } ifelse\n",
                    FLT_OK, 2, 1, 8, 1, ColourFamily::DeviceGray, "0102"},
        ProgramCase{"binary data of every byte value",
                    [] {
                        // Builds 256 bytes, one of each value, which fill the 16 by 16 picture
                        // exactly.
                        std::string data;
                        // The counter is an int because a byte-sized one would wrap from 255 to 0
                        // and never end the loop.
                        for (int byte = 0; byte < 256; ++byte) data += static_cast<char>(byte);
                        // Exactly one white-space byte, the newline after `image`, separates the
                        // operator from its data. The first sample is 0, which PostScript also
                        // counts as white space, so a tokenizer that skipped more than one byte
                        // would shift the whole picture.
                        return "%!PS\n/s 16 string def\n16 16 8 [16 0 0 -16 0 16] {currentfile s readstring pop} image\n" +
                               data + "\nshowpage\n";
                    }(),
                    FLT_OK, 16, 16, 8, 1, ColourFamily::DeviceGray,
                    [] {
                        // The expected samples are the same 256 bytes in order. Line ends,
                        // brackets and percent signs among them must come through as data, since
                        // `readstring` counts bytes and gives them no meaning.
                        std::string data;
                        for (int byte = 0; byte < 256; ++byte) data += static_cast<char>(byte);
                        return hexOf(data);
                    }()},
        ProgramCase{"CIEBasedABC colour space from a dictionary",
                    "%!PS\n[/CIEBasedABC << /WhitePoint [0.95 1 1.09] >>] setcolorspace\n"
                    "8 dict dup begin /ImageType 1 def /Width 1 def /Height 1 def /BitsPerComponent 8 def "
                    "/ImageMatrix [1 0 0 -1 0 1] def /DataSource currentfile /ASCIIHexDecode filter def end image\n"
                    "102030>\n",
                    FLT_OK, 1, 1, 8, 3, ColourFamily::CIEBasedABC, "102030", "ASCIIHex"},
        ProgramCase{"colorimage from one source, CMYK", "%!PS\n1 1 8 [1 0 0 -1 0 1] {<01020304>} false 4 colorimage\n",
                    FLT_OK, 1, 1, 8, 4, ColourFamily::DeviceCMYK, "01020304"},
        ProgramCase{"arithmetic, loops and strings compute the operands",
                    "%!PS\n/n 0 def 1 1 4 { /n exch n add def } for\n/s (abc) def s (b) search pop pop pop length\n"
                    "n 5 idiv add 16#1 add 2.5 cvi mul 5 sub /w exch def\n"
                    "w 1 8 [1 0 0 1 0 0] { w string dup 0 1 w 1 sub { 2 copy dup put pop } for pop } image\n",
                    FLT_OK, 3, 1, 8, 1, ColourFamily::DeviceGray, "000102"},
        ProgramCase{"aload and copy make the operand stack grow, and keep what it held",
                    "%!PS\n/a 1000 array def 0 1 999 { a exch dup put } for\n7 a aload pop 1000 copy\n"
                    "count 1 sub index /w exch def\n0 count 1 sub { add } repeat 256 mod /v exch def\n"
                    "w 1 8 [1 0 0 1 0 0] { w string 0 1 w 1 sub { 1 index exch v put } for } image\n",
                    FLT_OK, 7, 1, 8, 1, ColourFamily::DeviceGray, "5f5f5f5f5f5f5f"},
        ProgramCase{"stopped catches stop", "%!PS\n{ stop } stopped { 1 1 8 [1 0 0 1 0 0] {<aa>} image } if\n", FLT_OK,
                    1, 1, 8, 1, ColourFamily::DeviceGray, "aa"},
        ProgramCase{"readhexstring skips every other byte, and reads both cases",
                    "%!PS\n/s 12 string def\n12 1 8 [12 0 0 1 0 0] {currentfile s readhexstring pop} image\n"
                    "0/1:2@3G4`5g6\x80" "7\n89abcdefABCDEF\r\n\t0a1B2c3D4e5F\n",
                    FLT_OK, 12, 1, 8, 1, ColourFamily::DeviceGray, "0123456789abcdefabcdef0a"},
        ProgramCase{"a filter per row, more rows than filter slots",
                    "%!PS\n/s 1 string def\n1 40 8 [1 0 0 1 0 0] {currentfile /ASCIIHexDecode filter s readstring pop} image\n" +
                        [] {
                            // Each row is one byte as two digits, with its own end mark: row 17 is
                            // `10>`. Every call of the data procedure makes a new filter that ends
                            // at its `>`, and the newline behind it is skipped as white space by
                            // the next one. The filters of earlier rows are no longer named by
                            // anything, so their slots have to be used again.
                            std::string rows;
                            for (int row = 0; row < 40; ++row) rows += "0123456789abcdef"[row % 16] + std::string("0>\n");
                            return rows;
                        }(),
                    FLT_OK, 1, 40, 8, 1, ColourFamily::DeviceGray,
                    [] {
                        // Row r gives the byte 16 * (r % 16), so the values start over at row 16,
                        // and row 17 gives 10.
                        std::string hex;
                        for (int row = 0; row < 40; ++row) hex += "0123456789abcdef"[row % 16] + std::string("0");
                        return hex;
                    }(),
                    ""},  // a procedure's filters are not known when the image begins
        ProgramCase{"filter over a procedure's strings, in a pattern's PaintProc",
                    "%!PS\n/Data [<30313233> <34>] def /At 0 def\n/source { At Data length lt { Data At get /At At 1 add def } { () } ifelse } def\n"
                    "<< /PatternType 1 /PaintProc { pop << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 "
                    "/ImageMatrix [2 0 0 -1 0 1] /DataSource { source } /ASCIIHexDecode filter >> image } >> matrix makepattern setpattern\n"
                    "0 0 10 10 rectfill\n",
                    FLT_OK, 2, 1, 8, 1, ColourFamily::DeviceGray, "0123", "ASCIIHex"},
        ProgramCase{"an image in a form's PaintProc, after a pdfmark",
                    "%!PS\n[ /Title (x) /DOCINFO pdfmark\n<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] "
                    "/PaintProc { pop 1 1 8 [1 0 0 1 0 0] {<3c>} image } >> execform\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "3c"},
        ProgramCase{"a reusable stream takes its data when made, and starts again at resetfile",
                    "%!PS\n/r currentfile /ASCIIHexDecode filter /ReusableStreamDecode filter\n414243>\ndef\n"
                    "r 2 string readstring pop pop r resetfile\n3 1 8 [3 0 0 1 0 0] r image\n",
                    FLT_OK, 3, 1, 8, 1, ColourFamily::DeviceGray, "414243", "ASCIIHex"},
        ProgramCase{"mask rows interleaved with the image rows go to the sink apart",
                    "%!PS\n/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 2 "
                    "/Height 2 /BitsPerComponent 8 /ImageMatrix [2 0 0 -2 0 2] /DataSource currentfile /ASCIIHexDecode filter >> "
                    "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /ImageMatrix [2 0 0 -2 0 2] >> >> image\n"
                    "c0 0102 80 0304>\n",
                    FLT_OK, 2, 2, 8, 1, ColourFamily::DeviceGray, "01020304", "ASCIIHex"},
        ProgramCase{"an executed filter is the current file, and token values chain",
                    "%!PS\n/flag (false) token pop exch pop def\n"
                    "currentfile 0 (%END) /SubFileDecode filter cvx exec\n"
                    "flag { quit } { 1 1 8 [1 0 0 1 0 0] currentfile /ASCIIHexDecode filter image } ifelse\n"
                    "5a>\n%END\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "5a", "SubFile ASCIIHex"},
        ProgramCase{"an embedded Type 1 font, encrypted in hexadecimal", withEmbeddedFont(true, ""), FLT_OK, 2, 1, 8,
                    1, ColourFamily::DeviceGray, "0102"},
        ProgramCase{"an embedded Type 1 font, encrypted in binary", withEmbeddedFont(false, ""), FLT_OK, 2, 1, 8, 1,
                    ColourFamily::DeviceGray, "0102"},
        ProgramCase{"an encrypted section that goes on long after closefile",
                    withEmbeddedFont(true, std::string(70000, ' ') + "junk"), FLT_OK, 2, 1, 8, 1,
                    ColourFamily::DeviceGray, "0102"},
        ProgramCase{"Ghostscript's blend mode operator, as Asymptote calls it",
                    "%!PS\n/Compatible .setblendmode\n1 1 8 [1 0 0 -1 0 1] {<5a>} image\n", FLT_OK, 1, 1, 8, 1,
                    ColourFamily::DeviceGray, "5a"},
        ProgramCase{"a font not defined is a Type 1 font with the entries programs copy, as dvips's rf does",
                    "%!PS\n/CMR10 findfont dup length 1 add dict begin {1 index /FID ne {def} {pop pop} ifelse} forall\n"
                    "FontType 1 eq FontMatrix 0 get 0.001 eq and Encoding length 256 eq and CharStrings /.notdef known and\n"
                    "FontName /CMR10 eq and end { 1 1 8 [1 0 0 -1 0 1] {<c3>} image } if\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "c3"},
        ProgramCase{"findfont gives the font that definefont entered",
                    "%!PS\n/T3 << /FontType 3 /FontMatrix [1 0 0 1 0 0] >> definefont pop\n"
                    "/T3 findfont /FontType get 3 eq FontDirectory /T3 known and { 1 1 8 [1 0 0 -1 0 1] {<3c>} image } if\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "3c"},
        ProgramCase{"clipsave and cliprestore around an image, as GMT's grdimage writes them",
                    "%!PS\nclipsave 0 0 moveto 10 0 lineto 10 10 lineto clip newpath\n"
                    "2 1 8 [2 0 0 -1 0 1] {<a0b0>} image cliprestore\n",
                    FLT_OK, 2, 1, 8, 1, ColourFamily::DeviceGray, "a0b0"},
        ProgramCase{"pathforall over the clip, as psnup's prolog asks",
                    "%!PS\nclippath {pop pop} {pop pop} {6 {pop} repeat} {} pathforall newpath\n"
                    "1 1 8 [1 0 0 -1 0 1] {<e1>} image\n",
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "e1"},
        ProgramCase{"strings written out in the file may hold more than the memory budget, as PyX's stored pictures do",
                    [] {
                        // Seventeen strings of 1 MiB each are held at once in one array. The
                        // picture takes a single byte of the last, `d 16 get`, so it comes out as
                        // 62 only if the final string was read whole and kept.
                        std::string program = "%!PS\n/d [";
                        for (int part = 0; part < 17; ++part) program += "(" + std::string(1 << 20, 'b') + ")\n";
                        return program + "] def\n1 1 8 [1 0 0 -1 0 1] { d 16 get 0 1 getinterval } image\n";
                    }(),
                    FLT_OK, 1, 1, 8, 1, ColourFamily::DeviceGray, "62"},
        ProgramCase{"SubFileDecode to an end string", "%!PS\n1 3 8 [1 0 0 1 0 0] currentfile 0 (%EOD) /SubFileDecode filter image\nxyz%EOD\n",
                    FLT_OK, 1, 3, 8, 1, ColourFamily::DeviceGray, "78797a", "SubFile"},
        // The kernel's blocks come filled with a pattern: the name table, a
        // dictionary grown past the arena's shared chunks and a string of a
        // block of its own must still start empty or zero. Six thousand names
        // make the name table grow three times.
        ProgramCase{"thousands of names and entries, and a large string, from blocks nobody cleared",
                    "%!PS\n/big 100000 string def big 99999 get 0 ne { stop } if\n"
                    "/early 3 def /d 4 dict def\n"
                    "0 1 5999 { d exch dup 8 string cvs cvn exch put } for\n"
                    "d length 6000 ne { stop } if d /6000 known { stop } if d /5999 get 5999 ne { stop } if\n"
                    "userdict /nonesuch known { stop } if\n"
                    "early d /1 get 8 [3 0 0 1 0 0] { big 99000 3 getinterval } image\n",
                    FLT_OK, 3, 1, 8, 1, ColourFamily::DeviceGray, "000000"}));

// A program that must end without a finished picture. Only the code is given: a description may
// well have reached the sink before the run failed, as with data that breaks off in the middle, so
// these tests do not look at what the sink holds.
struct FailureCase {
    const char* label;
    std::string program;
    int32_t result;
};

// Gives the label alone, which keeps a program of megabytes out of the test's output.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.label; }

class EvaluatorFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The code has to match exactly, and the run must give back every kernel block even when it stops
// in the middle of a procedure, a filter or a half-read token.
TEST_P(EvaluatorFailureTest, EndsCleanly) {
    const FailureCase& c = GetParam();
    const int32_t liveBefore = zrTestLiveAllocations();
    RecordingSink sink;
    EXPECT_EQ(evaluateBytes(c.program, sink), c.result);
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
}

// A collection frees memory but must not change how a program ends. A row that passes above and
// fails here ran into a budget at another point, or lost an object it still needed.
TEST_P(EvaluatorFailureTest, EndsTheSameWhenCollectingAtEveryStep) {
    const FailureCase& c = GetParam();
    const int32_t liveBefore = zrTestLiveAllocations();
    RecordingSink sink;
    EXPECT_EQ(testing::evaluateBytesCollecting(c.program, sink, 0), c.result);
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
}

// Joins `times` copies of `part`; 0 gives an empty string.
std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int at = 0; at < times; ++at) out += part;
    return out;
}

// The codes fall into three groups. FLT_NOT_RECOGNISED is for programs the evaluator does not
// follow: unknown operators, wrong operands, a spent budget. FLT_ERR_READ is for an image that has
// begun and whose data runs out: a 3 by 3 picture needs 9 bytes and finds 3. FLT_ERR_FORMAT is for
// a filter that cannot do its work, such as one with a Predictor of 7 or one whose procedure reads
// the filter itself. The endless loops end only because each turn is charged for, by count or by
// size.
INSTANTIATE_TEST_SUITE_P(
    Failures, EvaluatorFailureTest,
    ::testing::Values(
        FailureCase{"no image at all", "%!PS\n1 2 add pop showpage\n", FLT_NOT_RECOGNISED},
        FailureCase{"empty program", "", FLT_NOT_RECOGNISED},
        FailureCase{"unknown operator", "%!PS\n1 1 8 [1 0 0 1 0 0] {<aa>} frobnicate image\n", FLT_NOT_RECOGNISED},
        FailureCase{"file operator is not known", "%!PS\n(/etc/passwd) (r) file pop\n", FLT_NOT_RECOGNISED},
        FailureCase{"run is not known", "%!PS\n(x.ps) run\n", FLT_NOT_RECOGNISED},
        FailureCase{"deletefile is not known", "%!PS\n(x) deletefile\n", FLT_NOT_RECOGNISED},
        FailureCase{"stack underflow", "%!PS\npop\n", FLT_NOT_RECOGNISED},
        FailureCase{"type error", "%!PS\n(a) 1 add\n", FLT_NOT_RECOGNISED},
        FailureCase{"rectfill with too few numbers, under a pattern",
                    "%!PS\n<< /PatternType 1 /PaintProc { pop } >> matrix makepattern setpattern\n1 rectfill\n",
                    FLT_NOT_RECOGNISED},
        FailureCase{"endless loop ends by the operation budget", "%!PS\n{ } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"endless tail recursion ends by the budget", "%!PS\n/a { a } def a\n", FLT_NOT_RECOGNISED},
        FailureCase{"deep recursion ends by the execution depth", "%!PS\n/a { a 1 } def a\n", FLT_NOT_RECOGNISED},
        FailureCase{"deeply nested procedures", "%!PS\n" + repeated("{", 5000), FLT_NOT_RECOGNISED},
        FailureCase{"deeply nested arrays overflow the stack", "%!PS\n" + repeated("[", 40000), FLT_NOT_RECOGNISED},
        FailureCase{"deeply nested dictionaries", "%!PS\n" + repeated("<<", 40000), FLT_NOT_RECOGNISED},
        FailureCase{"dictionary stack overflow", "%!PS\n{ 1 dict begin } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"aload past the operand stack's budget",
                    "%!PS\n/a 40000 array def a aload\n1 1 8 [1 0 0 1 0 0] {<00>} image\n", FLT_NOT_RECOGNISED},
        FailureCase{"copy past the operand stack's budget",
                    "%!PS\n/a 20000 array def a aload 20000 copy\n1 1 8 [1 0 0 1 0 0] {<00>} image\n", FLT_NOT_RECOGNISED},
        FailureCase{"copying large strings in a loop is charged by size",
                    "%!PS\n/a 4000000 string def /b 4000000 string def { a b copy pop } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"searching large strings is charged by size",
                    "%!PS\n/a 1000000 string def /b 1000 string def b 0 1 put { a b search pop } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"counting to a deep mark is charged by depth",
                    "%!PS\nmark 30000 { 0 } repeat { counttomark pop } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"rolling a deep stack is charged by depth", "%!PS\n30000 { 0 } repeat { 30000 1 roll } loop\n",
                    FLT_NOT_RECOGNISED},
        FailureCase{"huge string refused", "%!PS\n2000000000 string\n", FLT_NOT_RECOGNISED},
        FailureCase{"memory budget", "%!PS\n{ 4000000 string pop } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"a string written out in the file, copied in a loop, is held to the budget",
                    "%!PS\n/s (" + std::string(1 << 20, 'a') + ") def { s length string s exch copy pop } loop\n",
                    FLT_NOT_RECOGNISED},
        FailureCase{"strings written out in the file and dropped give back what was granted for them, and no more",
                    [] {
                        // 20 MiB of text taken back, then more than the
                        // budget held at once: the grants must not outlive
                        // their strings.
                        std::string program = "%!PS\n";
                        // Each string is popped at once, so none of this text is held when the
                        // arrays below are made.
                        for (int part = 0; part < 20; ++part) program += "(" + std::string(1 << 20, 'c') + ") pop\n";
                        // The 1100 arrays of 1000 elements, 1.1 million objects, all stay
                        // reachable through the array being built, so no collection can make room.
                        // The image after them is never reached; FLT_OK here would mean that the
                        // room granted for the strings was still being counted.
                        return program + "/held [ 1100 { 1000 array } repeat ] def 1 1 8 [1 0 0 -1 0 1] {<00>} image\n";
                    }(),
                    FLT_NOT_RECOGNISED},
        FailureCase{"a string token in a string the program executes again and again is held to the budget",
                    "%!PS\n/t (<" + std::string(1 << 21, 'e') + ">) def { t cvx exec pop } loop\n", FLT_NOT_RECOGNISED},
        FailureCase{"exit outside a loop", "%!PS\nexit\n", FLT_NOT_RECOGNISED},
        FailureCase{"stop outside stopped", "%!PS\nstop\n", FLT_NOT_RECOGNISED},
        FailureCase{"unterminated string", "%!PS\n(abc", FLT_NOT_RECOGNISED},
        FailureCase{"unbalanced procedure end", "%!PS\n}\n", FLT_NOT_RECOGNISED},
        FailureCase{"Separation space is not guessed",
                    "%!PS\n[/Separation /Spot /DeviceCMYK {}] setcolorspace << /ImageType 1 /Width 1 /Height 1 "
                    "/BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] /DataSource <00> >> image\n",
                    FLT_NOT_RECOGNISED},
        FailureCase{"hex data truncated", "%!PS\n/s 2 string def 2 2 8 [2 0 0 2 0 0] {currentfile s readhexstring pop} image\nabcd\n",
                    FLT_ERR_READ},
        FailureCase{"binary data truncated", "%!PS\n3 3 8 [3 0 0 3 0 0] currentfile image\nabc", FLT_ERR_READ},
        FailureCase{"filtered data truncated", "%!PS\n3 3 8 [3 0 0 3 0 0] currentfile /ASCIIHexDecode filter image\n0102",
                    FLT_ERR_READ},
        FailureCase{"data procedure leaves no string", "%!PS\n2 2 8 [2 0 0 2 0 0] {1} image\n", FLT_NOT_RECOGNISED},
        FailureCase{"a filter whose procedure reads the same filter",
                    "%!PS\n/f { f2 1 string readstring pop } def /f2 { f } /ASCIIHexDecode filter def\n"
                    "1 1 8 [1 0 0 1 0 0] f2 image\n",
                    FLT_ERR_FORMAT},
        FailureCase{"procedure-fed filters nested deeply",
                    "%!PS\n/s 1 string def /a { (00) } def\n"
                    "/f1 { a } /ReusableStreamDecode filter def /p1 { f1 s readstring pop } def\n"
                    "/f2 { p1 } /ReusableStreamDecode filter def /p2 { f2 s readstring pop } def\n"
                    "/f3 { p2 } /ReusableStreamDecode filter def /p3 { f3 s readstring pop } def\n"
                    "/f4 { p3 } /ReusableStreamDecode filter def /p4 { f4 s readstring pop } def\n"
                    "/f5 { p4 } /ReusableStreamDecode filter def /p5 { f5 s readstring pop } def\n"
                    "/f6 { p5 } /ReusableStreamDecode filter def\n1 1 8 [1 0 0 1 0 0] f6 image\n",
                    FLT_NOT_RECOGNISED},
        FailureCase{"a filter dictionary the filter cannot work with",
                    "%!PS\n1 1 8 [1 0 0 1 0 0] currentfile << /Predictor 7 >> /FlateDecode filter image\n", FLT_ERR_FORMAT},
        FailureCase{"an encoding filter is not known", "%!PS\ncurrentfile /ASCIIHexEncode filter\n", FLT_NOT_RECOGNISED},
        FailureCase{"bad bits per component", "%!PS\n2 2 7 [2 0 0 2 0 0] {(ab)} image\n", FLT_NOT_RECOGNISED}));

// Objects the program still reaches, in every place it can keep them, live
// through collections, while what it drops is taken back: each `churn` makes
// more than the memory budget in arrays it drops at once, so the program
// ends well only when they are taken back, and its picture is right only
// when nothing it kept was. Kept: arrays in arrays, dictionaries in
// dictionaries, a string only a getinterval shares, an array slice, filters
// on filters reading a string and a procedure that nothing else holds, a
// dictionary only on the dictionary stack, a procedure and a string only on
// the execution stack, an array only forall holds, and a colour space only
// the graphics state holds, with its lookup string.
TEST(EvaluatorCollectionTest, WhatTheProgramReachesLivesThroughCollections) {
    // Every byte of `out` comes from an object kept in a different way. `whole` is set to null, so
    // that only the interval `part` still holds its string, and the colour space array never gets
    // a name. `churn` runs between making the objects and reading them, and also inside a begun
    // dictionary, an executed procedure, an executed string and a forall. An object freed too
    // early would have had its memory used again by then.
    const std::string program =
        "%!PS\n/churn { 1100 { 1000 array pop } repeat } def\n"
        "/keep 8 dict def\n"
        "keep /nested [ [ 1 2 3 ] [ (inner) [ 7 ] ] ] put\n"
        "keep /inner << /deep << /value 42 >> >> put\n"
        "/whole (0123456789abcdefghij) def keep /part whole 10 5 getinterval put /whole null def\n"
        "keep /slice [ 10 20 30 40 50 ] 1 3 getinterval put\n"
        "keep /built [ 1 1 3 { [ exch ] } for ] put\n"
        "/data (c3c4 c5c6 %EOD tail) 0 (%EOD) /SubFileDecode filter /ASCIIHexDecode filter def\n"
        "/fromproc { (c7c8>) } /ASCIIHexDecode filter def\n"
        "[ /Indexed /DeviceRGB 1 <102030405060> ] setcolorspace\n"
        "/out 22 string def\n"
        "churn\n"
        "out 0 keep /nested get 0 get 2 get put\n"
        "out 1 keep /nested get 1 get 1 get 0 get put\n"
        "out 2 keep /nested get 1 get 0 get 0 get put\n"
        "out 3 keep /inner get /deep get /value get put\n"
        "out 4 keep /part get putinterval\n"
        "churn\n"
        "out 9 data 4 string readstring pop putinterval\n"
        "out 13 fromproc 2 string readstring pop putinterval\n"
        "5 dict begin /x 16#5a def churn out 15 x put end\n"
        "out 16 { churn 16#11 } exec put\n"
        "out 17 (churn 16#22) cvx exec put\n"
        "[ 16#33 16#44 ] { churn } forall out 19 3 -1 roll put out 18 3 -1 roll put\n"
        "out 20 keep /built get 2 get 0 get put\n"
        "out 21 keep /slice get 2 get put\n"
        "churn\n"
        "<< /ImageType 1 /Width 22 /Height 1 /BitsPerComponent 8 /ImageMatrix [22 0 0 -1 0 1] /DataSource { out } >>\n"
        "image\n";
    // The evaluator's own schedule, a collection after every step that takes memory, and a gap
    // between the two. The program and the bytes expected are the same for all three.
    for (const int64_t gap : {int64_t{-1}, int64_t{0}, int64_t{4096}}) {
        // Adds the gap to the message of any check that fails below, as the three turns share
        // their code.
        SCOPED_TRACE(gap);
        const int32_t liveBefore = zrTestLiveAllocations();
        RecordingSink sink;
        // Filled only by the collecting variant; at the gap of -1 it stays empty and the message
        // shows the code alone.
        std::string reason;
        const int32_t result = gap < 0 ? evaluateBytes(program, sink)
                                       : testing::evaluateBytesCollecting(program, sink, gap, &reason);
        // Stops at a failed run, because the sink then has no complete picture to compare.
        ASSERT_EQ(result, FLT_OK) << reason;
        EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
        // Makes sure there is a plane before the first one is read; indexing an empty vector would
        // be undefined.
        ASSERT_EQ(sink.planeBytes.size(), 1u);
        // Reading from the left: 03 and 07 come from the nested arrays, 69 is the `i` of `inner`,
        // 2a is 42, and 61 to 65 are `abcde` from the shared string. The filter over the string
        // gives c3 to c6, the one over the procedure c7 c8. Then 5a is `x` from the dictionary
        // stack, 11 and 22 follow the executed procedure and string, and 33 44 are what forall
        // pushed. The last two are 3 from `built` and 40 from `slice`.
        EXPECT_EQ(hexOf(sink.planeBytes[0]), "0307692a6162636465c3c4c5c6c7c85a112233440328");
        EXPECT_EQ(static_cast<int>(sink.description.family), static_cast<int>(ColourFamily::Indexed));
        // The lookup string was reachable through the graphics state alone. A highest index of 1
        // means two colours of three bytes each, so 6 bytes.
        EXPECT_EQ(hexOf(sink.lookup), "102030405060");
    }
}

// Procedures that call procedures as their last step never give the run
// back to anything but another procedure: they collect as they go too.
TEST(EvaluatorCollectionTest, TailCallsThatNeverReturnCollectAsTheyGo) {
    // `deep` calls itself as the last thing in the procedure given to `if`, and that `if` is the
    // last thing in `deep`, so 1100 turns do not pile up frames as a call with work left after it
    // would. Each turn drops an array of 1000 elements; together they are as much as one `churn`
    // of the test above, more than the budget allows at once.
    const std::string program =
        "%!PS\n/n 0 def\n/deep { 1000 array pop /n n 1 add def n 1100 lt { deep } if } def deep\n"
        "1 1 8 [1 0 0 -1 0 1] { <00> dup 0 n 256 mod put } image\n";
    // With the usual schedule this shows that a collection comes in time at all; with 0 it shows
    // that one at every step does no harm to the procedures being run.
    for (const int64_t gap : {int64_t{-1}, int64_t{0}}) {
        SCOPED_TRACE(gap);
        RecordingSink sink;
        std::string reason;
        const int32_t result = gap < 0 ? evaluateBytes(program, sink)
                                       : testing::evaluateBytesCollecting(program, sink, gap, &reason);
        ASSERT_EQ(result, FLT_OK) << reason;
        ASSERT_EQ(sink.planeBytes.size(), 1u);
        EXPECT_EQ(hexOf(sink.planeBytes[0]), "4c");  // 1100 % 256
    }
}

// A sink may want the description only. Its kSinkDone ends the run with FLT_OK before any sample
// is read: the program carries no data after `image`, so an attempt to read some would have ended
// in an error.
TEST(EvaluatorSinkTest, AnIdentificationSinkEndsAtTheDescription) {
    RecordingSink sink;
    sink.answerAtBegin = kSinkDone;
    EXPECT_EQ(evaluateBytes("%!PS\n2 2 8 [2 0 0 2 0 0] currentfile image\n", sink), FLT_OK);
    EXPECT_EQ(sink.description.width, 2);
    EXPECT_EQ(sink.imagesBegun, 1);
}

// The four bytes the picture needs are all there, so the code can only come from the sink. It must
// not be turned into one of the evaluator's own codes, or the caller would lose the sink's reason.
TEST(EvaluatorSinkTest, ASinkErrorIsReturnedUnchanged) {
    RecordingSink sink;
    sink.answerAtBegin = FLT_ERR_BPP;
    EXPECT_EQ(evaluateBytes("%!PS\n2 2 8 [2 0 0 2 0 0] currentfile image\nabcd", sink), FLT_ERR_BPP);
}

// The second picture is valid too but 2 by 2, so the width of 1 shows which of them was described.
// The run ends with the first finished picture, and what follows in the program has no effect.
TEST(EvaluatorSinkTest, OnlyTheFirstImageIsDescribed) {
    RecordingSink sink;
    EXPECT_EQ(evaluateBytes("%!PS\n1 1 8 [1 0 0 1 0 0] {<01>} image 2 2 8 [1 0 0 1 0 0] {<02>} image\n", sink), FLT_OK);
    EXPECT_EQ(sink.imagesBegun, 1);
    EXPECT_EQ(sink.description.width, 1);
}

// Makes a different allocation fail on each turn, so that the clean-up is tried at many points of
// a run. Once `failAt` is larger than the number of blocks the run takes, nothing fails and FLT_OK
// is the right answer.
TEST(EvaluatorSinkTest, FailedAllocationsEndCleanly) {
    for (int32_t failAt = 1; failAt < 40; ++failAt) {
        // Taken anew on each turn, so a leak is reported with the `failAt` that caused it and does
        // not spoil the later turns.
        const int32_t liveBefore = zrTestLiveAllocations();
        zrTestFailAllocation(failAt);
        RecordingSink sink;
        int32_t result = evaluateBytes(kPnmtopsGrey, sink);
        // Switches the failure off again before anything else allocates; left set, it could hit
        // the next turn or another test.
        zrTestFailAllocation(0);
        // Which code comes back depends on what the refused block was for, so any of the three
        // will do. The firm demand is the one after it, that no block stays behind.
        EXPECT_TRUE(result == FLT_OK || result == FLT_ERR_MEMORY || result == FLT_NOT_RECOGNISED) << failAt;
        EXPECT_EQ(zrTestLiveAllocations(), liveBefore) << failAt;
    }
}

}  // namespace
}  // namespace zreps::wide
