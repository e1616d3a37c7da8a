// Multinomial draws over a fixed vector of weights, as a chain of binomials: category j
// takes Bin(left, w_j / T_j) of the individuals still left, where T_j = w_j + w_{j+1} + ...
// is the weight of the categories from j on, and the chain stops as soon as none is left.
//
// The tail sums are taken from the top, so that each T_j is as precise as the weights it
// sums, however small; w_j / T_j and its complement T_{j+1} / T_j then both keep their
// precision, and a category whose probability of taking everyone left is near 1 draws the
// few who pass it from T_{j+1} / T_j itself rather than from 1 - w_j / T_j.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "random/binomial.hpp"
#include "random/sfc64.hpp"

namespace kestrune {

// The conditional probabilities of one weight vector, made once for any number of draws.
struct MultinomialSplit {
    std::vector<BinomialOdds> odds;  // category j: w_j / T_j against T_{j+1} / T_j
};

// Weights need not sum to 1: the draw uses w / sum(w). They must be finite and not
// negative, with a positive finite sum.
inline MultinomialSplit multinomial_split(const double* weights, std::size_t count) {
    constexpr double largest = std::numeric_limits<double>::max();
    std::vector<double> tail(count + 1, 0.0);
    for (std::size_t j = count; j-- > 0;) {
        if (!(weights[j] >= 0.0 && weights[j] <= largest)) {
            throw std::invalid_argument("multinomial weights must be finite and not negative");
        }
        tail[j] = weights[j] + tail[j + 1];
    }
    if (!(tail[0] > 0.0 && tail[0] <= largest)) {
        throw std::invalid_argument("multinomial weights must have a positive finite sum");
    }
    MultinomialSplit split;
    split.odds.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        // Past the last positive weight nothing is left to split: those categories draw
        // nothing, as a probability of 0.
        const bool empty = !(tail[j] > 0.0);
        split.odds.push_back(empty ? binomial_odds(0.0, 1.0)
                                   : binomial_odds(weights[j] / tail[j], tail[j + 1] / tail[j]));
    }
    return split;
}

// Continues a draw over categories [from, to): fills counts[from, end) with the counts of
// the `left` individuals that categories before `from` did not take, and returns end, one
// past the last category that received any (`from` when `left` is 0); `left` becomes what
// is left for the categories from `to` on. A draw made in parts is the draw made at once.
inline std::size_t draw_multinomial_part(Sfc64& source, std::uint64_t& left,
                                         const MultinomialSplit& split, std::size_t from,
                                         std::size_t to, std::uint64_t* counts) {
    std::size_t end = from;
    for (std::size_t j = from; j < to && left != 0; ++j) {
        const std::uint64_t here = draw_binomial(source, left, split.odds[j]);
        counts[j] = here;
        left -= here;
        end = j + 1;
    }
    return end;
}

// Fills counts[0, end) with the counts of n individuals and returns end: one past the last
// category that received any (0 when n is 0). counts[end, size) are not written; the last
// category with a positive weight has odds of 1, so the chain always ends by it.
inline std::size_t draw_multinomial(Sfc64& source, std::uint64_t n, const MultinomialSplit& split,
                                    std::uint64_t* counts) {
    std::uint64_t left = n;
    const std::size_t end = draw_multinomial_part(source, left, split, 0, split.odds.size(), counts);
    return left == 0 ? end : 0;
}

}  // namespace kestrune
