// The worker team of one call: how large it may be.
#pragma once

#include <cstdint>

namespace kestrune {

// The processors this process may run on (its affinity mask), which is what hardware
// threads mean to a container or a batch job; at least 1.
std::uint32_t usable_processors();

// The team a call asks for: min(usable processors, n_threads, n_samples), or with
// n_threads = 0 the OpenMP run time's own default size, capped by n_samples only. 0 when
// there are no samples.
std::uint32_t requested_team(std::uint32_t n_threads, std::uint32_t n_samples);

}  // namespace kestrune
