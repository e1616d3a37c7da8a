// The double-precision math functions that the model and the random variates rely on.
//
// Every result is used exactly as the platform's libm returns it: overflow to infinity,
// underflow to zero and not-a-number all flow on into the callers' arithmetic. Routing
// every call through this header keeps the set of functions that decide the bits of a
// result in one place.
#pragma once

#include <cmath>

namespace kestrune::platform {

inline double exp(double x) { return std::exp(x); }
inline double log(double x) { return std::log(x); }
inline double log1p(double x) { return std::log1p(x); }
inline double expm1(double x) { return std::expm1(x); }
inline double pow(double x, double y) { return std::pow(x, y); }
inline double sqrt(double x) { return std::sqrt(x); }
inline double fabs(double x) { return std::fabs(x); }
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline double asin(double x) { return std::asin(x); }
inline double atan2(double y, double x) { return std::atan2(y, x); }
inline double tgamma(double x) { return std::tgamma(x); }
inline double ceil(double x) { return std::ceil(x); }
inline double floor(double x) { return std::floor(x); }
// x * 2^n, exact unless the result leaves the normal range (then inf, or rounded once).
inline double ldexp(double x, int n) { return std::ldexp(x, n); }
// Halves away from zero, as C's round does (not the ties-to-even of nearbyint).
inline double round(double x) { return std::round(x); }

// ln Γ(x). glibc's plain lgamma stores the sign of Γ in the process-wide `signgam`;
// concurrent callers then fight over that cache line. lgamma_r returns the same value and
// keeps the sign local, which we never read.
inline double lgamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

}  // namespace kestrune::platform
