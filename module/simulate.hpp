// The driver behind `simulate`: arguments checked, the trajectories run on a team of worker
// threads with the interpreter lock released, and their rows returned as one int64 array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

namespace kestrune {

// Rows first_row to first_row + n_samples - 1 of the call simulate(...) with the same
// arguments: each row depends on the seed and its own number alone.
pybind11::array simulate_rows(pybind11::handle times, double cct, std::int64_t shape,
                              pybind11::handle n0, double death_rate, const std::string& start,
                              bool stages, std::uint64_t seed, std::int64_t n_samples,
                              std::int64_t n_threads, const std::string& method,
                              std::optional<double> tau, std::uint64_t first_row = 0);

}  // namespace kestrune
