// Arithmetic and mathematics: integer results where both operands are
// integers and the result fits, reals otherwise; a result that is not finite
// fails, as undefinedresult would.
#include "zrepsx32/language/math_functions.h"
#include "zrepsx32/language/operator_support.h"

#include <cmath>

namespace zreps::wide {

using namespace operators;

namespace {

// A real result as the language gives it: an integer when both operands were
// integers and it fits, otherwise a real.
int32_t pushArithmetic(M& m, int64_t value) noexcept {
    // The sum, difference or product of two 32-bit integers fits in 64 bits, so the range test
    // sees the exact value: 2147483647 + 1 becomes the real 2147483648.0.
    if (value >= INT32_MIN && value <= INT32_MAX) return m.push(M::makeInteger(static_cast<int32_t>(value)));
    return m.push(M::makeReal(static_cast<double>(value)));
}
// Takes the two operands in the order they were pushed: for 7 2 sub, a is 7 and b is 2. Both are
// checked before the count drops, so a type error leaves them on the stack.
int32_t binaryNumbers(M& m, Object* a, Object* b) noexcept {
    *b = m.top(0);
    *a = m.top(1);
    if (!isNumber(*a) || !isNumber(*b)) return typeCheck(m);
    m.operandCount -= 2;
    return kGo;
}
int32_t opAdd(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} + b.integer);
    return pushReal(m, number(a) + number(b));
}
int32_t opSub(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} - b.integer);
    return pushReal(m, number(a) - number(b));
}
int32_t opMul(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} * b.integer);
    return pushReal(m, number(a) * number(b));
}
int32_t opDiv(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    // Comparing as a real catches integer zero and both signs of real zero. The quotient is pushed
    // as a real even for two integers, so 6 2 div gives 3.0.
    if (number(b) == 0) return undefinedResult(m);
    return pushReal(m, number(a) / number(b));
}
int32_t opIdiv(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (!bothIntegers(a, b)) return typeCheck(m);
    if (b.integer == 0) return undefinedResult(m);
    // Division truncates toward zero, so -5 idiv 2 is -2. The 64-bit dividend matters for
    // INT32_MIN / -1, which overflows in 32 bits but here gives 2147483648 and is pushed as a
    // real.
    return pushArithmetic(m, int64_t{a.integer} / b.integer);
}
int32_t opMod(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (!bothIntegers(a, b)) return typeCheck(m);
    if (b.integer == 0) return undefinedResult(m);
    // The remainder takes the sign of the dividend: -5 mod 3 is -2. Widening also keeps INT32_MIN
    // % -1 defined, with result 0.
    return pushArithmetic(m, int64_t{a.integer} % b.integer);
}
int32_t opNeg(M& m) noexcept {
    Object a = m.pop();
    // Widened before negating, since INT32_MIN has no 32-bit opposite; it becomes the real
    // 2147483648.0.
    if (a.type == ObjectType::Integer) return pushArithmetic(m, -int64_t{a.integer});
    if (a.type == ObjectType::Real) return pushReal(m, -a.real);
    return kNo;
}
int32_t opAbs(M& m) noexcept {
    Object a = m.pop();
    if (a.type == ObjectType::Integer) return pushArithmetic(m, a.integer < 0 ? -int64_t{a.integer} : a.integer);
    if (a.type == ObjectType::Real) return pushReal(m, std::fabs(a.real));
    return kNo;
}
// One body for four operators, selected by Kind. It works on the top of the stack in place: an
// integer is already rounded and stays as it is, and a real stays a real.
template <int Kind>
int32_t opRounding(M& m) noexcept {
    Object a = m.top();
    if (a.type == ObjectType::Integer) return kGo;
    if (a.type != ObjectType::Real) return kNo;
    double value = a.real;
    switch (Kind) {
    case 0: value = std::ceil(value); break;
    case 1: value = floorOf(value); break;
    // Halves go up, not away from zero: 6.5 becomes 7 and -6.5 becomes -6, where std::round would
    // give -7.
    case 2: value = floorOf(value + 0.5); break;
    default: value = std::trunc(value); break;
    }
    m.top() = M::makeReal(value);
    return kGo;
}
// Pops one number and widens it to double. value is written only on success, so callers must test
// the result before reading it, as the order of their || conditions does.
int32_t unaryReal(M& m, double* value) noexcept {
    Object a = m.pop();
    if (!isNumber(a)) return kNo;
    *value = number(a);
    return kGo;
}
int32_t opSqrt(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v < 0) return kNo;
    return pushReal(m, squareRoot(v));
}
int32_t opCos(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo) return kNo;
    // Angles are in degrees on the stack and are converted to radians here: 180 becomes kPi.
    return pushReal(m, cosine(v * kPi / 180));
}
int32_t opSin(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo) return kNo;
    return pushReal(m, sine(v * kPi / 180));
}
int32_t opLn(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v <= 0) return kNo;
    return pushReal(m, naturalLogarithm(v));
}
int32_t opLog(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v <= 0) return kNo;
    return pushReal(m, commonLogarithm(v));
}
int32_t opAtan(M& m) noexcept {
    Object a, b;
    // With both operands zero there is no direction to measure, so that pair is refused.
    if (binaryNumbers(m, &a, &b) != kGo || (number(a) == 0 && number(b) == 0)) return kNo;
    double degrees = arcTangent(number(a), number(b)) * 180 / kPi;
    // Negative angles move up by a full turn: operands -1 and 0 give -90, pushed as 270.
    if (degrees < 0) degrees += 360;
    return pushReal(m, degrees);
}
int32_t opExp(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    return pushReal(m, power(number(a), number(b)));
}
int32_t opRand(M& m) noexcept { return m.push(M::makeInteger(12345)); }
int32_t opSrand(M& m) noexcept { --m.operandCount; return kGo; }

// The number beside each name equals the operands its function takes. The functions do not check
// the stack depth themselves, so the two must be changed together.
const OperatorEntry kEntries[] = {
    {"add", 2, opAdd}, {"sub", 2, opSub}, {"mul", 2, opMul}, {"div", 2, opDiv}, {"idiv", 2, opIdiv}, {"mod", 2, opMod},
    {"neg", 1, opNeg}, {"abs", 1, opAbs}, {"ceiling", 1, opRounding<0>}, {"floor", 1, opRounding<1>},
    {"round", 1, opRounding<2>}, {"truncate", 1, opRounding<3>}, {"sqrt", 1, opSqrt}, {"atan", 2, opAtan},
    {"cos", 1, opCos}, {"sin", 1, opSin}, {"exp", 2, opExp}, {"ln", 1, opLn}, {"log", 1, opLog}, {"rand", 0, opRand},
    {"srand", 1, opSrand}, {"rrand", 0, opRand},
};

}  // namespace

extern const OperatorFamily kArithmeticOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
