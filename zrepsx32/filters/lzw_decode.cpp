// LZWDecode: the PostScript variable-length LZW codes (9 to 12 bits, most
// significant bit first, Clear 256, EOD 257, EarlyChange 0 or 1), then the
// predictor, if any.
#include "zrepsx32/filters/predicted_filter.h"

namespace zreps::wide::detail {
namespace {

constexpr int32_t kClear = 256;
constexpr int32_t kEndOfData = 257;
constexpr int32_t kFirstFree = 258;
constexpr int32_t kTableSize = 4096;

class LZWDecode final : public PredictedDecodeFilter {
public:
    LZWDecode(const FilterParameters& parameters, ByteSource& upstream) : input_(upstream), earlyChange_(parameters.earlyChange) {
        for (int32_t code = 0; code < 256; ++code) table_[code] = Entry{0, static_cast<uint8_t>(code), static_cast<uint8_t>(code), 1};
        if (configurePredictor(parameters) != FLT_OK) finish(FLT_ERR_FORMAT);
        resetTable();
    }

private:
    struct Entry {
        uint16_t prefix;
        uint8_t last;
        uint8_t first;
        uint16_t length;
    };

    void resetTable() noexcept {
        nextCode_ = kFirstFree;
        width_ = 9;
        previous_ = -1;
    }

    // Writes code's string at out; the caller has made sure it fits.
    void writeString(int32_t code, uint8_t* out) const noexcept {
        int32_t length = table_[code].length;
        for (int32_t i = length - 1; i >= 0; --i) {
            out[i] = table_[code].last;
            code = table_[code].prefix;
        }
    }

    // Decodes codes into buffer[0, capacity) (capacity >= kTableSize); sets
    // *endCode at EOD (0), the upstream's end (0) or an error.
    int32_t decodeRaw(uint8_t* buffer, int32_t capacity, int32_t* endCode) noexcept override {
        int32_t made = 0;
        for (;;) {
            if (pendingCode_ >= 0) {
                // A string that did not fit in the last block.
                if (table_[pendingCode_].length > capacity - made) return made;
                writeString(pendingCode_, buffer + made);
                made += table_[pendingCode_].length;
                pendingCode_ = -1;
            }
            // Bytes are taken only as a code needs them, so at EOD every
            // whole byte after the code is still in the input window.
            while (bits_ < width_) {
                int32_t available = input_.fill();
                if (available <= 0) {
                    *endCode = available;
                    return made;
                }
                bitBuffer_ = bitBuffer_ << 8 | input_.bytes[input_.pos++];
                bits_ += 8;
            }
            bits_ -= width_;
            int32_t code = static_cast<int32_t>((bitBuffer_ >> bits_) & ((1u << width_) - 1));
            bitBuffer_ &= (1u << bits_) - 1;
            if (code == kClear) {
                resetTable();
                continue;
            }
            if (code == kEndOfData) {
                input_.giveBack();
                *endCode = 0;
                return made;
            }
            if (previous_ < 0) {
                if (code > 255) {
                    *endCode = FLT_ERR_FORMAT;
                    return made;
                }
            } else if (code > nextCode_ || (code == nextCode_ && nextCode_ >= kTableSize)) {
                *endCode = FLT_ERR_FORMAT;
                return made;
            } else if (nextCode_ < kTableSize) {
                // The new entry is the previous string and the first byte of
                // this one, which for the code being defined right now (KwKwK)
                // is the previous string's own first byte.
                uint8_t first = code == nextCode_ ? table_[previous_].first : table_[code].first;
                table_[nextCode_] = Entry{static_cast<uint16_t>(previous_), first, table_[previous_].first,
                                          static_cast<uint16_t>(table_[previous_].length + 1)};
                ++nextCode_;
                int32_t reach = nextCode_ + earlyChange_;
                width_ = reach < 512 ? 9 : reach < 1024 ? 10 : reach < 2048 ? 11 : 12;
            }
            previous_ = code;
            pendingCode_ = code;
        }
    }

    InputWindow input_;
    int32_t earlyChange_;
    int32_t nextCode_ = kFirstFree;
    int32_t width_ = 9;
    int32_t previous_ = -1;
    int32_t pendingCode_ = -1;
    uint32_t bitBuffer_ = 0;
    int32_t bits_ = 0;
    Entry table_[kTableSize];
};

}  // namespace

ByteSource* openLZWDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
    return createFilter<LZWDecode>(parameters, upstream);
}

}  // namespace zreps::wide::detail
