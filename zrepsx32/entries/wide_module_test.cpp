// ZREPSX32 as a host sees it: the module loaded from the build's folder, small
// PostScript programs of every shape the reader takes written to real files,
// and what fltInfo and fltLoad answer for them, also when the kernel fails an
// allocation, a read or an open part way.
#include "frame/filter_abi.h"
#include "frame/picture_options.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zreps::wide {
namespace {

using testing::FilterEntries;
using testing::LoadOptions;
using testing::LoadOutcome;

// Loads the DLL on the first call and keeps it in a function-local static, so the tests share one
// loaded module and whatever state it holds between calls. A test that changes that state, such as
// the picture options, has to put it back for the tests that run after it.
const testing::ModuleLibrary& wideModule() {
    static testing::ModuleLibrary module(testing::binaryDir() + "/ZREPSX32.DLL");
    return module;
}

FilterEntries wideEntries() { return wideModule().entries(); }

// The digits are lower case, high half of the byte first, so 0xA5 gives "a5". Expected rows and
// palettes are compared as plain text and must be written in lower case too.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The body must end in white space: showpage is appended directly, and a body ending in "image"
// would otherwise become the one name "imageshowpage".
std::string ps(const std::string& body) { return "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 8 8\n" + body + "showpage\n"; }

// A DOS binary EPS: the 30-byte header, the PostScript section, and a few
// bytes standing for a preview after it.
std::string dosEps(const std::string& postScript) {
    // Starts as 30 zero bytes, then the fixed places are filled in: four signature bytes, six
    // 32-bit fields from offset 4 to 27, and the last two bytes. The first field, 30, is where the
    // PostScript begins, directly after the header, and the second is its length.
    std::string header(30, '\0');
    const uint32_t fields[] = {30, static_cast<uint32_t>(postScript.size()), 0, 0,
                               static_cast<uint32_t>(30 + postScript.size()), 4};
    header[0] = '\xC5';
    header[1] = '\xD0';
    header[2] = '\xD3';
    header[3] = '\xC6';
    // Writes the fields low byte first whatever the byte order of the machine running the test.
    // Field 0 holds 30 and becomes 1e 00 00 00 at offsets 4 to 7; field 4 starts at offset 4 + 4 *
    // 4 = 20. The shift binds tighter than the mask, so one byte is cut out at a time.
    for (int field = 0; field < 6; ++field)
        for (int byte = 0; byte < 4; ++byte)
            header[4 + field * 4 + byte] = static_cast<char>(fields[field] >> (8 * byte) & 0xFF);
    // A checksum of FFFF in a DOS EPS header means that there is none to verify, so the header
    // needs no sum computed over its other bytes.
    header[28] = header[29] = '\xFF';
    return header + postScript + "II*\0";
}

// One file and what both entries must answer for it. The cases are written as plain aggregates, so
// the order of these members is the order of the values in fileCases(); a new member in the middle
// shifts the values of the whole table.
struct FileCase {
    const char* name;
    std::string bytes;
    // The whole file, held with its length, because some cases contain zero bytes. The GIF case
    // passes 14 explicitly for that reason: a plain literal would end at its first zero.
    int32_t infoResult;
    // Size and depth as delivered, which may differ from those in the program. A quarter turn
    // swaps width and height, so 3 by 2 samples come as 2 by 3. Grey of 2, 4, 12 or 16 bits comes
    // as 8. An Indexed picture comes as 24 when its table has more than 256 entries or when a mask
    // puts white among its colours.
    int32_t width, height, bitsPerPixel;
    // The whole compression text, or with a leading '*' its end (for data
    // read through procedures, whose filters are the evaluator's to name).
    const char* compression;
    // Kept apart from infoResult because the two can differ: truncated_data is identified with
    // FLT_OK, since its image operator is complete, and fails with FLT_ERR_READ when the rows are
    // fetched.
    int32_t loadResult;
    // Compared whatever the load's result is, so a load that breaks off must list the rows that
    // came before the failure, and a refused file must list none. Unused bits at the end of a
    // 1-bit row are expected as zero: ten samples of A5FF come as a5c0.
    std::vector<std::string> rows;  // hexadecimal, as stored
    // The cases use 0 when the first row delivered is the top one on the page and 2 when it is the
    // bottom one. Rows are not reordered for a bottom-up picture: bottom_up_matrix still delivers
    // 0102 before 0304, and this value tells the host how to place them.
    int32_t viewPerspective;
    // Compared as a prefix, so a case may give the first few entries of a palette of 256. An empty
    // string checks nothing by itself; for 24 bits the test asks separately that no palette came.
    std::string palette;            // the first palette entries in hexadecimal (blue, green, red, 0), or ""
};

// Found by googletest through the argument's namespace when it prints a parameter. Without it a
// failing case would be shown as a dump of the object's bytes in place of its name.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Entries 0, 1 and 2 of a palette in which entry n is the grey level n, four bytes to an entry.
// With such a palette the row bytes of an 8-bit grey picture are the grey levels themselves.
const char* const kGreyStart = "000000000101010002020200";
// Entry 0 is black and entry 1 white, so a set bit in a 1-bit row is a white pixel. An imagemask
// that paints its zeros keeps A5 as a5, and one that paints its ones is delivered inverted, as 5a.
const char* const kBlackWhite = "00000000ffffff00";

// An Indexed space of 301 RGB entries, all black but entry 7 (blue 0x63) and
// entry 300 (0a141e).
std::string largeIndexedSpace() {
    // Six hexadecimal digits for each of the 301 entries, red first. The highest index, 300, does
    // not fit in a byte, so the picture using this space must come as RGB. Its 12-bit samples 12C,
    // 007 and FFF are 300, 7 and 4095; the last is above the table and is expected to take entry
    // 300's colour.
    std::string lookup;
    for (int entry = 0; entry <= 300; ++entry) lookup += entry == 300 ? "0a141e" : entry == 7 ? "000063" : "000000";
    return "[/Indexed /DeviceRGB 300 <" + lookup + ">] setcolorspace\n";
}

// A case added here runs in the file test and, if its load succeeds, again in the fault test. The
// numbers follow from the samples. Scaling 2-bit 1B gives 0, 1, 2, 3 and so 00 55 aa ff. For CMYK
// 64 00 32 C8, black is added to each ink and the sum, held to 255, is taken from 255: 100 + 200
// gives 00, 0 + 200 gives 37, 50 + 200 gives 05. Squaring as a transfer function turns 40 into 10,
// as 64 * 64 / 255 is about 16.
std::vector<FileCase> fileCases() {
    // Held in a variable because two cases need it: once as a plain file and once inside a DOS
    // header, where the results must be the same. The procedure reads two bytes from the lines
    // after the operator on each call, so the file position matters while the image is being read.
    const std::string grey8 = ps("2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n00ff\n8040\n");
    return {
        {"grey8_operands_hex", grey8, FLT_OK, 2, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK,
         {"00ff", "8040"}, 0, kGreyStart},
        {"grey1_stays_one_bit", ps("10 1 1 [10 0 0 -1 0 1] {<A5FF>} image\n"), FLT_OK, 10, 1, 1,
         "*; DeviceGray; 1 bits per component", FLT_OK, {"a5c0"}, 0, kBlackWhite},
        {"grey2_scaled", ps("4 1 2 [4 0 0 -1 0 1] {<1B>} image\n"), FLT_OK, 4, 1, 8,
         "*; DeviceGray; 2 bits per component", FLT_OK, {"0055aaff"}, 0, kGreyStart},
        {"grey4_scaled", ps("3 1 4 [3 0 0 -1 0 1] {<0F80>} image\n"), FLT_OK, 3, 1, 8,
         "*; DeviceGray; 4 bits per component", FLT_OK, {"00ff88"}, 0, kGreyStart},
        {"grey12_scaled", ps("2 1 12 [2 0 0 -1 0 1] {<800FFF>} image\n"), FLT_OK, 2, 1, 8,
         "*; DeviceGray; 12 bits per component", FLT_OK, {"80ff"}, 0, kGreyStart},
        {"grey16_scaled", ps("2 1 16 [2 0 0 -1 0 1] {<6464FFFF>} image\n"), FLT_OK, 2, 1, 8,
         "*; DeviceGray; 16 bits per component", FLT_OK, {"64ff"}, 0, kGreyStart},
        {"grey_dictionary_decode_inverted",
         ps("/DeviceGray setcolorspace\n<< /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [1 0]\n"
            "/ImageMatrix [3 0 0 -1 0 1] /DataSource currentfile /ASCIIHexDecode filter >> image\n0001C8>\n"),
         FLT_OK, 3, 1, 8, "ASCIIHex; DeviceGray; 8 bits per component", FLT_OK, {"fffe37"}, 0, kGreyStart},
        {"rgb_colorimage_hex",
         ps("2 1 8 [2 0 0 -1 0 1] {currentfile 6 string readhexstring pop} false 3 colorimage\n010203040506\n"),
         FLT_OK, 2, 1, 24, "*; DeviceRGB; 8 bits per component", FLT_OK, {"010203040506"}, 0, ""},
        {"rgb_dictionary_ascii85_flate",
         ps("/DeviceRGB setcolorspace\n<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8\n"
            "/Decode [0 1 0 1 0 1] /ImageMatrix [2 0 0 -2 0 2]\n"
            "/DataSource currentfile /ASCII85Decode filter /FlateDecode filter >> image\n"
            R"(GhV0jOjc"iE=7Rpaf>CA%R^C.~>)"
            "\n"),
         FLT_OK, 2, 2, 24, "ASCII85 Flate; DeviceRGB; 8 bits per component", FLT_OK,
         {"0a141e28323c", "46505a646e78"}, 0, ""},
        {"cmyk_by_the_rule", ps("2 1 8 [2 0 0 -1 0 1] {<640032C800000000>} false 4 colorimage\n"), FLT_OK, 2, 1, 24,
         "*; DeviceCMYK; 8 bits per component", FLT_OK, {"003705ffffff"}, 0, ""},
        {"indexed_rgb_palette",
         ps("[/Indexed /DeviceRGB 1 <FF000000FF00>] setcolorspace\n"
            "<< /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 255]\n"
            "/ImageMatrix [3 0 0 -1 0 1] /DataSource <000100> >> image\n"),
         FLT_OK, 3, 1, 8, "*; Indexed; 8 bits per component", FLT_OK, {"000100"}, 0, "0000ff0000ff0000"},
        {"indexed_cmyk_palette_by_the_rule",
         ps("[/Indexed /DeviceCMYK 1 <00000000640032C8>] setcolorspace\n"
            "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1 /Decode [0 1]\n"
            "/ImageMatrix [2 0 0 -1 0 1] /DataSource <40> >> image\n"),
         FLT_OK, 2, 1, 8, "None; Indexed; 1 bits per component", FLT_OK, {"0001"}, 0, "ffffff0005370000"},
        {"indexed_12bit_beyond_256_entries_as_rgb",
         ps(largeIndexedSpace() +
            "<< /ImageType 1 /Width 3 /Height 1 /BitsPerComponent 12 /Decode [0 4095]\n"
            "/ImageMatrix [3 0 0 -1 0 1] /DataSource <12C007FFF0> >> image\n"),
         FLT_OK, 3, 1, 24, "None; Indexed; 12 bits per component", FLT_OK, {"0a141e0000630a141e"}, 0, ""},
        {"cie_based_a_as_grey",
         ps("[/CIEBasedA << /RangeA [0 1] >>] setcolorspace\n"
            "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 4 /Decode [0 1]\n"
            "/ImageMatrix [2 0 0 -1 0 1] /DataSource <F1> >> image\n"),
         FLT_OK, 2, 1, 8, "None; CIEBasedA; 4 bits per component", FLT_OK, {"ff11"}, 0, kGreyStart},
        {"cie_based_abc_as_rgb",
         ps("[/CIEBasedABC << /RangeABC [0 1 0 1 0 1] >>] setcolorspace\n"
            "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
            "/ImageMatrix [2 0 0 -1 0 1] /DataSource <0a0b0c0d0e0f> >> image\n"),
         FLT_OK, 2, 1, 24, "None; CIEBasedABC; 8 bits per component", FLT_OK, {"0a0b0c0d0e0f"}, 0, ""},
        {"imagemask_paints_zeros", ps("8 1 false [8 0 0 -1 0 1] {<A5>} imagemask\n"), FLT_OK, 8, 1, 1,
         "*; ImageMask; 1 bits per component", FLT_OK, {"a5"}, 0, kBlackWhite},
        {"imagemask_paints_ones", ps("8 1 true [8 0 0 -1 0 1] {<A5>} imagemask\n"), FLT_OK, 8, 1, 1,
         "*; ImageMask; 1 bits per component", FLT_OK, {"5a"}, 0, kBlackWhite},
        {"bottom_up_matrix", ps("2 2 8 [2 0 0 2 0 0] {<01020304>} image\n"), FLT_OK, 2, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0102", "0304"}, 2, kGreyStart},
        // Where the page shows the samples: the image matrix and the CTM together.
        {"bottom_up_under_a_flipping_ctm_as_gimp_writes",
         ps("0 2 translate 1 -1 scale 2 2 8 [2 0 0 2 0 0] {<01020304>} image\n"), FLT_OK, 2, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0102", "0304"}, 0, kGreyStart},
        {"top_down_under_a_flipping_ctm_as_gnuplot_writes",
         ps("0 2 translate 1 -1 scale 2 2 8 [2 0 0 -2 0 2] {<01020304>} image\n"), FLT_OK, 2, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0102", "0304"}, 2, kGreyStart},
        {"mirrored_image_matrix", ps("2 2 8 [-2 0 0 -2 2 2] {<01020304>} image\n"), FLT_OK, 2, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0201", "0403"}, 0, kGreyStart},
        {"mirrored_one_bit_rows", ps("10 1 1 [-10 0 0 -1 10 1] {<A5C0>} image\n"), FLT_OK, 10, 1, 1,
         "*; DeviceGray; 1 bits per component", FLT_OK, {"e940"}, 0, kBlackWhite},
        {"quarter_turn_as_pnmtops_turns", ps("3 2 8 [0 2 3 0 0 0] {<010203040506>} image\n"), FLT_OK, 2, 3, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0306", "0205", "0104"}, 0, kGreyStart},
        {"quarter_turn_of_rgb_by_rotate", ps("90 rotate 2 2 8 [2 0 0 -2 0 2] {<010101020202030303040404>} false 3 colorimage\n"),
         FLT_OK, 2, 2, 24, "*; DeviceRGB; 8 bits per component", FLT_OK, {"020202040404", "010101030303"}, 0, ""},
        {"thirty_degrees_takes_no_turn", ps("30 rotate 2 2 8 [2 0 0 -2 0 2] {<01020304>} image\n"), FLT_OK, 2, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0102", "0304"}, 0, kGreyStart},
        {"eighty_degrees_takes_a_quarter_turn", ps("80 rotate 2 2 8 [2 0 0 -2 0 2] {<01020304>} image\n"), FLT_OK, 2, 2,
         8, "*; DeviceGray; 8 bits per component", FLT_OK, {"0204", "0103"}, 0, kGreyStart},
        {"one_bit_quarter_turn", ps("9 2 1 [0 2 9 0 0 0] {<FF00 0080>} image\n"), FLT_OK, 2, 9, 1,
         "*; DeviceGray; 1 bits per component", FLT_OK,
         {"40", "80", "80", "80", "80", "80", "80", "80", "80"}, 0, kBlackWhite},
        // Pieces of one picture are joined; the clip at the first one cuts them.
        {"strips_joined",
         ps("3 1 8 [3 0 0 -2 0 2] {<010203>} image 3 1 8 [3 0 0 -2 0 1] {<040506>} image\n"), FLT_OK, 3, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"010203", "040506"}, 0, kGreyStart},
        {"strips_placed_by_translate",
         ps("gsave 0 1 translate 3 1 8 [3 0 0 -1 0 1] {<010203>} image grestore\n"
            "gsave 3 1 8 [3 0 0 -1 0 1] {<040506>} image grestore\n"),
         FLT_OK, 3, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"010203", "040506"}, 0, kGreyStart},
        {"tiles_cut_to_the_clip",
         ps("0 0 1 1 rectclip 2 2 8 [3 0 0 -2 0 2] {<01020304>} image 2 2 8 [3 0 0 -2 -2 2] {<05000600>} image\n"),
         FLT_OK, 3, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"010205", "030406"}, 0, kGreyStart},
        // Pieces that come against the grid: bands above the last, pieces to
        // the left of the last; the rows still come as the page shows them.
        {"strips_painted_bottom_first",
         ps("3 1 8 [3 0 0 -2 0 1] {<040506>} image 3 1 8 [3 0 0 -2 0 2] {<010203>} image\n"), FLT_OK, 3, 2, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"040506", "010203"}, 2, kGreyStart},
        {"mirrored_pieces_going_left_of_the_grid",
         ps("2 1 8 [-4 0 0 -1 2 1] {<0102>} image 2 1 8 [-4 0 0 -1 4 1] {<0304>} image\n"), FLT_OK, 4, 1, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"02010403"}, 0, kGreyStart},
        {"mirrored_tiles_bottom_band_first",
         ps("2 1 8 [-4 0 0 -2 2 1] {<0506>} image 2 1 8 [-4 0 0 -2 4 1] {<0708>} image\n"
            "2 1 8 [-4 0 0 -2 2 2] {<0102>} image 2 1 8 [-4 0 0 -2 4 2] {<0304>} image\n"),
         FLT_OK, 4, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"06050807", "02010403"}, 2, kGreyStart},
        {"strips_bottom_first_turned_a_quarter",
         ps("90 rotate 3 1 8 [3 0 0 -2 0 1] {<040506>} image 3 1 8 [3 0 0 -2 0 2] {<010203>} image\n"), FLT_OK, 2,
         3, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"0306", "0205", "0104"}, 0, kGreyStart},
        {"one_image_cut_to_a_clipping_path",
         ps("newpath 1 0 moveto 3 0 lineto 3 2 lineto 1 2 lineto closepath clip newpath\n"
            "4 2 8 [1 0 0 -1 0 2] {<0102030405060708>} image\n"),
         FLT_OK, 2, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"0203", "0607"}, 0, kGreyStart},
        {"the_first_of_two_pictures",
         ps("2 1 8 [2 0 0 -1 0 1] {<0102>} image 3 1 8 [3 0 0 -1 -5 0] {<030405>} image\n"), FLT_OK, 2, 1, 8,
         "*; DeviceGray; 8 bits per component", FLT_OK, {"0102"}, 0, kGreyStart},
        {"pieces_of_another_kind_stay_apart",
         ps("2 1 8 [2 0 0 -2 0 2] {<0102>} image 2 1 8 [2 0 0 -2 0 1] {<010203040506>} false 3 colorimage\n"), FLT_OK,
         2, 1, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"0102"}, 0, kGreyStart},
        {"an_unfinished_band_joins_nothing",
         ps("2 1 8 [4 0 0 -2 0 2] {<0102>} image 2 1 8 [4 0 0 -2 -2 2] {<0304>} image\n"
            "2 1 8 [4 0 0 -2 0 1] {<0506>} image\n"),
         FLT_OK, 2, 1, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"0102"}, 0, kGreyStart},
        // The page's white where a mask hides a sample.
        {"mask_rows_in_the_data",
         ps("/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 4\n"
            "/Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -2 0 2]\n"
            "/DataSource <A0 10203040 50 50607080> >> /MaskDict << /ImageType 1 /Width 4 /Height 2\n"
            "/BitsPerComponent 1 /Decode [1 0] /ImageMatrix [4 0 0 -2 0 2] >> >> image\n"),
         FLT_OK, 4, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"10ff30ff", "ff60ff80"}, 0, kGreyStart},
        {"mask_rows_of_an_indexed_picture_as_rgb",
         ps("[/Indexed /DeviceRGB 1 <FF000000FF00>] setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict\n"
            "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 -1 0 1]\n"
            "/DataSource <40 0001> >> /MaskDict << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1\n"
            "/Decode [0 1] /ImageMatrix [2 0 0 -1 0 1] >> >> image\n"),
         FLT_OK, 2, 1, 24, "*; Indexed; 8 bits per component", FLT_OK, {"ff0000ffffff"}, 0, ""},
        // A mask with a data source of its own (InterleaveType 3): a string, a
        // procedure giving a half-height mask, a stream read ahead (ImageMagick).
        {"mask_of_its_own_string",
         ps("/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4\n"
            "/Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 -2 0 2] /DataSource <01020304 05060708> >>\n"
            "/MaskDict << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 1 /Decode [1 0]\n"
            "/ImageMatrix [4 0 0 -2 0 2] /DataSource <A050> >> >> image\n"),
         FLT_OK, 4, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"01ff03ff", "ff06ff08"}, 0, kGreyStart},
        {"mask_of_its_own_procedure_half_height",
         ps("/mrow [<40>] def /mi 0 def /DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict\n"
            "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [2 0 0 -2 0 2]\n"
            "/DataSource {<010203040506 0708090a0b0c>} >> /MaskDict << /ImageType 1 /Width 2 /Height 1\n"
            "/BitsPerComponent 1 /ImageMatrix [2 0 0 -1 0 1] /DataSource { mrow mi get /mi mi 1 add def } >> >> image\n"),
         FLT_OK, 2, 2, 24, "*; DeviceRGB; 8 bits per component", FLT_OK, {"ffffff040506", "ffffff0a0b0c"}, 0, ""},
        {"mask_of_its_own_stream_read_ahead",
         ps("currentfile /ASCIIHexDecode filter /ReusableStreamDecode filter\nff807f00>\n/ms exch def\n"
            "[/Indexed /DeviceRGB 1 <ff000000ff00>] setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict\n"
            "<< /ImageType 1 /Width 9 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [9 0 0 -2 0 2]\n"
            "/DataSource currentfile /ASCIIHexDecode filter >> /MaskDict << /ImageType 1 /Width 9 /Height 2\n"
            "/BitsPerComponent 1 /Decode [0 1] /ImageMatrix [9 0 0 -2 0 2] /DataSource ms >> >> image\na5 80 5a 00>\n"),
         FLT_OK, 9, 2, 24, "*; Indexed; 1 bits per component", FLT_OK,
         {"ffffffffffffffffffffffffffffffffffffffffffffffffffffff",
          "ff0000ffffffffffffffffffffffffffffffffffffffffffff0000"},
         0, ""},
        // A mask of another size: the mask sample under each image sample's centre.
        {"mask_of_its_own_taller_and_wider",
         ps("/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 3\n"
            "/Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [3 0 0 -2 0 2] /DataSource <102030 405060> >>\n"
            "/MaskDict << /ImageType 1 /Width 9 /Height 4 /BitsPerComponent 1 /Decode [1 0]\n"
            "/ImageMatrix [9 0 0 -4 0 4] /DataSource <0000 b680 4900 ff80> >> >> image\n"),
         FLT_OK, 3, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"ffffff", "405060"}, 0, kGreyStart},
        {"mask_rows_taller_in_the_data",
         ps("/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 2\n"
            "/Height 1 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 -1 0 1] /DataSource <00 80 4080> >>\n"
            "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0]\n"
            "/ImageMatrix [2 0 0 -2 0 2] >> >> image\n"),
         FLT_OK, 2, 1, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"40ff"}, 0, kGreyStart},
        {"mask_colour_ranges",
         ps("/DeviceGray setcolorspace << /ImageType 4 /Width 4 /Height 1 /BitsPerComponent 4 /Decode [0 1]\n"
            "/ImageMatrix [4 0 0 -1 0 1] /MaskColor [2 5] /DataSource <1369> >> image\n"),
         FLT_OK, 4, 1, 8, "*; DeviceGray; 4 bits per component", FLT_OK, {"11ff6699"}, 0, kGreyStart},
        {"mask_colour_values_of_rgb",
         ps("/DeviceRGB setcolorspace << /ImageType 4 /Width 3 /Height 1 /BitsPerComponent 8\n"
            "/Decode [0 1 0 1 0 1] /ImageMatrix [3 0 0 -1 0 1] /MaskColor [16 32 48]\n"
            "/DataSource <102030 102031 405060> >> image\n"),
         FLT_OK, 3, 1, 24, "*; DeviceRGB; 8 bits per component", FLT_OK, {"ffffff102031405060"}, 0, ""},
        // Colours show through the transfer function, as gnuplot's grey images set one.
        {"transfer_function_of_a_grey_palette", ps("{ 2 exp } settransfer 3 1 8 [3 0 0 -1 0 1] {<004080>} image\n"),
         FLT_OK, 3, 1, 8, "*; DeviceGray; 8 bits per component", FLT_OK, {"004080"}, 0, "000000000000000000000000"},
        {"transfer_function_of_rgb_rows",
         ps("{ 2 exp } settransfer 2 1 8 [2 0 0 -1 0 1] {<004080ff0000>} false 3 colorimage\n"), FLT_OK, 2, 1, 24,
         "*; DeviceRGB; 8 bits per component", FLT_OK, {"001040ff0000"}, 0, ""},
        {"multiple_sources", ps("2 1 8 [2 0 0 -1 0 1] {<0102>} {<0304>} {<0506>} true 3 colorimage\n"), FLT_OK, 2, 1,
         24, "*; DeviceRGB; 8 bits per component", FLT_OK, {"010305020406"}, 0, ""},
        {"dos_eps_postscript_section", dosEps(grey8), FLT_OK, 2, 2, 8, "*; DeviceGray; 8 bits per component", FLT_OK,
         {"00ff", "8040"}, 0, kGreyStart},
        {"truncated_data",
         "%!PS-Adobe-3.0\n4 4 8 [4 0 0 -4 0 4] {currentfile 4 string readhexstring pop} image\n00112233\n4455", FLT_OK,
         4, 4, 8, "*; DeviceGray; 8 bits per component", FLT_ERR_READ, {"00112233"}, 0, kGreyStart},
        {"postscript_without_an_image", ps("/Helvetica findfont 12 scalefont setfont\n"), FLT_NOT_RECOGNISED, 0, 0, 0,
         "", FLT_ERR_FORMAT, {}, 0, ""},
        {"not_postscript", std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 14), FLT_NOT_RECOGNISED, 0, 0, 0, "",
         FLT_ERR_FORMAT, {}, 0, ""},
        {"dos_header_without_a_section", dosEps("").substr(0, 30), FLT_NOT_RECOGNISED, 0, 0, 0, "", FLT_ERR_FORMAT, {},
         0, ""},
    };
}

// Checks for the module in SetUp, where a fatal failure keeps the test body from running. A
// missing DLL then gives one clear message per case and no calls through entries that were not
// found.
class WideModuleFileTest : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override { ASSERT_TRUE(wideModule().loaded()) << "ZREPSX32.DLL not found in " << testing::binaryDir(); }
};

// With a star, what follows it must be the end of the text, including the "; " before the colour
// space, so the filter names in front are left open. Without one the texts must be equal. An empty
// expectation has no first character to look at and goes to the exact comparison.
void expectCompression(const std::string& got, const std::string& want) {
    if (!want.empty() && want[0] == '*') {
        const std::string end = want.substr(1);
        // The length is tested first because the subtraction is unsigned: a text shorter than the
        // expected end would wrap to a huge position, and compare would throw in place of
        // reporting a failure.
        EXPECT_TRUE(got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0)
            << "compression '" << got << "' does not end in '" << end << "'";
    } else {
        EXPECT_EQ(got, want);
    }
}

// Runs both entries on the same file and checks the load also when the identification refuses, so
// a refused file has to be refused by either entry on its own.
TEST_P(WideModuleFileTest, IdentifiesAndLoadsTheFirstImage) {
    const FileCase& c = GetParam();
    testing::KernelScope scope;
    testing::TempDir folder;
    const std::string path = folder.file("case.eps");
    testing::writeFile(path, c.bytes);

    // The fields read below mean something only when the result is the expected one, so a
    // different result ends the case here.
    const testing::InfoOutcome identified = testing::identify(path, wideEntries());
    ASSERT_EQ(identified.result, c.infoResult);
    // Bytes 0x04 to 0x13 and 0x20 to 0x23 of the record belong to the host and must still hold the
    // fill value AB after the call. The record is read as raw bytes so that the offsets are
    // checked, not the member names. This holds for refused files as well, so it stands before the
    // test of the result.
    const auto* infoBytes = reinterpret_cast<const uint8_t*>(&identified.info);
    for (size_t at = 0x04; at < 0x14; ++at) EXPECT_EQ(infoBytes[at], 0xAB) << "host byte " << at << " written";
    for (size_t at = 0x20; at < 0x24; ++at) EXPECT_EQ(infoBytes[at], 0xAB) << "host byte " << at << " written";
    if (c.infoResult == FLT_OK) {
        EXPECT_EQ(identified.info.format, FMT_EPS_RASTER);
        EXPECT_EQ(identified.info.width, c.width);
        EXPECT_EQ(identified.info.height, c.height);
        EXPECT_EQ(identified.info.bitsPerPixel, c.bitsPerPixel);
        // Rows are padded to whole 32-bit words before being multiplied by the height. Ten pixels
        // of 1 bit take (10 + 31) / 32 = 1 word, 4 bytes; three pixels of 24 bits take (72 + 31) /
        // 32 = 3 words, 12 bytes. The division must come before the multiplication by 4, or the
        // padding is lost.
        EXPECT_EQ(identified.info.imageSize, (c.width * c.bitsPerPixel + 31) / 32 * 4 * c.height);
        expectCompression(identified.info.compression, c.compression);
    }

    // A load on its own, with default options. It is not skipped for files that were refused
    // above, as their loadResult is part of the case.
    const LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
    EXPECT_EQ(loaded.result, c.loadResult);
    std::vector<std::string> rows;
    for (size_t row = 0; row < loaded.rows.size(); ++row) {
        rows.push_back(hexOf(loaded.rows[row].bytes));
        EXPECT_EQ(loaded.rows[row].index, static_cast<int32_t>(row));
        // The first and last marks are worked out from the row number and the expected height. A
        // picture of one row carries both. In truncated_data one of four rows arrives, so it has
        // the first mark and the last mark does not appear.
        const int32_t flags = FLT_ROW_ANY | (row == 0 ? FLT_ROW_FIRST : 0) |
                              (static_cast<int32_t>(row) == c.height - 1 ? FLT_ROW_LAST : 0);
        EXPECT_EQ(loaded.rows[row].flags, flags);
    }
    // Compares the number of rows together with their bytes, also after a failed load: rows handed
    // over before the data ran out must be right, and a row that was not complete must not be
    // among them.
    EXPECT_EQ(rows, c.rows);
    if (c.loadResult == FLT_OK) {
        EXPECT_EQ(loaded.bitmap.width, c.width);
        EXPECT_EQ(loaded.bitmap.height, c.height);
        EXPECT_EQ(loaded.bitmap.viewPerspective, c.viewPerspective);
        // Cuts the delivered palette to the length of the expected text. A palette that is too
        // short gives a shorter text and fails, while further entries are ignored.
        EXPECT_EQ(hexOf(loaded.palette).substr(0, c.palette.size()), c.palette);
        if (c.bitsPerPixel == 24) {
            EXPECT_TRUE(loaded.palette.empty());
        }
    }
    // Read while the scope is still open and after both entries have returned, also for refused
    // and truncated files: whatever the module took during the two calls must have been given back
    // by then.
    EXPECT_EQ(scope.leakedAllocations(), 0);
    EXPECT_EQ(scope.leakedHandles(), 0);
    EXPECT_EQ(scope.leakedPalettes(), 0);
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores; googletest rejects other names when it registers the suite.
INSTANTIATE_TEST_SUITE_P(Programs, WideModuleFileTest, ::testing::ValuesIn(fileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The option entry: which picture of a file, in which orientation, and what
// the identification found, for a file of two pictures, the first of two
// strips and turned a quarter, the second mirrored.
TEST(WideModuleOptions, ChooseThePictureAndTheOrientation) {
    ASSERT_TRUE(wideModule().loaded());
    // The entry is looked up by name, as a host would do, since it is not among the entries that
    // wideEntries() returns. Passing a record as the first argument sets the options; passing one
    // as the second fetches the report on what was found.
    const auto options = reinterpret_cast<FltPictureOptionsEntry>(wideModule().symbol("fltPictureOptions"));
    ASSERT_NE(options, nullptr);
    testing::TempDir folder;
    const std::string path = folder.file("two.eps");
    // Turned by 90 degrees, the first strip runs upwards as 01, 02, and the second, one unit
    // higher, goes on with 03, 04. Seen on the page from the top that is a column 04, 03, 02, 01;
    // in stored order it is one row 01020304. The third image lies 100 units to the right, too far
    // to join, and is a second picture. Its matrix mirrors it, so 050607 is seen as 070605.
    testing::writeFile(path, ps("gsave 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0102>} image grestore\n"
                                "gsave 0 1 translate 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0304>} image grestore\n"
                                "100 0 translate 3 1 8 [-3 0 0 -1 3 1] {<050607>} image\n"));
    struct Case {
        int32_t orientation, picture;
        int32_t width, height;
        std::vector<std::string> rows;
        // The number of images joined into the chosen picture: 2 for the pair of strips and 1 for
        // the mirrored image. It does not depend on the orientation.
        int32_t pieces;
    };
    const Case cases[] = {
        {FLT_ORIENT_PAGE, 1, 1, 4, {"04", "03", "02", "01"}, 2},
        {FLT_ORIENT_STORED, 1, 4, 1, {"01020304"}, 2},
        {FLT_ORIENT_PAGE, 2, 3, 1, {"070605"}, 1},
        {FLT_ORIENT_STORED, 2, 3, 1, {"050607"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", picture " + std::to_string(c.picture));
        testing::KernelScope scope;
        // The first member must hold the record's own size, or the entry refuses the record. The
        // last member holds the flags, 0 here, which asks for the full survey of the file.
        const PictureOptions chosen{static_cast<int32_t>(sizeof(PictureOptions)), c.orientation, c.picture, 0};
        // The choice stays in the module after the call and governs the identify and the load that
        // follow, so it is made before both.
        ASSERT_EQ(options(&chosen, nullptr), FLT_OK);
        const testing::InfoOutcome identified = testing::identify(path, wideEntries());
        ASSERT_EQ(identified.result, FLT_OK);
        EXPECT_EQ(identified.info.width, c.width);
        EXPECT_EQ(identified.info.height, c.height);
        PictureReport report{static_cast<int32_t>(sizeof(PictureReport)), 0, 0};
        // Asked directly after the identification it describes and before the load. The count of
        // pictures covers the whole file, so it is 2 whichever picture was chosen.
        ASSERT_EQ(options(nullptr, &report), FLT_OK);
        EXPECT_EQ(report.pictures, 2);
        EXPECT_EQ(report.pieces, c.pieces);
        const LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
        ASSERT_EQ(loaded.result, FLT_OK);
        std::vector<std::string> rows;
        for (const testing::Row& row : loaded.rows) rows.push_back(hexOf(row.bytes));
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(scope.leakedAllocations(), 0);
    }
    // A picture the file lacks is not recognised, and the count says why.
    const PictureOptions third{static_cast<int32_t>(sizeof(PictureOptions)), FLT_ORIENT_PAGE, 3, 0};
    // The choice itself is accepted, because the entry cannot know how many pictures a later file
    // has. The refusal comes from the identification, and the report then shows 2 pictures and no
    // pieces for the one that was asked for.
    ASSERT_EQ(options(&third, nullptr), FLT_OK);
    EXPECT_EQ(testing::identify(path, wideEntries()).result, FLT_NOT_RECOGNISED);
    PictureReport report{static_cast<int32_t>(sizeof(PictureReport)), 0, 0};
    ASSERT_EQ(options(nullptr, &report), FLT_OK);
    EXPECT_EQ(report.pictures, 2);
    EXPECT_EQ(report.pieces, 0);
    // Records of the wrong size and options out of range change nothing.
    const PictureOptions wrong[] = {{4, FLT_ORIENT_PAGE, 1, 0},
                                    {12, 2, 1, 0},
                                    {12, FLT_ORIENT_PAGE, 0, 0},
                                    {16, FLT_ORIENT_PAGE, 1, 2}};
    // Each record must be refused whole. The picture chosen before, the third, has to stay in
    // force, which the identification below shows by still failing; had one of these records been
    // taken with its picture 1, the file would be recognised.
    for (const PictureOptions& bad : wrong) EXPECT_EQ(options(&bad, nullptr), FLT_ERR_FORMAT);
    PictureReport small{4, 0, 0};
    EXPECT_EQ(options(nullptr, &small), FLT_ERR_FORMAT);
    EXPECT_EQ(testing::identify(path, wideEntries()).result, FLT_NOT_RECOGNISED);  // still the third
    // Puts the first picture and page orientation back. The options outlive this test in the
    // shared module, and without this step later tests would look for a third picture in files
    // that have one.
    const PictureOptions defaults{static_cast<int32_t>(sizeof(PictureOptions)), FLT_ORIENT_PAGE, 1, 0};
    ASSERT_EQ(options(&defaults, nullptr), FLT_OK);
}

// A first look: the identification may stop at the first image, and the load
// checks that the picture is that image alone. The host's way with the flag
// (identify, load, and after FLT_ERR_IDENTIFY_AGAIN identify in full and load
// again) gives for every file what the full survey gives, with the data of a
// picture of one image read by the load alone.
TEST(WideModuleOptions, FirstLookGivesWhatTheFullSurveyGives) {
    ASSERT_TRUE(wideModule().loaded());
    const auto options = reinterpret_cast<FltPictureOptionsEntry>(wideModule().symbol("fltPictureOptions"));
    ASSERT_NE(options, nullptr);
    // Builds a program too large to be read in one go: 300 lines of 1201 bytes, about 360 KB. Each
    // pixel is two digits, the first moving with the column and the row, the second with the
    // column alone. Pixel 0 of row 0 is 0F and of row 1 is 1F, so neighbouring rows differ and a
    // shifted or repeated row would be seen.
    std::string large = "600 300 8 [600 0 0 -300 0 300] {currentfile 600 string readhexstring pop} image\n";
    for (int row = 0; row < 300; ++row) {
        for (int x = 0; x < 600; ++x) large += "0123456789ABCDEF"[(x + row) % 16], large += "FEDCBA9876543210"[x % 16];
        large += '\n';
    }
    struct Case {
        const char* name;
        std::string program;
        // Takes effect only for programs above 256 KiB, where the file position shows whether the
        // reader stopped early. For the smaller programs it records what is expected without a
        // strict check.
        bool looks;  // the identification may stop at the first image
        // True just where a later image joins the first without a turn: the two strips make 2 by
        // 2, while the first look sees 2 by 1. Two separate pictures do not need it, as the first
        // one is already complete.
        bool again;  // the load finds the picture larger
    };
    const Case cases[] = {
        {"one image", ps("2 2 8 [2 0 0 -2 0 2] {<01020304>} image\n"), true, false},
        {"one image at a real size", ps(large), true, false},
        {"two strips of one picture",
         ps("gsave 0 1 translate 2 1 8 [2 0 0 -1 0 1] {<0102>} image grestore 2 1 8 [2 0 0 -1 0 1] {<0304>} image\n"),
         true, true},
        {"two strips turned a quarter",
         ps("gsave 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0102>} image grestore\n"
            "gsave 0 1 translate 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0304>} image grestore\n"),
         false, false},
        {"two pictures", ps("2 1 8 [2 0 0 -1 0 1] {<0102>} image 100 0 translate 3 1 8 [3 0 0 -1 0 1] {<050607>} image\n"),
         true, false},
        {"data that ends early", ps("4 2 8 [4 0 0 -2 0 2] {currentfile 4 string readhexstring pop} image\n01020304"),
         true, false},
        {"a name unknown after the image", ps("2 1 8 [2 0 0 -1 0 1] {<0102>} image nosuchname\n"), true, false},
        {"no image", ps("1 2 add pop\n"), false, false},
    };
    testing::TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("look.eps");
        testing::writeFile(path, c.program);
        // Sets the flags while keeping page orientation and picture 1. A fatal assertion inside a
        // lambda leaves the lambda and not the test, and it needs a function without a return
        // value.
        auto choose = [&](int32_t flags) {
            const PictureOptions chosen{static_cast<int32_t>(sizeof(PictureOptions)), FLT_ORIENT_PAGE, 1, flags};
            ASSERT_EQ(options(&chosen, nullptr), FLT_OK);
        };
        testing::KernelScope scope;
        // The full survey comes first and gives the reference that the first look is held against,
        // for the record as well as the rows.
        choose(0);
        const testing::InfoOutcome full = testing::identify(path, wideEntries());
        const LoadOutcome fullLoad = testing::load(path, LoadOptions{}, wideEntries());

        choose(FLT_PICTURE_FIRST_LOOK);
        const testing::InfoOutcome look = testing::identify(path, wideEntries());
        EXPECT_EQ(look.result, full.result);
        // A file of a few reads is read in one, either way.
        if (c.looks && c.program.size() > 256 * 1024) {
            // The first look must stop within 128 KiB of a program of about 360 KB, while the full
            // survey has to read to the very end to know that nothing more joins the picture. Both
            // limits are needed to show that the flag makes a difference.
            EXPECT_LT(look.positionAfter, 128 * 1024);
            EXPECT_EQ(full.positionAfter, static_cast<int32_t>(c.program.size()));
        } else {
            EXPECT_LE(look.positionAfter, full.positionAfter);
        }
        if (!c.again) {
            // The records must agree byte for byte, so the bytes that the module leaves alone are
            // compared too. Where the load asks for a new identification this cannot hold, since
            // the first look reports the size of the first strip alone.
            EXPECT_EQ(std::memcmp(&look.info, &full.info, sizeof look.info), 0);
        }
        LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
        // Checked in both directions: the answer must come when the picture turns out larger, and
        // must not come for a picture that was already complete, which would cost the host a
        // second pass.
        EXPECT_EQ(loaded.result == FLT_ERR_IDENTIFY_AGAIN, c.again);
        if (loaded.result == FLT_ERR_IDENTIFY_AGAIN) {
            // Clears the flag before trying again; with it still set the load would meet the same
            // early stop and give the same answer. The record compared below is the one that comes
            // back with this second load.
            choose(0);
            loaded = testing::load(path, LoadOptions{}, wideEntries());
        }
        // Done before the comparisons, because the assertion on the number of rows can leave the
        // test and the flag would then stay set for the tests that follow.
        choose(0);
        // Compared with the reference and not with FLT_OK, since the list holds programs whose
        // load fails, such as the one without an image. They must fail in the same way by both
        // routes.
        EXPECT_EQ(loaded.result, fullLoad.result);
        EXPECT_EQ(loaded.info.width, fullLoad.info.width);
        EXPECT_EQ(loaded.info.height, fullLoad.info.height);
        // Fatal, because the loop below uses one index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(loaded.rows.size(), fullLoad.rows.size());
        for (size_t row = 0; row < loaded.rows.size(); ++row)
            EXPECT_EQ(loaded.rows[row].bytes, fullLoad.rows[row].bytes) << "row " << row;
        EXPECT_EQ(scope.leakedAllocations(), 0);
        EXPECT_EQ(scope.leakedHandles(), 0);
    }
}

// Fails the n-th allocation, read or open of identification and load, for
// every n until the load gets through: each failure must end in a plain code,
// with every block, handle and palette given back, and a load that succeeds
// anyway must deliver the right rows.
TEST(WideModuleFaults, EveryFailedKernelCallEndsCleanly) {
    ASSERT_TRUE(wideModule().loaded());
    const std::vector<FileCase> cases = fileCases();
    using Fault = void(FLT_CALL*)(int32_t);
    const std::pair<const char*, Fault> faults[] = {
        {"allocation", &zrTestFailAllocation}, {"read", &zrTestFailRead}, {"open", &zrTestFailOpen}};
    testing::TempDir folder;
    for (const FileCase& c : cases) {
        // Cases that fail without a fault are left out: the loop below ends when a load succeeds,
        // which for them would not happen.
        if (c.loadResult != FLT_OK) continue;
        const std::string path = folder.file(std::string(c.name) + ".eps");
        testing::writeFile(path, c.bytes);
        for (const auto& [what, fail] : faults) {
            bool completed = false;
            // The failing call moves one further on each round, so every point at which the load
            // can be interrupted is reached in turn. The limit of 400 stops the loop if the load
            // keeps failing, and the check after it then reports that it did not get through.
            for (int32_t n = 1; n < 400 && !completed; ++n) {
                SCOPED_TRACE(std::string(c.name) + ": " + what + " " + std::to_string(n));
                testing::KernelScope scope;
                // Armed after the file has been written and the scope opened, and switched off
                // with 0 directly after the load, so that the fault falls on the load and not on
                // the comparisons or the next round.
                fail(n);
                const LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
                fail(0);
                if (loaded.result == FLT_OK) {
                    std::vector<std::string> rows;
                    for (const auto& row : loaded.rows) rows.push_back(hexOf(row.bytes));
                    // A success may also mean that the module went on without the call that
                    // failed. The rows are therefore compared here too, so a failure passed over
                    // in silence cannot leave wrong data behind.
                    EXPECT_EQ(rows, c.rows);
                    // Past the last call of the load, the fault never fired.
                    completed = true;
                } else {
                    // The load may name the failure in several ways, depending on the call that
                    // was hit and on what it was needed for. Other codes are errors, among them
                    // FLT_ERR_IDENTIFY_AGAIN, which would send the host round again.
                    EXPECT_TRUE(loaded.result == FLT_ERR_MEMORY || loaded.result == FLT_ERR_READ ||
                                loaded.result == FLT_ERR_OPEN || loaded.result == FLT_ERR_FORMAT)
                        << "result " << loaded.result;
                }
                EXPECT_EQ(scope.leakedAllocations(), 0);
                EXPECT_EQ(scope.leakedHandles(), 0);
                EXPECT_EQ(scope.leakedPalettes(), 0);
            }
            EXPECT_TRUE(completed);
        }
    }
}

// The load's memory stays that of a few rows whatever the image's height.
// A mask's own source is pulled while the image's data is being handed on:
// a mask procedure that reads on in the image's stream (its buffer refilled
// under the bytes being handed on), or closes the program's file, gives a
// picture or a refusal, never a fault or a leak.
TEST(WideModuleMasks, AMaskSourceThatTouchesTheImageDataEndsCleanly) {
    ASSERT_TRUE(wideModule().loaded());
    std::string rows;
    // Each line is one row of 300 bytes, made of a single repeated digit: row 10 is 300 times AA.
    // The digits repeat after 16 rows.
    for (int row = 0; row < 64; ++row) rows += std::string(600, "0123456789abcdef"[row % 16]) + "\n";
    // The image reads from f, a filter that the program defines by name, so that the mask
    // procedures appended to this text can reach the same stream. The text stops after the mask's
    // /DataSource, and each variant completes it.
    const std::string image = "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1"
                              " /Width 300 /Height 64 /BitsPerComponent 8 /ImageMatrix [300 0 0 -64 0 64]"
                              " /DataSource f >> /MaskDict << /ImageType 1 /Width 300 /Height 64 /BitsPerComponent 1"
                              " /ImageMatrix [300 0 0 -64 0 64] /DataSource ";
    // A mask row of 300 bits takes 38 bytes, so a procedure giving 2 bytes is called 19 times for
    // one row, and there are many chances to disturb the stream. The first takes 5000 bytes a time
    // from image data of 64 * 300 = 19200 bytes and exhausts it on the fourth call. The other two
    // close the program's file and the filter under the image.
    const std::string masks[] = {
        "{ f 5000 string readstring pop pop <ffff> }",
        "{ currentfile closefile <0000> }",
        "{ f closefile <00> }",
    };
    for (const std::string& mask : masks) {
        SCOPED_TRACE(mask);
        testing::KernelScope scope;
        testing::TempDir folder;
        const std::string path = folder.file("masked.eps");
        testing::writeFile(path, "%!PS-Adobe-3.0\n/f currentfile /ASCIIHexDecode filter def " + image + mask +
                                     " >> >> image\n" + rows + ">\nshowpage\n");
        const testing::InfoOutcome identified = testing::identify(path, wideEntries());
        // Recognising the file and refusing it are both accepted, and so is whatever result the
        // load has. What must hold is that no more than the image's 64 rows come and that nothing
        // stays allocated or open.
        if (identified.result == FLT_OK) {
            const LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
            EXPECT_LE(loaded.rows.size(), 64u);
        }
        EXPECT_EQ(scope.leakedAllocations(), 0);
        EXPECT_EQ(scope.leakedHandles(), 0);
    }
}

TEST(WideModuleMemory, PeakMemoryDoesNotGrowWithTheImage) {
    ASSERT_TRUE(wideModule().loaded());
    testing::TempDir folder;
    int32_t peaks[2] = {0, 0};
    // The widths are equal and the heights differ by a factor of 32, so a difference between the
    // two peaks can come from the height alone.
    const int32_t heights[2] = {64, 2048};
    for (int i = 0; i < 2; ++i) {
        const int32_t width = 512;
        // The procedure reads into the one string named line, made before the image starts, so the
        // program itself does not ask for new memory with each row. A string made on each call
        // would blur what the test measures.
        std::string program = "%!PS-Adobe-3.0\n/line " + std::to_string(width) + " string def\n" +
                              std::to_string(width) + " " + std::to_string(heights[i]) + " 8 [" +
                              std::to_string(width) + " 0 0 -" + std::to_string(heights[i]) + " 0 " +
                              std::to_string(heights[i]) + "] {currentfile line readhexstring pop} image\n";
        std::string line;
        for (int32_t x = 0; x < width; ++x) {
            char pair[3];
            // The mask keeps the value to two hexadecimal digits, which with the closing zero fill
            // the three characters of pair. Column 37 gives 259, which becomes 03.
            std::snprintf(pair, sizeof pair, "%02x", (x * 7) & 0xFF);
            line += pair;
        }
        for (int32_t y = 0; y < heights[i]; ++y) program += line + "\n";
        const std::string path = folder.file("tall" + std::to_string(i) + ".eps");
        testing::writeFile(path, program + "showpage\n");
        testing::KernelScope scope;
        LoadOptions options;
        // Rows go to this callback as they are delivered. The load must still end with FLT_OK and
        // account for the full number of rows, so the peak belongs to a complete load.
        options.onRow = [](const testing::Row&) { return 1; };
        const LoadOutcome loaded = testing::load(path, options, wideEntries());
        ASSERT_EQ(loaded.result, FLT_OK);
        ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(heights[i]));
        peaks[i] = zrTestPeakAllocatedBytes();
    }
    // The slack of 4096 bytes is eight rows of 512 pixels. The taller image has 1984 rows more,
    // about one million bytes, so a load that kept the picture or the file in memory would be far
    // over the limit.
    EXPECT_LE(peaks[1], peaks[0] + 4096) << "peaks " << peaks[0] << " and " << peaks[1];
}

TEST(WideModuleSave, TheSaveEntryAnswersWithACode) {
    ASSERT_TRUE(wideModule().loaded());
    // A missing request must be answered with an error code; the entry may not read through the
    // null pointer.
    EXPECT_EQ(wideEntries().save(nullptr), FLT_ERR_FORMAT);
}

// The grey level of each pixel of a delivered row, through the palette for
// depths of 8 bits and less.
std::vector<uint8_t> greyLevels(const LoadOutcome& loaded, const testing::Row& row, int32_t width) {
    // Turns a row of 1, 4, 8 or 24 bits into one byte per pixel, so a picture can be compared with
    // its source without knowing the depth it was saved in. A colour whose three parts differ
    // counts as level 0.
    std::vector<uint8_t> levels;
    const int32_t bits = loaded.info.bitsPerPixel;
    for (int32_t x = 0; x < width; ++x) {
        if (bits == 24) {
            const uint8_t* rgb = &row.bytes[static_cast<size_t>(x) * 3];
            levels.push_back(rgb[0] == rgb[1] && rgb[1] == rgb[2] ? rgb[0] : 0);
            continue;
        }
        const int32_t bit = x * bits;
        // Pixels are packed from the high end of the byte. For 4 bits, pixel 3 starts at bit 12:
        // byte 1, shifted by 8 - 4 - 4 = 0 and masked with 15, which is the low half. For 8 bits
        // the shift is 0 and the whole byte remains.
        const int32_t index = row.bytes[static_cast<size_t>(bit / 8)] >> (8 - bits - bit % 8) & ((1 << bits) - 1);
        // An index without a palette entry gives an empty list at once. No row compared here is
        // empty, so the comparison fails and nothing is read beyond the palette.
        if (static_cast<size_t>(index) * 4 + 3 >= loaded.palette.size()) return {};
        const uint8_t* entry = &loaded.palette[static_cast<size_t>(index) * 4];
        levels.push_back(entry[0] == entry[1] && entry[1] == entry[2] ? entry[2] : 0);
    }
    return levels;
}

// What the module saves, it reads back sample for sample, at every level and
// in both encodings.
TEST(WideModuleSave, EverySavedFileLoadsBackTheSamePixels) {
    ASSERT_TRUE(wideModule().loaded());
    testing::TempDir folder;
    // Small and awkward sizes: an odd width, a single pixel, a single column, and rows of 300
    // pixels, longer than a byte can count.
    const struct {
        int32_t width, height;
    } shapes[] = {{13, 7}, {1, 1}, {300, 2}, {1, 9}};
    // The values 0 and 2 are tried with and without the binary flag, and 1 without it. The flags
    // appear in the trace, so a failure names the combination.
    const uint32_t flagSets[] = {0, FLT_SAVE_BINARY, 2, 2 | FLT_SAVE_BINARY, 1};
    for (const auto& shape : shapes) {
        const testing::GreyImage image = testing::makeGreyImage(shape.width, shape.height, 11);
        for (uint32_t flags : flagSets) {
            SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + ", flags " +
                         std::to_string(flags));
            testing::KernelScope scope;
            const std::string path = folder.file("saved.eps");
            testing::SaveOptions options;
            options.saveFlags = flags;
            // Saving and loading each have to succeed before pixels can be compared, and the
            // number of rows must match before they are indexed. The same file name is used for
            // each round, so the save also has to replace what the round before left there.
            ASSERT_EQ(testing::save(path, image, options, wideEntries()).result, FLT_OK);
            const LoadOutcome loaded = testing::load(path, LoadOptions{}, wideEntries());
            ASSERT_EQ(loaded.result, FLT_OK) << loaded.info.compression;
            ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(shape.height));
            for (int32_t y = 0; y < shape.height; ++y) {
                // The source picture is stored row after row without padding, so row y starts at y
                // * width. The delivered rows are compared by position, which also shows that they
                // come from the top down.
                const auto first = image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * shape.width;
                EXPECT_EQ(greyLevels(loaded, loaded.rows[static_cast<size_t>(y)], shape.width),
                          std::vector<uint8_t>(first, first + shape.width))
                    << "row " << y << ", " << loaded.info.compression;
            }
            EXPECT_EQ(scope.leakedAllocations(), 0);
            EXPECT_EQ(scope.leakedHandles(), 0);
        }
    }
}

// ---- reasons --------------------------------------------------------------------

FltReasonEntry reasonEntry() {
    // The cast goes by way of void (*)(), the neutral function pointer type, as compilers may warn
    // about a direct cast between unlike function types.
    return reinterpret_cast<FltReasonEntry>(reinterpret_cast<void (*)()>(wideModule().symbol("fltReason")));
}

// Must run on the thread whose call is being examined, because the module keeps a reason for each
// thread. The buffer is filled with x beforehand, so a zero found in it was written by the entry,
// and the returned length must agree with the text.
std::string lastReason() {
    char text[FLT_REASON_SIZE];
    std::memset(text, 'x', sizeof text);
    const int32_t length = reasonEntry()(text, static_cast<int32_t>(sizeof text));
    EXPECT_NE(std::memchr(text, 0, sizeof text), nullptr);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text)));
    return text;
}

struct ReasonCase {
    const char* name;
    std::string bytes;
    // Compared in full, with the byte position, so a changed wording or a changed offset in the
    // program text makes the case fail.
    std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

// Each file is refused by fltInfo, and fltReason says why, as people read it.
std::vector<ReasonCase> reasonCases() {
    // Positions count from 0 at the first byte of the file and point to the start of the name
    // being run in the outer program, not inside a procedure. "%!PS" and its line end take 5
    // bytes; in Nesting the 15 characters up to the last r follow, giving 20, the outer call and
    // not the r in braces. In Memory byte 24 is loop, although string asked for the memory. In a
    // DOS file the header counts as well: 30 + 5 = 35.
    return {
        {"NotPostScript", "P5\n1 1\n255\n\x01",
         "the file begins neither with %!PS nor with a DOS EPS header that names a PostScript section"},
        {"NoImage", "%!PS\n/x 1 def\n", "no image is painted"},
        {"UnknownName", "%!PS\n0 0 moveto\nsetfancyscreen\n", "setfancyscreen is not evaluated (byte 16)"},
        // 30 header bytes come before the section's own "%!PS\n".
        {"UnknownNameInADosSection", dosEps("%!PS\nsetfancyscreen\n"), "setfancyscreen is not evaluated (byte 35)"},
        {"Operations", "%!PS\n{ } loop\n", "the budget of operations is spent (byte 9)"},
        {"Nesting", "%!PS\n/r { r 1 } def r\n", "the budget of nesting (100 levels) is spent (byte 20)"},
        {"Memory", "%!PS\n{ 1000000 string } loop\n", "the budget of memory (16 MiB) is spent (byte 24)"},
        {"RangeCheck", "%!PS\ncurrentfile () readstring\n", "the program stops with rangecheck in readstring (byte 20)"},
        {"ColourSpace", "%!PS\n[/DeviceN [/a /b] /DeviceGray {pop}] setcolorspace\n"
                        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /ImageMatrix [2 0 0 -1 0 1]"
                        " /DataSource <00ff00ff> >> image\n",
         "the colour space DeviceN is not read (byte 165)"},
        {"MaskOfTheImagesOwnStream",
         "%!PS\n/DeviceGray setcolorspace /f currentfile /ASCIIHexDecode filter def << /ImageType 3 /InterleaveType 3"
         " /DataDict << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /ImageMatrix [2 0 0 -1 0 1] /DataSource f >>"
         " /MaskDict << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1 /ImageMatrix [2 0 0 -1 0 1]"
         " /DataSource f >> >> image\n80 0102>\n",
         "a mask read from its image's own data source is not read (byte 330)"},
        {"MaskHeightNoMultiple",
         "%!PS\n/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 2"
         " /Height 2 /BitsPerComponent 8 /ImageMatrix [2 0 0 -2 0 2] /DataSource <01020304> >> /MaskDict << /ImageType 1"
         " /Width 2 /Height 3 /BitsPerComponent 1 /ImageMatrix [2 0 0 -3 0 3] /DataSource <000000> >> >> image\n",
         "a mask whose height is no whole multiple of its image's is not read (byte 304)"},
    };
}

class WideModuleReasonTest : public ::testing::TestWithParam<ReasonCase> {};

// Reads the reason directly after the refusal and on the same thread, since the next call to the
// module replaces it.
TEST_P(WideModuleReasonTest, SaysWhyAFileIsNotRecognised) {
    ASSERT_TRUE(wideModule().loaded());
    ASSERT_NE(reasonEntry(), nullptr);
    const ReasonCase& c = GetParam();
    testing::TempDir folder;
    const std::string path = folder.file("refused.eps");
    testing::writeFile(path, c.bytes);
    EXPECT_EQ(testing::identify(path, wideEntries()).result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(lastReason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Files, WideModuleReasonTest, ::testing::ValuesIn(reasonCases()),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// A load that ends early says so; a later success leaves no reason; a small
// buffer gets the reason's start, terminated, and the whole length.
TEST(WideModuleReason, LoadsAndSuccessesAndSmallBuffers) {
    ASSERT_TRUE(wideModule().loaded());
    testing::TempDir folder;
    // This text is 73 bytes long and asks for two rows of two bytes. With "00ff" after it the file
    // ends at byte 77 with one row complete, which is the position named in the expected reason;
    // with "00ff00ff" the picture is whole.
    const std::string header = "%!PS\n2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n";
    const std::string cut = folder.file("cut.eps"), whole = folder.file("whole.eps");
    testing::writeFile(cut, header + "00ff");
    testing::writeFile(whole, header + "00ff00ff\n");
    // The cut file is still identified, because the image operator is complete, and a success has
    // to leave an empty reason. The missing data comes to light in the load.
    ASSERT_EQ(testing::identify(cut, wideEntries()).result, FLT_OK);
    EXPECT_EQ(lastReason(), "");
    EXPECT_EQ(testing::load(cut, LoadOptions{}, wideEntries()).result, FLT_ERR_READ);
    const std::string truncated = "the file is truncated: the image's data ends at byte 77";
    EXPECT_EQ(lastReason(), truncated);

    char small[8];
    std::memset(small, 'x', sizeof small);
    // The result is the length of the whole reason, not of the part copied, so a host can see that
    // its buffer was too small and how much it needs. Eight bytes hold seven characters, "the
    // fil", and the closing zero.
    EXPECT_EQ(reasonEntry()(small, static_cast<int32_t>(sizeof small)), static_cast<int32_t>(truncated.size()));
    EXPECT_EQ(std::string(small), truncated.substr(0, 7));
    // Without a buffer the entry gives the length alone. Asking does not use the reason up:
    // several calls in a row get the same answer.
    EXPECT_EQ(reasonEntry()(nullptr, 0), static_cast<int32_t>(truncated.size()));
    // With a size of 0 there is no room even for the closing zero, so the byte must keep its x
    // although the pointer is valid.
    small[0] = 'x';
    EXPECT_EQ(reasonEntry()(small, 0), static_cast<int32_t>(truncated.size()));
    EXPECT_EQ(small[0], 'x');

    EXPECT_EQ(testing::load(whole, LoadOptions{}, wideEntries()).result, FLT_OK);
    // A successful load clears what the failed one left, so a reason that is not empty belongs to
    // the last call on this thread.
    EXPECT_EQ(lastReason(), "");
    EXPECT_EQ(reasonEntry()(small, static_cast<int32_t>(sizeof small)), 0);
    EXPECT_EQ(std::string(small), "");
}

// The kernel's refusal of memory is said as such, from the first block on.
TEST(WideModuleReason, TheKernelsRefusalIsSaid) {
    ASSERT_TRUE(wideModule().loaded());
    testing::TempDir folder;
    const std::string path = folder.file("image.eps");
    testing::writeFile(path, "%!PS\n2 2 8 [2 0 0 -2 0 2] {currentfile 2 string readhexstring pop} image\n00ff00ff\n");
    // Fails the first, second and third allocation in turn. The result must be FLT_ERR_MEMORY and
    // not FLT_NOT_RECOGNISED, as the file is good and a host could take the other answer for a
    // verdict on its contents.
    for (int32_t call = 1; call <= 3; ++call) {
        SCOPED_TRACE("allocation " + std::to_string(call));
        testing::KernelScope scope;
        zrTestFailAllocation(call);
        EXPECT_EQ(testing::identify(path, wideEntries()).result, FLT_ERR_MEMORY);
        EXPECT_EQ(lastReason(), "the kernel has no memory left");
    }
}

// Each thread keeps its own last reason: one thread's refusal is not another's.
TEST(WideModuleReason, EachThreadKeepsItsOwn) {
    ASSERT_TRUE(wideModule().loaded());
    testing::TempDir folder;
    const std::string mine = folder.file("mine.eps");
    testing::writeFile(mine, "%!PS\n/x 1 def\n");
    // Gives this thread a reason of its own before the others start. It is looked at again when
    // they have finished, and must not have been replaced by theirs.
    ASSERT_EQ(testing::identify(mine, wideEntries()).result, FLT_NOT_RECOGNISED);
    // One place for each thread, made before the threads start and not resized afterwards. The
    // threads write to different elements, so no lock is needed.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        const std::string path = folder.file("thread" + std::to_string(i) + ".eps");
        testing::writeFile(path, "%!PS\nunknown" + std::to_string(i) + "\n");
        // The index and the path are copied, since both change or end with the round of the loop
        // that starts the thread. The list is taken by reference and outlives the threads, which
        // are joined below.
        threads.emplace_back([&seen, i, path] {
            // Twenty rounds give the threads time to overlap. The unknown name differs for each
            // thread, so a reason from another one is recognised by its digit. A thread stops at
            // the first wrong reason and leaves it in its place, where the check after the join
            // reports it.
            for (int round = 0; round < 20; ++round) {
                testing::identify(path, wideEntries());
                seen[i] = lastReason();
                if (seen[i] != "unknown" + std::to_string(i) + " is not evaluated (byte 5)") return;
            }
        });
    }
    // The results may be read only after the join, which also makes the threads' writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], "unknown" + std::to_string(i) + " is not evaluated (byte 5)");
    // The other threads have replaced their own reasons many times by now, and this one must still
    // read the text from its single refusal.
    EXPECT_EQ(lastReason(), "no image is painted");
}

}  // namespace
}  // namespace zreps::wide
