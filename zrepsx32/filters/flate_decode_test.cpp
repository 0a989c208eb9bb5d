// FlateDecode and its predictors against data made by zlib and by encoders
// written here; corrupt and truncated streams; a decompression bomb.
#include "zrepsx32/filters/filter_test_support.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

namespace zreps::wide::testing {
namespace {

// compressBound gives the largest size the stream can take, so compress2 cannot run out of room;
// it then sets size to the length it really wrote, and the buffer is cut to that. The result is a
// whole zlib stream: two header bytes, deflate data, and the Adler-32 in the last four bytes,
// which the corrupt cases below rely on when they change single bytes.
Bytes deflateBytes(const Bytes& data, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// Rows of pseudo-random samples with some smooth stretches.
Bytes sampleImage(size_t rowBytes, size_t rows, uint32_t seed) {
    Bytes data(rowBytes * rows);
    uint32_t state = seed;
    for (size_t i = 0; i < data.size(); ++i) {
        // A linear congruential step; unsigned arithmetic wraps, so the same seed gives the same
        // image on each run. The sample is taken from the top byte because the low bits of such a
        // generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        // Rows 0, 3, 6 and so on are a ramp that climbs by 3 a byte and wraps at 256; the other
        // rows are noise. Predictors thus meet both small, regular differences and ones that wrap.
        data[i] = (i / rowBytes) % 3 == 0 ? static_cast<uint8_t>(i * 3) : static_cast<uint8_t>(state >> 24);
    }
    return data;
}

// TIFF predictor 2: each sample minus the previous one of its component.
Bytes tiffPredict(const Bytes& data, int colors, int bits, int columns) {
    // Rows are padded to whole bytes: 29 one-bit samples give (29 + 7) / 8 = 4 bytes. The data
    // must be a whole number of such rows, since the loop below handles a full row each time.
    size_t rowBytes = (static_cast<size_t>(colors) * bits * columns + 7) / 8;
    // Starting from a copy keeps what the loop does not write: the first pixel of each row, which
    // has no left neighbour, and the padding bits.
    Bytes out = data;
    const uint32_t mask = bits == 16 ? 0xFFFF : (1u << bits) - 1;
    for (size_t row = 0; row * rowBytes < data.size(); ++row) {
        const uint8_t* in = data.data() + row * rowBytes;
        uint8_t* o = out.data() + row * rowBytes;
        // Samples are packed from the high bit down. With 2 bits, sample 5 starts at bit 10, which
        // is byte 1 shifted right by 8 - 2 - 2 = 4. Samples of 16 bits are stored high byte first.
        auto get = [&](const uint8_t* p, size_t index) -> uint32_t {
            if (bits == 16) return static_cast<uint32_t>(p[index * 2] << 8 | p[index * 2 + 1]);
            size_t bit = index * bits;
            return (p[bit / 8] >> (8 - bits - bit % 8)) & mask;
        };
        auto put = [&](uint8_t* p, size_t index, uint32_t value) {
            if (bits == 16) {
                p[index * 2] = static_cast<uint8_t>(value >> 8);
                p[index * 2 + 1] = static_cast<uint8_t>(value);
                return;
            }
            size_t bit = index * bits;
            int shift = static_cast<int>(8 - bits - bit % 8);
            // Clears the sample's own bits before setting them, so neighbours in the same byte
            // survive. The value must already be masked to the sample's width.
            p[bit / 8] = static_cast<uint8_t>((p[bit / 8] & ~(mask << shift)) | (value << shift));
        };
        // Differences come from the untouched input, not from the output being written, so each
        // one is against the true previous sample. They wrap at the sample's width: with 8 bits, 4
        // after 250 is stored as (4 - 250) & 0xFF = 10, and 250 + 10 wraps back to 4.
        for (size_t s = colors; s < static_cast<size_t>(colors) * columns; ++s) put(o, s, (get(in, s) - get(in, s - colors)) & mask);
    }
    return out;
}

// Picks whichever of left (a), up (b) and upper left (c) lies nearest to a + b - c. For 10, 20, 12
// the estimate is 18, the distances are 8, 2 and 6, and the answer is 20. Ties go to a, then b; a
// decoder with another tie order would rebuild different bytes.
int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// PNG filters: row r uses type types[r % types.size()].
Bytes pngPredict(const Bytes& data, size_t rowBytes, size_t bytesPerPixel, const std::vector<int>& types) {
    Bytes out;
    // The row above the first one counts as zeros, so Up leaves the first row as it is and Average
    // halves only the left byte.
    Bytes previous(rowBytes, 0);
    for (size_t row = 0; row * rowBytes < data.size(); ++row) {
        const uint8_t* cur = data.data() + row * rowBytes;
        // Each output row is one byte longer than the input row: the type comes first and tells
        // the decoder how to undo that row.
        int type = types[row % types.size()];
        out.push_back(static_cast<uint8_t>(type));
        for (size_t x = 0; x < rowBytes; ++x) {
            int left = x >= bytesPerPixel ? cur[x - bytesPerPixel] : 0;
            int up = previous[x];
            int upLeft = x >= bytesPerPixel ? previous[x - bytesPerPixel] : 0;
            // Average adds in int, so a sum up to 510 keeps its ninth bit before halving. The
            // prediction is taken from original bytes, and the difference wraps at 256 when
            // stored.
            int predicted = type == 0 ? 0 : type == 1 ? left : type == 2 ? up : type == 3 ? (left + up) / 2 : paeth(left, up, upLeft);
            out.push_back(static_cast<uint8_t>(cur[x] - predicted));
        }
        // Keeps the original row, not the filtered one, because the decoder predicts from rows it
        // has already restored.
        previous.assign(cur, cur + rowBytes);
    }
    return out;
}

// One image shape and the way to encode it. pngTypes is used only for the PNG predictors, where it
// must not be empty because the row number is taken modulo its size.
struct PredictorCase {
    const char* name;
    int predictor;
    int colors;
    int bits;
    int columns;
    std::vector<int> pngTypes;
};

class PredictorTest : public ::testing::TestWithParam<PredictorCase> {};

// Encodes an image, deflates it, appends foreign bytes and expects the filter to return the image
// and leave those bytes upstream, whatever the sizes of the reads on either side.
TEST_P(PredictorTest, UndoesWhatTheEncoderDid) {
    const PredictorCase& c = GetParam();
    size_t rowBytes = (static_cast<size_t>(c.colors) * c.bits * c.columns + 7) / 8;
    // PNG's distance to the left neighbour is in bytes and at least one: 4-bit gray gives 4 / 8 =
    // 0, raised to 1, while 16-bit RGB gives 6.
    size_t bytesPerPixel = std::max<size_t>(1, static_cast<size_t>(c.colors) * c.bits / 8);
    Bytes image = sampleImage(rowBytes, 23, static_cast<uint32_t>(c.columns * 7 + c.bits));
    if (c.predictor == 2 && (c.colors * c.bits * c.columns) % 8 != 0) {
        // Padding bits at the end of each row stay as they are: make them zero.
        for (size_t row = 0; row < 23; ++row) {
            // For 29 one-bit samples in 4 bytes there are 32 - 29 = 3 padding bits, and the mask's
            // low byte is 0xF8. PNG rows need no such step, since their filters work on whole
            // bytes, padding included.
            int padding = static_cast<int>(rowBytes * 8 - static_cast<size_t>(c.colors) * c.bits * c.columns);
            image[row * rowBytes + rowBytes - 1] &= static_cast<uint8_t>(0xFF << padding);
        }
    }
    Bytes predicted = c.predictor == 2 ? tiffPredict(image, c.colors, c.bits, c.columns) : pngPredict(image, rowBytes, bytesPerPixel, c.pngTypes);
    Bytes trailer = bytesOf(" def");
    Bytes stream = deflateBytes(predicted);
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    FilterParameters parameters;
    parameters.predictor = c.predictor;
    parameters.colors = c.colors;
    parameters.bitsPerComponent = c.bits;
    parameters.columns = c.columns;
    // One byte at a time splits the zlib header and the checksum across upstream reads; 1 << 20
    // can hand over the trailer together with the stream, so it has to be given back.
    for (int32_t chunk : {1, 100, 1 << 20}) {
        for (int32_t readSize : {3, 65536}) {
            MemorySource source(stream, chunk);
            Drained result = decodeWith(FilterKind::Flate, parameters, source, readSize);
            EXPECT_EQ(result.code, 0);
            EXPECT_EQ(result.bytes, image) << "chunk " << chunk << " read " << readSize;
            EXPECT_EQ(source.rest(), trailer);
        }
    }
}

// Several widths end a row inside a byte, such as 29 and 45 one-bit samples, and png_wide_row has
// rows of 27000 bytes. The type lists with several entries change the filter from row to row. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PredictorTest,
                         ::testing::Values(PredictorCase{"tiff_gray8", 2, 1, 8, 37, {}}, PredictorCase{"tiff_rgb8", 2, 3, 8, 20, {}},
                                           PredictorCase{"tiff_cmyk16", 2, 4, 16, 9, {}}, PredictorCase{"tiff_gray16", 2, 1, 16, 11, {}},
                                           PredictorCase{"tiff_gray1", 2, 1, 1, 29, {}}, PredictorCase{"tiff_rgb2", 2, 3, 2, 7, {}},
                                           PredictorCase{"tiff_gray4", 2, 1, 4, 13, {}},
                                           PredictorCase{"png_none", 10, 1, 8, 40, {0}}, PredictorCase{"png_sub", 11, 3, 8, 20, {1}},
                                           PredictorCase{"png_up", 12, 1, 8, 33, {2}}, PredictorCase{"png_average", 13, 3, 8, 17, {3}},
                                           PredictorCase{"png_paeth", 14, 4, 8, 15, {4}},
                                           PredictorCase{"png_mixed_rgb", 15, 3, 8, 31, {0, 1, 2, 3, 4, 4, 3}},
                                           PredictorCase{"png_mixed_rgb16", 15, 3, 16, 9, {4, 3, 2, 1, 0}},
                                           PredictorCase{"png_mixed_gray1", 15, 1, 1, 45, {1, 4, 3, 2}},
                                           PredictorCase{"png_mixed_gray4", 15, 1, 4, 9, {3, 4, 1}},
                                           PredictorCase{"png_wide_row", 15, 3, 8, 9000, {4, 1, 2, 3}}),
                         [](const ::testing::TestParamInfo<PredictorCase>& info) { return std::string(info.param.name); });

// Each round is a full set of the 256 byte values in another order, as XOR with a constant only
// permutes them. The 40 rounds make 10240 bytes, more than one read of 1000 can return.
Bytes everyByteRepeated() {
    Bytes data;
    for (int round = 0; round < 40; ++round)
        for (int value = 0; value < 256; ++value) data.push_back(static_cast<uint8_t>(value ^ round));
    return data;
}

struct FlateCase {
    const char* name;
    Bytes stream;
    FilterParameters parameters;
    Bytes decoded;  // checked as a prefix when code != 0
    int32_t code;
};

// Sets only the predictor and the columns; the rest keeps the defaults of FilterParameters.
FilterParameters pngParameters(int columns) {
    FilterParameters parameters;
    parameters.predictor = 15;
    parameters.columns = columns;
    return parameters;
}

std::vector<FlateCase> flateCases() {
    Bytes text = bytesOf("a line of PostScript text, repeated; a line of PostScript text, repeated.");
    Bytes badChecksum = deflateBytes(everyByteRepeated());
    // Changes only the stored Adler-32, so the deflate data itself still inflates and the mismatch
    // shows at the very end.
    badChecksum.back() ^= 1;
    Bytes badBlock = deflateBytes(text);
    // Byte 2 is the first after the zlib header. Its lowest bit marks the last block and the next
    // two hold the block type, so setting both gives type 3.
    badBlock[2] |= 0x06;  // block type 3 does not exist
    // The window, dictionary and method headers are multiples of 31 (0x881c is 31 * 1124), so each
    // passes the check bits and is refused for its own fault; 0x789d leaves a remainder of 1. In
    // bad_png_type the first row is Sub, 10 then 10 + 20 = 30, and the second claims type 5, past
    // PNG's last type, 4.
    return {
        {"every_byte", deflateBytes(everyByteRepeated()), {}, everyByteRepeated(), 0},
        {"stored_blocks", deflateBytes(everyByteRepeated(), 0), {}, everyByteRepeated(), 0},
        {"text", deflateBytes(text, 9), {}, text, 0},
        {"empty", deflateBytes({}), {}, {}, 0},
        {"bad_header", Bytes{0x78, 0x9d, 0x01, 0x02}, {}, {}, FLT_ERR_FORMAT},
        // A window above 32 KiB, a preset dictionary, a method other than deflate.
        {"window_too_large", Bytes{0x88, 0x1c, 0x03, 0x00}, {}, {}, FLT_ERR_FORMAT},
        {"preset_dictionary", Bytes{0x78, 0x3f, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}, {}, {}, FLT_ERR_FORMAT},
        {"not_deflate", Bytes{0x79, 0x18, 0x03, 0x00}, {}, {}, FLT_ERR_FORMAT},
        {"bad_checksum", badChecksum, {}, everyByteRepeated(), FLT_ERR_FORMAT},
        {"bad_block_type", badBlock, {}, {}, FLT_ERR_FORMAT},
        {"bad_png_type", deflateBytes(Bytes{1, 10, 20, 5, 1, 2}), pngParameters(2), Bytes{10, 30}, FLT_ERR_FORMAT},
    };
}

class FlateTest : public ::testing::TestWithParam<FlateCase> {};

TEST_P(FlateTest, DecodesOrReportsTheFault) {
    const FlateCase& c = GetParam();
    Bytes trailer = bytesOf("\n%%EOF\n");
    Bytes input = c.stream;
    input.insert(input.end(), trailer.begin(), trailer.end());
    for (int32_t chunk : {1, 7, 1 << 20}) {
        MemorySource source(input, chunk);
        Drained result = decodeWith(FilterKind::Flate, c.parameters, source, 1000);
        // drain replaces the code with 12345 if a second read after the end disagrees, so this
        // also checks that an end or an error is repeated.
        EXPECT_EQ(result.code, c.code) << "chunk " << chunk;
        if (c.code == 0) {
            EXPECT_EQ(result.bytes, c.decoded);
            EXPECT_EQ(source.rest(), trailer) << "chunk " << chunk;
        } else {
            // The size comes first because std::equal takes only the start of the second range and
            // would run past its end if the filter returned too much.
            ASSERT_LE(result.bytes.size(), c.decoded.size());
            EXPECT_TRUE(std::equal(result.bytes.begin(), result.bytes.end(), c.decoded.begin()));
        }
    }
}

// Cutting a good stream anywhere, even to nothing or inside the checksum, counts as an ordinary
// end with code 0. The bytes must still be a prefix of the true data.
TEST_P(FlateTest, TruncatedAtEveryPositionEndsWithAPrefix) {
    const FlateCase& c = GetParam();
    if (c.code != 0) return;
    for (size_t cut = 0; cut < c.stream.size(); ++cut) {
        MemorySource source(Bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut)), 64);
        Drained result = decodeWith(FilterKind::Flate, c.parameters, source);
        ASSERT_EQ(result.code, 0) << "cut " << cut;
        ASSERT_LE(result.bytes.size(), c.decoded.size()) << "cut " << cut;
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.end(), c.decoded.begin())) << "cut " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FlateTest, ::testing::ValuesIn(flateCases()),
                         [](const ::testing::TestParamInfo<FlateCase>& info) { return std::string(info.param.name); });

// Streams far longer than the filter's windows, at every level zlib has, read
// through upstream blocks and reads of several sizes: the inflater's history
// reaches back across the filter's output windows, and its reading ahead at
// the end gives back exactly the bytes after the stream.
TEST(FlateLongStreams, DecodeWholeAndLeaveTheRestUpstream) {
    // 300000 bytes of image and about 68000 of text, well beyond deflate's 32 KiB window.
    Bytes data = sampleImage(3000, 100, 11);
    Bytes text = bytesOf("a line of PostScript text, repeated; ");
    // Drops 0 to 6 characters from the end of each copy, so the distance back to the previous copy
    // keeps changing.
    for (int i = 0; i < 2000; ++i) data.insert(data.end(), text.begin(), text.end() - (i % 7));
    const Bytes trailer = bytesOf("\n%%EOF\n");
    for (int level : {0, 1, 6, 9}) {
        Bytes input = deflateBytes(data, level);
        input.insert(input.end(), trailer.begin(), trailer.end());
        for (int32_t chunk : {3, 5000, 1 << 20}) {
            for (int32_t readSize : {1000, 100000}) {
                MemorySource source(input, chunk);
                Drained result = decodeWith(FilterKind::Flate, FilterParameters{}, source, readSize);
                ASSERT_EQ(result.code, 0) << "level " << level << " chunk " << chunk << " read " << readSize;
                ASSERT_TRUE(result.bytes == data) << "level " << level << " chunk " << chunk << " read " << readSize;
                ASSERT_EQ(source.rest(), trailer) << "level " << level << " chunk " << chunk << " read " << readSize;
            }
        }
    }
}

TEST(FlateParameters, RefusesWhatNoPredictorMeans) {
    struct Bad {
        int predictor, colors, bits, columns;
    };
    // Predictors 3 and 16, 0 and 33 colors, 3 bits and 0 columns, each with the other fields
    // valid. The stream is good as well, so the error can only come from the parameters.
    for (Bad bad : {Bad{3, 1, 8, 1}, Bad{16, 1, 8, 1}, Bad{11, 0, 8, 1}, Bad{11, 33, 8, 1}, Bad{2, 1, 3, 1}, Bad{12, 1, 8, 0}}) {
        FilterParameters parameters;
        parameters.predictor = bad.predictor;
        parameters.colors = bad.colors;
        parameters.bitsPerComponent = bad.bits;
        parameters.columns = bad.columns;
        EXPECT_EQ(checkFilterParameters(FilterKind::Flate, parameters), FLT_ERR_FORMAT) << bad.predictor;
        MemorySource source(deflateBytes(bytesOf("x")));
        EXPECT_EQ(decodeWith(FilterKind::Flate, parameters, source).code, FLT_ERR_FORMAT);
    }
}

// A row as wide as a header may claim costs memory only as its bytes arrive.
TEST(FlateParameters, AHugeClaimedRowTakesMemoryOnlyAsDataArrives) {
    FilterParameters parameters = pngParameters(1 << 30);
    parameters.wholeImageLimit = 0x7FFFFFFF;
    zrTestReset();
    int32_t before = zrTestPeakAllocatedBytes();
    // The 2 is the PNG type Up; over a first row that adds zero, so 1, 2, 3 come out unchanged.
    // The row breaks off far short of its claimed 1 << 30 columns, yet its bytes are delivered and
    // the code is 0.
    MemorySource source(deflateBytes(Bytes{2, 1, 2, 3}));
    Drained result = decodeWith(FilterKind::Flate, parameters, source);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.bytes, (Bytes{1, 2, 3}));
    EXPECT_LT(zrTestPeakAllocatedBytes() - before, 1 << 20);
}

// Flate on Flate: a few kilobytes that inflate to a gigabyte pass through in
// the filters' fixed windows.
TEST(FlateBomb, AGigabyteFromAFewKilobytesInBoundedMemory) {
    const uint64_t total = 1ull << 30;
    Bytes inner;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 1), Z_OK);
        Bytes zeros(1 << 20, 0);
        Bytes out(1 << 16);
        // Runs once more than there are megabytes: 1024 passes feed zeros, and the pass at done ==
        // total has no input and only finishes the stream.
        for (uint64_t done = 0; done <= total; done += zeros.size()) {
            bool last = done == total;
            z.next_in = zeros.data();
            z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
            // A full output buffer may mean deflate holds more, so it is called again until it
            // leaves room. Only compressed bytes are kept, never the gigabyte itself.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                inner.insert(inner.end(), out.data(), out.data() + (out.size() - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    // Deflate shrinks by at most about 1032 to 1, so one layer still takes about a megabyte or
    // more. That layer is itself very repetitive, and a second pass brings it under 16000 bytes.
    Bytes outer = deflateBytes(inner, 9);
    EXPECT_LT(outer.size(), 16000u);
    zrTestReset();
    int32_t liveBefore = zrTestLiveAllocations();
    MemorySource source(outer);
    ByteSource* first = openDecodeFilter(FilterKind::Flate, FilterParameters{}, source);
    ASSERT_NE(first, nullptr);
    ByteSource* second = openDecodeFilter(FilterKind::Flate, FilterParameters{}, *first);
    ASSERT_NE(second, nullptr);
    Bytes buffer(1 << 16);
    uint64_t decoded = 0;
    bool allZero = true;
    // zlib takes its window at the first inflate; after that, nothing more.
    int32_t peakOpen = 0;
    int32_t callsOpen = 0;
    // This first is the loop's flag and hides the filter of the same name until the loop ends.
    for (bool first = true;; first = false) {
        int32_t count = second->read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (count <= 0) {
            EXPECT_EQ(count, 0);
            break;
        }
        // Looks at every 4093rd byte, 17 of them in a full buffer of 65536; the exact length is
        // checked by the total after the loop.
        for (int32_t i = 0; i < count; i += 4093) allZero = allZero && buffer[static_cast<size_t>(i)] == 0;
        decoded += static_cast<uint64_t>(count);
        if (first) {
            peakOpen = zrTestPeakAllocatedBytes();
            callsOpen = zrTestAllocationCalls();
        }
    }
    EXPECT_EQ(decoded, total);
    EXPECT_TRUE(allZero);
    EXPECT_EQ(zrTestAllocationCalls(), callsOpen) << "nothing is allocated while data flows";
    EXPECT_EQ(zrTestPeakAllocatedBytes(), peakOpen);
    EXPECT_LT(peakOpen, 1 << 20);
    // The downstream filter is closed first, because it reads from the other one and must not
    // outlive it.
    closeDecodeFilter(second);
    closeDecodeFilter(first);
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
}

}  // namespace
}  // namespace zreps::wide::testing

namespace zreps::wide::testing {
namespace {

// Each 4 bytes become one number, high byte first, written as 5 digits in base 85. A short last
// group of n bytes is filled with zeros and keeps n + 1 digits: a lone 0x0A has leading digits 3
// and 18 and is written as "$3". A zero group is spelled "!!!!!", without the "z" short form.
std::string ascii85Of(const Bytes& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        size_t n = std::min<size_t>(4, bytes.size() - i);
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) value = value << 8 | (k < n ? bytes[i + k] : 0);
        char group[5];
        // The remainders come out lowest digit first, so the group is filled from its end.
        for (int k = 4; k >= 0; --k) {
            group[k] = static_cast<char>('!' + value % 85);
            value /= 85;
        }
        text.append(group, n + 1);
    }
    return text + "~>";
}

// cairo's shape: `currentfile /ASCII85Decode filter /FlateDecode filter`. At
// the zlib stream's end the Flate filter gives its tail back to the ASCII85
// filter, which then ends at "~>" and leaves the file right after it.
TEST(FilterChain, FlateOverAscii85LeavesEachUpstreamAfterItsOwnEnd) {
    Bytes image = sampleImage(64, 40, 3);
    Bytes stream = deflateBytes(image);
    stream.push_back('\n');  // a byte after the zlib stream, inside the ASCII85 data
    // Reads of 9 characters do not line up with the groups of 5, so groups are split across
    // upstream reads.
    MemorySource file(bytesOf(ascii85Of(stream) + "\nQ showpage\n"), 9);
    ByteSource* ascii85 = openDecodeFilter(FilterKind::ASCII85, FilterParameters{}, file);
    ASSERT_NE(ascii85, nullptr);
    ByteSource* flate = openDecodeFilter(FilterKind::Flate, FilterParameters{}, *ascii85);
    ASSERT_NE(flate, nullptr);
    Drained pixels = drain(*flate, 500);
    EXPECT_EQ(pixels.code, 0);
    EXPECT_EQ(pixels.bytes, image);
    closeDecodeFilter(flate);
    // Only the extra newline is left here. Reading it and then a clean end shows that the ASCII85
    // filter took back the bytes the Flate filter had read too far, and still finds its own "~>".
    Drained rest = drain(*ascii85);
    EXPECT_EQ(rest.code, 0);
    EXPECT_EQ(rest.bytes, bytesOf("\n"));
    closeDecodeFilter(ascii85);
    EXPECT_EQ(file.rest(), bytesOf("\nQ showpage\n"));
}

}  // namespace
}  // namespace zreps::wide::testing
