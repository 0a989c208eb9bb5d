// Real pictures at real sizes through epsfilter and ZREPSX32: TIFF files that
// libtiff's tools write in their default layouts (strips, and tiles of 256
// with their padding), turned into EPS by tiff2ps, which paints them as many
// pieces; every conversion must give back the TIFF's own pixels whole, as the
// page shows them. And the memory a load of pieces takes does not grow with
// the picture or with its pieces: a 10000 x 10000 grey picture of 10,000
// one-row pieces converts in the memory of a 1000 x 1000 one of 125.
#include "tests/end_to_end/end_to_end_support.h"

#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zreps::endtoend {
namespace {

// A picture with something in every sample: smooth ramps with a pattern from
// a fixed seed over them, so that rows, columns and pieces cannot be mistaken
// for one another.
Pixels makePicture(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.channels = channels;
    pixels.bytes.resize(static_cast<size_t>(width) * height * channels);
    uint32_t state = seed;
    size_t at = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const uint32_t ramp = c == 0 ? x * 255u / width : c == 1 ? y * 255u / height : (x + y) * 127u / (width + height);
                pixels.bytes[at++] = static_cast<uint8_t>((ramp + ((state >> 24) & 15)) & 0xFF);
            }
    return pixels;
}

void writeNetpbm(const std::string& path, const Pixels& pixels) {
    std::string bytes = (pixels.channels == 1 ? "P5\n" : "P6\n") + std::to_string(pixels.width) + " " +
                        std::to_string(pixels.height) + "\n255\n";
    bytes.append(reinterpret_cast<const char*>(pixels.bytes.data()), pixels.bytes.size());
    testing::writeFile(path, bytes);
}

bool toolsPresent() {
    return !findTool("pnmtotiff").empty() && !findTool("tiffcp").empty() && !findTool("tiff2ps").empty();
}

struct Layout {
    const char* name;
    const char* tiffcp;  // how tiffcp lays the TIFF out
};

// tiff2ps's own default layouts of its input: libtiff's strips (about 8 KB
// each), a single strip, and tiles of 256 whose padding the clip hides.
const Layout kLayouts[] = {
    {"strips", "-s"},
    {"one-strip", "-s -r 100000"},
    {"tiles", "-t -w 256 -l 256"},
};

TEST(PictureTest, TiffStripsAndTilesConvertWholeAtRealSizes) {
    if (!toolsPresent()) GTEST_SKIP() << "pnmtotiff, tiffcp or tiff2ps is not installed";
    testing::TempDir dir;
    struct Size {
        int32_t width, height, channels;
    };
    for (const Size size : {Size{640, 480, 3}, Size{1023, 767, 1}}) {
        const Pixels source = makePicture(size.width, size.height, size.channels, 1234);
        writeNetpbm(dir.file("source.pnm"), source);
        ASSERT_EQ(run("pnmtotiff source.pnm > plain.tif", dir.path()).exitCode, 0);
        for (const Layout& layout : kLayouts) {
            ASSERT_EQ(run(std::string("tiffcp ") + layout.tiffcp + " plain.tif laid.tif", dir.path()).exitCode, 0);
            for (const char* level : {"-2", "-3", "-2 -8"}) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + layout.name +
                             " tiff2ps -e " + level);
                ASSERT_EQ(run(std::string("tiff2ps -e ") + level + " laid.tif > laid.eps", dir.path()).exitCode, 0);
                const CommandResult info = run(quote(epsfilterPath()) + " info --json laid.eps", dir.path());
                ASSERT_EQ(info.exitCode, 0) << info.err;
                EXPECT_NE(info.out.find("\"width\": " + std::to_string(size.width) + ","), std::string::npos)
                    << info.out;
                EXPECT_NE(info.out.find("\"images\": 1,"), std::string::npos) << info.out;
                const CommandResult converted =
                    run(quote(epsfilterPath()) + " convert laid.eps laid.pnm", dir.path());
                ASSERT_EQ(converted.exitCode, 0) << converted.err;
                const Pixels got = size.channels == 1 ? decodeGrey(dir.file("laid.pnm")) : decodeRgb(dir.file("laid.pnm"));
                EXPECT_EQ(firstDifference(source, got), "");
                // Standard output cannot be written again from its start: the
                // picture is surveyed whole before its first row goes out.
                const CommandResult piped =
                    run(quote(epsfilterPath()) + " convert --to pnm laid.eps - | cat > piped.pnm", dir.path());
                ASSERT_EQ(piped.exitCode, 0) << piped.err;
                EXPECT_EQ(testing::readFile(dir.file("piped.pnm")), testing::readFile(dir.file("laid.pnm")));
            }
        }
    }
}

int32_t peakOfLoad(const std::string& path, int32_t* rows);

// How a hand-made program paints a picture in pieces against the first
// piece's grid, as a producer that writes a turned or flipped picture in
// strips would: its bands bottom first, its strips mirrored (each next piece
// then lies to the left in the first one's grid), turned a quarter.
struct PieceOrder {
    const char* name;
    bool bottomFirst;     // the page's bottom band is painted first, each next above
    bool rightToLeft;     // the pieces of a band from the page's right
    const char* turn;     // PostScript that places the picture: "", mirror, a quarter turn
    bool turned;          // the page shows the picture turned a quarter (its box is height x width)
    int32_t pieceWidth;   // 0: strips as wide as the picture
};

// The program: W x H samples, one point each, in bands of `rows` rows.
std::string piecesProgram(const Pixels& picture, const PieceOrder& order, int32_t rows) {
    const int32_t w = picture.width, h = picture.height;
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(order.turned ? h : w) + " " +
                       std::to_string(order.turned ? w : h) + "\n" + order.turn + "\n";
    std::vector<int32_t> tops, lefts;
    for (int32_t y = 0; y < h; y += rows) tops.push_back(y);
    const int32_t pieceWidth = order.pieceWidth > 0 ? order.pieceWidth : w;
    for (int32_t x = 0; x < w; x += pieceWidth) lefts.push_back(x);
    if (order.bottomFirst) std::reverse(tops.begin(), tops.end());
    if (order.rightToLeft) std::reverse(lefts.begin(), lefts.end());
    static const char digits[] = "0123456789abcdef";
    for (const int32_t top : tops) {
        for (const int32_t left : lefts) {
            const int32_t ph = std::min(rows, h - top), pw = std::min(pieceWidth, w - left);
            const std::string size = std::to_string(pw) + " " + std::to_string(ph);
            text += "gsave " + std::to_string(left) + " " + std::to_string(h - top - ph) + " translate " + size +
                    " scale " + size + " 8 [" + std::to_string(pw) + " 0 0 -" + std::to_string(ph) + " 0 " +
                    std::to_string(ph) + "] currentfile /ASCIIHexDecode filter " +
                    (picture.channels == 3 ? "false 3 colorimage\n" : "image\n");
            int32_t column = 0;
            for (int32_t y = top; y < top + ph; ++y)
                for (int32_t x = left; x < left + pw; ++x)
                    for (int32_t c = 0; c < picture.channels; ++c) {
                        const uint8_t v = picture.bytes[(static_cast<size_t>(y) * w + x) * picture.channels + c];
                        text += digits[v >> 4];
                        text += digits[v & 15];
                        if (++column == 60) {
                            text += '\n';
                            column = 0;
                        }
                    }
            text += ">\ngrestore\n";
        }
    }
    return text + "showpage\n";
}

TEST(PictureTest, PiecesAgainstTheGridConvertAsGhostscriptRendersThem) {
    const std::string gs = findTool("gs");
    if (gs.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed";
    testing::TempDir dir;
    const PieceOrder orders[] = {
        {"bottom band first", true, false, "", false, 0},
        {"bottom band first, turned a quarter", true, false, "h 0 translate 90 rotate", true, 0},
        {"mirrored tiles of 256, bottom band first", true, false, "w 0 translate -1 1 scale", false, 256},
        {"mirrored tiles of 100 from the right", false, true, "w 0 translate -1 1 scale", false, 100},
        {"tiles of 256 from the right, bottom band first", true, true, "", false, 256},
        {"tiles of 100 bottom first, turned the other way", true, false, "0 w translate -90 rotate", true,
         100},
    };
    struct Size {
        int32_t width, height, channels, rows;
    };
    for (const Size size : {Size{640, 480, 3, 4}, Size{1023, 767, 1, 16}}) {
        const Pixels source = makePicture(size.width, size.height, size.channels, 4321);
        for (const PieceOrder& order : orders) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + order.name);
            std::string program = piecesProgram(source, order, size.rows);
            // The placing PostScript finds the picture's size under w and h.
            program.insert(program.find('\n', program.find("%%BoundingBox")) + 1,
                           "/w " + std::to_string(size.width) + " def /h " + std::to_string(size.height) + " def\n");
            testing::writeFile(dir.file("pieces.eps"), program);
            const char* device = size.channels == 3 ? "png16m" : "pnggray";
            const CommandResult rendered =
                run(quote(gs) + " -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -dNOINTERPOLATE -sDEVICE=" + device +
                        " -sOutputFile=rendered.png pieces.eps",
                    dir.path());
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            const CommandResult converted = run(quote(epsfilterPath()) + " convert pieces.eps pieces.pnm", dir.path());
            ASSERT_EQ(converted.exitCode, 0) << converted.err;
            const Pixels page =
                size.channels == 3 ? decodeRgb(dir.file("rendered.png")) : decodeGrey(dir.file("rendered.png"));
            const Pixels got =
                size.channels == 3 ? decodeRgb(dir.file("pieces.pnm")) : decodeGrey(dir.file("pieces.pnm"));
            EXPECT_EQ(firstDifference(page, got), "");
        }
    }
}

// A picture whose bands come bottom first is given out a band at a time: the
// load holds a band of rows, never the picture.
TEST(PictureTest, BandsThatComeUpTheGridLoadWithoutHoldingThePicture) {
    testing::TempDir dir;
    const PieceOrder down{"top band first", false, false, "", false, 0};
    const PieceOrder up{"bottom band first", true, false, "", false, 0};
    const Pixels source = makePicture(3000, 3000, 1, 77);
    testing::writeFile(dir.file("down.eps"), piecesProgram(source, down, 16));
    testing::writeFile(dir.file("up.eps"), piecesProgram(source, up, 16));
    int32_t rowsDown = 0, rowsUp = 0;
    const int32_t peakDown = peakOfLoad(dir.file("down.eps"), &rowsDown);
    const int32_t peakUp = peakOfLoad(dir.file("up.eps"), &rowsUp);
    EXPECT_EQ(rowsDown, 3000);
    EXPECT_EQ(rowsUp, 3000);
    std::printf("3000x3000 grey in 188 strips: peak %d bytes top band first, %d bottom band first\n", peakDown, peakUp);
    // A band is 48 KB of the picture's 9 MB; the survey that a load without
    // one needs takes the evaluator's budget again, not the picture.
    EXPECT_LT(peakUp, peakDown + (1 << 20));
    EXPECT_LT(peakUp, 9000000 / 2);
}

// ImageMagick's and GraphicsMagick's level 3 EPS of a picture with alpha: a
// 1-bit mask with a data source of its own (ImageType 3, InterleaveType 3).
// Where it hides a sample the page is white, as Ghostscript renders it.
TEST(PictureTest, MasksOfTheirOwnSourceConvertAsGhostscriptRendersThem) {
    const std::string gs = findTool("gs");
    const std::string magick = findImageMagick();
    if (gs.empty() || magick.empty()) GTEST_SKIP() << "Ghostscript or ImageMagick is not installed";
    testing::TempDir dir;
    const Pixels colour = makePicture(640, 480, 3, 55);
    Pixels alpha = makePicture(640, 480, 1, 56);
    // Clear and opaque areas that cross rows and columns, with a fringe.
    for (int32_t y = 0; y < alpha.height; ++y)
        for (int32_t x = 0; x < alpha.width; ++x) {
            const int32_t dx = x - 320, dy = y - 240;
            const int32_t ring = (dx * dx + dy * dy) / 4000;
            uint8_t& level = alpha.bytes[static_cast<size_t>(y) * alpha.width + x];
            level = ring % 3 == 0 ? 0 : ring % 3 == 1 ? 255 : level;
        }
    writeNetpbm(dir.file("colour.ppm"), colour);
    writeNetpbm(dir.file("alpha.pgm"), alpha);
    const std::string environment = imageMagickEnvironment(dir.path());
    ASSERT_EQ(run(quote(magick) + " colour.ppm alpha.pgm -alpha off -compose copy_opacity -composite masked.png",
                  dir.path(), environment)
                  .exitCode,
              0);
    std::vector<std::string> writers = {quote(magick)};
    if (!findTool("gm").empty()) writers.push_back("gm convert");
    for (const std::string& writer : writers) {
        for (const char* compression : {"Zip", "None"}) {
            SCOPED_TRACE(writer + " -compress " + compression);
            const CommandResult written =
                run(writer + " masked.png -compress " + compression + " eps3:masked.eps", dir.path(), environment);
            ASSERT_EQ(written.exitCode, 0) << written.err;
            ASSERT_NE(testing::readFile(dir.file("masked.eps")).find("/InterleaveType 3"), std::string::npos);
            // The picture lies at the page's corner, one point a sample (Ghostscript
            // does not crop GraphicsMagick's EPS to its box).
            const CommandResult rendered = run(quote(gs) +
                                                   " -q -dSAFER -dBATCH -dNOPAUSE -dFIXEDMEDIA -g640x480 -r72 "
                                                   "-dNOINTERPOLATE -sDEVICE=png16m -sOutputFile=rendered.png masked.eps",
                                               dir.path());
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            const CommandResult converted = run(quote(epsfilterPath()) + " convert masked.eps masked.ppm", dir.path());
            ASSERT_EQ(converted.exitCode, 0) << converted.err;
            const Pixels page = decodeRgb(dir.file("rendered.png"));
            const Pixels got = decodeRgb(dir.file("masked.ppm"));
            EXPECT_EQ(firstDifference(page, got), "");
            size_t white = 0;
            for (size_t at = 0; at + 2 < got.bytes.size(); at += 3)
                white += got.bytes[at] == 255 && got.bytes[at + 1] == 255 && got.bytes[at + 2] == 255 ? 1 : 0;
            EXPECT_GT(white, got.bytes.size() / 3 / 5) << "the mask hides too little to tell";
        }
    }
}

// epsfilter's options for the picture and its orientation, on a file of two
// pictures: the first of two strips turned a quarter, the second mirrored.
TEST(PictureTest, EpsfilterChoosesThePictureAndTheOrientation) {
    testing::TempDir dir;
    testing::writeFile(dir.file("two.eps"),
                       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 200 200\n"
                       "gsave 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0102>} image grestore\n"
                       "gsave 0 1 translate 90 rotate 2 1 8 [2 0 0 -1 0 1] {<0304>} image grestore\n"
                       "100 0 translate 3 1 8 [-3 0 0 -1 3 1] {<050607>} image\nshowpage\n");
    const std::string e = quote(epsfilterPath());
    const CommandResult info = run(e + " info --json two.eps", dir.path());
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("\"width\": 1, \"height\": 4,"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"images\": 2, \"pieces\": 2}"), std::string::npos) << info.out;
    const CommandResult text = run(e + " info two.eps", dir.path());
    EXPECT_NE(text.out.find("read by ZREPSX32, 2 images, joined from 2 pieces\n"), std::string::npos) << text.out;
    struct Case {
        const char* options;
        Pixels want;
    };
    const Case cases[] = {
        {"", Pixels{1, 4, 1, {4, 3, 2, 1}}},
        {"--orientation stored", Pixels{4, 1, 1, {1, 2, 3, 4}}},
        {"--image 2", Pixels{3, 1, 1, {7, 6, 5}}},
        {"--image 2 --orientation stored", Pixels{3, 1, 1, {5, 6, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandResult converted = run(e + " " + c.options + " convert two.eps two.pgm", dir.path());
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(firstDifference(c.want, decodeGrey(dir.file("two.pgm"))), "");
    }
    const CommandResult third = run(e + " --image 3 convert two.eps three.pgm", dir.path());
    EXPECT_EQ(third.exitCode, 1);
    EXPECT_NE(third.err.find("the file paints 2 images, not 3"), std::string::npos) << third.err;
    for (const char* wrong : {"--image 0 info two.eps", "--image x info two.eps", "--orientation up info two.eps",
                              "--reader filter --image 2 info two.eps"})
        EXPECT_EQ(run(e + " " + wrong, dir.path()).exitCode, 2) << wrong;
}

// Pictures turned a quarter at real sizes, as pnmtops -turn writes them and
// turned the other way: larger than the load holds at once (8 MiB of rows),
// so given out in bands, a pass over the program each. Each converts as
// Ghostscript renders it, and the colour one's thumbnail is that of
// Ghostscript's page.
TEST(PictureTest, TurnedPicturesLargerThanABandConvertAsGhostscriptRendersThem) {
    const std::string gs = findTool("gs");
    if (gs.empty() || findTool("pnmtops").empty()) GTEST_SKIP() << "Ghostscript or pnmtops is not installed";
    testing::TempDir dir;
    struct Size {
        int32_t width, height, channels;  // channels 0: black and white
    };
    // 18 MB of RGB rows, 12 MB of grey, 9 MB of black and white.
    for (const Size size : {Size{3000, 2000, 3}, Size{4000, 3000, 1}, Size{9000, 8000, 0}}) {
        Pixels source = makePicture(size.width, size.height, size.channels == 0 ? 1 : size.channels, 2468);
        const char* device = size.channels == 3 ? "ppmraw" : size.channels == 1 ? "pnggray" : "pbmraw";
        const std::string kind = size.channels == 3 ? "ppm" : size.channels == 1 ? "pgm" : "pbm";
        if (size.channels == 0) {
            for (uint8_t& level : source.bytes) level = level < 128 ? 0 : 255;
            std::string pbm = "P4\n" + std::to_string(size.width) + " " + std::to_string(size.height) + "\n";
            const size_t rowBytes = (static_cast<size_t>(size.width) + 7) / 8;
            std::string rows(rowBytes * static_cast<size_t>(size.height), '\0');
            for (int32_t y = 0; y < size.height; ++y)
                for (int32_t x = 0; x < size.width; ++x)
                    if (source.bytes[static_cast<size_t>(y) * size.width + x] == 0)
                        rows[y * rowBytes + x / 8] = static_cast<char>(rows[y * rowBytes + x / 8] | (0x80 >> (x & 7)));
            testing::writeFile(dir.file("source.pnm"), pbm + rows);
        } else {
            writeNetpbm(dir.file("source.pnm"), source);
        }
        // One point a sample, on a page large enough for it.
        ASSERT_EQ(run("pnmtops -turn -dpi 72 -width 200 -height 200 -nocenter source.pnm > left.eps 2>/dev/null",
                      dir.path())
                      .exitCode,
                  0);
        const std::string left = testing::readFile(dir.file("left.eps"));
        const std::string turn = " 90 rotate ";
        ASSERT_NE(left.find(turn), std::string::npos);
        std::string right = left;
        right.replace(right.find(turn), turn.size(), " -90 rotate ");
        testing::writeFile(dir.file("right.eps"), right);
        for (const char* name : {"left", "right"}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + device + " " + name);
            const std::string eps = std::string(name) + ".eps";
            const CommandResult rendered =
                run(quote(gs) + " -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -dNOINTERPOLATE -sDEVICE=" + device +
                        " -sOutputFile=rendered." + (size.channels == 1 ? "png" : kind) + " " + eps,
                    dir.path());
            ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
            const CommandResult converted =
                run(quote(epsfilterPath()) + " convert " + eps + " ours." + kind, dir.path());
            ASSERT_EQ(converted.exitCode, 0) << converted.err;
            if (size.channels == 1) {
                // (Ghostscript's pgmraw device maps some levels one off its pnggray.)
                const Pixels rendering = decodeGrey(dir.file("rendered.png"));
                EXPECT_EQ(rendering.width, size.height);
                EXPECT_EQ(firstDifference(rendering, decodeGrey(dir.file("ours.pgm"))), "");
                continue;
            }
            // The raster of Ghostscript's page byte for byte (its header has a
            // comment of its own), the picture as wide as the source is tall.
            const std::string rendering = testing::readFile(dir.file("rendered." + kind));
            const std::string got = testing::readFile(dir.file("ours." + kind));
            const size_t raster = size.channels == 0
                                      ? (static_cast<size_t>(size.height) + 7) / 8 * static_cast<size_t>(size.width)
                                      : static_cast<size_t>(size.height) * size.width * size.channels;
            ASSERT_GE(rendering.size(), raster);
            const std::string header = std::string(size.channels == 0 ? "P4" : size.channels == 1 ? "P5" : "P6") +
                                       "\n" + std::to_string(size.height) + " " + std::to_string(size.width) + "\n" +
                                       (size.channels == 0 ? "" : "255\n");
            EXPECT_TRUE(got == header + rendering.substr(rendering.size() - raster)) << "not Ghostscript's page";
            if (size.channels != 3) continue;
            // The page's thumbnail: Ghostscript's pixels, as an upright EPS.
            const std::string e = quote(epsfilterPath());
            ASSERT_EQ(run(e + " thumbnail -s 300 " + eps + " thumb.ppm && " + e +
                              " convert rendered.ppm page.eps && " + e + " thumbnail -s 300 page.eps page-thumb.ppm",
                          dir.path())
                          .exitCode,
                      0);
            EXPECT_EQ(testing::readFile(dir.file("thumb.ppm")), testing::readFile(dir.file("page-thumb.ppm")));
        }
    }
}

// Peak of the kernel's blocks while ZREPSX32 identifies and loads `path`.
int32_t peakOfLoad(const std::string& path, int32_t* rows) {
    static const testing::ModuleLibrary module(testing::binaryDir() + "/ZREPSX32.DLL");
    EXPECT_TRUE(module.loaded());
    testing::KernelScope scope;
    zrTestReset();
    testing::LoadOptions options;
    options.bufferSize = 64 * 1024;
    int32_t delivered = 0;
    options.onRow = [&](const testing::Row&) {
        ++delivered;
        return FLT_OK;
    };
    options.rowBytes = 0;
    const testing::LoadOutcome loaded = testing::load(path, options, module.entries());
    EXPECT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(scope.leakedAllocations(), 0);
    *rows = delivered;
    return zrTestPeakAllocatedBytes();
}

TEST(PictureTest, TenThousandPiecesLoadWithoutHoldingThePicture) {
    if (!toolsPresent()) GTEST_SKIP() << "pnmtotiff, tiffcp or tiff2ps is not installed";
    testing::TempDir dir;
    struct Case {
        int32_t width, height;
        int32_t peak = 0;     // bytes of the kernel's blocks, at the peak of a load
        long processKiB = 0;  // resident memory of epsfilter convert, at its peak
    };
    // libtiff's strips of about 8 KB: one row each at 10000 samples a row.
    Case cases[] = {{10000, 10000}, {10000, 1000}, {1000, 1000}};
    for (Case& c : cases) {
        const std::string stem = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(stem);
        writeNetpbm(dir.file(stem + ".pgm"), makePicture(c.width, c.height, 1, 99));
        ASSERT_EQ(run("pnmtotiff -lzw " + stem + ".pgm > " + stem + ".tif && tiff2ps -e -3 " + stem + ".tif > " +
                          stem + ".eps && rm " + stem + ".tif",
                      dir.path())
                      .exitCode,
                  0);
        int32_t rows = 0;
        c.peak = peakOfLoad(dir.file(stem + ".eps"), &rows);
        EXPECT_EQ(rows, c.height);
        // The whole process, and the whole picture back.
        const auto [exitCode, peakKiB] =
            runMeasured("exec " + quote(epsfilterPath()) + " convert " + stem + ".eps " + stem + ".out.pgm", dir.path());
        ASSERT_EQ(exitCode, 0);
        c.processKiB = peakKiB;
        EXPECT_EQ(run("cmp -s " + stem + ".pgm " + stem + ".out.pgm", dir.path()).exitCode, 0)
            << "the picture converted is not the one written";
        run("rm " + stem + ".pgm " + stem + ".out.pgm", dir.path());
        std::printf("%s grey, %d pieces: peak %d bytes in the kernel, %ld KiB in the process\n", stem.c_str(),
                    c.width == 10000 ? c.height : c.height / 8, c.peak, c.processKiB);
    }
    // Nothing a load holds grows with the picture: 100 MB of samples load in
    // the evaluator's fixed budget and a few rows.
    const int32_t budget = 16 << 20;
    EXPECT_LT(cases[0].peak, budget + (1 << 20));
    EXPECT_LE(cases[1].peak, cases[0].peak);
    EXPECT_LE(cases[2].peak, cases[1].peak);
    // Nor with the pieces: what the program makes for each piece (a
    // dictionary, arrays, two filters) is taken back once it is dropped, so
    // ten times the pieces take the same memory, and the wide picture of
    // 10,000 pieces takes what the narrow one of 125 does, but for the rows
    // ten times as wide that the reader holds (a few of 10000 bytes).
    EXPECT_LE(cases[0].peak, cases[1].peak + 16 * 1024) << "10,000 pieces against 1,000";
    EXPECT_LE(cases[0].peak, cases[2].peak + 8 * 10000) << "10000 x 10000 against 1000 x 1000";
#if !defined(ZREPS_UNDER_ASAN)
    // AddressSanitizer keeps freed memory for a while and its own tables: the
    // process's own memory is measured where the process is itself.
    EXPECT_LE(cases[0].processKiB, cases[2].processKiB + 1024) << "KiB, 10000 x 10000 against 1000 x 1000";
    for (const Case& c : cases) EXPECT_LE(c.processKiB, 16 * 1024) << "KiB at the peak";
#endif
}

}  // namespace
}  // namespace zreps::endtoend
