// The last stages of the data chain, which put the bytes in the file: ASCII85
// text, hexadecimal text, or the bytes as they are.
#pragma once

#include "zrepsx32/writer/byte_stage.h"
#include "zrepsx32/writer/output_file.h"

namespace zreps::wide {

// Longest line of encoded data, without its line feed: DSC readers take lines
// of up to 255 bytes.
constexpr int32_t kEncodedLineLength = 254;

// ASCII85 (with `z` for four zero bytes) in lines of kEncodedLineLength
// characters; finish() writes the `~>` end marker. No data line starts with
// `%`, so that no line can pass for a DSC comment.
class Ascii85Encoder final : public ByteStage {
public:
    explicit Ascii85Encoder(OutputFile& out) noexcept : out_(out) {}
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override;

private:
    void putChar(char c) noexcept;
    void putGroup(uint32_t group, int32_t bytes) noexcept;

    OutputFile& out_;
    uint32_t tuple_ = 0;
    int32_t tupleBytes_ = 0;
    int32_t column_ = 0;
};

// Two lower-case hexadecimal digits a byte, in lines of kEncodedLineLength
// digits; finish() ends the last line.
class HexEncoder final : public ByteStage {
public:
    explicit HexEncoder(OutputFile& out) noexcept : out_(out) {}
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override;

private:
    OutputFile& out_;
    int32_t column_ = 0;
};

// The bytes unchanged, counted so that the file can state their number.
class BinaryPassage final : public ByteStage {
public:
    explicit BinaryPassage(OutputFile& out) noexcept : out_(out) {}
    void put(const uint8_t* bytes, int32_t count) noexcept override {
        out_.put(bytes, count);
        written_ += count;
    }
    void finish() noexcept override {}
    int32_t status() const noexcept override;
    int64_t written() const noexcept { return written_; }

private:
    OutputFile& out_;
    int64_t written_ = 0;
};

}  // namespace zreps::wide
