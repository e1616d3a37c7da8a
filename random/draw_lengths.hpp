// Tables of the product method's draws at every place of a block of doubles, made in one
// vectorised pass, so that a run of draws becomes a walk over a table.
//
// A product-method draw from place p returns k when the running products
// u[p], u[p] u[p+1], ... stay above the limit e^-mean k times; it reads k + 1 doubles.
// The products never grow, so among the first `window` of them exactly min(k, window)
// lie above the limit: that count, made for every place at once, is the draw itself
// wherever it is below `window`. A count of `window` (a longer draw, or a place too near
// the end of the block to tell) leaves that draw to the one-double-at-a-time method.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
// The products are formed left to right from u[p] exactly as the draw forms them, so the
// comparisons, and with them every draw, are the same bits as one draw at a time.
//
// The tables are made with AVX2 or AVX-512 instructions; each function is compiled for
// its instruction set alone and chosen at run time, so that the build stays generic.
#pragma once

#include <cstdint>

#include <immintrin.h>

#include "random/mt19937_block.hpp"

namespace kestrune::draw_lengths {

inline constexpr unsigned block = mt19937::block_size / 2;  // doubles per block
inline constexpr unsigned places = 320;                     // block, rounded up to 64

// The instructions the tables are made with; none: there are no tables. The walk that
// counts whole words of the masks also uses POPCNT, BMI1 and BMI2, which every processor
// with AVX2 has; a processor that reports AVX2 without them (an emulator, say) gets no
// tables.
enum class Isa : unsigned char { none, avx2, avx512 };

inline Isa detect_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt") == 0 || __builtin_cpu_supports("bmi") == 0 ||
        __builtin_cpu_supports("bmi2") == 0) {
        return Isa::none;
    }
    if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0) {
        return Isa::avx512;
    }
    if (__builtin_cpu_supports("avx2") != 0) return Isa::avx2;
    return Isa::none;
}

inline Isa best_isa() {
    static const Isa best = detect_isa();
    return best;
}

inline bool isa_available(Isa isa) {
    return static_cast<unsigned>(isa) <= static_cast<unsigned>(best_isa());
}

// For the walk: where the draw from place p ends, p + k + 1; a draw the table does not
// give (a count of `window`) leads back to its own place. The walk takes k from it for
// its tally: measured, a table of what each draw adds to the tally cost the fill a sixth
// of its time and saved the walk nothing, whose steps wait on the next place alone.
//
// The walk's steps are dependent loads, one a draw; the second table, made with AVX-512
// for windows below 8, takes two draws a step: where the draws from p and from next[p]
// are both told, next_2[p] is where the second one ends, and otherwise it is p.
// Measured: with AVX2 the second draw costs more than it saves, whether gathered or
// picked by permutations of eight 32-bit lanes (a whole call 10-15% slower); for a window
// of 8 two told draws in a row are too rare to pay for the table.
struct WalkTable {
    alignas(64) std::int32_t next[places];    // p + k + 1
    alignas(64) std::int32_t next_2[places];  // next[next[p]]
};

template <unsigned window>
constexpr unsigned tally_bits = (64u + window - 1u) / window;

// Whether tables made with these instructions have the two-draw pairs (windows below 8).
inline bool has_pairs(Isa isa) { return isa == Isa::avx512; }

// The places the vector loops do not reach: the last few whose draw the window tells,
// and the rest, whose draws are left to draw().
template <unsigned window>
void fill_walk_tail(const double* u, double limit, unsigned p, WalkTable& out) {
    constexpr unsigned known = block - window + 1;
    for (; p < known; ++p) {
        double product = u[p];
        unsigned k = product > limit ? 1u : 0u;
        for (unsigned j = 1; j < window; ++j) {
            product = product * u[p + j];
            k += product > limit ? 1u : 0u;
        }
        out.next[p] = static_cast<std::int32_t>(k < window ? p + k + 1 : p);
    }
    for (; p < places; ++p) out.next[p] = static_cast<std::int32_t>(p);
}

template <unsigned window>
[[gnu::target("avx2")]] void fill_walk_avx2(const double* u, double limit, WalkTable& out) {
    constexpr unsigned known = block - window + 1;  // places whose draw the window tells
    const __m256d above = _mm256_set1_pd(limit);
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i untold = _mm256_set1_epi64x(window);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    __m256i place = _mm256_setr_epi64x(0, 1, 2, 3);
    unsigned p = 0;
    for (; p + 4 <= known; p += 4) {
        __m256d product = _mm256_loadu_pd(u + p);
        // Each comparison gives -1 where the product lies above the limit.
        __m256i minus_k = _mm256_castpd_si256(_mm256_cmp_pd(product, above, _CMP_GT_OQ));
        for (unsigned j = 1; j < window; ++j) {
            product = _mm256_mul_pd(product, _mm256_loadu_pd(u + p + j));
            minus_k = _mm256_add_epi64(
                minus_k, _mm256_castpd_si256(_mm256_cmp_pd(product, above, _CMP_GT_OQ)));
        }
        const __m256i k = _mm256_sub_epi64(_mm256_setzero_si256(), minus_k);
        const __m256i jump =
            _mm256_andnot_si256(_mm256_cmpeq_epi64(k, untold), _mm256_add_epi64(k, one));
        const __m256i next = _mm256_permutevar8x32_epi32(_mm256_add_epi64(place, jump), low_halves);
        _mm_store_si128(reinterpret_cast<__m128i*>(out.next + p), _mm256_castsi256_si128(next));
        place = _mm256_add_epi64(place, _mm256_set1_epi64x(4));
    }
    fill_walk_tail<window>(u, limit, p, out);
}

// Where the draws after those from the eight places from p on end, as told by the ends
// of those eight and the eight after them: told where both draws are told, and leading
// back to its place otherwise. A told draw ends at most 8 places on.
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256i join_draws(
    __m256i place, unsigned p, __m256i end, __mmask8 told, __m256i end_after) {
    const __m256i index = _mm256_sub_epi32(end, _mm256_set1_epi32(static_cast<int>(p)));  // 0 to 15
    const __m256i then_end = _mm256_permutex2var_epi32(end, index, end_after);
    const __mmask8 both_told = told & _mm256_cmpneq_epi32_mask(then_end, end);
    return _mm256_mask_mov_epi32(place, both_told, then_end);
}

// The entries of the eight places from p on, given the ends of the eight after them;
// `at_end`: the block's last eight, whose doubles past the block are not loaded (the
// places that would need them, from `known` on, are not told). The products take the
// full 512-bit width; the counts and places, 32-bit as the table stores them, half of
// it, which a processor that splits 512-bit operations in two runs in one, and the
// conversions to the table's width go: measured, trajectories at λ = 1.2 to 3.2 take
// 0.94 to 0.97 of the time of 64-bit counts.
template <unsigned window, bool at_end>
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline void fill_eight(
    const double* u, unsigned p, double limit, __m256i& end_after, WalkTable& out) {
    constexpr unsigned known = block - window + 1;
    constexpr __mmask8 all_lanes = 0xff;
    const __m512d above = _mm512_set1_pd(limit);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i place = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(p)));
    __m512d products[window];  // products[j]: u[p] u[p + 1] ... u[p + j]
    products[0] = _mm512_loadu_pd(u + p);
#pragma GCC unroll 8
    for (unsigned j = 1; j < window; ++j) {
        // Lanes whose j-th double lies inside the block.
        const __mmask8 inside =
            at_end ? static_cast<__mmask8>((1u << (block - p - j)) - 1u) : all_lanes;
        products[j] = _mm512_mul_pd(products[j - 1], _mm512_maskz_loadu_pd(inside, u + p + j));
    }
    // The count makes about half the comparisons of one a product, which run one a cycle
    // into a mask register. The products never grow, so the odd ones tell k two at a
    // time, and one more comparison, of the even product just past the lane's last odd
    // one above the limit, gives the last step. Measured: the fill alone takes 0.91,
    // 0.89 and 0.79 of the time for windows of 4, 6 and 8; trajectories at λ = 3 to 3.4
    // (a window of 8) 0.965 to 0.98, at λ = 1.2 and 2 the same time as one comparison a
    // product.
    const __m256i two = _mm256_set1_epi32(2);
    __m256i k = _mm256_setzero_si256();
    __m512d even = products[0];  // products[2i], i the odd products above the limit so far
    __mmask8 above_odd = 0;
#pragma GCC unroll 8
    for (unsigned j = 1; j < window; j += 2) {
        above_odd = _mm512_cmp_pd_mask(products[j], above, _CMP_GT_OQ);
        k = _mm256_mask_add_epi32(k, above_odd, k, two);
        if (j + 1 < window) even = _mm512_mask_blend_pd(above_odd, even, products[j + 1]);
    }
    __mmask8 above_even = _mm512_cmp_pd_mask(even, above, _CMP_GT_OQ);
    // Where every odd product lies above, k is the even window itself, and `even` the
    // product before the last one.
    if (window % 2 == 0) above_even = static_cast<__mmask8>(above_even & ~above_odd);
    k = _mm256_mask_add_epi32(k, above_even, k, one);
    __mmask8 told = _mm256_cmpneq_epi32_mask(k, _mm256_set1_epi32(window));
    if (at_end) told &= _mm256_cmplt_epu32_mask(place, _mm256_set1_epi32(known));
    const __m256i end = _mm256_mask_add_epi32(place, told, place, _mm256_add_epi32(k, one));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.next + p), end);
    if constexpr (window < 8) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.next_2 + p),
                           join_draws(place, p, end, told, end_after));
    }
    end_after = end;
}

// Eight places at a time, from the end of the block back to its start, so that the
// entries of the eight places after them are at hand for the two-draw tables: a told draw
// ends at most 8 places on (the widest window), so the second draw's entries lie among
// those 16 places, which one two-register permutation picks from.
template <unsigned window>
[[gnu::target("avx512f,avx512vl")]] void fill_walk_avx512(const double* u, double limit,
                                                          WalkTable& out) {
    static_assert(window <= 8 && block % 8 == 0 && places - block == 8, "a layout the loop fits");
    // The places from the block's end on lead back to themselves.
    for (unsigned p = block; p < places; ++p) out.next[p] = out.next_2[p] = static_cast<std::int32_t>(p);
    const __m256i block_end = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                               _mm256_set1_epi32(static_cast<int>(block)));
    __m256i end_after = block_end;
    fill_eight<window, true>(u, block - 8, limit, end_after, out);
    for (unsigned p = block - 16;; p -= 8) {
        fill_eight<window, false>(u, p, limit, end_after, out);
        if (p == 0) break;
    }
}

template <unsigned window>
void fill_walk(Isa isa, const double* u, double limit, WalkTable& out) {
    static_assert(window >= 2 && window <= 16, "a window the table is made for");
    if (isa == Isa::avx512) {
        fill_walk_avx512<window>(u, limit, out);
    } else {
        fill_walk_avx2<window>(u, limit, out);
    }
}

// For runs of zero draws: bit p of `nonzero` is set where the draw from place p does not
// return 0 (u[p] above the limit), and bit p of `longer` where it returns more than 1
// (u[p] u[p + 1] above the limit too); both are set at every place from block - 1 on,
// where a draw of 1 could not be told from a longer one, so that a run of zero draws
// ends at a set bit. `longer` is made only where whole words of draws will be wanted.
struct ZeroRunMask {
    std::uint64_t nonzero[places / 64];
    std::uint64_t longer[places / 64];
};

// block is a multiple of 8: the vector loops cover every double; the last place and the
// padding stop every run.
inline void mark_block_end(std::uint64_t* mask) {
    for (unsigned p = block - 1; p < places; ++p) mask[p / 64] |= std::uint64_t{1} << (p % 64);
}

// Each word of the masks is made in a register: or-ing every vector's bits into memory
// chains each one to the store before it, which measured a tenth of a short call. The
// last vector's second doubles would lie past the block; its last place is marked anyway.
template <bool longer_too>
[[gnu::target("avx2")]] inline void fill_zero_runs_avx2(const double* u, double limit,
                                                        ZeroRunMask& out) {
    const __m256d above = _mm256_set1_pd(limit);
    const __m256i inside_block = _mm256_setr_epi64x(-1, -1, -1, 0);
    for (unsigned w = 0; w < places / 64; ++w) {
        std::uint64_t nonzero = 0;
        std::uint64_t longer = 0;
        for (unsigned j = 0; j < 64 && 64 * w + j < block; j += 4) {
            const unsigned p = 64 * w + j;
            const __m256d first = _mm256_loadu_pd(u + p);
            const __m256d first_above = _mm256_cmp_pd(first, above, _CMP_GT_OQ);
            nonzero |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_pd(first_above))} << j;
            if constexpr (longer_too) {
                const __m256d second = p + 4 < block ? _mm256_loadu_pd(u + p + 1)
                                                     : _mm256_maskload_pd(u + p + 1, inside_block);
                const __m256d both_above = _mm256_and_pd(
                    first_above, _mm256_cmp_pd(_mm256_mul_pd(first, second), above, _CMP_GT_OQ));
                longer |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_pd(both_above))} << j;
            }
        }
        out.nonzero[w] = nonzero;
        if constexpr (longer_too) out.longer[w] = longer;
    }
    mark_block_end(out.nonzero);
    if constexpr (longer_too) mark_block_end(out.longer);
}

template <bool longer_too>
[[gnu::target("avx512f")]] inline void fill_zero_runs_avx512(const double* u, double limit,
                                                             ZeroRunMask& out) {
    const __m512d above = _mm512_set1_pd(limit);
    for (unsigned w = 0; w < places / 64; ++w) {
        std::uint64_t nonzero = 0;
        std::uint64_t longer = 0;
        for (unsigned j = 0; j < 64 && 64 * w + j < block; j += 8) {
            const unsigned p = 64 * w + j;
            const __m512d first = _mm512_loadu_pd(u + p);
            const __mmask8 first_above = _mm512_cmp_pd_mask(first, above, _CMP_GT_OQ);
            nonzero |= std::uint64_t{static_cast<unsigned>(first_above)} << j;
            if constexpr (longer_too) {
                const __m512d second = p + 8 < block ? _mm512_loadu_pd(u + p + 1)
                                                     : _mm512_maskz_loadu_pd(0x7f, u + p + 1);
                const __mmask8 both_above = _mm512_mask_cmp_pd_mask(
                    first_above, _mm512_mul_pd(first, second), above, _CMP_GT_OQ);
                longer |= std::uint64_t{static_cast<unsigned>(both_above)} << j;
            }
        }
        out.nonzero[w] = nonzero;
        if constexpr (longer_too) out.longer[w] = longer;
    }
    mark_block_end(out.nonzero);
    if constexpr (longer_too) mark_block_end(out.longer);
}

template <bool longer_too>
void fill_zero_runs(Isa isa, const double* u, double limit, ZeroRunMask& out) {
    if (isa == Isa::avx512) {
        fill_zero_runs_avx512<longer_too>(u, limit, out);
    } else {
        fill_zero_runs_avx2<longer_too>(u, limit, out);
    }
}

// For draws that mostly return 0, 1 or 2: bit p of at_least_1 (at_least_2) is set where
// the draw from place p returns 1 (2) or more, and bit p of `untold` where it returns 3
// or more, or lies too near the end of the block to tell (from block - 2 on, as the
// padding, where the other masks are set too): such a draw is made one double at a time.
// Elsewhere the draw from p returns the number of the first two masks that have bit p
// set, and the next one starts that many places plus one further on, so that a walk over
// the draws stays in registers.
struct DrawMasks {
    std::uint64_t at_least_1[places / 64];
    std::uint64_t at_least_2[places / 64];
    std::uint64_t untold[places / 64];
};

// Set in the other masks too, so that no run of zero draws or of draws of 1 reaches past
// the block: every walk stops there.
inline void mark_untold_block_end(DrawMasks& out) {
    for (unsigned p = block - 2; p < places; ++p) {
        const std::uint64_t bit = std::uint64_t{1} << (p % 64);
        out.at_least_1[p / 64] |= bit;
        out.at_least_2[p / 64] |= bit;
        out.untold[p / 64] |= bit;
    }
}

// The lanes whose product lies above the limit, as bits.
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned above_bits(__m256d product,
                                                                      __m256d above) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(product, above, _CMP_GT_OQ)));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline unsigned above_bits(__m512d product,
                                                                         __m512d above) {
    return static_cast<unsigned>(_mm512_cmp_pd_mask(product, above, _CMP_GT_OQ));
}

[[gnu::target("avx2")]] inline void fill_draw_masks_avx2(const double* u, double limit,
                                                         DrawMasks& out) {
    const __m256d above = _mm256_set1_pd(limit);
    // The last vector's second and third doubles run one and two places past the block.
    const __m256i inside_by_one = _mm256_setr_epi64x(-1, -1, -1, 0);
    const __m256i inside_by_two = _mm256_setr_epi64x(-1, -1, 0, 0);
    for (unsigned w = 0; w < places / 64; ++w) {
        std::uint64_t one = 0;
        std::uint64_t two = 0;
        std::uint64_t three = 0;
        for (unsigned j = 0; j < 64 && 64 * w + j < block; j += 4) {
            const unsigned p = 64 * w + j;
            const bool last = p + 4 == block;
            const __m256d first = _mm256_loadu_pd(u + p);
            const __m256d second = last ? _mm256_maskload_pd(u + p + 1, inside_by_one)
                                        : _mm256_loadu_pd(u + p + 1);
            const __m256d third = last ? _mm256_maskload_pd(u + p + 2, inside_by_two)
                                       : _mm256_loadu_pd(u + p + 2);
            const __m256d product_2 = _mm256_mul_pd(first, second);
            const __m256d product_3 = _mm256_mul_pd(product_2, third);
            one |= std::uint64_t{above_bits(first, above)} << j;
            two |= std::uint64_t{above_bits(product_2, above)} << j;
            three |= std::uint64_t{above_bits(product_3, above)} << j;
        }
        out.at_least_1[w] = one;
        out.at_least_2[w] = two;
        out.untold[w] = three;
    }
    mark_untold_block_end(out);
}

[[gnu::target("avx512f")]] inline void fill_draw_masks_avx512(const double* u, double limit,
                                                              DrawMasks& out) {
    const __m512d above = _mm512_set1_pd(limit);
    for (unsigned w = 0; w < places / 64; ++w) {
        std::uint64_t one = 0;
        std::uint64_t two = 0;
        std::uint64_t three = 0;
        for (unsigned j = 0; j < 64 && 64 * w + j < block; j += 8) {
            const unsigned p = 64 * w + j;
            const bool last = p + 8 == block;
            const __m512d first = _mm512_loadu_pd(u + p);
            const __m512d second = last ? _mm512_maskz_loadu_pd(0x7f, u + p + 1)
                                        : _mm512_loadu_pd(u + p + 1);
            const __m512d third = last ? _mm512_maskz_loadu_pd(0x3f, u + p + 2)
                                       : _mm512_loadu_pd(u + p + 2);
            const __m512d product_2 = _mm512_mul_pd(first, second);
            const __m512d product_3 = _mm512_mul_pd(product_2, third);
            one |= std::uint64_t{above_bits(first, above)} << j;
            two |= std::uint64_t{above_bits(product_2, above)} << j;
            three |= std::uint64_t{above_bits(product_3, above)} << j;
        }
        out.at_least_1[w] = one;
        out.at_least_2[w] = two;
        out.untold[w] = three;
    }
    mark_untold_block_end(out);
}

inline void fill_draw_masks(Isa isa, const double* u, double limit, DrawMasks& out) {
    if (isa == Isa::avx512) {
        fill_draw_masks_avx512(u, limit, out);
    } else {
        fill_draw_masks_avx2(u, limit, out);
    }
}

}  // namespace kestrune::draw_lengths
