// RunLengthDecode: a length byte n then n + 1 literal bytes (n < 128), or the
// next byte 257 - n times (n > 128); 128 ends the data.
#include "zrepsx32/filters/filter_base.h"

#include <cstring>

namespace zreps::wide::detail {
namespace {

// Expands runs into the caller's buffer as a small state machine whose counters outlive each
// decode call, so a run may be split by the end of the input window or of the output. At most one
// of literalLeft_ and repeatLeft_ is above zero, and a new length byte is read only when both are
// zero.
class RunLengthDecode final : public DecodeFilterBase {
public:
    explicit RunLengthDecode(ByteSource& upstream) : input_(upstream) {}

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        while (made < capacity) {
            // Output that needs no input comes first, so a pending repeat is finished without
            // calling fill, even if the upstream has ended.
            if (repeatLeft_ > 0 && haveRepeatByte_) {
                int32_t count = repeatLeft_ < capacity - made ? repeatLeft_ : capacity - made;
                std::memset(out + made, repeatByte_, static_cast<size_t>(count));
                made += count;
                repeatLeft_ -= count;
                continue;
            }
            int32_t available = input_.fill();
            if (available <= 0) {
                // Ended before 128: the runs read so far are the data.
                finish(available);
                return made;
            }
            const uint8_t* p = input_.bytes + input_.pos;
            if (literalLeft_ > 0) {
                int32_t count = literalLeft_;
                if (count > available) count = available;
                if (count > capacity - made) count = capacity - made;
                std::memcpy(out + made, p, static_cast<size_t>(count));
                made += count;
                literalLeft_ -= count;
                input_.pos += count;
            } else if (repeatLeft_ > 0) {
                repeatByte_ = *p;
                haveRepeatByte_ = true;
                input_.pos += 1;
            } else {
                uint8_t length = *p;
                input_.pos += 1;
                if (length < 128) {
                    literalLeft_ = length + 1;
                } else if (length > 128) {
                    // 129 gives 128 copies and 255 gives 2. Clearing haveRepeatByte_ makes the
                    // next pass fetch this run's byte instead of reusing the last one.
                    repeatLeft_ = 257 - length;
                    haveRepeatByte_ = false;
                } else {
                    // pos is already past the 128, so the end mark counts as consumed when the
                    // window is given back.
                    input_.giveBack();
                    finish(0);
                    return made;
                }
            }
        }
        return made;
    }

private:
    InputWindow input_;
    int32_t literalLeft_ = 0;
    int32_t repeatLeft_ = 0;
    uint8_t repeatByte_ = 0;
    bool haveRepeatByte_ = false;
};

}  // namespace

ByteSource* openRunLengthDecode(const FilterParameters&, ByteSource& upstream) noexcept {
    return createFilter<RunLengthDecode>(upstream);
}

}  // namespace zreps::wide::detail
