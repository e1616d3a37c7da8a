// Binomial variates Bin(n, p) for every count n < 2^63 and every p in [0, 1], drawn from
// one Sfc64 stream, exact in distribution up to the rounding of the arithmetic below.
//
// A draw counts the side whose probability s = min(p, q) is the smaller (and returns n less
// that count when it is q's). For a mean n s below `rejection_from` it is the second
// waiting-time method: successes are placed by geometric gaps, one exponential variate
// each, ns + 1 of them a draw. Above, it is Hormann's transformed rejection with squeeze,
// BTRS ("The generation of binomial random variates", J. Stat. Comput. Simul. 46, 1993):
// two uniforms and one division decide about 4 draws in 5 when n s (1 - s) is large. The
// others compare their height with f(k)/f(m): by products of the terms' ratios near the
// mode, and farther out by ln f(k)/f(m) (binomial_mode.hpp), which a squeeze around
// -(k - m)^2 / (2 n s (1 - s)) (Kachitvichyanukul and Schmeiser, 1988) mostly spares.
// The mode is an exact integer and candidates are offsets from it, so counts stay exact
// however large n is.
//
// The methods were chosen by timing them with all their set-up paid in every call, as the
// multinomial's chain pays it: BTRS beat its decomposed form BTRD and BTPE (Kachitvichyanukul
// and Schmeiser, CACM 31(2), 1988) at every mean, and the waiting-time method beat inversion
// at the small means that end a chain.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/math.hpp"
#include "random/binomial_mode.hpp"
#include "random/sfc64.hpp"
#include "random/ziggurat.hpp"

namespace kestrune {

// A success probability prepared for draws with any count: the multinomial draw keeps one
// for each category. `small` is the smaller of p and q = 1 - p as the caller gave them, so
// that a probability near 1 whose complement the caller knows to full precision loses none.
struct BinomialOdds {
    double small;           // min(p, q)
    bool counts_q;          // small is q: a draw is n less the count of that side
    double inverse_lambda;  // 1 / -ln(1 - small): the waiting-time method's gap scale
};

namespace binomial_detail {

// BTRS's hat holds for a mean of 10 or more.
constexpr double rejection_from = 10.5;
// Candidates this close to the mode are tested by the product of the terms' ratios.
constexpr std::int64_t product_reach = 15;

inline double as_double(std::uint64_t x) {  // x < 2^63: one signed conversion
    return static_cast<double>(static_cast<std::int64_t>(x));
}

// floor(x) for |x| < 2^62: x is exact in a double whenever truncation could round it.
inline std::int64_t floor_to_int(double x) {
    const auto i = static_cast<std::int64_t>(x);
    return static_cast<double>(i) > x ? i - 1 : i;
}

// floor(x) for |x| < 2^50 in fewer steps: x - 1/2 rounded to an integer by adding 1.5 2^52,
// whose low mantissa bits then hold it. It differs from floor(x) only where rounding
// x - 1/2 crosses an integer or ties, at x within an ulp of an integer.
inline std::int64_t floor_small(double x) {
    constexpr double shifter = 0x1.8p52;
    const double rounded = (x - 0.5) + shifter;
    std::uint64_t bits;
    std::memcpy(&bits, &rounded, sizeof bits);
    return static_cast<std::int64_t>(bits - 0x4338000000000000u);
}

inline double inverse_lambda(double s) { return 1.0 / -platform::log1p(-s); }

// The successes' places among the n trials are sums of geometric gaps floor(E / lambda) + 1
// with E standard exponential, and the count is the number of places up to n. The places
// are exact integers; a gap past n ends the draw before it is converted.
inline std::uint64_t draw_waiting(Sfc64& source, std::uint64_t n, double inverse_lambda) {
    std::uint64_t place = 0;
    for (std::uint64_t count = 0;; ++count) {
        const double gap = standard_exponential(source) * inverse_lambda;
        // Not a number (0 times an infinite scale, for s below 2^-1024) ends it too.
        if (!(gap < as_double(n - place))) return count;
        place += static_cast<std::uint64_t>(static_cast<std::int64_t>(gap)) + 1;
        if (place > n) return count;
    }
}

// The distribution a rejection draw tests its candidates against.
struct Target {
    std::uint64_t n;
    binomial_mode::Mode mode;
    double s;
    double npq;
};

// Bounds on ln f(m +- km) / f(m) of a distribution with variance npq (Kachitvichyanukul and
// Schmeiser, 1988), which hold for 15 < km < npq / 2 - 1: t - rho and t + rho, with
// t = -km^2 / (2 npq).
struct Squeeze {
    double low;
    double high;
};

inline bool squeeze_holds(double km, double npq) { return km < npq * 0.5 - 1.0; }

inline Squeeze squeeze(double km, double npq) {
    const double inverse = 1.0 / npq;
    const double rho =
        (km * inverse) * ((km * (km * (1.0 / 3.0) + 0.625) + 0.16666666666666666) * inverse + 0.5);
    const double t = -(km * km) * (0.5 * inverse);
    return {t - rho, t + rho};
}

// Whether a height h under the hat lies under f(m + d) / f(m).
[[gnu::noinline]] inline bool under_ratio(double h, const Target& target, std::int64_t d) {
    const std::int64_t km = d < 0 ? -d : d;
    if (km <= product_reach) {
        // f(i) / f(i - 1) = (n + 1 - i) r / i with r = s / (1 - s): the products of the
        // numerators and of the denominators stay below 2^1000 for 15 terms.
        const double r = target.s / (1.0 - target.s);
        const std::uint64_t m = target.mode.m;
        const std::uint64_t from = d > 0 ? m + 1 : m - static_cast<std::uint64_t>(km) + 1;
        double up = 1.0;
        double down = 1.0;
        for (std::uint64_t i = from; i < from + static_cast<std::uint64_t>(km); ++i) {
            up = up * (as_double(target.n + 1 - i) * r);
            down = down * as_double(i);
        }
        return d > 0 ? h * down <= up : h * up <= down;
    }
    const double kd = static_cast<double>(km);
    // log(0) is -inf, which accepts.
    const double log_h = platform::log(h);
    if (squeeze_holds(kd, target.npq)) {
        const Squeeze bounds = squeeze(kd, target.npq);
        if (log_h < bounds.low) return true;
        if (log_h > bounds.high) return false;
    }
    return log_h <= binomial_mode::log_ratio_to_mode(target.n, target.mode, d);
}

// BTRS's hat for one draw: a candidate offset from the mode is x(u) = (2a/us + b) u + c for
// u uniform on (-1/2, 1/2) and us = 1/2 - |u|, and the hat's height there, relative to
// f(m), is alpha / (a/us^2 + b) (dx/du is a/us^2 + b). Under the squeeze, us >= 0.07 and
// a height below v_r of the hat's, the candidate is accepted untested.
struct BtrsHat {
    double npq;
    double spq;
    double a0;  // a less its part in b
    double a;
    double b;
    double c;  // n s + 1/2 less the mode
    double v_r_times_b;
};

inline BtrsHat btrs_hat(std::uint64_t n, double s, const binomial_mode::Mode& mode) {
    const double npq = as_double(n) * (s * (1.0 - s));
    const double spq = platform::sqrt(npq);
    const double a0 = -0.0873 + 0.01 * s;
    const double b = 1.15 + 2.53 * spq;
    // v <= v_r = 0.92 - 4.2 / b is tested as v b <= 0.92 b - 4.2, without the division.
    return {npq, spq, a0, a0 + 0.0248 * b, b, mode.offset + 0.5, 0.92 * b - 4.2};
}

// x(u), written as spq (W u) + (Z u + c) so that only a product and a sum wait for the
// square root in a chain of draws; iu is 1 / us.
inline double btrs_offset(const BtrsHat& hat, double u, double iu) {
    const double w = 1.0 + 0.0496 * iu;
    return hat.spq * ((2.53 * w) * u) + (((hat.a0 + hat.a0) * iu + 1.15 * w) * u + hat.c);
}

inline double btrs_height(const BtrsHat& hat, double us) {
    const double alpha = (2.83 + 5.1 / hat.b) * hat.spq;
    return alpha / (hat.a / (us * us) + hat.b);
}

inline std::uint64_t draw_btrs(Sfc64& source, std::uint64_t n, double s,
                               const binomial_mode::Mode& mode) {
    const BtrsHat hat = btrs_hat(n, s, mode);
    const auto below = static_cast<std::int64_t>(mode.m);
    const auto above = static_cast<std::int64_t>(n - mode.m);
    for (;;) {
        const double u = source.next_double() - 0.5;
        const double v = source.next_double();
        const double us = 0.5 - platform::fabs(u);
        const double x = btrs_offset(hat, u, 1.0 / us);
        if (us >= 0.07 && v * hat.b <= hat.v_r_times_b) {
            // |u| <= 0.43 keeps |x - c| below 2 spq + 2, and m + floor(x) in [0, n] for
            // every mean of rejection_from or more; the test only confirms it.
            const std::int64_t d = floor_small(x);
            if (d >= -below && d <= above) return mode.m + static_cast<std::uint64_t>(d);
            continue;
        }
        // us = 0 makes x not a number, which no comparison admits.
        if (!(x > -0x1p62 && x < 0x1p62)) continue;
        const std::int64_t d = floor_to_int(x);
        if (d < -below || d > above) continue;
        if (under_ratio(v * btrs_height(hat, us), Target{n, mode, s, hat.npq}, d)) {
            return mode.m + static_cast<std::uint64_t>(d);
        }
    }
}

// The count of the side of probability s <= 1/2 (to rounding); `inverse_lambda_of_s` gives
// the waiting-time method's scale when it is needed.
template <typename InverseLambda>
std::uint64_t draw_small_side(Sfc64& source, std::uint64_t n, double s,
                              InverseLambda inverse_lambda_of_s) {
    if (n == 0 || !(s > 0.0)) return 0;  // a not-a-number probability draws 0 too
    if (as_double(n) * s < rejection_from) {
        return draw_waiting(source, n, inverse_lambda_of_s());
    }
    return draw_btrs(source, n, s, binomial_mode::mode_of(n, s));
}

}  // namespace binomial_detail

// p and q are a probability and its complement, each as precise as the caller has it; they
// need add up to 1 only to rounding.
inline BinomialOdds binomial_odds(double p, double q) {
    const bool counts_q = q < p;
    const double small = counts_q ? q : p;
    return {small, counts_q, binomial_detail::inverse_lambda(small)};
}

inline BinomialOdds binomial_odds(double p) { return binomial_odds(p, 1.0 - p); }

// Bin(n, p) for n < 2^63. The same stream gives the same count whether the odds were
// prepared or not.
inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, const BinomialOdds& odds) {
    const std::uint64_t k = binomial_detail::draw_small_side(
        source, n, odds.small, [&] { return odds.inverse_lambda; });
    return odds.counts_q ? n - k : k;
}

inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, double p, double q) {
    const bool counts_q = q < p;
    const double small = counts_q ? q : p;
    const std::uint64_t k = binomial_detail::draw_small_side(
        source, n, small, [&] { return binomial_detail::inverse_lambda(small); });
    return counts_q ? n - k : k;
}

inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, double p) {
    return draw_binomial(source, n, p, 1.0 - p);
}

}  // namespace kestrune
