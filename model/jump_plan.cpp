// Real arithmetic is IEEE double, one rounding per operation, in the grouping written (the
// build forbids FMA contraction and reassociation): the window, norm and threshold must
// come out the same on every machine, and the terms must equal those of the batch rule.
#include "model/jump_plan.hpp"

#include <stdexcept>

#include "model/poisson_term.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double max_u32 = 4294967295.0;

// The first k at which the running sum of the terms exceeds `target` (strictly: an equal
// sum does not pass, a not-a-number sum never does), or else the first whole number not
// below `bound`. Terms are computed one by one, never by recurrence, as the batch rule
// computes them.
std::uint32_t search(double lambda, double bound, double target) {
    double sum = 0.0;
    for (std::uint32_t k = 0;; ++k) {
        if (!(static_cast<double>(k) < bound)) return k;
        sum = sum + poisson_term(lambda, k);
        if (sum > target) return k;
    }
}

// ceil(1/m), the count from which every jump count of the window carries at least one
// individual's worth. A smallest term below 1/4294967295, or of 0 (1/m infinite), gives a
// count beyond 32 bits: it is capped at 4294967295, so such stages stay on the
// per-individual rule (all but a count of exactly 4294967295). The test comes before the
// conversion, which is then always defined; m is at most 1.0, so 1/m is at least 1.
std::uint32_t threshold_for(double smallest_term) {
    const double count = platform::ceil(1.0 / smallest_term);
    if (!(count <= max_u32)) return 0xffffffffu;
    return static_cast<std::uint32_t>(count);
}

}  // namespace

double search_bound(double lambda) { return (platform::sqrt(lambda) * 10.0) + lambda; }

bool plan_searches_end(double lambda) { return !(search_bound(lambda) > max_u32); }

void require_plan_searches_end(std::uint32_t shape, double tau, double cct) {
    if (!plan_searches_end(poisson_mean(shape, tau, cct))) {
        throw std::domain_error(
            "batch mode needs the mean jump count shape * tau / cct to be finite, with "
            "shape * tau / cct + 10 * sqrt(shape * tau / cct) at most 4294967295");
    }
}

BatchPlan compute_batch_plan(std::uint32_t shape, double tau, double cct, double percentile) {
    const double lambda = poisson_mean(shape, tau, cct);
    const double bound = search_bound(lambda);
    const double lower_target = (1.0 - percentile) * 0.5;
    const std::uint32_t kmin = search(lambda, bound, lower_target);
    const double upper_target = percentile + lower_target;
    const std::uint32_t kmax = search(lambda, bound, upper_target);

    BatchPlan plan{{0.0, kmin, kmax, 1u}, {}};
    if (kmin < kmax) {
        const bool keep_terms = kmax - kmin <= max_kept_window;
        if (keep_terms) plan.window_terms.reserve(kmax - kmin);
        double norm = 0.0;
        double smallest = 1.0;
        for (std::uint32_t k = kmin; k < kmax; ++k) {
            const double term = poisson_term(lambda, k);
            if (keep_terms) plan.window_terms.push_back(term);
            norm = norm + term;
            if (term < smallest) smallest = term;  // a not-a-number term never replaces it
        }
        plan.jump.norm = norm;
        plan.jump.threshold = threshold_for(smallest);
    }
    return plan;
}

}  // namespace kestrune
