// Philox4x64-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as easy as 1, 2,
// 3", SC 2011): a keyed bijection of a 256-bit counter. kestrune uses it to turn a seed and
// a trajectory number into the starting state of that trajectory's stream, so that every
// pair (seed, trajectory) has a state of its own that no other pair is near.
#pragma once

#include <array>
#include <cstdint>

namespace kestrune::philox {

using Counter = std::array<std::uint64_t, 4>;
using Key = std::array<std::uint64_t, 2>;

// Ten rounds, as NumPy's Philox computes them: numpy.random.Philox(counter=c - 1, key=k)
// returns philox4x64_10(c, k) as its first four words.
inline Counter philox4x64_10(Counter x, Key key) {
    constexpr std::uint64_t multiplier_0 = 0xD2E7470EE14C6C93u;
    constexpr std::uint64_t multiplier_1 = 0xCA5A826395121157u;
    constexpr std::uint64_t weyl_0 = 0x9E3779B97F4A7C15u;
    constexpr std::uint64_t weyl_1 = 0xBB67AE8584CAA73Bu;
    for (int round = 0; round < 10; ++round) {
        const unsigned __int128 product_0 = static_cast<unsigned __int128>(multiplier_0) * x[0];
        const unsigned __int128 product_1 = static_cast<unsigned __int128>(multiplier_1) * x[2];
        const auto high_0 = static_cast<std::uint64_t>(product_0 >> 64);
        const auto high_1 = static_cast<std::uint64_t>(product_1 >> 64);
        x = {high_1 ^ x[1] ^ key[0], static_cast<std::uint64_t>(product_1),
             high_0 ^ x[3] ^ key[1], static_cast<std::uint64_t>(product_0)};
        key[0] += weyl_0;
        key[1] += weyl_1;
    }
    return x;
}

}  // namespace kestrune::philox
