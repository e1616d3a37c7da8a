// The continuous-time process itself, simulated exactly: every division, death and (for
// counts per stage) every change of stage is an event at its own time, drawn from the
// model's exponential and gamma distributions, and the state at each requested time is read
// off the events before it. Nothing is stepped: the only approximation is the floating point
// of the variates.
//
// The work is proportional to the events before the last requested time. An individual born
// in stage 0 draws its whole cycle at once, a gamma variate of shape `shape` (the sum of its
// stages' exponential times), unless its stages are counted; individuals of the starting
// population whose first event comes after the last time are thinned out in bulk.
#pragma once

#include <cstdint>
#include <vector>

#include "model/interrupt.hpp"
#include "model/population.hpp"
#include "model/time_grid.hpp"
#include "model/trajectory_end.hpp"

namespace kestrune {

class TabulatedGamma;
struct MultinomialSplit;

// What the trajectories of one call share; fixed before they run.
struct ExactSimulation {
    StageModel model;
    const StartingPopulation* start;
    // For StartKind::stable: the multinomial draw that spreads the start over the stages,
    // with the proportions of stable_stage_proportions.
    const MultinomialSplit* stable_split;
    const TimeGrid* grid;
    bool stages;  // counts per stage rather than totals
    std::uint64_t seed;
    // The cycle time of an individual born, in units of cct / shape: gamma of shape `shape`.
    // Needed for totals of more than one stage only.
    const TabulatedGamma* cycle;
};

// A worker's room, kept from one trajectory to the next: the birth times of daughters not yet
// simulated, and the starting counts of each stage.
struct ExactScratch {
    std::vector<double> pending;
    std::vector<std::uint64_t> start_counts;
};

struct SimulationOutcome {
    TrajectoryEnd end;
    std::uint32_t column;  // overflowed: the first column whose counts would pass 2^63 - 1
};

// Simulates trajectory `trajectory` into `row`: the population at every time of the grid, or
// with `stages` the counts of every stage, row[column * shape + stage]. The trajectory's
// stream depends on the seed and its number alone. Polls `interrupt` every poll_interval
// events; a trajectory that ends early leaves `row` unspecified.
SimulationOutcome simulate_exact(const ExactSimulation& simulation, std::uint64_t trajectory,
                                 std::int64_t* row, ExactScratch& scratch,
                                 const InterruptPoll& interrupt);

}  // namespace kestrune
