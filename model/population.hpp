// The continuous-time model that `simulate` and `moments` share, and its starting population.
//
// Every individual passes `shape` stages, each lasting an exponential time of rate
// shape / cct; leaving the last stage it becomes two individuals in stage 0. In any stage it
// dies at rate death_rate.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune {

struct StageModel {
    std::uint32_t shape;
    double cct;
    double death_rate;
};

// The rate at which an individual leaves its stage.
inline double stage_rate(const StageModel& model) {
    return static_cast<double>(model.shape) / model.cct;
}

enum class StartKind : unsigned char {
    first,   // all `total` individuals in stage 0
    given,   // the counts of each stage, stage 0 first
    stable,  // `total` individuals spread over the stages by one multinomial draw per trajectory
};

struct StartingPopulation {
    StartKind kind;
    std::uint64_t total;                 // at most 2^63 - 1
    std::vector<std::uint64_t> counts;   // `shape` counts for StartKind::given, else empty
};

// The stage proportions of balanced exponential growth, proportional to 2^(-j / shape) for
// stage j: a population in them keeps them, and grows at exactly the asymptotic rate
// shape / cct * (2^(1 / shape) - 1), less the death rate, from the start.
std::vector<double> stable_stage_proportions(std::uint32_t shape);

}  // namespace kestrune
