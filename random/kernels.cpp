// Every kernel of random/kernel_bodies.inc, compiled once for each instruction set of
// random/isa.hpp: in a namespace of its own, so that no function compiled for one set can
// stand in for another's, and, beyond generic x86-64, in a target region of its own, so that
// only these functions use the set's instructions and the build stays generic.
#include "random/kernels.hpp"

#include <cstdint>

#include <immintrin.h>

#include "random/bulk_walks.hpp"
#include "random/mt19937_block.hpp"
#include "random/rejection_method.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {
namespace {

namespace generic_kernels {

struct Lanes {
    static constexpr bool vectors = false;
    static constexpr bool converts_64_bit_integers = false;
};

#include "random/kernel_bodies.inc"

constexpr Kernels kernels = kernels_of<Lanes>(Isa::generic);

}  // namespace generic_kernels

#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2")

namespace avx2_kernels {

// Four doubles; masks are lanes of all ones, counts 64-bit.
struct Lanes {
    static constexpr bool vectors = true;
    static constexpr bool converts_64_bit_integers = false;
    static constexpr bool walk_pairs = false;
    static constexpr bool counts_by_twos = false;
    static constexpr unsigned width = 4;
    using Doubles = __m256d;
    using Mask = __m256d;
    using Counts = __m256i;

    static Doubles broadcast(double x) { return _mm256_set1_pd(x); }
    static Doubles load(const double* from) { return _mm256_loadu_pd(from); }
    // The first n lanes (n from 0 to width), 0 in the others, which are not read.
    static Doubles load_first(const double* from, unsigned n) {
        const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
        return _mm256_maskload_pd(from, _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), lanes));
    }
    static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
    static Mask above(Doubles a, Doubles limit) { return _mm256_cmp_pd(a, limit, _CMP_GT_OQ); }
    static Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
    static unsigned bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static Counts counts(unsigned n) { return _mm256_set1_epi64x(n); }
    static Counts places_from(unsigned p) {
        return _mm256_add_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(p));
    }
    static Counts add(Counts a, Counts b) { return _mm256_add_epi64(a, b); }
    static Counts sub(Counts a, Counts b) { return _mm256_sub_epi64(a, b); }
    static Counts add_where(Counts a, Mask m, Counts b) {
        return _mm256_add_epi64(a, _mm256_and_si256(_mm256_castpd_si256(m), b));
    }
    // A lane of all ones is -1.
    static Counts add_one_where(Counts a, Mask m) { return _mm256_sub_epi64(a, _mm256_castpd_si256(m)); }
    static Mask differ(Counts a, Counts b) {
        return _mm256_castsi256_pd(_mm256_xor_si256(_mm256_cmpeq_epi64(a, b), _mm256_set1_epi64x(-1)));
    }
    static Mask below(Counts a, Counts b) { return _mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a)); }
    // As the table's 32-bit entries, at a place that is a multiple of 4.
    static void store_places(std::int32_t* to, Counts c) {
        const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        _mm_store_si128(reinterpret_cast<__m128i*>(to),
                        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(c, low_halves)));
    }
};

#include "random/kernel_bodies.inc"

constexpr Kernels kernels = kernels_of<Lanes>(Isa::avx2);

}  // namespace avx2_kernels

#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2,avx512f,avx512vl,avx512dq")

namespace avx512_kernels {

// Eight doubles, masks in mask registers; counts 32-bit, as the walk table stores them, in
// half the width, which a processor that splits 512-bit operations in two runs in one.
struct Lanes {
    static constexpr bool vectors = true;
    static constexpr bool converts_64_bit_integers = true;
    static constexpr bool walk_pairs = true;
    static constexpr bool counts_by_twos = true;
    static constexpr unsigned width = 8;
    using Doubles = __m512d;
    using Mask = __mmask8;
    using Counts = __m256i;

    static Doubles broadcast(double x) { return _mm512_set1_pd(x); }
    static Doubles load(const double* from) { return _mm512_loadu_pd(from); }
    static Doubles load_first(const double* from, unsigned n) {
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1u), from);
    }
    static Doubles mul(Doubles a, Doubles b) { return _mm512_mul_pd(a, b); }
    static Mask above(Doubles a, Doubles limit) { return _mm512_cmp_pd_mask(a, limit, _CMP_GT_OQ); }
    static Doubles select(Mask m, Doubles where_set, Doubles elsewhere) {
        return _mm512_mask_blend_pd(m, elsewhere, where_set);
    }
    static Mask no_lanes() { return 0; }
    static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask but_not(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static unsigned bits(Mask m) { return m; }
    static Counts counts(unsigned n) { return _mm256_set1_epi32(static_cast<int>(n)); }
    static Counts places_from(unsigned p) {
        return _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                _mm256_set1_epi32(static_cast<int>(p)));
    }
    static Counts add(Counts a, Counts b) { return _mm256_add_epi32(a, b); }
    static Counts sub(Counts a, Counts b) { return _mm256_sub_epi32(a, b); }
    static Counts add_where(Counts a, Mask m, Counts b) { return _mm256_mask_add_epi32(a, m, a, b); }
    static Mask differ(Counts a, Counts b) { return _mm256_cmpneq_epi32_mask(a, b); }
    static Mask below(Counts a, Counts b) { return _mm256_cmplt_epu32_mask(a, b); }
    // At a place that is a multiple of 8.
    static void store_places(std::int32_t* to, Counts c) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(to), c);
    }
    // Where the draws after those from the eight places from p on end, as told by the ends
    // of those eight and of the eight after them: told where both draws are told, and
    // leading back to its place otherwise. A told draw ends at most 8 places on.
    static Counts join_draws(Counts place, unsigned p, Counts end, Mask told, Counts end_after) {
        const __m256i index = _mm256_sub_epi32(end, _mm256_set1_epi32(static_cast<int>(p)));
        const __m256i then_end = _mm256_permutex2var_epi32(end, index, end_after);  // 0 to 15
        const auto both_told = static_cast<__mmask8>(told & _mm256_cmpneq_epi32_mask(then_end, end));
        return _mm256_mask_mov_epi32(place, both_told, then_end);
    }
};

#include "random/kernel_bodies.inc"

constexpr Kernels kernels = kernels_of<Lanes>(Isa::avx512);

}  // namespace avx512_kernels

#pragma GCC pop_options

}  // namespace

const Kernels& kernels_for(Isa isa) {
    switch (isa) {
        case Isa::avx512: return avx512_kernels::kernels;
        case Isa::avx2: return avx2_kernels::kernels;
        case Isa::generic: break;
    }
    return generic_kernels::kernels;
}

}  // namespace kestrune
