// The per-row choice of PNG filter and the stage that applies it.
#include "compact_writer/png_predictor.h"

#include <cstdlib>
#include <cstring>

namespace zreps::wide {

namespace {

// Reads the byte as a signed difference and takes its size: 255 counts as 1, 128 as 128.
inline uint32_t signedMagnitude(uint8_t value) noexcept { return value < 128 ? value : 256u - value; }

inline uint8_t paeth(int32_t left, int32_t above, int32_t aboveLeft) noexcept {
    // With left 10, above 20 and aboveLeft 12 the estimate is 18, the distances are 8, 2 and 6,
    // and above is chosen. Ties go to left, then above; a decoder repeats this order, so it must
    // not change.
    const int32_t estimate = left + above - aboveLeft;
    const int32_t toLeft = std::abs(estimate - left);
    const int32_t toAbove = std::abs(estimate - above);
    const int32_t toAboveLeft = std::abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) return static_cast<uint8_t>(left);
    if (toAbove <= toAboveLeft) return static_cast<uint8_t>(above);
    return static_cast<uint8_t>(aboveLeft);
}

}  // namespace

int32_t filterRow(const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t pixelBytes,
                  uint8_t* filtered, uint8_t* scratch) noexcept {
    // Candidates 1 to 4 (Sub, Up, Average, Paeth) are built side by side in
    // scratch; None is the row itself.
    uint8_t* const sub = scratch;
    // Each candidate takes rowBytes + 1 bytes, so scratch needs four times that. The first byte of
    // each is left unused.
    uint8_t* const up = scratch + (rowBytes + 1);
    uint8_t* const average = scratch + 2 * (rowBytes + 1);
    uint8_t* const paethRow = scratch + 3 * (rowBytes + 1);
    uint32_t sums[5] = {0, 0, 0, 0, 0};
    for (int32_t i = 0; i < rowBytes; ++i) {
        const int32_t x = row[i];
        // Neighbours left of the first pixel count as 0.
        const int32_t left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        const int32_t above = previous[i];
        const int32_t aboveLeft = i >= pixelBytes ? previous[i - pixelBytes] : 0;
        // Differences wrap modulo 256: 3 - 250 is stored as 9, and adding 250 back gives 3.
        const auto s = static_cast<uint8_t>(x - left);
        const auto u = static_cast<uint8_t>(x - above);
        const auto a = static_cast<uint8_t>(x - ((left + above) >> 1));
        const auto p = static_cast<uint8_t>(x - paeth(left, above, aboveLeft));
        sub[1 + i] = s;
        up[1 + i] = u;
        average[1 + i] = a;
        paethRow[1 + i] = p;
        sums[0] += signedMagnitude(static_cast<uint8_t>(x));
        sums[1] += signedMagnitude(s);
        sums[2] += signedMagnitude(u);
        sums[3] += signedMagnitude(a);
        sums[4] += signedMagnitude(p);
    }
    int32_t best = 0;
    // The smallest sum wins, and a tie keeps the lower type.
    for (int32_t type = 1; type < 5; ++type)
        if (sums[type] < sums[best]) best = type;
    filtered[0] = static_cast<uint8_t>(best);
    if (best == 0) {
        std::memcpy(filtered + 1, row, static_cast<size_t>(rowBytes));
    } else {
        std::memcpy(filtered + 1, scratch + (best - 1) * (rowBytes + 1) + 1, static_cast<size_t>(rowBytes));
    }
    return best;
}

// The memory is cut into the previous row, the filtered row and four candidates, 6 * (rowBytes +
// 1) bytes in all. Pixels smaller than a byte use a distance of 1.
PngPredictor::PngPredictor(ByteStage& next, int32_t rowBytes, int32_t pixelBytes, uint8_t* memory) noexcept
    : next_(next), rowBytes_(rowBytes), pixelBytes_(pixelBytes < 1 ? 1 : pixelBytes), previous_(memory),
      filtered_(memory + (rowBytes + 1)), scratch_(memory + 2 * (rowBytes + 1)) {
    // The first row is predicted from a row of zeros.
    std::memset(previous_, 0, static_cast<size_t>(rowBytes));
}

void PngPredictor::put(const uint8_t* row, int32_t count) noexcept {
    if (count != rowBytes_) return;
    filterRow(row, previous_, rowBytes_, pixelBytes_, filtered_, scratch_);
    next_.put(filtered_, rowBytes_ + 1);
    // The unfiltered row is kept, and only after filtering, because the next row is predicted from
    // original samples.
    std::memcpy(previous_, row, static_cast<size_t>(rowBytes_));
}

}  // namespace zreps::wide
