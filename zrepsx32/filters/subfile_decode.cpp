// SubFileDecode: the upstream's bytes up to the (EODCount + 1)th occurrence of
// EODString, which is consumed but not passed on; with an empty EODString,
// exactly EODCount bytes, or everything to the upstream's end when EODCount
// is 0 as well.
#include "zrepsx32/filters/filter_base.h"

#include <cstring>

namespace zreps::wide::detail {
namespace {

class SubFileDecode final : public DecodeFilterBase {
public:
    // marker: the EOD string and its failure table, in one kernel block
    // owned by the filter.
    SubFileDecode(const FilterParameters& parameters, ByteSource& upstream, uint8_t* marker)
        : input_(upstream), countLeft_(parameters.eodCount), markerLength_(parameters.eodStringLength),
          unlimited_(parameters.eodStringLength == 0 && parameters.eodCount == 0), marker_(marker) {
        if (markerLength_ > 0) {
            std::memcpy(marker_, parameters.eodString, static_cast<size_t>(markerLength_));
            // fallback_[i]: the longest proper prefix of marker[0, i] that is also its suffix.
            fallback_ = reinterpret_cast<int32_t*>(marker_ + alignedLength(markerLength_));
            fallback_[0] = 0;
            for (int32_t i = 1, k = 0; i < markerLength_; ++i) {
                while (k > 0 && marker_[i] != marker_[k]) k = fallback_[k - 1];
                if (marker_[i] == marker_[k]) ++k;
                fallback_[i] = k;
            }
        }
    }

    ~SubFileDecode() override { zrFree(marker_); }

    static int32_t alignedLength(int32_t length) noexcept { return (length + 7) & ~7; }

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        return markerLength_ > 0 ? decodeToMarker(out, capacity) : decodeCount(out, capacity);
    }

private:
    int32_t decodeCount(uint8_t* out, int32_t capacity) noexcept {
        if (!unlimited_ && countLeft_ == 0) {
            input_.giveBack();
            finish(0);
            return 0;
        }
        int32_t available = input_.fill();
        if (available <= 0) {
            finish(available);
            return 0;
        }
        int32_t count = available < capacity ? available : capacity;
        if (!unlimited_ && count > countLeft_) count = static_cast<int32_t>(countLeft_);
        std::memcpy(out, input_.bytes + input_.pos, static_cast<size_t>(count));
        input_.pos += count;
        if (!unlimited_) {
            countLeft_ -= count;
            if (countLeft_ == 0) {
                input_.giveBack();
                finish(0);
            }
        }
        return count;
    }

    int32_t decodeToMarker(uint8_t* out, int32_t capacity) noexcept {
        int32_t made = 0;
        // A byte can release at most the whole pending match plus itself.
        while (capacity - made > markerLength_) {
            int32_t available = input_.fill();
            if (available <= 0) {
                // Ended before the marker: a partial match was data after all.
                std::memcpy(out + made, marker_, static_cast<size_t>(matched_));
                made += matched_;
                matched_ = 0;
                finish(available);
                return made;
            }
            const uint8_t* p = input_.bytes + input_.pos;
            const uint8_t* end = input_.bytes + input_.end;
            while (p < end && capacity - made > markerLength_) {
                if (matched_ == 0) {
                    // Copy straight up to the next byte that could start the marker.
                    int32_t room = capacity - made - markerLength_;
                    int32_t span = static_cast<int32_t>(end - p) < room ? static_cast<int32_t>(end - p) : room;
                    const void* hit = std::memchr(p, marker_[0], static_cast<size_t>(span));
                    int32_t plain = hit == nullptr ? span : static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p);
                    std::memcpy(out + made, p, static_cast<size_t>(plain));
                    made += plain;
                    p += plain;
                    if (hit == nullptr) continue;
                }
                uint8_t c = *p++;
                while (matched_ > 0 && marker_[matched_] != c) {
                    // The bytes that slide out of the match are data.
                    int32_t keep = fallback_[matched_ - 1];
                    std::memcpy(out + made, marker_, static_cast<size_t>(matched_ - keep));
                    made += matched_ - keep;
                    matched_ = keep;
                }
                if (marker_[matched_] == c) {
                    ++matched_;
                } else {
                    out[made++] = c;
                }
                if (matched_ == markerLength_) {
                    matched_ = 0;
                    if (countLeft_ == 0) {
                        input_.pos = static_cast<int32_t>(p - input_.bytes);
                        input_.giveBack();
                        finish(0);
                        return made;
                    }
                    --countLeft_;
                    std::memcpy(out + made, marker_, static_cast<size_t>(markerLength_));
                    made += markerLength_;
                }
            }
            input_.pos = static_cast<int32_t>(p - input_.bytes);
        }
        return made;
    }

    InputWindow input_;
    int64_t countLeft_;
    int32_t markerLength_;
    int32_t matched_ = 0;
    bool unlimited_;
    uint8_t* marker_;
    int32_t* fallback_ = nullptr;
};

}  // namespace

ByteSource* openSubFileDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
    uint8_t* marker = nullptr;
    if (parameters.eodStringLength > 0) {
        int64_t bytes = SubFileDecode::alignedLength(parameters.eodStringLength) + static_cast<int64_t>(parameters.eodStringLength) * 4;
        marker = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(bytes)));
        if (marker == nullptr) return nullptr;
    }
    ByteSource* filter = createFilter<SubFileDecode>(parameters, upstream, marker);
    if (filter == nullptr) zrFree(marker);
    return filter;
}

}  // namespace zreps::wide::detail
