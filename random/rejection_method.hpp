// Poisson variates for means of 12 and more: a rejection method over a normal core, three
// single points and an exponential tail, with constants made once per mean.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
// The build forbids FMA contraction and reassociation; none of these expressions may be
// regrouped, or the stream of variates changes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/math.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {

// Candidates x from -64 to 63 find ln Γ(1 + (x + m)) in a table: 128 values, 1 KiB. That
// covers three standard deviations for means up to about 450; further out, lgamma is
// called as it comes.
inline constexpr int log_fact_reach = 64;

// Everything a draw of one mean reads.
struct RejectionConstants {
    double floor_mean;  // m
    double log_mean;    // ln of the mean itself, not of m
    double log_fact_m;  // ln Γ(1 + m)
    double sqrt_m;
    double tail_start;  // d
    double right_scale;
    double inv_cx;
    double right_area;
    double tail_area;
    // The bounds of the regions: left and right normal, the points -1, 0 and 1, the tail.
    double c1, c2, c3, c4, c5, c;
    double cx2;
    // ln Γ(1 + (x + m)) for x from -log_fact_reach on, made of the very lgamma calls the
    // draws would make; candidates below -m are rejected before it is needed (0 there).
    std::array<double, 2 * log_fact_reach> log_fact_near_m;
};

// For a mean of 12 or more.
RejectionConstants rejection_constants(double mean);

// ln Γ(1 + (x + m)) for an integral candidate x.
[[gnu::always_inline]] inline double log_fact_of(const RejectionConstants& r, double x) {
    if (x >= -log_fact_reach && x < log_fact_reach) {  // false for not-a-number
        const int j = static_cast<int>(x) + log_fact_reach;
        return r.log_fact_near_m[static_cast<std::size_t>(j)];
    }
    return platform::lgamma(1.0 + (x + r.floor_mean));
}

// One draw. Always inlined into the forms that random/kernels.cpp compiles for each
// instruction set: AVX2 rounds down and up (floor, ceil) in one instruction each, where
// generic x86-64 takes a dozen and a branch. The same doubles and draws either way.
[[gnu::always_inline]] inline std::uint32_t draw_rejection(const RejectionConstants& r,
                                                           StandardNormal& normal,
                                                           UniformSource& source) {
    const double m = r.floor_mean;
    const double d = r.tail_start;
    for (;;) {
        const double u = r.c * source.next_double();
        const double L = platform::log(1.0 - source.next_double());
        double x;
        double w;
        if (u <= r.c2) {
            // One normal serves both normal regions. u falls on either side of c1 about
            // equally often, so both candidates are formed and one is picked without a
            // branch; the rejections at the ends are rare.
            const double n = normal.draw(source);
            const double a = std::fabs(n);
            const double y_left = ((-a) * r.sqrt_m) - 1.0;
            const double x_left = platform::floor(y_left);
            const double w_left = (n * (-n)) * 0.5;
            const double y_right = (a * r.right_scale) + 1.0;
            const double x_right = platform::ceil(y_right);
            const double w_right = (y_right * (2.0 - y_right)) * r.inv_cx;
            const bool left = u <= r.c1;
            x = left ? x_left : x_right;
            w = left ? w_left : w_right;
            if (left ? x_left < -m : x_right > d) continue;
        } else if (u <= r.c3) {
            x = -1.0;
            w = 0.0;
        } else if (u <= r.c4) {
            x = 0.0;
            w = 0.0;
        } else if (u <= r.c5) {
            x = 1.0;
            w = 0.01282051282051282;  // the double nearest 1/78
        } else {
            const double v = -platform::log(1.0 - source.next_double());
            const double y = ((v * r.cx2) / d) + d;
            x = platform::ceil(y);
            w = ((-d) * r.inv_cx) * ((y * 0.5) + 1.0);
        }
        if (((L + w) - (r.log_mean * x)) > (r.log_fact_m - log_fact_of(r, x))) {
            continue;
        }
        // Counts must fit in 32 bits; 4294967295.5 is 4294967295 + 0.4999999999999999
        // rounded to double.
        const double count = x + m;
        if (count >= 4294967295.5) continue;
        // count is integral and in range, or not a number (only for an infinite mean),
        // which becomes 0. The comparison keeps the conversion defined.
        const double rounded = count + 0.4999999999999999;
        return rounded >= 0.0 ? static_cast<std::uint32_t>(rounded) : 0u;
    }
}

}  // namespace kestrune
