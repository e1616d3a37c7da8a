#include "module/team.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <omp.h>

namespace kestrune {

std::uint32_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint32_t>(count);
    } else if (errno == EINVAL) {
        // The kernel's masks are wider than cpu_set_t: a machine of more than 1024 processors.
        for (std::size_t processors = 2 * CPU_SETSIZE; processors <= (std::size_t{1} << 20);
             processors *= 2) {
            cpu_set_t* const wide = CPU_ALLOC(processors);
            if (wide == nullptr) break;
            const std::size_t bytes = CPU_ALLOC_SIZE(processors);
            const bool read = sched_getaffinity(0, bytes, wide) == 0;
            const int error = errno;
            const int count = read ? CPU_COUNT_S(bytes, wide) : 0;
            CPU_FREE(wide);
            if (count > 0) return static_cast<std::uint32_t>(count);
            if (read || error != EINVAL) break;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t requested_team(std::uint32_t n_threads, std::uint32_t n_samples) {
    const std::uint32_t bound =
        n_threads > 0 ? std::min(n_threads, usable_processors())
                      : static_cast<std::uint32_t>(std::max(1, omp_get_max_threads()));
    return std::min(bound, n_samples);
}

}  // namespace kestrune
