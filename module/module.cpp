// The extension module `kestrune`: its docstring, `sample` and `__version__`. The work
// happens in the driver.
#include <pybind11/pybind11.h>

#include "module/driver.hpp"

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

}  // namespace

PYBIND11_MODULE(kestrune, m) {
    m.doc() = module_doc;
    // The defaults of cct and T are Python ints on purpose: the signature shows 1 and 5.
    m.def("sample", &kestrune::sample, py::arg("cct") = 1, py::arg("shape") = 1,
          py::arg("n0") = 1, py::arg("T") = 5, py::arg("tau") = 0.1,
          py::arg("rel_tau") = false, py::arg("seed") = 42, py::arg("n_samples") = 100,
          py::arg("n_threads") = 1, py::arg("batch") = false, py::arg("percentile") = 0.99);
    m.attr("__version__") = "0.0.4";
}
