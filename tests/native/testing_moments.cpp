// Test-only access to each exact form of kestrune.moments, so that the tests can hold every
// form to the oracles and the forms to each other, whichever one moments would pick.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/moments.hpp"
#include "module/model_arguments.hpp"
#include "tests/native/testing_registry.hpp"

namespace py = pybind11;
using namespace kestrune;

namespace {

// kestrune.moments(times, ...) by the form named: "forward" or "backward" for totals,
// "counts", "matrix" or "full_matrix" for counts per stage (the step rule: the last two).
py::tuple moments_by_form(py::handle times, const std::string& form, double cct,
                          std::int64_t shape, py::handle n0, double death_rate,
                          const std::string& start, bool stages, const std::string& method,
                          std::optional<double> tau) {
    const ModelArguments arguments =
        parse_model_arguments(times, cct, shape, n0, death_rate, start, stages, method, tau);
    // The request holds pointers to the start, times and steps inside `arguments`, not copies of
    // them, so `arguments` must stay alive and unmoved until compute_moments returns.
    MomentsRequest request{arguments.model,  &arguments.start,
                           &arguments.times, arguments.stages,
                           arguments.method == Method::step, arguments.tau,
                           &arguments.steps};
    if (form == "forward" || form == "backward") {
        // The step rule is refused here even for totals: with stages false and the step method, no
        // form name is accepted.
        if (stages || request.step) throw std::invalid_argument(form + " is a form of exact totals");
        request.total_form = form == "forward" ? TotalForm::forward : TotalForm::backward;
    } else if (form == "counts" || form == "matrix" || form == "full_matrix") {
        // Both matrix forms take either method, while "counts" takes only the exact one. Without
        // stages all three are refused, since the arrays below would then have no stage axes.
        if (!stages || (request.step && form == "counts")) {
            throw std::invalid_argument(form + " is not a form of these counts per stage");
        }
        request.stage_form = form == "counts"   ? StageForm::counts
                             : form == "matrix" ? StageForm::matrix
                                                : StageForm::full_matrix;
    } else {
        throw std::invalid_argument("unknown form " + form);
    }
    // With 3 times and shape 4, counts per stage give a mean of 3 x 4 and a spread of 3 x 4 x 4,
    // one square block per time. Totals give two arrays of length 3, and the width of 1 goes
    // unused.
    const auto count = static_cast<py::ssize_t>(arguments.times.size());
    const auto width = static_cast<py::ssize_t>(stages ? arguments.model.shape : 1);
    py::array_t<double> mean(stages ? std::vector<py::ssize_t>{count, width}
                                    : std::vector<py::ssize_t>{count});
    py::array_t<double> spread(stages ? std::vector<py::ssize_t>{count, width, width}
                                      : std::vector<py::ssize_t>{count});
    // With no times there is nothing to fill, and the empty arrays are returned with their usual
    // number of axes. A wrong form still raises, as the form is checked first.
    if (count > 0) {
        compute_moments(request, mean.mutable_data(), spread.mutable_data(),
                        InterruptPoll{nullptr, nullptr});
    }
    return py::make_tuple(std::move(mean), std::move(spread));
}

}  // namespace

void register_moments(py::module_& m) {
    // The defaults ask for exact totals, so "forward" and "backward" work as they are, whereas the
    // other forms need stages=True.
    m.def("moments_by_form", &moments_by_form, py::arg("times"), py::arg("form"),
          py::arg("cct") = 1.0, py::arg("shape") = 1, py::arg("n0") = 1,
          py::arg("death_rate") = 0.0, py::arg("start") = "first", py::arg("stages") = false,
          py::arg("method") = "exact", py::arg("tau") = py::none());
}
