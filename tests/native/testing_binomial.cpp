// Test-only access to the binomial and multinomial variates, and to the exact arithmetic
// about the binomial's mode, so that the tests can hold them to SciPy, NumPy and mpmath;
// and C++ timing loops for benchmarks/binomial.py.
#include <algorithm>
#include <chrono>
#include <cmath>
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

// The two methods by name, each drawing the count of a side of probability 0 < s <= 1/2
// directly, so that the tests reach each one on either side of the switch between them.
using SideDraw = std::uint64_t (*)(Sfc64&, std::uint64_t, double);

std::uint64_t side_waiting(Sfc64& source, std::uint64_t n, double s) {
    return binomial_detail::draw_waiting(source, n, binomial_detail::inverse_lambda(s));
}
std::uint64_t side_btrs(Sfc64& source, std::uint64_t n, double s) {
    return binomial_detail::draw_btrs(source, n, s, binomial_mode::mode_of(n, s));
}

SideDraw side_method(const std::string& name, std::uint64_t n, double s) {
    if (!(s > 0.0 && s <= 0.5)) throw std::invalid_argument("a method draws 0 < s <= 1/2");
    if (name == "waiting") return side_waiting;
    if (name != "btrs") throw std::invalid_argument("unknown method " + name);
    if (!(binomial_detail::as_double(n) * s >= binomial_detail::rejection_from)) {
        throw std::invalid_argument("btrs needs a mean of at least rejection_from");
    }
    return side_btrs;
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

    // BTRS's hat at the given u in (-1/2, 1/2): (offsets d = floor(x(u)), ln of the hat's
    // height, ln of the squeeze's height where the squeeze accepts untested, else -inf).
    m.def("btrs_hat", [](std::uint64_t n, double s, const std::vector<double>& us) {
        require_count(n);
        (void)side_method("btrs", n, s);
        const binomial_mode::Mode mode = binomial_mode::mode_of(n, s);
        const binomial_detail::BtrsHat hat = binomial_detail::btrs_hat(n, s, mode);
        py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(us.size()));
        py::array_t<double> heights(static_cast<py::ssize_t>(us.size()));
        py::array_t<double> squeezed(static_cast<py::ssize_t>(us.size()));
        for (std::size_t i = 0; i < us.size(); ++i) {
            const double u = us[i];
            const double u_s = 0.5 - platform::fabs(u);
            const double x = binomial_detail::btrs_offset(hat, u, 1.0 / u_s);
            if (!(x > -0x1p62 && x < 0x1p62)) throw std::domain_error("u too near -1/2 or 1/2");
            const double height = binomial_detail::btrs_height(hat, u_s);
            offsets.mutable_at(i) = binomial_detail::floor_to_int(x);
            heights.mutable_at(i) = platform::log(height);
            // The squeeze accepts v with v b <= 0.92 b - 4.2.
            squeezed.mutable_at(i) = u_s >= 0.07 ? platform::log(height * (hat.v_r_times_b / hat.b))
                                                 : -HUGE_VAL;
        }
        return py::make_tuple(offsets, heights, squeezed);
    }, py::arg("n"), py::arg("s"), py::arg("u"));
    // The squeeze's bounds on ln f(m +- km) / f(m), or None where they are not used.
    m.def("binomial_squeeze", [](double km, double npq) -> py::object {
        if (!binomial_detail::squeeze_holds(km, npq)) return py::none();
        const binomial_detail::Squeeze bounds = binomial_detail::squeeze(km, npq);
        return py::make_tuple(bounds.low, bounds.high);
    }, py::arg("km"), py::arg("npq"));

    // (counts of `size` draws, one row each; the ends). The rows start out as `unwritten`,
    // which the draw leaves past the end of its chain.
    m.def("multinomials", [](Sfc64& source, std::uint64_t n, const std::vector<double>& weights,
                             std::size_t size, std::uint64_t unwritten) {
        require_count(n);
        const MultinomialSplit split = split_of(weights);
        py::array_t<std::uint64_t> counts({size, weights.size()});
        py::array_t<std::uint64_t> ends(static_cast<py::ssize_t>(size));
        std::fill(counts.mutable_data(), counts.mutable_data() + counts.size(), unwritten);
        for (std::size_t i = 0; i < size; ++i) {
            ends.mutable_at(i) = draw_multinomial(source, n, split, counts.mutable_data(i, 0));
        }
        return py::make_tuple(counts, ends);
    }, py::arg("source"), py::arg("n"), py::arg("weights"), py::arg("size"),
       py::arg("unwritten") = 0);

    // ns per draw over `size` draws of Bin(n, p): by draw_binomial ("auto"), through odds
    // prepared once ("prepared"), or by one method on p <= 1/2 ("waiting", "btrs").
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
        if (method == "prepared") {
            const BinomialOdds odds = binomial_odds(p);
            return time_draws(seed, n, size, chained, [odds](Sfc64& source, std::uint64_t count) {
                return draw_binomial(source, count, odds);
            });
        }
        if (side_method(method, n, p) == side_waiting) {
            return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
                return side_waiting(source, count, p);
            });
        }
        return time_draws(seed, n, size, chained, [p](Sfc64& source, std::uint64_t count) {
            return side_btrs(source, count, p);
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
