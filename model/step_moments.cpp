#include "model/step_moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/pair_propagation.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double ln2 = 0.6931471805599453;
constexpr double no_reach = std::numeric_limits<double>::infinity();

// One product from the step number, so that rounding errors do not pile up from step to step.
double grid_time(std::uint64_t step, double tau) { return static_cast<double>(step) * tau; }

// The probabilities of the jumps of one step, to a total of 1 (model/poisson_mass.hpp).
void jump_run(double lambda, PoissonRun& jumps) {
    poisson_run(lambda, no_reach, jumps);
    const double total = inverse_total(jumps.terms);
    for (double& term : jumps.terms) term *= total;
}

// Writes one total or a value per stage to out. It also leaves g holding the residue masses at
// time t, which both callers go on to use, so a call for another time must not come in between.
void write_means(const MomentsContext& context, double t, bool totals_only, PoissonRun& run,
                 std::vector<double>& g, std::vector<double>& means, double* out) {
    const ModelRates& rates = context.rates;
    residue_masses(context.table, rates.kc * t, run, g);
    start_means(*context.start, context.table, context.stable, g, means);
    if (!totals_only) {
        for (std::size_t a = 0; a < means.size(); ++a) out[a] = unscale(means[a], rates.beta * t);
        return;
    }
    double total = 0.0;
    for (const double m : means) total += m;
    // In the stable case the scaled total is the starting total itself, which replaces the sum and
    // its rounding.
    if (context.start->kind == StartKind::stable) total = static_cast<double>(context.start->total);
    *out = unscale(total, rates.beta * t);
}

}  // namespace

bool step_total_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* variance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const std::size_t count = steps.size();
    if (count == 0) return true;
    const std::uint64_t last = steps.back();
    const double lambda = rates.k * tau;
    const double survival = platform::exp(-rates.death_rate * tau);
    const double death = -platform::expm1(-rates.death_rate * tau);
    PoissonRun jumps, run;
    jump_run(lambda, jumps);
    const std::size_t runs = jumps.terms.size();
    const auto first_jump = static_cast<std::size_t>(jumps.first);
    // P(K > n) and P(K <= n) for n in the run, each summed from its own end.
    std::vector<double> above(runs), below(runs);
    double sum = 0.0;
    for (std::size_t q = runs; q-- > 0;) {
        above[q] = sum;
        sum += jumps.terms[q];
    }
    sum = 0.0;
    for (std::size_t q = 0; q < runs; ++q) {
        sum += jumps.terms[q];
        below[q] = sum;
    }
    // 2^q e^(-beta tau) for the q divisions of a jump: the offspring's totals in units of the
    // mean's growth over the step.
    const std::size_t most_divisions = (size - 1 + first_jump + runs) / size + 1;
    std::vector<double> doubling(most_divisions + 1);
    for (std::size_t q = 0; q <= most_divisions; ++q) {
        doubling[q] = platform::exp(static_cast<double>(q) * ln2 - rates.beta * tau);
    }

    // offspring[h * s + i]: Var(T(h tau) . X_i) e^(-2 beta (h + 1) tau), h = 0 .. last - 1.
    std::vector<double> offspring(static_cast<std::size_t>(last) * size);
    std::vector<double> g, totals, increments, means;
    for (std::uint64_t h = 0; h < last; ++h) {
        residue_masses(context.table, rates.kc * grid_time(h, tau), run, g);
        total_means(context.table, g, totals, increments);
        for (std::size_t i = 0; i < size; ++i) {
            double mean_offspring = 0.0;
            double spread = 0.0;
            double earlier = 0.0;
            for (std::size_t q = 0; q < runs; ++q) {
                const std::size_t level = i + first_jump + q;
                const double y = doubling[level / size] * totals[level % size];
                mean_offspring += jumps.terms[q] * y;
                // Y = y_K0 + sum_(n < K) d_n with d_n the increment from level i + n.
                const double d = doubling[level / size] * increments[level % size];
                spread += d * above[q] * (2.0 * earlier + d * below[q]);
                earlier += d * below[q];
            }
            offspring[h * size + i] =
                survival * spread + survival * death * mean_offspring * mean_offspring;
        }
        if (!spend(budget, static_cast<double>(size * runs))) return false;
    }

    std::vector<double> spreads(count, 0.0);
    for (std::size_t j = 0; j < count; ++j) {
        const double t = grid_time(steps[j], tau);
        const double scale = second_moment_scale(rates.beta, t);
        write_means(context, t, true, run, g, means, mean + j);
        if (context.start->kind == StartKind::stable) {
            total_means(context.table, g, totals, increments);
            spreads[j] = static_cast<double>(context.start->total) *
                         stable_spread(context.stable, increments) *
                         platform::exp(2.0 * rates.beta * t - scale);
        }
    }
    for (std::uint64_t l = 0; l < last; ++l) {
        residue_masses(context.table, rates.kc * grid_time(l, tau), run, g);
        start_means(*context.start, context.table, context.stable, g, means);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint64_t n = steps[j];
            if (n <= l) continue;
            const double scale = second_moment_scale(rates.beta, grid_time(n, tau));
            const double* row = offspring.data() + (n - 1 - l) * size;
            double sum_i = 0.0;
            for (std::size_t i = 0; i < size; ++i) sum_i += means[i] * row[i];
            spreads[j] += sum_i * platform::exp(rates.beta * grid_time(l, tau) +
                                                2.0 * rates.beta * grid_time(n - l, tau) - scale);
        }
        if (!spend(budget, static_cast<double>(size * (count + 1)))) return false;
    }
    for (std::size_t j = 0; j < count; ++j) {
        variance[j] = unscale(spreads[j], second_moment_scale(rates.beta, grid_time(steps[j], tau)));
    }
    return true;
}

namespace {

enum class PairsRun : unsigned char { completed, interrupted, uncertified };

// What every step of the counts per stage shares.
struct StepPairs {
    std::vector<double> masses;      // the residue masses of one step: its mean, twisted
    std::vector<double> pairs_made;  // see step_stage_moments
    std::vector<double> untwist;     // 2^(2a/s): a diagonal entry of F in the frame of H
};

PairsRun step_stage_run(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, const StepPairs& step,
                        bool narrowed, double* mean, double* covariance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::size_t size = rates.shape;
    PoissonRun run;
    std::vector<double> g, means, made(size), factorial, variances;
    PairMoments pairs = no_pairs(size, narrowed);
    PairScratch scratch;
    // The scale grows by second_moment_scale(beta, tau) a step: the factor is taken from that
    // difference itself (1 while the population grows), not from two rounded scales, whose
    // rounding every pair would carry through all its later steps.
    const double carried =
        platform::exp(2.0 * rates.beta * tau - second_moment_scale(rates.beta, tau));
    std::uint64_t n = 0;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        for (; n < steps[j]; ++n) {
            const double t = grid_time(n, tau);
            residue_masses(context.table, rates.kc * t, run, g);
            start_means(*context.start, context.table, context.stable, g, means);
            for (std::size_t a = 0; a < size; ++a) {
                double sum = 0.0;
                const double* row = step.pairs_made.data() + a * size;
                for (std::size_t i = 0; i < size; ++i) sum += row[i] * means[i];
                made[a] = sum;
            }
            const double next_scale = second_moment_scale(rates.beta, grid_time(n + 1, tau));
            const double fresh =
                platform::exp(2.0 * rates.beta * tau + rates.beta * t - next_scale);
            if (!carry_pairs(step.masses, carried, pairs, scratch, budget)) {
                return PairsRun::interrupted;
            }
            // The daughters of this step land together: their pairs start on the diagonal.
            for (std::size_t a = 0; a < size; ++a) {
                const double value = fresh * made[a] * step.untwist[a];
                if (value == 0.0) continue;
                pairs.twisted[a * size + a] += value;
                pairs.empty = false;
            }
            if (!spend(budget, static_cast<double>(size * size))) return PairsRun::interrupted;
        }
        const double t = grid_time(steps[j], tau);
        write_means(context, t, false, run, g, means, mean + j * size);
        untwisted_pairs(pairs, context.table, factorial);
        covariance_from_factorial(rates, *context.start, context.table, context.stable, g, t,
                                  factorial, covariance + j * size * size, variances);
        if (!pairs_certified(pairs, context.table, variances)) return PairsRun::uncertified;
    }
    return PairsRun::completed;
}

}  // namespace

bool step_stage_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* covariance, WorkBudget& budget, StageForm form) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    if (steps.empty()) return true;
    const double lambda = rates.k * tau;
    PoissonRun jumps, run;
    StepPairs step;
    // One step's mean, scaled by e^(-beta tau), is the circulant of these in the frame of H.
    span_masses(context.table, rates.kc * tau, run, step.masses);
    // pairs_made[a * s + i]: the ordered pairs of daughters that one individual of stage i
    // lands in stage a in one step, 2^q (2^q - 1) for q divisions, in mean, scaled by
    // e^(-2 beta tau).
    jump_run(lambda, jumps);
    step.pairs_made.assign(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t q = 0; q < jumps.terms.size(); ++q) {
            const std::size_t level = i + static_cast<std::size_t>(jumps.first) + q;
            if (level < size) continue;
            const double divisions = static_cast<double>(level / size);
            const double weight =
                platform::exp(platform::log(jumps.terms[q]) - rates.death_rate * tau -
                              2.0 * rates.beta * tau + divisions * ln2) *
                platform::expm1(divisions * ln2);
            step.pairs_made[(level % size) * size + i] += weight;
        }
    }
    step.untwist.resize(size);
    for (std::size_t a = 0; a < size; ++a) {
        step.untwist[a] = 1.0 / (context.table.halving[a] * context.table.halving[a]);
    }
    // Narrowed rows first; should their error bound not hold, every offset of the runs.
    for (const bool narrowed : {form != StageForm::full_matrix, false}) {
        switch (step_stage_run(context, tau, steps, step, narrowed, mean, covariance, budget)) {
            case PairsRun::completed: return true;
            case PairsRun::interrupted: return false;
            case PairsRun::uncertified: break;
        }
    }
    return true;
}

}  // namespace kestrune
