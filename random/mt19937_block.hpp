// One MT19937 block at a time: all 624 words twisted, tempered and paired into doubles in
// straight loops that the compiler vectorises. random/kernels.cpp compiles the block step
// for each instruction set (AVX-512 converts the word pairs to doubles with its own
// instruction), and the process runs the one its processor has. Every form computes the
// same integers and the same correctly rounded doubles, so they give the same bits.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written
// (the build forbids FMA contraction and reassociation).
#pragma once

#include <cstdint>
#include <cstring>

namespace kestrune::mt19937 {

inline constexpr unsigned block_size = 624;
inline constexpr unsigned shift_size = 397;

// Two words make one double: the first is the low half, the second the high half of a
// 64-bit integer that is rounded once to double and scaled by 2^-64 (exact). The sum can
// round up to 2^64; that one case is mapped to the largest double below 1, so that
// ln(1 - U) stays finite for every uniform drawn.
inline double double_from_words(std::uint32_t low, std::uint32_t high) {
    const double s = static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
    const double r = s * 0x1p-64;
    return r >= 1.0 ? 0.9999999999999999 : r;
}

inline void seed_state(std::uint32_t seed, std::uint32_t* state) {
    state[0] = seed;
    for (unsigned i = 1; i < block_size; ++i) {
        const std::uint32_t s = state[i - 1];
        state[i] = 1812433253u * (s ^ (s >> 30)) + i;
    }
}

// seed_state for several seeds at once. Each state is a chain of 623 dependent
// multiplies, which the processor cannot overlap within one state; the chains of
// independent states, interleaved, overlap.
template <unsigned n>
void seed_states(const std::uint32_t (&seeds)[n], std::uint32_t* const (&states)[n]) {
    std::uint32_t s[n];
    for (unsigned j = 0; j < n; ++j) states[j][0] = s[j] = seeds[j];
    for (unsigned i = 1; i < block_size; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            s[j] = 1812433253u * (s[j] ^ (s[j] >> 30)) + i;
            states[j][i] = s[j];
        }
    }
}

namespace detail {

[[gnu::always_inline]] inline std::uint32_t twist(std::uint32_t upper_from,
                                                   std::uint32_t lower_from,
                                                   std::uint32_t mixed) {
    const std::uint32_t y = (upper_from & 0x80000000u) | (lower_from & 0x7fffffffu);
    return mixed ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
}

[[gnu::always_inline]] inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// The three twist loops have no wrap-around index arithmetic. The first reads words 397
// and up, which it has not replaced yet; the second reads words replaced 227 places
// earlier, a distance wider than any vector. Both vectorise.
[[gnu::always_inline]] inline void twist_and_temper(std::uint32_t* __restrict state,
                                                    std::uint32_t* __restrict words) {
    constexpr unsigned n = block_size;
    constexpr unsigned m = shift_size;
    for (unsigned i = 0; i < n - m; ++i) {
        state[i] = twist(state[i], state[i + 1], state[i + m]);
    }
    for (unsigned i = n - m; i < n - 1; ++i) {
        state[i] = twist(state[i], state[i + 1], state[i + m - n]);
    }
    state[n - 1] = twist(state[n - 1], state[0], state[m - 1]);
    for (unsigned i = 0; i < n; ++i) words[i] = temper(state[i]);
}

// doubles[j] = double_from_words(words[2j], words[2j + 1]) for a whole block, written so
// that it vectorises: 2^84 + high * 2^32 and 2^52 + low are doubles made by setting their
// exponent bits. Taking 2^84 + 2^52 from the first leaves (high - 2^20) * 2^32, exactly,
// and adding the second then rounds the pair's integer, high * 2^32 + low, once, as there.
[[gnu::always_inline]] inline void pair_doubles(const std::uint32_t* __restrict words,
                                                double* __restrict doubles) {
    for (unsigned j = 0; j < block_size / 2; ++j) {
        std::uint64_t pair;  // words 2j (low half) and 2j + 1 (high half)
        std::memcpy(&pair, words + 2 * j, sizeof pair);
        const std::uint64_t high_bits = 0x4530000000000000u | (pair >> 32);
        const std::uint64_t low_bits = 0x4330000000000000u | (pair & 0xffffffffu);
        double high;
        double low;
        std::memcpy(&high, &high_bits, sizeof high);
        std::memcpy(&low, &low_bits, sizeof low);
        const double s = (high - 0x1.00000001p84) + low;  // 0x1.00000001p84 = 2^84 + 2^52
        const double r = s * 0x1p-64;
        doubles[j] = r >= 1.0 ? 0.9999999999999999 : r;
    }
}

// pair_doubles where AVX-512DQ converts 64-bit integers to double: one instruction
// rounds the pair's integer once, to the double the sum there rounds to, in place of the
// two conversions, the product and the sum.
[[gnu::always_inline]] inline void pair_doubles_converted(const std::uint32_t* __restrict words,
                                                          double* __restrict doubles) {
    for (unsigned j = 0; j < block_size / 2; ++j) {
        std::uint64_t pair;
        std::memcpy(&pair, words + 2 * j, sizeof pair);
        const double r = static_cast<double>(pair) * 0x1p-64;
        doubles[j] = r >= 1.0 ? 0.9999999999999999 : r;
    }
}

}  // namespace detail

}  // namespace kestrune::mt19937
