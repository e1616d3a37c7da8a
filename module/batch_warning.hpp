// The RuntimeWarning of a batch call whose window of jump counts moves individuals a
// noticeably different mean number of stages per step than the model: batch results then
// drift from the model's, step after step.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "model/jump_plan.hpp"
#include "module/float_repr.hpp"

namespace kestrune {

// How far the window's mean jump may stray from lambda, relative to lambda.
inline constexpr double tolerated_window_bias = 0.01;

// The percentiles a warning may suggest instead, smallest (shortest window) first.
inline constexpr double remedy_percentiles[] = {0.999, 0.9999, 0.99999};

namespace detail {

inline std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.3g%%", fraction * 100.0);
    return text;
}

inline std::string significant(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

// What to do where none of remedy_percentiles helps. Below lambda of about 0.04 the
// search bound lambda + 10 sqrt(lambda) ends every window before k = 2; above about 128,
// lambda^k overflows inside the window, which no percentile moves.
inline std::string no_remedy(double lambda) {
    std::string text = "No percentile up to 0.99999 helps: ";
    if (lambda < 1.0) {
        return text + "for λ below about 0.04 the searches stop at λ + 10 sqrt(λ), below 2, "
                      "so the window holds k = 0 and 1 at most. Use a longer tau (λ of at "
                      "least 0.04) or batch=False.";
    }
    return text + "for λ above about 120 the window's terms leave double precision (λ^k "
                  "overflows, and above 745 e^-λ underflows to 0). Use a shorter tau (λ of "
                  "at most 120) or batch=False.";
}

}  // namespace detail

// The warning's text, or nothing when the call needs none. No mean of 0 or below has a
// bias to report: nobody moves. A threshold of 4294967295 leaves every stage below the
// population limit to the per-individual rule, so the window cannot bias the results.
// std::nullopt in the text's place when a remedy's plan was interrupted.
inline std::optional<std::string> batch_window_warning(std::uint32_t shape, double tau,
                                                       double cct, double percentile,
                                                       const BatchPlan& plan,
                                                       const InterruptPoll& interrupt) {
    const double lambda = poisson_mean(shape, tau, cct);
    if (!(lambda > 0.0) || plan.jump.threshold == 0xffffffffu) return std::string();
    const double bias = window_bias(plan, lambda);
    if (!(std::fabs(bias) > tolerated_window_bias)) return std::string();

    const JumpPlan& jump = plan.jump;
    const double mean = window_mean_jump(plan, lambda);
    std::string text = "batch mode: at λ = shape * tau / cct = " + float_repr(lambda) +
                       ", percentile=" + float_repr(percentile) +
                       " gives the window of jump counts [" + std::to_string(jump.kmin) +
                       ", " + std::to_string(jump.kmax) + ")";
    if (jump.kmin >= jump.kmax) {
        text += " (empty)";
    } else if (jump.kmin == 0 && jump.kmax == 1) {
        text += " (only k = 0)";
    }
    text += ", whose mean jump is " + detail::significant(mean) + " instead of λ: a bias of " +
            detail::percent(bias);
    if (mean == 0.0) {
        text += ", and a stage of " + std::to_string(jump.threshold) +
                " or more individuals never moves";
    }
    text += ". ";
    for (const double remedy : remedy_percentiles) {
        const std::optional<BatchPlan> other =
            compute_batch_plan(shape, tau, cct, remedy, interrupt);
        if (!other) return std::nullopt;
        const double other_bias = window_bias(*other, lambda);
        if (std::fabs(other_bias) < tolerated_window_bias) {
            return text + "percentile=" + float_repr(remedy) + " brings the bias under 1% (" +
                   detail::percent(other_bias) + ").";
        }
    }
    return text + detail::no_remedy(lambda);
}

// Issues the warning, once, through Python's warnings module, so that filters and
// `-W error` apply to it; the exception a filter turns it into, or an interrupt, leaves
// as pybind11::error_already_set. Runs on the calling thread, before the samples.
inline void warn_if_batch_window_biased(std::uint32_t shape, double tau, double cct,
                                        double percentile, const BatchPlan& plan,
                                        const InterruptPoll& interrupt) {
    const std::optional<std::string> text =
        batch_window_warning(shape, tau, cct, percentile, plan, interrupt);
    if (!text) throw pybind11::error_already_set();
    if (text->empty()) return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text->c_str(), 1) != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace kestrune
