// The image sinks of ZREPSX32: one that surveys the images a program paints
// for the identification (which of them are pieces of one picture, and the
// picture's shape as the page shows it), and one that turns the samples of a
// picture's pieces into the host's rows as they arrive, with the host's
// bitmap set up for them.
#pragma once

#include "frame/filter_abi.h"
#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/reader/delivery_plan.h"
#include "zrepsx32/reader/picture_layout.h"
#include "zrepsx32/reader/row_converter.h"

#include <cstdint>

namespace zreps::wide {

// Counts an image's sample bytes as they go by, plane by plane.
class SampleCount {
public:
    void start(const DeliveryPlan& plan) noexcept;
    // Takes `count` bytes of plane `source`; true once every plane is full.
    bool take(int32_t source, int32_t count) noexcept;

private:
    int64_t left_[4] = {};
    int32_t planes_ = 0;
};

// Where a picture is in the program: the images before it, its pieces, and
// the shape it is delivered in.
struct PictureLayout {
    int32_t firstImage = 0;  // images the program paints before its first piece
    int32_t pieces = 1;
    bool bandsGoUp = false;  // each band of pieces lies above the last in the grid
    PictureShape shape{};
};

// Whether a first look takes the run of a program's first image alone for
// the first picture: it can be shaped, and is not shown turned a quarter (a
// turned picture is surveyed in full).
bool firstLookTakes(const PieceRun& single, Orientation orientation) noexcept;

// Goes through every image the program paints and finds the pictures they
// make: a run of images that are pieces of one picture counts as one; a run
// whose pieces leave the rectangle unfinished counts as its images. Keeps the
// wanted picture's first image (without its lookup), plan and layout.
class PictureSurvey final : public ImageSink {
public:
    // `wanted` counts from 1. With stopAtWanted the evaluation ends as soon as
    // the wanted picture is known; otherwise it goes on to count every picture.
    // With firstLook, and the first picture wanted, the evaluation ends at the
    // first image, taken as a picture of one piece, unless it is shown turned
    // a quarter (a survey of such a picture goes on as without it).
    explicit PictureSurvey(int32_t wanted = 1, Orientation orientation = Orientation::Page,
                           bool stopAtWanted = false, bool firstLook = false) noexcept
        : wanted_(wanted), orientation_(orientation), stopAtWanted_(stopAtWanted), firstLook_(firstLook) {}

    int32_t beginImage(const ImageDescription& image) noexcept override;
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override;
    int32_t programEnded(int32_t status) noexcept override;

    const char* refusal() const noexcept override { return plan_.refusal; }

    bool found() const noexcept { return found_; }
    // The survey ended at the first image, as firstLook allows.
    bool tookFirstLook() const noexcept { return tookFirstLook_; }
    int32_t pictures() const noexcept { return pictures_; }
    const ImageDescription& image() const noexcept { return image_; }
    const DeliveryPlan& plan() const noexcept { return plan_; }
    const PictureLayout& layout() const noexcept { return layout_; }
    // Writes format, size, depth, image size and compression; nothing else.
    void fillFileInfo(FileInfo* info) const noexcept;

private:
    // The run being gathered ends; true when the wanted picture is now known.
    bool closeRun() noexcept;

    int32_t wanted_;
    Orientation orientation_;
    bool stopAtWanted_;
    bool firstLook_;
    bool tookFirstLook_ = false;
    bool found_ = false;
    int32_t pictures_ = 0;
    int32_t images_ = 0;
    int32_t runFirstImage_ = 0;
    PieceRun run_{};
    ImageDescription runImage_{};
    DeliveryPlan runPlan_{};
    SampleCount samples_{};
    ImageDescription image_{};
    DeliveryPlan plan_{};
    PictureLayout layout_{};
};

// Delivers a picture's rows to the host's RowSink. With a layout from a
// survey it passes over the images before the picture and joins its pieces;
// without one it takes the first image, and the pieces that follow it when the
// host's identification reports a larger picture, and says needsSurvey() when
// it cannot tell which part of them the picture is. Memory: a row of samples a plane (more only while one plane's data
// runs ahead of another's), a delivered row, the converter's tables, the band
// of pieces in flight when a band holds several, and, when the picture is
// shown turned a quarter, the band of delivered rows this pass gathers (at
// most turnedBandBytes, or one row). Bands of pieces that come up the grid
// are held a band at a time and given out last row first.
//
// A turned picture larger than one band takes several passes: each sink
// delivers the band that begins at `firstRow` (the rows earlier passes gave
// the host, whose bitmap the first pass set up) and, when rows remain, ends
// its evaluation with passOver(); the caller then runs the program again with
// a new sink that starts where this one stopped.
class RowDeliverySink final : public ImageSink {
public:
    // `expected` is what the host's identification reported; a picture of
    // another size or depth is refused before the bitmap is touched.
    RowDeliverySink(LoadRequest* request, const FileInfo& expected, const PictureLayout* layout = nullptr,
                    Orientation orientation = Orientation::Page, int32_t firstRow = 0,
                    int64_t turnedBandBytes = kTurnedBandBytes) noexcept;
    ~RowDeliverySink() override;
    RowDeliverySink(const RowDeliverySink&) = delete;
    RowDeliverySink& operator=(const RowDeliverySink&) = delete;

    int32_t beginImage(const ImageDescription& image) noexcept override;
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override;
    const char* refusal() const noexcept override { return refusal_ != nullptr ? refusal_ : plan_.refusal; }

    bool begun() const noexcept { return begun_; }
    // The host's bitmap has been set up (a row may have gone to it).
    bool bitmapTouched() const noexcept { return bitmapReady_; }
    bool complete() const noexcept { return begun_ && rowsDelivered_ == shape_.height; }
    bool needsSurvey() const noexcept { return needsSurvey_; }
    int32_t rowsDelivered() const noexcept { return rowsDelivered_; }
    // This pass gave out its band of a turned picture, and rows remain for
    // the next pass, which begins at rowsDelivered().
    bool passOver() const noexcept { return passOver_; }

private:
    // A plane's samples not yet made into a row: bytes [start, filled) of data.
    struct PlaneQueue {
        uint8_t* data = nullptr;
        int32_t capacity = 0;
        int32_t start = 0;
        int32_t filled = 0;
    };

    void release() noexcept;
    void releasePiece() noexcept;
    int32_t beginPicture(const ImageDescription& image) noexcept;
    bool presumeJoined() noexcept;
    int32_t beginPiece(const ImageDescription& image, int64_t x, int64_t y) noexcept;
    void keepPalette(const ImageDescription& image) noexcept;
    void setUpBitmap() noexcept;
    int32_t takeGridRow(const uint8_t* const* planes) noexcept;
    int32_t emitPictureRow(const uint8_t* row) noexcept;
    int32_t deliver(const uint8_t* row) noexcept;
    int32_t beginTurnedBand() noexcept;
    void gatherColumns(const uint8_t* row) noexcept;
    int32_t deliverTurnedBand() noexcept;
    int32_t flushBand() noexcept;
    int32_t takeSingleSource(const uint8_t* bytes, int32_t count) noexcept;
    int32_t takePlane(int32_t source, const uint8_t* bytes, int32_t count) noexcept;
    int32_t assembleRows() noexcept;
    bool nextMaskBlock() noexcept;
    int32_t reserve(PlaneQueue& queue, int32_t more) noexcept;
    int32_t pieceDone() noexcept;
    int32_t takeMask(const uint8_t* bytes, int32_t count) noexcept;
    // Of the piece's row, pixels [from, to).
    void applyMask(uint8_t* row, int32_t from, int32_t to) const noexcept;
    void applyColourKey(uint8_t* row, const uint8_t* const* planes, int32_t from, int32_t to) const noexcept;

    LoadRequest* request_;
    FileInfo expected_;
    const PictureLayout* layout_;
    Orientation orientation_;
    int32_t rememberedColorOrder_;
    bool begun_ = false;
    bool needsSurvey_ = false;
    bool joined_ = false;          // without a layout: the pieces after the first join it
    bool pending_ = false;         // joined so, until the second piece says which way the pieces go
    bool bandsGoUp_ = false;       // each band's rows are given out last first, the bands from the grid's bottom
    bool bitmapReady_ = false;
    uint8_t palette_[256 * 4] = {};
    int32_t colours_ = 0;
    int32_t images_ = 0;          // images the program has painted so far
    int32_t piecesBegun_ = 0;
    bool skipping_ = false;       // the current image is not part of the picture
    SampleCount skipped_{};
    PieceRun run_{};
    PictureShape shape_{};
    int32_t bitsPerPixel_ = 8;
    int32_t pictureRowBytes_ = 0;  // a row of the shown part of the grid
    int32_t outRowBytes_ = 0;      // a delivered row (the host's bitmap may be wider)

    // The piece being read.
    DeliveryPlan plan_{};
    RowConverter converter_;
    PlaneQueue planes_[4];
    uint8_t* pieceRow_ = nullptr;  // a converted row of the piece
    ImageDescription mask_{};      // the piece's mask in its data, when hasMaskRows
    uint8_t* maskBlock_ = nullptr; // its block of mask rows being read
    bool maskOwnSource_ = false;   // the mask comes from a source of its own, queued here
    PlaneQueue maskQueue_{};
    bool transferRows_ = false;    // 24-bit rows shown through the piece's transfer function
    uint8_t transfer_[256] = {};
    int32_t maskFilled_ = 0;
    bool passThrough_ = false;
    int64_t pieceX_ = 0, pieceY_ = 0;
    int32_t pieceRows_ = 0;       // its rows converted so far

    // The band of pieces being filled, when it holds more than one.
    uint8_t* band_ = nullptr;
    int64_t bandTop_ = 0;         // grid row of its first shown row
    int32_t bandRows_ = 0;        // shown rows it holds

    uint8_t* gridRow_ = nullptr;   // a row of the shown part, cut from a piece's row
    uint8_t* outRow_ = nullptr;    // a delivered row
    // A picture shown turned a quarter: the delivered rows [turnFirst_,
    // turnFirst_ + turnRows_), gathered from the columns of the grid rows as
    // they come, outRowBytes_ apart.
    uint8_t* turned_ = nullptr;
    int32_t turnFirst_ = 0;
    int32_t turnRows_ = 0;
    int64_t turnedBandBytes_;
    bool passOver_ = false;
    int64_t gridRowsTaken_ = 0;    // shown grid rows emitted so far
    int32_t firstRow_;             // rows earlier passes delivered
    int32_t rowsDelivered_ = 0;
    const char* refusal_ = nullptr;
};

}  // namespace zreps::wide
