// One sample of the multi-stage birth process: the population total at every time step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/interrupt.hpp"
#include "model/trajectory_end.hpp"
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

// The largest population a trajectory holds. Counts are 32 bits wide; a step whose end
// would pass this limit stops the trajectory instead of wrapping its counts.
inline constexpr std::uint64_t max_population = 0xffffffffu;

// Everything a trajectory needs besides its seed, the same for every sample of a call.
struct TrajectoryParameters {
    std::uint32_t shape;
    std::uint32_t n0;
    bool batch;
    double cct;
    double T;
    double tau;   // the step actually used, already scaled by cct when rel_tau is set
    JumpPlan plan;
    // The plan's kmax - kmin window terms, or null: each batch update then computes its
    // own term, with the same result.
    const double* window_terms;
};

// The two arrays of `shape` stage counts a trajectory works on: `current` holds the
// counts at the start of a step, `next` the counts being built during it. A worker keeps
// one pair for all the trajectories it runs, so that no allocation happens per sample;
// each trajectory sets them afresh.
//
// The worker keeps room with them for each trajectory's random variates, its uniform
// source and its Poisson sampler (defined where the trajectory is simulated): on the
// worker's stack, whose size OMP_STACKSIZE may make small, the source's state and blocks
// would take 7.5 KB; and the sampler's tables are aligned for vector stores, so that as a
// local of simulate_trajectory it would make that function realign its stack, which costs
// the per-individual loop a register.
struct VariatesRoom;
struct VariatesRoomRelease {
    void operator()(VariatesRoom* room) const noexcept;
};

struct StageCounts {
    std::unique_ptr<std::uint32_t[]> current;
    std::unique_ptr<std::uint32_t[]> next;
    std::uint32_t stages;
    std::unique_ptr<VariatesRoom, VariatesRoomRelease> variates;
};

StageCounts make_stage_counts(std::uint32_t shape);

struct TrajectoryOutcome {
    TrajectoryEnd end;
    std::uint32_t step;  // the step in progress when the trajectory ended early
};

// Simulates one trajectory into `totals`, which has room for step_count(T, tau) values;
// element t is the population after t steps. Requires shape >= 1, a length from 1 to
// 4294967295, a mean small enough for jump counts that fit in 32 bits, and `counts` made
// for `shape` stages. Polls `interrupt` every `poll_interval` updates or stage visits;
// a trajectory that ends early leaves the elements from the step in progress on unset.
// `seeded_state`, when not null, is the state mt19937::seed_state makes of trajectory_seed,
// made beforehand (random/stream_seeding.hpp: several seeds are made faster together).
TrajectoryOutcome simulate_trajectory(const TrajectoryParameters& parameters,
                                      std::uint32_t trajectory_seed, StageCounts& counts,
                                      std::int64_t* totals, const InterruptPoll& interrupt,
                                      const std::uint32_t* seeded_state = nullptr);

}  // namespace kestrune
