#include "module/limits.hpp"

#include "module/float_repr.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "model/trajectory.hpp"

namespace kestrune {
namespace {

// Bytes that can be allocated without swapping or the kernel's OOM killer stepping in:
// the kernel's estimate of available memory, capped by the cgroup's limit when it has one.
double available_bytes() {
    double available = std::numeric_limits<double>::infinity();
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            available = kib * 1024.0;
            break;
        }
    }
    std::ifstream cgroup_max("/sys/fs/cgroup/memory.max");
    std::ifstream cgroup_current("/sys/fs/cgroup/memory.current");
    double limit;
    double used;
    if (cgroup_max >> limit && cgroup_current >> used) {  // "max" means no limit
        available = std::fmin(available, limit - used);
    }
    return available;
}

}  // namespace

void check_arguments(double cct, std::uint32_t shape, double T, double tau) {
    if (shape == 0) {
        throw std::invalid_argument("shape must be at least 1, the number of stages per cycle");
    }
    const double quotient = T / tau;
    if (!(quotient > 0.0 && std::isfinite(quotient))) {
        throw std::invalid_argument("T / tau must be finite and greater than 0 (got T=" +
                                    float_repr(T) + ", tau=" + float_repr(tau) + ")");
    }
    const double length = step_count(T, tau);
    if (length > max_trajectory_length) {
        throw std::invalid_argument("the trajectory length ceil(T / tau) = " + float_repr(length) +
                                    " exceeds 4294967295 steps");
    }
    const double lambda = poisson_mean(shape, tau, cct);
    if (!std::isfinite(lambda)) {
        throw std::invalid_argument(
            "the mean number of stages per step, shape * tau / cct, must be finite (got " +
            float_repr(lambda) + " from cct=" + float_repr(cct) + ")");
    }
    if (lambda > max_poisson_mean) {
        throw std::invalid_argument(
            "the mean number of stages per step, shape * tau / cct = " + float_repr(lambda) +
            ", exceeds 2147483648 (2**31), the largest the Poisson sampler supports");
    }
}

void check_memory(std::uint32_t n_samples, double trajectory_length, std::uint32_t shape,
                  std::uint32_t team) {
    // The result array, 8 bytes per total, which the trajectories write in place; and the
    // two arrays of 4-byte stage counts of every trajectory that runs at once.
    const double elements = static_cast<double>(n_samples) * trajectory_length;
    const double workers = team;
    const double needed = elements * 8.0 + workers * static_cast<double>(shape) * 8.0;
    const double available = available_bytes();
    if (needed > available) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "sample needs about %.2f GB for %.0f population totals of %u samples, "
                      "but only %.2f GB of memory are available",
                      needed / 1e9, elements, n_samples, available / 1e9);
        PyErr_SetString(PyExc_MemoryError, message);
        throw pybind11::error_already_set();
    }
}

}  // namespace kestrune
