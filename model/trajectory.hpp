// One sample of the multi-stage birth process: the population total at every time step.
#pragma once

#include <cstdint>
#include <vector>

#include "model/interrupt.hpp"
#include "platform/math.hpp"

namespace kestrune {

// Steers the batch rule; one per call, read-only once the samples run.
struct JumpPlan {
    double norm;               // divisor of every batch allocation
    std::uint32_t kmin;        // first jump count of the window
    std::uint32_t kmax;        // end of the window, exclusive
    std::uint32_t threshold;   // smallest stage count that takes the batch rule
};

// With these values no stage ever reaches the threshold.
inline constexpr JumpPlan no_batch_plan{1.0, 0u, 0xffffffffu, 0xffffffffu};

// Population totals, one per time step; element 0 is n0. Totals wrap modulo 2^32.
using Trajectory = std::vector<std::uint32_t>;

// The Poisson terms p(kmin) .. p(kmax - 1) of a call's window, computed once by the jump
// plan and read by every trajectory. Empty: each batch update computes its term itself
// with exp, pow and tgamma, which gives the same doubles at a far higher cost.
using WindowTerms = std::vector<double>;

// The mean number of stages an individual advances in one step. Multiplied first, then
// divided: the plan and the trajectories must agree on this double to the last bit.
inline double poisson_mean(std::uint32_t shape, double tau, double cct) {
    return (static_cast<double>(shape) * tau) / cct;
}

// ceil(T / tau) in double precision, before any conversion; the caller checks that it is
// a usable length (from 1 to 4294967295) before a trajectory is simulated.
inline double step_count(double T, double tau) { return platform::ceil(T / tau); }

inline constexpr double max_trajectory_length = 4294967295.0;

// Requires shape >= 1, 1 <= step_count(T, tau) <= 4294967295, and a mean small enough for
// jump counts that fit in 32 bits. `window_terms` is empty or holds the kmax - kmin terms
// of the window (std::invalid_argument otherwise). Polls `interrupt` every `poll_interval`
// updates; when the interpreter reports a pending exception, sets `interrupted` and returns
// at once (the step in progress and all later elements stay 0); when another worker has
// set the stop flag, returns at once without setting it.
Trajectory simulate_trajectory(std::uint32_t shape, std::uint32_t n0,
                               std::uint32_t trajectory_seed, bool batch, bool& interrupted,
                               double cct, double T, double tau, double norm,
                               std::uint32_t kmin, std::uint32_t kmax, std::uint32_t threshold,
                               const WindowTerms& window_terms, const InterruptPoll& interrupt);

}  // namespace kestrune
