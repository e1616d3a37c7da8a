// Where a move of j stages from stage i lands, and how many individuals arrive there.
#pragma once

#include <cstdint>

namespace kestrune {

struct StageMove {
    std::uint32_t dest;      // (j + i) mod shape
    std::uint32_t passes;    // (j + i) div shape: how often the move passes the last stage
};

// s = j + i, in 64 bits so that it never wraps. Most moves pass the last stage at most
// once, where a compare replaces the division. A count of passes beyond 32 bits (only
// for shape 1 and jumps near 2^32) is held as 4294967295: any count from 32 on means the
// same, more individuals than the counts hold.
inline StageMove stage_move(std::uint64_t s, std::uint32_t shape) {
    if (s < shape) return {static_cast<std::uint32_t>(s), 0u};
    if (s - shape < shape) return {static_cast<std::uint32_t>(s - shape), 1u};
    const std::uint64_t passes = s / shape;
    return {static_cast<std::uint32_t>(s % shape),
            passes < 0xffffffffu ? static_cast<std::uint32_t>(passes) : 0xffffffffu};
}

// amount * 2^passes, in 64 bits: every pass doubles the individuals moved. From 32 passes
// on, a single individual would already become more than the 32-bit counts hold; the
// shift stops at 32 (a wider one would be undefined), which still exceeds that limit for
// any amount, so that the step's total reports it.
inline std::uint64_t arrivals(std::uint32_t amount, std::uint32_t passes) {
    return static_cast<std::uint64_t>(amount) << (passes < 32u ? passes : 32u);
}

}  // namespace kestrune
