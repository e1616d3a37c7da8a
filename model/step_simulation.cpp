// Counts are unsigned 64-bit and kept below 2^63: a step whose counts would pass 2^63 - 1
// ends the trajectory as overflowed, at the first requested time from that step on.
#include "model/step_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/poll_budget.hpp"
#include "model/stable_start.hpp"
#include "platform/math.hpp"
#include "random/sfc64.hpp"

namespace kestrune {
namespace {

constexpr std::uint64_t most = 0x7fffffffffffffffu;

// ln p(k) of the Poisson distribution of mean lambda.
double log_poisson(double lambda, std::uint64_t k) {
    const double x = static_cast<double>(k);
    return (k == 0 ? 0.0 : x * platform::log(lambda)) - lambda - platform::lgamma(x + 1.0);
}

// The stage counts at the start, with a stable start drawn; false when the trajectory must
// stop. A great many stages are set in pieces between polls.
bool start_counts(const StepSimulation& simulation, Sfc64& source, std::uint64_t* counts,
                  PollBudget& budget) {
    const StartingPopulation& start = *simulation.start;
    if (start.kind == StartKind::stable) {
        return draw_stable_start(source, start.total, *simulation.stable_split, counts, budget);
    }
    const bool given = start.kind == StartKind::given;
    const bool set = in_pieces(simulation.model.shape, budget, [&](std::size_t from, std::size_t to) {
        if (given) {
            std::copy(start.counts.data() + from, start.counts.data() + to, counts + from);
        } else {
            std::fill(counts + from, counts + to, std::uint64_t{0});
        }
        return true;
    });
    if (set && !given) counts[0] = start.total;
    return set;
}

// Writes the counts of `shape` stages into a column; false when the trajectory must stop,
// with budget.end overflowed where their total passes 2^63 - 1.
bool write_column(const std::uint64_t* counts, std::uint32_t shape, bool stages,
                  std::int64_t* column, PollBudget& budget) {
    std::uint64_t total = 0;
    return in_pieces(shape, budget, [&](std::size_t from, std::size_t to) {
        if (stages) {
            for (std::size_t j = from; j < to; ++j) column[j] = static_cast<std::int64_t>(counts[j]);
            return true;
        }
        for (std::size_t j = from; j < to; ++j) {
            total += counts[j];  // each count is below 2^63, so one sum cannot wrap before the test
            if (total > most) {
                budget.end = TrajectoryEnd::overflowed;
                return false;
            }
        }
        column[0] = static_cast<std::int64_t>(total);
        return true;
    });
}

}  // namespace

StepJumps make_step_jumps(double lambda) {
    // Every jump count whose probability is not 0 in double precision: out from the mode
    // until the terms underflow, the ones below 1e-308 of the mode's included, which is where
    // the probability left out is below the smallest double.
    const double mode = std::floor(lambda);
    const auto top = static_cast<std::uint64_t>(mode);
    std::vector<std::uint64_t> counts;
    std::vector<double> weights;
    for (std::uint64_t k = top;; --k) {
        const double p = platform::exp(log_poisson(lambda, k));
        if (!(p > 0.0)) break;
        counts.push_back(k);
        weights.push_back(p);
        if (k == 0) break;
    }
    for (std::uint64_t k = top + 1;; ++k) {
        const double p = platform::exp(log_poisson(lambda, k));
        if (!(p > 0.0)) break;
        counts.push_back(k);
        weights.push_back(p);
    }
    std::vector<std::size_t> order(counts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    StepJumps jumps;
    std::vector<double> sorted(order.size());
    for (std::size_t q = 0; q < order.size(); ++q) {
        jumps.jumps.push_back(static_cast<std::uint32_t>(counts[order[q]]));
        sorted[q] = weights[order[q]];
    }
    jumps.split = multinomial_split(sorted.data(), sorted.size());
    return jumps;
}

SimulationOutcome simulate_steps(const StepSimulation& simulation, std::uint64_t trajectory,
                                 std::int64_t* row, StepScratch& scratch,
                                 const InterruptPoll& interrupt) {
    const std::uint32_t shape = simulation.model.shape;
    const std::size_t width = simulation.stages ? shape : 1;
    const std::vector<std::uint64_t>& steps = *simulation.steps;
    const auto columns = static_cast<std::uint32_t>(steps.size());
    const StepJumps& jumps = *simulation.jumps;
    Sfc64 source = trajectory_stream(simulation.seed, trajectory);
    PollBudget budget{interrupt};
    if (scratch.stages != shape) {
        // Left unset: a great many stages then cost nothing until they are set, in pieces
        // between polls.
        scratch.current.reset(new std::uint64_t[shape]);
        scratch.next.reset(new std::uint64_t[shape]);
        scratch.stages = shape;
    }
    std::uint64_t* current = scratch.current.get();
    std::uint64_t* next = scratch.next.get();
    std::vector<std::uint64_t>& categories = scratch.categories;
    if (!start_counts(simulation, source, current, budget)) return {budget.end, 0};
    categories.resize(jumps.jumps.size());

    std::uint32_t column = 0;
    for (std::uint64_t step = 0;; ++step) {
        if (step > 0) {
            if (!charge(budget)) return {budget.end, column};
            // Every stage is visited, and a piece of stages is charged as it is set or
            // visited, besides a unit of each stage that moves anyone.
            const bool stepped =
                in_pieces(shape, budget, [&](std::size_t from, std::size_t to) {
                    std::fill(next + from, next + to, std::uint64_t{0});
                    return true;
                }) &&
                in_pieces(shape, budget, [&](std::size_t from, std::size_t to) {
                    for (auto i = static_cast<std::uint32_t>(from); i < to; ++i) {
                        std::uint64_t c = current[i];
                        if (c == 0) continue;
                        if (!charge(budget)) return false;
                        if (simulation.deaths) c -= draw_binomial(source, c, simulation.death);
                        if (c == 0) continue;
                        const std::size_t used =
                            draw_multinomial(source, c, jumps.split, categories.data());
                        for (std::size_t q = 0; q < used; ++q) {
                            const std::uint64_t moved = categories[q];
                            if (moved == 0) continue;
                            const std::uint64_t s = std::uint64_t{i} + jumps.jumps[q];
                            const std::uint64_t passes = s / shape;
                            // Every pass of the last stage doubles the individuals moved.
                            if (passes >= 63 || moved > (most >> passes)) {
                                budget.end = TrajectoryEnd::overflowed;
                                return false;
                            }
                            std::uint64_t& arrived = next[s % shape];
                            arrived += moved << passes;
                            if (arrived > most) {
                                budget.end = TrajectoryEnd::overflowed;
                                return false;
                            }
                        }
                    }
                    return true;
                });
            if (!stepped) return {budget.end, column};
            std::swap(current, next);
        }
        for (; column < columns && steps[column] == step; ++column) {
            if (!write_column(current, shape, simulation.stages, row + std::size_t{column} * width,
                              budget)) {
                return {budget.end, column};
            }
        }
        if (column == columns) return {TrajectoryEnd::completed, columns};
    }
}

}  // namespace kestrune
