// The stable start of one trajectory: its individuals spread over the stages by one
// multinomial draw with the balanced-growth proportions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/poll_budget.hpp"
#include "random/multinomial.hpp"
#include "random/sfc64.hpp"

namespace kestrune {

// Writes the counts of all `split.odds.size()` stages; false when the trajectory must stop.
// The draw takes a binomial variate a stage until everyone is placed, which over a great
// many stages takes seconds: it is made in pieces of stages between polls, the same draw as
// at once.
inline bool draw_stable_start(Sfc64& source, std::uint64_t total, const MultinomialSplit& split,
                              std::uint64_t* counts, PollBudget& budget) {
    std::uint64_t left = total;
    return in_pieces(split.odds.size(), budget, [&](std::size_t from, std::size_t to) {
        std::fill(counts + from, counts + to, std::uint64_t{0});
        (void)draw_multinomial_part(source, left, split, from, to, counts);
        return true;
    });
}

}  // namespace kestrune
