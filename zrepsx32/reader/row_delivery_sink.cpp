// The identifying sink and the row-delivering sink: rows are made and handed
// to the host as soon as their samples are in, so a load's memory does not
// depend on the image's height.
#include "zrepsx32/reader/row_delivery_sink.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

namespace {

// What one plane may hold beyond the others before the load gives up: data
// sources of one image take turns, so a real program stays far below it.
constexpr int64_t kPlaneBacklogBytes = int64_t{16} << 20;

int32_t rowFlagsFor(int32_t rowIndex, int32_t height) noexcept {
    int32_t flags = FLT_ROW_ANY;
    if (rowIndex == 0) flags |= FLT_ROW_FIRST;
    if (rowIndex == height - 1) flags |= FLT_ROW_LAST;
    return flags;
}

}  // namespace

// ---- identification --------------------------------------------------------------

int32_t IdentifyingSink::beginImage(const ImageDescription& image) noexcept {
    const int32_t planned = planDelivery(image, &plan_);
    if (planned != FLT_OK) return planned;
    image_ = image;
    // The lookup belongs to the evaluator and is gone once it returns.
    image_.lookup = nullptr;
    image_.lookupLength = 0;
    found_ = true;
    return kSinkDone;
}

int32_t IdentifyingSink::takeSamples(int32_t, const uint8_t*, int32_t) noexcept { return kSinkDone; }

void IdentifyingSink::fillFileInfo(FileInfo* info) const noexcept {
    info->format = FMT_EPS_RASTER;
    info->width = plan_.width;
    info->height = plan_.height;
    info->bitsPerPixel = plan_.bitsPerPixel;
    info->imageSize = plan_.imageSize;
    describeCompression(image_, info->compression, static_cast<int32_t>(sizeof info->compression));
}

// ---- row delivery ----------------------------------------------------------------

RowDeliverySink::RowDeliverySink(LoadRequest* request, const FileInfo& expected) noexcept
    : request_(request), expected_(expected), rememberedColorOrder_(request->bitmap->colorOrder) {}

RowDeliverySink::~RowDeliverySink() { release(); }

void RowDeliverySink::release() noexcept {
    for (PlaneQueue& queue : planes_) {
        if (queue.data != nullptr) zrFree(queue.data);
        queue = PlaneQueue{};
    }
    if (outRow_ != nullptr) zrFree(outRow_);
    outRow_ = nullptr;
}

int32_t RowDeliverySink::beginImage(const ImageDescription& image) noexcept {
    if (begun_) return FLT_ERR_FORMAT;
    const int32_t planned = planDelivery(image, &plan_);
    if (planned != FLT_OK) return planned;
    // The host sized its storage from its own identification; an image of
    // another shape here (the file changed, or the answer came from elsewhere)
    // would not fit it.
    if (plan_.width != expected_.width || plan_.height != expected_.height ||
        plan_.bitsPerPixel != expected_.bitsPerPixel) {
        refusal_ = "the image is not the one the identification found";
        return FLT_ERR_FORMAT;
    }

    const BitmapDescriptor* bitmap = request_->bitmap;
    const bool hostBitmap = (bitmap->flags & FLT_BITMAP_READY) != 0;
    // A bitmap the host prepared may be wider than the image; the row handed
    // over then covers its width too, with the extra pixels cleared.
    int64_t rowBytes = plan_.deliveredRowBytes;
    if (hostBitmap && bitmap->width > plan_.width) rowBytes = (int64_t{bitmap->width} * plan_.bitsPerPixel + 7) / 8;
    if (rowBytes > kLargestRowBytes) {
        refusal_ = "a row of the host's bitmap takes more than 256 MiB";
        return FLT_ERR_MEMORY;
    }

    if (converter_.prepare(image, plan_) != FLT_OK) return FLT_ERR_MEMORY;
    for (int32_t p = 0; p < plan_.planes; ++p) {
        planes_[p].data = static_cast<uint8_t*>(zrAllocate(plan_.planeRowBytes));
        if (planes_[p].data == nullptr) return FLT_ERR_MEMORY;
        planes_[p].capacity = plan_.planeRowBytes;
    }
    const auto outBytes = static_cast<int32_t>((rowBytes + 3) / 4 * 4 + 16);
    outRow_ = static_cast<uint8_t*>(zrAllocate(outBytes));
    if (outRow_ == nullptr) return FLT_ERR_MEMORY;
    std::memset(outRow_, 0, static_cast<size_t>(outBytes));
    passThrough_ = converter_.passesSamplesThrough() && rowBytes == plan_.deliveredRowBytes;

    setUpBitmap(image);
    begun_ = true;
    return FLT_OK;
}

void RowDeliverySink::setUpBitmap(const ImageDescription& image) noexcept {
    BitmapDescriptor* bitmap = request_->bitmap;
    if ((bitmap->flags & FLT_BITMAP_READY) == 0)
        zrSetUpBitmap(bitmap, plan_.width, plan_.height, plan_.bitsPerPixel);
    uint8_t entries[256 * 4];
    const int32_t colours = buildPalette(image, plan_, entries);
    if (colours > 0) {
        bitmap->colorsUsed = colours;
        bitmap->paletteHandle = zrMakePalette(entries, colours);
    }
    // Data that starts with the bottom row is delivered as it comes, the rows
    // counted as stored, and the host told that the stored order is bottom-up.
    bitmap->viewPerspective = image.matrix[3] > 0 ? 2 : 0;
    bitmap->colorOrder = rememberedColorOrder_ == 1 ? 1 : 0;
}

int32_t RowDeliverySink::deliverRow(const uint8_t* const* planes) noexcept {
    const uint8_t* row = converter_.convert(planes, outRow_, passThrough_);
    const int32_t index = rowsDelivered_++;
    const int32_t result = request_->rowSink(request_->rowSinkContext, request_->bitmap, row,
                                             rowFlagsFor(index, plan_.height), index, 1, request_->rowSinkUser);
    if (result != FLT_OK) return result;
    return rowsDelivered_ == plan_.height ? kSinkDone : FLT_OK;
}

int32_t RowDeliverySink::takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept {
    if (!begun_) return FLT_ERR_FORMAT;
    if (rowsDelivered_ == plan_.height) return kSinkDone;
    if (source < 0 || source >= plan_.planes || count < 0 || (bytes == nullptr && count > 0)) return FLT_ERR_FORMAT;
    if (plan_.planes == 1) return takeSingleSource(bytes, count);
    return takePlane(source, bytes, count);
}

int32_t RowDeliverySink::takeSingleSource(const uint8_t* bytes, int32_t count) noexcept {
    PlaneQueue& queue = planes_[0];
    const int32_t rowBytes = plan_.planeRowBytes;
    while (count > 0) {
        int32_t result = FLT_OK;
        if (queue.filled == 0 && count >= rowBytes) {
            // Whole rows in the caller's bytes are converted where they lie.
            result = deliverRow(&bytes);
            bytes += rowBytes;
            count -= rowBytes;
        } else {
            const int32_t wanted = rowBytes - queue.filled;
            const int32_t taken = count < wanted ? count : wanted;
            std::memcpy(queue.data + queue.filled, bytes, static_cast<size_t>(taken));
            queue.filled += taken;
            bytes += taken;
            count -= taken;
            if (queue.filled == rowBytes) {
                queue.filled = 0;
                const uint8_t* row = queue.data;
                result = deliverRow(&row);
            }
        }
        if (result != FLT_OK) return result;
    }
    return FLT_OK;
}

int32_t RowDeliverySink::reserve(PlaneQueue& queue, int32_t more) noexcept {
    if (int64_t{queue.filled} + more <= queue.capacity) return FLT_OK;
    if (queue.start > 0) {
        std::memmove(queue.data, queue.data + queue.start, static_cast<size_t>(queue.filled - queue.start));
        queue.filled -= queue.start;
        queue.start = 0;
        if (int64_t{queue.filled} + more <= queue.capacity) return FLT_OK;
    }
    // One plane's data runs ahead of the others': it is held as it arrives, up
    // to a backlog of a few rows or kPlaneBacklogBytes, and no further.
    const int64_t needed = int64_t{queue.filled} + more;
    int64_t limit = int64_t{plan_.planeRowBytes} * 4;
    if (limit < kPlaneBacklogBytes) limit = kPlaneBacklogBytes;
    if (needed > limit) return FLT_ERR_MEMORY;
    int64_t capacity = int64_t{queue.capacity} * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > limit) capacity = limit;
    auto* grown = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(capacity)));
    if (grown == nullptr) return FLT_ERR_MEMORY;
    std::memcpy(grown, queue.data, static_cast<size_t>(queue.filled));
    zrFree(queue.data);
    queue.data = grown;
    queue.capacity = static_cast<int32_t>(capacity);
    return FLT_OK;
}

int32_t RowDeliverySink::takePlane(int32_t source, const uint8_t* bytes, int32_t count) noexcept {
    PlaneQueue& incoming = planes_[source];
    const int32_t reserved = reserve(incoming, count);
    if (reserved != FLT_OK) return reserved;
    std::memcpy(incoming.data + incoming.filled, bytes, static_cast<size_t>(count));
    incoming.filled += count;

    const int32_t rowBytes = plan_.planeRowBytes;
    for (;;) {
        const uint8_t* rows[4] = {};
        for (int32_t p = 0; p < plan_.planes; ++p) {
            if (planes_[p].filled - planes_[p].start < rowBytes) return FLT_OK;
            rows[p] = planes_[p].data + planes_[p].start;
        }
        const int32_t result = deliverRow(rows);
        for (int32_t p = 0; p < plan_.planes; ++p) {
            PlaneQueue& queue = planes_[p];
            queue.start += rowBytes;
            if (queue.start == queue.filled) queue.start = queue.filled = 0;
        }
        if (result != FLT_OK) return result;
    }
}

}  // namespace zreps::wide
