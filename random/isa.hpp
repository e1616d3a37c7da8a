// The instruction sets that the random kernels are compiled for (random/kernels.hpp), and
// the one this processor runs. The build itself stays generic x86-64: every kernel that
// uses more is compiled for its set alone and chosen at run time, once per process.
#pragma once

#include <optional>
#include <string_view>

namespace kestrune {

// Each set includes the ones before it.
enum class Isa : unsigned char {
    generic,  // x86-64 as the build targets it (SSE2)
    avx2,     // AVX2 with POPCNT, BMI1 and BMI2, which every processor with AVX2 has
    avx512,   // the AVX2 set with AVX-512 F, VL and DQ
};

// The largest set this processor has, detected once. A processor that reports AVX2
// without the rest of its set (an emulator, say) runs the generic kernels.
Isa detected_isa();

inline bool isa_runs_here(Isa isa) {
    return static_cast<unsigned>(isa) <= static_cast<unsigned>(detected_isa());
}

// "generic", "avx2" or "avx512".
const char* isa_name(Isa isa);
std::optional<Isa> isa_named(std::string_view name);

}  // namespace kestrune
