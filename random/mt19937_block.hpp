// One MT19937 block at a time: all 624 words twisted, tempered and paired into doubles in
// straight loops that the compiler vectorises. Where the processor has AVX2, or AVX-512
// with its 256-bit forms, the same loops run compiled for it (AVX-512 converts the word
// pairs to doubles with its own instruction); the choice is made once, at run time, so
// that the build itself stays generic x86-64. Every path computes the same integers and
// the same correctly rounded doubles, so they give the same bits.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written
// (the build forbids FMA contraction and reassociation).
#pragma once

#include <cstdint>
#include <cstring>

#include <immintrin.h>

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
// multiplies, which the processor cannot overlap within one state (about 1.5 us); the
// chains of independent states, interleaved, overlap.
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

// seed_states for 16 seeds with AVX2: the chains run in two vectors of eight, and every
// eight steps an 8 x 8 tile of each is transposed into eight states. Measured: about
// half the time of the scalar chains, which are bound by their multiplies and stores.
[[gnu::target("avx2")]] inline void seed_16_states_avx2(const std::uint32_t (&seeds)[16],
                                                       std::uint32_t* const (&states)[16]) {
    static_assert(block_size % 8 == 0, "whole tiles");
    const __m256i multiplier = _mm256_set1_epi32(1812433253);
    __m256i s[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(seeds)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(seeds + 8))};
    for (unsigned i0 = 0; i0 < block_size; i0 += 8) {
        __m256i rows[2][8];  // rows[v][r]: word i0 + r of states 8v to 8v + 7
        for (unsigned r = 0; r < 8; ++r) {
            const unsigned i = i0 + r;
            if (i != 0) {
                const __m256i step = _mm256_set1_epi32(static_cast<int>(i));
                for (unsigned v = 0; v < 2; ++v) {
                    const __m256i mixed = _mm256_xor_si256(s[v], _mm256_srli_epi32(s[v], 30));
                    s[v] = _mm256_add_epi32(_mm256_mullo_epi32(multiplier, mixed), step);
                }
            }
            rows[0][r] = s[0];
            rows[1][r] = s[1];
        }
        for (unsigned v = 0; v < 2; ++v) {
            const __m256i* const r = rows[v];
            const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
            const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
            const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
            const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
            const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
            const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
            const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
            const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
            // q[c] holds column c in its lower 128 bits and column c + 4 in its upper.
            const __m256i q[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                                  _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
            const __m256i h[4] = {_mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                                  _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
            for (unsigned c = 0; c < 4; ++c) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[8 * v + c] + i0),
                                    _mm256_permute2x128_si256(q[c], h[c], 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[8 * v + c + 4] + i0),
                                    _mm256_permute2x128_si256(q[c], h[c], 0x31));
            }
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

[[gnu::always_inline]] inline void next_block_body(std::uint32_t* state, std::uint32_t* words,
                                                   double* doubles) {
    twist_and_temper(state, words);
    pair_doubles(words, doubles);
}

}  // namespace detail

// Twists `state` to its next block, writes the block's 624 outputs to `words` and the
// doubles of its 312 word pairs to `doubles`.
[[gnu::noinline]] inline void next_block_portable(std::uint32_t* state, std::uint32_t* words,
                                                  double* doubles) {
    detail::next_block_body(state, words, doubles);
}

[[gnu::noinline, gnu::target("avx2")]] inline void next_block_avx2(std::uint32_t* state,
                                                                   std::uint32_t* words,
                                                                   double* doubles) {
    detail::next_block_body(state, words, doubles);
}

// Measured: AVX-512's three-input logic and shifts make the twist and the tempering about
// a quarter faster than AVX2 does, at the same 256-bit vector width, which keeps the
// processor's clock where wider vectors might lower it; its conversion of 64-bit integers
// takes a sixth off the whole block step again (AMD EPYC: 0.84 of the time, the two
// forms timed in turn), most of which is now the twist and the tempering.
[[gnu::noinline, gnu::target("avx2,avx512f,avx512vl,avx512dq")]] inline void next_block_avx512(
    std::uint32_t* state, std::uint32_t* words, double* doubles) {
    detail::twist_and_temper(state, words);
    detail::pair_doubles_converted(words, doubles);
}

// The instructions the block step runs on.
enum class BlockIsa : unsigned char { portable, avx2, avx512 };

inline BlockIsa detect_block_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
        __builtin_cpu_supports("avx512dq") != 0) {
        return BlockIsa::avx512;
    }
    if (__builtin_cpu_supports("avx2") != 0) return BlockIsa::avx2;
    return BlockIsa::portable;
}

inline BlockIsa best_block_isa() {
    static const BlockIsa best = detect_block_isa();
    return best;
}

inline bool block_isa_available(BlockIsa isa) {
    return static_cast<unsigned>(isa) <= static_cast<unsigned>(best_block_isa());
}

// The states of 16 seeds, as seed_state makes each: with AVX2 where the processor has it.
inline void seed_16_states(const std::uint32_t (&seeds)[16], std::uint32_t* const (&states)[16]) {
    if (best_block_isa() != BlockIsa::portable) {
        seed_16_states_avx2(seeds, states);
    } else {
        seed_states(seeds, states);
    }
}

// The block step on the given instructions, which the processor must have.
inline void next_block_on(BlockIsa isa, std::uint32_t* state, std::uint32_t* words,
                          double* doubles) {
    switch (isa) {
        case BlockIsa::avx512: next_block_avx512(state, words, doubles); return;
        case BlockIsa::avx2: next_block_avx2(state, words, doubles); return;
        case BlockIsa::portable: break;
    }
    next_block_portable(state, words, doubles);
}

inline void next_block(std::uint32_t* state, std::uint32_t* words, double* doubles) {
    next_block_on(best_block_isa(), state, words, doubles);
}

}  // namespace kestrune::mt19937
