// The starting states of the MT19937 streams of several trajectories, seeded together: each
// state is a chain of 623 dependent multiplies, which the processor cannot overlap within
// one state, but the chains of independent states, interleaved, overlap.
#pragma once

#include <cstdint>

#include "random/mt19937_block.hpp"

namespace kestrune {

// The states of up to `most` streams. 40 KB: a worker keeps one on the heap, for every
// group of trajectories it runs, rather than on its stack, which may be small.
struct SeededStreams {
    static constexpr unsigned most = 16;
    std::uint32_t states[most][mt19937::block_size];
};

// Seeds the states of `count` streams (1, 4 or 16) from seeds[0], ..., seeds[count - 1]:
// out.states[j] becomes the state mt19937::seed_state makes of seeds[j], which
// UniformSource(const std::uint32_t*) takes.
void seed_streams(const std::uint32_t* seeds, unsigned count, SeededStreams& out);

}  // namespace kestrune
