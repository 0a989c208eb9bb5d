// Undoing the TIFF and PNG predictors on a decoded stream, one block at a time.
#include "zrepsx32/filters/predictor.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <cstdlib>
#include <cstring>

namespace zreps::wide::detail {

// Turns predicted bytes back into plain samples as they arrive, keeping enough state between calls
// that a block may end in the middle of a row or of a 16-bit sample. configure picks the mode and
// the row geometry, apply sends each block to the TIFF or PNG routine, and flush belongs after the
// last block. The TIFF path remembers one sample per component, while the PNG path keeps a whole
// row in row_, which growRow allocates and the destructor frees.
Predictor::~Predictor() { zrFree(row_); }

int32_t Predictor::configure(const FilterParameters& parameters) noexcept {
    if (parameters.predictor == 1) {
        kind_ = Kind::None;
        return FLT_OK;
    }
    // The six PNG values are treated alike, because the byte ahead of each row, not this number,
    // selects the filter.
    bool png = parameters.predictor >= 10 && parameters.predictor <= 15;
    if (parameters.predictor != 2 && !png) return FLT_ERR_FORMAT;
    int32_t bits = parameters.bitsPerComponent;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return FLT_ERR_FORMAT;
    if (parameters.colors < 1 || parameters.colors > kMaxColors || parameters.columns < 1) return FLT_ERR_FORMAT;
    kind_ = png ? Kind::Png : Kind::Tiff;
    colors_ = parameters.colors;
    bitsPerComponent_ = bits;
    int64_t bitsPerPixel = static_cast<int64_t>(colors_) * bits;
    // Rows are padded to whole bytes: 3 colors of 4 bits over 5 columns make 60 bits, so rowBytes_
    // is 8, while samplesPerRow_ is 15 and bytesPerPixel_ is 2 (12 bits rounded up).
    rowBytes_ = (bitsPerPixel * parameters.columns + 7) / 8;
    bytesPerPixel_ = static_cast<int32_t>((bitsPerPixel + 7) / 8);
    samplesPerRow_ = static_cast<int64_t>(colors_) * parameters.columns;
    limit_ = parameters.wholeImageLimit;
    rowPos_ = 0;
    rowType_ = -1;
    startTiffRow();
    return FLT_OK;
}

// The first pixel of a row has no left neighbour, so it is added to zeros; keeping last_ would
// carry one row's values into the next.
void Predictor::startTiffRow() noexcept {
    std::memset(last_, 0, sizeof last_);
    component_ = 0;
    sampleInRow_ = 0;
    rowPos_ = 0;
}

int32_t Predictor::apply(const uint8_t* in, int32_t count, uint8_t* out) noexcept {
    if (kind_ == Kind::None) {
        std::memcpy(out, in, static_cast<size_t>(count));
        return count;
    }
    return kind_ == Kind::Png ? applyPng(in, count, out) : applyTiff(in, count, out);
}

int32_t Predictor::flush(uint8_t* out) noexcept {
    if (heldByte_ < 0) return 0;
    // The low byte never came, so its carry is unknown and the high byte is restored from the
    // previous sample's high half alone.
    out[0] = static_cast<uint8_t>(heldByte_ + (last_[component_] >> 8));
    heldByte_ = -1;
    return 1;
}

int32_t Predictor::applyTiff(const uint8_t* in, int32_t count, uint8_t* out) noexcept {
    int32_t made = 0;
    const int32_t bits = bitsPerComponent_;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t raw = in[i];
        if (bits == 8) {
            if (sampleInRow_ < samplesPerRow_) {
                raw = static_cast<uint8_t>(raw + last_[component_]);
                last_[component_] = raw;
                if (++component_ == colors_) component_ = 0;
                ++sampleInRow_;
            }
            out[made++] = raw;
        } else if (bits == 16) {
            if (sampleInRow_ >= samplesPerRow_) {
                out[made++] = raw;
            } else if (heldByte_ < 0) {
                heldByte_ = raw;
            } else {
                // The sum needs both bytes, as a carry can cross them: 0x01FF plus a previous
                // 0x0001 is 0x0200. A byte held since the last call lets one input byte yield two,
                // hence the extra byte of room in out.
                uint16_t value = static_cast<uint16_t>((heldByte_ << 8 | raw) + last_[component_]);
                last_[component_] = value;
                if (++component_ == colors_) component_ = 0;
                ++sampleInRow_;
                heldByte_ = -1;
                out[made++] = static_cast<uint8_t>(value >> 8);
                out[made++] = static_cast<uint8_t>(value);
            }
        } else {
            const uint32_t mask = (1u << bits) - 1;
            uint32_t result = 0;
            // Samples are taken from the high bits down. With 4 bits, one component and last_ at
            // 0, 0x35 gives 3, then 3 + 5 = 8, so the byte becomes 0x38. Padding bits past
            // samplesPerRow_ are copied unchanged.
            for (int32_t shift = 8 - bits; shift >= 0; shift -= bits) {
                uint32_t value = (raw >> shift) & mask;
                if (sampleInRow_ < samplesPerRow_) {
                    value = (value + last_[component_]) & mask;
                    last_[component_] = static_cast<uint16_t>(value);
                    if (++component_ == colors_) component_ = 0;
                    ++sampleInRow_;
                }
                result |= value << shift;
            }
            out[made++] = static_cast<uint8_t>(result);
        }
        if (++rowPos_ == rowBytes_) startTiffRow();
    }
    return made;
}

// Doubles the capacity, but not past rowBytes_, since no row can use more. On failure the old row_
// and its capacity stay as they were.
bool Predictor::growRow(int64_t needed) noexcept {
    if (needed <= rowCapacity_) return true;
    if (needed > limit_ || needed > 0x40000000) return false;
    int64_t capacity = rowCapacity_ < 4096 ? 4096 : static_cast<int64_t>(rowCapacity_) * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > rowBytes_) capacity = rowBytes_;
    auto* grown = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(capacity)));
    if (grown == nullptr) return false;
    if (rowCapacity_ > 0) std::memcpy(grown, row_, static_cast<size_t>(rowCapacity_));
    // The new tail stands for the missing row above the first one, so it must read as zeros. Once
    // the first row is complete the capacity covers rowBytes_, and later rows never grow it.
    std::memset(grown + rowCapacity_, 0, static_cast<size_t>(capacity - rowCapacity_));
    zrFree(row_);
    row_ = grown;
    rowCapacity_ = static_cast<int32_t>(capacity);
    return true;
}

int32_t Predictor::applyPng(const uint8_t* in, int32_t count, uint8_t* out) noexcept {
    int32_t made = 0;
    int32_t i = 0;
    const int32_t bpp = bytesPerPixel_;
    while (i < count) {
        if (rowType_ < 0) {
            if (in[i] > 4) return FLT_ERR_FORMAT;
            rowType_ = in[i++];
            rowPos_ = 0;
            ringIndex_ = 0;
            continue;
        }
        int64_t take64 = rowBytes_ - rowPos_;
        if (take64 > count - i) take64 = count - i;
        int32_t take = static_cast<int32_t>(take64);
        if (!growRow(static_cast<int64_t>(rowPos_) + take)) return FLT_ERR_MEMORY;
        uint8_t* row = row_;
        const uint8_t* raw = in + i;
        int32_t start = rowPos_;
        int32_t stop = rowPos_ + take;
        // Before x the buffer holds restored bytes of this row, from x on those of the previous
        // one. So row[x - bpp] is the left neighbour and row[x], until written, the byte above;
        // the loops must run forward.
        switch (rowType_) {
        case 0:
            std::memcpy(row + start, raw, static_cast<size_t>(take));
            break;
        case 1:
            for (int32_t x = start; x < stop; ++x) row[x] = static_cast<uint8_t>(raw[x - start] + (x >= bpp ? row[x - bpp] : 0));
            break;
        case 2:
            for (int32_t x = start; x < stop; ++x) row[x] = static_cast<uint8_t>(raw[x - start] + row[x]);
            break;
        case 3:
            for (int32_t x = start; x < stop; ++x) {
                int left = x >= bpp ? row[x - bpp] : 0;
                row[x] = static_cast<uint8_t>(raw[x - start] + ((left + row[x]) >> 1));
            }
            break;
        default:
            for (int32_t x = start; x < stop; ++x) {
                int left = x >= bpp ? row[x - bpp] : 0;
                int up = row[x];
                // The byte above and to the left was overwritten bpp steps ago, so it comes from
                // the ring. It must be read before the slot takes this column's upper byte.
                int upLeft = x >= bpp ? upLeft_[ringIndex_] : 0;
                upLeft_[ringIndex_] = static_cast<uint8_t>(up);
                if (++ringIndex_ == bpp) ringIndex_ = 0;
                int estimate = left + up - upLeft;
                int toLeft = std::abs(estimate - left);
                int toUp = std::abs(estimate - up);
                int toUpLeft = std::abs(estimate - upLeft);
                // Ties go to left, then up, as PNG requires. With left 10, up 20 and upLeft 12 the
                // estimate is 18, the distances are 8, 2 and 6, and up is chosen.
                int predicted = (toLeft <= toUp && toLeft <= toUpLeft) ? left : (toUp <= toUpLeft ? up : upLeft);
                row[x] = static_cast<uint8_t>(raw[x - start] + predicted);
            }
            break;
        }
        std::memcpy(out + made, row + start, static_cast<size_t>(take));
        made += take;
        i += take;
        rowPos_ = stop;
        if (rowPos_ == rowBytes_) rowType_ = -1;
    }
    return made;
}

}  // namespace zreps::wide::detail
