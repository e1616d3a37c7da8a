// Counts and amounts are unsigned 32-bit. They never wrap: a batch update never takes more
// individuals out of a stage than it holds, and a step's net change is summed in 64 bits,
// so that a step whose end would pass max_population is caught before any count is
// stored. Real arithmetic is IEEE double, one rounding per operation, in the grouping
// written (the build forbids FMA contraction and reassociation).
#include "model/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "model/poisson_term.hpp"
#include "model/poll_budget.hpp"
#include "model/stage_move.hpp"
#include "random/poisson_sampler.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {
namespace {

// A rounded allocation reduced modulo 2^32; NaN, infinities and magnitudes of 2^63 or
// more give 0. The range test comes first so that no conversion is undefined.
std::uint32_t amount_mod_2_32(double x) {
    if (!(std::fabs(x) < 0x1p63)) return 0u;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
}

// Every update is a unit of work of the poll budget, and so is a visit of a stage that
// makes none (a trajectory of few individuals over many stages makes almost no updates). A
// stage's updates run in chunks between polls so that the inner loops carry no extra
// branch.

struct StepState {
    std::uint32_t* next;
    std::uint64_t net_change;  // arrivals minus departures; never negative
    // How far the net change may grow before the step's total passes max_population.
    // Populations only grow within a step, so a step found past it part way through ends
    // past it: the trajectory stops at the first chunk of updates that gets there.
    std::uint64_t headroom;
};

bool within_limit(const StepState& step, PollBudget& budget) {
    if (step.net_change <= step.headroom) return true;
    budget.end = TrajectoryEnd::overflowed;
    return false;
}

// `amount` individuals of stage i move j stages on.
void move_individuals(std::uint32_t i, std::uint64_t j, std::uint32_t amount,
                      std::uint32_t shape, StepState& step) {
    const StageMove move = stage_move(j + i, shape);
    const std::uint64_t added = arrivals(amount, move.passes);
    step.next[move.dest] += static_cast<std::uint32_t>(added);
    step.net_change += added - amount;
}

// Measured: below this many individuals a stage's draws cost less one at a time than the
// bulk path's set-up. Both give the same draws, so a trajectory may mix them.
constexpr std::uint32_t bulk_from = 4;

// The per-individual rule with the draws made in bulk: the draws of a chunk are counted by
// value, and the individuals that drew the same k move together, to the destinations and
// totals of moving them one by one.
bool advance_individuals_in_bulk(std::uint32_t i, std::uint32_t c, std::uint32_t shape,
                                 PoissonSampler& sampler, UniformSource& source,
                                 StepState& step, PollBudget& budget) {
    step.next[i] -= c;
    const std::uint32_t room = sampler.tally_room();
    for (std::uint32_t left = c; left != 0;) {
        std::uint32_t chunk = grant(budget, std::min(left, room));
        if (chunk == 0) return false;
        left -= chunk;
        PoissonSampler::Tally tally{0u, 0u};
        while (chunk != 0) {
            chunk -= sampler.take_draws(source, chunk, tally);
            if (chunk != 0) {  // a draw the tables leave out
                move_individuals(i, sampler.draw(source), 1u, shape, step);
                --chunk;
            }
        }
        sampler.for_each_count(tally, [&](unsigned k, std::uint32_t amount) {
            move_individuals(i, k, amount, shape, step);
        });
        if (!within_limit(step, budget)) return false;
    }
    return true;
}

// One Poisson draw per individual of stage i. All c individuals leave at once; each one
// arrives, multiplied, at its destination (a draw of 0 brings it straight back).
bool advance_individuals(std::uint32_t i, std::uint32_t c, std::uint32_t shape,
                         PoissonSampler& sampler, UniformSource& source, StepState& step,
                         PollBudget& budget) {
    if (sampler.draws_in_bulk() && c >= bulk_from) {
        return advance_individuals_in_bulk(i, c, shape, sampler, source, step, budget);
    }
    std::uint32_t* const next = step.next;
    std::uint64_t net_change = step.net_change;
    next[i] -= c;
    for (std::uint32_t left = c; left != 0;) {
        const std::uint32_t chunk = grant(budget, left);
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
            const std::uint32_t k =
                sampler.tells_single_draws() ? sampler.draw_told(source) : sampler.draw(source);
            const StageMove move = stage_move(std::uint64_t{k} + i, shape);
            const std::uint64_t added = arrivals(1u, move.passes);
            next[move.dest] += static_cast<std::uint32_t>(added);
            net_change += added - 1u;
        }
        step.net_change = net_change;
        if (!within_limit(step, budget)) return false;
    }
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
// their Poisson probabilities, in window order. Each share is rounded on its own, so the
// shares need not add up to c: a shortfall stays in stage i, and where they add up to
// more, each amount is capped by the individuals not yet allocated, so that the stage
// never gives more than it holds.
bool advance_batch(std::uint32_t i, std::uint32_t c, std::uint32_t shape,
                   const BatchWindow& window, StepState& step, PollBudget& budget) {
    const std::uint32_t kmin = window.kmin;
    const std::uint32_t kmax = window.kmax;
    if (kmin >= kmax) return charge(budget);
    std::uint32_t* const next = step.next;
    const double count = static_cast<double>(c);
    std::uint32_t unallocated = c;
    for (std::uint32_t k = kmin; k < kmax && unallocated != 0;) {
        const std::uint32_t chunk = grant(budget, kmax - k);
        if (chunk == 0) return false;
        for (const std::uint32_t end = k + chunk; k < end; ++k) {
            const double term = window.terms != nullptr ? window.terms[k - kmin]
                                                        : poisson_term(window.lambda, k);
            const double x = platform::round((term * count) / window.norm);
            const std::uint32_t amount = std::min(amount_mod_2_32(x), unallocated);
            unallocated -= amount;
            const StageMove move = stage_move(std::uint64_t{k} + i, shape);
            const std::uint64_t added = arrivals(amount, move.passes);
            next[i] -= amount;
            next[move.dest] += static_cast<std::uint32_t>(added);
            step.net_change += added - amount;
        }
        if (!within_limit(step, budget)) return false;
    }
    return true;
}

// next into current. Most shapes are small: their copy is a plain loop, which costs less
// than the library call and the poll of a piece.
bool copy_counts(StageCounts& counts, PollBudget& budget) {
    const std::uint32_t* const next = counts.next.get();
    std::uint32_t* const current = counts.current.get();
    if (counts.stages <= 16) {
#pragma GCC unroll 1
        for (std::uint32_t i = 0; i < counts.stages; ++i) current[i] = next[i];
        return true;
    }
    return in_pieces(counts.stages, budget, [&](std::size_t from, std::size_t to) {
        std::copy(next + from, next + to, current + from);
        return true;
    });
}

// n0 individuals in the first stage, none elsewhere, in both arrays.
bool set_counts(StageCounts& counts, std::uint32_t n0, PollBudget& budget) {
    const bool set = in_pieces(counts.stages, budget, [&](std::size_t from, std::size_t to) {
        std::fill(counts.current.get() + from, counts.current.get() + to, 0u);
        std::fill(counts.next.get() + from, counts.next.get() + to, 0u);
        return true;
    });
    counts.current[0] = counts.next[0] = n0;
    return set;
}

// Whether no individual ever leaves its stage: every draw is 0, and the batch rule, where
// it may apply, has no jump count but 0 in its window. Every total is then n0, whatever
// the stream holds.
bool moves_nobody(const PoissonSampler& sampler, const TrajectoryParameters& parameters) {
    if (!sampler.draws_only_zero()) return false;
    const JumpPlan& plan = parameters.plan;
    return !parameters.batch || plan.kmin >= plan.kmax || (plan.kmin == 0 && plan.kmax == 1);
}

}  // namespace

struct VariatesRoom {
    alignas(UniformSource) unsigned char source[sizeof(UniformSource)];
    alignas(PoissonSampler) unsigned char sampler[sizeof(PoissonSampler)];
};

void VariatesRoomRelease::operator()(VariatesRoom* room) const noexcept { delete room; }

StageCounts make_stage_counts(std::uint32_t shape) {
    // Left unset: a great many stages then cost nothing until a trajectory sets them, in
    // pieces between polls.
    return {std::unique_ptr<std::uint32_t[]>(new std::uint32_t[shape]),
            std::unique_ptr<std::uint32_t[]>(new std::uint32_t[shape]), shape,
            std::unique_ptr<VariatesRoom, VariatesRoomRelease>(new VariatesRoom)};
}

TrajectoryOutcome simulate_trajectory(const TrajectoryParameters& parameters,
                                      std::uint32_t trajectory_seed, StageCounts& counts,
                                      std::int64_t* totals, const InterruptPoll& interrupt,
                                      const std::uint32_t* seeded_state) {
    const std::uint32_t shape = parameters.shape;
    const double steps = step_count(parameters.T, parameters.tau);
    if (!(steps >= 1.0 && steps <= max_trajectory_length)) {
        throw std::length_error("trajectory length out of range");
    }
    if (counts.stages != shape) throw std::invalid_argument("stage counts not made for this shape");
    const auto n = static_cast<std::uint32_t>(steps);
    totals[0] = parameters.n0;
    if (n == 1) return {TrajectoryEnd::completed, n};  // no step: the counts are not needed

    PollBudget budget{interrupt};
    const double lambda = poisson_mean(shape, parameters.tau, parameters.cct);
    // The variates are made afresh for every trajectory, in the worker's room; they own
    // nothing to destroy.
    static_assert(std::is_trivially_destructible_v<PoissonSampler> &&
                      std::is_trivially_destructible_v<UniformSource>,
                  "left without destruction");
    PoissonSampler& sampler =
        *::new (static_cast<void*>(counts.variates->sampler)) PoissonSampler(lambda);
    if (moves_nobody(sampler, parameters)) {
        const bool filled = in_pieces(n, budget, [&](std::size_t from, std::size_t to) {
            std::fill(totals + from, totals + to, std::int64_t{parameters.n0});
            return true;
        });
        return {filled ? TrajectoryEnd::completed : budget.end, filled ? n : 1u};
    }
    if (!set_counts(counts, parameters.n0, budget)) return {budget.end, 1u};
    void* const source_room = counts.variates->source;
    UniformSource& source = seeded_state != nullptr ? *::new (source_room) UniformSource(seeded_state)
                                                    : *::new (source_room) UniformSource(trajectory_seed);
    const JumpPlan& plan = parameters.plan;
    const BatchWindow window{lambda, plan.norm, plan.kmin, plan.kmax, parameters.window_terms};
    const bool batch = parameters.batch;
    const std::uint32_t* const current = counts.current.get();

    for (std::uint32_t t = 1; t < n; ++t) {
        if (!charge(budget)) return {budget.end, t};
        const auto before = static_cast<std::uint64_t>(totals[t - 1]);
        if (before == 0) {
            // No stage holds anyone: nothing moves and nothing is drawn.
            totals[t] = 0;
            continue;
        }
        StepState step{counts.next.get(), 0u, max_population - before};
        for (std::uint32_t i = 0; i < shape; ++i) {
            const std::uint32_t c = current[i];
            bool going_on;
            if (batch && c >= plan.threshold) {
                going_on = advance_batch(i, c, shape, window, step, budget);
            } else if (c > 0) {
                going_on = advance_individuals(i, c, shape, sampler, source, step, budget);
            } else {
                going_on = charge(budget);
            }
            if (!going_on) return {budget.end, t};
        }
        if (!within_limit(step, budget) || !copy_counts(counts, budget)) return {budget.end, t};
        totals[t] = static_cast<std::int64_t>(before + step.net_change);
    }
    return {TrajectoryEnd::completed, n};
}

}  // namespace kestrune
