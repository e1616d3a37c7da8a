#include "module/moments.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "model/exact_moments.hpp"
#include "model/moments.hpp"
#include "module/interpreter_signals.hpp"
#include "module/limits.hpp"
#include "module/model_arguments.hpp"

namespace py = pybind11;

namespace kestrune {
namespace {

// The working memory beyond the result, in bytes, roughly. Counts per stage by stage pairs
// (the step rule, and the exact moments where they are the cheaper form) keep a handful of
// shape x shape matrices; by joint stage counts, for every time, the weights of the pairs'
// joint stage counts (about 2 k c t of them, and their Poisson tail). The step totals keep
// one variance per stage and step.
double working_bytes(const ModelArguments& arguments) {
    const double s = static_cast<double>(arguments.model.shape);
    const double times = static_cast<double>(arguments.times.size());
    const double last_time = arguments.times.empty() ? 0.0 : arguments.times.back();
    double bytes = 16.0 * 8.0 * s;
    if (arguments.method == Method::step) {
        const double last_step =
            arguments.steps.empty() ? 0.0 : static_cast<double>(arguments.steps.back());
        bytes += arguments.stages ? 6.0 * 8.0 * s * s : 8.0 * s * last_step;
    } else if (arguments.stages) {
        if (cheaper_stage_form(arguments.model, arguments.times) == StageForm::matrix) {
            bytes += 6.0 * 8.0 * s * s;
        } else {
            const double pair_stages = 2.0 * s / arguments.model.cct * 1.01 * last_time;
            const double longest = pair_stages + 40.0 * std::sqrt(pair_stages) + 300.0;
            bytes += 8.0 * times * longest + 3.0 * 8.0 * s * s;
        }
    }
    return bytes;
}

}  // namespace

py::tuple moments(py::handle times, double cct, std::int64_t shape, py::handle n0,
                  double death_rate, const std::string& start, bool stages,
                  const std::string& method, std::optional<double> tau) {
    const ModelArguments arguments =
        parse_model_arguments(times, cct, shape, n0, death_rate, start, stages, method, tau);
    const std::size_t count = arguments.times.size();
    const std::size_t width = arguments.stages ? arguments.model.shape : 1;
    // With 2 times, 3 stages and stages on, there are 6 means and 2 * 3 * 3 = 18 covariances, 192
    // bytes in all. Without stages width is 1 and both arrays hold one value per time.
    const double means = static_cast<double>(count) * static_cast<double>(width);
    const double spreads = means * (arguments.stages ? static_cast<double>(width) : 1.0);
    const double result_bytes = 8.0 * (means + spreads);
    // Comes before the arrays are made, so that a request too large is refused with its sizes
    // named.
    require_memory("moments", result_bytes + working_bytes(arguments),
                   byte_size(result_bytes) + " for the results, " +
                       byte_size(working_bytes(arguments)) + " to compute them");

    std::vector<py::ssize_t> mean_shape{static_cast<py::ssize_t>(count)};
    std::vector<py::ssize_t> spread_shape{static_cast<py::ssize_t>(count)};
    if (arguments.stages) {
        mean_shape.push_back(static_cast<py::ssize_t>(width));
        spread_shape.push_back(static_cast<py::ssize_t>(width));
        spread_shape.push_back(static_cast<py::ssize_t>(width));
    }
    py::array_t<double> mean(mean_shape);
    py::array_t<double> spread(spread_shape);
    // Without times there is nothing to compute, but the arrays keep their full number of
    // dimensions, for example (0, 3) and (0, 3, 3) with three stages.
    if (count == 0) return py::make_tuple(std::move(mean), std::move(spread));

    const MomentsRequest request{arguments.model,  &arguments.start,
                                 &arguments.times, arguments.stages,
                                 arguments.method == Method::step, arguments.tau,
                                 &arguments.steps};
    // No stop flag is given, because no other thread shares this computation. Signals are polled
    // from the main thread alone, the one on which Python runs its signal handlers.
    const InterruptPoll interrupt{nullptr,
                                  on_main_thread() ? &signals_pending_reacquiring_lock : nullptr};
    // Taken while the lock is still held, so that the released block below handles plain pointers
    // and no Python objects.
    double* mean_data = mean.mutable_data();
    double* spread_data = spread.mutable_data();
    MomentsEnd end;
    {
        const py::gil_scoped_release released;
        end = compute_moments(request, mean_data, spread_data, interrupt);
    }
    // The block above has ended and the lock is held again, which both PyErr_Occurred and
    // error_already_set need. Throwing here drops the two arrays, so partly written results never
    // reach the caller.
    if (end == MomentsEnd::interrupted || PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return py::make_tuple(std::move(mean), std::move(spread));
}

}  // namespace kestrune
