// The surveying sink and the row-delivering sink: rows are made and handed to
// the host as soon as their samples (and those of the band of pieces they
// belong to) are in, so that a load's memory depends neither on the picture's
// height nor on how many pieces it comes in; a picture shown turned a quarter
// is gathered a band of its delivered rows at a time, a pass over the program
// each.
#include "zrepsx32/reader/row_delivery_sink.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

namespace {

// What one plane may hold beyond the others before the load gives up: data
// sources of one image take turns, so a real program stays far below it.
constexpr int64_t kPlaneBacklogBytes = int64_t{16} << 20;
// The most a band of pieces may take.
constexpr int64_t kBandBytes = int64_t{256} << 20;

int32_t rowFlagsFor(int32_t rowIndex, int32_t height) noexcept {
    int32_t flags = FLT_ROW_ANY;
    if (rowIndex == 0) flags |= FLT_ROW_FIRST;
    if (rowIndex == height - 1) flags |= FLT_ROW_LAST;
    return flags;
}

int64_t bytesFor(int64_t pixels, int32_t bitsPerPixel) noexcept { return (pixels * bitsPerPixel + 7) / 8; }

// Copies `count` pixels from pixel `from` of src to pixel `to` of dst.
void copyPixels(uint8_t* dst, int64_t to, const uint8_t* src, int64_t from, int64_t count,
                int32_t bitsPerPixel) noexcept {
    if (count <= 0) return;
    if (bitsPerPixel != 1) {
        const int64_t size = bitsPerPixel / 8;
        std::memcpy(dst + to * size, src + from * size, static_cast<size_t>(count * size));
        return;
    }
    if (((to | from) & 7) == 0) {
        std::memcpy(dst + to / 8, src + from / 8, static_cast<size_t>(count / 8));
        to += count / 8 * 8;
        from += count / 8 * 8;
        count %= 8;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int64_t s = from + i, d = to + i;
        const int bit = (src[s >> 3] >> (7 - (s & 7))) & 1;
        const auto mask = static_cast<uint8_t>(0x80u >> (d & 7));
        if (bit != 0)
            dst[d >> 3] = static_cast<uint8_t>(dst[d >> 3] | mask);
        else
            dst[d >> 3] = static_cast<uint8_t>(dst[d >> 3] & ~mask);
    }
}

// Pixel `at` of a row, as a value of up to 24 bits.
uint32_t pixelAt(const uint8_t* row, int64_t at, int32_t bitsPerPixel) noexcept {
    switch (bitsPerPixel) {
    case 1: return (row[at >> 3] >> (7 - (at & 7))) & 1u;
    case 8: return row[at];
    default: {
        const uint8_t* p = row + at * 3;
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    }
}

void setPixel(uint8_t* row, int64_t at, int32_t bitsPerPixel, uint32_t value) noexcept {
    switch (bitsPerPixel) {
    case 1: {
        const auto mask = static_cast<uint8_t>(0x80u >> (at & 7));
        if (value != 0)
            row[at >> 3] = static_cast<uint8_t>(row[at >> 3] | mask);
        else
            row[at >> 3] = static_cast<uint8_t>(row[at >> 3] & ~mask);
        break;
    }
    case 8: row[at] = static_cast<uint8_t>(value); break;
    default: {
        uint8_t* p = row + at * 3;
        p[0] = static_cast<uint8_t>(value >> 16);
        p[1] = static_cast<uint8_t>(value >> 8);
        p[2] = static_cast<uint8_t>(value);
        break;
    }
    }
}

// The row's `count` pixels in the opposite order, into dst.
void mirrorPixels(uint8_t* dst, const uint8_t* src, int64_t count, int32_t bitsPerPixel) noexcept {
    if (bitsPerPixel == 8) {
        for (int64_t i = 0; i < count; ++i) dst[i] = src[count - 1 - i];
        return;
    }
    if (bitsPerPixel == 24) {
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* s = src + (count - 1 - i) * 3;
            uint8_t* d = dst + i * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) setPixel(dst, i, 1, pixelAt(src, count - 1 - i, 1));
}

}  // namespace

// ---- sample counting ---------------------------------------------------------------

void SampleCount::start(const DeliveryPlan& plan) noexcept {
    planes_ = plan.planes;
    for (int32_t p = 0; p < 4; ++p) left_[p] = p < planes_ ? int64_t{plan.planeRowBytes} * plan.height : 0;
}

bool SampleCount::take(int32_t source, int32_t count) noexcept {
    if (source >= 0 && source < planes_) left_[source] -= count;
    for (int32_t p = 0; p < planes_; ++p)
        if (left_[p] > 0) return false;
    return true;
}

// ---- the survey ------------------------------------------------------------------------

bool firstLookTakes(const PieceRun& single, Orientation orientation) noexcept {
    PictureShape shape;
    return shapePicture(single, orientation, &shape) && !shape.placement.transposed;
}

int32_t PictureSurvey::beginImage(const ImageDescription& image) noexcept {
    const int32_t index = images_++;
    DeliveryPlan plan;
    const int32_t planned = planDelivery(image, &plan);
    if (planned != FLT_OK) {
        // An image this reader does not deliver ends the survey where it is.
        if (run_.started()) closeRun();
        run_ = PieceRun{};
        return found_ ? kSinkDone : planned;
    }
    int64_t x = 0, y = 0;
    if (run_.started() && run_.continues(image, plan, &x, &y)) {
        run_.add(x, y, plan.width, plan.height);
    } else {
        if (run_.started() && closeRun() && stopAtWanted_) return kSinkDone;
        run_.start(image, plan);
        runFirstImage_ = index;
        runImage_ = image;
        // The lookup belongs to the evaluator and is gone once it returns.
        runImage_.lookup = nullptr;
        runImage_.lookupLength = 0;
        runPlan_ = plan;
        if (firstLook_ && wanted_ == 1 && index == 0 && firstLookTakes(run_, orientation_) && closeRun()) {
            tookFirstLook_ = true;
            return kSinkDone;
        }
    }
    samples_.start(plan);
    return FLT_OK;
}

int32_t PictureSurvey::takeSamples(int32_t source, const uint8_t*, int32_t count) noexcept {
    return samples_.take(source, count) ? kSinkNextImage : FLT_OK;
}

int32_t PictureSurvey::programEnded(int32_t status) noexcept {
    if (run_.started()) closeRun();
    run_ = PieceRun{};
    return found_ ? FLT_OK : status;
}

bool PictureSurvey::closeRun() noexcept {
    const bool joined = run_.rectangular();
    const int32_t first = pictures_ + 1;
    pictures_ += joined ? 1 : run_.pieces();
    if (found_ || first != wanted_) return false;
    // A run that leaves its rectangle unfinished is no picture: its first
    // image stands alone.
    PieceRun single;
    const PieceRun* picture = &run_;
    if (!joined) {
        single.start(runImage_, runPlan_);
        picture = &single;
    }
    PictureShape shape;
    if (!shapePicture(*picture, orientation_, &shape)) return false;
    image_ = runImage_;
    plan_ = runPlan_;
    layout_.firstImage = runFirstImage_;
    layout_.pieces = picture->pieces();
    layout_.bandsGoUp = picture->bandsGoUp();
    layout_.shape = shape;
    found_ = true;
    return true;
}

void PictureSurvey::fillFileInfo(FileInfo* info) const noexcept {
    info->format = FMT_EPS_RASTER;
    info->width = layout_.shape.width;
    info->height = layout_.shape.height;
    info->bitsPerPixel = plan_.bitsPerPixel;
    const int64_t paddedRow = (int64_t{layout_.shape.width} * plan_.bitsPerPixel + 31) / 32 * 4;
    const int64_t imageSize = paddedRow * layout_.shape.height;
    info->imageSize = imageSize <= INT32_MAX ? static_cast<int32_t>(imageSize) : 0;
    describeCompression(image_, info->compression, static_cast<int32_t>(sizeof info->compression));
}

// ---- row delivery ----------------------------------------------------------------

RowDeliverySink::RowDeliverySink(LoadRequest* request, const FileInfo& expected, const PictureLayout* layout,
                                 Orientation orientation, int32_t firstRow, int64_t turnedBandBytes) noexcept
    : request_(request),
      expected_(expected),
      layout_(layout),
      orientation_(orientation),
      rememberedColorOrder_(request->bitmap->colorOrder),
      turnedBandBytes_(turnedBandBytes),
      firstRow_(firstRow) {}

RowDeliverySink::~RowDeliverySink() { release(); }

void RowDeliverySink::releasePiece() noexcept {
    for (PlaneQueue& queue : planes_) {
        if (queue.data != nullptr) zrFree(queue.data);
        queue = PlaneQueue{};
    }
    if (pieceRow_ != nullptr) zrFree(pieceRow_);
    pieceRow_ = nullptr;
    if (maskBlock_ != nullptr) zrFree(maskBlock_);
    maskBlock_ = nullptr;
    maskFilled_ = 0;
    if (maskQueue_.data != nullptr) zrFree(maskQueue_.data);
    maskQueue_ = PlaneQueue{};
    maskOwnSource_ = false;
}

void RowDeliverySink::release() noexcept {
    releasePiece();
    if (band_ != nullptr) zrFree(band_);
    band_ = nullptr;
    if (gridRow_ != nullptr) zrFree(gridRow_);
    gridRow_ = nullptr;
    if (outRow_ != nullptr) zrFree(outRow_);
    outRow_ = nullptr;
    if (turned_ != nullptr) zrFree(turned_);
    turned_ = nullptr;
}

int32_t RowDeliverySink::beginImage(const ImageDescription& image) noexcept {
    const int32_t index = images_++;
    if (layout_ != nullptr && index < layout_->firstImage) {
        // An image before the picture: its samples go by uncounted.
        DeliveryPlan plan;
        const int32_t planned = planDelivery(image, &plan);
        if (planned != FLT_OK) return planned;
        skipped_.start(plan);
        skipping_ = true;
        return FLT_OK;
    }
    if (!begun_) return beginPicture(image);
    const int32_t pieces = layout_ != nullptr ? layout_->pieces : joined_ ? INT32_MAX : 1;
    if (piecesBegun_ >= pieces) return FLT_ERR_FORMAT;  // the picture has all its pieces
    DeliveryPlan plan;
    const int32_t planned = planDelivery(image, &plan);
    if (planned != FLT_OK) return planned;
    int64_t x = 0, y = 0;
    // The survey found this image to be the next piece; the file changed if not.
    if (!run_.continues(image, plan, &x, &y)) return FLT_ERR_FORMAT;
    const GridRect band = run_.band();
    run_.add(x, y, plan.width, plan.height);
    if (pending_) {
        // The second piece of the first band says which way its pieces go,
        // the first piece of the second band which way the bands go. Joined
        // as presumed, from the first piece's top left, the first band is
        // given out once the second begins; any other way, nothing has reached
        // the host, and a survey must find where the picture lies.
        if (run_.bandsGoUp() || run_.piecesGoLeft()) {
            needsSurvey_ = true;
            refusal_ = "the image is not the one the identification found";
            return FLT_ERR_FORMAT;
        }
        if (run_.band().y0 != band.y0) {
            pending_ = false;
            if (band_ != nullptr) {
                const int32_t flushed = flushBand();
                if (flushed != FLT_OK) return flushed;
            }
        }
    }
    plan_ = plan;
    return beginPiece(image, x, y);
}

// The picture the host's identification reports is larger than the first
// image: its pieces follow. Where the clip at the first piece starts, and the
// size the host was told, say which part of their grid is shown, so that the
// pieces are joined as they come, without going through the program first.
// False when the clip leaves the first piece out (the shown part may then lie
// anywhere): a survey must find it.
bool RowDeliverySink::presumeJoined() noexcept {
    const GridRect clip = run_.clip();
    const int64_t left = clip.x0 > 0 ? clip.x0 : 0;
    const int64_t top = clip.y0 > 0 ? clip.y0 : 0;
    if (left >= plan_.width || top >= plan_.height || expected_.width < 1 || expected_.height < 1) return false;
    const bool transposed = shape_.placement.transposed;
    const int64_t width = transposed ? expected_.height : expected_.width;
    const int64_t height = transposed ? expected_.width : expected_.height;
    if (left + width > clip.x1 || top + height > clip.y1) return false;
    // The pieces add to the first one's shown part; they never take from it.
    const int64_t pieceRight = plan_.width < clip.x1 ? plan_.width : clip.x1;
    const int64_t pieceBottom = plan_.height < clip.y1 ? plan_.height : clip.y1;
    if (left + width < pieceRight || top + height < pieceBottom) return false;
    // Until the second piece says which way the pieces go, the first one's
    // shown rows are held; a larger first piece is left to a survey.
    if ((pieceBottom - top) * bytesFor(width, plan_.bitsPerPixel) > kBandBytes) return false;
    shape_.shown = GridRect{left, top, left + width, top + height};
    shape_.width = expected_.width;
    shape_.height = expected_.height;
    joined_ = true;
    pending_ = true;
    return true;
}

int32_t RowDeliverySink::beginPicture(const ImageDescription& image) noexcept {
    const int32_t planned = planDelivery(image, &plan_);
    if (planned != FLT_OK) return planned;
    run_.start(image, plan_);
    if (layout_ != nullptr) {
        shape_ = layout_->shape;
        bandsGoUp_ = layout_->bandsGoUp;
    } else if (!shapePicture(run_, orientation_, &shape_)) {
        return FLT_ERR_FORMAT;
    }
    // The host sized its storage from its own identification; a picture of
    // another shape here is joined from pieces, or the file changed, or the
    // answer came from elsewhere.
    if (plan_.bitsPerPixel != expected_.bitsPerPixel) {
        refusal_ = "the image is not the one the identification found";
        return FLT_ERR_FORMAT;
    }
    if (shape_.width != expected_.width || shape_.height != expected_.height) {
        if (layout_ != nullptr || !presumeJoined()) {
            needsSurvey_ = layout_ == nullptr;
            refusal_ = "the image is not the one the identification found";
            return FLT_ERR_FORMAT;
        }
    }
    bitsPerPixel_ = plan_.bitsPerPixel;

    const BitmapDescriptor* bitmap = request_->bitmap;
    const bool hostBitmap = (bitmap->flags & FLT_BITMAP_READY) != 0;
    const int64_t pictureRow = bytesFor(shape_.shown.width(), bitsPerPixel_);
    // A bitmap the host prepared may be wider than the picture; the row handed
    // over then covers its width too, with the extra pixels cleared.
    int64_t rowBytes = bytesFor(shape_.width, bitsPerPixel_);
    if (hostBitmap && bitmap->width > shape_.width) rowBytes = bytesFor(bitmap->width, bitsPerPixel_);
    if (rowBytes > kLargestRowBytes || pictureRow > kLargestRowBytes) {
        refusal_ = "a row of the host's bitmap takes more than 256 MiB";
        return FLT_ERR_MEMORY;
    }
    pictureRowBytes_ = static_cast<int32_t>(pictureRow);
    outRowBytes_ = static_cast<int32_t>(rowBytes);

    const auto gridBytes = static_cast<int32_t>((pictureRow + 3) / 4 * 4 + 16);
    gridRow_ = static_cast<uint8_t*>(zrAllocate(gridBytes));
    if (gridRow_ == nullptr) return FLT_ERR_MEMORY;
    std::memset(gridRow_, 0, static_cast<size_t>(gridBytes));
    const auto outBytes = static_cast<int32_t>((rowBytes + 3) / 4 * 4 + 16);
    outRow_ = static_cast<uint8_t*>(zrAllocate(outBytes));
    if (outRow_ == nullptr) return FLT_ERR_MEMORY;
    std::memset(outRow_, 0, static_cast<size_t>(outBytes));
    const int32_t band = beginTurnedBand();
    if (band != FLT_OK) return band;

    // Everything the first piece needs is allocated before the host's bitmap
    // is touched.
    const int32_t piece = beginPiece(image, 0, 0);
    if (piece != FLT_OK) return piece;
    keepPalette(image);
    // A picture joined on a presumption touches the bitmap with its first row;
    // a later pass finds it set up by the first.
    if (firstRow_ > 0) bitmapReady_ = true;
    else if (!pending_) setUpBitmap();
    begun_ = true;
    return FLT_OK;
}

// The band of delivered rows this pass gathers, when the picture is shown
// turned a quarter: from the first row no earlier pass delivered, as many as
// the band's bytes hold (at least one), up to the last.
int32_t RowDeliverySink::beginTurnedBand() noexcept {
    if (firstRow_ < 0 || firstRow_ >= shape_.height || (firstRow_ > 0 && !shape_.placement.transposed)) {
        // Another pass found another picture: the file changed.
        refusal_ = "the image is not the one the identification found";
        return FLT_ERR_FORMAT;
    }
    rowsDelivered_ = firstRow_;
    if (!shape_.placement.transposed) return FLT_OK;
    // The bands are as even as whole rows make them, so that each pass takes
    // the same memory as the first: the kernel's block of the last is reused.
    int64_t fit = turnedBandBytes_ / outRowBytes_;
    if (fit < 1) fit = 1;
    const int64_t passes = (shape_.height + fit - 1) / fit;
    int64_t rows = (shape_.height + passes - 1) / passes;
    if (rows > shape_.height - firstRow_) rows = shape_.height - firstRow_;
    const int64_t bytes = rows * outRowBytes_ + 16;
    turned_ = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(bytes)));
    if (turned_ == nullptr) return FLT_ERR_MEMORY;
    // The pixels past the picture's width, in a wider bitmap of the host's, stay clear.
    std::memset(turned_, 0, static_cast<size_t>(bytes));
    turnFirst_ = firstRow_;
    turnRows_ = static_cast<int32_t>(rows);
    return FLT_OK;
}

int32_t RowDeliverySink::beginPiece(const ImageDescription& image, int64_t x, int64_t y) noexcept {
    releasePiece();
    ++piecesBegun_;
    pieceX_ = x;
    pieceY_ = y;
    pieceRows_ = 0;
    const GridRect& shown = shape_.shown;
    const int64_t left = x > shown.x0 ? x : shown.x0;
    const int64_t right = x + plan_.width < shown.x1 ? x + plan_.width : shown.x1;
    const int64_t top = y > shown.y0 ? y : shown.y0;
    const int64_t bottom = y + plan_.height < shown.y1 ? y + plan_.height : shown.y1;
    if (left >= right || top >= bottom) {
        // Wholly outside the clip: nothing of it is shown.
        skipped_.start(plan_);
        skipping_ = true;
        return FLT_OK;
    }
    skipping_ = false;
    if (converter_.prepare(image, plan_) != FLT_OK) return FLT_ERR_MEMORY;
    for (int32_t p = 0; p < plan_.planes; ++p) {
        planes_[p].data = static_cast<uint8_t*>(zrAllocate(plan_.planeRowBytes));
        if (planes_[p].data == nullptr) return FLT_ERR_MEMORY;
        planes_[p].capacity = plan_.planeRowBytes;
    }
    pieceRow_ = static_cast<uint8_t*>(zrAllocate((plan_.deliveredRowBytes + 3) / 4 * 4 + 16));
    if (pieceRow_ == nullptr) return FLT_ERR_MEMORY;
    std::memset(pieceRow_, 0, static_cast<size_t>((plan_.deliveredRowBytes + 3) / 4 * 4 + 16));
    passThrough_ = converter_.passesSamplesThrough();
    // Palette images show their transfer function through the palette; 24-bit
    // rows are looked up as they come.
    transferRows_ = image.hasTransfer && plan_.bitsPerPixel == 24;
    if (transferRows_) {
        std::memcpy(transfer_, image.transfer, sizeof transfer_);
        passThrough_ = false;
    }
    mask_ = ImageDescription{};
    if (image.hasMaskColour) {
        mask_ = image;
        mask_.lookup = nullptr;
        passThrough_ = false;
    }
    if (image.hasMaskRows) {
        mask_ = image;
        mask_.lookup = nullptr;
        maskBlock_ = static_cast<uint8_t*>(zrAllocate(plan_.maskBlockBytes + 4));
        if (maskBlock_ == nullptr) return FLT_ERR_MEMORY;
        std::memset(maskBlock_, 0, static_cast<size_t>(plan_.maskBlockBytes + 4));
        // Masked samples are made white in the converted row.
        passThrough_ = false;
        if (image.maskOwnSource) {
            // The mask's blocks and the image's rows come in turns from their
            // sources; each waits here for the other.
            maskOwnSource_ = true;
            maskQueue_.data = static_cast<uint8_t*>(zrAllocate(plan_.maskBlockBytes));
            if (maskQueue_.data == nullptr) return FLT_ERR_MEMORY;
            maskQueue_.capacity = plan_.maskBlockBytes;
        }
    }
    const bool wholeWidth = left == shown.x0 && right == shown.x1;
    if ((!wholeWidth || bandsGoUp_ || pending_) && band_ == nullptr) {
        // The first piece of a band of several, or a band whose rows are given
        // out last first: the band's shown rows are held until its last piece
        // is in.
        const int64_t rows = bottom - top;
        if (rows * pictureRowBytes_ > kBandBytes) {
            refusal_ = "a band of the picture's pieces takes more than 256 MiB";
            return FLT_ERR_MEMORY;
        }
        band_ = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(rows * pictureRowBytes_ + 16)));
        if (band_ == nullptr) return FLT_ERR_MEMORY;
        std::memset(band_, 0, static_cast<size_t>(rows * pictureRowBytes_ + 16));
        bandTop_ = top;
        bandRows_ = static_cast<int32_t>(rows);
    }
    return FLT_OK;
}

void RowDeliverySink::keepPalette(const ImageDescription& image) noexcept {
    colours_ = buildPalette(image, plan_, palette_);
}

void RowDeliverySink::setUpBitmap() noexcept {
    bitmapReady_ = true;
    BitmapDescriptor* bitmap = request_->bitmap;
    if ((bitmap->flags & FLT_BITMAP_READY) == 0)
        zrSetUpBitmap(bitmap, shape_.width, shape_.height, bitsPerPixel_);
    if (colours_ > 0) {
        bitmap->colorsUsed = colours_;
        bitmap->paletteHandle = zrMakePalette(palette_, colours_);
    }
    // A picture whose first rows given out show at the bottom is delivered as
    // it comes, the rows counted from the bottom, and the host told so.
    bitmap->viewPerspective = !shape_.placement.transposed && shape_.placement.flipY != bandsGoUp_ ? 2 : 0;
    bitmap->colorOrder = rememberedColorOrder_ == 1 ? 1 : 0;
}

int32_t RowDeliverySink::deliver(const uint8_t* row) noexcept {
    if (!bitmapReady_) setUpBitmap();
    const int32_t index = rowsDelivered_++;
    const int32_t result = request_->rowSink(request_->rowSinkContext, request_->bitmap, row,
                                             rowFlagsFor(index, shape_.height), index, 1, request_->rowSinkUser);
    if (result != FLT_OK) return result;
    return rowsDelivered_ == shape_.height ? kSinkDone : FLT_OK;
}

// A grid row of a turned picture: its samples in the band's columns are the
// band's rows' pixels at the row's place across them.
void RowDeliverySink::gatherColumns(const uint8_t* row) noexcept {
    const Placement& placement = shape_.placement;
    const int64_t gridWidth = shape_.shown.width();
    const int64_t gridHeight = shape_.shown.height();
    // Bands of pieces that come up the grid give their rows out last first.
    int64_t v = gridRowsTaken_ - 1;
    if (bandsGoUp_) v = gridHeight - 1 - v;
    const int64_t x = placement.flipX ? gridHeight - 1 - v : v;
    // Delivered row y is grid column u; the band's rows walk the columns one way.
    const int64_t u0 = placement.flipY ? gridWidth - 1 - turnFirst_ : turnFirst_;
    const int64_t step = placement.flipY ? -1 : 1;
    const int64_t stride = outRowBytes_;
    const int32_t rows = turnRows_;
    switch (bitsPerPixel_) {
    case 8: {
        uint8_t* to = turned_ + x;
        const uint8_t* from = row + u0;
        for (int32_t r = 0; r < rows; ++r, to += stride, from += step) *to = *from;
        break;
    }
    case 24: {
        uint8_t* to = turned_ + x * 3;
        const uint8_t* from = row + u0 * 3;
        for (int32_t r = 0; r < rows; ++r, to += stride, from += step * 3) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
        break;
    }
    default: {
        uint8_t* to = turned_;
        for (int32_t r = 0; r < rows; ++r, to += stride) setPixel(to, x, 1, pixelAt(row, u0 + step * r, 1));
        break;
    }
    }
}

// The band is complete once every grid row is in: its rows go to the host,
// and the pass is over (the picture too, after its last band).
int32_t RowDeliverySink::deliverTurnedBand() noexcept {
    for (int32_t r = 0; r < turnRows_; ++r) {
        const int32_t result = deliver(turned_ + static_cast<int64_t>(r) * outRowBytes_);
        if (result != FLT_OK) return result;
    }
    passOver_ = true;
    return kSinkDone;
}

// One row of the shown part of the grid, complete, in grid order.
int32_t RowDeliverySink::emitPictureRow(const uint8_t* row) noexcept {
    ++gridRowsTaken_;
    if (shape_.placement.transposed) {
        gatherColumns(row);
        return gridRowsTaken_ == shape_.shown.height() ? deliverTurnedBand() : FLT_OK;
    }
    if (shape_.placement.flipX) {
        mirrorPixels(outRow_, row, shape_.shown.width(), bitsPerPixel_);
        return deliver(outRow_);
    }
    if (outRowBytes_ == pictureRowBytes_) return deliver(row);
    std::memcpy(outRow_, row, static_cast<size_t>(pictureRowBytes_));
    return deliver(outRow_);
}

int32_t RowDeliverySink::flushBand() noexcept {
    uint8_t* band = band_;
    band_ = nullptr;
    int32_t result = FLT_OK;
    for (int32_t r = 0; r < bandRows_ && result == FLT_OK; ++r) {
        const int32_t at = bandsGoUp_ ? bandRows_ - 1 - r : r;
        result = emitPictureRow(band + static_cast<int64_t>(at) * pictureRowBytes_);
    }
    zrFree(band);
    bandRows_ = 0;
    return result;
}

// A converted row of the piece: its shown part goes to the band or on. Of a
// turned picture only the columns of this pass's band are converted: the
// others of the row are never read.
int32_t RowDeliverySink::takeGridRow(const uint8_t* const* planes) noexcept {
    int64_t from = 0, to = plan_.width;
    if (turned_ != nullptr) {
        const int64_t first = shape_.placement.flipY ? shape_.shown.width() - turnFirst_ - turnRows_ : turnFirst_;
        from = shape_.shown.x0 + first - pieceX_;
        to = from + turnRows_;
        if (from < 0) from = 0;
        if (to > plan_.width) to = plan_.width;
        if (from >= to) from = to = 0;
        from = from / 8 * 8;
    }
    const auto x0 = static_cast<int32_t>(from), x1 = static_cast<int32_t>(to);
    const uint8_t* row = converter_.convert(planes, pieceRow_, passThrough_, x0, x1);
    if (transferRows_)
        for (int64_t at = from * 3; at < to * 3; ++at) pieceRow_[at] = transfer_[pieceRow_[at]];
    if (maskBlock_ != nullptr) applyMask(pieceRow_, x0, x1);
    if (mask_.hasMaskColour) applyColourKey(pieceRow_, planes, x0, x1);
    const int64_t gridY = pieceY_ + pieceRows_++;
    const GridRect& shown = shape_.shown;
    int32_t result = FLT_OK;
    if (gridY >= shown.y0 && gridY < shown.y1) {
        const int64_t left = pieceX_ > shown.x0 ? pieceX_ : shown.x0;
        const int64_t right = pieceX_ + plan_.width < shown.x1 ? pieceX_ + plan_.width : shown.x1;
        if (band_ != nullptr) {
            uint8_t* target = band_ + (gridY - bandTop_) * pictureRowBytes_;
            copyPixels(target, left - shown.x0, row, left - pieceX_, right - left, bitsPerPixel_);
        } else if (left == pieceX_ && right - left == plan_.width) {
            result = emitPictureRow(row);
        } else {
            copyPixels(gridRow_, 0, row, left - pieceX_, right - left, bitsPerPixel_);
            result = emitPictureRow(gridRow_);
        }
    }
    if (result != FLT_OK) return result;
    return pieceRows_ == plan_.height ? pieceDone() : FLT_OK;
}

// The mask's bytes come a block of rows before the image rows it covers.
int32_t RowDeliverySink::takeMask(const uint8_t* bytes, int32_t count) noexcept {
    if (maskBlock_ == nullptr) return FLT_OK;  // a piece outside the clip, or no mask kept
    if (maskOwnSource_) {
        const int32_t reserved = reserve(maskQueue_, count);
        if (reserved != FLT_OK) return reserved;
        if (count > 0) std::memcpy(maskQueue_.data + maskQueue_.filled, bytes, static_cast<size_t>(count));
        maskQueue_.filled += count;
        return assembleRows();
    }
    while (count > 0) {
        if (maskFilled_ == plan_.maskBlockBytes) maskFilled_ = 0;  // the next block begins
        const int32_t room = plan_.maskBlockBytes - maskFilled_;
        const int32_t taken = count < room ? count : room;
        std::memcpy(maskBlock_ + maskFilled_, bytes, static_cast<size_t>(taken));
        maskFilled_ += taken;
        bytes += taken;
        count -= taken;
    }
    return FLT_OK;
}

// Where the mask hides a sample the page shows white. The mask sample under
// each image sample's centre decides, as Ghostscript renders a mask of
// another size at the image's own resolution: of a block of several mask
// rows, the middle one (the lower of two).
void RowDeliverySink::applyMask(uint8_t* row, int32_t from, int32_t to) const noexcept {
    const int64_t width = plan_.width;
    const int64_t maskWidth = mask_.maskWidth;
    const int32_t rows = mask_.maskRowsPerBlock > 0 ? mask_.maskRowsPerBlock : 1;
    const uint8_t* maskRow = maskBlock_ + int64_t{rows / 2} * ((maskWidth + 7) / 8);
    for (int64_t x = from; x < to; ++x) {
        const int64_t at = maskWidth == width ? x : (2 * x + 1) * maskWidth / (2 * width);
        const bool one = ((maskRow[at >> 3] >> (7 - (at & 7))) & 1) != 0;
        if (one == mask_.maskPaintsOnes) continue;
        setPixel(row, x, bitsPerPixel_, bitsPerPixel_ == 1 ? 1u : bitsPerPixel_ == 8 ? 255u : 0xFFFFFFu);
    }
}

// Samples whose every component lies in MaskColor's range for it are not
// painted: the page shows white there.
void RowDeliverySink::applyColourKey(uint8_t* row, const uint8_t* const* planes, int32_t from,
                                     int32_t to) const noexcept {
    const int32_t bits = mask_.bitsPerComponent;
    const int32_t components = mask_.components;
    const bool separate = plan_.planes > 1;
    const uint32_t white = bitsPerPixel_ == 1 ? 1u : bitsPerPixel_ == 8 ? 255u : 0xFFFFFFu;
    for (int64_t x = from; x < to; ++x) {
        bool hidden = true;
        for (int32_t c = 0; c < components && hidden; ++c) {
            const uint8_t* plane = planes[separate ? c : 0];
            const int64_t bit = (separate ? x : x * components + c) * bits;
            uint32_t value = 0;
            if (bits >= 8) {
                value = plane[bit >> 3];
                if (bits == 16) value = value << 8 | plane[(bit >> 3) + 1];
                if (bits == 12) value = value << 4 | (plane[(bit >> 3) + 1] >> 4);
            }
            if (bits == 12 && (bit & 7) != 0)
                value = (uint32_t{plane[bit >> 3]} & 15) << 8 | plane[(bit >> 3) + 1];
            if (bits < 8) value = (plane[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
            hidden = static_cast<int32_t>(value) >= mask_.maskColour[2 * c] &&
                     static_cast<int32_t>(value) <= mask_.maskColour[2 * c + 1];
        }
        if (hidden) setPixel(row, x, bitsPerPixel_, white);
    }
}

int32_t RowDeliverySink::pieceDone() noexcept {
    const GridRect& shown = shape_.shown;
    // The band's shown part is in once its pieces reach across it, from
    // whichever side they come; a presumed join waits for the second piece.
    const GridRect band = run_.band();
    const bool across = band.x0 <= shown.x0 && band.x1 >= shown.x1;
    // A presumed join of one band is the whole picture once the band is.
    if (pending_ && across && band.y1 >= shown.y1) pending_ = false;
    if (band_ != nullptr && !pending_ && across) {
        const int32_t result = flushBand();
        if (result != FLT_OK) return result;
    }
    if (complete()) return kSinkDone;
    return kSinkNextImage;
}

int32_t RowDeliverySink::takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept {
    if (skipping_) {
        if (!skipped_.take(source, count)) return FLT_OK;
        skipping_ = false;
        if (begun_ && pieceRows_ == 0 && piecesBegun_ > 0) {
            // A piece outside the clip is over; it may still end its band.
            pieceRows_ = plan_.height;
            return pieceDone();
        }
        return kSinkNextImage;
    }
    if (!begun_) return FLT_ERR_FORMAT;
    if (complete()) return kSinkDone;
    if (source == kMaskSource && count >= 0 && (bytes != nullptr || count == 0)) return takeMask(bytes, count);
    if (source < 0 || source >= plan_.planes || count < 0 || (bytes == nullptr && count > 0)) return FLT_ERR_FORMAT;
    if (plan_.planes == 1 && !maskOwnSource_) return takeSingleSource(bytes, count);
    return takePlane(source, bytes, count);
}

int32_t RowDeliverySink::takeSingleSource(const uint8_t* bytes, int32_t count) noexcept {
    PlaneQueue& queue = planes_[0];
    const int32_t rowBytes = plan_.planeRowBytes;
    while (count > 0) {
        int32_t result = FLT_OK;
        if (queue.filled == 0 && count >= rowBytes) {
            // Whole rows in the caller's bytes are converted where they lie.
            result = takeGridRow(&bytes);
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
                result = takeGridRow(&row);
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
    return assembleRows();
}

// The block of mask rows that covers the next image row is at hand (read
// from the queue when the row begins a block).
bool RowDeliverySink::nextMaskBlock() noexcept {
    const int32_t rowsPerBlock = mask_.rowsPerBlock > 0 ? mask_.rowsPerBlock : 1;
    if (pieceRows_ % rowsPerBlock != 0) return true;
    const int32_t block = plan_.maskBlockBytes;
    if (maskQueue_.filled - maskQueue_.start < block) return false;
    std::memcpy(maskBlock_, maskQueue_.data + maskQueue_.start, static_cast<size_t>(block));
    maskQueue_.start += block;
    if (maskQueue_.start == maskQueue_.filled) maskQueue_.start = maskQueue_.filled = 0;
    return true;
}

// Makes rows while every plane holds one (and the mask, when it has a source
// of its own, the block that covers it).
int32_t RowDeliverySink::assembleRows() noexcept {
    const int32_t rowBytes = plan_.planeRowBytes;
    for (;;) {
        if (pieceRows_ >= plan_.height) return FLT_OK;
        const uint8_t* rows[4] = {};
        for (int32_t p = 0; p < plan_.planes; ++p) {
            if (planes_[p].filled - planes_[p].start < rowBytes) return FLT_OK;
            rows[p] = planes_[p].data + planes_[p].start;
        }
        if (maskOwnSource_ && !nextMaskBlock()) return FLT_OK;
        const int32_t result = takeGridRow(rows);
        for (int32_t p = 0; p < plan_.planes; ++p) {
            PlaneQueue& queue = planes_[p];
            queue.start += rowBytes;
            if (queue.start == queue.filled) queue.start = queue.filled = 0;
        }
        if (result != FLT_OK) return result;
    }
}

}  // namespace zreps::wide
