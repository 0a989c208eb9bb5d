// ASCII85Decode: groups of five base-85 digits ('!'..'u') to four bytes,
// 'z' for four zero bytes, white space skipped, ended by "~>"; a final group
// of n < 5 digits gives n - 1 bytes.
#include "zrepsx32/filters/filter_base.h"

namespace zreps::wide::detail {
namespace {

class ASCII85Decode final : public DecodeFilterBase {
public:
    explicit ASCII85Decode(ByteSource& upstream) : input_(upstream) {}

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        // Each step may write four bytes; the window is a multiple of four.
        while (capacity - made >= 4) {
            int32_t available = input_.fill();
            if (available <= 0) {
                // Ended before "~>": a partial group still gives its bytes.
                if (available == 0 && digits_ >= 2) {
                    int32_t code = flushPartialGroup(out, made);
                    if (code < 0) {
                        finish(code);
                        return made;
                    }
                }
                finish(available);
                return made;
            }
            const uint8_t* p = input_.bytes + input_.pos;
            const uint8_t* end = input_.bytes + input_.end;
            while (p < end && capacity - made >= 4) {
                if (digits_ == 0 && !tilde_) {
                    // Whole groups in a row, the common case.
                    while (end - p >= 5 && capacity - made >= 4) {
                        uint32_t d0 = p[0] - 33u, d1 = p[1] - 33u, d2 = p[2] - 33u, d3 = p[3] - 33u, d4 = p[4] - 33u;
                        if ((d0 | d1 | d2 | d3 | d4) > 84u) {
                            // Line ends between groups are common: step over them here.
                            if (p[0] == '\n' || p[0] == '\r') {
                                ++p;
                                continue;
                            }
                            break;
                        }
                        // Independent products, not a chain of them: this loop is the filter's speed.
                        uint64_t value = static_cast<uint64_t>(d0) * (85u * 85u * 85u * 85u) + d1 * (85u * 85u * 85u) + d2 * (85u * 85u) + d3 * 85u + d4;
                        if (value > 0xFFFFFFFFu) break;  // reported below
                        writeGroup(out + made, static_cast<uint32_t>(value));
                        made += 4;
                        p += 5;
                    }
                    if (p == end || capacity - made < 4) break;
                }
                uint8_t c = *p++;
                if (tilde_) {
                    if (isWhiteSpace(c)) continue;
                    if (c != '>') return fail(p, made);
                    tilde_ = false;
                    if (digits_ == 1) return fail(p, made);
                    if (digits_ >= 2) {
                        int32_t code = flushPartialGroup(out, made);
                        if (code < 0) return fail(p, made);
                    }
                    input_.pos = static_cast<int32_t>(p - input_.bytes);
                    input_.giveBack();
                    finish(0);
                    return made;
                }
                if (c >= '!' && c <= 'u') {
                    group_ = group_ * 85 + (c - 33u);
                    if (++digits_ == 5) {
                        if (group_ > 0xFFFFFFFFu) return fail(p, made);
                        writeGroup(out + made, static_cast<uint32_t>(group_));
                        made += 4;
                        digits_ = 0;
                        group_ = 0;
                    }
                } else if (c == 'z') {
                    if (digits_ != 0) return fail(p, made);
                    writeGroup(out + made, 0);
                    made += 4;
                } else if (c == '~') {
                    tilde_ = true;
                } else if (!isWhiteSpace(c)) {
                    return fail(p, made);
                }
            }
            input_.pos = static_cast<int32_t>(p - input_.bytes);
        }
        return made;
    }

private:
    static void writeGroup(uint8_t* out, uint32_t value) noexcept {
        out[0] = static_cast<uint8_t>(value >> 24);
        out[1] = static_cast<uint8_t>(value >> 16);
        out[2] = static_cast<uint8_t>(value >> 8);
        out[3] = static_cast<uint8_t>(value);
    }

    // Pads the pending digits with 'u' and writes their bytes at out + made.
    int32_t flushPartialGroup(uint8_t* out, int32_t& made) noexcept {
        int32_t bytes = digits_ - 1;
        uint64_t value = group_;
        for (int32_t i = digits_; i < 5; ++i) value = value * 85 + 84;
        digits_ = 0;
        group_ = 0;
        if (value > 0xFFFFFFFFu) return FLT_ERR_FORMAT;
        uint8_t group[4];
        writeGroup(group, static_cast<uint32_t>(value));
        for (int32_t i = 0; i < bytes; ++i) out[made++] = group[i];
        return FLT_OK;
    }

    int32_t fail(const uint8_t* p, int32_t made) noexcept {
        input_.pos = static_cast<int32_t>(p - input_.bytes);
        finish(FLT_ERR_FORMAT);
        return made;
    }

    InputWindow input_;
    uint64_t group_ = 0;
    int32_t digits_ = 0;
    bool tilde_ = false;
};

}  // namespace

ByteSource* openASCII85Decode(const FilterParameters&, ByteSource& upstream) noexcept {
    return createFilter<ASCII85Decode>(upstream);
}

}  // namespace zreps::wide::detail
