// The maps from sample grids to the page, the placement they show, and the
// run of pieces that makes one picture.
#include "zrepsx32/reader/picture_layout.h"

#include "zrepsx32/language/math_functions.h"

#include <cmath>

namespace zreps::wide {

namespace {

// Finds out whether images painted one after another are pieces of one picture, and how that
// picture is shown. A PieceRun takes the first piece's sample grid as its coordinates: start sets
// it, continues tests a candidate and gives its position in that grid, and add records the piece
// at that position. shapePicture then cuts the covered area to the clip and works out flips and
// turns from the first piece's map. The load options and the last survey report are kept per
// thread, so loads on different threads do not disturb each other.
thread_local LoadOptions threadOptions;
thread_local SurveyReport threadReport;

// How far a piece's map may be from a whole-sample translation of the first
// piece's, in samples of the first piece's grid.
constexpr double kScaleTolerance = 1e-4;
constexpr double kOffsetTolerance = 1e-3;
// Stands for "no bound" in a grid rectangle.
constexpr int64_t kUnbounded = int64_t{1} << 40;

// r = a then b, as PostScript concatenates matrices.
void multiply(const double a[6], const double b[6], double r[6]) noexcept {
    // The product is built aside first, so r may be the same array as a or b.
    const double t[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                         a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                         a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    for (int i = 0; i < 6; ++i) r[i] = t[i];
}

// On failure r may be partly written, so its contents count only after true.
bool invert(const double m[6], double r[6]) noexcept {
    const double det = m[0] * m[3] - m[1] * m[2];
    // Written as a negated comparison so that a NaN determinant is refused as well as one near 0.
    if (!(std::fabs(det) > 1e-300) || !std::isfinite(det)) return false;
    const double t[6] = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, (m[2] * m[5] - m[3] * m[4]) / det,
                         (m[1] * m[4] - m[0] * m[5]) / det};
    for (int i = 0; i < 6; ++i) {
        if (!std::isfinite(t[i])) return false;
        r[i] = t[i];
    }
    return true;
}

// The bound keeps the cast to int64 in range and turns NaN away. An offset of 99.9995 is taken as
// 100, while 99.998 is 0.002 off and refused.
bool nearWhole(double value, int64_t* whole) noexcept {
    if (!(std::fabs(value) < 1e12)) return false;
    const double rounded = floorOf(value + 0.5);
    if (std::fabs(value - rounded) > kOffsetTolerance) return false;
    *whole = static_cast<int64_t>(rounded);
    return true;
}

// Values too large to convert become the "no bound" marks, and NaN ends up as the lower one.
int64_t roundToSample(double value) noexcept {
    if (!(value > -1e12)) return -kUnbounded;
    if (!(value < 1e12)) return kUnbounded;
    return static_cast<int64_t>(floorOf(value + 0.5));
}

// This is the FNV-1a hash, which relies on unsigned arithmetic wrapping round. With a count of 0
// it returns the starting value, so pixel kinds without a palette hash alike.
uint32_t hashBytes(const uint8_t* bytes, int32_t count) noexcept {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

}  // namespace

const LoadOptions& currentLoadOptions() noexcept { return threadOptions; }
void setLoadOptions(const LoadOptions& options) noexcept { threadOptions = options; }
const SurveyReport& lastSurveyReport() noexcept { return threadReport; }
void setLastSurveyReport(const SurveyReport& report) noexcept { threadReport = report; }

// The image matrix leads from user space to samples, so its inverse followed by the ctm leads from
// samples to the page. With matrix [100 0 0 -50 0 50] and ctm [200 0 0 100 0 0] the map is [2 0 0
// -2 0 100]: sample (0, 0) lands at the top left, (0, 100). The last invert only tests that the
// map can be inverted; its result is dropped.
bool gridMapOf(const ImageDescription& image, double map[6]) noexcept {
    double inverse[6];
    if (!invert(image.matrix, inverse)) return false;
    multiply(inverse, image.ctm, map);
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(map[i])) return false;
    return invert(map, inverse);
}

Placement placementOf(const double map[6], bool mapValid, Orientation orientation) noexcept {
    Placement placement;
    if (orientation == Orientation::Stored || !mapValid) return placement;
    // Default user space has y up; the page is shown with y down.
    const double a = map[0], b = map[1], c = map[2], d = map[3];
    // A slanted picture is shown as the nearest quarter turn, and at exactly 45 degrees as
    // unturned. A negative a means samples run leftwards; a positive d means rows climb the page,
    // so they are flipped.
    if (std::fabs(a) >= std::fabs(b)) {
        placement.flipX = a < 0;
        placement.flipY = d > 0;
    } else {
        // Here a row of samples runs mostly up or down the page, so rows and columns change
        // places; b then decides the vertical flip and c the horizontal one.
        placement.transposed = true;
        placement.flipY = b > 0;
        placement.flipX = c < 0;
    }
    return placement;
}

PixelKind pixelKindOf(const ImageDescription& image, const DeliveryPlan& plan) noexcept {
    PixelKind kind;
    kind.shape = plan.shape;
    kind.bitsPerPixel = plan.bitsPerPixel;
    uint8_t entries[256 * 4];
    kind.colours = buildPalette(image, plan, entries);
    // The hash is taken after the transfer function, so pieces whose colours differ only through
    // it do not join.
    kind.paletteHash = hashBytes(entries, kind.colours * 4);
    return kind;
}

void PieceRun::start(const ImageDescription& image, const DeliveryPlan& plan) noexcept {
    *this = PieceRun{};
    pieces_ = 1;
    kind_ = pixelKindOf(image, plan);
    // Without an invertible map the run stays at this one piece, as continues refuses when
    // mapValid_ is false.
    mapValid_ = gridMapOf(image, map_) && invert(map_, inverse_);
    clip_ = GridRect{-kUnbounded, -kUnbounded, kUnbounded, kUnbounded};
    if (image.hasClip && mapValid_) {
        // The clip is given on the page, and a flip or turn changes which corner comes first in
        // the grid. So the four corners are mapped and the box around them is taken.
        const double corners[4][2] = {{image.clip[0], image.clip[1]},
                                      {image.clip[2], image.clip[1]},
                                      {image.clip[0], image.clip[3]},
                                      {image.clip[2], image.clip[3]}};
        double lowX = 0, lowY = 0, highX = 0, highY = 0;
        for (int i = 0; i < 4; ++i) {
            const double x = corners[i][0] * inverse_[0] + corners[i][1] * inverse_[2] + inverse_[4];
            const double y = corners[i][0] * inverse_[1] + corners[i][1] * inverse_[3] + inverse_[5];
            if (i == 0 || x < lowX) lowX = x;
            if (i == 0 || x > highX) highX = x;
            if (i == 0 || y < lowY) lowY = y;
            if (i == 0 || y > highY) highY = y;
        }
        clip_ = GridRect{roundToSample(lowX), roundToSample(lowY), roundToSample(highX), roundToSample(highY)};
    }
    bandTop_ = 0;
    bandHeight_ = plan.height;
    bandLeft_ = 0;
    bandRight_ = plan.width;
    top_ = 0;
    bottom_ = plan.height;
}

bool PieceRun::continues(const ImageDescription& image, const DeliveryPlan& plan, int64_t* x,
                         int64_t* y) const noexcept {
    if (pieces_ == 0 || !mapValid_) return false;
    if (!(pixelKindOf(image, plan) == kind_)) return false;
    double map[6], relative[6];
    if (!gridMapOf(image, map)) return false;
    // Leads from the candidate's samples to the first piece's. For a true neighbour this is a pure
    // shift: a strip below a first one 50 rows high gives [1 0 0 1 0 50], so left is 0 and top 50.
    multiply(map, inverse_, relative);
    if (std::fabs(relative[0] - 1) > kScaleTolerance || std::fabs(relative[1]) > kScaleTolerance ||
        std::fabs(relative[2]) > kScaleTolerance || std::fabs(relative[3] - 1) > kScaleTolerance)
        return false;
    int64_t left = 0, top = 0;
    if (!nearWhole(relative[4], &left) || !nearWhole(relative[5], &top)) return false;
    const int64_t width = plan.width, height = plan.height;
    const int64_t right = left + width, bottom = top + height;
    // The next piece of this band, beside the last one on the side the band
    // grows to, and no wider than a band.
    if (top == bandTop_ && height == bandHeight_) {
        // stepX_ is 0 until a band has shown its direction, and then one side is ruled out. Once
        // the full width is known, a piece may not reach past it.
        const bool toTheRight = stepX_ >= 0 && left == bandRight_ && (!bandsKnown_ || right <= fullRight_);
        const bool toTheLeft = stepX_ <= 0 && right == bandLeft_ && (!bandsKnown_ || left >= fullLeft_);
        if (!toTheRight && !toTheLeft) return false;
        *x = left;
        *y = top;
        return true;
    }
    // The first piece of the next band, once this one is complete: below it
    // or above it, at the edge its pieces start from.
    if (!rectangular()) return false;
    // While the first band is open, the width it has reached so far is the full width that the
    // next band must match.
    const int64_t fullLeft = bandsKnown_ ? fullLeft_ : bandLeft_;
    const int64_t fullRight = bandsKnown_ ? fullRight_ : bandRight_;
    const bool below = stepY_ >= 0 && top == bandTop_ + bandHeight_;
    const bool above = stepY_ <= 0 && bottom == bandTop_;
    if (!below && !above) return false;
    if (width > fullRight - fullLeft) return false;
    // A piece of full width touches both edges and fits either direction. A narrower one must
    // start at the edge from which the bands grow.
    const bool fromTheLeft = left == fullLeft && (width == fullRight - fullLeft || stepX_ >= 0);
    const bool fromTheRight = right == fullRight && stepX_ <= 0;
    if (!fromTheLeft && !fromTheRight) return false;
    *x = left;
    *y = top;
    return true;
}

// Expects the position that continues has just given. Nothing is tested again: in the current
// band, a piece not at the right edge is taken to sit at the left.
void PieceRun::add(int64_t x, int64_t y, int32_t width, int32_t height) noexcept {
    ++pieces_;
    if (y == bandTop_) {
        if (x == bandRight_) {
            bandRight_ = x + width;
            stepX_ = 1;
        } else {
            bandLeft_ = x;
            stepX_ = -1;
        }
        return;
    }
    // The first change of band fixes the width for the rest of the run.
    if (!bandsKnown_) {
        fullLeft_ = bandLeft_;
        fullRight_ = bandRight_;
        bandsKnown_ = true;
    }
    stepY_ = y > bandTop_ ? 1 : -1;
    bandTop_ = y;
    bandHeight_ = height;
    bandLeft_ = x;
    bandRight_ = x + width;
    // A narrower first piece shows the direction by the edge it starts from; one of full width
    // says nothing, so the old direction stays.
    if (bandRight_ - bandLeft_ < fullRight_ - fullLeft_) stepX_ = x == fullLeft_ ? 1 : -1;
    // Bands may grow upwards from the first piece, so top_ can become negative.
    if (y < top_) top_ = y;
    if (y + height > bottom_) bottom_ = y + height;
}

GridRect PieceRun::covered() const noexcept {
    // With a single band the width is what its pieces have reached. Afterwards the full width
    // counts, even while the last band is still being filled.
    if (!bandsKnown_) return GridRect{bandLeft_, top_, bandRight_, bottom_};
    return GridRect{fullLeft_, top_, fullRight_, bottom_};
}

bool shapePicture(const PieceRun& run, Orientation orientation, PictureShape* shape) noexcept {
    *shape = PictureShape{};
    const GridRect covered = run.covered();
    const GridRect clip = run.clip();
    GridRect shown;
    shown.x0 = covered.x0 > clip.x0 ? covered.x0 : clip.x0;
    shown.y0 = covered.y0 > clip.y0 ? covered.y0 : clip.y0;
    shown.x1 = covered.x1 < clip.x1 ? covered.x1 : clip.x1;
    shown.y1 = covered.y1 < clip.y1 ? covered.y1 : clip.y1;
    // When the clip leaves nothing of the picture, the whole covered area is shown instead of an
    // empty one.
    if (shown.width() < 1 || shown.height() < 1) shown = covered;
    if (shown.width() > INT32_MAX || shown.height() > INT32_MAX) return false;
    shape->covered = covered;
    shape->shown = shown;
    shape->placement = placementOf(run.map(), run.mapValid(), orientation);
    const auto width = static_cast<int32_t>(shown.width());
    const auto height = static_cast<int32_t>(shown.height());
    // A quarter turn swaps the sides: 300 by 200 samples are shown 200 wide and 300 high.
    shape->width = shape->placement.transposed ? height : width;
    shape->height = shape->placement.transposed ? width : height;
    return true;
}

}  // namespace zreps::wide
