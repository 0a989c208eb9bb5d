// The path and clip operators, kept as far as the image operators need them:
// the bounding box of the current path and of the clip, in default user space,
// and the current point. Nothing is drawn; a clip is what the program set, and
// where the page shows an image depends on it (a tile's padding, a picture cut
// to a frame).
#include "zrepsx32/language/math_functions.h"
#include "zrepsx32/language/operator_support.h"

#include <cmath>

namespace zreps::wide::operators {

namespace {

// The numbers on top of the stack, deepest first; false if any is not one.
bool numbersOnTop(M& m, int32_t count, double* out) noexcept {
    if (m.operandCount < count) return false;
    for (int32_t at = 0; at < count; ++at) {
        const Object& o = m.top(count - 1 - at);
        if (!M::isNumber(o)) return false;
        out[at] = M::numberValue(o);
    }
    return true;
}

void toDefault(const GraphicsState& g, double x, double y, double* outX, double* outY) noexcept {
    *outX = x * g.matrix[0] + y * g.matrix[2] + g.matrix[4];
    *outY = x * g.matrix[1] + y * g.matrix[3] + g.matrix[5];
}

// Adds a point in default user space to the path's bounding box.
void extendPath(GraphicsState& g, double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    if (!g.hasPath) {
        g.hasPath = true;
        g.path[0] = g.path[2] = x;
        g.path[1] = g.path[3] = y;
        return;
    }
    if (x < g.path[0]) g.path[0] = x;
    if (y < g.path[1]) g.path[1] = y;
    if (x > g.path[2]) g.path[2] = x;
    if (y > g.path[3]) g.path[3] = y;
}

void extendUser(GraphicsState& g, double x, double y) noexcept {
    double dx = 0, dy = 0;
    toDefault(g, x, y, &dx, &dy);
    extendPath(g, dx, dy);
}

void setPoint(GraphicsState& g, double x, double y) noexcept {
    double dx = 0, dy = 0;
    toDefault(g, x, y, &dx, &dy);
    g.hasPoint = true;
    g.point[0] = dx;
    g.point[1] = dy;
    extendPath(g, dx, dy);
}

// The current point in user space, or 0 0 without one.
void currentUserPoint(const GraphicsState& g, double* x, double* y) noexcept {
    *x = *y = 0;
    if (!g.hasPoint) return;
    const double* t = g.matrix;
    const double det = t[0] * t[3] - t[1] * t[2];
    if (!(std::fabs(det) > 1e-300)) return;
    const double px = g.point[0] - t[4], py = g.point[1] - t[5];
    *x = (px * t[3] - py * t[2]) / det;
    *y = (py * t[0] - px * t[1]) / det;
}

void clearPath(GraphicsState& g) noexcept {
    g.hasPath = false;
    g.hasPoint = false;
}

// The clip becomes its intersection with the box (x0 y0 x1 y1).
void intersectClip(GraphicsState& g, const double* box) noexcept {
    if (!g.hasClip) {
        g.hasClip = true;
        for (int i = 0; i < 4; ++i) g.clip[i] = box[i];
        return;
    }
    if (box[0] > g.clip[0]) g.clip[0] = box[0];
    if (box[1] > g.clip[1]) g.clip[1] = box[1];
    if (box[2] < g.clip[2]) g.clip[2] = box[2];
    if (box[3] < g.clip[3]) g.clip[3] = box[3];
}


}  // namespace

int32_t opNewPathTracked(M& m) noexcept {
    clearPath(m.graphics());
    return kGo;
}

template <bool Relative>
int32_t opPathToTracked(M& m) noexcept {
    double v[2];
    if (!numbersOnTop(m, 2, v)) return kNo;
    m.operandCount -= 2;
    GraphicsState& g = m.graphics();
    if (Relative) {
        double x = 0, y = 0;
        currentUserPoint(g, &x, &y);
        v[0] += x;
        v[1] += y;
    }
    setPoint(g, v[0], v[1]);
    return kGo;
}
template int32_t opPathToTracked<false>(M&) noexcept;
template int32_t opPathToTracked<true>(M&) noexcept;

template <bool Relative>
int32_t opCurveToTracked(M& m) noexcept {
    double v[6];
    if (!numbersOnTop(m, 6, v)) return kNo;
    m.operandCount -= 6;
    GraphicsState& g = m.graphics();
    if (Relative) {
        double x = 0, y = 0;
        currentUserPoint(g, &x, &y);
        for (int i = 0; i < 6; i += 2) {
            v[i] += x;
            v[i + 1] += y;
        }
    }
    // The control points bound the curve.
    extendUser(g, v[0], v[1]);
    extendUser(g, v[2], v[3]);
    setPoint(g, v[4], v[5]);
    return kGo;
}
template int32_t opCurveToTracked<false>(M&) noexcept;
template int32_t opCurveToTracked<true>(M&) noexcept;

// x y r angle1 angle2 arc|arcn: the circle's box bounds the arc.
int32_t opArcTracked(M& m) noexcept {
    double v[5];
    if (!numbersOnTop(m, 5, v)) return kNo;
    double s, c;
    sineAndCosine(v[4] * kPi / 180, &s, &c);
    if (!std::isfinite(s) || !std::isfinite(c)) return kNo;
    m.operandCount -= 5;
    GraphicsState& g = m.graphics();
    const double r = std::fabs(v[2]);
    extendUser(g, v[0] - r, v[1] - r);
    extendUser(g, v[0] + r, v[1] - r);
    extendUser(g, v[0] - r, v[1] + r);
    extendUser(g, v[0] + r, v[1] + r);
    setPoint(g, v[0] + v[2] * c, v[1] + v[2] * s);
    return kGo;
}

int32_t opClipTracked(M& m) noexcept {
    GraphicsState& g = m.graphics();
    if (g.hasPath) intersectClip(g, g.path);
    return kGo;
}

// x y width height rectclip (the array forms are passed over as before).
int32_t opRectClipTracked(M& m) noexcept {
    double v[4];
    GraphicsState& g = m.graphics();
    if (!numbersOnTop(m, 4, v)) {
        m.operandCount -= 4;
        return kGo;
    }
    m.operandCount -= 4;
    double box[4] = {0, 0, 0, 0};
    const double corners[4][2] = {{v[0], v[1]}, {v[0] + v[2], v[1]}, {v[0], v[1] + v[3]}, {v[0] + v[2], v[1] + v[3]}};
    for (int i = 0; i < 4; ++i) {
        double x = 0, y = 0;
        toDefault(g, corners[i][0], corners[i][1], &x, &y);
        if (i == 0 || x < box[0]) box[0] = x;
        if (i == 0 || y < box[1]) box[1] = y;
        if (i == 0 || x > box[2]) box[2] = x;
        if (i == 0 || y > box[3]) box[3] = y;
    }
    intersectClip(g, box);
    clearPath(g);
    return kGo;
}

int32_t opInitClipTracked(M& m) noexcept {
    m.graphics().hasClip = false;
    return kGo;
}

// The clip becomes the path (none: no path, as the page's edge is not kept).
int32_t opClipPathTracked(M& m) noexcept {
    GraphicsState& g = m.graphics();
    clearPath(g);
    if (g.hasClip) {
        extendPath(g, g.clip[0], g.clip[1]);
        extendPath(g, g.clip[2], g.clip[3]);
    }
    return kGo;
}

int32_t opCurrentPointTracked(M& m) noexcept {
    double x = 0, y = 0;
    currentUserPoint(m.graphics(), &x, &y);
    if (pushReal(m, x) != kGo) return kNo;
    return pushReal(m, y);
}

void endPath(M& m) noexcept { clearPath(m.graphics()); }

void resetPathAndClip(M& m) noexcept {
    GraphicsState& g = m.graphics();
    clearPath(g);
    g.hasClip = false;
}

}  // namespace zreps::wide::operators
