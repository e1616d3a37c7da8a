// The arguments that `simulate` and `moments` share, checked and turned into the model's
// records. Every refusal is a ValueError that names the argument and its value (a TypeError
// for an object of the wrong kind), raised before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "model/population.hpp"

namespace kestrune {

enum class Method : unsigned char { exact, step };

struct ModelArguments {
    StageModel model;
    StartingPopulation start;
    std::vector<double> times;
    bool stages;
    Method method;
    double tau;                        // the step method's time step; 0 for the exact method
    std::vector<std::uint64_t> steps;  // the step method: times[j] / tau, a whole number
};

ModelArguments parse_model_arguments(pybind11::handle times, double cct, std::int64_t shape,
                                     pybind11::handle n0, double death_rate,
                                     const std::string& start, bool stages,
                                     const std::string& method, std::optional<double> tau);

}  // namespace kestrune
