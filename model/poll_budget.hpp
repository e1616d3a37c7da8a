// How often long work asks whether it should stop: the budget of work between two polls of
// the interrupt. Polling every unit of work would cost more than the unit itself (an
// update, an event, a term of a sum), so the interrupt is consulted before the first unit
// and then once per `poll_interval` units. Work that is not made of such units (setting or
// summing a great many counts) is charged by its length, in pieces, so that no stretch
// between two polls grows with the size of the problem.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "model/interrupt.hpp"
#include "model/trajectory_end.hpp"

namespace kestrune {

struct PollBudget {
    const InterruptPoll& interrupt;
    std::uint32_t left = 0;  // units before the next poll; 0 polls before the next unit
    TrajectoryEnd end = TrajectoryEnd::completed;  // why the work stopped early
};

// Polls, and refills the budget; false, with the reason in budget.end, when the work must
// stop.
inline bool poll_now(PollBudget& budget) {
    switch (poll(budget.interrupt)) {
        case PollOutcome::interrupted: budget.end = TrajectoryEnd::interrupted; return false;
        case PollOutcome::abandoned: budget.end = TrajectoryEnd::abandoned; return false;
        case PollOutcome::go_on: break;
    }
    budget.left = poll_interval;
    return true;
}

// How many of `wanted` units may run before the next poll (at least 1 where `wanted` is
// not 0); 0 when the work must stop. Loops that run the granted units in one go carry no
// test of their own.
inline std::uint32_t grant(PollBudget& budget, std::uint32_t wanted) {
    if (budget.left == 0 && !poll_now(budget)) return 0;
    const std::uint32_t granted = std::min(wanted, budget.left);
    budget.left -= granted;
    return granted;
}

// One unit of work; false when the work must stop.
inline bool charge(PollBudget& budget) {
    if (__builtin_expect(budget.left == 0, 0) && !poll_now(budget)) return false;
    --budget.left;
    return true;
}

// `units` units done at once, at most poll_interval; false when the work must stop. Units
// that would go past the next poll poll before they start.
inline bool charge_at_once(PollBudget& budget, std::uint32_t units) {
    if (units > budget.left) budget.left = 0;
    return grant(budget, units) != 0;
}

// Runs work(from, to) over [0, count) in pieces, each charged by its length: 64 elements a
// unit, so that a whole piece polls. A piece of 2^16 counts takes a few tenths of a
// millisecond, even where its pages are touched for the first time. False when the work
// must stop, or when `work` returns false (it then says why in budget.end).
template <typename Work>
bool in_pieces(std::size_t count, PollBudget& budget, Work work) {
    constexpr std::size_t piece = std::size_t{1} << 16;
    constexpr std::size_t elements_per_unit = 64;
    static_assert(piece / elements_per_unit == poll_interval, "a whole piece polls");
    for (std::size_t from = 0; from < count;) {
        const std::size_t length = std::min(piece, count - from);
        const auto units = static_cast<std::uint32_t>(std::max<std::size_t>(1, length / elements_per_unit));
        if (!charge_at_once(budget, units)) return false;
        if (!work(from, from + length)) return false;
        from += length;
    }
    return true;
}

}  // namespace kestrune
