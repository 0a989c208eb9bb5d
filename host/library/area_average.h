// Scaling a load down as its rows stream: each output pixel is the mean of
// the source pixels of its area, the areas' edges at the whole source pixels
// floor(i * source / output); an output larger than the source along an axis
// repeats source pixels. Only one output row of sums is held.
#pragma once

#include "host/library/filter_host.h"
#include "host/library/host_image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace epsfilter {

// True when the shape's pixels are all grey: grey samples, or a palette of greys.
bool shapeIsGrey(const HostImage& shape);

class AreaAverage : public ImageConsumer {
public:
    // channels: 1 grey, 3 RGB, 4 RGB and 255; 0 chooses 1 for a grey shape and 3 otherwise.
    AreaAverage(int32_t width, int32_t height, int channels);

    bool start(const HostImage& shape, std::string& why) override;
    bool row(const uint8_t* stored, std::string& why) override;
    bool end(std::string& why) override { return finish(why); }

    int channels() const { return channels_; }

protected:
    // The source's shape and the output's channels, before the first row.
    virtual bool begin(const HostImage&, std::string&) { return true; }
    // One output row of width * channels() bytes, top first.
    virtual bool deliver(int32_t index, const uint8_t* row, std::string& why) = 0;
    virtual bool finish(std::string&) { return true; }

private:
    static int64_t edge(int64_t i, int64_t source, int64_t output) { return i * source / output; }
    int32_t outWidth_, outHeight_;
    int channels_;
    int64_t sourceWidth_ = 0, sourceHeight_ = 0, rowsSeen_ = 0;
    int32_t outRow_ = 0;
    uint64_t rowsSummed_ = 0;
    std::unique_ptr<RowConverter> converter_;
    std::vector<uint8_t> converted_, rgb_, out_;
    std::vector<uint64_t> sums_;
    std::vector<int64_t> columnStart_;
};

// The size of a picture scaled to fit in size x size, keeping its aspect;
// never larger than the picture itself, never below 1 x 1.
void fitWithin(int32_t width, int32_t height, int32_t size, int32_t& fittedWidth, int32_t& fittedHeight);

}  // namespace epsfilter
