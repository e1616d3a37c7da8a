// Where a move of j stages from stage i lands, and how many individuals arrive there.
#pragma once

#include <cstdint>

namespace kestrune {

struct StageMove {
    std::uint32_t dest;      // (j + i) mod shape
    std::uint32_t passes;    // (j + i) div shape: how often the move passes the last stage
};

// s = j + i in 32-bit arithmetic. Most moves pass the last stage at most once, where a
// compare replaces the division.
inline StageMove stage_move(std::uint32_t s, std::uint32_t shape) {
    if (s < shape) return {s, 0u};
    if (s - shape < shape) return {s - shape, 1u};
    return {s % shape, s / shape};
}

// amount * 2^passes mod 2^32: every pass doubles the individuals moved. From 32 passes on
// nothing arrives (a shift by 32 or more would be undefined).
inline std::uint32_t arrivals(std::uint32_t amount, std::uint32_t passes) {
    return passes < 32u ? amount << passes : 0u;
}

}  // namespace kestrune
