// The kernels of the random variates, compiled once for each instruction set
// (random/isa.hpp) in random/kernels.cpp, and the record of one set's entry points. The
// process runs the record of the largest set its processor has, chosen once; the tests
// may take any record the processor can run. Every record gives the same bits.
#pragma once

#include <cstdint>

#include "random/draw_lengths.hpp"
#include "random/isa.hpp"

namespace kestrune {

struct RejectionConstants;
class StandardNormal;
class UniformSource;

struct Kernels {
    Isa isa;

    // The MT19937 block step: twists `state` to its next block, writes the block's 624
    // outputs to `words` and the doubles of its 312 word pairs to `doubles`.
    void (*next_block)(std::uint32_t* state, std::uint32_t* words, double* doubles);
    // Its conversion of the word pairs alone.
    void (*pair_doubles)(const std::uint32_t* words, double* doubles);
    // mt19937::seed_state for 16 seeds at once.
    void (*seed_16_states)(const std::uint32_t (&seeds)[16], std::uint32_t* const (&states)[16]);

    // The product method's tables of a block of doubles, made with limit e^-mean; null
    // where the set has no vectors for them, and the draws are then made one at a time.
    void (*fill_walk_4)(const double* u, double limit, draw_lengths::WalkTable& out);
    void (*fill_walk_6)(const double* u, double limit, draw_lengths::WalkTable& out);
    void (*fill_walk_8)(const double* u, double limit, draw_lengths::WalkTable& out);
    // Whether the walk tables above hold the two-draw table next_2 (windows below 8).
    bool walk_pairs;
    // The zero-run masks: `nonzero` alone, or `longer` too.
    void (*fill_zero_runs)(const double* u, double limit, draw_lengths::ZeroRunMask& out);
    void (*fill_zero_runs_and_longer)(const double* u, double limit,
                                      draw_lengths::ZeroRunMask& out);
    void (*fill_draw_masks)(const double* u, double limit, draw_lengths::DrawMasks& out);
    // The walks by whole words of the masks (draw_lengths::walk_by_words).
    draw_lengths::WordWalk<draw_lengths::ZeroRunMask> walk_zero_run_words;
    draw_lengths::WordWalk<draw_lengths::DrawMasks> walk_draw_mask_words;

    // One draw of the rejection method (random/rejection_method.hpp).
    std::uint32_t (*draw_rejection)(const RejectionConstants& constants, StandardNormal& normal,
                                    UniformSource& source);
};

// The record of `isa`, which the processor must run (isa_runs_here).
const Kernels& kernels_for(Isa isa);

// The record of the largest set this processor has.
inline const Kernels& best_kernels() {
    static const Kernels& best = kernels_for(detected_isa());
    return best;
}

}  // namespace kestrune
