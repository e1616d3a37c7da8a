// The per-trajectory uniform stream: 32-bit MT19937 words, and doubles in [0, 1) built from
// two consecutive words.
#pragma once

#include <cstdint>

namespace kestrune {

// Two words make one double: the first is the low half, the second the high half of a
// 64-bit integer that is rounded once to double and scaled by 2^-64 (exact). The sum can
// round up to 2^64; that one case is mapped to the largest double below 1, so that
// ln(1 - U) stays finite for every uniform drawn.
inline double double_from_words(std::uint32_t low, std::uint32_t high) {
    const double s = static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
    const double r = s * 0x1p-64;
    return r >= 1.0 ? 0.9999999999999999 : r;
}

class UniformSource {
public:
    static constexpr unsigned state_size = 624;

    explicit UniformSource(std::uint32_t seed) {
        state_[0] = seed;
        for (unsigned i = 1; i < state_size; ++i) {
            const std::uint32_t s = state_[i - 1];
            state_[i] = 1812433253u * (s ^ (s >> 30)) + i;
        }
        index_ = state_size;
    }

    std::uint32_t next_u32() {
        if (index_ >= state_size) {
            regenerate();
        }
        std::uint32_t y = state_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    double next_double() {
        const std::uint32_t low = next_u32();
        const std::uint32_t high = next_u32();
        return double_from_words(low, high);
    }

private:
    static constexpr unsigned shift_size = 397;

    static std::uint32_t twist(std::uint32_t upper_from, std::uint32_t lower_from,
                               std::uint32_t mixed) {
        const std::uint32_t y = (upper_from & 0x80000000u) | (lower_from & 0x7fffffffu);
        return mixed ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }

    // The whole block at once, in three loops without wrap-around index arithmetic.
    void regenerate() {
        unsigned i = 0;
        for (; i < state_size - shift_size; ++i) {
            state_[i] = twist(state_[i], state_[i + 1], state_[i + shift_size]);
        }
        for (; i < state_size - 1; ++i) {
            state_[i] = twist(state_[i], state_[i + 1], state_[i + shift_size - state_size]);
        }
        state_[state_size - 1] = twist(state_[state_size - 1], state_[0], state_[shift_size - 1]);
        index_ = 0;
    }

    std::uint32_t state_[state_size];
    unsigned index_;
};

}  // namespace kestrune
