// Event times are doubles, summed in the order written; counts are int64. While a trajectory
// runs, its row holds the net change of each column's counts (events never number near
// 2^63); the counts themselves are summed, with an overflow test, once all events are in.
//
// The loops that draw keep the trajectory's generator in a local copy, handed back when they
// end: a generator reached through a reference would be reloaded from memory after every
// count stored (the counts are 64-bit integers, which may alias its state), which measured
// nearly twice the time of an event.
#include "model/exact_simulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/poll_budget.hpp"
#include "model/stable_start.hpp"
#include "platform/math.hpp"
#include "random/binomial.hpp"
#include "random/gamma_variate.hpp"
#include "random/multinomial.hpp"
#include "random/sfc64.hpp"
#include "random/tabulated_gamma.hpp"
#include "random/ziggurat.hpp"

namespace kestrune {
namespace {

// One trajectory in progress, but for its generator, which the loops hold.
struct Run {
    const TimeGrid& grid;
    std::uint32_t shape;
    bool stages;
    double last;             // events after the last requested time count nowhere
    double stage_scale;      // cct / shape: a stage's time per unit exponential variate
    bool deaths;
    double death_scale;      // 1 / death_rate
    double death_share;      // death_rate / (shape / cct + death_rate)
    const TabulatedGamma* cycle;  // a whole cycle, in units of stage_scale (totals only)
    std::int64_t* row;       // net changes per column while events come in
    std::vector<double>& pending;
    PollBudget budget;       // a unit of work: an event, or a piece of a column summed
    std::uint32_t overflow_column;  // where a population already known to overflow does
};

std::int64_t* counts_at(const Run& run, double t) {
    return run.row + std::size_t{column_of(run.grid, t)} * run.shape;
}

// One stage: the individuals are exchangeable and memoryless, so their number is a birth and
// death chain, up by one at rate N / cct and down by one at rate N * death_rate. One
// exponential variate an event, and the column only ever moves on. Events come in the order
// of time, so a population that passes 2^63 - 1 is seen at once: without deaths it can no
// longer come back, and the trajectory ends there rather than count on in vain.
bool run_chain(Run& run, Sfc64& given, std::uint64_t n) {
    Sfc64 source = given;
    const double* const times = run.grid.times.data();
    const double rate = 1.0 / run.stage_scale + (run.deaths ? 1.0 / run.death_scale : 0.0);
    constexpr std::uint64_t most = 0x7fffffffffffffffu;
    double t = 0.0;
    std::uint32_t column = 0;
    bool going_on = true;
    while (n != 0) {
        if (!charge(run.budget)) {
            going_on = false;
            break;
        }
        t += standard_exponential(source) / (rate * static_cast<double>(n));
        if (t > run.last) break;
        while (times[column] < t) ++column;
        if (run.deaths && source.next_double() < run.death_share) {
            --run.row[column];
            --n;
        } else {
            ++run.row[column];
            if (++n > most && !run.deaths) {
                run.budget.end = TrajectoryEnd::overflowed;
                run.overflow_column = column;
                going_on = false;
                break;
            }
        }
    }
    given = source;
    return going_on;
}

// Totals: the individual at `start` that divides `first_cycle` later unless it dies first,
// then all its descendants. A division adds one to the count; the first daughter goes on at
// once, the second waits in `pending`. Compiled apart with and without deaths: without them
// the loop is a third shorter.
template <bool deaths>
bool descend_totals_with(Run& run, Sfc64& given, double start, double first_cycle) {
    Sfc64 source = given;
    const TimeGrid& grid = run.grid;
    const TabulatedGamma& variate = *run.cycle;
    std::int64_t* const row = run.row;
    std::vector<double>& pending = run.pending;
    const double last = run.last;
    const double scale = run.stage_scale;
    double t = start;
    double cycle = first_cycle;
    bool going_on = true;
    for (;;) {
        if (!charge(run.budget)) {
            going_on = false;
            break;
        }
        const double division = t + cycle;
        if (deaths) {
            const double death = t + standard_exponential(source) * run.death_scale;
            if (death < division) {
                if (death <= last) --row[column_of(grid, death)];
                if (pending.empty()) break;
                t = pending.back();
                pending.pop_back();
                cycle = variate.draw(source) * scale;
                continue;
            }
        }
        if (division <= last) {
            ++row[column_of(grid, division)];
            pending.push_back(division);
            t = division;
        } else {
            if (pending.empty()) break;
            t = pending.back();
            pending.pop_back();
        }
        cycle = variate.draw(source) * scale;
    }
    given = source;
    return going_on;
}

bool descend_totals(Run& run, Sfc64& source, double start, double first_cycle) {
    return run.deaths ? descend_totals_with<true>(run, source, start, first_cycle)
                      : descend_totals_with<false>(run, source, start, first_cycle);
}

// Counts per stage: the individual in `stage` at `start`, stage by stage, then all its
// descendants. Compiled apart with and without deaths.
template <bool deaths>
bool descend_stages_with(Run& run, Sfc64& given, double start, std::uint32_t stage) {
    Sfc64 source = given;
    const TimeGrid& grid = run.grid;
    std::int64_t* const row = run.row;
    std::vector<double>& pending = run.pending;
    const std::uint32_t shape = run.shape;
    const double last = run.last;
    const double scale = run.stage_scale;
    const double death_scale = run.death_scale;
    double t = start;
    double death = deaths ? t + standard_exponential(source) * death_scale : 0.0;
    bool going_on = true;
    for (;;) {
        if (!charge(run.budget)) {
            going_on = false;
            break;
        }
        const double next = t + standard_exponential(source) * scale;
        if (deaths && death < next) {
            if (death <= last) --row[std::size_t{column_of(grid, death)} * shape + stage];
        } else if (next <= last) {
            std::int64_t* const counts = row + std::size_t{column_of(grid, next)} * shape;
            --counts[stage];
            t = next;
            if (stage + 1 < shape) {
                ++counts[++stage];
                continue;
            }
            counts[0] += 2;
            pending.push_back(next);
            stage = 0;
            if (deaths) death = t + standard_exponential(source) * death_scale;
            continue;
        }
        if (pending.empty()) break;
        t = pending.back();
        pending.pop_back();
        stage = 0;
        if (deaths) death = t + standard_exponential(source) * death_scale;
    }
    given = source;
    return going_on;
}

bool descend_stages(Run& run, Sfc64& source, double start, std::uint32_t stage) {
    return run.deaths ? descend_stages_with<true>(run, source, start, stage)
                      : descend_stages_with<false>(run, source, start, stage);
}

// An individual in `stage` at time t and all its descendants; `rest`, the gamma variate of its
// remaining stages where it is past stage 0.
bool descend(Run& run, Sfc64& source, double t, std::uint32_t stage, const GammaVariate& rest) {
    if (run.stages) return descend_stages(run, source, t, stage);
    const double cycle = stage == 0 ? run.cycle->draw(source) : rest.draw(source);
    return descend_totals(run, source, t, cycle * run.stage_scale);
}

// The `count` individuals of `stage` at time 0. Each one's first event (leaving the stage or
// dying) comes at rate shape / cct + death_rate. Where few of them have it before the last
// time, only those are drawn: how many, by one binomial variate, and when, from the
// exponential distribution cut off at the last time, which is exact since a stage's time and
// the time to death are memoryless. Cohorts that are small or mostly eventful are simulated
// individual by individual, at a cost of at most a few draws per event.
bool start_cohort(Run& run, Sfc64& source, std::uint32_t stage, std::uint64_t count) {
    const std::uint32_t shape = run.shape;
    const GammaVariate rest(stage == 0 ? 1.0 : static_cast<double>(shape - stage));
    const double rate = 1.0 / run.stage_scale + (run.deaths ? 1.0 / run.death_scale : 0.0);
    const double eventful = -platform::expm1(-rate * run.last);
    if (count <= 16 || !(eventful < 0.25)) {
        for (std::uint64_t n = 0; n < count; ++n) {
            if (!descend(run, source, 0.0, stage, rest)) return false;
        }
        return true;
    }
    const GammaVariate next_rest(shape - stage > 1 ? shape - stage - 1 : 1);
    const std::uint64_t with_events =
        draw_binomial(source, count, eventful, platform::exp(-rate * run.last));
    for (std::uint64_t n = 0; n < with_events; ++n) {
        if (!charge(run.budget)) return false;
        const double u = source.next_double();
        const double drawn = -platform::log1p(-(u * eventful)) / rate;
        // Rounding may carry the cut-off draw a hair past the last time, where it belongs.
        const double first = drawn < run.last ? drawn : run.last;
        if (run.deaths && source.next_double() < run.death_share) {
            if (run.stages) {
                --counts_at(run, first)[stage];
            } else {
                --run.row[column_of(run.grid, first)];
            }
            continue;
        }
        if (stage + 1 < shape) {
            if (run.stages) {
                std::int64_t* const counts = counts_at(run, first);
                --counts[stage];
                ++counts[stage + 1];
            }
            if (!descend(run, source, first, stage + 1, next_rest)) return false;
            continue;
        }
        // The last stage: a division at `first`, and two daughters in stage 0.
        if (run.stages) {
            std::int64_t* const counts = counts_at(run, first);
            --counts[shape - 1];
            counts[0] += 2;
        } else {
            ++run.row[column_of(run.grid, first)];
        }
        run.pending.push_back(first);
        if (!descend(run, source, first, 0, rest)) return false;
    }
    return true;
}

// The starting counts of each stage, for a start that is not all in stage 0; a stable start
// draws them. False when the trajectory must stop: a great many stages are set in pieces
// between polls.
bool draw_start(const ExactSimulation& simulation, Sfc64& source,
                std::vector<std::uint64_t>& counts, PollBudget& budget) {
    const StartingPopulation& start = *simulation.start;
    counts.resize(simulation.model.shape);  // kept from one trajectory to the next
    if (start.kind == StartKind::stable) {
        return draw_stable_start(source, start.total, *simulation.stable_split, counts.data(),
                                 budget);
    }
    return in_pieces(counts.size(), budget, [&](std::size_t from, std::size_t to) {
        std::copy(start.counts.data() + from, start.counts.data() + to, counts.data() + from);
        return true;
    });
}

// Turns the row's net changes into counts, column after column, from the starting counts:
// `start_counts` by stage, or all `total` in stage 0 where it is null.
SimulationOutcome sum_changes(Run& run, const std::uint64_t* start_counts, std::uint64_t total) {
    const auto columns = static_cast<std::uint32_t>(run.grid.times.size());
    const std::uint32_t width = run.stages ? run.shape : 1;
    std::int64_t* const row = run.row;
    for (std::uint32_t c = 0; c < columns; ++c) {
        std::int64_t* const counts = row + std::size_t{c} * width;
        const bool summed = in_pieces(width, run.budget, [&](std::size_t from, std::size_t to) {
            for (std::size_t j = from; j < to; ++j) {
                std::int64_t before;
                if (c != 0) {
                    before = counts[j - std::size_t{width}];
                } else if (!run.stages) {
                    before = static_cast<std::int64_t>(total);
                } else if (start_counts != nullptr) {
                    before = static_cast<std::int64_t>(start_counts[j]);
                } else {
                    before = j == 0 ? static_cast<std::int64_t>(total) : 0;
                }
                if (__builtin_add_overflow(before, counts[j], &counts[j])) {
                    run.budget.end = TrajectoryEnd::overflowed;
                    return false;
                }
            }
            return true;
        });
        if (!summed) return {run.budget.end, c};
    }
    return {TrajectoryEnd::completed, columns};
}

}  // namespace

SimulationOutcome simulate_exact(const ExactSimulation& simulation, std::uint64_t trajectory,
                                 std::int64_t* row, ExactScratch& scratch,
                                 const InterruptPoll& interrupt) {
    const TimeGrid& grid = *simulation.grid;
    const StageModel& model = simulation.model;
    const std::uint32_t width = simulation.stages ? model.shape : 1;
    Run run{grid,
            model.shape,
            simulation.stages,
            grid.last,
            model.cct / static_cast<double>(model.shape),
            model.death_rate > 0.0,
            1.0 / model.death_rate,
            model.death_rate / (static_cast<double>(model.shape) / model.cct + model.death_rate),
            simulation.cycle,
            row,
            scratch.pending,
            PollBudget{interrupt},
            0u};
    // A row per stage of a great many stages is cleared in pieces between polls.
    if (!in_pieces(grid.times.size() * width, run.budget, [&](std::size_t from, std::size_t to) {
            std::fill(row + from, row + to, std::int64_t{0});
            return true;
        })) {
        return {run.budget.end, 0};
    }
    Sfc64 source = trajectory_stream(simulation.seed, trajectory);
    run.pending.clear();
    const StartingPopulation& start = *simulation.start;
    if (model.shape == 1) {
        if (!run_chain(run, source, start.total)) return {run.budget.end, run.overflow_column};
    } else if (start.kind == StartKind::first) {
        if (start.total != 0 && !start_cohort(run, source, 0, start.total)) {
            return {run.budget.end, 0};
        }
    } else {
        if (!draw_start(simulation, source, scratch.start_counts, run.budget)) {
            return {run.budget.end, 0};
        }
        for (std::uint32_t stage = 0; stage < model.shape; ++stage) {
            const std::uint64_t count = scratch.start_counts[stage];
            if (count != 0 && !start_cohort(run, source, stage, count)) {
                return {run.budget.end, 0};
            }
        }
    }
    return sum_changes(run, start.kind == StartKind::first ? nullptr : scratch.start_counts.data(),
                       start.total);
}

}  // namespace kestrune
