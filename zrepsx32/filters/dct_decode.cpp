// DCTDecode: a JPEG collected whole (up to its EOI marker, so the program
// text after it stays upstream), decoded at once, then served row by row.
// Its memory is bounded by FilterParameters.wholeImageLimit, for the
// collected data, the decoder's working memory and the decoded image alike.
#include "zrepsx32/filters/filter_base.h"
#include "zrepsx32/filters/jpeg_decoder.h"

#include <cstring>

namespace zreps::wide::detail {
namespace {

// Finds where a JPEG ends by walking its markers: segment lengths are
// skipped (an APP segment may hold a whole thumbnail with its own EOI) and
// entropy-coded data runs to the next marker that is not a restart.
class JpegEndFinder {
public:
    // Scans bytes[0, count); returns the count up to and including EOI, or
    // -1 when the end is not among them; a stream not starting with SOI is
    // FLT_ERR_FORMAT (returned as -2).
    int32_t scan(const uint8_t* bytes, int32_t count) noexcept {
        for (int32_t i = 0; i < count;) {
            uint8_t c = bytes[i];
            switch (state_) {
            case State::Start0:
                if (c != 0xFF) return -2;
                state_ = State::Start1;
                ++i;
                break;
            case State::Start1:
                if (c != 0xD8) return -2;
                state_ = State::Marker;
                ++i;
                break;
            case State::Marker:
                // Bytes between segments are skipped, as decoders do.
                if (c == 0xFF) state_ = State::MarkerCode;
                ++i;
                break;
            case State::MarkerCode:
                ++i;
                if (c == 0xFF) break;  // fill
                if (c == 0xD9) return i;
                if (c == 0x01 || c == 0xD8 || (c >= 0xD0 && c <= 0xD7)) {
                    state_ = afterSegment_ ? State::Entropy : State::Marker;
                    break;
                }
                if (c == 0x00) {
                    state_ = afterSegment_ ? State::Entropy : State::Marker;
                    break;
                }
                startOfScan_ = c == 0xDA;
                state_ = State::Length0;
                break;
            case State::Length0:
                length_ = c << 8;
                state_ = State::Length1;
                ++i;
                break;
            case State::Length1:
                length_ |= c;
                length_ -= 2;
                ++i;
                state_ = length_ > 0 ? State::Payload : endOfSegment();
                break;
            case State::Payload: {
                int32_t take = count - i < length_ ? count - i : length_;
                i += take;
                length_ -= take;
                if (length_ == 0) state_ = endOfSegment();
                break;
            }
            case State::Entropy: {
                const void* mark = std::memchr(bytes + i, 0xFF, static_cast<size_t>(count - i));
                if (mark == nullptr) return -1;
                i = static_cast<int32_t>(static_cast<const uint8_t*>(mark) - bytes) + 1;
                state_ = State::MarkerCode;
                break;
            }
            }
        }
        return -1;
    }

private:
    enum class State { Start0, Start1, Marker, MarkerCode, Length0, Length1, Payload, Entropy };

    State endOfSegment() noexcept {
        afterSegment_ = startOfScan_;
        return startOfScan_ ? State::Entropy : State::Marker;
    }

    State state_ = State::Start0;
    int32_t length_ = 0;
    bool startOfScan_ = false;
    bool afterSegment_ = false;  // inside a scan: stray bytes are entropy data
};

class DCTDecode final : public DecodeFilterBase {
public:
    DCTDecode(const FilterParameters& parameters, ByteSource& upstream)
        : input_(upstream), colorTransform_(parameters.colorTransform), limit_(parameters.wholeImageLimit) {}

    ~DCTDecode() override {
        zrFree(collected_);
        releaseJpeg(&image_);
    }

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        if (image_.samples == nullptr) {
            int32_t code = collect();
            if (code == FLT_OK) code = decodeCollected();
            if (code != FLT_OK) {
                finish(code);
                return 0;
            }
        }
        int64_t total = static_cast<int64_t>(image_.width) * image_.height * image_.components;
        int64_t count = total - served_;
        if (count > capacity) count = capacity;
        std::memcpy(out, image_.samples + served_, static_cast<size_t>(count));
        served_ += count;
        if (served_ == total) finish(0);
        return static_cast<int32_t>(count);
    }

private:
    // Takes the upstream's bytes up to the EOI marker, or to its end.
    int32_t collect() noexcept {
        for (;;) {
            int32_t available = input_.fill();
            if (available < 0) return available;
            if (available == 0) return collectedLength_ > 0 ? FLT_OK : FLT_ERR_FORMAT;
            const uint8_t* start = input_.bytes + input_.pos;
            int32_t found = finder_.scan(start, available);
            if (found == -2) return FLT_ERR_FORMAT;
            int32_t take = found > 0 ? found : available;
            if (!append(start, take)) return FLT_ERR_MEMORY;
            input_.pos += take;
            if (found > 0) {
                input_.giveBack();
                return FLT_OK;
            }
        }
    }

    bool append(const uint8_t* bytes, int32_t count) noexcept {
        int64_t needed = static_cast<int64_t>(collectedLength_) + count;
        if (needed > limit_) return false;
        if (needed > collectedCapacity_) {
            int64_t capacity = collectedCapacity_ == 0 ? 64 * 1024 : static_cast<int64_t>(collectedCapacity_) * 2;
            if (capacity < needed) capacity = needed;
            if (capacity > limit_) capacity = limit_;
            auto* grown = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(capacity)));
            if (grown == nullptr) return false;
            if (collectedLength_ > 0) std::memcpy(grown, collected_, static_cast<size_t>(collectedLength_));
            zrFree(collected_);
            collected_ = grown;
            collectedCapacity_ = static_cast<int32_t>(capacity);
        }
        std::memcpy(collected_ + collectedLength_, bytes, static_cast<size_t>(count));
        collectedLength_ += count;
        return true;
    }

    int32_t decodeCollected() noexcept {
        int32_t width = 0, height = 0, components = 0;
        if (!readJpegFrame(collected_, collectedLength_, &width, &height, &components)) return FLT_ERR_FORMAT;
        // The frame header's claim is checked against the limit, and against
        // what the data it came with could code at the most (a few bits an
        // 8x8 block), before any of it is allocated.
        int64_t decoded = static_cast<int64_t>(width) * height * (components < 3 ? components : components == 3 ? 3 : 4);
        if (decoded > limit_ || decoded > static_cast<int64_t>(collectedLength_) * 2048 + (4 << 20)) return FLT_ERR_MEMORY;
        int32_t code = decodeJpeg(collected_, collectedLength_, colorTransform_, limit_, &image_);
        zrFree(collected_);
        collected_ = nullptr;
        collectedLength_ = 0;
        collectedCapacity_ = 0;
        if (code == FLT_OK && (image_.width <= 0 || image_.height <= 0)) return FLT_ERR_FORMAT;
        return code;
    }

    InputWindow input_;
    int32_t colorTransform_;
    int64_t limit_;
    JpegEndFinder finder_;
    uint8_t* collected_ = nullptr;
    int32_t collectedLength_ = 0;
    int32_t collectedCapacity_ = 0;
    JpegImage image_;
    int64_t served_ = 0;
};

}  // namespace

ByteSource* openDCTDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
    return createFilter<DCTDecode>(parameters, upstream);
}

}  // namespace zreps::wide::detail
