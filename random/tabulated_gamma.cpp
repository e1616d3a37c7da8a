#include "random/tabulated_gamma.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {
namespace {

// Walker's alias table of `weights` (Vose's construction): piece i is kept with probability
// keep_i / 2^53 and otherwise gives way to its alias, so that every piece comes out in
// proportion to its weight.
std::vector<TabulatedGamma::Choice> alias_table(const std::vector<double>& weights) {
    const std::size_t n = weights.size();
    double total = 0.0;
    for (const double w : weights) total += w;
    std::vector<double> scaled(n);
    std::vector<unsigned> small;
    std::vector<unsigned> large;
    for (std::size_t i = 0; i < n; ++i) {
        scaled[i] = weights[i] / total * static_cast<double>(n);
        (scaled[i] < 1.0 ? small : large).push_back(static_cast<unsigned>(i));
    }
    std::vector<TabulatedGamma::Choice> choices(n, TabulatedGamma::Choice{0, 0});
    while (!small.empty() && !large.empty()) {
        const unsigned s = small.back();
        small.pop_back();
        const unsigned l = large.back();
        choices[s] = {static_cast<std::uint64_t>(std::ldexp(scaled[s], 53)), l};
        scaled[l] = (scaled[l] + scaled[s]) - 1.0;
        if (scaled[l] < 1.0) {
            large.pop_back();
            small.push_back(l);
        }
    }
    // What is left is kept always: its scaled weight is 1 up to rounding.
    for (const unsigned i : small) choices[i] = {std::uint64_t{1} << 53, i};
    for (const unsigned i : large) choices[i] = {std::uint64_t{1} << 53, i};
    return choices;
}

}  // namespace

TabulatedGamma::TabulatedGamma(double shape) {
    Table& t = table_;
    t.shape = shape;
    t.exponential = shape == 1.0;
    t.mode = shape - 1.0;
    t.log_mode = shape > 1.0 ? platform::log(shape - 1.0) : 0.0;
    // The bins span the mode from 7 standard deviations below it (or 0) to 9 above, and 4
    // more: the rest of the density, less than 1e-11 of it, lies under the tails'
    // exponentials, which are drawn as rarely.
    const double sd = platform::sqrt(shape);
    const double left = std::max(0.0, t.mode - (7.0 * sd + 4.0));
    const double right = t.mode + (9.0 * sd + 4.0);
    t.width = (right - left) / bins;
    t.edges.resize(bins + 1);
    for (unsigned b = 0; b < bins; ++b) t.edges[b] = left + t.width * b;
    t.edges[bins] = right;
    t.floors.resize(bins);
    t.ceilings.resize(bins);
    // Rounding of the density at the edges must not let the rectangles rise above the curve
    // or the wedges fall short of it: both are widened by far more than an ulp.
    constexpr double margin = 1e-12;
    t.weights.assign(pieces, 0.0);
    for (unsigned b = 0; b < bins; ++b) {
        const double f0 = platform::exp(log_density(t.edges[b]));
        const double f1 = platform::exp(log_density(t.edges[b + 1]));
        const bool holds_mode = t.edges[b] <= t.mode && t.mode < t.edges[b + 1];
        t.floors[b] = std::min(f0, f1) * (1.0 - margin);
        t.ceilings[b] = (holds_mode ? 1.0 : std::max(f0, f1)) * (1.0 + margin);
        t.weights[b] = t.floors[b] * t.width;
        t.weights[bins + b] = (t.ceilings[b] - t.floors[b]) * t.width;
    }
    // The tails' exponential hats: tangent to the log-density at the ends, above it all the
    // way out since it is concave; their rates are the slopes' magnitudes there.
    t.right_slope = t.exponential ? 1.0 : 1.0 - (shape - 1.0) / right;
    t.weights[2 * bins] = platform::exp(log_density(right)) / t.right_slope;
    t.left_slope = left > 0.0 ? (shape - 1.0) / left - 1.0 : 1.0;
    t.weights[2 * bins + 1] = left > 0.0 ? platform::exp(log_density(left)) / t.left_slope : 0.0;
    t.choices = alias_table(t.weights);
}

}  // namespace kestrune
