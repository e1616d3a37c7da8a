// Counts, amounts and totals are unsigned 32-bit and wrap modulo 2^32 by design: a stage
// can be driven below zero by a batch allocation that rounds up, and the total follows the
// same arithmetic. Real arithmetic is IEEE double, one rounding per operation, in the
// grouping written (the build forbids FMA contraction and reassociation).
#include "model/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "model/poisson_term.hpp"
#include "model/stage_move.hpp"
#include "random/variates.hpp"

namespace kestrune {
namespace {

// A rounded allocation reduced modulo 2^32; NaN, infinities and magnitudes of 2^63 or
// more give 0. The range test comes first so that no conversion is undefined.
std::uint32_t amount_mod_2_32(double x) {
    if (!(std::fabs(x) < 0x1p63)) return 0u;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
}

struct StepState {
    std::vector<std::uint32_t>& current;
    std::vector<std::uint32_t>& next;
    std::uint32_t net_change;
};

// Polls the interrupt once per `poll_interval` updates; a stage's updates run in chunks
// between polls so that the inner loops carry no extra branch.
struct UpdateBudget {
    const InterruptPoll& interrupt;
    std::uint32_t left;  // updates before the next poll; 0 polls before the very first
};

// How many of `wanted` updates may run before the next poll; 0 when the call must stop.
// Sets `interrupted` when the interpreter reported a pending exception.
std::uint32_t grant(UpdateBudget& budget, std::uint32_t wanted, bool& interrupted) {
    if (budget.left == 0) {
        const PollOutcome outcome = poll(budget.interrupt);
        if (outcome != PollOutcome::go_on) {
            if (outcome == PollOutcome::interrupted) interrupted = true;
            return 0;
        }
        budget.left = poll_interval;
    }
    const std::uint32_t granted = std::min(wanted, budget.left);
    budget.left -= granted;
    return granted;
}

// One Poisson draw per individual of stage i. All c individuals leave at once; each one
// arrives, multiplied, at its destination (a draw of 0 brings it straight back).
bool advance_individuals(std::uint32_t i, std::uint32_t c, std::uint32_t shape,
                         PoissonSampler& sampler, UniformSource& source, StepState& step,
                         UpdateBudget& budget, bool& interrupted) {
    std::uint32_t* const next = step.next.data();
    std::uint32_t net_change = step.net_change;
    next[i] -= c;
    for (std::uint32_t left = c; left != 0;) {
        const std::uint32_t chunk = grant(budget, left, interrupted);
        if (chunk == 0) return false;
        left -= chunk;
        for (std::uint32_t n = 0; n < chunk; ++n) {
            if (sampler.zero_draws_common()) {
                // Individuals that draw 0 stay where they are and change no total.
                const std::uint32_t stayed = sampler.take_zero_draws(source, chunk - n);
                next[i] += stayed;
                n += stayed;
                if (n == chunk) break;
            }
            const StageMove move = stage_move(sampler.draw(source) + i, shape);
            const std::uint32_t added = arrivals(1u, move.passes);
            next[move.dest] += added;
            net_change += added - 1u;
        }
    }
    step.net_change = net_change;
    return true;
}

// The window of a call as the batch rule reads it: its bounds, its divisor and, when the
// plan kept them, its terms (null: each term is computed where it is needed).
struct BatchWindow {
    double lambda;
    double norm;
    std::uint32_t kmin;
    std::uint32_t kmax;
    const double* terms;  // terms[k - kmin] = p(k), or null
};

// Splits the c individuals of stage i over the jump counts of the window in proportion to
// their Poisson probabilities. Each amount is rounded on its own, so they need not add up
// to c: a shortfall stays in stage i, an excess drives it below zero (mod 2^32).
bool advance_batch(std::uint32_t i, std::uint32_t c, std::uint32_t shape,
                   const BatchWindow& window, StepState& step, UpdateBudget& budget,
                   bool& interrupted) {
    const std::uint32_t kmin = window.kmin;
    const std::uint32_t kmax = window.kmax;
    if (kmin >= kmax) return true;
    std::uint32_t* const next = step.next.data();
    const double count = static_cast<double>(c);
    for (std::uint32_t k = kmin; k < kmax;) {
        const std::uint32_t chunk = grant(budget, kmax - k, interrupted);
        if (chunk == 0) return false;
        for (const std::uint32_t end = k + chunk; k < end; ++k) {
            const double term = window.terms != nullptr ? window.terms[k - kmin]
                                                        : poisson_term(window.lambda, k);
            const double x = platform::round((term * count) / window.norm);
            const std::uint32_t amount = amount_mod_2_32(x);
            const StageMove move = stage_move(k + i, shape);
            const std::uint32_t added = arrivals(amount, move.passes);
            next[i] -= amount;
            next[move.dest] += added;
            step.net_change += added - amount;
        }
    }
    return true;
}

}  // namespace

Trajectory simulate_trajectory(std::uint32_t shape, std::uint32_t n0,
                               std::uint32_t trajectory_seed, bool batch, bool& interrupted,
                               double cct, double T, double tau, double norm,
                               std::uint32_t kmin, std::uint32_t kmax, std::uint32_t threshold,
                               const WindowTerms& window_terms, const InterruptPoll& interrupt) {
    const bool terms_kept = !window_terms.empty();
    if (terms_kept && (kmin >= kmax || window_terms.size() != kmax - kmin)) {
        throw std::invalid_argument("window terms do not match the window [kmin, kmax)");
    }
    std::vector<std::uint32_t> current(shape, 0u);
    current[0] = n0;
    std::vector<std::uint32_t> next(current);

    const double steps = step_count(T, tau);
    if (!(steps >= 1.0 && steps <= max_trajectory_length)) {
        throw std::length_error("trajectory length out of range");
    }
    const auto n = static_cast<std::uint32_t>(steps);
    Trajectory totals(n, 0u);
    totals[0] = n0;

    const double lambda = poisson_mean(shape, tau, cct);
    PoissonSampler sampler(lambda);
    UniformSource source(trajectory_seed);
    UpdateBudget budget{interrupt, 0u};
    const BatchWindow window{lambda, norm, kmin, kmax,
                             terms_kept ? window_terms.data() : nullptr};

    for (std::uint32_t t = 1; t < n; ++t) {
        StepState step{current, next, 0u};
        for (std::uint32_t i = 0; i < shape; ++i) {
            const std::uint32_t c = current[i];
            bool completed = true;
            if (batch && c >= threshold) {
                completed = advance_batch(i, c, shape, window, step, budget, interrupted);
            } else if (c > 0) {
                completed = advance_individuals(i, c, shape, sampler, source, step, budget,
                                                interrupted);
            }
            if (!completed) return totals;
        }
        current = next;
        totals[t] = totals[t - 1] + step.net_change;
    }
    return totals;
}

}  // namespace kestrune
