// The product method's draws in bulk: walks over the tables of one block
// (random/draw_lengths.hpp) that count their draws by value in a tally. Each walk starts
// at a place of the block and goes on until it has taken the draws wanted, or until the
// next draw is one for the one-draw-at-a-time method: a draw that runs past the end of the
// block, or one of 2 * window or more. The draws, and the doubles each consumes, are those
// of the product method one draw at a time.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "random/draw_lengths.hpp"

namespace kestrune::draw_lengths {

// The draw from place p made one double at a time, as the product method makes it: a
// draw the table leaves out (one of `window` or more, or one near the end of the block),
// counted in the tally; false where it would run past the block or be too long to count.
template <unsigned window>
bool draw_in_block(const double* u, std::size_t& p, double limit, Tally& tally) {
    constexpr unsigned bits = tally_bits<window>;
    double product = 1.0;
    std::size_t end = p;
    for (; end < block; ++end) {
        product = product * u[end];
        if (!(product > limit)) break;
    }
    const std::size_t k = end - p;
    if (end == block || k >= 2 * window) return false;
    if (k < window) {
        tally.short_draws += std::uint64_t{1} << (k * bits);
    } else {
        tally.long_draws += std::uint64_t{1} << ((k - window) * bits);
    }
    p = end + 1;
    return true;
}

// Two draws a step where the table has them (`pairs`) and tells them both, else one: the
// table gives the place where the next draw starts, and the draw's value with it; a place
// that leads back to itself marks a longer draw, made one double at a time.
template <unsigned window, bool pairs>
void walk_table(const WalkTable& table, const BlockWalk& walk, std::uint32_t wanted,
                WalkPosition& at) {
    constexpr unsigned bits = tally_bits<window>;
    const std::int32_t* const next = table.next;
    const std::int32_t* const next_2 = table.next_2;
    // Locals, which no store through the tally can alias.
    std::size_t p = at.place;
    Tally counted = at.tally;
    std::uint32_t taken = at.taken;
    while (taken < wanted) {
        if (pairs && wanted - taken >= 2) {
            const auto second_end = static_cast<std::size_t>(next_2[p]);
            if (second_end != p) [[likely]] {
                const auto first_end = static_cast<std::size_t>(next[p]);
                counted.short_draws += (std::uint64_t{1} << ((first_end - p - 1) * bits)) +
                                       (std::uint64_t{1} << ((second_end - first_end - 1) * bits));
                p = second_end;
                taken += 2;
                continue;
            }
        }
        const auto end = static_cast<std::size_t>(next[p]);
        if (end != p) {
            counted.short_draws += std::uint64_t{1} << ((end - p - 1) * bits);
            p = end;
        } else if (!draw_in_block<window>(walk.u, p, walk.limit, counted)) {
            break;
        }
        ++taken;
    }
    at = {p, taken, counted};
}

// The three masks a walk by whole words reads: the places whose draw returns 1 or more,
// 2 or more, and those whose draw the masks do not tell.
struct WordMasks {
    const std::uint64_t* nonzero;
    const std::uint64_t* longer;
    const std::uint64_t* untold;
};

// With a window of 3, the draws of 3 or more are untold.
inline WordMasks word_masks(const DrawMasks& masks) {
    return {masks.at_least_1, masks.at_least_2, masks.untold};
}

// With a window of 2, every draw of 2 or more is untold.
inline WordMasks word_masks(const ZeroRunMask& masks) {
    return {masks.nonzero, masks.longer, masks.longer};
}

inline constexpr std::uint64_t even_places = 0x5555555555555555u;

// The places of each run of set bits that have the parity of the run's first place.
inline std::uint64_t same_parity_as_run_start(std::uint64_t runs) {
    const std::uint64_t firsts = runs & ~(runs << 1);
    // The runs that begin at an even place: adding their first bits clears them.
    const std::uint64_t even_runs = runs & ~(runs + (firsts & even_places));
    return (even_runs & even_places) | ((runs ^ even_runs) & ~even_places);
}

// Most draws that do not return 0 return 1 and read two doubles: a word of the masks
// tells at once where each of its draws starts, up to the first one it leaves untold,
// which is made one double at a time. Every place after one whose draw returns 0 starts a
// draw, and so does the first place of every run of consecutive places above the limit;
// within such a run, draws of 1 start every second place, each reading the place after
// it: the places of the same parity as the run's first one. A draw of 2 reads two places
// after it, so from the third on the starts in what is left of the run above the limit
// (or, where the run ends at the draw, in the run that begins two places on) take the
// other parity. Goes on while the rest of the word has no more places than draws are
// wanted (each draw reads at least one); false where a draw is left to the
// one-draw-at-a-time method.
//
// Always inlined into the forms random/kernels.cpp compiles with POPCNT, which counts the
// draws, and BMI1 and BMI2, whose and-not, lowest-bit and shift instructions take one step
// each where generic x86-64 takes two.
template <unsigned window>
[[gnu::always_inline]] inline bool walk_by_words(const BlockWalk& walk, const WordMasks& masks,
                                                 std::uint32_t wanted, WalkPosition& at) {
    static_assert(window == 2 || window == 3, "draws of 0 and 1 fill the short tally");
    constexpr unsigned bits = tally_bits<window>;
    constexpr std::uint64_t all_places = ~std::uint64_t{0};
    const std::uint64_t* const nonzero = masks.nonzero;
    const std::uint64_t* const longer_places = masks.longer;
    const std::uint64_t* const untold = masks.untold;
    std::size_t p = at.place;
    std::uint32_t taken = at.taken;
    Tally counted = at.tally;
    bool going_on = true;
    while (wanted - taken >= 64 - p % 64) {
        const std::size_t word = p / 64;
        const std::uint64_t from_p = all_places << (p % 64);
        const std::uint64_t above = nonzero[word] & from_p;
        std::uint64_t starts = same_parity_as_run_start(above);
        const std::uint64_t longer = longer_places[word];
        std::uint64_t twos = 0;
        // The places before the first untold draw; all of them, where there is none.
        std::uint64_t before_untold = all_places;
        std::uint64_t pending = starts & longer;
        if (pending != 0) {
            // All draws of 2 at once, where none of them changes another: the places
            // each one turns to the other parity (from two on, as far as the run goes)
            // hold no other draw of 2, nor the first untold draw, and turning them
            // makes no new draw of 2 or more. Taken one by one, each draw of 2 would
            // then leave the rest as they are. Adding the bits two places on carries
            // through each run at once, since no run holds two of them.
            const std::uint64_t untold_starts = pending & untold[word];
            const std::uint64_t first_untold = untold_starts & (0 - untold_starts);
            const std::uint64_t before_first_untold = first_untold - 1;  // all if none
            const std::uint64_t found = pending & before_first_untold;
            const std::uint64_t turned = above & ~(above + (found << 2));
            const std::uint64_t turned_starts = turned & ~same_parity_as_run_start(turned);
            if (((found | first_untold) & turned) == 0 && (turned_starts & longer) == 0) {
                twos = found;
                before_untold = before_first_untold;
                starts = (starts & ~turned) | turned_starts;
                pending = 0;
            }
        }
        while (pending != 0) {
            const std::uint64_t start = pending & (0 - pending);
            if ((untold[word] & start) != 0) {
                before_untold = start - 1;
                break;
            }
            twos |= start;
            // The places above the limit from two on, as far as they run: adding the
            // bit of the first carries through them.
            const std::uint64_t run = above & ~(above + (start << 2));
            const std::uint64_t other_parity =
                (start & even_places) != 0 ? ~even_places : even_places;
            starts = (starts & ~run) | (run & other_parity);
            pending = starts & longer & ~((start << 1) - 1);
        }
        const std::uint64_t ones = starts & ~twos & before_untold;
        const std::uint64_t read = (ones << 1) | (twos << 1) | (twos << 2);
        const std::uint64_t zeros = ~above & from_p & ~read & before_untold;
        const auto zeros_made = static_cast<std::uint64_t>(__builtin_popcountll(zeros));
        const auto ones_made = static_cast<std::uint64_t>(__builtin_popcountll(ones));
        const auto twos_made = static_cast<std::uint64_t>(__builtin_popcountll(twos));
        counted.short_draws += zeros_made + (ones_made << bits);
        if (window == 3) counted.short_draws += twos_made << (2 * bits);
        taken += static_cast<std::uint32_t>(zeros_made + ones_made + twos_made);
        if (before_untold == all_places) {
            // A draw from one of the word's last places reads the first of the next.
            p = 64 * (word + 1) +
                static_cast<std::size_t>((ones >> 63) + ((twos >> 62) & 1u) + ((twos >> 63) << 1));
            continue;
        }
        p = 64 * word + static_cast<std::size_t>(__builtin_popcountll(before_untold));
        if (taken == wanted) break;
        if (!draw_in_block<window>(walk.u, p, walk.limit, counted)) {
            going_on = false;
            break;
        }
        ++taken;
    }
    at = {p, taken, counted};
    return going_on;
}

// Draws read off the draw masks: whole words at a time while the rest of a word or more
// is wanted (by_words), then the rest from the masks of the current word, kept in a
// register: a run of zero draws is a run of clear bits of at_least_1, counted at once up
// to the next set bit, where a draw of 1 or 2 starts (or one the masks leave untold, made
// one double at a time); the bits of the places it reads are cleared, so that the next
// run's end is a count of trailing zeros away.
inline void walk_masks(const DrawMasks& masks, const BlockWalk& walk, std::uint32_t wanted,
                       WalkPosition& at, WordWalk<DrawMasks> by_words) {
    constexpr unsigned bits = tally_bits<3>;
    if (wanted >= 64 - at.place % 64 && !by_words(walk, masks, wanted, at)) {
        return;  // a draw is left to the one-draw-at-a-time method
    }
    std::size_t p = at.place;
    Tally counted = at.tally;
    std::uint32_t taken = at.taken;
    while (taken < wanted) {
        const std::size_t word = p / 64;
        const unsigned from = p % 64;
        const std::uint64_t two = masks.at_least_2[word];
        const std::uint64_t untold = masks.untold[word];
        std::uint64_t later = masks.at_least_1[word] & (~std::uint64_t{0} << from);
        unsigned place = from;
        bool untold_next = false;
        for (;;) {
            const std::uint32_t left = wanted - taken;
            const unsigned q = later != 0 ? static_cast<unsigned>(__builtin_ctzll(later)) : 64u;
            const unsigned zeros = q - place;
            if (zeros >= left) {  // the draws wanted end among the zero draws
                counted.short_draws += left;
                taken = wanted;
                place += left;
                break;
            }
            counted.short_draws += zeros;
            taken += zeros;
            place = q;
            if (q == 64) break;
            if (((untold >> q) & 1u) != 0) {
                untold_next = true;
                break;
            }
            const auto k = 1u + static_cast<unsigned>((two >> q) & 1u);
            counted.short_draws += std::uint64_t{1} << (k * bits);
            ++taken;
            place = q + k + 1;
            if (place >= 64) break;
            later &= ~std::uint64_t{0} << place;
        }
        p = 64 * word + place;
        if (untold_next) {
            if (taken == wanted) break;
            if (!draw_in_block<3>(walk.u, p, walk.limit, counted)) break;
            ++taken;
        }
    }
    at = {p, taken, counted};
}

// Runs of zero draws and the draw that ends each, one run at a time, until `wanted` draws
// are taken or a draw is left to the one-draw-at-a-time method. The mask word at hand
// stays in a register with the bits before the place cleared, and a draw of 1 clears its
// two bits there: the next run's end is then a count of trailing zeros away, where a load
// and a shift by the place made every run wait.
inline void walk_zero_runs_one_by_one(const ZeroRunMask& masks, const BlockWalk& walk,
                                      std::uint32_t wanted, WalkPosition& at) {
    constexpr unsigned bits = tally_bits<2>;
    std::size_t p = at.place;
    std::uint32_t taken = at.taken;
    Tally counted = at.tally;
    const std::uint64_t* const nonzero = masks.nonzero;
    const double* const u = walk.u;
    const double limit = walk.limit;
    std::size_t word = p / 64;
    // The set bits from block - 1 on keep every place read below inside the block and
    // the last word never clear.
    std::uint64_t later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
    while (taken < wanted) {
        const std::uint32_t left = wanted - taken;
        if (later == 0) {  // zero draws to the end of the word
            const auto zeros = static_cast<std::uint32_t>(64 * (word + 1) - p);
            const std::uint32_t made = zeros < left ? zeros : left;
            counted.short_draws += made;
            taken += made;
            p += made;
            later = nonzero[++word];
            continue;
        }
        const std::size_t q = 64 * word + static_cast<std::size_t>(__builtin_ctzll(later));
        const auto zeros = static_cast<std::uint32_t>(q - p);
        if (zeros >= left) {
            counted.short_draws += left;
            p += left;
            taken = wanted;
            break;
        }
        counted.short_draws += zeros;
        taken += zeros + 1u;
        p = q;
        // u[p] lies above the limit.
        if (p + 1 < block && !((u[p] * u[p + 1]) > limit)) [[likely]] {
            counted.short_draws += std::uint64_t{1} << bits;
            p += 2;
            const std::uint64_t lowest = later & (0 - later);
            later &= ~(lowest | (lowest << 1));
            if (p % 64 < 2) [[unlikely]] {  // the draw ended in the next word
                word = p / 64;
                later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
            }
            continue;
        }
        if (!draw_in_block<2>(u, p, limit, counted)) {
            --taken;
            break;
        }
        word = p / 64;
        later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
    }
    at = {p, taken, counted};
}

// Most draws return 0 and read one double each: a run of them is a run of clear bits in
// the mask, and each run ends in a draw of 1 or more. Where a whole word of the mask is
// wanted and the mask of longer draws is made (`longer_ready`), its draws are counted a
// word at a time (by_words); the rest run by run.
inline void walk_zero_runs(const ZeroRunMask& masks, bool longer_ready, const BlockWalk& walk,
                           std::uint32_t wanted, WalkPosition& at,
                           WordWalk<ZeroRunMask> by_words) {
    if (!longer_ready || wanted < 64 - at.place % 64 || by_words(walk, masks, wanted, at)) {
        walk_zero_runs_one_by_one(masks, walk, wanted, at);
    }
}

}  // namespace kestrune::draw_lengths
