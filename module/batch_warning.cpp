#include "module/batch_warning.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <pybind11/pybind11.h>

#include "model/mean_growth.hpp"
#include "model/step_simulation.hpp"
#include "module/float_repr.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.3g%%", fraction * 100.0);
    return text;
}

std::string significant(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

// The estimated relative bias of the final mean under `plan`, against the model's
// ln growth `log_model`: the batch rule's mean step matrix (every stage taken as batched,
// the rounding of the shares aside) against the Poisson law's, over the whole run.
std::optional<double> final_bias(const BatchCall& call, const BatchPlan& plan,
                                 double log_model, const InterruptPoll& interrupt) {
    const double lambda = poisson_mean(call.shape, call.tau, call.cct);
    const std::optional<double> log_window =
        log_window_growth(plan, lambda, call.shape, call.columns - 1u, interrupt);
    if (!log_window) return std::nullopt;
    return platform::expm1(*log_window - log_model);
}

std::string window_text(const BatchPlan& plan, double lambda) {
    const JumpPlan& jump = plan.jump;
    const std::string window =
        "[" + std::to_string(jump.kmin) + ", " + std::to_string(jump.kmax) + ")";
    const std::string stuck = jump.threshold == 1u
                                  ? "nobody moves"
                                  : "a stage of " + std::to_string(jump.threshold) +
                                        " or more individuals never moves";
    if (jump.kmin >= jump.kmax) {
        return "the empty window of jump counts " + window + ": " + stuck +
               ", and the population cannot grow";
    }
    if (jump.kmin == 0u && jump.kmax == 1u) {
        return "the window of jump counts " + window + ", which holds only the jump 0: " +
               stuck + ", and the population cannot grow";
    }
    if (batch_moves_nobody(plan)) {
        return "the window of jump counts " + window + ", whose shares all come out as 0: " +
               stuck + ", and the population cannot grow";
    }
    return "the window of jump counts " + window + ", whose mean jump is " +
           significant(window_mean_jump(plan, lambda)) + " instead of λ";
}

// The call that draws the same steps without a window, exactly, at any population.
std::string unbiased_call(const BatchCall& call) {
    const double lambda = poisson_mean(call.shape, call.tau, call.cct);
    const std::string times =
        float_repr(call.tau) + " * numpy.arange(" + std::to_string(call.columns) + ")";
    const std::string model = "cct=" + float_repr(call.cct) + ", shape=" +
                              std::to_string(call.shape) + ", n0=" + std::to_string(call.n0);
    if (lambda <= max_step_mean) {
        return "kestrune.simulate(" + times + ", " + model + ", method=\"step\", tau=" +
               float_repr(call.tau) + ") draws these steps without a window, exactly, at any "
               "population.";
    }
    // The step method takes means up to max_step_mean; the process itself has the model's
    // mean at the step times.
    return "kestrune.simulate(" + times + ", " + model + ") simulates the process itself, "
           "whose mean at these times is the model's.";
}

}  // namespace

std::optional<std::string> batch_warning_text(const BatchCall& call, const BatchPlan& plan,
                                              const InterruptPoll& interrupt) {
    const double lambda = poisson_mean(call.shape, call.tau, call.cct);
    // No mean of 0 or below has a bias to report: nobody moves in the model either. A
    // threshold of 4294967295 leaves every stage below the population limit to the
    // per-individual rule, so the window cannot bias the results. A single column has no
    // step.
    if (!(lambda > 0.0) || plan.jump.threshold == 0xffffffffu || call.columns <= 1u) {
        return std::string();
    }
    const std::uint64_t steps = call.columns - 1u;
    const std::optional<double> log_model =
        log_poisson_growth(lambda, call.shape, steps, interrupt);
    if (!log_model) return std::nullopt;
    const std::optional<double> bias = final_bias(call, plan, *log_model, interrupt);
    if (!bias) return std::nullopt;
    if (!(std::fabs(*bias) > tolerated_final_bias)) return std::string();

    std::string text = "batch mode: at λ = shape * tau / cct = " + float_repr(lambda) +
                       ", percentile=" + float_repr(call.percentile) + " gives " +
                       window_text(plan, lambda) + ". Over the " + std::to_string(steps) +
                       (steps == 1u ? " step" : " steps") +
                       " of the call, that puts the final mean an estimated " +
                       percent(*bias) + " off the model's. ";
    for (const double remedy : remedy_percentiles) {
        const std::optional<BatchPlan> other =
            compute_batch_plan(call.shape, call.tau, call.cct, remedy, interrupt);
        if (!other) return std::nullopt;
        const std::optional<double> other_bias = final_bias(call, *other, *log_model, interrupt);
        if (!other_bias) return std::nullopt;
        if (std::fabs(*other_bias) < tolerated_final_bias) {
            return text + "percentile=" + float_repr(remedy) + " brings it under 1% (" +
                   percent(*other_bias) + ").";
        }
    }
    return text + "No percentile up to 0.99999 brings it under 1%: " + unbiased_call(call);
}

void warn_if_batch_biased(const BatchCall& call, const BatchPlan& plan,
                          const InterruptPoll& interrupt) {
    const std::optional<std::string> text = batch_warning_text(call, plan, interrupt);
    if (!text) throw pybind11::error_already_set();
    if (text->empty()) return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text->c_str(), 1) != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace kestrune
