// The per-row choice of PNG filter and the stage that applies it.
#include "zrepsx32/writer/png_predictor.h"

#include <cstdlib>
#include <cstring>

namespace zreps::wide {

namespace {

// Bytes count by their distance from zero modulo 256: 255 reads as -1 and gives 1, while 128 gives
// 128, which fits because the negation is done in 32 bits.
inline uint32_t signedMagnitude(uint8_t value) noexcept {
    const int32_t v = static_cast<int8_t>(value);
    return static_cast<uint32_t>(v < 0 ? -v : v);
}

// Paeth's predictor without branches, so that the loops below vectorize.
inline int32_t paeth(int32_t left, int32_t above, int32_t aboveLeft) noexcept {
    // With the estimate p = left + above - aboveLeft, p - left reduces to above - aboveLeft, and
    // the other two distances follow likewise. For left 10, above 20, aboveLeft 12, p is 18 and
    // the distances are 8, 2 and 6, so above is returned.
    const int32_t toLeft = std::abs(above - aboveLeft);
    const int32_t toAbove = std::abs(left - aboveLeft);
    const int32_t toAboveLeft = std::abs(left + above - 2 * aboveLeft);
    // Ties go to left, then above, then aboveLeft; a decoder breaks them in this order, so
    // changing it would corrupt the image.
    const int32_t notLeft = (toLeft > toAbove) | (toLeft > toAboveLeft);
    const int32_t pick = toAbove <= toAboveLeft ? above : aboveLeft;
    return notLeft ? pick : left;
}

// The byte left of position i in a row, 0 before the first pixel.
inline int32_t leftOf(const uint8_t* row, int32_t i, int32_t pixelBytes) noexcept {
    return i >= pixelBytes ? row[i - pixelBytes] : 0;
}

// Neighbours are taken from the raw rows, so out must not overlap row. Differences wrap modulo
// 256, which the decoder's addition undoes.
void applyFilter(int32_t type, const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t pixelBytes,
                 uint8_t* out) noexcept {
    switch (type) {
    case 0: std::memcpy(out, row, static_cast<size_t>(rowBytes)); return;
    case 1:
        for (int32_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(row[i] - leftOf(row, i, pixelBytes));
        return;
    case 2:
        for (int32_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(row[i] - previous[i]);
        return;
    case 3:
        for (int32_t i = 0; i < rowBytes; ++i)
            out[i] = static_cast<uint8_t>(row[i] - ((leftOf(row, i, pixelBytes) + previous[i]) >> 1));
        return;
    default:
        for (int32_t i = 0; i < rowBytes; ++i)
            out[i] = static_cast<uint8_t>(
                row[i] - paeth(leftOf(row, i, pixelBytes), previous[i], leftOf(previous, i, pixelBytes)));
        return;
    }
}

}  // namespace

int32_t filterRow(const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t pixelBytes,
                  uint8_t* filtered) noexcept {
    // The sums first, then only the chosen filter is applied.
    uint32_t sums[5] = {0, 0, 0, 0, 0};
    // The first pixel has no left neighbour; handling it apart lets the main loop read i -
    // pixelBytes without a test.
    const int32_t head = pixelBytes < rowBytes ? pixelBytes : rowBytes;
    for (int32_t i = 0; i < head; ++i) {
        const int32_t x = row[i];
        const int32_t above = previous[i];
        sums[0] += signedMagnitude(static_cast<uint8_t>(x));
        sums[1] += signedMagnitude(static_cast<uint8_t>(x));
        sums[2] += signedMagnitude(static_cast<uint8_t>(x - above));
        sums[3] += signedMagnitude(static_cast<uint8_t>(x - (above >> 1)));
        // With left and aboveLeft both 0, Paeth's predictor comes out as above, so this equals the
        // Up sum.
        sums[4] += signedMagnitude(static_cast<uint8_t>(x - above));
    }
    uint32_t none = 0, sub = 0, up = 0, average = 0, paethSum = 0;
    for (int32_t i = head; i < rowBytes; ++i) {
        const int32_t x = row[i];
        const int32_t left = row[i - pixelBytes];
        const int32_t above = previous[i];
        const int32_t aboveLeft = previous[i - pixelBytes];
        none += signedMagnitude(static_cast<uint8_t>(x));
        sub += signedMagnitude(static_cast<uint8_t>(x - left));
        up += signedMagnitude(static_cast<uint8_t>(x - above));
        average += signedMagnitude(static_cast<uint8_t>(x - ((left + above) >> 1)));
        paethSum += signedMagnitude(static_cast<uint8_t>(x - paeth(left, above, aboveLeft)));
    }
    sums[0] += none;
    sums[1] += sub;
    sums[2] += up;
    sums[3] += average;
    sums[4] += paethSum;
    int32_t best = 0;
    // The strict comparison leaves ties with the lower type, so an all-zero row stays unfiltered.
    for (int32_t type = 1; type < 5; ++type)
        if (sums[type] < sums[best]) best = type;
    filtered[0] = static_cast<uint8_t>(best);
    applyFilter(best, row, previous, rowBytes, pixelBytes, filtered + 1);
    return best;
}

PngPredictor::PngPredictor(ByteStage& next, int32_t rowBytes, int32_t pixelBytes, uint8_t* memory) noexcept
    : next_(next), rowBytes_(rowBytes), pixelBytes_(pixelBytes < 1 ? 1 : pixelBytes), previous_(memory),
      filtered_(memory + (rowBytes + 1)) {
    // The block may hold rows of an earlier predictor, as in the trial's runs; the first row needs
    // zeros above it.
    if (memory != nullptr) std::memset(previous_, 0, static_cast<size_t>(rowBytes));
}

void PngPredictor::put(const uint8_t* row, int32_t count) noexcept {
    if (count != rowBytes_) return;
    filterRow(row, previous_, rowBytes_, pixelBytes_, filtered_);
    next_.put(filtered_, rowBytes_ + 1);
    // The raw row is kept, since decoders predict from restored bytes, and only after filterRow
    // has read the old one.
    std::memcpy(previous_, row, static_cast<size_t>(rowBytes_));
}

}  // namespace zreps::wide
