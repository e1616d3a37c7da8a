// Counts are unsigned 64-bit and kept below 2^63: a step whose counts would pass 2^63 - 1
// ends the trajectory as overflowed, at the first requested time from that step on.
#include "model/step_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/math.hpp"
#include "random/sfc64.hpp"

namespace kestrune {
namespace {

constexpr std::uint64_t most = 0x7fffffffffffffffu;

struct Budget {
    const InterruptPoll& interrupt;
    std::uint32_t left;
    TrajectoryEnd end;
};

bool charge(Budget& budget) {
    if (__builtin_expect(budget.left == 0, 0)) {
        switch (poll(budget.interrupt)) {
            case PollOutcome::interrupted: budget.end = TrajectoryEnd::interrupted; return false;
            case PollOutcome::abandoned: budget.end = TrajectoryEnd::abandoned; return false;
            case PollOutcome::go_on: break;
        }
        budget.left = poll_interval;
    }
    --budget.left;
    return true;
}

// ln p(k) of the Poisson distribution of mean lambda.
double log_poisson(double lambda, std::uint64_t k) {
    const double x = static_cast<double>(k);
    return (k == 0 ? 0.0 : x * platform::log(lambda)) - lambda - platform::lgamma(x + 1.0);
}

// The stage counts at the start, with a stable start drawn.
void start_counts(const StepSimulation& simulation, Sfc64& source, std::vector<std::uint64_t>& counts) {
    const StartingPopulation& start = *simulation.start;
    counts.assign(simulation.model.shape, 0);
    switch (start.kind) {
        case StartKind::first: counts[0] = start.total; return;
        case StartKind::given: counts = start.counts; return;
        case StartKind::stable:
            (void)draw_multinomial(source, start.total, *simulation.stable_split, counts.data());
            return;
    }
}

// Writes the counts into a column; false when their total passes 2^63 - 1.
bool write_column(const std::vector<std::uint64_t>& counts, bool stages, std::int64_t* column) {
    if (stages) {
        for (std::size_t j = 0; j < counts.size(); ++j) column[j] = static_cast<std::int64_t>(counts[j]);
        return true;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) {
        total += c;  // each count is below 2^63, so one sum cannot wrap before the test
        if (total > most) return false;
    }
    column[0] = static_cast<std::int64_t>(total);
    return true;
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
    Budget budget{interrupt, 0u, TrajectoryEnd::completed};
    std::vector<std::uint64_t>& current = scratch.current;
    std::vector<std::uint64_t>& next = scratch.next;
    std::vector<std::uint64_t>& categories = scratch.categories;
    start_counts(simulation, source, current);
    next.assign(shape, 0);
    categories.resize(jumps.jumps.size());

    std::uint32_t column = 0;
    for (std::uint64_t step = 0;; ++step) {
        if (step > 0) {
            if (!charge(budget)) return {budget.end, column};
            std::fill(next.begin(), next.end(), std::uint64_t{0});
            for (std::uint32_t i = 0; i < shape; ++i) {
                std::uint64_t c = current[i];
                if (c == 0) continue;
                if (!charge(budget)) return {budget.end, column};
                if (simulation.deaths) c -= draw_binomial(source, c, simulation.death);
                if (c == 0) continue;
                const std::size_t used = draw_multinomial(source, c, jumps.split, categories.data());
                for (std::size_t q = 0; q < used; ++q) {
                    const std::uint64_t moved = categories[q];
                    if (moved == 0) continue;
                    const std::uint64_t s = std::uint64_t{i} + jumps.jumps[q];
                    const std::uint64_t passes = s / shape;
                    // Every pass of the last stage doubles the individuals moved.
                    if (passes >= 63 || moved > (most >> passes)) {
                        return {TrajectoryEnd::overflowed, column};
                    }
                    std::uint64_t& arrived = next[s % shape];
                    arrived += moved << passes;
                    if (arrived > most) return {TrajectoryEnd::overflowed, column};
                }
            }
            current.swap(next);
        }
        for (; column < columns && steps[column] == step; ++column) {
            if (!write_column(current, simulation.stages, row + std::size_t{column} * width)) {
                return {TrajectoryEnd::overflowed, column};
            }
        }
        if (column == columns) return {TrajectoryEnd::completed, columns};
    }
}

}  // namespace kestrune
