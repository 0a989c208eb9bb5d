// EPS files with a DOS binary header, made by other tools or built here, read
// through their TIFF or WMF preview by the filter module and its real
// sibling filters, from the command line and as a host calls the entries.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>

namespace zreps::endtoend {
namespace {

using testing::TempDir;

// These tests read EPS files through their previews: ZREPSF32 only.
std::string epsfilter(const std::string& arguments) { return quote(epsfilterPath()) + " --reader filter " + arguments; }

const char kSmallPostScript[] =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n"
    "0.5 setgray 0 0 20 30 rectfill\n0 0 1 setrgbcolor 20 0 20 15 rectfill\nshowpage\n";

// Writes the section of `eps` that `offset` and `length` name into a file.
std::string extractSection(const TempDir& dir, const std::string& eps, uint32_t offset, uint32_t length,
                           const std::string& name) {
    EXPECT_LE(static_cast<size_t>(offset) + length, eps.size());
    testing::writeFile(dir.file(name), eps.substr(offset, length));
    return dir.file(name);
}

class TiffPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        magick_ = findImageMagick();
        tifftopnm_ = findTool("tifftopnm");
        if (magick_.empty()) GTEST_SKIP() << "ImageMagick (convert) is not installed";
        if (findTool("gs").empty()) GTEST_SKIP() << "Ghostscript, which ImageMagick needs for ept:, is not installed";
        if (tifftopnm_.empty()) GTEST_SKIP() << "Netpbm (tifftopnm) is not installed";
    }
    std::string magick_, tifftopnm_;
};

// ImageMagick's ept: output, identified and loaded through ZRTIFF32: the
// pixels are those of the embedded TIFF as Netpbm decodes it.
TEST_F(TiffPreviewTest, ImageMagickEptFilesLoadToThePreviewsPixels) {
    TempDir dir;
    const std::string environment = imageMagickEnvironment(dir.path());
    struct Case {
        const char* name;
        const char* makeSource;  // ImageMagick arguments that write source.png
    };
    const Case cases[] = {
        {"grey gradient", "-size 16x12 gradient:black-white"},
        {"colour plasma", "-size 20x9 -seed 4 plasma:fractal -depth 8"},
        {"two colours", "-size 11x5 xc:red -fill blue -draw 'rectangle 0,0 4,4'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(quote(magick_) + " " + c.makeSource + " source.png", dir.path()).exitCode, 0);
        const CommandResult made = run(quote(magick_) + " source.png ept:preview.eps", dir.path(), environment);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string eps = testing::readFile(dir.file("preview.eps"));
        DosSections sections;
        ASSERT_TRUE(readDosHeader(eps, sections));
        ASSERT_NE(sections.tiffOffset, 0u);
        extractSection(dir, eps, sections.tiffOffset, sections.tiffLength, "section.tif");
        const Pixels want = decodeRgb(dir.file("section.tif"));

        const CommandResult info = run(epsfilter("info preview.eps"), dir.path());
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("preview.eps: TIFF preview, " + std::to_string(want.width) + " x " +
                                std::to_string(want.height) + " pixels"),
                  std::string::npos)
            << info.out;

        const CommandResult converted = run(epsfilter("convert preview.eps loaded.ppm"), dir.path());
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(firstDifference(want, decodeRgb(dir.file("loaded.ppm"))), "");
    }
}

// The same kind of file through the entries, as a host calls them: format 63,
// the preview's FileInfo, rows with the module's flags and a palette made
// through the kernel, nothing left behind.
TEST_F(TiffPreviewTest, EntriesReportTheFormatAndDeliverRowsLikeTheModulesOwn) {
    TempDir dir;
    ASSERT_EQ(run(quote(magick_) + " -size 8x6 gradient:black-white source.png", dir.path()).exitCode, 0);
    ASSERT_EQ(run(quote(magick_) + " source.png ept:preview.eps", dir.path(), imageMagickEnvironment(dir.path())).exitCode, 0);
    testing::ModuleLibrary module(testing::binaryDir() + "/ZREPSF32.DLL");
    ASSERT_TRUE(module.loaded());
    const testing::InfoOutcome info = testing::identify(dir.file("preview.eps"), module.entries());
    ASSERT_EQ(info.result, FLT_OK);
    EXPECT_EQ(info.info.format, FMT_EPS_TIFF_PREVIEW);
    EXPECT_EQ(info.info.width, 8);
    EXPECT_EQ(info.info.height, 6);
    EXPECT_EQ(info.info.bitsPerPixel, 8);
    EXPECT_EQ(info.info.imageSize, 48);
    EXPECT_STREQ(info.info.compression, "None");

    const testing::LoadOutcome loaded = testing::load(dir.file("preview.eps"), {}, module.entries());
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.rows.size(), 6u);
    for (size_t y = 0; y < loaded.rows.size(); ++y) {
        EXPECT_EQ(loaded.rows[y].index, static_cast<int32_t>(y));
        EXPECT_EQ(loaded.rows[y].count, 1);
        EXPECT_EQ(loaded.rows[y].flags, 3 | (y == 0 ? 4 : 0) | (y == 5 ? 8 : 0));
    }
    EXPECT_EQ(loaded.bitmap.width, 8);
    EXPECT_EQ(loaded.bitmap.height, 6);
    EXPECT_EQ(loaded.bitmap.colorsUsed, 256);
    EXPECT_EQ(loaded.bitmap.viewPerspective, 0);
    ASSERT_EQ(loaded.palette.size(), 256u * 4);
    // Each row of the gradient is one grey level, rising to white.
    EXPECT_EQ(loaded.palette[4 * loaded.rows[0].bytes[0]], 0);
    EXPECT_EQ(loaded.palette[4 * loaded.rows[5].bytes[7]], 255);
}

// epstool's TIFF previews: TIFF 4 (one bit a pixel) and TIFF 6, uncompressed
// and PackBits, loaded to the pixels Netpbm decodes from the section.
TEST(EpstoolTiffPreviewTest, EveryPreviewKindLoadsToTheSectionsPixels) {
    const std::string epstool = findTool("epstool");
    const std::string tifftopnm = findTool("tifftopnm");
    if (epstool.empty() || findTool("gs").empty() || tifftopnm.empty())
        GTEST_SKIP() << "epstool, Ghostscript or Netpbm is not installed";
    TempDir dir;
    testing::writeFile(dir.file("page.eps"), kSmallPostScript);
    for (const char* kind : {"-t4", "-t6u", "-t6p"}) {
        SCOPED_TRACE(kind);
        const CommandResult made = run(quote(epstool) + " --quiet " + kind + " page.eps preview.eps", dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        const std::string eps = testing::readFile(dir.file("preview.eps"));
        DosSections sections;
        ASSERT_TRUE(readDosHeader(eps, sections));
        extractSection(dir, eps, sections.tiffOffset, sections.tiffLength, "section.tif");
        const Pixels want = decodeRgb(dir.file("section.tif"));
        const CommandResult info = run(epsfilter("info preview.eps"), dir.path());
        EXPECT_NE(info.out.find("preview.eps: TIFF preview, 40 x 30 pixels"), std::string::npos) << info.out << info.err;
        const CommandResult converted = run(epsfilter("convert preview.eps loaded.ppm"), dir.path());
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(firstDifference(want, decodeRgb(dir.file("loaded.ppm"))), "");
    }
}

// A WMF preview built here around a metafile of two rectangles: identified as
// a WMF preview of the metafile's size and rendered to its colours.
TEST(WmfPreviewTest, BuiltMetafilePreviewRendersToItsRectangles) {
    TempDir dir;
    const std::string metafile = makeRectangleMetafile(40, 30, 0xFFFFFF, 0xFF0000, 0, 0, 20, 15);
    testing::writeFile(dir.file("wmf.eps"), makeDosEps(kSmallPostScript, metafile, ""));

    const CommandResult info = run(epsfilter("info --json wmf.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("\"format\": \"WMF preview\", \"formatCode\": 64, \"width\": 40, \"height\": 30, "
                            "\"bitsPerPixel\": 24, \"imageSize\": 3600, \"compression\": \"None\""),
              std::string::npos)
        << info.out;

    const CommandResult converted = run(epsfilter("convert wmf.eps wmf.ppm"), dir.path());
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    const Pixels got = decodeRgb(dir.file("wmf.ppm"));
    Pixels want;
    want.width = 40;
    want.height = 30;
    want.channels = 3;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool red = x < 20 && y < 15;
            want.bytes.insert(want.bytes.end(), {255, static_cast<uint8_t>(red ? 0 : 255), static_cast<uint8_t>(red ? 0 : 255)});
        }
    EXPECT_EQ(firstDifference(want, got), "");
}

// With both previews in the header the TIFF one is read, and the WMF one when
// the TIFF offset is 0.
TEST(WmfPreviewTest, TiffSectionIsPreferredOverWmf) {
    TempDir dir;
    // A TIFF preview written by the host's libtiff writer.
    epsfilter::HostImage grey;
    grey.width = 3;
    grey.height = 2;
    grey.pixels = {0, 100, 200, 50, 150, 250};
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("p.tif"), epsfilter::FileKind::Tiff, grey, why)) << why;
    const std::string tiff = testing::readFile(dir.file("p.tif"));
    const std::string metafile = makeRectangleMetafile(40, 30, 0xFFFFFF, 0x0000FF, 0, 0, 10, 10);
    testing::writeFile(dir.file("both.eps"), makeDosEps(kSmallPostScript, metafile, tiff));
    testing::writeFile(dir.file("wmfonly.eps"), makeDosEps(kSmallPostScript, metafile, ""));
    testing::writeFile(dir.file("none.eps"), makeDosEps(kSmallPostScript, "", ""));

    const CommandResult info = run(epsfilter("info both.eps wmfonly.eps none.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_NE(info.out.find("both.eps: TIFF preview, 3 x 2 pixels, 8 bits per pixel"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("wmfonly.eps: WMF preview, 40 x 30 pixels, 24 bits per pixel"), std::string::npos)
        << info.out;
    EXPECT_NE(info.err.find("none.eps: not recognised"), std::string::npos) << info.err;

    ASSERT_EQ(run(epsfilter("convert both.eps both.pgm"), dir.path()).exitCode, 0);
    const Pixels want{3, 2, 1, {0, 100, 200, 50, 150, 250}};
    EXPECT_EQ(firstDifference(want, decodeGrey(dir.file("both.pgm"))), "");
}

// epstool's WMF preview: a bitmap of the page at 72 dpi in a metafile. libwmf
// resamples the bitmap as it plays it, so pixels on an edge between two
// colours may blend; every other pixel keeps Ghostscript's colour within 2.
TEST(WmfPreviewTest, EpstoolMetafilePreviewRendersLikeThePage) {
    const std::string epstool = findTool("epstool");
    const std::string gs = findTool("gs");
    if (epstool.empty() || gs.empty()) GTEST_SKIP() << "epstool or Ghostscript is not installed";
    TempDir dir;
    testing::writeFile(dir.file("page.eps"), kSmallPostScript);
    const CommandResult made = run(quote(epstool) + " --quiet -w page.eps wmf.eps", dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    ASSERT_EQ(run(quote(gs) + " -q -dSAFER -dBATCH -dNOPAUSE -r72 -g40x30 -sDEVICE=ppmraw -sOutputFile=page.ppm page.eps",
                  dir.path())
                  .exitCode,
              0);
    const Pixels page = decodeRgb(dir.file("page.ppm"));

    const CommandResult info = run(epsfilter("info wmf.eps"), dir.path());
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("wmf.eps: WMF preview, 40 x 30 pixels, 24 bits per pixel"), std::string::npos) << info.out;
    const CommandResult converted = run(epsfilter("convert wmf.eps wmf.ppm"), dir.path());
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    const Pixels got = decodeRgb(dir.file("wmf.ppm"));
    ASSERT_EQ(got.width, page.width);
    ASSERT_EQ(got.height, page.height);

    auto colour = [&](const Pixels& p, int x, int y) {
        const size_t at = (static_cast<size_t>(y) * p.width + x) * 3;
        return std::array<int, 3>{p.bytes[at], p.bytes[at + 1], p.bytes[at + 2]};
    };
    int compared = 0;
    for (int y = 1; y + 1 < page.height; ++y)
        for (int x = 1; x + 1 < page.width; ++x) {
            const auto here = colour(page, x, y);
            if (colour(page, x - 1, y) != here || colour(page, x + 1, y) != here || colour(page, x, y - 1) != here ||
                colour(page, x, y + 1) != here)
                continue;  // on an edge
            ++compared;
            const auto seen = colour(got, x, y);
            for (int c = 0; c < 3; ++c)
                ASSERT_LE(std::abs(seen[c] - here[c]), 2) << "pixel (" << x << ", " << y << ") channel " << c;
        }
    EXPECT_GT(compared, 40 * 30 / 2);
}

}  // namespace
}  // namespace zreps::endtoend
