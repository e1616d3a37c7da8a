// The RuntimeWarning of a batch call whose results drift from the model's. The batch rule
// moves a large stage by the window's jump law, cut short and renormalised; the difference
// of its mean from the model's is small in one step and compounds over all of them, so the
// warning judges the mean of the last column, after the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/interrupt.hpp"
#include "model/jump_plan.hpp"

namespace kestrune {

// What the warning needs to know of a batch call.
struct BatchCall {
    std::uint32_t shape;
    std::uint32_t n0;
    double tau;  // the step actually used, already scaled by cct when rel_tau is set
    double cct;
    double percentile;
    std::uint64_t columns;  // ceil(T / tau); the last column comes after columns - 1 steps
};

// How far the estimated final mean may stray from the model's, relative to it.
inline constexpr double tolerated_final_bias = 0.01;

// The percentiles a warning may propose instead, smallest (shortest window) first.
inline constexpr double remedy_percentiles[] = {0.999, 0.9999, 0.99999};

// The warning's text, or an empty one when the call needs none; std::nullopt when a poll
// reported an interrupt, whose exception then stays pending.
std::optional<std::string> batch_warning_text(const BatchCall& call, const BatchPlan& plan,
                                              const InterruptPoll& interrupt);

// Issues the warning, once, through Python's warnings module, so that filters and
// `-W error` apply to it; the exception a filter turns it into, or an interrupt, leaves as
// pybind11::error_already_set. Runs on the calling thread, before the samples.
void warn_if_batch_biased(const BatchCall& call, const BatchPlan& plan,
                          const InterruptPoll& interrupt);

}  // namespace kestrune
