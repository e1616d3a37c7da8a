// The Poisson probability of k jumps in one step, in the one form that the jump plan and
// the batch rule share, so that both see the same double.
#pragma once

#include <cstdint>

#include "platform/math.hpp"

namespace kestrune {

// (e^-lambda * lambda^k) / Gamma(k + 1), computed directly, not through logarithms or a
// recurrence: lambda^k and k! may overflow to infinity and e^-lambda may underflow to 0,
// and the callers define what follows from that. k + 1 is formed in 32-bit arithmetic.
inline double poisson_term(double lambda, std::uint32_t k) {
    return (platform::exp(-lambda) * platform::pow(lambda, static_cast<double>(k))) /
           platform::tgamma(static_cast<double>(k + 1u));
}

}  // namespace kestrune
