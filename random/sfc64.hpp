// The random stream of one trajectory of `simulate`: Chris Doty-Humphrey's Small Fast Chaotic
// generator with 64-bit words (SFC64), as NumPy ships it. Its 64-bit counter gives every
// stream a period of at least 2^64 words, and distinct starting states do not run into each
// other within that many.
//
// A stream starts from a state that Philox4x64-10 makes of (seed, trajectory): one keyed
// bijection of the trajectory number, so that trajectory i of a call depends on the seed and
// on i alone, on any number of threads and for any number of trajectories, and the streams
// of neighbouring seeds are unrelated.
#pragma once

#include <cstdint>

#include "random/philox.hpp"

namespace kestrune {

class Sfc64 {
public:
    // NumPy's seeding of SFC64 from three words: the counter starts at 1, and the first 12
    // outputs are discarded.
    Sfc64(std::uint64_t a, std::uint64_t b, std::uint64_t c) : a_(a), b_(b), c_(c), counter_(1) {
        for (int i = 0; i < 12; ++i) (void)next_u64();
    }

    std::uint64_t next_u64() {
        const std::uint64_t out = a_ + b_ + counter_++;
        a_ = b_ ^ (b_ >> 11);
        b_ = c_ + (c_ << 3);
        c_ = ((c_ << 24) | (c_ >> 40)) + out;
        return out;
    }

    // [0, 1): the 53 high bits of a word, scaled; NumPy's next_double.
    double next_double() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

private:
    std::uint64_t a_;
    std::uint64_t b_;
    std::uint64_t c_;
    std::uint64_t counter_;
};

// The stream of trajectory `trajectory` of a call with `seed`: Sfc64 seeded with the first
// three words of Philox4x64-10 at counter (trajectory, 0, 0, 0) under key (seed, 0).
inline Sfc64 trajectory_stream(std::uint64_t seed, std::uint64_t trajectory) {
    const philox::Counter words = philox::philox4x64_10({trajectory, 0, 0, 0}, {seed, 0});
    return Sfc64(words[0], words[1], words[2]);
}

}  // namespace kestrune
