// Tables of the product method's draws at every place of a block of doubles, made in one
// vectorised pass (random/kernels.hpp), so that a run of draws becomes a walk over a table
// (random/bulk_walks.hpp); here, their layout and what the walks share.
//
// A product-method draw from place p returns k when the running products
// u[p], u[p] u[p+1], ... stay above the limit e^-mean k times; it reads k + 1 doubles.
// The products never grow, so among the first `window` of them exactly min(k, window)
// lie above the limit: that count, made for every place at once, is the draw itself
// wherever it is below `window`. A count of `window` (a longer draw, or a place too near
// the end of the block to tell) leaves that draw to the one-double-at-a-time method.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
// The products are formed left to right from u[p] exactly as the draw forms them, so the
// comparisons, and with them every draw, are the same bits as one draw at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "random/mt19937_block.hpp"

namespace kestrune::draw_lengths {

inline constexpr unsigned block = mt19937::block_size / 2;  // doubles per block
inline constexpr unsigned places = 320;                     // block, rounded up to 64

// For the walk: where the draw from place p ends, p + k + 1; a draw the table does not
// give (a count of `window`) leads back to its own place. The walk takes k from it for
// its tally: a table of what each draw adds to the tally would cost the fill more than it
// saves the walk, whose steps wait on the next place alone.
//
// The walk's steps are dependent loads, one a draw; the second table, made with AVX-512
// for windows below 8, takes two draws a step: where the draws from p and from next[p]
// are both told, next_2[p] is where the second one ends, and otherwise it is p. With
// AVX2, and for a window of 8, the second draw costs more than it saves.
struct WalkTable {
    alignas(64) std::int32_t next[places];    // p + k + 1
    alignas(64) std::int32_t next_2[places];  // next[next[p]]
};

// For runs of zero draws: bit p of `nonzero` is set where the draw from place p does not
// return 0 (u[p] above the limit), and bit p of `longer` where it returns more than 1
// (u[p] u[p + 1] above the limit too); both are set at every place from block - 1 on,
// where a draw of 1 could not be told from a longer one, so that a run of zero draws
// ends at a set bit. `longer` is made only where whole words of draws will be wanted.
struct ZeroRunMask {
    std::uint64_t nonzero[places / 64];
    std::uint64_t longer[places / 64];
};

// For draws that mostly return 0, 1 or 2: bit p of at_least_1 (at_least_2) is set where
// the draw from place p returns 1 (2) or more, and bit p of `untold` where it returns 3
// or more, or lies too near the end of the block to tell (from block - 2 on, as the
// padding, where the other masks are set too): such a draw is made one double at a time.
// Elsewhere the draw from p returns the number of the first two masks that have bit p
// set, and the next one starts that many places plus one further on, so that a walk over
// the draws stays in registers.
struct DrawMasks {
    std::uint64_t at_least_1[places / 64];
    std::uint64_t at_least_2[places / 64];
    std::uint64_t untold[places / 64];
};

// ceil(64 / window): the bits of each count of a tally (see Tally). A draw of `window`,
// which the table leaves to the one-double-at-a-time method, would shift its count out of
// the tally, so its increment is 0.
template <unsigned window>
constexpr unsigned tally_bits = (64u + window - 1u) / window;

// Counts of the values below the table's window, and of the window's next as many: the
// count of k sits in tally_bits bits from bit (k mod window) * tally_bits on, the last one
// of each word in what is left of its 64 bits.
struct Tally {
    std::uint64_t short_draws;
    std::uint64_t long_draws;
};

// The block a walk reads and the limit of its draws.
struct BlockWalk {
    const double* u;  // the block's doubles
    double limit;     // e^-mean
};

// How far a walk over a block has come: the place of its next draw, the draws it has
// taken, and their tally.
struct WalkPosition {
    std::size_t place;
    std::uint32_t taken;
    Tally tally;
};

// A walk by whole words of the masks of one kind (random/bulk_walks.hpp), as
// random/kernels.cpp compiles it: it goes on from `at` while the rest of a word or more is
// wanted, and returns false where a draw is left to the one-draw-at-a-time method.
template <typename Masks>
using WordWalk = bool (*)(const BlockWalk& walk, const Masks& masks, std::uint32_t wanted,
                          WalkPosition& at);

// block is a multiple of 8: the vector loops cover every double; the last place and the
// padding stop every run.
inline void mark_block_end(std::uint64_t* mask) {
    for (unsigned p = block - 1; p < places; ++p) mask[p / 64] |= std::uint64_t{1} << (p % 64);
}

// Set in the other masks too, so that no run of zero draws or of draws of 1 reaches past
// the block: every walk stops there.
inline void mark_untold_block_end(DrawMasks& out) {
    for (unsigned p = block - 2; p < places; ++p) {
        const std::uint64_t bit = std::uint64_t{1} << (p % 64);
        out.at_least_1[p / 64] |= bit;
        out.at_least_2[p / 64] |= bit;
        out.untold[p / 64] |= bit;
    }
}

}  // namespace kestrune::draw_lengths
