// The mathematics of the operators: rounding down, done here exactly, and the
// C library's square root, trigonometry, logarithms and powers. On Linux those
// live in libm, which the module loads the first time a program asks for one
// of them: most programs never do, and a libm loaded with the module costs
// every file it reads a quarter of a millisecond and twenty page faults (the
// loader maps it and picks an implementation for each of its functions).
#pragma once

#include <cmath>
#include <cstdint>

namespace zreps::wide {

// floor(value), bit for bit: whole values, infinities and NaN unchanged, the
// sign of a zero result kept (floor(-0.25) is -1, floor(-0.0) is -0.0).
inline double floorOf(double value) noexcept {
    // From 2^52 up every double is whole, and the conversion below would
    // overflow; NaN fails the comparison too.
    if (!(std::fabs(value) < 4503599627370496.0)) return value;
    double whole = static_cast<double>(static_cast<int64_t>(value));  // towards zero
    if (whole > value) whole -= 1;
    return std::copysign(whole, value);
}

// Each is the C library's function of the same name; NaN when the library
// cannot be loaded, which a caller sees as a result that is not finite.
double squareRoot(double value) noexcept;
double sine(double radians) noexcept;
double cosine(double radians) noexcept;
// sin and cos of one angle, as sincos gives them.
void sineAndCosine(double radians, double* sine, double* cosine) noexcept;
double naturalLogarithm(double value) noexcept;
double commonLogarithm(double value) noexcept;
double arcTangent(double y, double x) noexcept;
double power(double base, double exponent) noexcept;

}  // namespace zreps::wide
