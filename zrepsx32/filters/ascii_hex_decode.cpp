// ASCIIHexDecode: pairs of hexadecimal digits to bytes, white space skipped,
// ended by '>' (a final odd digit counts as if followed by 0).
#include "zrepsx32/filters/filter_base.h"
#include "frame/hex_pairs.h"

#include <array>

namespace zreps::wide::detail {
namespace {

// The classes start at 16, above the largest digit value, so in decode() the one test digit < 16
// tells a digit's value from white space, the end mark and errors.
constexpr uint8_t kSpace = 16;
constexpr uint8_t kEnd = 17;
constexpr uint8_t kBad = 18;

// Evaluated at compile time. The order matters: the table is first filled with kBad and the later
// steps overwrite it, so a byte that none of them names stays an error. 'b' gives 98 - 97 + 10 =
// 11.
constexpr std::array<uint8_t, 256> makeDigitTable() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = kBad;
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c : {0, 9, 10, 12, 13, 32}) table[c] = kSpace;
    table['>'] = kEnd;
    return table;
}
constexpr std::array<uint8_t, 256> kDigit = makeDigitTable();

// A pending high digit lives in the object, so a pair may straddle two input blocks or two calls
// of decode().
class ASCIIHexDecode final : public DecodeFilterBase {
public:
    explicit ASCIIHexDecode(ByteSource& upstream) : input_(upstream) {}

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        while (made < capacity) {
            int32_t available = input_.fill();
            if (available <= 0) {
                // The source ended (or failed) before '>': what was read is the data.
                if (available == 0 && haveHigh_) out[made++] = static_cast<uint8_t>(high_ << 4);
                // A pending digit is dropped when the upstream failed; finish() then carries the
                // upstream's code.
                haveHigh_ = false;
                finish(available);
                return made;
            }
            const uint8_t* p = input_.bytes + input_.pos;
            const uint8_t* end = input_.bytes + input_.end;
            while (p < end && made < capacity) {
                // The bulk decoder starts on a pair boundary, so it runs only with no digit
                // pending. The single-byte step below takes whatever it stopped at.
                if (!haveHigh_) {
                    // Most data is digit pairs in lines: take them many at a
                    // time, line ends and all.
                    const HexPairsDecoded run = decodeHexPairsAcrossWhiteSpace(p, end, out + made, out + capacity);
                    made += run.bytesWritten;
                    p += run.textConsumed;
                    // Without this test *p would be read past the window.
                    if (p == end || made == capacity) break;
                }
                uint8_t digit = kDigit[*p];
                if (digit < 16) {
                    if (haveHigh_) {
                        out[made++] = static_cast<uint8_t>(high_ << 4 | digit);
                        haveHigh_ = false;
                    } else {
                        high_ = digit;
                        haveHigh_ = true;
                    }
                    ++p;
                } else if (digit == kSpace) {
                    ++p;
                } else if (digit == kEnd) {
                    ++p;
                    if (haveHigh_) out[made++] = static_cast<uint8_t>(high_ << 4);
                    haveHigh_ = false;
                    // The position is stored past '>' before giveBack(), so what follows the
                    // marker goes back upstream and the marker does not.
                    input_.pos = static_cast<int32_t>(p - input_.bytes);
                    input_.giveBack();
                    finish(0);
                    return made;
                } else {
                    // p still points at the bad byte. A pending digit gives no byte: "41 4x"
                    // yields "A", then FLT_ERR_FORMAT.
                    input_.pos = static_cast<int32_t>(p - input_.bytes);
                    finish(FLT_ERR_FORMAT);
                    return made;
                }
            }
            input_.pos = static_cast<int32_t>(p - input_.bytes);
        }
        return made;
    }

private:
    InputWindow input_;
    uint8_t high_ = 0;
    bool haveHigh_ = false;
};

}  // namespace

ByteSource* openASCIIHexDecode(const FilterParameters&, ByteSource& upstream) noexcept {
    return createFilter<ASCIIHexDecode>(upstream);
}

}  // namespace zreps::wide::detail
