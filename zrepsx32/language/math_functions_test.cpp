// The operators' mathematics against the C library's own functions, bit for
// bit: rounding down at the edges where a hand-made floor goes wrong (signed
// zeros, halves, the last fractional doubles, 2^52 and beyond, infinities,
// NaN), and each function that is loaded on first use.
#include "zrepsx32/language/math_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zreps::wide {
namespace {

// Comparing stored bits tells 0.0 from -0.0, which == treats as equal; memcpy reads them without
// breaking the aliasing rules.
uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Equal as stored: the same bits, or NaN for NaN.
void expectSame(double got, double want, double input) {
    // NaN is settled first because its sign and payload bits may differ between two correct
    // results; any NaN is accepted for a NaN.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << "input " << input;
        return;
    }
    EXPECT_EQ(bitsOf(got), bitsOf(want)) << "input " << input << ": have " << got << ", want " << want;
}

TEST(MathFunctionsTest, FloorOfIsTheLibrarysFloorBitForBit) {
    const double big = 4503599627370496.0;  // 2^52
    // Below 2^52 the doubles are 0.5 apart, so big - 0.5 is the last fractional one.
    // 9.2233720368547758e18 is 2^63, which no int64_t holds, so floorOf has to return it before
    // converting.
    std::vector<double> inputs = {0.0, -0.0, 0.25, -0.25, 0.5, -0.5, 0.75, -0.75, 1.0, -1.0, 1.5, -1.5, 2.5, -2.5,
                                  254.5, 255.49999999999997, -1e-300, 1e-300, std::nextafter(1.0, 0.0),
                                  std::nextafter(-1.0, 0.0), std::nextafter(-1.0, -2.0), big - 0.5, -(big - 0.5),
                                  std::nextafter(big, 0.0), -std::nextafter(big, 0.0), big, -big, big + 1, -big - 1,
                                  9.2233720368547758e18, -9.2233720368547758e18, 1e300, -1e300,
                                  std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    for (int i = 0; i < 10000; ++i) inputs.push_back(wide(random));
    // Scaling by 2^0 down to 2^-59 adds small magnitudes: 1e6 shrinks to about 1.7e-12, where a
    // negative value must still round down to -1.
    for (int i = 0; i < 10000; ++i) inputs.push_back(std::ldexp(wide(random), -static_cast<int>(random() % 60)));
    for (double input : inputs) expectSame(floorOf(input), std::floor(input), input);
}

// A function that could not be loaded answers NaN, which fails here wherever the library's own
// result is a number.
TEST(MathFunctionsTest, EachFunctionIsTheLibrarysOwn) {
    const double values[] = {0.0, -0.0, 1e-9, 0.5, 1.0, 2.0, 10.0, 45.5, 1e6, -3.25, -1e6, 123456.789};
    for (double v : values) {
        expectSame(sine(v), std::sin(v), v);
        expectSame(cosine(v), std::cos(v), v);
        double s, c;
        sineAndCosine(v, &s, &c);
        expectSame(s, std::sin(v), v);
        expectSame(c, std::cos(v), v);
        expectSame(arcTangent(v, 3.0), std::atan2(v, 3.0), v);
        expectSame(arcTangent(-2.0, v), std::atan2(-2.0, v), v);
        // The negative values give NaN here, and 2.5 to the power 1e6 below overflows to infinity,
        // so both kinds of result that are not finite are compared too.
        expectSame(power(v, 1.5), std::pow(v, 1.5), v);
        expectSame(power(2.5, v), std::pow(2.5, v), v);
        // Keeps the argument inside the domain of the root and the logarithms: 0.0 becomes 0.125
        // and -3.25 becomes 3.375.
        const double positive = std::fabs(v) + 0.125;
        expectSame(squareRoot(positive), std::sqrt(positive), positive);
        expectSame(naturalLogarithm(positive), std::log(positive), positive);
        expectSame(commonLogarithm(positive), std::log10(positive), positive);
    }
}

}  // namespace
}  // namespace zreps::wide
