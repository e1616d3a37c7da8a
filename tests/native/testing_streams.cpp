// Test-only access to the streams and continuous variates of `simulate`, so that the tests
// can compare them with NumPy's SFC64, Philox and Generator.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "random/gamma_variate.hpp"
#include "random/philox.hpp"
#include "random/sfc64.hpp"
#include "random/tabulated_gamma.hpp"
#include "random/ziggurat.hpp"
#include "tests/native/testing_registry.hpp"

namespace py = pybind11;
using namespace kestrune;

namespace {

// Fills a new one-dimensional array by calling `draw` once per element, in index order, so that
// element i holds the (i+1)th draw. `T` must be named by the caller, since it appears only in the
// return type. With n = 0 nothing is drawn and the array is empty.
template <typename T, typename Draw>
py::array_t<T> many(std::size_t n, Draw draw) {
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    T* data = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) data[i] = draw();
    return out;
}

}  // namespace

void register_streams(py::module_& m) {
    // Splits the table's choices into two parallel lists, because `Choice` itself is not bound to
    // Python here: `keep[i]` and `alias[i]` come from the same choice, so both must be filled in
    // the same pass and order.
    m.def("tabulated_gamma_table", [](double shape) {
        const TabulatedGamma gamma(shape);
        const TabulatedGamma::Table& t = gamma.table();
        std::vector<std::uint64_t> keep;
        std::vector<unsigned> alias;
        for (const TabulatedGamma::Choice& c : t.choices) {
            keep.push_back(c.keep);
            alias.push_back(c.alias);
        }
        py::dict table;
        table["edges"] = t.edges;
        table["floors"] = t.floors;
        table["ceilings"] = t.ceilings;
        table["weights"] = t.weights;
        table["right_slope"] = t.right_slope;
        table["left_slope"] = t.left_slope;
        table["keep"] = keep;
        table["alias"] = alias;
        return table;
    });
    // Counter and key both come from the caller and no stream object is involved, so stepping the
    // counter between blocks is left to the test.
    m.def("philox4x64_10", [](const philox::Counter& counter, const philox::Key& key) {
        return philox::philox4x64_10(counter, key);
    });
    // The array methods take the stream by reference and advance the Python object itself. Thus
    // `words(2)` followed by `words(3)` yields five successive words; taking `Sfc64` by value
    // would make the second call repeat the first two. Tests must therefore make their calls in
    // the order they mean to compare.
    py::class_<Sfc64>(m, "Sfc64")
        .def(py::init<std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("a"), py::arg("b"),
             py::arg("c"))
        .def_static("of_trajectory", &trajectory_stream, py::arg("seed"), py::arg("trajectory"))
        .def("words", [](Sfc64& s, std::size_t n) { return many<std::uint64_t>(n, [&] { return s.next_u64(); }); })
        .def("doubles", [](Sfc64& s, std::size_t n) { return many<double>(n, [&] { return s.next_double(); }); })
        .def("exponentials", [](Sfc64& s, std::size_t n) {
            return many<double>(n, [&] { return standard_exponential(s); });
        })
        .def("normals", [](Sfc64& s, std::size_t n) {
            return many<double>(n, [&] { return standard_normal(s); });
        })
        .def("gammas", [](Sfc64& s, double shape, std::size_t n) {
            // Built once, ahead of the loop, so that the work depending on `shape` is not repeated
            // for each draw.
            const GammaVariate gamma(shape);
            return many<double>(n, [&] { return gamma.draw(s); });
        })
        .def("tabulated_gammas", [](Sfc64& s, double shape, std::size_t n) {
            // Constructed from `shape` alone, just as in `tabulated_gamma_table`, so calling that
            // with the same shape shows the table behind these draws.
            const TabulatedGamma gamma(shape);
            return many<double>(n, [&] { return gamma.draw(s); });
        });
}
