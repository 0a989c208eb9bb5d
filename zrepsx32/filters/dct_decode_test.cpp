// DCTDecode against JPEGs ImageMagick and Ghostscript wrote, compared within
// 2 levels with what libjpeg decodes from them (djpeg for grey and RGB,
// Ghostscript's own DCTDecode for CMYK); where the data ends; truncation;
// images larger than the limit.
#include "zrepsx32/filters/filter_test_support.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zreps::wide::testing {
namespace {

struct JpegCase {
    const char* name;
    const char* jpeg;
    const char* oracle;  // PGM/PPM from djpeg, or raw CMYK from Ghostscript
    size_t samples;
};

class DctTest : public ::testing::TestWithParam<JpegCase> {};

Bytes oracleSamples(const JpegCase& c) {
    Bytes file = readFixture(c.oracle);
    return file.size() == c.samples ? file : netpbmSamples(file);
}

size_t largestDifference(const Bytes& a, const Bytes& b) {
    size_t largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max<size_t>(largest, static_cast<size_t>(std::abs(a[i] - b[i])));
    return largest;
}

TEST_P(DctTest, DecodesWithinTwoLevelsOfLibjpegAndStopsAtTheEnd) {
    const JpegCase& c = GetParam();
    Bytes jpeg = readFixture(c.jpeg);
    Bytes expected = oracleSamples(c);
    ASSERT_FALSE(jpeg.empty()) << c.jpeg;
    ASSERT_EQ(expected.size(), c.samples) << c.oracle;
    Bytes trailer = bytesOf("\nEI Q\n");
    Bytes input = jpeg;
    input.insert(input.end(), trailer.begin(), trailer.end());
    for (int32_t chunk : {1, 100, 1 << 20}) {
        MemorySource source(input, chunk);
        Drained result = decodeWith(FilterKind::DCT, FilterParameters{}, source, 1000);
        EXPECT_EQ(result.code, 0) << "chunk " << chunk;
        ASSERT_EQ(result.bytes.size(), expected.size()) << "chunk " << chunk;
        EXPECT_LE(largestDifference(result.bytes, expected), 2u) << "chunk " << chunk;
        EXPECT_EQ(source.rest(), trailer) << "chunk " << chunk;
    }
}

// Cut anywhere, a JPEG gives its whole image (the missing part is the
// decoder's fill) or a format error, nothing else.
TEST_P(DctTest, TruncatedAtEveryPositionGivesAnImageOrAFormatError) {
    const JpegCase& c = GetParam();
    Bytes jpeg = readFixture(c.jpeg);
    for (size_t cut = 0; cut < jpeg.size(); cut += 1 + cut / 50) {
        MemorySource source(Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut)), 64);
        Drained result = decodeWith(FilterKind::DCT, FilterParameters{}, source);
        ASSERT_TRUE(result.code == 0 || result.code == FLT_ERR_FORMAT) << "cut " << cut << " code " << result.code;
        if (result.code == 0) {
            ASSERT_EQ(result.bytes.size(), c.samples) << "cut " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DctTest,
                         ::testing::Values(JpegCase{"gray", "gray_64x48.jpg", "gray_64x48.djpeg.pgm", 64 * 48},
                                           JpegCase{"rgb_subsampled", "rgb_40x30.jpg", "rgb_40x30.djpeg.ppm", 40 * 30 * 3},
                                           JpegCase{"rgb_444", "rgb_40x30.444.jpg", "rgb_40x30.444.djpeg.ppm", 40 * 30 * 3},
                                           JpegCase{"rgb_progressive", "rgb_40x30.progressive.jpg", "rgb_40x30.progressive.djpeg.ppm", 40 * 30 * 3},
                                           JpegCase{"cmyk_adobe", "cmyk_40x30.jpg", "cmyk_40x30.gs.cmyk", 40 * 30 * 4},
                                           JpegCase{"ycck_adobe", "cmyk_40x30.ycck.jpg", "cmyk_40x30.ycck.gs.cmyk", 40 * 30 * 4}),
                         [](const ::testing::TestParamInfo<JpegCase>& info) { return std::string(info.param.name); });

// An APP segment may carry a thumbnail with its own EOI; the data ends at the
// image's.
TEST(DctEnd, AnEndMarkerInsideASegmentDoesNotEndTheData) {
    Bytes jpeg = readFixture("gray_64x48.jpg");
    ASSERT_GT(jpeg.size(), 2u);
    Bytes thumbnail = {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xD9, 0x00, 0x00};
    jpeg.insert(jpeg.begin() + 2, thumbnail.begin(), thumbnail.end());
    Bytes input = jpeg;
    input.push_back('%');
    MemorySource source(input, 3);
    Drained result = decodeWith(FilterKind::DCT, FilterParameters{}, source);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.bytes.size(), 64u * 48u);
    EXPECT_EQ(source.rest(), bytesOf("%"));
}

// ColorTransform 0 keeps the coded YCbCr; compare it with libjpeg's RGB taken
// back to YCbCr.
TEST(DctColorTransform, ZeroKeepsTheCodedComponents) {
    Bytes expectedRgb = netpbmSamples(readFixture("rgb_40x30.444.djpeg.ppm"));
    FilterParameters parameters;
    parameters.colorTransform = 0;
    MemorySource source(readFixture("rgb_40x30.444.jpg"));
    Drained result = decodeWith(FilterKind::DCT, parameters, source);
    EXPECT_EQ(result.code, 0);
    ASSERT_EQ(result.bytes.size(), expectedRgb.size());
    int largest = 0;
    for (size_t i = 0; i + 2 < expectedRgb.size(); i += 3) {
        double r = expectedRgb[i], g = expectedRgb[i + 1], b = expectedRgb[i + 2];
        double ycc[3] = {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b, 128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
        for (int k = 0; k < 3; ++k) largest = std::max(largest, std::abs(static_cast<int>(ycc[k] + 0.5) - result.bytes[i + static_cast<size_t>(k)]));
    }
    EXPECT_LE(largest, 3);
}

TEST(DctLimits, AnImageLargerThanTheLimitIsAMemoryError) {
    FilterParameters parameters;
    parameters.wholeImageLimit = 64 * 48 - 1;
    MemorySource source(readFixture("gray_64x48.jpg"));
    EXPECT_EQ(decodeWith(FilterKind::DCT, parameters, source).code, FLT_ERR_MEMORY);
}

// A frame header claiming 65535 x 65535 on a few hundred bytes of data is
// refused before anything is allocated for it.
TEST(DctLimits, AHugeClaimedFrameOnLittleDataTakesNoMemory) {
    Bytes jpeg = readFixture("gray_64x48.jpg");
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0xFF;
            jpeg[i + 6] = 0xFF;
            jpeg[i + 7] = 0xFF;
            jpeg[i + 8] = 0xFF;
            break;
        }
    }
    FilterParameters parameters;
    parameters.wholeImageLimit = 0x7FFFFFFF;
    zrTestReset();
    int32_t before = zrTestPeakAllocatedBytes();
    MemorySource source(jpeg);
    EXPECT_EQ(decodeWith(FilterKind::DCT, parameters, source).code, FLT_ERR_MEMORY);
    EXPECT_LT(zrTestPeakAllocatedBytes() - before, 2 << 20);
}

TEST(DctFormat, DataThatIsNoJpegIsAFormatError) {
    for (const char* text : {"not a jpeg", "\xFF\xD8\xFF\xD9", ""}) {
        MemorySource source(bytesOf(text));
        EXPECT_EQ(decodeWith(FilterKind::DCT, FilterParameters{}, source).code, FLT_ERR_FORMAT) << text;
    }
}

}  // namespace
}  // namespace zreps::wide::testing
