// The decode filters against plain references on the same data in the same
// run: Flate against zlib's own inflate loop (the filter must stay within
// 1.5x), Flate with the PNG predictor against inflate alone, and ASCII85,
// ASCIIHex and RunLength against straight decoding loops over the whole
// buffer. Prints each rate and the ratio of the times. Hex in lines (as
// files have it: 120 digits and CR LF, 255 digits and LF, 60 and LF) is also
// decoded by the shared pair decoder across its line ends, by the loop that
// returned to its caller at each line end, and without line ends at all, and
// read through ASCIIHexDecode with and without them.
#include "zrepsx32/filters/decode_filter.h"
#include "zrepsx32/filters/filter_test_support.h"
#include "frame/hex_pairs.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using zreps::wide::FilterKind;
using zreps::wide::FilterParameters;
using zreps::wide::testing::Bytes;
using zreps::wide::testing::MemorySource;
using Clock = std::chrono::steady_clock;

// Best of five, in seconds.
double timeBest(const std::function<size_t()>& run, size_t* produced) {
    // Higher than any real time, so the first run replaces it. *produced is left as the last run's
    // count.
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        *produced = run();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    return best;
}

// A photograph-like 8-bit image: smooth gradients with noise.
Bytes photoLike(size_t width, size_t height) {
    Bytes data(width * height * 3);
    // The fixed seed gives the same image on each execution, so results can be compared between
    // executions.
    uint32_t state = 1;
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width * 3; ++x) {
            state = state * 1103515245u + 12345u;
            // The noise comes from the top bits of the state, because the low bits of such a
            // generator repeat after short periods. Pixel 1 of row 0, channel 1, is 0 + 40 +
            // noise, so 40 to 47. Larger sums wrap at 256, which turns the gradient into a
            // sawtooth.
            data[y * width * 3 + x] = static_cast<uint8_t>((x / 3 + y) / 4 + (x % 3) * 40 + ((state >> 28) & 7));
        }
    return data;
}

// Pulls the whole stream through a newly opened filter, 64 KiB at a time, so opening and closing
// count in the time. The source is declared before the filter is opened and outlives it.
size_t throughFilter(FilterKind kind, const FilterParameters& parameters, const Bytes& encoded) {
    MemorySource source(encoded);
    zreps::wide::ByteSource* filter = zreps::wide::openDecodeFilter(kind, parameters, source);
    // Static, so that only the first run pays for the allocation and timeBest can leave that run
    // out.
    static Bytes buffer(1 << 16);
    size_t total = 0;
    for (;;) {
        int32_t count = filter->read(buffer.data(), static_cast<int32_t>(buffer.size()));
        // An error ends the loop just as the end of data does. It shows only as a total that is
        // too small, which main finds by comparing sizes.
        if (count <= 0) break;
        total += static_cast<size_t>(count);
    }
    zreps::wide::closeDecodeFilter(filter);
    return total;
}

// Output goes into a buffer of the same size as in throughFilter and is overwritten each time, so
// both sides touch the same amount of memory.
size_t zlibInflate(const Bytes& encoded) {
    static Bytes buffer(1 << 16);
    // The zeroed fields make zlib use its own allocator and begin with no input.
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(encoded.data());
    z.avail_in = static_cast<uInt>(encoded.size());
    size_t total = 0;
    int result = Z_OK;
    // Z_STREAM_END ends the loop normally. An error or a truncated stream, which leaves inflate
    // without progress, ends it as well.
    while (result == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&z, Z_NO_FLUSH);
        // Counted before the result is tested, since the call that returns Z_STREAM_END usually
        // delivers bytes too.
        total += buffer.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

Bytes deflateAll(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    // compressBound covers the worst case, so compress2 has room for any data; size then holds the
    // real length.
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

Bytes hexEncode(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    Bytes out;
    out.reserve(data.size() * 2 + data.size() / 36 + 1);
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(static_cast<uint8_t>(digits[data[i] >> 4]));
        out.push_back(static_cast<uint8_t>(digits[data[i] & 15]));
        // A line feed follows every 36th byte, giving lines of 72 digits that never part the two
        // digits of a byte.
        if (i % 36 == 35) out.push_back('\n');
    }
    out.push_back('>');
    return out;
}

// `digitsPerLine` digits a line, each line ended by `lineEnd`; 0: one line.
Bytes hexEncodeLines(const Bytes& data, size_t digitsPerLine, const char* lineEnd) {
    static const char digits[] = "0123456789ABCDEF";
    Bytes out;
    out.reserve(data.size() * 2 + data.size() / 16 + 1);
    size_t column = 0;
    auto put = [&](uint8_t digit) {
        out.push_back(digit);
        // Digits are counted, not bytes, so an odd line length parts the two digits of a byte:
        // with 255, the first line holds 127 pairs and the high digit of byte 128. With 0 the test
        // stops at its first half and no line end is written.
        if (digitsPerLine != 0 && ++column == digitsPerLine) {
            for (const char* c = lineEnd; *c != 0; ++c) out.push_back(static_cast<uint8_t>(*c));
            column = 0;
        }
    };
    for (uint8_t byte : data) {
        put(static_cast<uint8_t>(digits[byte >> 4]));
        put(static_cast<uint8_t>(digits[byte & 15]));
    }
    out.push_back('>');
    return out;
}

// Hex text into rows of `rowBytes` as readhexstring fills them: the decoder
// across white space, then the caller's own pass over what stopped it.
size_t rowsAcrossWhiteSpace(const Bytes& text, size_t rowBytes) {
    static Bytes row;
    row.resize(rowBytes);
    const uint8_t* next = text.data();
    const uint8_t* const end = text.data() + text.size();
    size_t made = 0;
    for (;;) {
        uint8_t* out = row.data();
        while (out < row.data() + rowBytes && next < end) {
            // Both results are needed: white space passed over inside the run makes the text
            // consumed longer than twice the bytes written.
            const zreps::HexPairsDecoded run = zreps::decodeHexPairsAcrossWhiteSpace(next, end, out, row.data() + rowBytes);
            out += run.bytesWritten;
            next += run.textConsumed;
            // A full row, the end of the text and the end marker need no skipping. Anything else
            // that stopped the decoder is passed over below, and the same row goes on.
            if (out == row.data() + rowBytes || next == end || *next == '>') break;
            while (next < end && zreps::hexDigitValue(*next) == 0xFF && *next != '>') ++next;
        }
        made += static_cast<size_t>(out - row.data());
        // A row left short means the text is used up. The 12582912-byte image fills 12288 rows
        // exactly, so there one more, empty, row is begun and ends the function.
        if (out < row.data() + rowBytes) return made;
    }
}

// The same with the pair decoder that stops at every line end, as the
// readers called it before: back to the caller, which passes over the
// separators and calls again.
size_t rowsStoppingAtLineEnds(const Bytes& text, size_t rowBytes) {
    static Bytes row;
    row.resize(rowBytes);
    const uint8_t* next = text.data();
    const uint8_t* const end = text.data() + text.size();
    size_t made = 0;
    for (;;) {
        uint8_t* out = row.data();
        int high = -1;  // a first digit whose partner is past a line end
        while (out < row.data() + rowBytes && next < end && *next != '>') {
            // The pair decoder may run only while no digit is held; otherwise it would pair the
            // digits one place off.
            if (high < 0) {
                const int32_t pairs = zreps::decodeHexPairs(next, end, out, row.data() + rowBytes);
                out += pairs;
                next += 2 * pairs;
                if (out == row.data() + rowBytes || next == end || *next == '>') break;
            }
            // Takes the one character the pair decoder could not use: a separator, or a digit
            // whose partner lies beyond the line end. With lines of 255 digits, the first line
            // gives 127 pairs and a held digit. The first digit of the second line completes it,
            // and the 254 left are 127 whole pairs.
            const uint8_t value = zreps::hexDigitValue(*next++);
            if (value == 0xFF) {
                while (next < end && zreps::hexDigitValue(*next) == 0xFF && *next != '>') ++next;
                // A held digit stays in high across the separators.
                continue;
            }
            if (high < 0) {
                high = value;
            } else {
                *out++ = static_cast<uint8_t>(high << 4 | value);
                // Lets the pair decoder take over again. As a row fills only with a completed
                // byte, no digit is held when the next row begins.
                high = -1;
            }
        }
        made += static_cast<size_t>(out - row.data());
        if (out < row.data() + rowBytes) return made;
    }
}

// Lines of 80 characters (sixteen whole groups), or of `lineLength`
// characters with groups split across line ends, as most producers write.
Bytes ascii85Encode(const Bytes& data, size_t lineLength = 0) {
    Bytes out;
    size_t column = 0;
    // Only whole groups are encoded, so the data length must be a multiple of four, as the image's
    // 12582912 bytes are. No group is shortened to 'z', which plainAscii85 would skip.
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        uint32_t value = static_cast<uint32_t>(data[i] << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3]);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = static_cast<char>('!' + value % 85);
            value /= 85;
        }
        for (char digit : group) {
            out.push_back(static_cast<uint8_t>(digit));
            // Counts characters, so a length that is not a multiple of five ends lines inside a
            // group.
            if (lineLength != 0 && ++column == lineLength) {
                out.push_back('\n');
                column = 0;
            }
        }
        // True for the last of every sixteen groups, at i = 60, 124 and so on.
        if (lineLength == 0 && i % 64 == 60) out.push_back('\n');
    }
    out.push_back('~');
    out.push_back('>');
    return out;
}

Bytes runLengthEncode(const Bytes& data) {
    Bytes out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
        // Runs of three and more become a length byte and one value: 3 gives 254 and 128 gives
        // 129. The limit of 128 on a run keeps this byte from ever being 128, the end marker.
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(data[i]);
            i += run;
        } else {
            // A literal block takes up to 128 bytes without looking for runs inside it. Runs there
            // are stored byte by byte, which costs size but decodes the same. Its length byte is 0
            // to 127.
            size_t count = std::min<size_t>(128, data.size() - i);
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + count));
            i += count;
        }
    }
    out.push_back(128);
    return out;
}

// The references: the whole input in memory, decoded in one loop each.
size_t plainHex(const Bytes& encoded) {
    // Sized once, by the text of the first call, so later calls must not pass a longer one; main
    // passes the same text each time.
    static Bytes out(encoded.size() / 2 + 1);
    size_t made = 0;
    int high = -1;
    for (uint8_t c : encoded) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // Stops at the end marker; other characters that are not digits are skipped, and a high
        // digit is kept over them.
        if (c == '>') break;
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            out[made++] = static_cast<uint8_t>(high << 4 | digit);
            high = -1;
        }
    }
    return made;
}

size_t plainAscii85(const Bytes& encoded) {
    // Sized by the first text and kept for the second. The 75-column text is longer only by its
    // line ends and decodes to the same number of bytes, about four fifths of this buffer.
    static Bytes out(encoded.size());
    size_t made = 0;
    uint32_t value = 0;
    int digits = 0;
    for (uint8_t c : encoded) {
        if (c == '~') break;
        if (c < '!' || c > 'u') continue;
        value = value * 85 + (c - 33u);
        if (++digits == 5) {
            out[made++] = static_cast<uint8_t>(value >> 24);
            out[made++] = static_cast<uint8_t>(value >> 16);
            out[made++] = static_cast<uint8_t>(value >> 8);
            out[made++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        }
    }
    return made;
}

// The copies go by the lengths in the data and are not checked against the buffer, so encoded must
// be a whole stream from runLengthEncode and decodedSize at least its decoded length.
size_t plainRunLength(const Bytes& encoded, size_t decodedSize) {
    static Bytes out;
    out.resize(decodedSize);
    size_t made = 0;
    size_t i = 0;
    while (i < encoded.size() && encoded[i] != 128) {
        uint8_t length = encoded[i++];
        // A length byte of 4 copies the next five bytes; 254 repeats the next byte three times.
        // Stepping over the block keeps i on a length byte at each turn of the loop.
        if (length < 128) {
            std::memcpy(out.data() + made, encoded.data() + i, length + 1u);
            made += length + 1u;
            i += length + 1u;
        } else {
            std::memset(out.data() + made, encoded[i++], 257u - length);
            made += 257u - length;
        }
    }
    return made;
}

// Both rates count encoded bytes, in millions a second. A time ratio above 1 means the filter is
// slower than the reference. Differing sizes are reported, but the rates are still printed.
void report(const char* name, size_t inputBytes, double filterSeconds, double referenceSeconds, const char* reference, size_t produced,
            size_t expected) {
    if (produced != expected) std::printf("%s: sizes differ (%zu, %zu)\n", name, produced, expected);
    std::printf("%-28s filter %8.1f MB/s in   %-22s %8.1f MB/s in   time ratio %.2f\n", name, inputBytes / filterSeconds / 1e6, reference,
                inputBytes / referenceSeconds / 1e6, filterSeconds / referenceSeconds);
}

}  // namespace

int main() {
    Bytes image = photoLike(2048, 2048);  // 12 MB
    size_t produced = 0, expected = 0;

    Bytes deflated = deflateAll(image);
    double flate = timeBest([&] { return throughFilter(FilterKind::Flate, FilterParameters{}, deflated); }, &produced);
    double zlib = timeBest([&] { return zlibInflate(deflated); }, &expected);
    if (produced != expected) std::printf("Flate: sizes differ (%zu, %zu)\n", produced, expected);
    // These rates count decoded bytes, as the deflated size depends on how well the image
    // compresses. The limit is only printed: the exit code stays 0 when the ratio is higher.
    std::printf("%-28s filter %8.1f MB/s out  %-22s %8.1f MB/s out  time ratio %.2f (must stay under 1.5)\n", "Flate", image.size() / flate / 1e6,
                "zlib inflate", image.size() / zlib / 1e6, flate / zlib);

    // The same image with PNG Up filtering on every row (predictor 12), as
    // level 3 writers send it: the predictor's cost on top of inflate.
    const size_t rowBytes = 2048 * 3;
    Bytes filtered;
    filtered.reserve(image.size() + image.size() / rowBytes);
    for (size_t row = 0; row * rowBytes < image.size(); ++row) {
        // Each row starts with its PNG filter type, 2 for Up, which the predictor reads and
        // removes.
        filtered.push_back(2);
        for (size_t x = 0; x < rowBytes; ++x) {
            // The row above the first counts as zeros. Differences wrap at 256: a sample of 3
            // under 250 is sent as 9, and 250 + 9 wraps back to 3.
            uint8_t up = row > 0 ? image[(row - 1) * rowBytes + x] : 0;
            filtered.push_back(static_cast<uint8_t>(image[row * rowBytes + x] - up));
        }
    }
    Bytes deflatedRows = deflateAll(filtered);
    FilterParameters png;
    // Colours and columns must match the rows built above: the predictor works out from them where
    // each filter type byte stands.
    png.predictor = 12;
    png.colors = 3;
    png.columns = 2048;
    double flatePng = timeBest([&] { return throughFilter(FilterKind::Flate, png, deflatedRows); }, &produced);
    double zlibPng = timeBest([&] { return zlibInflate(deflatedRows); }, &expected);
    // Compared with the image and not with the inflate count, which also includes one type byte
    // for each of the 2048 rows. For the same reason the inflate rate below uses filtered.size().
    if (produced != image.size()) std::printf("Flate+PNG: size %zu, want %zu\n", produced, image.size());
    std::printf("%-28s filter %8.1f MB/s out  %-22s %8.1f MB/s out  time ratio %.2f\n", "Flate + PNG predictor", image.size() / flatePng / 1e6,
                "zlib inflate alone", filtered.size() / zlibPng / 1e6, flatePng / zlibPng);

    Bytes hex = hexEncode(image);
    double hexFilter = timeBest([&] { return throughFilter(FilterKind::ASCIIHex, FilterParameters{}, hex); }, &produced);
    double hexPlain = timeBest([&] { return plainHex(hex); }, &expected);
    report("ASCIIHex", hex.size(), hexFilter, hexPlain, "plain hex loop", produced, expected);

    // Hex in lines against the same digits in one line, decoded into rows of
    // 1024 bytes (a 1024-pixel grey row, as readhexstring takes it).
    const Bytes unlined = hexEncodeLines(image, 0, "");
    double unlinedDecode = timeBest([&] { return rowsAcrossWhiteSpace(unlined, 1024); }, &expected);
    struct Lining {
        const char* name;
        size_t digits;
        const char* lineEnd;
    };
    // With 120 and 60 digits the line ends fall between bytes, 60 having twice as many of them.
    // With 255 every other line end parts the two digits of a byte.
    for (const Lining& lining : {Lining{"120 + CR LF", 120, "\r\n"}, Lining{"255 + LF", 255, "\n"}, Lining{"60 + LF", 60, "\n"}}) {
        const Bytes lined = hexEncodeLines(image, lining.digits, lining.lineEnd);
        size_t acrossMade = 0, stoppingMade = 0;
        double across = timeBest([&] { return rowsAcrossWhiteSpace(lined, 1024); }, &acrossMade);
        double stopping = timeBest([&] { return rowsStoppingAtLineEnds(lined, 1024); }, &stoppingMade);
        if (acrossMade != image.size() || stoppingMade != image.size())
            std::printf("hex lines %s: sizes differ (%zu, %zu, want %zu)\n", lining.name, acrossMade, stoppingMade, image.size());
        // The factors compare plain times for the same decoded image, so the extra line-end
        // characters count as part of the cost: CR LF after 120 digits adds about 1.7% of text.
        std::printf("%-28s across line ends %7.1f MB/s in, %.2fx the unlined text; stopping at each %.2fx; across/stopping %.2f\n",
                    ("hex lines " + std::string(lining.name)).c_str(), lined.size() / across / 1e6, across / unlinedDecode,
                    stopping / unlinedDecode, across / stopping);
        double linedFilter = timeBest([&] { return throughFilter(FilterKind::ASCIIHex, FilterParameters{}, lined); }, &produced);
        // Timed anew for each lining, so the two sides of the ratio are measured one right after
        // the other.
        double unlinedFilter = timeBest([&] { return throughFilter(FilterKind::ASCIIHex, FilterParameters{}, unlined); }, &expected);
        if (produced != expected) std::printf("ASCIIHex lines: sizes differ (%zu, %zu)\n", produced, expected);
        std::printf("%-28s lined %8.1f MB/s in   unlined %8.1f MB/s in   time ratio %.2f\n",
                    ("ASCIIHex " + std::string(lining.name)).c_str(), lined.size() / linedFilter / 1e6,
                    unlined.size() / unlinedFilter / 1e6, linedFilter / unlinedFilter);
    }

    Bytes a85 = ascii85Encode(image);
    double a85Filter = timeBest([&] { return throughFilter(FilterKind::ASCII85, FilterParameters{}, a85); }, &produced);
    double a85Plain = timeBest([&] { return plainAscii85(a85); }, &expected);
    report("ASCII85", a85.size(), a85Filter, a85Plain, "plain ASCII85 loop", produced, expected);
    // 75 characters are fifteen whole groups, so these line ends also fall between groups; they
    // only come more often than in the 80-character lines.
    Bytes a85Split = ascii85Encode(image, 75);
    double a85SplitFilter = timeBest([&] { return throughFilter(FilterKind::ASCII85, FilterParameters{}, a85Split); }, &produced);
    double a85SplitPlain = timeBest([&] { return plainAscii85(a85Split); }, &expected);
    report("ASCII85, 75-column lines", a85Split.size(), a85SplitFilter, a85SplitPlain, "plain ASCII85 loop", produced, expected);

    // Neighbouring bytes belong to different channels, whose bases lie 40 or 80 apart with noise
    // of at most 7, so no two are equal. The stream is 98304 literal blocks of 128 bytes, each
    // with its length byte, and the end marker. What is timed here is the copying of literals, not
    // the filling of runs.
    Bytes runs = runLengthEncode(image);
    double rlFilter = timeBest([&] { return throughFilter(FilterKind::RunLength, FilterParameters{}, runs); }, &produced);
    double rlPlain = timeBest([&] { return plainRunLength(runs, image.size()); }, &expected);
    report("RunLength", runs.size(), rlFilter, rlPlain, "plain RunLength loop", produced, expected);
    return 0;
}
