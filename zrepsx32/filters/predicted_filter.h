// The base of the decode filters whose data may carry a predictor (Flate and
// LZW): the filter makes the raw bytes, this base undoes the prediction.
#pragma once

#include "zrepsx32/filters/filter_base.h"
#include "zrepsx32/filters/predictor.h"

#include <cstdint>

namespace zreps::wide::detail {

class PredictedDecodeFilter : public DecodeFilterBase {
protected:
    // Takes the predictor's parameters; FLT_OK or FLT_ERR_FORMAT.
    int32_t configurePredictor(const FilterParameters& parameters) noexcept { return predictor_.configure(parameters); }

    // Makes raw bytes into buffer[0, capacity) and returns the count; sets
    // *endCode once the data has ended (0), or on an error.
    virtual int32_t decodeRaw(uint8_t* buffer, int32_t capacity, int32_t* endCode) noexcept = 0;

    int32_t decode(uint8_t* out, int32_t capacity) noexcept final {
        if (!predictor_.active()) {
            int32_t endCode = InputWindow::kRunning;
            int32_t made = decodeRaw(out, capacity, &endCode);
            if (endCode != InputWindow::kRunning) finish(endCode);
            return made;
        }
        // The predictor writes up to one byte more than it is given.
        int32_t rawCapacity = capacity - 1 < kRawCapacity ? capacity - 1 : kRawCapacity;
        for (;;) {
            int32_t endCode = InputWindow::kRunning;
            int32_t raw = decodeRaw(raw_, rawCapacity, &endCode);
            int32_t made = predictor_.apply(raw_, raw, out);
            if (made < 0) {
                finish(made);
                return 0;
            }
            if (endCode != InputWindow::kRunning) {
                if (endCode == 0) made += predictor_.flush(out + made);
                finish(endCode);
                return made;
            }
            if (made > 0) return made;
        }
    }

    static constexpr int32_t kRawCapacity = 16 * 1024;

private:
    Predictor predictor_;
    uint8_t raw_[kRawCapacity];
};

}  // namespace zreps::wide::detail
