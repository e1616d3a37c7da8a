// Test-only access to the binomial and multinomial variates, and to the exact arithmetic
// about the binomial's mode, so that the tests can hold them to SciPy, NumPy and mpmath;
// and C++ timing loops for benchmarks/binomial.py.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "random/binomial.hpp"
#include "random/binomial_mode.hpp"
#include "random/multinomial.hpp"
#include "random/sfc64.hpp"
#include "tests/native/testing_registry.hpp"

namespace py = pybind11;
using namespace kestrune;

namespace {

constexpr std::uint64_t largest_count = (std::uint64_t{1} << 63) - 1;

void require_count(std::uint64_t n) {
    if (n > largest_count) throw std::invalid_argument("n must be below 2^63");
}

// The methods by name, each drawing the count of a side of probability 0 < s <= 1/2
// directly, so that the tests reach each one on either side of the switch between them.
using SideDraw = std::uint64_t (*)(Sfc64&, std::uint64_t, double);

std::uint64_t side_inversion(Sfc64& source, std::uint64_t n, double s) {
    // As far past the mean as inversion_reach is past rejection_from.
    const std::uint64_t reach = 4 * binomial_mode::mode_of(n, s).m + 4 * binomial_detail::rejection_from + 30;
    return binomial_detail::draw_inversion(source, n, platform::log1p(-s), s / (1.0 - s), reach);
}
std::uint64_t side_waiting(Sfc64& source, std::uint64_t n, double s) {
    return binomial_detail::draw_waiting(source, n, 1.0 / -platform::log1p(-s));
}
template <std::uint64_t (*draw)(Sfc64&, std::uint64_t, double, const binomial_mode::Mode&)>
std::uint64_t side_rejection(Sfc64& source, std::uint64_t n, double s) {
    return draw(source, n, s, binomial_mode::mode_of(n, s));
}

SideDraw side_method(const std::string& name, std::uint64_t n, double s) {
    if (!(s > 0.0 && s <= 0.5)) throw std::invalid_argument("a method draws 0 < s <= 1/2");
    if (name == "inversion") return side_inversion;
    if (name == "waiting") return side_waiting;
    if (binomial_mode::mode_of(n, s).m < binomial_detail::rejection_from) {
        throw std::invalid_argument("rejection needs a mode of at least rejection_from");
    }
    if (name == "btrs") return side_rejection<binomial_detail::draw_btrs>;
    if (name == "btrd") return side_rejection<binomial_detail::draw_btrd>;
    if (name == "btpe") return side_rejection<binomial_detail::draw_btpe>;
    throw std::invalid_argument("unknown method " + name);
}

template <typename Draw>
py::array_t<std::uint64_t> many(std::size_t size, Draw draw) {
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(size));
    std::uint64_t* data = out.mutable_data();
    for (std::size_t i = 0; i < size; ++i) data[i] = draw();
    return out;
}

volatile std::uint64_t timing_sink;

template <typename Op>
double ns_per_op(std::size_t n, Op op) {
    std::uint64_t fold = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) fold += op();
    const auto stop = std::chrono::steady_clock::now();
    timing_sink = fold;
    return std::chrono::duration<double, std::nano>(stop - start).count() /
           static_cast<double>(n == 0 ? 1 : n);
}

// Flattened, so that the draws are inlined into the timing loop and the stream's state
// stays in registers, as in the multinomial's chain.
template <typename Draw>
[[gnu::flatten]] double time_draws(std::uint64_t seed, std::uint64_t n, std::size_t size,
                                   bool chained, Draw draw) {
    Sfc64 source = trajectory_stream(seed, 0);
    std::uint64_t last = 0;
    return ns_per_op(size, [&] {
        last = draw(source, chained ? n - (last & 1) : n);
        return last;
    });
}

MultinomialSplit split_of(const std::vector<double>& weights) {
    return multinomial_split(weights.data(), weights.size());
}

}  // namespace

void register_binomial(py::module_& m) {
    m.def("binomial_rejection_from", [] { return binomial_detail::rejection_from; });

    // n draws of Bin(n, p), or of Bin(n, p) with q = 1 - p given apart; with `prepared`,
    // through odds made once, as the multinomial draws them.
    m.def("binomials", [](Sfc64& source, std::uint64_t n, double p, std::size_t size) {
        require_count(n);
        return many(size, [&] { return draw_binomial(source, n, p); });
    }, py::arg("source"), py::arg("n"), py::arg("p"), py::arg("size"));
    m.def("binomials_pq", [](Sfc64& source, std::uint64_t n, double p, double q,
                             std::size_t size, bool prepared) {
        require_count(n);
        const BinomialOdds odds = binomial_odds(p, q);
        if (prepared) return many(size, [&] { return draw_binomial(source, n, odds); });
        return many(size, [&] { return draw_binomial(source, n, p, q); });
    }, py::arg("source"), py::arg("n"), py::arg("p"), py::arg("q"), py::arg("size"),
       py::arg("prepared") = false);
    // The count of the side of probability s by one method, whatever the switch picks.
    m.def("binomials_by", [](Sfc64& source, const std::string& method, std::uint64_t n,
                             double s, std::size_t size) {
        require_count(n);
        const SideDraw draw = side_method(method, n, s);
        return many(size, [&] { return draw(source, n, s); });
    }, py::arg("source"), py::arg("method"), py::arg("n"), py::arg("s"), py::arg("size"));

    // (m, n s - m) of Bin(n, s), and ln f(m + d) / f(m).
    m.def("binomial_mode", [](std::uint64_t n, double s) {
        require_count(n);
        const binomial_mode::Mode mode = binomial_mode::mode_of(n, s);
        return py::make_tuple(mode.m, mode.offset);
    }, py::arg("n"), py::arg("s"));
    m.def("binomial_log_ratio", [](std::uint64_t n, double s, std::int64_t d) {
        require_count(n);
        const binomial_mode::Mode mode = binomial_mode::mode_of(n, s);
        const auto k = static_cast<std::int64_t>(mode.m) + d;
        if (k < 0 || static_cast<std::uint64_t>(k) > n) throw std::out_of_range("m + d outside [0, n]");
        return binomial_mode::log_ratio_to_mode(n, mode, d);
    }, py::arg("n"), py::arg("s"), py::arg("d"));

    // (counts of `size` draws, one row each, zero past where the chain stopped; the ends).
    m.def("multinomials", [](Sfc64& source, std::uint64_t n, const std::vector<double>& weights,
                             std::size_t size) {
        require_count(n);
        const MultinomialSplit split = split_of(weights);
        py::array_t<std::uint64_t> counts({size, weights.size()});
        py::array_t<std::uint64_t> ends(static_cast<py::ssize_t>(size));
        std::fill(counts.mutable_data(), counts.mutable_data() + counts.size(), 0);
        for (std::size_t i = 0; i < size; ++i) {
            ends.mutable_at(i) = draw_multinomial(source, n, split, counts.mutable_data(i, 0));
        }
        return py::make_tuple(counts, ends);
    }, py::arg("source"), py::arg("n"), py::arg("weights"), py::arg("size"));

    // ns per draw over `size` draws: of Bin(n, p) by the switch, or of one method.
    // With `chained`, each draw's count is n less the last bit of the one before, so that a
    // draw cannot start before the last has ended, as in the multinomial's chain.
    m.def("time_binomial", [](std::uint64_t seed, std::uint64_t n, double p, std::size_t size,
                              const std::string& method, bool chained) {
        require_count(n);
        if (n == 0) throw std::invalid_argument("n must be positive");
        if (method == "auto") {
            return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
                return draw_binomial(source, count, p);
            });
        }
        if (method.find("_prepared") == std::string::npos) (void)side_method(method, n, p);
        if (method == "inversion") return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_inversion(source, count, p);
        });
        if (method == "waiting") return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_waiting(source, count, p);
        });
        if (method == "inversion_prepared") {
            const double log_large = platform::log1p(-p), ratio = p / (1.0 - p);
            return time_draws(seed, n, size, chained, [=](Sfc64& source, std::uint64_t count) {
                return binomial_detail::draw_inversion(source, count, log_large, ratio);
            });
        }
        if (method == "waiting_prepared") {
            const double inverse = 1.0 / -platform::log1p(-p);
            return time_draws(seed, n, size, chained, [=](Sfc64& source, std::uint64_t count) {
                return binomial_detail::draw_waiting(source, count, inverse);
            });
        }
        if (method == "btrs") return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_rejection<binomial_detail::draw_btrs>(source, count, p);
        });
        if (method == "btrd") return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_rejection<binomial_detail::draw_btrd>(source, count, p);
        });
        return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_rejection<binomial_detail::draw_btpe>(source, count, p);
        });
    }, py::arg("seed"), py::arg("n"), py::arg("p"), py::arg("size"), py::arg("method") = "auto",
       py::arg("chained") = false);
    // ns per split of n individuals over the weights, over `rounds` splits, and the mean
    // number of categories the chain visited.
    m.def("time_multinomial", [](std::uint64_t seed, std::uint64_t n,
                                 const std::vector<double>& weights, std::size_t rounds) {
        require_count(n);
        Sfc64 source = trajectory_stream(seed, 0);
        const MultinomialSplit split = split_of(weights);
        std::vector<std::uint64_t> counts(weights.size());
        std::uint64_t visited = 0;
        const double ns = ns_per_op(rounds, [&] {
            const std::size_t end = draw_multinomial(source, n, split, counts.data());
            visited += end;
            return counts[0];
        });
        return py::make_tuple(ns, static_cast<double>(visited) / static_cast<double>(rounds));
    }, py::arg("seed"), py::arg("n"), py::arg("weights"), py::arg("rounds"));
}
