// Where an image's samples land on the page, and which images make one
// picture. The sample grid of an image maps onto default user space through
// the inverse of its image matrix and the CTM it is painted under; from that
// map follow the order in which the page shows its rows and columns (flips,
// mirrors, quarter turns), and whether a later image is a piece of the same
// picture: the same map up to a translation by whole samples, the same kind of
// delivered pixels, laid band by band. Everything here is
// fixed-size: a run of ten thousand pieces costs what a run of two does.
#pragma once

#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/reader/delivery_plan.h"

#include <cstdint>

namespace zreps::wide {

// How a load orders the samples it delivers.
enum class Orientation : int32_t {
    Page = 0,    // rows top to bottom and columns left to right as the page shows them
    Stored = 1   // rows and columns in the order the data holds them
};

// The options of the loads and identifications a thread makes, set through
// the module's option entry; a host that never sets them gets the defaults.
struct LoadOptions {
    Orientation orientation = Orientation::Page;
    int32_t picture = 1;  // which picture of the file, counting from 1 (joined pieces count as one)
    // The identification may stop at the first image, and the load that
    // follows checks that the picture is that image alone.
    bool firstLook = false;
};
const LoadOptions& currentLoadOptions() noexcept;
void setLoadOptions(const LoadOptions& options) noexcept;

// What the last identification on this thread found beyond its FileInfo.
struct SurveyReport {
    int32_t pictures = 0;  // pictures the file paints (joined pieces count as one)
    int32_t pieces = 0;    // images joined into the identified picture (1: not joined; 0: none identified)
};
const SurveyReport& lastSurveyReport() noexcept;
void setLastSurveyReport(const SurveyReport& report) noexcept;

// The order in which a picture's grid is shown. Shown pixel (x, y), y counted
// from the top, comes from grid sample (u, v):
//   not transposed: u = flipX ? W-1-x : x,  v = flipY ? H-1-y : y
//   transposed:     u = flipY ? W-1-y : y,  v = flipX ? H-1-x : x
// where W and H are the grid's width and height.
struct Placement {
    bool transposed = false;
    bool flipX = false;
    bool flipY = false;
};

// The map from the sample grid (u to the right, v down the data) to default
// user space, as a PostScript matrix; false for a singular image matrix.
bool gridMapOf(const ImageDescription& image, double map[6]) noexcept;

// The placement a map shows; a rotation that is no quarter turn takes the
// nearest one. With Orientation::Stored (or a singular map): as stored.
Placement placementOf(const double map[6], bool mapValid, Orientation orientation) noexcept;

// A rectangle of whole samples in a grid: [x0, x1) x [y0, y1).
struct GridRect {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int64_t width() const noexcept { return x1 - x0; }
    int64_t height() const noexcept { return y1 - y0; }
};

// What a picture's pixels are: pieces join only when this is the same.
struct PixelKind {
    RowShape shape = RowShape::Grey;
    int32_t bitsPerPixel = 8;
    int32_t colours = 0;
    uint32_t paletteHash = 0;
    bool operator==(const PixelKind& other) const noexcept {
        return shape == other.shape && bitsPerPixel == other.bitsPerPixel && colours == other.colours &&
               paletteHash == other.paletteHash;
    }
};
PixelKind pixelKindOf(const ImageDescription& image, const DeliveryPlan& plan) noexcept;

// A run of pieces in the first piece's grid, band by band: the pieces of a
// band side by side, each next to the last, all going the same way (to the
// right or to the left of the first piece's grid), each band next to the last
// (below it or above it, always the same way) and as wide as the first. Which
// way the pieces go says the second piece of a band, and the second band;
// the order of the pieces need not be the order in which a load delivers the
// rows. Keeps only the first piece and the band being filled.
class PieceRun {
public:
    // Starts a run with its first image.
    void start(const ImageDescription& image, const DeliveryPlan& plan) noexcept;
    bool started() const noexcept { return pieces_ > 0; }
    // Whether the image may be the run's next piece, and where it lies (its
    // top-left sample in the first piece's grid).
    bool continues(const ImageDescription& image, const DeliveryPlan& plan, int64_t* x, int64_t* y) const noexcept;
    void add(int64_t x, int64_t y, int32_t width, int32_t height) noexcept;
    // The pieces cover one rectangle (the last band is as wide as the others).
    bool rectangular() const noexcept { return !bandsKnown_ || (bandLeft_ == fullLeft_ && bandRight_ == fullRight_); }
    int32_t pieces() const noexcept { return pieces_; }
    // The rectangle covered so far; meaningful when rectangular().
    GridRect covered() const noexcept;
    // The band being filled, in the first piece's grid.
    GridRect band() const noexcept { return GridRect{bandLeft_, bandTop_, bandRight_, bandTop_ + bandHeight_}; }
    // Each band lies above the last in the grid (its rows come last first).
    bool bandsGoUp() const noexcept { return stepY_ < 0; }
    // The pieces of a band go to the left in the grid.
    bool piecesGoLeft() const noexcept { return stepX_ < 0; }
    // The clip in force at the first piece, in its grid (to whole samples), or
    // an unbounded rectangle when there was none.
    GridRect clip() const noexcept { return clip_; }
    const double* map() const noexcept { return map_; }
    bool mapValid() const noexcept { return mapValid_; }

private:
    int32_t pieces_ = 0;
    double map_[6] = {1, 0, 0, 1, 0, 0};
    double inverse_[6] = {1, 0, 0, 1, 0, 0};
    bool mapValid_ = false;
    PixelKind kind_{};
    GridRect clip_{};
    int64_t bandTop_ = 0;
    int32_t bandHeight_ = 0;
    int64_t bandLeft_ = 0;
    int64_t bandRight_ = 0;
    bool bandsKnown_ = false;  // a second band has begun: the bands' width is known
    int64_t fullLeft_ = 0;
    int64_t fullRight_ = 0;
    int64_t top_ = 0;          // the rows covered so far: [top_, bottom_)
    int64_t bottom_ = 0;
    int32_t stepX_ = 0;        // +1 to the right, -1 to the left, 0 not known yet
    int32_t stepY_ = 0;        // +1 down the grid, -1 up, 0 not known yet
};

// A picture as a load delivers it: the part of the grid it shows, and in
// which order.
struct PictureShape {
    GridRect covered;         // what the pieces cover, in the first piece's grid
    GridRect shown;           // the part of it inside the clip
    Placement placement{};
    int32_t width = 0;        // as delivered (transposed: the grid's height)
    int32_t height = 0;
};

// The shape of the picture a run (or a single image) makes under the options
// (a clip that leaves nothing of it cuts nothing); false when it is too large
// to deliver.
bool shapePicture(const PieceRun& run, Orientation orientation, PictureShape* shape) noexcept;

}  // namespace zreps::wide
