// The step rule of `sample` (each individual advances a Poisson number of stages with mean
// shape * tau / cct per step, and passing the last stage on the way doubles it), drawn for a
// whole stage at once: the individuals of a stage are split over the jump counts by one
// multinomial draw, which has exactly the distribution of drawing every individual's jump, at
// a cost that grows with `shape` and the spread of the jumps, not with the population.
//
// An individual alive at the start of a step dies in it with probability
// 1 - exp(-death_rate * tau), before it moves: the step rule's approximation of deaths.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/exact_simulation.hpp"
#include "random/binomial.hpp"
#include "random/multinomial.hpp"

namespace kestrune {

// The jump counts of one step as categories of a multinomial draw: every jump count whose
// Poisson probability is not 0 in double precision, most probable first, so that a stage's
// draw ends after the fewest binomial draws.
struct StepJumps {
    std::vector<std::uint32_t> jumps;  // the jump count of each category
    MultinomialSplit split;
};

// The largest mean jump per step the step method takes: its categories number about the mean
// plus 40 standard deviations.
inline constexpr double max_step_mean = 1e7;

StepJumps make_step_jumps(double lambda);

// What the trajectories of one call share; fixed before they run.
struct StepSimulation {
    StageModel model;
    const StartingPopulation* start;
    const MultinomialSplit* stable_split;   // for StartKind::stable
    const std::vector<std::uint64_t>* steps;  // the step of each column, non-decreasing
    bool stages;
    std::uint64_t seed;
    const StepJumps* jumps;
    bool deaths;
    BinomialOdds death;  // 1 - exp(-death_rate * tau) against exp(-death_rate * tau)
};

// A worker's room, kept from one trajectory to the next.
struct StepScratch {
    std::unique_ptr<std::uint64_t[]> current;  // the counts of each stage
    std::unique_ptr<std::uint64_t[]> next;
    std::uint32_t stages = 0;                  // how many counts current and next hold
    std::vector<std::uint64_t> categories;     // a stage's counts per jump category
};

// Simulates trajectory `trajectory` into `row`, laid out as simulate_exact lays it out.
SimulationOutcome simulate_steps(const StepSimulation& simulation, std::uint64_t trajectory,
                                 std::int64_t* row, StepScratch& scratch,
                                 const InterruptPoll& interrupt);

}  // namespace kestrune
