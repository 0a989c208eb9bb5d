// The C library's mathematics for the operators: called directly where it
// comes with the C library, through libm loaded at the first call on Linux.
#include "zrepsx32/language/math_functions.h"

#include <limits>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace zreps::wide {

#if defined(__linux__)

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);
using Both = void (*)(double, double*, double*);

struct Library {
    Unary sqrt = nullptr, sin = nullptr, cos = nullptr, log = nullptr, log10 = nullptr;
    Binary atan2 = nullptr, pow = nullptr;
    Both sincos = nullptr;
};

template <typename Function>
Function find(void* handle, const char* name) noexcept {
    // Through the generic function pointer type, which converts without loss.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(dlsym(handle, name)));
}

// Loaded once, by the first thread that asks; never unloaded, as a library
// the module links would not be before the process ends.
const Library& library() noexcept {
    static const Library loaded = [] {
        Library functions;
        void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
        // A C library that holds its mathematics itself (musl) has no libm.so.6.
        if (handle == nullptr) handle = RTLD_DEFAULT;
        functions.sqrt = find<Unary>(handle, "sqrt");
        functions.sin = find<Unary>(handle, "sin");
        functions.cos = find<Unary>(handle, "cos");
        functions.log = find<Unary>(handle, "log");
        functions.log10 = find<Unary>(handle, "log10");
        functions.atan2 = find<Binary>(handle, "atan2");
        functions.pow = find<Binary>(handle, "pow");
        functions.sincos = find<Both>(handle, "sincos");
        return functions;
    }();
    return loaded;
}

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

double call(Unary function, double value) noexcept { return function != nullptr ? function(value) : kMissing; }
double call(Binary function, double a, double b) noexcept { return function != nullptr ? function(a, b) : kMissing; }

}  // namespace

double squareRoot(double value) noexcept { return call(library().sqrt, value); }
double sine(double radians) noexcept { return call(library().sin, radians); }
double cosine(double radians) noexcept { return call(library().cos, radians); }
void sineAndCosine(double radians, double* sine, double* cosine) noexcept {
    const Library& functions = library();
    if (functions.sincos == nullptr) {
        *sine = *cosine = kMissing;
        return;
    }
    functions.sincos(radians, sine, cosine);
}
double naturalLogarithm(double value) noexcept { return call(library().log, value); }
double commonLogarithm(double value) noexcept { return call(library().log10, value); }
double arcTangent(double y, double x) noexcept { return call(library().atan2, y, x); }
double power(double base, double exponent) noexcept { return call(library().pow, base, exponent); }

#else

double squareRoot(double value) noexcept { return std::sqrt(value); }
double sine(double radians) noexcept { return std::sin(radians); }
double cosine(double radians) noexcept { return std::cos(radians); }
void sineAndCosine(double radians, double* sine, double* cosine) noexcept {
    *sine = std::sin(radians);
    *cosine = std::cos(radians);
}
double naturalLogarithm(double value) noexcept { return std::log(value); }
double commonLogarithm(double value) noexcept { return std::log10(value); }
double arcTangent(double y, double x) noexcept { return std::atan2(y, x); }
double power(double base, double exponent) noexcept { return std::pow(base, exponent); }

#endif

}  // namespace zreps::wide
