// The moments of the step rule on the grid of tau (see model/moments.hpp for the forms): in
// each step an individual first dies with probability 1 - e^(-death_rate tau); a survivor
// advances K ~ Poisson(shape tau / cct) stages, becoming 2^q individuals in stage
// (i + K) mod s, q = (i + K) div s, that land together.
#pragma once

#include <cstdint>
#include <vector>

#include "model/moment_terms.hpp"
#include "model/moments.hpp"

namespace kestrune {

// Means and variances of the totals after steps[j] steps; false when interrupted.
bool step_total_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* variance, WorkBudget& budget);

// Means and covariance matrices of the counts per stage after steps[j] steps, by stage pairs
// (narrowed unless `form` is full_matrix); false when interrupted.
bool step_stage_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* covariance, WorkBudget& budget, StageForm form);

}  // namespace kestrune
