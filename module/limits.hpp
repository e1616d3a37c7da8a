// The arguments that the model cannot run with, refused before any simulation starts.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The largest Poisson mean per step that `sample` accepts. The sampler's jump counts must
// fit in 32 bits, and candidates above 2^32 - 1 are rejected, so a mean near 2^32 would
// make a draw run forever. At 2^31 the limit lies over 46000 standard deviations below
// 2^32; in batch mode it also keeps the plan's search bound lambda + 10 sqrt(lambda)
// below 2^32.
inline constexpr double max_poisson_mean = 2147483648.0;

// Throws std::invalid_argument (ValueError) naming the argument and its limit when the
// call cannot produce a defined result: shape 0, a trajectory length ceil(T / step) that
// is not a whole number from 1 to 4294967295, or a Poisson mean shape * step / cct that
// is not finite or above max_poisson_mean. `tau` and `rel_tau` are the arguments as
// given; the step is tau * cct when rel_tau is true, and the messages name it so.
// Returns the step.
double check_arguments(double cct, std::uint32_t shape, double T, double tau, bool rel_tau);

// Raises MemoryError, saying what the memory is for and which limit it passes, when the
// result array and the stage counts of the trajectories that run at once cannot be
// allocated within the memory the process may still use. `team` is the number of
// trajectories that run at once.
void check_memory(std::uint32_t n_samples, double trajectory_length, std::uint32_t shape,
                  std::uint32_t team);

// Raises MemoryError when `needed` bytes cannot be allocated within the memory the process
// may still use: "<function> needs about <needed> of memory (<parts>), but only ...".
void require_memory(const std::string& function, double needed, const std::string& parts);

// A size in bytes as the memory messages write it ("12.3 MB").
std::string byte_size(double bytes);

}  // namespace kestrune
