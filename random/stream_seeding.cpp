/*
 * Picks a seeding routine by batch size, one seed alone, four together, or sixteen through the
 * kernels best_kernels() selects, each writing straight into the rows of `out`.
 */
#include "random/stream_seeding.hpp"

#include <stdexcept>

#include "random/kernels.hpp"

namespace kestrune {

void seed_streams(const std::uint32_t* seeds, unsigned count, SeededStreams& out) {
    switch (count) {
        case 1: mt19937::seed_state(seeds[0], out.states[0]); return;
        case 4: {
            const std::uint32_t four[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
            // Pointers to the rows themselves, so nothing is copied back; rows 4 to 15 keep their
            // old contents.
            std::uint32_t* const made[4] = {out.states[0], out.states[1], out.states[2],
                                            out.states[3]};
            mt19937::seed_states(four, made);
            return;
        }
        case SeededStreams::most: {
            std::uint32_t sixteen[SeededStreams::most];
            std::uint32_t* made[SeededStreams::most];
            for (unsigned j = 0; j < SeededStreams::most; ++j) {
                sixteen[j] = seeds[j];
                made[j] = out.states[j];
            }
            best_kernels().seed_16_states(sixteen, made);
            return;
        }
        // Any other count, 0 included, throws before `out` is touched: 7 streams take calls of 4,
        // 1, 1 and 1.
        default: throw std::invalid_argument("streams are seeded 1, 4 or 16 at a time");
    }
}

}  // namespace kestrune
