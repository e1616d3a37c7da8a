// Real arithmetic is IEEE double, one rounding per operation, in the grouping written (the
// build forbids FMA contraction and reassociation): the window, norm and threshold must
// come out the same on every machine, and the terms must equal those of the batch rule.
//
// The searches and the window pass are defined term by term; taken literally they cost
// one term per whole number below the bound lambda + 10 sqrt(lambda), over 2^31 terms for
// the largest mean. What the terms can be bounds the work instead. While e^-lambda is
// above 0, lambda is at most about 745.13 and the bound below 1019, so each search and
// the window pass evaluate at most 1019 terms. Where e^-lambda underflows to 0, every term
// is 0 or not a number: the searches' outcome follows without a term, and the window pass
// needs about a hundred (search and window_pass say why). The plan is the same to the
// bit, not-a-number payloads included.
#include "model/jump_plan.hpp"

#include <cmath>
#include <stdexcept>

#include "model/poisson_term.hpp"
#include "model/poll_budget.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double max_u32 = 4294967295.0;

// The first whole number k >= 0 for which !(k < bound): ceil(bound) for a positive
// bound, 0 for one that is 0 or not a number. The bound is at most 4294967295 (the plan
// requires plan_searches_end), so the conversion is defined.
std::uint32_t first_whole_not_below(double bound) {
    if (!(bound > 0.0)) return 0u;
    return static_cast<std::uint32_t>(platform::ceil(bound));
}

// With e^-lambda = 0 each term is (0 * lambda^k) / k!: 0 while lambda^k is finite, and the
// not-a-number of 0 * infinity once it has overflowed (lambda is above 745, so lambda^k
// only grows with k). That not-a-number is the same for every such k, and the division
// by k!, finite or infinite, passes it on unchanged.
bool terms_underflow(double lambda) { return platform::exp(-lambda) == 0.0; }

// The first k at which the running sum of the terms exceeds `target` (strictly: an equal
// sum does not pass, a not-a-number sum never does), or else the first whole number not
// below `bound`. Terms are computed one by one, never by recurrence, as the batch rule
// computes them. std::nullopt when the budget's poll reported an interrupt.
std::optional<std::uint32_t> search(double lambda, double bound, double target,
                                    PollBudget& budget) {
    if (terms_underflow(lambda)) {
        // The sum is 0 after the first term (the bound is above 745, so there is one) and
        // stays 0 until it turns not a number: it passes the target at k = 0 or never.
        return 0.0 > target ? 0u : first_whole_not_below(bound);
    }
    double sum = 0.0;
    for (std::uint32_t k = 0;; ++k) {
        if (!(static_cast<double>(k) < bound)) return k;
        if (!charge(budget)) return std::nullopt;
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

// The window pass over [kmin, kmax), kmin < kmax: norm, threshold and the kept terms.
bool window_pass(double lambda, BatchPlan& plan, PollBudget& budget) {
    const std::uint32_t kmin = plan.jump.kmin;
    const std::uint32_t kmax = plan.jump.kmax;
    const bool keep_terms = kmax - kmin <= max_kept_window;
    if (keep_terms) plan.window_terms.reserve(kmax - kmin);
    // Where e^-lambda is 0, the searches end at 0 or at the bound, so the window is
    // [0, bound) and its first term is 0, the smallest any term can be. Once norm holds the
    // not-a-number of the overflowed terms, the terms still to come are that same
    // not-a-number: they change neither norm nor the smallest term, and the kept ones are
    // copies of it.
    const bool underflowed = terms_underflow(lambda);
    double norm = 0.0;
    double smallest = 1.0;
    for (std::uint32_t k = kmin; k < kmax; ++k) {
        if (!charge(budget)) return false;
        const double term = poisson_term(lambda, k);
        norm = norm + term;
        if (term < smallest) smallest = term;  // a not-a-number term never replaces it
        if (keep_terms) plan.window_terms.push_back(term);
        if (underflowed && std::isnan(norm) && smallest == 0.0) {
            if (keep_terms) plan.window_terms.resize(kmax - kmin, term);
            break;
        }
    }
    plan.jump.norm = norm;
    plan.jump.threshold = threshold_for(smallest);
    return true;
}

// The term of jump count k as the batch rule reads it.
double window_term(const BatchPlan& plan, double lambda, std::uint32_t k) {
    if (plan.window_terms.empty()) return poisson_term(lambda, k);
    return plan.window_terms[k - plan.jump.kmin];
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

std::optional<BatchPlan> compute_batch_plan(std::uint32_t shape, double tau, double cct,
                                            double percentile, const InterruptPoll& interrupt) {
    // A unit of work a term. With the shortcuts no plan comes near a second, but the poll
    // keeps Ctrl-C prompt whatever the platform's libm costs per term.
    PollBudget budget{interrupt};
    const double lambda = poisson_mean(shape, tau, cct);
    const double bound = search_bound(lambda);
    const double lower_target = (1.0 - percentile) * 0.5;
    const std::optional<std::uint32_t> kmin = search(lambda, bound, lower_target, budget);
    if (!kmin) return std::nullopt;
    const double upper_target = percentile + lower_target;
    const std::optional<std::uint32_t> kmax = search(lambda, bound, upper_target, budget);
    if (!kmax) return std::nullopt;

    BatchPlan plan{{0.0, *kmin, *kmax, 1u}, {}};
    if (*kmin < *kmax && !window_pass(lambda, plan, budget)) return std::nullopt;
    return plan;
}

BatchPlan compute_batch_plan(std::uint32_t shape, double tau, double cct, double percentile) {
    const InterruptPoll no_interrupt{nullptr, nullptr};
    return *compute_batch_plan(shape, tau, cct, percentile, no_interrupt);
}

double window_mean_jump(const BatchPlan& plan, double lambda) {
    const JumpPlan& jump = plan.jump;
    if (!(jump.kmin < jump.kmax && jump.norm > 0.0 && std::isfinite(jump.norm))) return 0.0;
    // A finite, positive norm means e^-lambda above 0, hence a window of at most 1019 terms.
    double moment = 0.0;
    for (std::uint32_t k = jump.kmin; k < jump.kmax; ++k) {
        moment = moment + static_cast<double>(k) * window_term(plan, lambda, k);
    }
    return moment / jump.norm;
}

}  // namespace kestrune
