// The image sinks of ZREPSX32: one that stops at the image's description for
// the identification, and one that turns the samples into the host's rows as
// they arrive, with the host's bitmap set up for them.
#pragma once

#include "frame/filter_abi.h"
#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/reader/delivery_plan.h"
#include "zrepsx32/reader/row_converter.h"

#include <cstdint>

namespace zreps::wide {

// Keeps the first image's description (without its lookup) and plan, and
// ends the evaluation there.
class IdentifyingSink final : public ImageSink {
public:
    int32_t beginImage(const ImageDescription& image) noexcept override;
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override;

    const char* refusal() const noexcept override { return plan_.refusal; }

    bool found() const noexcept { return found_; }
    const ImageDescription& image() const noexcept { return image_; }
    const DeliveryPlan& plan() const noexcept { return plan_; }
    // Writes format, size, depth, image size and compression; nothing else.
    void fillFileInfo(FileInfo* info) const noexcept;

private:
    bool found_ = false;
    ImageDescription image_{};
    DeliveryPlan plan_{};
};

// Delivers rows to the host's RowSink. Memory: one row of samples a plane
// (more only while one plane's data runs ahead of another's), one delivered
// row, and the converter's tables.
class RowDeliverySink final : public ImageSink {
public:
    // `expected` is what the host's identification reported; an image of
    // another size or depth is refused before the bitmap is touched.
    RowDeliverySink(LoadRequest* request, const FileInfo& expected) noexcept;
    ~RowDeliverySink() override;
    RowDeliverySink(const RowDeliverySink&) = delete;
    RowDeliverySink& operator=(const RowDeliverySink&) = delete;

    int32_t beginImage(const ImageDescription& image) noexcept override;
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override;
    const char* refusal() const noexcept override { return refusal_ != nullptr ? refusal_ : plan_.refusal; }

    bool begun() const noexcept { return begun_; }
    bool complete() const noexcept { return begun_ && rowsDelivered_ == plan_.height; }
    int32_t rowsDelivered() const noexcept { return rowsDelivered_; }

private:
    // A plane's samples not yet made into a row: bytes [start, filled) of data.
    struct PlaneQueue {
        uint8_t* data = nullptr;
        int32_t capacity = 0;
        int32_t start = 0;
        int32_t filled = 0;
    };

    void release() noexcept;
    void setUpBitmap(const ImageDescription& image) noexcept;
    int32_t deliverRow(const uint8_t* const* planes) noexcept;
    int32_t takeSingleSource(const uint8_t* bytes, int32_t count) noexcept;
    int32_t takePlane(int32_t source, const uint8_t* bytes, int32_t count) noexcept;
    int32_t reserve(PlaneQueue& queue, int32_t more) noexcept;

    LoadRequest* request_;
    FileInfo expected_;
    int32_t rememberedColorOrder_;
    bool begun_ = false;
    bool passThrough_ = false;
    DeliveryPlan plan_{};
    RowConverter converter_;
    PlaneQueue planes_[4];
    uint8_t* outRow_ = nullptr;
    int32_t rowsDelivered_ = 0;
    const char* refusal_ = nullptr;
};

}  // namespace zreps::wide
