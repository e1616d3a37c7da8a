// The jump plan of batch mode: the window of jump counts that the batch rule splits a
// large stage over, the window's probability and the stage count from which it applies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/interrupt.hpp"
#include "model/trajectory.hpp"

namespace kestrune {

// The plan together with the terms p(kmin) .. p(kmax - 1) that its window pass evaluated.
// Every trajectory of a call reads the same terms, so the batch rule needs no exp, pow or
// tgamma of its own, and its amounts are those of the per-k formula to the last bit.
struct BatchPlan {
    JumpPlan jump;
    WindowTerms window_terms;
};

// The largest window whose terms are kept. Longer windows only arise where e^-lambda has
// underflowed, every term is 0 or not a number and the batch rule moves nothing; for them
// the trajectories fall back to computing each term, rather than the plan holding up to
// 2^32 doubles.
inline constexpr std::uint32_t max_kept_window = 1u << 16;

// The bound of both searches: (sqrt(lambda) * 10) + lambda, each operation rounded on its
// own; not a number for a negative or not-a-number mean.
double search_bound(double lambda);

// A search runs until its sum passes the target or k reaches the bound; k is a 32-bit
// count, so a bound above 4294967295 (or an infinite mean) may never be reached.
bool plan_searches_end(double lambda);

// Throws std::domain_error (ValueError in Python) unless plan_searches_end holds for the
// mean (shape * tau) / cct.
void require_plan_searches_end(std::uint32_t shape, double tau, double cct);

// Requires plan_searches_end for the mean (shape * tau) / cct; `tau` is the step actually
// used (already scaled by cct when rel_tau is set). Polls `interrupt` before the first
// term and then once per poll_interval terms; std::nullopt when it reported an interrupt,
// whose exception then stays pending for the caller.
std::optional<BatchPlan> compute_batch_plan(std::uint32_t shape, double tau, double cct,
                                            double percentile, const InterruptPoll& interrupt);

// The same plan, computed without polling.
BatchPlan compute_batch_plan(std::uint32_t shape, double tau, double cct, double percentile);

inline JumpPlan compute_jump_plan(std::uint32_t shape, double tau, double cct,
                                  double percentile) {
    return compute_batch_plan(shape, tau, cct, percentile).jump;
}

// The mean jump of the individuals that the batch rule moves out of a stage, before the
// shares are rounded: sum of k * p(k) over the window, divided by norm. 0 where the rule
// moves none of them: an empty window, or a norm that is 0 or not finite, which makes
// every share 0 or not a number and so every amount 0. `lambda` is the plan's mean.
double window_mean_jump(const BatchPlan& plan, double lambda);

}  // namespace kestrune
