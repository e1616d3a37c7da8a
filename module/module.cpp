// The extension module `kestrune`: its docstring, `sample`, `simulate`, `moments` and
// `__version__`.
// The work happens in the drivers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/driver.hpp"
#include "module/moments.hpp"
#include "module/moments_doc.hpp"
#include "module/simulate.hpp"
#include "module/simulate_doc.hpp"

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION, the version in pyproject.toml, is defined by the build"
#endif

namespace py = pybind11;

namespace {

constexpr const char* module_doc = R"(
        Fast multi-stage birth process simulation
        -----------------------------------------

        .. currentmodule:: kestrune

        .. autosummary::
           :toctree: _generate

           sample
    )";

// simulate's arguments, `times` positional and the rest keywords, followed by those of
// `Extra`, which `extra` names.
template <typename... Extra, typename... Names>
void define_simulate(py::module_& m, const char* name, const char* doc, Names... extra) {
    m.def(
        name,
        [](py::object times, double cct, std::int64_t shape, py::object n0, double death_rate,
           const std::string& start, bool stages, std::uint64_t seed, std::int64_t n_samples,
           std::int64_t n_threads, const std::string& method, std::optional<double> tau,
           Extra... more) {
            return kestrune::simulate_rows(times, cct, shape, n0, death_rate, start, stages,
                                           seed, n_samples, n_threads, method, tau, more...);
        },
        doc, py::arg("times"), py::kw_only(), py::arg("cct") = 1.0, py::arg("shape") = 1,
        py::arg("n0") = 1, py::arg("death_rate") = 0.0, py::arg("start") = "first",
        py::arg("stages") = false, py::arg("seed") = 42, py::arg("n_samples") = 100,
        py::arg("n_threads") = 1, py::arg("method") = "exact", py::arg("tau") = py::none(),
        extra...);
}

}  // namespace

PYBIND11_MODULE(kestrune, m) {
    m.doc() = module_doc;
    // The defaults of cct and T are Python ints on purpose: the signature shows 1 and 5.
    m.def("sample", &kestrune::sample, py::arg("cct") = 1, py::arg("shape") = 1,
          py::arg("n0") = 1, py::arg("T") = 5, py::arg("tau") = 0.1,
          py::arg("rel_tau") = false, py::arg("seed") = 42, py::arg("n_samples") = 100,
          py::arg("n_threads") = 1, py::arg("batch") = false, py::arg("percentile") = 0.99);
    {
        // The functions below write their own signature line, in the form inspect reads.
        py::options options;
        options.disable_function_signatures();
        define_simulate(m, "simulate", kestrune::simulate_doc);
        // Rows first_row, first_row + 1, ... of the same call of simulate, for kestrune_dask,
        // whose blocks each compute a range of rows.
        define_simulate<std::uint64_t>(
            m, "_simulate_rows",
            "_simulate_rows(times, *, cct=1.0, shape=1, n0=1, death_rate=0.0, start='first', "
            "stages=False, seed=42, n_samples=100, n_threads=1, method='exact', tau=None, "
            "first_row)\n--\n\nRows first_row to first_row + n_samples - 1 of simulate(...).",
            py::arg("first_row"));
        m.def("moments", &kestrune::moments, kestrune::moments_doc, py::arg("times"),
              py::kw_only(), py::arg("cct") = 1.0, py::arg("shape") = 1, py::arg("n0") = 1,
              py::arg("death_rate") = 0.0, py::arg("start") = "first",
              py::arg("stages") = false, py::arg("method") = "exact",
              py::arg("tau") = py::none());
    }
    m.attr("__version__") = KESTRUNE_VERSION;
}
