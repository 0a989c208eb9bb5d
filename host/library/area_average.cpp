// Area-averaged scaling of streamed rows.
#include "host/library/area_average.h"

#include <algorithm>
#include <cstring>

namespace epsfilter {

// A palette counts as grey only if all its entries have equal red, green and blue; a single
// coloured entry, even one that no pixel uses, makes it colour.
bool shapeIsGrey(const HostImage& shape) {
    if (shape.model == ColourModel::Grey) return true;
    if (shape.model != ColourModel::Palette) return false;
    for (const auto& entry : shape.palette)
        if (entry[0] != entry[1] || entry[1] != entry[2]) return false;
    return true;
}

AreaAverage::AreaAverage(int32_t width, int32_t height, int channels)
    : outWidth_(width), outHeight_(height), channels_(channels) {}

bool AreaAverage::start(const HostImage& shape, std::string& why) {
    if (outWidth_ < 1 || outHeight_ < 1) return why = "the scaled size is empty", false;
    // A channel count of 0 leaves the choice to the source: one channel if it is grey, otherwise
    // three.
    if (channels_ == 0) channels_ = shapeIsGrey(shape) ? 1 : 3;
    sourceWidth_ = shape.width;
    sourceHeight_ = shape.height;
    converter_ = std::make_unique<RowConverter>(shape);
    const size_t width = static_cast<size_t>(shape.width);
    converted_.assign(static_cast<size_t>(channels_) * width, 0);
    rgb_.assign(channels_ == 4 ? 3 * width : 0, 0);
    const size_t outBytes = static_cast<size_t>(channels_) * static_cast<size_t>(outWidth_);
    sums_.assign(outBytes, 0);
    out_.assign(outBytes, 0);
    // One entry more than there are columns, so that row() can take the end of column x from entry
    // x + 1.
    columnStart_.resize(static_cast<size_t>(outWidth_) + 1);
    for (int32_t x = 0; x <= outWidth_; ++x) columnStart_[static_cast<size_t>(x)] = edge(x, sourceWidth_, outWidth_);
    // Comes last, when the channel count and all buffers are settled.
    return begin(shape, why);
}

// Takes the source rows in order, adds each into sums_ and delivers every output row that it
// completes.
bool AreaAverage::row(const uint8_t* stored, std::string& why) {
    const size_t channels = static_cast<size_t>(channels_);
    uint8_t* samples = converted_.data();
    if (channels == 1) {
        converter_->toGrey(stored, samples);
    } else if (channels == 3) {
        converter_->toRgb(stored, samples);
    } else {
        converter_->toRgb(stored, rgb_.data());
        for (int64_t x = 0; x < sourceWidth_; ++x) {
            std::memcpy(&samples[4 * x], &rgb_[3 * x], 3);
            samples[4 * x + 3] = 255;
        }
    }
    for (int32_t x = 0; x < outWidth_; ++x) {
        const int64_t from = columnStart_[static_cast<size_t>(x)];
        // When enlarging, two neighbouring edges can coincide; the column then still covers one
        // source column, so the count below is never zero.
        const int64_t to = std::max(from + 1, columnStart_[static_cast<size_t>(x) + 1]);
        uint64_t* sum = &sums_[channels * static_cast<size_t>(x)];
        for (int64_t sx = from; sx < to; ++sx)
            for (size_t c = 0; c < channels; ++c) sum[c] += samples[channels * static_cast<size_t>(sx) + c];
    }
    ++rowsSummed_;
    const int64_t sourceRow = rowsSeen_++;
    bool emitted = false;
    // Every output row whose area ends with this source row; several when the
    // output repeats source rows.
    while (outRow_ < outHeight_ &&
           std::max(edge(outRow_, sourceHeight_, outHeight_) + 1, edge(outRow_ + 1, sourceHeight_, outHeight_)) ==
               sourceRow + 1) {
        for (int32_t x = 0; x < outWidth_; ++x) {
            const int64_t from = columnStart_[static_cast<size_t>(x)];
            const uint64_t count =
                static_cast<uint64_t>(std::max(from + 1, columnStart_[static_cast<size_t>(x) + 1]) - from) *
                rowsSummed_;
            for (size_t c = 0; c < channels; ++c) {
                const size_t at = channels * static_cast<size_t>(x) + c;
                // Adding half the count rounds to the nearest level: a sum of 302 over 3 samples
                // gives 303 / 3 = 101.
                out_[at] = static_cast<uint8_t>((sums_[at] + count / 2) / count);
            }
        }
        if (!deliver(outRow_++, out_.data(), why)) return false;
        emitted = true;
    }
    if (emitted) {
        std::fill(sums_.begin(), sums_.end(), 0);
        rowsSummed_ = 0;
    }
    return true;
}

// Shrinks to fit a square of the given size, keeping the proportions, and never enlarges; a size
// below 1 leaves the image as it is.
void fitWithin(int32_t width, int32_t height, int32_t size, int32_t& fittedWidth, int32_t& fittedHeight) {
    fittedWidth = width;
    fittedHeight = height;
    if (size < 1 || (width <= size && height <= size)) return;
    if (width >= height) {
        fittedWidth = size;
        // The product is formed in 64 bits, as it can exceed 32. For 5000 by 10 and size 100,
        // (1000 + 2500) / 5000 is 0, so the height is raised to 1.
        fittedHeight = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{height} * size + width / 2) / width));
    } else {
        fittedHeight = size;
        fittedWidth = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{width} * size + height / 2) / height));
    }
}

}  // namespace epsfilter
