/*
 * Finds the processor's instruction set on first use and keeps it; names are looked up through
 * isa_name, so both directions agree.
 */
#include "random/isa.hpp"

namespace kestrune {
namespace {

Isa detect() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0 &&
                      __builtin_cpu_supports("popcnt") != 0 &&
                      __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
    if (!avx2) return Isa::generic;
    // Reached only with the whole AVX2 set present, so avx512 implies avx2, as the ordered
    // comparison in isa_runs_here needs.
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0 &&
                        __builtin_cpu_supports("avx512dq") != 0;
    return avx512 ? Isa::avx512 : Isa::avx2;
}

}  // namespace

Isa detected_isa() {
    static const Isa detected = detect();
    return detected;
}

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        case Isa::generic: break;
    }
    return "generic";
}

std::optional<Isa> isa_named(std::string_view name) {
    // The match is exact, so "AVX2" gives nullopt; a new set must be listed here to be found.
    for (const Isa isa : {Isa::generic, Isa::avx2, Isa::avx512}) {
        if (name == isa_name(isa)) return isa;
    }
    return std::nullopt;
}

}  // namespace kestrune
