// What the operator families share: the outcome names, the few helpers more
// than one family uses, the charge for operators whose work grows with their
// operands, and each family's table as the one list in operator_table.cpp
// registers it. Internal to the operators; the machine sees only
// machine.h's OperatorEntry and operatorAt.
#pragma once

#include "zrepsx32/language/machine.h"

#include "frame/filter_abi.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zreps::wide {

// One family's table of operators, in the order its file lists them.
struct OperatorFamily {
    const OperatorEntry* entries;
    int32_t count;
};

template <size_t Count>
constexpr OperatorFamily operatorFamily(const OperatorEntry (&entries)[Count]) noexcept {
    static_assert(Count <= kOperatorFamilyCapacity, "a family holds at most kOperatorFamilyCapacity operators");
    return OperatorFamily{entries, static_cast<int32_t>(Count)};
}

// The families, one file each.
extern const OperatorFamily kStackOperators;          // stack_operators.cpp
extern const OperatorFamily kArithmeticOperators;     // arithmetic_operators.cpp
extern const OperatorFamily kRelationalOperators;     // relational_operators.cpp
extern const OperatorFamily kControlOperators;        // control_operators.cpp
extern const OperatorFamily kDictionaryOperators;     // dictionary_operators.cpp
extern const OperatorFamily kStringArrayOperators;    // string_array_operators.cpp
extern const OperatorFamily kFileOperators;           // file_operators.cpp
extern const OperatorFamily kGraphicsStateOperators;  // graphics_state_operators.cpp
extern const OperatorFamily kPaintingOperators;       // painting_operators.cpp
extern const OperatorFamily kResourceOperators;       // resource_operators.cpp

namespace operators {

using M = Machine;
constexpr int32_t kGo = kContinue;
constexpr int32_t kNo = FLT_NOT_RECOGNISED;
constexpr double kPi = 3.14159265358979323846;

inline int32_t outOfMemory(M& m) noexcept { return m.arena.kernelRefused() ? FLT_ERR_MEMORY : kNo; }
// The language's errors, named for the reason a file is refused.
inline int32_t typeCheck(M& m) noexcept { return m.raise("typecheck"); }
inline int32_t rangeCheck(M& m) noexcept { return m.raise("rangecheck"); }
inline int32_t undefinedKey(M& m) noexcept { return m.raise("undefined"); }
inline int32_t undefinedResult(M& m) noexcept { return m.raise("undefinedresult"); }
// Operators whose work grows with their operands' size are charged for it, a
// step for every 64 elements or bytes, so that no loop of them can run long
// on one step's charge.
inline void chargeBulk(M& m, int64_t units) noexcept { m.operationsLeft -= units / 64; }
inline bool isNumber(const Object& o) noexcept { return M::isNumber(o); }
inline double number(const Object& o) noexcept { return M::numberValue(o); }
inline int32_t pushReal(M& m, double value) noexcept {
    if (!std::isfinite(value)) return undefinedResult(m);
    return m.push(M::makeReal(value));
}
inline bool bothIntegers(const Object& a, const Object& b) noexcept {
    return a.type == ObjectType::Integer && b.type == ObjectType::Integer;
}
// Stand-ins shared by the families whose operators are kept only for their
// stack effect, or answer a query with an empty or default value.
inline int32_t opNewEmptyDictionary(M& m) noexcept {
    Object d;
    if (!m.makeDictionary(4, &d)) return outOfMemory(m);
    return m.push(d);
}
template <int Count>
inline int32_t opDiscard(M& m) noexcept {
    m.operandCount -= Count;
    return kGo;
}
template <int Count>
inline int32_t opPushZeros(M& m) noexcept {
    for (int at = 0; at < Count; ++at)
        if (m.push(M::makeInteger(0)) != kGo) return kNo;
    return kGo;
}
inline int32_t opPushFalse(M& m) noexcept { return m.push(M::makeBoolean(false)); }

// The operand stack's topmost mark, -1 for none (stack_operators.cpp).
int32_t findMark(M& m) noexcept;
int32_t opClearToMark(M& m) noexcept;

// The path and the clip, as far as where images land depends on them: their
// bounding boxes in default user space and the current point
// (path_operators.cpp, listed in graphics_state_operators.cpp's table).
int32_t opNewPathTracked(M& m) noexcept;
template <bool Relative>
int32_t opPathToTracked(M& m) noexcept;  // moveto and lineto, rmoveto and rlineto
template <bool Relative>
int32_t opCurveToTracked(M& m) noexcept;  // curveto, rcurveto
int32_t opArcTracked(M& m) noexcept;      // arc, arcn, arct
int32_t opClipTracked(M& m) noexcept;     // clip, eoclip
int32_t opRectClipTracked(M& m) noexcept;
int32_t opInitClipTracked(M& m) noexcept;
int32_t opClipPathTracked(M& m) noexcept;
int32_t opCurrentPointTracked(M& m) noexcept;
// Ends the current path, as every painting does.
void endPath(M& m) noexcept;
// No path and no clip, as initgraphics leaves them.
void resetPathAndClip(M& m) noexcept;

}  // namespace operators

}  // namespace zreps::wide

