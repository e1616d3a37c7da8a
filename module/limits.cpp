#include "module/limits.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "model/trajectory.hpp"
#include "module/float_repr.hpp"
#include "module/memory.hpp"

namespace kestrune {

std::string byte_size(double bytes) {
    char text[32];
    if (bytes >= 1e9) {
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    } else if (bytes >= 1e6) {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f kB", std::ceil(bytes / 1e3));
    }
    return text;
}

namespace {

std::string whole(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", x);
    return text;
}

}  // namespace

double check_arguments(double cct, std::uint32_t shape, double T, double tau, bool rel_tau) {
    if (shape == 0) {
        throw std::invalid_argument("shape must be at least 1, the number of stages per cycle");
    }
    const double step = rel_tau ? tau * cct : tau;
    // The step as the messages name it, and where it comes from.
    const std::string name = rel_tau ? "tau * cct" : "tau";
    const std::string given =
        rel_tau ? name + "=" + float_repr(step) + " from tau=" + float_repr(tau) + " and cct=" +
                      float_repr(cct)
                : "tau=" + float_repr(tau);
    const std::string quotient_name = rel_tau ? "T / (tau * cct)" : "T / tau";
    const double quotient = T / step;
    if (!(quotient > 0.0 && std::isfinite(quotient))) {
        throw std::invalid_argument(quotient_name + " must be finite and greater than 0 (got T=" +
                                    float_repr(T) + ", " + given + ")");
    }
    const double length = step_count(T, step);
    if (length > max_trajectory_length) {
        throw std::invalid_argument("the trajectory length ceil(" + quotient_name + ") = " +
                                    float_repr(length) + " exceeds 4294967295 steps");
    }
    const std::string mean_name = rel_tau ? "shape * (tau * cct) / cct" : "shape * tau / cct";
    const double lambda = poisson_mean(shape, step, cct);
    if (!std::isfinite(lambda)) {
        throw std::invalid_argument("the mean number of stages per step, " + mean_name +
                                    ", must be finite (got " + float_repr(lambda) + " from cct=" +
                                    float_repr(cct) + ")");
    }
    if (lambda > max_poisson_mean) {
        throw std::invalid_argument(
            "the mean number of stages per step, " + mean_name + " = " + float_repr(lambda) +
            ", exceeds 2147483648 (2**31), the largest the Poisson sampler supports");
    }
    return step;
}

void check_memory(std::uint32_t n_samples, double trajectory_length, std::uint32_t shape,
                  std::uint32_t team) {
    // The result array, which the trajectories write in place, and the two arrays of
    // 4-byte stage counts that each trajectory running at once works on. Nothing else a
    // call allocates grows with its arguments: a new worker thread touches some 60 kB of
    // its stack and of the heap (the states of 16 streams seeded together, a stream and a
    // sampler), and the address space its stack takes is the team start's business, which
    // runs fewer threads when they do not fit.
    const double entries = static_cast<double>(n_samples) * trajectory_length;
    const double array_bytes = entries * 8.0;
    const double counts_bytes = static_cast<double>(team) * static_cast<double>(shape) * 8.0;
    const double needed = array_bytes + counts_bytes;
    // Reading the limits costs about 0.1 ms, more than a whole call that needs less than
    // 1 MiB; and a process that cannot allocate that much more fails in the interpreter
    // first.
    if (needed < 1048576.0) return;
    const MemoryRoom room = memory_room(own_memory_sources());
    if (needed > room.bytes) {
        const std::string message =
            "sample needs about " + byte_size(needed) + " of memory: " + byte_size(array_bytes) +
            " for the result array of " + std::to_string(n_samples) + " × " +
            whole(trajectory_length) + " int64 entries and " + byte_size(counts_bytes) +
            " for the stage counts of the " + std::to_string(team) +
            " trajectories that run at once (two arrays of shape = " + std::to_string(shape) +
            " 4-byte counts each), but only " + byte_size(std::fmax(room.bytes, 0.0)) +
            " can be allocated within " + room.limit;
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw pybind11::error_already_set();
    }
}

void require_memory(const std::string& function, double needed, const std::string& parts) {
    if (needed < 1048576.0) return;  // see check_memory
    const MemoryRoom room = memory_room(own_memory_sources());
    if (needed > room.bytes) {
        const std::string message = function + " needs about " + byte_size(needed) +
                                    " of memory (" + parts + "), but only " +
                                    byte_size(std::fmax(room.bytes, 0.0)) +
                                    " can be allocated within " + room.limit;
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw pybind11::error_already_set();
    }
}

}  // namespace kestrune
