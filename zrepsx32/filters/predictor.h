// The predictors Flate and LZW data may carry (/DecodeParms): TIFF predictor 2
// (horizontal differences per component) and the PNG filters (predictors
// 10..15, one filter-type byte ahead of each row).
#pragma once

#include "zrepsx32/filters/decode_filter.h"

#include <cstdint>

namespace zreps::wide::detail {

class Predictor {
public:
    Predictor() = default;
    ~Predictor();
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;

    // Takes the parameters; FLT_OK or FLT_ERR_FORMAT.
    int32_t configure(const FilterParameters& parameters) noexcept;
    // Whether there is anything to undo (predictor 1 is none).
    bool active() const noexcept { return kind_ != Kind::None; }

    // Undoes the prediction of the next `count` bytes of the stream, writing
    // to `out`, which must have room for count + 1 bytes. Returns the bytes
    // written (PNG drops each row's type byte; 16-bit TIFF data holds one byte
    // back until its pair is complete) or a negative FLT_ERR_* code.
    int32_t apply(const uint8_t* in, int32_t count, uint8_t* out) noexcept;
    // At the end of the data: writes a held byte, if any; returns 0 or 1.
    int32_t flush(uint8_t* out) noexcept;

    static constexpr int32_t kMaxColors = 32;

private:
    enum class Kind { None, Tiff, Png };

    int32_t applyTiff(const uint8_t* in, int32_t count, uint8_t* out) noexcept;
    int32_t applyPng(const uint8_t* in, int32_t count, uint8_t* out) noexcept;
    bool growRow(int64_t needed) noexcept;
    void startTiffRow() noexcept;

    Kind kind_ = Kind::None;
    int32_t colors_ = 1;
    int32_t bitsPerComponent_ = 8;
    int64_t rowBytes_ = 0;
    int64_t limit_ = 0;
    int32_t rowPos_ = 0;

    // PNG: the previous row, overwritten in place by the current one; grown
    // only as row bytes arrive (the row before the first is all zeros).
    uint8_t* row_ = nullptr;
    int32_t rowCapacity_ = 0;
    int32_t bytesPerPixel_ = 1;
    int32_t rowType_ = -1;  // -1: the next byte is the row's filter type
    int32_t ringIndex_ = 0;
    uint8_t upLeft_[kMaxColors * 2] = {};  // the previous row's bytes one pixel back, for Paeth

    // TIFF: the previous sample of each component in the row.
    uint16_t last_[kMaxColors] = {};
    int32_t component_ = 0;
    int64_t samplesPerRow_ = 0;
    int64_t sampleInRow_ = 0;
    int32_t heldByte_ = -1;  // 16-bit samples: the high byte waiting for its low byte
};

}  // namespace zreps::wide::detail
