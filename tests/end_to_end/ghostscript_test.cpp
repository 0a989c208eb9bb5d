// Ghostscript as the judge of the EPS files that fltSave writes: rendered at
// 57.6 dpi (one device pixel per image pixel, as the file places 1.25 points
// per pixel), each file shows the grey levels of the image it was made from.
// The placed size in points is truncated to whole points, so only sides that
// are multiples of 4 pixels land on whole device pixels; the images here have
// such sides.
#include "host/epsfilter/image_files.h"
#include "host/testing/test_host.h"
#include "tests/end_to_end/end_to_end_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

namespace zreps::endtoend {
namespace {

using testing::TempDir;

// A TIFF whose rows are stored bottom first (orientation bottom-left), which
// the host hands to fltSave as a bitmap with viewPerspective 2.
void writeBottomUpTiff(const std::string& path, const testing::GreyImage& stored) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(stored.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(stored.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<uint8_t> row(static_cast<size_t>(stored.width));
    for (int32_t y = 0; y < stored.height; ++y) {
        std::copy_n(stored.pixels.begin() + static_cast<ptrdiff_t>(y) * stored.width, stored.width, row.begin());
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    TIFFClose(tiff);
}

class GhostscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        gs_ = findTool("gs");
        if (gs_.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed";
    }

    // Converts `source` to EPS with epsfilter and renders it with Ghostscript.
    Pixels saveAndRender(const TempDir& dir, const std::string& source) {
        const CommandResult saved =
            run(quote(epsfilterPath()) + " --writer filter convert " + quote(source) + " saved.eps", dir.path());
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        const CommandResult rendered =
            run(quote(gs_) + " -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r57.6 -sDEVICE=pnggray "
                             "-sOutputFile=rendered.png saved.eps",
                dir.path());
        EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
        return decodeGrey(dir.file("rendered.png"));
    }

    std::string gs_;
};

TEST_F(GhostscriptTest, RendersEverySavedImageToItsGreyLevels) {
    TempDir dir;
    const std::string magick = findImageMagick();
    const std::string pnmtopng = findTool("pnmtopng");

    // Sources of every layout the host converts, each made by a tool that
    // is not the host (except the plain grey and colour PNGs).
    struct Source {
        const char* name;
        std::string file;
        std::string command;  // run in the folder to make `file`; empty: made below
    };
    const testing::GreyImage grey = testing::makeGreyImage(36, 12, 9);
    epsfilter::HostImage greyImage;
    greyImage.width = grey.width;
    greyImage.height = grey.height;
    greyImage.pixels = grey.pixels;
    std::string why;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("grey.png"), epsfilter::FileKind::Png, greyImage, why)) << why;
    epsfilter::HostImage colour;
    colour.model = epsfilter::ColourModel::Rgb;
    colour.width = 24;
    colour.height = 8;
    const testing::GreyImage noise = testing::makeGreyImage(24 * 3, 8, 4);
    colour.pixels = noise.pixels;
    ASSERT_TRUE(epsfilter::writeImageFile(dir.file("colour.png"), epsfilter::FileKind::Png, colour, why)) << why;
    // Netpbm plain files, written here by hand: 4-bit levels and one bit.
    std::string levels = "P2\n16 4\n15\n";
    for (int i = 0; i < 64; ++i) levels += std::to_string((i * 7) % 16) + (i % 16 == 15 ? "\n" : " ");
    testing::writeFile(dir.file("levels.pgm"), levels);
    testing::writeFile(dir.file("bits.pbm"), "P1\n8 4\n10100111\n01011000\n11110000\n00001111\n");
    writeBottomUpTiff(dir.file("bottomup.tif"), grey);

    std::vector<Source> sources = {
        {"8-bit grey PNG", "grey.png", ""},
        {"RGB PNG", "colour.png", ""},
        {"4-bit grey Netpbm", "levels.pgm", ""},
        {"1-bit Netpbm", "bits.pbm", ""},
        {"bottom-up TIFF", "bottomup.tif", ""},
    };
    if (!pnmtopng.empty()) sources.push_back({"4-bit grey PNG", "levels.png", quote(pnmtopng) + " levels.pgm > levels.png"});
    if (!magick.empty()) {
        sources.push_back({"8-bit palette PNG", "palette.png", quote(magick) + " colour.png -colors 12 PNG8:palette.png"});
        sources.push_back({"16-bit grey PNG", "deep.png", quote(magick) + " grey.png -depth 16 deep.png"});
        sources.push_back({"RGBA PNG", "alpha.png", quote(magick) + " colour.png -alpha set -channel A -evaluate set 50% +channel PNG32:alpha.png"});
        sources.push_back({"16-bit RGB TIFF", "deep.tif", quote(magick) + " colour.png -depth 16 -compress lzw deep.tif"});
        sources.push_back({"palette TIFF", "palette.tif", quote(magick) + " colour.png -colors 5 -type Palette palette.tif"});
    }
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        if (!source.command.empty()) {
            const CommandResult made = run(source.command, dir.path());
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
        const Pixels want = decodeGrey(dir.file(source.file));
        EXPECT_EQ(firstDifference(want, saveAndRender(dir, dir.file(source.file))), "");
    }
}

// The bottom-up source really is shown the right way up: its last stored row
// is the top of the rendering.
TEST_F(GhostscriptTest, BottomUpRowsAreWrittenTopFirst) {
    TempDir dir;
    testing::GreyImage stored;
    stored.width = 4;
    stored.height = 4;
    stored.pixels.assign(16, 0);
    std::fill(stored.pixels.begin() + 12, stored.pixels.end(), 255);  // the last stored row, white, is the top
    writeBottomUpTiff(dir.file("flip.tif"), stored);
    const Pixels rendered = saveAndRender(dir, dir.file("flip.tif"));
    Pixels want;
    want.width = 4;
    want.height = 4;
    want.bytes.assign(16, 0);
    std::fill(want.bytes.begin(), want.bytes.begin() + 4, 255);
    EXPECT_EQ(firstDifference(want, rendered), "");
}

}  // namespace
}  // namespace zreps::endtoend
