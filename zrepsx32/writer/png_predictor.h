// The PNG predictors that FlateDecode undoes with /Predictor 15: each row goes
// out behind a byte naming its filter, chosen per row by the smallest sum of
// absolute differences (the bytes read as signed), as libpng chooses.
#pragma once

#include "zrepsx32/writer/byte_stage.h"

#include <cstdint>

namespace zreps::wide {

// Filters a row of `rowBytes` into `filtered` (rowBytes + 1 bytes, the filter
// type first), with `previous` the row above (zeros above the first row) and
// `pixelBytes` the bytes of one pixel, at least 1. Returns the chosen filter
// type, 0 to 4.
int32_t filterRow(const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t pixelBytes,
                  uint8_t* filtered) noexcept;

// Bytes of working memory a PngPredictor needs for rows of rowBytes.
constexpr int64_t pngPredictorMemory(int64_t rowBytes) noexcept { return 2 * (rowBytes + 1); }

// A stage that takes whole rows of rowBytes and hands on filtered rows.
class PngPredictor final : public ByteStage {
public:
    // `memory` holds pngPredictorMemory(rowBytes) bytes and outlives the stage;
    // a stage built over no memory must not be used.
    PngPredictor(ByteStage& next, int32_t rowBytes, int32_t pixelBytes, uint8_t* memory) noexcept;
    void put(const uint8_t* row, int32_t count) noexcept override;  // count == rowBytes
    void finish() noexcept override { next_.finish(); }
    int32_t status() const noexcept override { return next_.status(); }

private:
    ByteStage& next_;
    int32_t rowBytes_;
    int32_t pixelBytes_;
    uint8_t* previous_;  // rowBytes: the last raw row
    uint8_t* filtered_;  // rowBytes + 1
};

}  // namespace zreps::wide
