// The moments of the continuous-time process (see model/moments.hpp for the forms).
#pragma once

#include <vector>

#include "model/moment_terms.hpp"
#include "model/moments.hpp"

namespace kestrune {

// Means and variances of the totals at every time; false when interrupted.
bool exact_total_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* variance, WorkBudget& budget, TotalForm form);

// The form of the counts per stage that `cheaper` stands for at these times.
StageForm cheaper_stage_form(const StageModel& model, const std::vector<double>& times);

// Means and covariance matrices of the counts per stage at every time; false when
// interrupted.
bool exact_stage_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* covariance, WorkBudget& budget, StageForm form);

}  // namespace kestrune
