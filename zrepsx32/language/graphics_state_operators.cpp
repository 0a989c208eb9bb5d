// The graphics state: gsave and grestore, save and restore, the CTM and the
// matrix operators, the colour space and pattern the image operators read.
// Paths, clipping, line parameters, halftones, transfers and the page device
// are accepted for their stack effect and discarded; the queries answer with
// the device's defaults.
#include "zrepsx32/language/math_functions.h"
#include "zrepsx32/language/operator_support.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace zreps::wide {

using namespace operators;

namespace {

// Fails on the first entry that is not a number, when out may already hold some of the values, so
// callers use out only after true. Integers and reals both count, and the array may be literal or
// executable.
bool readMatrix(const Object& o, double out[6]) noexcept {
    if (o.type != ObjectType::Array || o.length != 6) return false;
    for (int at = 0; at < 6; ++at) {
        if (!isNumber(o.elements[at])) return false;
        out[at] = number(o.elements[at]);
    }
    return true;
}
// Writes through the object's element pointer, so the program's own array changes and every other
// reference to it sees the new numbers. The caller has already made sure that it has six elements.
void writeMatrix(Object& o, const double in[6]) noexcept {
    for (int at = 0; at < 6; ++at) o.elements[at] = M::makeReal(in[at]);
}
// Points are row vectors, so the product applies a first and b second. With a a translation by
// (10, 0) and b a scale by 2, out[4] is 10 * 2 + 0 = 20: the shift is scaled too. The result is
// built in r because callers pass the CTM as both b and out.
void multiply(const double a[6], const double b[6], double out[6]) noexcept {
    double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                   a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                   a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    std::memcpy(out, r, sizeof r);
}
// Refuses a matrix that flattens the plane or whose determinant overflowed. For {2, 0, 0, 2, 10,
// 0} the determinant is 4, r[0] is 0.5 and r[4] is -(10 * 0.5) = -5, so 12 maps back to 12 * 0.5 -
// 5 = 1. The result is built in r so that a and out may be the same array.
bool invert(const double a[6], double out[6]) noexcept {
    double det = a[0] * a[3] - a[1] * a[2];
    if (det == 0 || !std::isfinite(det)) return false;
    double r[6] = {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det, 0, 0};
    r[4] = -(a[4] * r[0] + a[5] * r[2]);
    r[5] = -(a[4] * r[1] + a[5] * r[3]);
    std::memcpy(out, r, sizeof r);
    return true;
}
bool isMatrixOperand(const Object& o) noexcept { return o.type == ObjectType::Array && o.length == 6; }

// translate, scale and rotate: change the CTM, or fill a matrix operand.
int32_t applyTransform(M& m, const double t[6], int32_t numbers) noexcept {
    // With a matrix on top the numbers lie below it: the matrix comes off first, then the numbers,
    // and the filled matrix goes back as the result. The CTM is left alone in this form.
    if (isMatrixOperand(m.top())) {
        Object matrix = m.pop();
        m.operandCount -= numbers;
        writeMatrix(matrix, t);
        return m.push(matrix);
    }
    m.operandCount -= numbers;
    // t stands on the left so that it acts on user coordinates before the transformation already
    // in force; the other order would move things in default user space instead.
    multiply(t, m.graphics().matrix, m.graphics().matrix);
    return kGo;
}
// Reads the numbers in the order the program wrote them, without popping, so a failure leaves the
// operands in place. For "3 4 matrix translate" skip is 1, and the reads are top(2) = 3 and then
// top(1) = 4.
int32_t numbersBelow(M& m, int32_t count, double* out) noexcept {
    int32_t skip = isMatrixOperand(m.top()) ? 1 : 0;
    // The operator table counts only the numbers. "4 matrix translate" does have two operands, but
    // with the matrix among them three are needed, and this test catches it.
    if (m.operandCount < count + skip) return kNo;
    for (int32_t at = 0; at < count; ++at) {
        const Object& o = m.top(skip + count - 1 - at);
        if (!isNumber(o)) return kNo;
        out[at] = number(o);
    }
    return kGo;
}
int32_t opTranslate(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6] = {1, 0, 0, 1, v[0], v[1]};
    return applyTransform(m, t, 2);
}
int32_t opScale(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6] = {v[0], 0, 0, v[1], 0, 0};
    return applyTransform(m, t, 2);
}
int32_t opRotate(M& m) noexcept {
    double v[1];
    if (numbersBelow(m, 1, v) != kGo) return kNo;
    double s, c;
    // The operand is in degrees. For 90 the sine is 1 and the cosine 0, so the matrix is {0, 1,
    // -1, 0, 0, 0} and takes (1, 0) to (0, 1), a counterclockwise turn.
    sineAndCosine(v[0] * kPi / 180, &s, &c);
    if (!std::isfinite(s) || !std::isfinite(c)) return kNo;
    double t[6] = {c, s, -s, c, 0, 0};
    return applyTransform(m, t, 1);
}
int32_t opConcat(M& m) noexcept {
    double t[6];
    if (!readMatrix(m.top(), t)) return kNo;
    --m.operandCount;
    multiply(t, m.graphics().matrix, m.graphics().matrix);
    return kGo;
}
int32_t opConcatMatrix(M& m) noexcept {
    double a[6], b[6];
    Object out = m.top(0);
    // All three operands are checked before any is dropped. The factors are copied into a and b,
    // so the program may name one of them as the result matrix as well.
    if (!readMatrix(m.top(2), a) || !readMatrix(m.top(1), b) || !isMatrixOperand(out)) return kNo;
    m.operandCount -= 3;
    double r[6];
    multiply(a, b, r);
    writeMatrix(out, r);
    return m.push(out);
}
int32_t opMatrix(M& m) noexcept {
    Object a;
    if (!m.makeArray(6, &a)) return outOfMemory(m);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    writeMatrix(a, identity);
    return m.push(a);
}
// Also answers defaultmatrix in the table below: initmatrix makes the CTM the identity, so default
// user space and device space are the same here.
int32_t opIdentMatrix(M& m) noexcept {
    if (!isMatrixOperand(m.top())) return kNo;
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    writeMatrix(m.top(), identity);
    return kGo;
}
int32_t opCurrentMatrix(M& m) noexcept {
    if (!isMatrixOperand(m.top())) return kNo;
    writeMatrix(m.top(), m.graphics().matrix);
    return kGo;
}
int32_t opSetMatrix(M& m) noexcept {
    double t[6];
    if (!readMatrix(m.top(), t)) return kNo;
    --m.operandCount;
    // The numbers are copied, so a later change to the program's array does not reach the CTM.
    std::memcpy(m.graphics().matrix, t, sizeof t);
    return kGo;
}
int32_t opInvertMatrix(M& m) noexcept {
    double a[6], r[6];
    Object out = m.top(0);
    // The inversion comes last in the test, so a singular matrix fails with both operands still on
    // the stack and the result matrix unwritten.
    if (!readMatrix(m.top(1), a) || !isMatrixOperand(out) || !invert(a, r)) return kNo;
    m.operandCount -= 2;
    writeMatrix(out, r);
    return m.push(out);
}

// transform and its kin: x y [matrix] -> x' y'.
template <bool Inverse, bool Distance>
int32_t opTransformPoint(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6];
    // Work on a copy: the inverse forms invert t in place, and that must not touch the CTM. A
    // matrix operand, when there is one, replaces the copy.
    std::memcpy(t, m.graphics().matrix, sizeof t);
    if (isMatrixOperand(m.top())) {
        if (!readMatrix(m.top(), t)) return kNo;
        --m.operandCount;
    }
    m.operandCount -= 2;
    if (Inverse && !invert(t, t)) return kNo;
    // The distance forms leave out the translation. Under {2, 0, 0, 2, 10, 0} the point 1 1
    // transforms to 12 2, but the distance 1 1 to 2 2. The same holds after inversion, where the
    // inverse's own t[4] and t[5] are ignored.
    double x = v[0] * t[0] + v[1] * t[2] + (Distance ? 0 : t[4]);
    double y = v[0] * t[1] + v[1] * t[3] + (Distance ? 0 : t[5]);
    if (pushReal(m, x) != kGo) return kNo;
    return pushReal(m, y);
}
int32_t opGsave(M& m) noexcept {
    // Depth is the index of the current state, so the highest usable one is kGraphicsStateDepth -
    // 1. The state is copied by value, but arrays and dictionaries it refers to stay shared
    // between the two levels.
    if (m.graphicsDepth + 1 >= kGraphicsStateDepth) return kNo;
    m.graphicsStates[m.graphicsDepth + 1] = m.graphicsStates[m.graphicsDepth];
    ++m.graphicsDepth;
    return kGo;
}
int32_t opGrestore(M& m) noexcept {
    // At the bottom state there is nothing to go back to, and an unmatched grestore is accepted
    // without effect.
    if (m.graphicsDepth > 0) --m.graphicsDepth;
    return kGo;
}
int32_t opGrestoreAll(M& m) noexcept { m.graphicsDepth = 0; return kGo; }
int32_t opInitMatrix(M& m) noexcept {
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(m.graphics().matrix, identity, sizeof identity);
    return kGo;
}
int32_t opInitGraphics(M& m) noexcept {
    opInitMatrix(m);
    m.graphics().colourSpace = M::makeNameObject(m.known(KnownName::DeviceGray), false);
    resetPathAndClip(m);
    return kGo;
}

// save keeps the graphics state only: the program's definitions are not rolled back.
int32_t opSave(M& m) noexcept {
    if (opGsave(m) != kGo) return kNo;
    Object o;
    o.type = ObjectType::Save;
    // The object remembers the depth just after the push. A save at depth 0 moves to depth 1 and
    // stores 1, so that restore can return to the state below it.
    o.integer = m.graphicsDepth;
    return m.push(o);
}
int32_t opRestore(M& m) noexcept {
    Object o = m.pop();
    if (o.type != ObjectType::Save) return kNo;
    // Going to the stored depth less one also drops every gsave made since. With 3 stored and a
    // current depth of 5, the depth becomes 2. An object whose level has already been left, after
    // grestoreall for example, changes nothing.
    if (o.integer >= 1 && o.integer <= m.graphicsDepth) m.graphicsDepth = o.integer - 1;
    return kGo;
}
int32_t opSetPattern(M& m) noexcept {
    Object pattern = m.pop();
    if (pattern.type != ObjectType::Dictionary) return kNo;
    m.graphics().pattern = pattern;
    return kGo;
}
// Only the space is recorded; the callers drop the component values. The name is made literal, so
// pushing it back to the program does not execute it.
int32_t setSpaceNamed(M& m, KnownName name) noexcept {
    m.graphics().colourSpace = M::makeNameObject(m.known(name), false);
    return kGo;
}
int32_t opSetGray(M& m) noexcept { --m.operandCount; return setSpaceNamed(m, KnownName::DeviceGray); }
int32_t opSetRgbColor(M& m) noexcept { m.operandCount -= 3; return setSpaceNamed(m, KnownName::DeviceRGB); }
int32_t opSetCmykColor(M& m) noexcept { m.operandCount -= 4; return setSpaceNamed(m, KnownName::DeviceCMYK); }
int32_t opSetColorSpace(M& m) noexcept {
    Object space = m.pop();
    if (space.type != ObjectType::Name && space.type != ObjectType::Array) return kNo;
    m.graphics().colourSpace = space;
    return kGo;
}
// A space set by name is wrapped in a new array, so the program can take element 0 in either case:
// DeviceGray comes back as [/DeviceGray].
int32_t opCurrentColorSpace(M& m) noexcept {
    Object space = m.graphics().colourSpace;
    if (space.type == ObjectType::Array) return m.push(space);
    Object a;
    if (!m.makeArray(1, &a)) return outOfMemory(m);
    a.elements[0] = space;
    return m.push(a);
}

// setcolor takes as many operands as the space has components; patterns take a dictionary.
int32_t opSetColor(M& m) noexcept {
    int32_t take = 1;
    Object space = m.graphics().colourSpace;
    // A space given as an array has its family name in element 0, as in [/CIEBasedABC dict]; a
    // space given by name is its own family. Families not tested below keep the single operand.
    Object family = space.type == ObjectType::Array && space.length > 0 ? space.elements[0] : space;
    if (m.nameIs(family, KnownName::DeviceRGB) || m.nameIs(family, KnownName::CIEBasedABC)) take = 3;
    if (m.nameIs(family, KnownName::DeviceCMYK)) take = 4;
    // The table asks for no operands because their number depends on the space, so the count is
    // tested here before top is read. A dictionary goes to the pattern whatever the current space
    // is.
    if (m.operandCount > 0 && m.top().type == ObjectType::Dictionary) return opSetPattern(m);
    if (m.operandCount < take) return kNo;
    m.operandCount -= take;
    return kGo;
}
int32_t opCurrentGray(M& m) noexcept { return m.push(M::makeReal(0)); }
int32_t opCurrentRgb(M& m) noexcept {
    for (int at = 0; at < 3; ++at)
        if (m.push(M::makeReal(0)) != kGo) return kNo;
    return kGo;
}
int32_t opCurrentCmyk(M& m) noexcept {
    for (int at = 0; at < 4; ++at)
        if (m.push(M::makeReal(0)) != kGo) return kNo;
    return kGo;
}
int32_t opPushOne(M& m) noexcept { return m.push(M::makeInteger(1)); }
// An executable array of no elements, which leaves its input as it is. Programs that call or
// concatenate the procedure they are given get something that works.
int32_t opEmptyProcedure(M& m) noexcept {
    Object a;
    if (!m.makeArray(0, &a)) return outOfMemory(m);
    a.executable = true;
    return m.push(a);
}
// settransfer keeps its procedure, which the page applies to every colour an
// image paints; currenttransfer gives it back.
int32_t opSetTransfer(M& m) noexcept {
    const Object procedure = m.pop();
    // Anything but an executable array clears the transfer function, so currenttransfer then
    // answers with an empty procedure.
    m.graphics().transfer = procedure.type == ObjectType::Array && procedure.executable ? procedure : M::makeNull();
    return kGo;
}
int32_t opCurrentTransfer(M& m) noexcept {
    if (m.graphics().transfer.type == ObjectType::Array) return m.push(m.graphics().transfer);
    return opEmptyProcedure(m);
}
int32_t opFourEmptyProcedures(M& m) noexcept {
    for (int at = 0; at < 4; ++at)
        if (opEmptyProcedure(m) != kGo) return kNo;
    return kGo;
}
int32_t opPushTen(M& m) noexcept { return m.push(M::makeInteger(10)); }
int32_t opCurrentDash(M& m) noexcept {
    Object a;
    if (!m.makeArray(0, &a)) return outOfMemory(m);
    if (m.push(a) != kGo) return kNo;
    return m.push(M::makeInteger(0));
}
// Unlike arct, arcto leaves results: the two tangent points, as four numbers. Zeros keep the
// operand stack at the height the program expects.
int32_t opArcTo(M& m) noexcept { m.operandCount -= 5; return opPushZeros<4>(m); }
// pattern matrix -> pattern: the pattern keeps, as Implementation, the
// pattern space its PaintProc runs in (the matrix, then the CTM of now).
int32_t opMakePattern(M& m) noexcept {
    double t[6];
    const bool matrix = readMatrix(m.top(), t);
    --m.operandCount;
    // The matrix is gone by now and the top is the pattern. If either operand is unsuitable the
    // pattern operand simply stays as the result, without an Implementation entry.
    if (!matrix || m.top().type != ObjectType::Dictionary) return kGo;
    double space[6];
    multiply(t, m.graphics().matrix, space);
    Object implementation;
    if (!m.makeArray(6, &implementation)) return outOfMemory(m);
    writeMatrix(implementation, space);
    // The entry goes into the dictionary the program passed, which is still on the stack and so is
    // the result. paintPattern reads it back and makes it the CTM while the PaintProc runs.
    return m.define(m.top().dictionary, M::makeNameObject(m.intern("Implementation"), false), implementation);
}
int32_t opCurrentScreen(M& m) noexcept {
    if (m.push(M::makeReal(60)) != kGo || m.push(M::makeReal(45)) != kGo) return kNo;
    return opEmptyProcedure(m);
}

// A page of US Letter stands in for the device: programs that fit their
// drawing to the page divide by its size.
int32_t opCurrentPageDevice(M& m) noexcept {
    Object d, size;
    if (!m.makeDictionary(4, &d) || !m.makeArray(2, &size)) return outOfMemory(m);
    // In points of 1/72 inch: 8.5 * 72 = 612 across and 11 * 72 = 792 up.
    size.elements[0] = M::makeInteger(612);
    size.elements[1] = M::makeInteger(792);
    int32_t status = m.define(d.dictionary, M::makeNameObject(m.intern("PageSize"), false), size);
    if (status != kGo) return status;
    return m.push(d);
}
// Answers pathbbox with the whole page, lower left corner first, whatever path has been built.
int32_t opPageBounds(M& m) noexcept {
    for (int32_t value : {0, 0, 612, 792})
        if (m.push(M::makeInteger(value)) != kGo) return kNo;
    return kGo;
}

// Graphics state objects stand for the state at the time; only the colour
// space and matrix are kept, in a small dictionary-free record.
int32_t opGstate(M& m) noexcept {
    Object o;
    o.type = ObjectType::Font;  // an opaque object the program only passes back
    return m.push(o);
}
int32_t opCurrentGstate(M&) noexcept { return kGo; }

// Each entry is a name, the number of operands it needs and its handler. Handlers that drop
// operands without counting them rely on that number. sethsbcolor can share the RGB handler
// because the values are discarded and the space alone is kept. A name's place in the table
// decides its operator index.
const OperatorEntry kEntries[] = {
    {"currentpagedevice", 0, opCurrentPageDevice}, {"gsave", 0, opGsave}, {"grestore", 0, opGrestore},
    {"grestoreall", 0, opGrestoreAll}, {"initgraphics", 0, opInitGraphics}, {"save", 0, opSave},
    {"restore", 1, opRestore}, {"translate", 2, opTranslate}, {"scale", 2, opScale}, {"rotate", 1, opRotate},
    {"concat", 1, opConcat}, {"concatmatrix", 3, opConcatMatrix}, {"matrix", 0, opMatrix},
    {"identmatrix", 1, opIdentMatrix}, {"defaultmatrix", 1, opIdentMatrix}, {"currentmatrix", 1, opCurrentMatrix},
    {"setmatrix", 1, opSetMatrix}, {"initmatrix", 0, opInitMatrix}, {"invertmatrix", 2, opInvertMatrix},
    {"transform", 2, opTransformPoint<false, false>}, {"itransform", 2, opTransformPoint<true, false>},
    {"dtransform", 2, opTransformPoint<false, true>}, {"idtransform", 2, opTransformPoint<true, true>},
    {"setgray", 1, opSetGray}, {"setrgbcolor", 3, opSetRgbColor}, {"sethsbcolor", 3, opSetRgbColor},
    {"setcmykcolor", 4, opSetCmykColor}, {"setcolorspace", 1, opSetColorSpace},
    {"currentcolorspace", 0, opCurrentColorSpace}, {"setcolor", 0, opSetColor}, {"setpattern", 1, opSetPattern},
    {"currentgray", 0, opCurrentGray}, {"currentrgbcolor", 0, opCurrentRgb}, {"currenthsbcolor", 0, opCurrentRgb},
    {"currentcmykcolor", 0, opCurrentCmyk}, {"currentcolor", 0, opCurrentGray}, {"setcolorrendering", 1, opDiscard<1>},
    {"settransfer", 1, opSetTransfer}, {"setcolortransfer", 4, opDiscard<4>}, {"setblackgeneration", 1, opDiscard<1>},
    {"setundercolorremoval", 1, opDiscard<1>}, {"sethalftone", 1, opDiscard<1>}, {"setscreen", 3, opDiscard<3>},
    {"setcolorscreen", 12, opDiscard<12>}, {"currenttransfer", 0, opCurrentTransfer},
    {"currentblackgeneration", 0, opEmptyProcedure}, {"currentundercolorremoval", 0, opEmptyProcedure},
    {"currentcolortransfer", 0, opFourEmptyProcedures}, {"currentcolorrendering", 0, opNewEmptyDictionary},
    {"currenthalftone", 0, opNewEmptyDictionary}, {"currentflat", 0, opPushOne}, {"currentlinecap", 0, opPushZeros<1>},
    {"currentlinejoin", 0, opPushZeros<1>}, {"currentmiterlimit", 0, opPushTen}, {"currentdash", 0, opCurrentDash},
    {"currentstrokeadjust", 0, opPushFalse}, {"currentsmoothness", 0, opPushZeros<1>},
    {"currentscreen", 0, opCurrentScreen}, {"setoverprint", 1, opDiscard<1>},
    // Ghostscript's own blend mode operator, which Asymptote calls unguarded
    {".setblendmode", 1, opDiscard<1>}, {"currentoverprint", 0, opPushFalse},
    {"newpath", 0, opNewPathTracked}, {"moveto", 2, opPathToTracked<false>},
    {"rmoveto", 2, opPathToTracked<true>},
    {"lineto", 2, opPathToTracked<false>}, {"rlineto", 2, opPathToTracked<true>},
    {"curveto", 6, opCurveToTracked<false>},
    {"rcurveto", 6, opCurveToTracked<true>}, {"arc", 5, opArcTracked}, {"arcn", 5, opArcTracked},
    {"arct", 5, opDiscard<5>},
    {"arcto", 5, opArcTo}, {"closepath", 0, opDiscard<0>}, {"clip", 0, opClipTracked}, {"eoclip", 0, opClipTracked},
    {"initclip", 0, opInitClipTracked}, {"clippath", 0, opClipPathTracked}, {"flattenpath", 0, opDiscard<0>},
    {"clipsave", 0, opDiscard<0>}, {"cliprestore", 0, opDiscard<0>},
    // only the path's bounding box is kept, so there is no path to enumerate
    // (psnup asks for the clip's)
    {"pathforall", 4, opDiscard<4>},
    {"reversepath", 0, opDiscard<0>}, {"strokepath", 0, opDiscard<0>}, {"rectclip", 4, opRectClipTracked},
    {"currentpoint", 0, opCurrentPointTracked}, {"pathbbox", 0, opPageBounds}, {"showpage", 0, opDiscard<0>},
    {"copypage", 0, opDiscard<0>}, {"erasepage", 0, opDiscard<0>}, {"setlinewidth", 1, opDiscard<1>},
    {"currentlinewidth", 0, opPushOne}, {"setlinecap", 1, opDiscard<1>}, {"setlinejoin", 1, opDiscard<1>},
    {"setmiterlimit", 1, opDiscard<1>}, {"setdash", 2, opDiscard<2>}, {"setflat", 1, opDiscard<1>},
    {"setsmoothness", 1, opDiscard<1>}, {"setstrokeadjust", 1, opDiscard<1>}, {"makepattern", 2, opMakePattern},
    {"setpagedevice", 1, opDiscard<1>}, {"gstate", 0, opGstate}, {"currentgstate", 1, opCurrentGstate},
    {"setgstate", 1, opDiscard<1>},
};

}  // namespace

// A const object at namespace scope is private to its source file by default; extern lets the
// operator registry refer to this one.
extern const OperatorFamily kGraphicsStateOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
