// ASCII85, hexadecimal and binary output of the image data.
#include "zrepsx32/writer/data_encoders.h"

#include "frame/filter_abi.h"

namespace zreps::wide {

namespace {

int32_t fileStatus(const OutputFile& out) noexcept { return out.failed() ? FLT_ERR_WRITE : FLT_OK; }

}  // namespace

void Ascii85Encoder::putChar(char c) noexcept {
    if (column_ == kEncodedLineLength) {
        out_.putByte('\n');
        column_ = 0;
    }
    // ASCII85 readers skip white space, so a leading space keeps the line from
    // starting with the comment character.
    if (column_ == 0 && c == '%') {
        out_.putByte(' ');
        ++column_;
    }
    out_.putByte(static_cast<uint8_t>(c));
    ++column_;
}

void Ascii85Encoder::putGroup(uint32_t group, int32_t bytes) noexcept {
    if (bytes == 4 && group == 0) {
        putChar('z');
        return;
    }
    char digits[5];
    for (int32_t i = 4; i >= 0; --i) {
        digits[i] = static_cast<char>('!' + group % 85);
        group /= 85;
    }
    for (int32_t i = 0; i <= bytes; ++i) putChar(digits[i]);
}

void Ascii85Encoder::put(const uint8_t* bytes, int32_t count) noexcept {
    int32_t i = 0;
    // A group begun by an earlier call is completed a byte at a time.
    while (tupleBytes_ > 0 && i < count) {
        tuple_ = (tuple_ << 8) | bytes[i++];
        if (++tupleBytes_ == 4) {
            putGroup(tuple_, 4);
            tuple_ = 0;
            tupleBytes_ = 0;
        }
    }
    // Whole groups: five digits go straight into a block of text when they
    // fit on the line and the line is begun (so that none can start it with
    // `%`); the rest, and `z`, take putGroup's way.
    constexpr int32_t kTextBlock = 4096;
    uint8_t text[kTextBlock];
    int32_t used = 0;
    for (; count - i >= 4; i += 4) {
        const uint32_t group = static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                               static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
        if (group != 0 && column_ > 0 && column_ + 5 <= kEncodedLineLength) {
            uint32_t rest = group;
            for (int32_t k = 4; k >= 0; --k) {
                text[used + k] = static_cast<uint8_t>('!' + rest % 85);
                rest /= 85;
            }
            used += 5;
            column_ += 5;
            if (used > kTextBlock - 5) {
                out_.put(text, used);
                used = 0;
            }
            continue;
        }
        if (used > 0) {
            out_.put(text, used);
            used = 0;
        }
        putGroup(group, 4);
    }
    if (used > 0) out_.put(text, used);
    for (; i < count; ++i) {
        tuple_ = (tuple_ << 8) | bytes[i];
        ++tupleBytes_;
    }
}

void Ascii85Encoder::finish() noexcept {
    if (tupleBytes_ > 0) {
        // A final partial group is padded with zeros and cut to bytes + 1 digits.
        putGroup(tuple_ << (8 * (4 - tupleBytes_)), tupleBytes_);
        tuple_ = 0;
        tupleBytes_ = 0;
    }
    if (column_ + 2 > kEncodedLineLength) {
        out_.putByte('\n');
        column_ = 0;
    }
    out_.put("~>\n");
    column_ = 0;
}

int32_t Ascii85Encoder::status() const noexcept { return fileStatus(out_); }

void HexEncoder::put(const uint8_t* bytes, int32_t count) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int32_t i = 0; i < count; ++i) {
        if (column_ == kEncodedLineLength) {
            out_.putByte('\n');
            column_ = 0;
        }
        out_.putByte(static_cast<uint8_t>(kDigits[bytes[i] >> 4]));
        out_.putByte(static_cast<uint8_t>(kDigits[bytes[i] & 15]));
        column_ += 2;
    }
}

void HexEncoder::finish() noexcept {
    if (column_ > 0) out_.putByte('\n');
    column_ = 0;
}

int32_t HexEncoder::status() const noexcept { return fileStatus(out_); }

int32_t BinaryPassage::status() const noexcept { return fileStatus(out_); }

}  // namespace zreps::wide
