// Poisson variates for means below 12 by the product of uniforms, one draw at a time.
//
// A draw that returns k consumes k + 1 doubles: the first k running products of uniforms
// stay above the limit e^-mean, the next one does not. A mean of 0, below 0 or not a
// number gives 0 after one double.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "random/uniform_source.hpp"

namespace kestrune {

// The running product never grows (each factor is below 1), so among its first `window`
// values exactly min(k, window) lie above the limit. Where the block holds that many
// doubles ready, they are multiplied and counted without a branch (a loop exit that the
// processor mispredicts costs more than the spare products), and only the k + 1 doubles
// the draw uses are consumed. A longer draw goes on one double at a time. A window of 1
// is the plain loop.
template <int window>
std::uint32_t draw_product(double limit, UniformSource& source) {
    double p = 1.0;
    std::uint32_t k = 0;
    if (source.ready_doubles() >= window) {
        const double* u = source.ready_doubles_begin();
        for (int j = 0; j < window; ++j) {
            p = p * u[j];
            k += p > limit ? 1u : 0u;
        }
        if (k < window) {
            source.skip_doubles(k + 1);
            return k;
        }
        source.skip_doubles(window);
    } else {
        p = source.next_double();  // 1.0 * U is U itself
        if (!(p > limit)) return 0;
        k = 1;
    }
    for (;;) {
        p = p * source.next_double();
        if (!(p > limit)) return k;
        ++k;
    }
}

// Takes the next draws that return 0, at most `most` of them, and returns how many it
// took. A draw returns 0 exactly when its first double is at most the limit, and then
// consumes that double alone, so a run of such draws is a run of small doubles: the scan
// stops at the first draw that would return more, or where the block's ready doubles end.
inline std::uint32_t take_zero_draws(double limit, UniformSource& source, std::uint32_t most) {
    const std::size_t ready = source.ready_doubles();
    const std::size_t n = ready < most ? ready : most;
    const double* u = source.ready_doubles_begin();
    std::size_t taken = 0;
    while (taken < n && !(u[taken] > limit)) ++taken;
    source.skip_doubles(taken);
    return static_cast<std::uint32_t>(taken);
}

}  // namespace kestrune
