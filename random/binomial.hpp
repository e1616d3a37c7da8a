// Binomial variates Bin(n, p) for every count n < 2^63 and every p in [0, 1], drawn from
// one Sfc64 stream, exact in distribution up to the rounding of the arithmetic below.
//
// The draw counts the side whose probability s = min(p, 1 - p) is smaller (and returns n
// less that count when it is the failures). Its mode m = floor((n + 1) s) is an exact
// integer (binomial_mode.hpp), and every candidate is formed as an offset from it, so the
// counts stay exact integers however large n is. Below a mode of `rejection_from` the draw
// inverts the distribution function from 0; above it, transformed rejection with a squeeze
// (Hormann, "The generation of binomial random variates", J. Stat. Comput. Simul. 46, 1993):
// in about 4 of 5 draws two uniforms and one division decide, and the rest compare against
// f(k)/f(m) exactly, by the product of its terms near the mode and by ln f(k)/f(m) farther
// out, where a squeeze around -(k - m)^2 / (2 n s (1 - s)) settles most cases without it.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/math.hpp"
#include "random/binomial_mode.hpp"
#include "random/sfc64.hpp"
#include "random/ziggurat.hpp"

namespace kestrune {

// A success probability prepared for draws with any count: the multinomial draw keeps one
// for each category. `small` is the smaller of p and q = 1 - p as the caller gave them, so
// that a probability near 1 whose complement the caller knows to full precision loses none.
struct BinomialOdds {
    double small;      // min(p, q)
    bool counts_q;     // small is q: a draw is n less the count of that side
    double log_large;  // ln(1 - small): inversion starts from (1 - small)^n
    double ratio;      // small / (1 - small): inversion's ratio of successive terms
};

namespace binomial_detail {

// Transformed rejection needs a mean of 10 or more for its hat to hold; a mode of 11 makes
// (n + 1) s >= 11 and so n s >= 10.5.
constexpr std::uint64_t rejection_from = 11;
// Inversion gives up on a uniform past this count and draws another: past it lies less
// than 1e-30 of the probability for any mean below rejection_from, and rounding can leave
// a uniform above the sum of all the terms.
constexpr std::uint64_t inversion_reach = 4 * rejection_from + 30;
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

inline double magnitude(double x) { return x < 0.0 ? -x : x; }

inline std::uint64_t draw_inversion(Sfc64& source, std::uint64_t n, double log_large,
                                    double ratio, std::uint64_t reach = inversion_reach) {
    const double first = platform::exp(as_double(n) * log_large);
    const double nd = as_double(n);
    const std::uint64_t last = n < reach ? n : reach;
    for (;;) {
        double u = source.next_double();
        double f = first;
        std::uint64_t k = 0;
        // u - f is positive whenever u > f, so u stays positive and no term of 0 ends it.
        while (u > f && k < last) {
            u = u - f;
            ++k;
            const double kd = as_double(k);
            f = f * ((((nd - kd) + 1.0) * ratio) / kd);
        }
        if (!(u > f)) return k;
    }
}

// The second waiting-time method: the successes' places in the sequence of n trials are
// sums of geometric gaps floor(E / lambda) + 1, with E standard exponential and lambda =
// -ln(1 - s), and the count is the number of places up to n: ns + 1 exponentials a draw.
// The places are exact integers; a gap of n or more ends the draw before it is converted.
inline std::uint64_t draw_waiting(Sfc64& source, std::uint64_t n, double inverse_lambda) {
    std::uint64_t place = 0;
    for (std::uint64_t count = 0;; ++count) {
        const double gap = standard_exponential(source) * inverse_lambda;
        // Not a number (0 times an infinite inverse) ends the draw too.
        if (!(gap < as_double(n - place))) return count;
        place += static_cast<std::uint64_t>(static_cast<std::int64_t>(gap)) + 1;
        if (place > n) return count;
    }
}

// The constants of one rejection draw; everything about the mode is an offset from it.
struct Hat {
    std::uint64_t n;
    binomial_mode::Mode mode;
    double s;
    double npq;
};

// Whether a height h under the hat lies under f(m + d) / f(m).
[[gnu::noinline]] inline bool under_ratio(double h, const Hat& hat, std::int64_t d) {
    const std::int64_t km = d < 0 ? -d : d;
    if (km <= product_reach) {
        const double r = hat.s / (1.0 - hat.s);
        const double nr = (as_double(hat.n) + 1.0) * r;
        const auto m = static_cast<std::int64_t>(hat.mode.m);
        if (d > 0) {
            double f = 1.0;
            for (std::int64_t i = m + 1; i <= m + d; ++i) f = f * (nr / static_cast<double>(i) - r);
            return h <= f;
        }
        for (std::int64_t i = m + d + 1; i <= m; ++i) h = h * (nr / static_cast<double>(i) - r);
        return h <= 1.0;
    }
    // log(0) is -inf, which accepts.
    const double log_h = platform::log(h);
    const double kd = static_cast<double>(km);
    const double npq = hat.npq;
    if (kd < npq * 0.5 - 1.0) {
        // Bounds on ln f(m +- km) / f(m) (Kachitvichyanukul and Schmeiser, 1988).
        const double rho = (kd / npq) * ((kd * (kd / 3.0 + 0.625) + 0.16666666666666666) / npq + 0.5);
        const double t = -(kd * kd) / (2.0 * npq);
        if (log_h < t - rho) return true;
        if (log_h > t + rho) return false;
    }
    return log_h <= binomial_mode::log_ratio_to_mode(hat.n, hat.mode, d);
}

// Hormann's BTRS: two uniforms per attempt.
inline std::uint64_t draw_btrs(Sfc64& source, std::uint64_t n, double s,
                               const binomial_mode::Mode& mode) {
    const double npq = (as_double(n) * s) * (1.0 - s);
    const double spq = platform::sqrt(npq);
    const double a0 = -0.0873 + 0.01 * s;
    const double b = 1.15 + 2.53 * spq;
    const double a = a0 + 0.0248 * b;
    const double c = mode.offset + 0.5;
    // v <= v_r = 0.92 - 4.2 / b without the division.
    const double v_r_times_b = 0.92 * b - 4.2;
    const auto below = static_cast<std::int64_t>(mode.m);
    const auto above = static_cast<std::int64_t>(n - mode.m);
    for (;;) {
        const double u = source.next_double() - 0.5;
        const double v = source.next_double();
        const double us = 0.5 - magnitude(u);
        // The candidate offset (2a/us + b) u + c, written as spq (W u) + (Z u + c) so that
        // only a product and a sum wait for the square root in a chain of draws.
        const double iu = 1.0 / us;
        const double w = 1.0 + 0.0496 * iu;
        const double x = spq * ((2.53 * w) * u) + (((a0 + a0) * iu + 1.15 * w) * u + c);
        if (!(x > -0x1p62 && x < 0x1p62)) continue;
        const std::int64_t d = floor_to_int(x);
        if (d < -below || d > above) continue;
        if (us >= 0.07 && v * b <= v_r_times_b) return mode.m + static_cast<std::uint64_t>(d);
        const double alpha = (2.83 + 5.1 / b) * spq;
        if (under_ratio(v * alpha / (a / (us * us) + b), Hat{n, mode, s, npq}, d)) {
            return mode.m + static_cast<std::uint64_t>(d);
        }
    }
}

// Hormann's BTRD: BTRS whose squeeze region is decomposed so that one uniform decides.
inline std::uint64_t draw_btrd(Sfc64& source, std::uint64_t n, double s,
                               const binomial_mode::Mode& mode) {
    const double npq = (as_double(n) * s) * (1.0 - s);
    const double spq = platform::sqrt(npq);
    const double b = 1.15 + 2.53 * spq;
    const double a = (-0.0873 + 0.0248 * b) + 0.01 * s;
    const double c = mode.offset + 0.5;
    const double v_r = 0.92 - 4.2 / b;
    const double u_rv_r = 0.86 * v_r;
    const auto below = static_cast<std::int64_t>(mode.m);
    const auto above = static_cast<std::int64_t>(n - mode.m);
    for (;;) {
        double v = source.next_double();
        double u;
        if (v <= u_rv_r) {
            u = v / v_r - 0.43;
            const double x = (2.0 * a / (0.5 - magnitude(u)) + b) * u + c;
            const std::int64_t d = floor_to_int(x);
            if (d >= -below && d <= above) return mode.m + static_cast<std::uint64_t>(d);
            continue;
        }
        if (v >= v_r) {
            u = source.next_double() - 0.5;
        } else {
            u = v / v_r - 0.93;
            u = (u < 0.0 ? -0.5 : 0.5) - u;
            v = source.next_double() * v_r;
        }
        const double us = 0.5 - magnitude(u);
        const double x = (2.0 * a / us + b) * u + c;
        if (!(x > -0x1p62 && x < 0x1p62)) continue;
        const std::int64_t d = floor_to_int(x);
        if (d < -below || d > above) continue;
        const double alpha = (2.83 + 5.1 / b) * spq;
        if (under_ratio(v * alpha / (a / (us * us) + b), Hat{n, mode, s, npq}, d)) {
            return mode.m + static_cast<std::uint64_t>(d);
        }
    }
}

// Kachitvichyanukul and Schmeiser's BTPE: a triangle, two parallelograms and two
// exponential tails; every abscissa is an offset from the mode.
inline std::uint64_t draw_btpe(Sfc64& source, std::uint64_t n, double s,
                               const binomial_mode::Mode& mode) {
    const double t = 1.0 - s;
    const double npq = (as_double(n) * s) * t;
    const double md = as_double(mode.m);
    const double fm = mode.offset + s;  // (n + 1) s - m
    const double p1 = platform::floor(2.195 * platform::sqrt(npq) - 4.6 * t) + 0.5;
    const double xl = 0.5 - p1;
    const double xr = 0.5 + p1;
    const double cc = 0.134 + 20.5 / (15.3 + md);
    const double al = (fm - xl) / ((md * t) + (fm - xl * s));
    const double laml = al * (1.0 + al * 0.5);
    const double ar = (xr - fm) / ((md + xr) * t);
    const double lamr = ar * (1.0 + ar * 0.5);
    const double p2 = p1 * (1.0 + 2.0 * cc);
    const double p3 = p2 + cc / laml;
    const double p4 = p3 + cc / lamr;
    const auto below = static_cast<std::int64_t>(mode.m);
    const auto above = static_cast<std::int64_t>(n - mode.m);
    for (;;) {
        const double u = source.next_double() * p4;
        double v = source.next_double();
        double x;
        if (u <= p1) {
            const std::int64_t d = floor_to_int(0.5 - p1 * v + u);
            if (d >= -below && d <= above) return mode.m + static_cast<std::uint64_t>(d);
            continue;
        }
        if (u <= p2) {
            x = xl + (u - p1) / cc;
            v = v * cc + 1.0 - magnitude(0.5 - x) / p1;
            if (v > 1.0) continue;
        } else if (u <= p3) {
            x = xl + platform::log(v) / laml;
            v = v * (u - p2) * laml;
        } else {
            x = xr - platform::log(v) / lamr;
            v = v * (u - p3) * lamr;
        }
        if (!(x > -0x1p62 && x < 0x1p62)) continue;
        const std::int64_t d = floor_to_int(x);
        if (d < -below || d > above) continue;
        if (under_ratio(v, Hat{n, mode, s, npq}, d)) return mode.m + static_cast<std::uint64_t>(d);
    }
}

// The count of the side of probability s; `inversion_terms` gives (ln(1 - s), s / (1 - s))
// when inversion needs them.
template <typename InversionTerms>
std::uint64_t draw_small_side(Sfc64& source, std::uint64_t n, double s,
                              InversionTerms inversion_terms) {
    if (n == 0 || !(s > 0.0)) return 0;  // a not-a-number probability draws 0 too
    const binomial_mode::Mode mode = binomial_mode::mode_of(n, s);
    if (mode.m < rejection_from) {
        const auto [log_large, ratio] = inversion_terms();
        return draw_inversion(source, n, log_large, ratio);
    }
    return draw_btrs(source, n, s, mode);
}

}  // namespace binomial_detail

// p and q are a probability and its complement, each as precise as the caller has it; they
// need add up to 1 only to rounding.
inline BinomialOdds binomial_odds(double p, double q) {
    const bool counts_q = q < p;
    const double small = counts_q ? q : p;
    return {small, counts_q, platform::log1p(-small), small / (1.0 - small)};
}

inline BinomialOdds binomial_odds(double p) { return binomial_odds(p, 1.0 - p); }

// Bin(n, p) for n < 2^63; the same stream gives the same count whether the odds were
// prepared or not.
inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, const BinomialOdds& odds) {
    const std::uint64_t k = binomial_detail::draw_small_side(source, n, odds.small, [&] {
        return std::pair<double, double>{odds.log_large, odds.ratio};
    });
    return odds.counts_q ? n - k : k;
}

inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, double p, double q) {
    const bool counts_q = q < p;
    const double small = counts_q ? q : p;
    const std::uint64_t k = binomial_detail::draw_small_side(source, n, small, [&] {
        return std::pair<double, double>{platform::log1p(-small), small / (1.0 - small)};
    });
    return counts_q ? n - k : k;
}

inline std::uint64_t draw_binomial(Sfc64& source, std::uint64_t n, double p) {
    return draw_binomial(source, n, p, 1.0 - p);
}

}  // namespace kestrune
