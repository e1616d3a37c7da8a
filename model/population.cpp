#include "model/population.hpp"

#include "platform/math.hpp"

namespace kestrune {

std::vector<double> stable_stage_proportions(std::uint32_t shape) {
    // 2^(-j / s) / sum_i 2^(-i / s), with the sum in closed form: (1 - 1/2) / (1 - 2^(-1/s)).
    // 1 - 2^(-1/s) is formed as -expm1(-ln 2 / s), which keeps its digits for large s.
    const double s = static_cast<double>(shape);
    constexpr double ln2 = 0.6931471805599453;
    const double normaliser = 0.5 / -platform::expm1(-ln2 / s);
    std::vector<double> proportions(shape);
    for (std::uint32_t j = 0; j < shape; ++j) {
        proportions[j] = platform::exp(-ln2 * (static_cast<double>(j) / s)) / normaliser;
    }
    return proportions;
}

}  // namespace kestrune
