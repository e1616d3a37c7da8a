/*
 * Gathers what every moment routine shares (rates, residue table, stable proportions) once, then
 * hands it with one work budget to a single routine, picked by step or exact law and by stages or
 * totals.
 */
#include "model/moments.hpp"

#include "model/exact_moments.hpp"
#include "model/step_moments.hpp"

namespace kestrune {

MomentsEnd compute_moments(const MomentsRequest& request, double* mean, double* spread,
                           const InterruptPoll& interrupt) {
    MomentsContext context{model_rates(request.model), request.start,
                           make_residue_table(request.model.shape), {}};
    // start_means and covariance_from_factorial read the proportions only for this kind of start.
    if (request.start->kind == StartKind::stable) {
        context.stable = stable_stage_proportions(request.model.shape);
    }
    // Nothing is left at first, so the first `spend` polls at once; a stop then holds for every
    // later one.
    WorkBudget budget{&interrupt};
    bool completed;
    if (request.step) {
        completed = request.stages
                        ? step_stage_moments(context, request.tau, *request.steps, mean, spread,
                                             budget, request.stage_form)
                        : step_total_moments(context, request.tau, *request.steps, mean, spread,
                                             budget);
    } else {
        // Only here is `times` dereferenced, and `steps` only in the branch above.
        completed = request.stages
                        ? exact_stage_moments(context, *request.times, mean, spread, budget,
                                              request.stage_form)
                        : exact_total_moments(context, *request.times, mean, spread, budget,
                                              request.total_form);
    }
    return completed ? MomentsEnd::completed : MomentsEnd::interrupted;
}

}  // namespace kestrune
