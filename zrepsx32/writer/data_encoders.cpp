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
    for (int32_t i = 0; i < count; ++i) {
        tuple_ = (tuple_ << 8) | bytes[i];
        if (++tupleBytes_ == 4) {
            putGroup(tuple_, 4);
            tuple_ = 0;
            tupleBytes_ = 0;
        }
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
