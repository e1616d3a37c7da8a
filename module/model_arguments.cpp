/*
 * Turns the Python arguments of a call into a checked ModelArguments record, or throws at the
 * first argument that fails. Control runs from parse_model_arguments through the times, the scalar
 * model parameters, the starting population and last the method with its time step. Later steps
 * lean on earlier ones: the population is read against a shape already known to fit 32 bits, and
 * the step grid is computed from times already known to be finite and ordered. Python objects are
 * read throughout, so the caller must hold the interpreter lock.
 */
#include "module/model_arguments.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "module/float_repr.hpp"

namespace py = pybind11;

namespace kestrune {
namespace {

constexpr std::uint64_t max_count = 0x7fffffffffffffffu;  // 2^63 - 1: the int64 array's range

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Runs the object's own repr, so an exception raised there propagates in place of the refusal
// being worded.
std::string describe(py::handle object) { return py::repr(object).cast<std::string>(); }

// Object arrays are let through to the cast below, so a list of Fractions can still become
// doubles, while booleans, strings and complex numbers are refused by their kind. An empty list is
// accepted and gives no times.
std::vector<double> parse_times(py::handle times) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array given = numpy.attr("asarray")(times);
    const char kind = given.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') {
        throw py::type_error("times must be a 1-D sequence of real numbers (got " +
                             describe(times) + ")");
    }
    if (given.ndim() != 1) {
        refuse("times must be a 1-D sequence of times (got an array of shape " +
               describe(given.attr("shape")) + ")");
    }
    // The C-contiguous layout makes the plain pointer range below valid even for a strided slice.
    // On a failed cast, ensure clears the Python error and returns an empty handle, which the next
    // test turns into a TypeError.
    const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        given);
    if (!values) {
        throw py::type_error("times must be a 1-D sequence of real numbers (got " +
                             describe(times) + ")");
    }
    std::vector<double> parsed(values.data(), values.data() + values.size());
    for (std::size_t j = 0; j < parsed.size(); ++j) {
        const double t = parsed[j];
        const std::string at = "times[" + std::to_string(j) + "] = " + float_repr(t);
        // Tested first because NaN compares false with everything and would pass both tests below.
        // Equal neighbouring times are accepted.
        if (!std::isfinite(t)) refuse("times must be finite (got " + at + ")");
        if (t < 0.0) refuse("times must be non-negative (got " + at + ")");
        if (j > 0 && t < parsed[j - 1]) {
            refuse("times must be non-decreasing (got " + at + " after times[" +
                   std::to_string(j - 1) + "] = " + float_repr(parsed[j - 1]) + ")");
        }
    }
    return parsed;
}

// An int-like object as a count from 0 to 2^63 - 1; `name` says which for the messages.
std::uint64_t parse_count(py::handle value, const std::string& name) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(name + " must be an int (got " + describe(value) + ")");
    }
    const py::int_ integer = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    // Having an index slot does not guarantee success: a zero-dimensional float array has one, yet
    // raises here, and that exception is passed on.
    if (!integer) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // When the value does not fit, n is -1 whatever its sign, so overflow decides first: 2**63
    // gives overflow 1 and n -1, and must not be called negative.
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        refuse(name + " must not be negative (got " + describe(integer) + ")");
    }
    if (overflow > 0) refuse(name + " must be at most 2**63 - 1 (got " + describe(integer) + ")");
    return static_cast<std::uint64_t>(n);
}

StartingPopulation parse_start(py::handle n0, const std::string& start, std::uint32_t shape) {
    const bool stable = start == "stable";
    if (!stable && start != "first") {
        refuse("start must be 'first' or 'stable' (got start=" + describe(py::str(start)) + ")");
    }
    // Bytes are a sequence of ints, so without this test b"ab" with shape 2 would be read as the
    // counts 97 and 98.
    const bool text = PyUnicode_Check(n0.ptr()) || PyBytes_Check(n0.ptr());
    // A NumPy array is a sequence even with no dimension at all; such a one is a count.
    const bool zero_dimensional =
        py::isinstance<py::array>(n0) && py::reinterpret_borrow<py::array>(n0).ndim() == 0;
    if (zero_dimensional || (!PySequence_Check(n0.ptr()) && PyIndex_Check(n0.ptr()))) {
        return {stable ? StartKind::stable : StartKind::first, parse_count(n0, "n0"), {}};
    }
    if (text || !PySequence_Check(n0.ptr())) {
        throw py::type_error("n0 must be an int or a sequence of shape ints, one per stage (got " +
                             describe(n0) + ")");
    }
    if (stable) {
        refuse("start='stable' spreads an int n0 over the stages and takes no per-stage counts "
               "(got n0=" + describe(n0) + ")");
    }
    const py::sequence entries = py::reinterpret_borrow<py::sequence>(n0);
    // Checked before the reserve below, so that a large shape allocates nothing unless the
    // sequence is really that long.
    if (entries.size() != shape) {
        refuse("n0 must hold shape = " + std::to_string(shape) +
               " counts, one per stage, stage 0 first (got " + std::to_string(entries.size()) +
               ")");
    }
    StartingPopulation population{StartKind::given, 0, {}};
    population.counts.reserve(shape);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const std::uint64_t count = parse_count(entries[j], "n0[" + std::to_string(j) + "]");
        // Written as a subtraction because the total never exceeds max_count, so the right side
        // cannot wrap. With a total of 2^63 - 2 there is room for 1, and a count of 2 is refused.
        if (count > max_count - population.total) {
            refuse("n0 must hold at most 2**63 - 1 individuals in all (got n0=" + describe(n0) + ")");
        }
        population.total += count;
        population.counts.push_back(count);
    }
    return population;
}

// times[j] / tau as whole numbers of steps, within a relative 1e-9.
std::vector<std::uint64_t> grid_steps(const std::vector<double>& times, double tau) {
    std::vector<std::uint64_t> steps(times.size());
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double quotient = times[j] / tau;
        const double whole = std::round(quotient);
        // With tau 0.1, time 0.3 gives 2.9999999999999996, which passes as 3 steps, while 0.25
        // gives 2.5 and is refused. The negated comparison also refuses an infinite quotient,
        // whose difference from its rounding is NaN.
        if (!(std::fabs(quotient - whole) <= 1e-9 * std::fmax(1.0, whole)) ||
            !(whole < 0x1p63)) {
            refuse("with method='step' every time must lie on the grid of tau = " +
                   float_repr(tau) + " (got times[" + std::to_string(j) + "] = " +
                   float_repr(times[j]) + ", " + float_repr(quotient) + " steps)");
        }
        steps[j] = static_cast<std::uint64_t>(whole);
    }
    return steps;
}

}  // namespace

ModelArguments parse_model_arguments(py::handle times, double cct, std::int64_t shape,
                                     py::handle n0, double death_rate, const std::string& start,
                                     bool stages, const std::string& method,
                                     std::optional<double> tau) {
    // Value-initialised, so the exact method leaves tau at 0 and steps empty.
    ModelArguments arguments{};
    arguments.times = parse_times(times);
    if (!(cct > 0.0 && std::isfinite(cct))) {
        refuse("cct must be positive and finite, the mean cycle time (got cct=" + float_repr(cct) +
               ")");
    }
    if (shape < 1) {
        refuse("shape must be at least 1, the number of stages per cycle (got shape=" +
               std::to_string(shape) + ")");
    }
    if (shape > 0xffffffff) {
        refuse("shape must be at most 4294967295 (got shape=" + std::to_string(shape) + ")");
    }
    if (!(death_rate >= 0.0 && std::isfinite(death_rate))) {
        refuse("death_rate must be non-negative and finite (got death_rate=" +
               float_repr(death_rate) + ")");
    }
    // Lossless only after both range checks: 4294967296 would otherwise narrow to 0.
    const auto stages_per_cycle = static_cast<std::uint32_t>(shape);
    arguments.model = {stages_per_cycle, cct, death_rate};
    arguments.start = parse_start(n0, start, stages_per_cycle);
    arguments.stages = stages;
    if (method == "exact") {
        arguments.method = Method::exact;
        if (tau) {
            refuse("method='exact' takes no tau, the time step of method='step' (got tau=" +
                   float_repr(*tau) + ")");
        }
    } else if (method == "step") {
        arguments.method = Method::step;
        if (!tau) refuse("method='step' needs tau, its time step");
        if (!(*tau > 0.0 && std::isfinite(*tau))) {
            refuse("tau must be positive and finite (got tau=" + float_repr(*tau) + ")");
        }
        arguments.tau = *tau;
        arguments.steps = grid_steps(arguments.times, *tau);
    } else {
        refuse("method must be 'exact' or 'step' (got method=" + describe(py::str(method)) + ")");
    }
    return arguments;
}

}  // namespace kestrune
