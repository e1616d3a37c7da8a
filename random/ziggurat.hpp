// Standard normal and standard exponential variates by 256-layer ziggurats (Marsaglia and
// Tsang, 2000), each draw starting from one 64-bit word: the layer from its low bits, the
// value from its high bits (and the normal's sign from a bit between them), so that no bit
// serves twice. About 99% of draws end after one table comparison; the rest test the
// density, or the tail beyond the base layer, out of line.
//
// The bits are laid out as NumPy's Generator lays them out, and the exponential's tables
// are NumPy's to the last bit, so that on the same words standard_exponential returns
// Generator.standard_exponential's doubles; the normal's tables, computed in extended
// precision, differ from NumPy's in the last bits only.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/math.hpp"
#include "random/sfc64.hpp"
#include "random/ziggurat_tables.hpp"

namespace kestrune {

namespace ziggurat {

// The draws that the first comparison does not settle; -1 when the candidate is rejected
// and a whole new draw is needed. Inline, as the fast paths are: a generator whose address
// went to a function out of line could no longer be kept in registers by the loops that
// draw from it.
inline double exponential_rest(Sfc64& source, unsigned layer, double x) {
    if (layer == 0) return exponential_r - platform::log1p(-source.next_double());
    const double y = (exponential_f[layer - 1] - exponential_f[layer]) * source.next_double() +
                     exponential_f[layer];
    return y < platform::exp(-x) ? x : -1.0;
}

inline double normal_rest(Sfc64& source, unsigned layer, std::uint64_t value,
                                            double x) {
    if (layer == 0) {
        for (;;) {
            const double xx = -normal_inv_r * platform::log1p(-source.next_double());
            const double yy = -platform::log1p(-source.next_double());
            if (yy + yy > xx * xx) {
                return ((value >> 8) & 1u) != 0 ? -(normal_r + xx) : normal_r + xx;
            }
        }
    }
    const double y =
        (normal_f[layer - 1] - normal_f[layer]) * source.next_double() + normal_f[layer];
    // A rejected candidate is signalled with NaN, which no accepted value can be.
    return y < platform::exp(-0.5 * x * x) ? x : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ziggurat

inline double standard_exponential(Sfc64& source) {
    for (;;) {
        const std::uint64_t word = source.next_u64() >> 3;
        const auto layer = static_cast<unsigned>(word & 0xffu);
        const std::uint64_t value = word >> 8;
        // value < 2^53: converted as a signed integer, which generic x86-64 does in one step.
        const double x = static_cast<double>(static_cast<std::int64_t>(value)) *
                         ziggurat::exponential_w[layer];
        if (__builtin_expect(value < ziggurat::exponential_k[layer], 1)) return x;
        const double rest = ziggurat::exponential_rest(source, layer, x);
        if (rest >= 0.0) return rest;
    }
}

inline double standard_normal(Sfc64& source) {
    for (;;) {
        const std::uint64_t word = source.next_u64();
        const auto layer = static_cast<unsigned>(word & 0xffu);
        const std::uint64_t sign_and_value = word >> 8;
        const std::uint64_t value = (sign_and_value >> 1) & 0x000fffffffffffffu;
        // The sign by a multiplication by -1 or 1, which is exact and, unlike a branch on a
        // random bit, never mispredicted.
        const double sign = static_cast<double>(1 - 2 * static_cast<int>(sign_and_value & 1u));
        const double x = static_cast<double>(static_cast<std::int64_t>(value)) *
                         ziggurat::normal_w[layer] * sign;
        if (__builtin_expect(value < ziggurat::normal_k[layer], 1)) return x;
        const double rest = ziggurat::normal_rest(source, layer, value, x);
        if (rest == rest) return rest;
    }
}

}  // namespace kestrune
