// The driver behind `moments`: arguments checked as `simulate` checks them, the moments
// computed on the calling thread with the interpreter lock released, and returned as two
// float64 arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace kestrune {

pybind11::tuple moments(pybind11::handle times, double cct, std::int64_t shape,
                        pybind11::handle n0, double death_rate, const std::string& start,
                        bool stages, const std::string& method, std::optional<double> tau);

}  // namespace kestrune
