// Tests of the stages that end the data chain and of the compressors before
// them: each output is decoded again here by a plain reference decoder, and
// known encodings are checked byte for byte.
#include "zrepsx32/writer/compressors.h"
#include "zrepsx32/writer/data_encoders.h"
#include "zrepsx32/writer/output_file.h"
#include "zrepsx32/writer/png_predictor.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

using testing::KernelScope;
using testing::TempDir;

// Runs `fill` over an OutputFile on a real file and returns what reached it.
template <typename Fill>
std::string written(Fill fill) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    EXPECT_GE(handle, 0);
    // The buffer is declared before the OutputFile that is handed a pointer into it, so it is
    // destroyed after it.
    std::vector<uint8_t> buffer(64);  // small, so that the tests cross many flushes
    OutputFile out(handle, buffer.data(), static_cast<int32_t>(buffer.size()));
    fill(out);
    // The last bytes of a fill may still sit in the 64-byte buffer. They are flushed while the
    // handle is open, and the file is read back only after the close.
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(zrClose(handle), 0);
    return testing::readFile(path);
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// ASCII85 decoded by the rules of the PostScript filter: white space ignored,
// `z` for four zeros, a final group of n digits gives n - 1 bytes.
std::vector<uint8_t> decodeAscii85(const std::string& text) {
    std::vector<uint8_t> bytes;
    uint32_t digits[5];
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '~') break;
        if (c == ' ' || c == '\n') continue;
        // `z` stands for a whole group only between groups. Inside one it falls through and counts
        // as the digit 'z' - '!' = 89, so a misplaced `z` shows up as wrong data.
        if (c == 'z' && count == 0) {
            bytes.insert(bytes.end(), 4, 0);
            continue;
        }
        digits[count++] = static_cast<uint32_t>(c - '!');
        // Digits come most significant first in base 85, bytes most significant first in base 256.
        // "9jqo^" gives 24, 73, 80, 78, 61, which makes 1298230816 = 0x4D616E20, the bytes of "Man
        // ".
        if (count == 5) {
            uint32_t value = 0;
            for (uint32_t d : digits) value = value * 85 + d;
            for (int k = 3; k >= 0; --k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
            count = 0;
        }
    }
    if (count > 0) {
        // The encoder pads a short group with zero bytes and drops the low digits, which rounds
        // down, so the missing digits are taken as the highest, 84. "Bla" then gives 0x6973 in its
        // top two bytes, "is"; filled with 0 it would give 0x6972, "ir".
        for (int k = count; k < 5; ++k) digits[k] = 84;
        uint32_t value = 0;
        for (uint32_t d : digits) value = value * 85 + d;
        for (int k = 0; k < count - 1; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * (3 - k))));
    }
    return bytes;
}

TEST(Ascii85Encoder, KnownEncodings) {
    struct Case {
        // Inputs with zero bytes are built with an explicit length or count, as a string made from
        // a bare literal ends at its first zero byte.
        std::string input;
        std::string want;
    };
    // `z` is for a full group alone: four zeros shrink to it, while three zeros are a partial
    // group and take four digits, "!!!!". In the last case eight zeros give "zz" and the single
    // '.' left over, 0x2E000000 once padded, is cut to two digits, "/c".
    const Case cases[] = {
        {"", "~>\n"},
        {std::string(4, '\0'), "z~>\n"},
        {std::string(3, '\0'), "!!!!~>\n"},
        {"Man ", "9jqo^~>\n"},
        {"Man is", "9jqo^Bla~>\n"},
        {std::string("\xFF\xFF\xFF\xFF", 4), "s8W-!~>\n"},
        {std::string("\0\0\0\0\0\0\0\0.", 9), "zz/c~>\n"},
    };
    for (const Case& c : cases) {
        KernelScope kernel;
        const std::string text = written([&](OutputFile& out) {
            Ascii85Encoder encoder(out);
            encoder.put(reinterpret_cast<const uint8_t*>(c.input.data()), static_cast<int32_t>(c.input.size()));
            encoder.finish();
            EXPECT_EQ(encoder.status(), FLT_OK);
        });
        EXPECT_EQ(text, c.want) << c.input;
    }
}

TEST(Ascii85Encoder, LongDataKeepsItsLinesShortAndNoneStartsWithPercent) {
    KernelScope kernel;
    // Bytes whose groups encode to many '%' digits and to line-length multiples.
    std::vector<uint8_t> data;
    uint32_t state = 7;
    // 40000 bytes keep the insertions below inside the vector, since the furthest goes in at 2999
    // * 11 = 32989.
    for (int i = 0; i < 40000; ++i) {
        // The tests take the generator's high bits because its low bits repeat quickly: with an
        // odd factor and an odd increment the lowest bit simply alternates.
        state = state * 1103515245u + 12345u;
        data.push_back(i % 3 == 0 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(0x04 + (i % 5)));
    }
    // Stretches of zeros, some of whole groups (`z`) at every offset of a line.
    for (int i = 0; i < 3000; ++i) data.insert(data.begin() + i * 11, static_cast<size_t>(i % 9), 0);
    const std::string text = written([&](OutputFile& out) {
        Ascii85Encoder encoder(out);
        // In uneven pieces, as the compressor hands them on.
        for (size_t at = 0; at < data.size();) {
            // Pieces of 1 to 97 bytes, starting 1, 2, 4, 8, 16, 32, 64, 31. Most end inside a
            // group of four, so the encoder has to carry its partial tuple from one put() to the
            // next.
            const size_t piece = std::min<size_t>(data.size() - at, 1 + at % 97);
            encoder.put(data.data() + at, static_cast<int32_t>(piece));
            at += piece;
        }
        encoder.finish();
    });
    // The same text whatever the pieces: all at once takes the whole-group path.
    const std::string atOnce = written([&](OutputFile& out) {
        Ascii85Encoder encoder(out);
        encoder.put(data.data(), static_cast<int32_t>(data.size()));
        encoder.finish();
    });
    // Once both texts are known to be equal, the line checks and the decoding below need to run on
    // one of them only.
    EXPECT_EQ(atOnce, text);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Every line, the one with the end marker included, must end in a line feed. The assertion
        // also stops the loop from computing a length and a next start from npos.
        ASSERT_NE(end, std::string::npos);
        // A line of 254 holds 50 groups of five and 4 digits more, so breaks fall inside groups.
        // The space put before a leading '%' counts towards the column and must fit in the limit
        // too.
        EXPECT_LE(end - start, static_cast<size_t>(kEncodedLineLength));
        EXPECT_NE(text[start], '%');
        start = end + 1;
    }
    EXPECT_EQ(decodeAscii85(text), data);
    EXPECT_EQ(text.substr(text.size() - 3), "~>\n");
}

TEST(HexEncoder, LinesOfWholeBytes) {
    KernelScope kernel;
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::string text = written([&](OutputFile& out) {
        HexEncoder encoder(out);
        // The split after 5 bytes makes the second put() go on in a line already begun, at column
        // 10. The 600 digits must then fall into lines of 254, 254 and 92.
        encoder.put(data.data(), 5);
        encoder.put(data.data() + 5, static_cast<int32_t>(data.size() - 5));
        encoder.finish();
    });
    std::string digits;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, static_cast<size_t>(kEncodedLineLength));
        // 254 is even, so a byte's two digits are never parted by a line feed.
        EXPECT_EQ((end - start) % 2, 0u);
        digits += text.substr(start, end - start);
        start = end + 1;
    }
    // Asserted rather than expected, because the loop below takes two digits for each byte and
    // substr or stoi would throw if there were fewer.
    ASSERT_EQ(digits.size(), 2 * data.size());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(std::stoi(digits.substr(2 * i, 2), nullptr, 16), data[i]) << i;
    EXPECT_EQ(digits.substr(0, 6), "00070e");
}

TEST(OutputFile, PatchOverwritesInPlaceAndCarriesOn) {
    KernelScope kernel;
    const std::string text = written([](OutputFile& out) {
        // This text alone is 81 bytes, more than the 64-byte buffer holds, so the patch below
        // cannot be made in the buffer alone.
        out.put("count=0000 then a long tail of text that passes the small buffer more than once; ");
        out.put("and more text");
        // Offset 6 is the first byte after "count=", counted from the start of the file. The
        // temporary vector lives only until the call returns, so patch() has to be done with the
        // pointer by then. The " end" that follows must land after the tail, not after the patched
        // bytes.
        out.patch(6, bytesOf("1234").data(), 4);
        out.put(" end");
        EXPECT_FALSE(out.failed());
    });
    EXPECT_EQ(text, "count=1234 then a long tail of text that passes the small buffer more than once; and more text end");
}

TEST(OutputFile, ShortWriteSticks) {
    KernelScope kernel;
    TempDir dir;
    const std::string path = dir.file("short.bin");
    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    std::vector<uint8_t> buffer(16);
    OutputFile out(handle, buffer.data(), 16);
    // The short write is set before the put because its 19 bytes overrun the 16-byte buffer, which
    // forces a write to the file during that call.
    zrTestShortWrite(1, 3);
    out.put("0123456789abcdefXYZ");
    zrTestShortWrite(0, 0);
    // By now the short write is switched off, so this put and the flush could succeed by
    // themselves. They must still report failure, since bytes missing from the middle of a file
    // cannot be made up by later writes.
    out.put("more");
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.failed());
    zrClose(handle);
}

// RunLengthDecode as PostScript defines it.
std::vector<uint8_t> unpackBits(const std::vector<uint8_t>& packed, bool* sawEnd) {
    std::vector<uint8_t> bytes;
    *sawEnd = false;
    for (size_t i = 0; i < packed.size();) {
        const uint8_t length = packed[i++];
        if (length == 128) {
            *sawEnd = true;
            break;
        }
        if (length < 128) {
            // A length byte of 0 to 127 is followed by length + 1 literal bytes, so 0 means one
            // byte and 127 means 128.
            bytes.insert(bytes.end(), packed.begin() + static_cast<ptrdiff_t>(i),
                         packed.begin() + static_cast<ptrdiff_t>(i + length + 1));
            i += length + 1u;
        } else {
            // 129 to 255 repeat the next byte 257 - length times, from 128 copies down to 2.
            bytes.insert(bytes.end(), 257u - length, packed[i++]);
        }
    }
    return bytes;
}

TEST(PackBits, RoundTripsAndStaysWithinItsBound) {
    struct Case {
        const char* name;
        std::vector<uint8_t> row;
        size_t wantPacked;  // 0: not checked
    };
    std::vector<uint8_t> mixed;
    // Four 9s followed by seven bytes that each differ from the next, over and over, so that runs
    // and literals alternate throughout the row.
    for (int i = 0; i < 700; ++i) mixed.push_back(static_cast<uint8_t>(i % 11 < 4 ? 9 : i * 37));
    std::vector<uint8_t> noRuns(300);
    for (size_t i = 0; i < noRuns.size(); ++i) noRuns[i] = static_cast<uint8_t>(i);
    // A run of 129 is a run of 128 and one byte over, 2 + 2 bytes; 300 splits into 128, 128 and
    // 44, which costs 6 bytes as runs and 300 + 3 as literals. The pair inside literals must not
    // become a run: one literal block takes 1 + 6 = 7 bytes, while splitting it at the pair would
    // take 3 + 2 + 3 = 8.
    const Case cases[] = {
        {"one byte", {42}, 2},
        {"two equal", {5, 5}, 2},
        {"three equal", {5, 5, 5}, 2},
        {"run of 128", std::vector<uint8_t>(128, 1), 2},
        {"run of 129", std::vector<uint8_t>(129, 1), 4},
        {"run of 300", std::vector<uint8_t>(300, 200), 6},
        {"no runs", noRuns, 300 + 3},
        {"pair inside literals", {1, 2, 3, 3, 4, 5}, 7},
        {"mixed", mixed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed(static_cast<size_t>(runLengthBound(static_cast<int64_t>(c.row.size()))) + 1);
        const int32_t length = packBits(c.row.data(), static_cast<int32_t>(c.row.size()), packed.data());
        ASSERT_LE(length, runLengthBound(static_cast<int64_t>(c.row.size())));
        packed.resize(static_cast<size_t>(length));
        if (c.wantPacked != 0) {
            EXPECT_EQ(packed.size(), c.wantPacked);
        }
        // packBits writes no end marker, so the test adds it. Meeting it also shows that the
        // lengths add up: a wrong one would make the decoder step over the marker or take another
        // byte for it.
        packed.push_back(128);
        bool sawEnd = false;
        EXPECT_EQ(unpackBits(packed, &sawEnd), c.row);
        EXPECT_TRUE(sawEnd);
    }
}

// A stage that keeps what it is given, for checking a compressor's output.
class Collector final : public ByteStage {
public:
    // Copies the bytes, because a stage packs its output into one block and uses that block again
    // after handing it on.
    void put(const uint8_t* bytes, int32_t count) noexcept override { kept.insert(kept.end(), bytes, bytes + count); }
    void finish() noexcept override { finished = true; }
    // With this fixed at FLT_OK, a failing status in the tests comes from the compressor and not
    // from the stage behind it.
    int32_t status() const noexcept override { return FLT_OK; }
    std::vector<uint8_t> kept;
    bool finished = false;
};

// LZWDecode with EarlyChange 1, as the PostScript filter reads it.
std::vector<uint8_t> decodeLzw(const std::vector<uint8_t>& packed, bool* sawEnd) {
    std::vector<std::vector<uint8_t>> table;
    auto reset = [&] {
        // Codes 256 (Clear) and 257 (end of data) keep empty places in the table, so that the
        // first string added gets code 258.
        table.assign(258, {});
        for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = {static_cast<uint8_t>(i)};
    };
    reset();
    std::vector<uint8_t> out;
    int width = 9;
    uint32_t bits = 0;
    int bitCount = 0;
    size_t at = 0;
    int previous = -1;
    *sawEnd = false;
    for (;;) {
        // Codes are packed from the most significant bit, so new bytes enter at the bottom and a
        // code is taken from the top of the bitCount valid bits. Bits already used stay above them
        // until they are shifted out, and the mask removes them.
        while (bitCount < width && at < packed.size()) {
            bits = (bits << 8) | packed[at++];
            bitCount += 8;
        }
        if (bitCount < width) break;
        const uint32_t code = (bits >> (bitCount - width)) & ((1u << width) - 1);
        bitCount -= width;
        if (code == 256) {
            reset();
            width = 9;
            previous = -1;
            continue;
        }
        if (code == 257) {
            *sawEnd = true;
            break;
        }
        std::vector<uint8_t> entry;
        if (code < table.size()) {
            entry = table[code];
        } else if (code == table.size() && previous >= 0) {
            // The encoder may send a string it has only just added, one step before the decoder
            // can add it. Three 7s arrive as 7, 258 while the table still has 258 entries; the
            // string must then be the previous one plus its own first byte, here 7 7.
            entry = table[static_cast<size_t>(previous)];
            entry.push_back(entry[0]);
        } else {
            ADD_FAILURE() << "code " << code << " beyond the table of " << table.size();
            break;
        }
        // The first code after a Clear has nothing before it and adds no entry, which leaves the
        // decoder's table one entry behind the encoder's.
        if (previous >= 0) {
            std::vector<uint8_t> added = table[static_cast<size_t>(previous)];
            added.push_back(entry[0]);
            table.push_back(added);
        }
        out.insert(out.end(), entry.begin(), entry.end());
        previous = static_cast<int>(code);
        // EarlyChange 1 is the + 1: at 511 entries, 511 + 1 reaches 512 and the next code is read
        // with 10 bits, one entry sooner than 9 bits would run out. The width stops at 12, so the
        // encoder must send a Clear before its codes need 13.
        if (table.size() + 1 >= (1u << width) && width < 12) ++width;
    }
    return out;
}

TEST(LzwCompressor, RoundTripsThroughTheReferenceDecoder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> random(200000), ramp(70000), pattern(50000);
    uint32_t state = 11;
    for (size_t i = 0; i < random.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        random[i] = static_cast<uint8_t>(state >> 24);
    }
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i + i / 256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>("abcabd"[i % 6]);
    const Case cases[] = {
        {"nothing", {}},
        {"one byte", {7}},
        {"two bytes", {7, 7}},
        {"zeros, long strings", std::vector<uint8_t>(100000, 0)},
        {"random, several full tables", random},
        {"ramp", ramp},
        {"pattern", pattern},
    };
    // One block of memory serves all the cases and is not cleared between them, so each
    // LzwCompressor has to set up its own hash table whatever the last one left there.
    std::vector<uint8_t> memory(kLzwMemory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collected;
        LzwCompressor lzw(collected, memory.data());
        // In rows of uneven length, as the writer hands them on.
        for (size_t at = 0; at < c.data.size();) {
            const size_t piece = std::min<size_t>(c.data.size() - at, 1 + at % 1013);
            lzw.put(c.data.data() + at, static_cast<int32_t>(piece));
            at += piece;
        }
        // In the case of no data put() is never called, and finish() alone must still produce a
        // stream that ends in the end-of-data code.
        lzw.finish();
        EXPECT_TRUE(collected.finished);
        bool sawEnd = false;
        EXPECT_EQ(decodeLzw(collected.kept, &sawEnd), c.data);
        EXPECT_TRUE(sawEnd);
    }
}

// zlib's inflate over a whole zlib stream; false when it is not one, ends
// early, has bytes after it or fails its Adler-32.
bool inflateWhole(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out) {
    // The zeroed structure matters: inflateInit reads the allocator fields, and null ones select
    // zlib's own allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<uint8_t> block(1 << 16);
    int result = Z_OK;
    // The loop also ends on a stream that is cut short: with no input left and nothing more to
    // write, inflate returns Z_BUF_ERROR, not Z_OK.
    while (result == Z_OK) {
        z.next_out = block.data();
        z.avail_out = static_cast<uInt>(block.size());
        result = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), block.data(), block.data() + (block.size() - z.avail_out));
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

// The Flate stage makes one zlib stream whatever it is given, of chunks
// joined inside the stream (data shorter than a chunk, exactly one, one byte
// more, several of different kinds, more chunks than the stage holds at once),
// and the same bytes whatever the number of threads it compresses on.
TEST(FlateCompressor, MakesOneZlibStreamOfWhatItIsGivenOnAnyNumberOfThreads) {
    KernelScope kernel;
    const size_t chunk = kDeflateChunkSize;
    std::vector<uint8_t> mixed;
    uint32_t state = 5;
    for (size_t i = 0; i < chunk + 77777; ++i) {
        state = state * 1664525u + 1013904223u;
        // Six random bits a byte give 64 values with few repeats to match, so nearly all the gain
        // here must come from the Huffman codes, at best about 6 bits for each 8.
        mixed.push_back(static_cast<uint8_t>(state >> 26));
    }
    mixed.insert(mixed.end(), chunk / 2, 0);
    for (size_t i = 0; i < 2 * chunk; ++i) mixed.push_back(static_cast<uint8_t>((i / 3000) * 7 + (i % 3000) / 40));
    std::vector<uint8_t> ramp(chunk);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i + i / 700);
    std::vector<uint8_t> rampAndOne = ramp;
    rampAndOne.push_back(9);
    // Noise between ramps: libdeflate stores incompressible data, and a stored
    // block's padding must come out right wherever the chunk before ended.
    std::vector<uint8_t> rampNoiseRamp = ramp;
    for (size_t i = 0; i < chunk; ++i) {
        state = state * 1664525u + 1013904223u;
        rampNoiseRamp.push_back(static_cast<uint8_t>(state >> 24));
    }
    rampNoiseRamp.insert(rampNoiseRamp.end(), ramp.begin(), ramp.begin() + 1000);
    // Many chunks of a photograph-like signal: each chunk's matches reach
    // into the one before only through zlib's dictionary, and the ring of
    // chunks wraps several times.
    std::vector<uint8_t> longSmooth;
    // With at most 6 chunks held, these 13 chunks and 4321 bytes come round to each place in the
    // ring more than once, so a place must be reset properly before it is filled again.
    for (size_t i = 0; i < chunk * (kMostFlateChunks * 2 + 1) + 4321; ++i) {
        state = state * 1664525u + 1013904223u;
        // Each 6000-byte row is a ramp with one of seven slopes, and every 16th byte has a random
        // bit added, which keeps the rows from being exact repeats.
        longSmooth.push_back(static_cast<uint8_t>(((i % 6000) * (i / 6000 % 7 + 1) / 50) + (i % 16 == 0 ? state >> 31 : 0)));
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"nothing", {}}, {"one byte", {7}}, {"exactly one chunk", ramp}, {"one chunk and a byte", rampAndOne}, {"mixed chunks", mixed},
        {"ramp, noise, ramp", rampNoiseRamp}, {"many smooth chunks", longSmooth},
    };
    std::vector<uint8_t> block(kDeflateBlockSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> firstStream;
        // 0 has to come first: that run stores the stream the others are compared with. Only it is
        // inflated, since a stream equal to it byte for byte needs no second check.
        for (int32_t workers : {0, 1, 3, kMostFlateWorkers}) {
            SCOPED_TRACE(workers);
            Collector collected;
            {
                // The stage lives in a scope of its own so that its destructor has run, and given
                // back its memory, before the leaked allocations are counted.
                FlateCompressor flate(collected, block.data());
                ASSERT_EQ(flate.start(DeflateSettings{}, workers), FLT_OK);
                for (size_t at = 0; at < c.data.size();) {
                    const size_t piece = std::min<size_t>(c.data.size() - at, 1 + at % 24577);
                    flate.put(c.data.data() + at, static_cast<int32_t>(piece));
                    at += piece;
                }
                flate.finish();
                EXPECT_EQ(flate.status(), FLT_OK);
            }
            EXPECT_EQ(kernel.leakedAllocations(), 0);
            EXPECT_TRUE(collected.finished);
            if (workers == 0) {
                firstStream = collected.kept;
                std::vector<uint8_t> inflated;
                EXPECT_TRUE(inflateWhole(collected.kept, &inflated));
                EXPECT_TRUE(inflated == c.data);
                // Compressed, not stored: the long data packs to under a third.
                if (c.data.size() > chunk * 3) {
                    // This covers "mixed chunks" and "many smooth chunks". The mixed data is
                    // 995281 bytes, so its limit is 331760; the six-bit noise in it needs about
                    // 254941, which leaves some 76800 for the zeros and the ramps.
                    EXPECT_LT(collected.kept.size(), c.data.size() / 3);
                }
            } else {
                EXPECT_TRUE(collected.kept == firstStream);
            }
        }
    }
}

// A stage that fails partway (a compressor it cannot have) frees what it took
// and reports the memory error, threads or not.
TEST(FlateCompressor, EveryFailedAllocationIsAMemoryError) {
    std::vector<uint8_t> block(kDeflateBlockSize);
    for (int32_t workers : {0, 3}) {
        // Fails the first allocation, then the second, and so on. The loop ends when start()
        // succeeds, which means n has passed the last allocation it makes.
        for (int32_t n = 1;; ++n) {
            KernelScope kernel;
            Collector collected;
            zrTestFailAllocation(n);
            int32_t started = 0;
            {
                FlateCompressor flate(collected, block.data());
                started = flate.start(DeflateSettings{}, workers);
                // Switched off as soon as start() returns, so that only its own allocations are
                // put to the test and a stage that did start can run undisturbed.
                zrTestFailAllocation(0);
                if (started == FLT_OK) {
                    // Three chunks of data, because the worker threads are started only once the
                    // data outgrows one chunk.
                    std::vector<uint8_t> data(kDeflateChunkSize * 3, 1);
                    flate.put(data.data(), static_cast<int32_t>(data.size()));
                    flate.finish();
                    EXPECT_EQ(flate.status(), FLT_OK);
                }
            }
            EXPECT_EQ(kernel.leakedAllocations(), 0);
            if (started == FLT_OK) break;
            EXPECT_EQ(started, FLT_ERR_MEMORY) << "allocation " << n;
            // Ends the test if start() goes on failing for some other reason, which would
            // otherwise keep the loop running forever.
            ASSERT_LT(n, 100);
        }
    }
}

// Undoes one PNG-filtered row as the FlateDecode predictor does.
void unfilterRow(const uint8_t* filtered, const uint8_t* previous, int32_t rowBytes, int32_t pixelBytes, uint8_t* row) {
    const int32_t type = filtered[0];
    for (int32_t i = 0; i < rowBytes; ++i) {
        // The left neighbour comes from `row`, the bytes already restored, so the row has to be
        // rebuilt from left to right. Neighbours before the first pixel count as 0.
        const int32_t left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        const int32_t above = previous[i];
        const int32_t aboveLeft = i >= pixelBytes ? previous[i - pixelBytes] : 0;
        int32_t predicted = 0;
        switch (type) {
        case 1: predicted = left; break;
        case 2: predicted = above; break;
        // The sum is taken in 32 bits and not wrapped to a byte first: 200 and 101 average to 150,
        // where a wrapped sum of 45 would give 22.
        case 3: predicted = (left + above) / 2; break;
        case 4: {
            const int32_t estimate = left + above - aboveLeft;
            const int32_t pa = std::abs(estimate - left), pb = std::abs(estimate - above),
                          pc = std::abs(estimate - aboveLeft);
            // Ties go to left, then above, then above left, and the encoder must settle them the
            // same way. With left 6, above 12 and above left 10 the estimate is 8 and the
            // distances are 2, 4 and 2, so left is taken.
            predicted = pa <= pb && pa <= pc ? left : pb <= pc ? above : aboveLeft;
            break;
        }
        default: break;
        }
        // The addition wraps modulo 256, which undoes the encoder's wrapped subtraction.
        row[i] = static_cast<uint8_t>(filtered[1 + i] + predicted);
    }
}

TEST(PngPredictor, EveryRowComesBackAndTheObviousFilterWins) {
    struct Case {
        const char* name;
        int32_t pixelBytes;
        std::vector<uint8_t> previous, row;
        int32_t wantType;  // -1: not checked
    };
    std::vector<uint8_t> ramp(60), flat(60, 77), noise(60), ramp2(60);
    uint32_t state = 3;
    for (size_t i = 0; i < 60; ++i) {
        ramp[i] = static_cast<uint8_t>(i * 3);
        ramp2[i] = static_cast<uint8_t>(i * 3 + 100);
        state = state * 1664525u + 1013904223u;
        noise[i] = static_cast<uint8_t>(state >> 24);
    }
    std::vector<uint8_t> shifted(noise);
    for (uint8_t& b : shifted) b = static_cast<uint8_t>(b + 1);
    // For the row of zeros all five filters leave zeros, so expecting 0 fixes how filterRow
    // settles that tie. The ramp leaves a steady 3 after its first byte when predicted from the
    // left, while the noise above it is no help. Flat rows are left open because types 2 and 4
    // both leave nothing but zeros.
    const Case cases[] = {
        {"zeros stay as they are", 1, std::vector<uint8_t>(60, 0), std::vector<uint8_t>(60, 0), 0},
        {"a ramp is predicted from the left", 1, noise, ramp, 1},
        {"a copy of the row above", 3, noise, noise, 2},
        {"the row above plus one", 3, noise, shifted, 2},
        {"noise", 3, ramp, noise, -1},
        {"a ramp under a ramp", 1, ramp, ramp2, -1},
        {"one byte", 1, {9}, {200}, -1},
        {"flat rows", 3, flat, flat, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rowBytes = static_cast<int32_t>(c.row.size());
        // One byte more than the row, for the filter type in front.
        std::vector<uint8_t> filtered(c.row.size() + 1);
        const int32_t type = filterRow(c.row.data(), c.previous.data(), rowBytes, c.pixelBytes, filtered.data());
        EXPECT_EQ(filtered[0], type);
        if (c.wantType >= 0) {
            EXPECT_EQ(type, c.wantType);
        }
        std::vector<uint8_t> back(c.row.size());
        // The row above is passed as it was before filtering, which is what a decoder has at this
        // point.
        unfilterRow(filtered.data(), c.previous.data(), rowBytes, c.pixelBytes, back.data());
        EXPECT_EQ(back, c.row);
    }
}

}  // namespace
}  // namespace zreps::wide
