// ASCII85Decode: groups of five base-85 digits ('!'..'u') to four bytes,
// 'z' for four zero bytes, white space skipped, ended by "~>"; a final group
// of n < 5 digits gives n - 1 bytes.
//
// Two passes over each block. The first copies the digits into a stage,
// eight at a time while eight in a row are digits (a line of a real file is
// mostly that), and takes every other byte (line ends, white space, 'z', the
// marker, errors) one at a time; a 'z' stages as "!!!!!". The second turns the
// stage's whole groups into bytes with no test on the way but the group's
// overflow. Whatever ends the data (the marker, the upstream's end or error, a
// bad byte) is held until the groups staged before it have been delivered.
#include "zrepsx32/filters/filter_base.h"

#include <cstring>

namespace zreps::wide::detail {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
// '!' in each of a group's five places.
constexpr uint64_t kDigitOffsets = 33ull * (1 + 85 + 85 * 85 + 85 * 85 * 85 + 85ull * 85 * 85 * 85);

// The high bit of each byte of w that is not a base-85 digit, '!' (0x21) to
// 'u' (0x75): the borrow test finds bytes below 0x21, the carry test bytes
// above 0x75 (and those with the high bit set). A borrow or carry may mark
// bytes after the first one marked, never before it, so the lowest mark is
// exact. The eight bytes are loaded little-endian, as on both targets.
inline uint64_t nonDigits(uint64_t w) noexcept {
    uint64_t below = (w - kOnes * 0x21) & ~w & kHighBits;
    uint64_t above = ((w + kOnes * (0x7F - 0x75)) | w) & kHighBits;
    return below | above;
}

class ASCII85Decode final : public DecodeFilterBase {
public:
    explicit ASCII85Decode(ByteSource& upstream) : input_(upstream) {}

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        for (;;) {
            int32_t groups = staged_ / 5;
            if (groups > (capacity - made) / 4) groups = (capacity - made) / 4;
            if (groups > 0) {
                int32_t good = decodeGroups(stage_ + stageStart_, groups, out + made);
                made += good * 4;
                if (good < groups) {
                    finish(FLT_ERR_FORMAT);  // a group above 2^32 - 1
                    return made;
                }
                stageStart_ += groups * 5;
                staged_ -= groups * 5;
            }
            if (capacity - made < 4) return made;
            // Fewer than five digits left: the data's end, or more to stage.
            if (ending_ != kRunning) return end(out, made);
            std::memmove(stage_, stage_ + stageStart_, static_cast<size_t>(staged_));
            stageStart_ = 0;
            stage();
        }
    }

private:
    static constexpr int32_t kRunning = 1;
    static constexpr int32_t kMarker = 2;  // "~>" read and the rest given back
    // The stage holds about 4 KiB of output; the slack past its end takes one
    // eight-byte copy or one 'z' when the stage is nearly full.
    static constexpr int32_t kStageDigits = 5 * 1024;
    static constexpr int32_t kStageSlack = 8;

    // Appends digits to the stage (which holds fewer than five, from its
    // start) until it is full or the data has ended; sets ending_ when it has.
    void stage() noexcept {
        uint8_t* s = stage_ + staged_;
        uint8_t* const full = stage_ + kStageDigits;
        while (s < full && ending_ == kRunning) {
            int32_t available = input_.fill();
            if (available <= 0) {
                ending_ = available;  // 0: ended without "~>"; else the upstream's code
                break;
            }
            const uint8_t* p = input_.bytes + input_.pos;
            const uint8_t* const end = input_.bytes + input_.end;
            while (p < end && s < full) {
                if (tilde_) {
                    while (p < end && isWhiteSpace(*p)) ++p;
                    if (p == end) break;
                    if (*p++ != '>') {
                        ending_ = FLT_ERR_FORMAT;
                        break;
                    }
                    tilde_ = false;
                    ending_ = kMarker;
                    input_.pos = static_cast<int32_t>(p - input_.bytes);
                    input_.giveBack();
                    staged_ = static_cast<int32_t>(s - stage_);
                    return;
                }
                while (end - p >= 8 && s < full) {
                    uint64_t w;
                    std::memcpy(&w, p, 8);
                    std::memcpy(s, &w, 8);
                    uint64_t marks = nonDigits(w);
                    if (marks != 0) {
                        // The digits ahead of the first other byte count.
                        int32_t digits = __builtin_ctzll(marks) >> 3;
                        s += digits;
                        p += digits;
                        break;
                    }
                    s += 8;
                    p += 8;
                }
                if (p == end || s >= full) break;
                uint8_t c = *p++;
                if (c - 33u <= 84u) {
                    *s++ = c;
                } else if (isWhiteSpace(c)) {
                } else if (c == 'z') {
                    if ((s - stage_) % 5 != 0) {
                        ending_ = FLT_ERR_FORMAT;  // inside a group
                        break;
                    }
                    std::memset(s, '!', 5);
                    s += 5;
                } else if (c == '~') {
                    tilde_ = true;
                } else {
                    ending_ = FLT_ERR_FORMAT;
                    break;
                }
            }
            input_.pos = static_cast<int32_t>(p - input_.bytes);
        }
        staged_ = static_cast<int32_t>(s - stage_);
    }

    // Writes `groups` groups of five digits as four bytes each; returns how
    // many were written before the first one above 2^32 - 1 (all of them when
    // none is).
    static int32_t decodeGroups(const uint8_t* digits, int32_t groups, uint8_t* out) noexcept {
#pragma GCC unroll 4
        for (int32_t i = 0; i < groups; ++i, digits += 5, out += 4) {
            // Independent products, not a chain of them: this loop is the filter's speed.
            // The characters go in as they are; the offset of '!' in every
            // place comes off once.
            uint64_t value = static_cast<uint64_t>(digits[0]) * (85u * 85u * 85u * 85u) + digits[1] * (85u * 85u * 85u) + digits[2] * (85u * 85u) +
                             digits[3] * 85u + digits[4] - kDigitOffsets;
            if (value >> 32) return i;
            writeGroup(out, static_cast<uint32_t>(value));
        }
        return groups;
    }

    // The data has ended with fewer than five digits staged: their bytes,
    // then the ending's code.
    int32_t end(uint8_t* out, int32_t made) noexcept {
        int32_t code = ending_ < 0 ? ending_ : 0;
        if (ending_ == kMarker && staged_ == 1) {
            code = FLT_ERR_FORMAT;  // a final group of one digit
        } else if (ending_ >= 0 && staged_ >= 2) {
            if (flushPartialGroup(out, made) < 0) code = FLT_ERR_FORMAT;
        }
        staged_ = 0;
        finish(code);
        return made;
    }

    static void writeGroup(uint8_t* out, uint32_t value) noexcept {
        out[0] = static_cast<uint8_t>(value >> 24);
        out[1] = static_cast<uint8_t>(value >> 16);
        out[2] = static_cast<uint8_t>(value >> 8);
        out[3] = static_cast<uint8_t>(value);
    }

    // Pads the staged digits with 'u' and writes their bytes at out + made.
    int32_t flushPartialGroup(uint8_t* out, int32_t& made) noexcept {
        int32_t bytes = staged_ - 1;
        uint64_t value = 0;
        for (int32_t i = 0; i < 5; ++i) value = value * 85 + (i < staged_ ? stage_[stageStart_ + i] - 33u : 84u);
        if (value > 0xFFFFFFFFu) return FLT_ERR_FORMAT;
        uint8_t group[4];
        writeGroup(group, static_cast<uint32_t>(value));
        for (int32_t i = 0; i < bytes; ++i) out[made++] = group[i];
        return FLT_OK;
    }

    InputWindow input_;
    int32_t stageStart_ = 0;  // the first staged digit not yet decoded
    int32_t staged_ = 0;      // digits staged from stageStart_ on
    int32_t ending_ = kRunning;
    bool tilde_ = false;
    uint8_t stage_[kStageDigits + kStageSlack];
};

}  // namespace

ByteSource* openASCII85Decode(const FilterParameters&, ByteSource& upstream) noexcept {
    return createFilter<ASCII85Decode>(upstream);
}

}  // namespace zreps::wide::detail
