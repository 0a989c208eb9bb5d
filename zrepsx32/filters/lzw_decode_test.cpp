// LZWDecode against data encoded here (both EarlyChange values, a full table
// with and without Clear) and against strips libtiff's tiffcp wrote.
#include "zrepsx32/filters/filter_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace zreps::wide::testing {
namespace {

// Packs codes most significant bit first, the order in which decodeRaw shifts them out of
// bitBuffer_.
class BitWriter {
public:
    void put(uint32_t code, int width) {
        for (int bit = width - 1; bit >= 0; --bit) {
            // The cast drops the bits of the byte already pushed, so current_ needs no reset after
            // eight bits.
            current_ = static_cast<uint8_t>(current_ << 1 | ((code >> bit) & 1));
            if (++count_ == 8) {
                bytes.push_back(current_);
                count_ = 0;
            }
        }
    }
    // Fills the last byte with zero bits on the right. Three 9-bit codes make 27 bits, so the
    // fourth byte holds 3 code bits and is shifted left by 5. Without this call those last bits
    // never reach bytes.
    void finish() {
        if (count_ > 0) bytes.push_back(static_cast<uint8_t>(current_ << (8 - count_)));
        count_ = 0;
    }
    Bytes bytes;

private:
    uint8_t current_ = 0;
    int count_ = 0;
};

// Must keep the same thresholds as the decoder's width_, or the two lose step at the first change
// of width.
int widthFor(int reach) { return reach < 512 ? 9 : reach < 1024 ? 10 : reach < 2048 ? 11 : 12; }

// An LZW encoder: codes as wide as the decoder expects them, Clear first and
// whenever the table fills (unless told to keep the full table).
Bytes lzwEncode(const Bytes& data, int earlyChange, bool clearWhenFull = true) {
    BitWriter out;
    std::map<std::pair<int, int>, int> table;
    int next = 258;
    // The decoder adds an entry only when it reads the following code, so it runs one entry behind
    // next; hence the - 1. With earlyChange 1 the first 10-bit code goes out at next == 512, with
    // 0 at next == 513.
    auto width = [&] { return widthFor(next - 1 + earlyChange); };
    out.put(256, 9);
    int current = -1;
    for (uint8_t byte : data) {
        // -1 means no string is held yet, which is so only before the first byte.
        if (current < 0) {
            current = byte;
            continue;
        }
        auto found = table.find({current, byte});
        if (found != table.end()) {
            current = found->second;
            continue;
        }
        out.put(static_cast<uint32_t>(current), width());
        if (next < 4096) table[{current, byte}] = next++;
        // Clear itself still goes out at the old 12 bits, and next is reset only after that. The
        // string that follows starts from a single byte, as it must: the decoder refuses a code
        // above 255 straight after Clear.
        if (next == 4096 && clearWhenFull) {
            out.put(256, width());
            table.clear();
            next = 258;
        }
        current = byte;
    }
    if (current >= 0) {
        out.put(static_cast<uint32_t>(current), width());
        // Reading the last data code makes the decoder add one more entry, so EOD's width has to
        // count it too, although nothing goes into table here.
        if (next < 4096) ++next;
    }
    out.put(257, width());
    out.finish();
    return out.bytes;
}

// Each 1000 bytes are half a repeating ramp, which builds long strings, and half generated noise,
// which uses up table entries quickly. The fixed seed makes every call give the same bytes, so a
// case can call it once for the stream and again for the expected output.
Bytes varied(size_t size) {
    Bytes data(size);
    uint32_t state = 5;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = i % 1000 < 500 ? static_cast<uint8_t>(i % 251) : static_cast<uint8_t>(state >> 24);
    }
    return data;
}

struct LzwCase {
    // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes stream;
    int earlyChange;
    Bytes decoded;  // a prefix of the output when code != 0
    int32_t code;
};

std::vector<LzwCase> lzwCases() {
    // 256 different bytes add 255 entries, enough to cross from 9 to 10 bits: code 254 is 10 bits
    // wide with EarlyChange 1 but 9 with 0.
    Bytes every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<uint8_t>(i));
    // The nth code stands for n letters: 99 codes cover 4950 of them, and a 100th, 306, the last
    // 50.
    Bytes repeats(5000, 'a');  // KwKwK over and over
    BitWriter badFirst;
    badFirst.put(256, 9);
    badFirst.put(300, 9);
    badFirst.finish();
    BitWriter tooFar;
    tooFar.put(256, 9);
    tooFar.put('A', 9);
    tooFar.put('B', 9);
    tooFar.put(261, 9);  // only 258 and 259 could come next
    tooFar.finish();
    BitWriter noClear;  // data may start without Clear
    noClear.put('h', 9);
    noClear.put('i', 9);
    noClear.put(257, 9);
    noClear.finish();
    return {
        {"every_byte_early", lzwEncode(every, 1), 1, every, 0},
        {"every_byte_late", lzwEncode(every, 0), 0, every, 0},
        {"runs_early", lzwEncode(repeats, 1), 1, repeats, 0},
        {"varied_full_table_early", lzwEncode(varied(60000), 1), 1, varied(60000), 0},
        {"varied_full_table_late", lzwEncode(varied(60000), 0), 0, varied(60000), 0},
        {"full_table_kept_early", lzwEncode(varied(30000), 1, false), 1, varied(30000), 0},
        {"full_table_kept_late", lzwEncode(varied(30000), 0, false), 0, varied(30000), 0},
        {"empty", lzwEncode({}, 1), 1, {}, 0},
        {"no_leading_clear", noClear.bytes, 1, bytesOf("hi"), 0},
        {"first_code_not_a_byte", badFirst.bytes, 1, {}, FLT_ERR_FORMAT},
        {"code_beyond_the_table", tooFar.bytes, 1, bytesOf("AB"), FLT_ERR_FORMAT},
    };
}

class LzwTest : public ::testing::TestWithParam<LzwCase> {};

// The trailer shows that the decoder takes no whole byte beyond the one holding EOD's last bit.
TEST_P(LzwTest, DecodesAndLeavesTheRestUpstream) {
    const LzwCase& c = GetParam();
    Bytes trailer = bytesOf("\nshowpage");
    Bytes input = c.stream;
    input.insert(input.end(), trailer.begin(), trailer.end());
    FilterParameters parameters;
    parameters.earlyChange = c.earlyChange;
    for (int32_t chunk : {1, 5, 1 << 20}) {
        MemorySource source(input, chunk);
        Drained result = decodeWith(FilterKind::LZW, parameters, source, 777);
        EXPECT_EQ(result.code, c.code) << "chunk " << chunk;
        if (c.code == 0) {
            EXPECT_EQ(result.bytes, c.decoded) << "chunk " << chunk;
            EXPECT_EQ(source.rest(), trailer) << "chunk " << chunk;
        } else {
            // Strings decoded before the bad code must still be delivered along with the error.
            EXPECT_EQ(result.bytes, c.decoded) << "chunk " << chunk;
        }
    }
    // The other EarlyChange reads the same codes at the wrong widths.
    if (c.code == 0 && c.decoded.size() > 20000) {
        parameters.earlyChange = 1 - c.earlyChange;
        MemorySource source(input);
        EXPECT_NE(decodeWith(FilterKind::LZW, parameters, source).bytes, c.decoded);
    }
}

TEST_P(LzwTest, TruncatedAtEveryPositionEndsWithAPrefix) {
    const LzwCase& c = GetParam();
    // The loop decodes once per byte of the stream, so its cost grows with the square of the
    // length.
    if (c.code != 0 || c.stream.size() > 3000) return;
    FilterParameters parameters;
    parameters.earlyChange = c.earlyChange;
    for (size_t cut = 0; cut < c.stream.size(); ++cut) {
        MemorySource source(Bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut)), 3);
        Drained result = decodeWith(FilterKind::LZW, parameters, source);
        ASSERT_EQ(result.code, 0) << "cut " << cut;
        // Must come before std::equal, which reads as many bytes of c.decoded as the result has.
        ASSERT_LE(result.bytes.size(), c.decoded.size());
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.end(), c.decoded.begin())) << "cut " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LzwTest, ::testing::ValuesIn(lzwCases()),
                         [](const ::testing::TestParamInfo<LzwCase>& info) { return std::string(info.param.name); });

// Strips written by tiffcp -c lzw (EarlyChange 1), two of them with libtiff's
// horizontal predictor, decoded with the predictor PostScript would name.
TEST(LzwFixtures, StripsFromTiffcpDecodeToTheirImages) {
    struct Fixture {
        const char* strip;
        const char* image;
        int predictor;
        int colors;
    };
    for (Fixture f : {Fixture{"gray_64x48.tiffcp.lzw", "gray_64x48.pgm", 1, 1}, Fixture{"gray_64x48_predictor2.tiffcp.lzw", "gray_64x48.pgm", 2, 1},
                      Fixture{"rgb_40x30_predictor2.tiffcp.lzw", "rgb_40x30.ppm", 2, 3}}) {
        Bytes strip = readFixture(f.strip);
        int width = 0;
        Bytes samples = netpbmSamples(readFixture(f.image), &width);
        // Without these checks an empty strip and an empty image would compare equal and pass.
        ASSERT_FALSE(strip.empty()) << f.strip;
        ASSERT_FALSE(samples.empty()) << f.image;
        FilterParameters parameters;
        parameters.predictor = f.predictor;
        parameters.colors = f.colors;
        parameters.columns = width;
        MemorySource source(strip, 100);
        Drained result = decodeWith(FilterKind::LZW, parameters, source);
        EXPECT_EQ(result.code, 0) << f.strip;
        EXPECT_EQ(result.bytes, samples) << f.strip;
        EXPECT_TRUE(source.rest().empty()) << f.strip;
    }
}

TEST(LzwParameters, RefusesAnEarlyChangeOtherThanZeroOrOne) {
    FilterParameters parameters;
    parameters.earlyChange = 2;
    EXPECT_EQ(checkFilterParameters(FilterKind::LZW, parameters), FLT_ERR_FORMAT);
    // Three letters never leave 9 bits, whatever earlyChange is, so the codes themselves give no
    // error; it has to come from the refused parameter.
    MemorySource source(lzwEncode(bytesOf("abc"), 1));
    EXPECT_EQ(decodeWith(FilterKind::LZW, parameters, source).code, FLT_ERR_FORMAT);
}

}  // namespace
}  // namespace zreps::wide::testing
