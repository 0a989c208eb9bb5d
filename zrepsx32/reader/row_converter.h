// Turns one row of raw samples into one delivered row: unpacks 1- to 16-bit
// components, applies Decode and the scaling to 8 bits through per-component
// tables built once an image, and composes grey, RGB, palette indexes or bits.
// Everything it holds is one row wide or a fixed table; all of it comes from
// the kernel.
#pragma once

#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/reader/delivery_plan.h"

#include <cstdint>

namespace zreps::wide {

class RowConverter {
public:
    RowConverter() noexcept = default;
    ~RowConverter();
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;

    // Builds the tables and the working row for the plan; the description's
    // lookup is read here and not kept. FLT_OK or FLT_ERR_MEMORY.
    int32_t prepare(const ImageDescription& image, const DeliveryPlan& plan) noexcept;

    // Converts one row. planes[p] holds plan.planeRowBytes bytes of plane p.
    // Returns the delivered row (plan.deliveredRowBytes bytes): `out`, or
    // planes[0] itself when the samples already are the delivered row and
    // passThrough is allowed.
    const uint8_t* convert(const uint8_t* const* planes, uint8_t* out, bool passThrough) const noexcept {
        return convert(planes, out, passThrough, 0, plan_.width);
    }
    // The same for the pixels [from, to) of the row alone (from a multiple of
    // 8): the rest of `out` is left as it was.
    const uint8_t* convert(const uint8_t* const* planes, uint8_t* out, bool passThrough, int32_t from,
                           int32_t to) const noexcept;

    // True when rows of this image are delivered as their samples stand.
    bool passesSamplesThrough() const noexcept { return passThrough_; }

private:
    void release() noexcept;
    void decodeLevels(const uint8_t* const* planes, int32_t from, int32_t to) const noexcept;

    DeliveryPlan plan_{};
    int32_t bits_ = 8;
    int32_t components_ = 1;
    bool passThrough_ = false;
    uint16_t* tables_ = nullptr;   // components_ tables of 2^bits_ levels (or indexes)
    int32_t tableEntries_ = 0;
    uint16_t* levels_ = nullptr;   // one row of decoded levels, pixel by pixel
    uint8_t* rgbLookup_ = nullptr; // IndexToRgb: R, G, B of each index 0..hival
    // One-component samples of 1, 2 or 4 bits delivered as 8-bit levels or
    // indexes: the levels of every sample a byte holds, for each byte value.
    uint8_t* byteLevels_ = nullptr;
    int32_t samplesPerByte_ = 0;
};

// The 8-bit level (or, for Indexed, the index) that sample `code` of
// component `component` stands for. Exposed for the tests' reference.
uint16_t levelForSample(const ImageDescription& image, int32_t component, uint32_t code) noexcept;

}  // namespace zreps::wide
