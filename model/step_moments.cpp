/*
 * Works out the mean and the spread of a population on a grid of fixed steps, once for the totals
 * and once for the counts per stage. Means are evaluated directly at a grid time, without stepping
 * towards it. Spread is gathered step by step: the totals add up what each step contributes to the
 * final variance, while the stages carry a matrix of pairs forward. Values are held divided by
 * exponential growth factors, which are multiplied back on output. The requested steps must be
 * non-decreasing, and a refusal from the work budget ends either calculation with false and its
 * results incomplete.
 */
#include "model/step_moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double ln2 = 0.6931471805599453;
constexpr double no_reach = std::numeric_limits<double>::infinity();

// One product from the step number, so that rounding errors do not pile up from step to step.
double grid_time(std::uint64_t step, double tau) { return static_cast<double>(step) * tau; }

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

// Splits the variance of the total after n steps by the step in which it arises: the mean number
// in each stage before step l, times the variance one such individual causes in that step, seen
// through the mean growth of the n - 1 - l steps left. A stable start adds the spread of its own
// random split.
bool step_total_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* variance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const std::size_t count = steps.size();
    // Must come before steps.back(), which is undefined for an empty vector.
    if (count == 0) return true;
    const std::uint64_t last = steps.back();
    const double lambda = rates.k * tau;
    const double survival = platform::exp(-rates.death_rate * tau);
    // expm1 keeps the digits of a small death probability that 1 - survival would cancel.
    const double death = -platform::expm1(-rates.death_rate * tau);
    PoissonRun jumps, run;
    poisson_run(lambda, no_reach, jumps);
    const std::size_t runs = jumps.terms.size();
    const auto first_jump = static_cast<std::size_t>(jumps.first);
    // P(K > n) and P(K <= n) for n in the run, each summed from its own end.
    std::vector<double> above(runs), below(runs);
    double sum = 0.0;
    for (std::size_t q = runs; q-- > 0;) {
        // Stored before the term is added, so a jump count is not above itself; below adds first
        // and includes it. Terms 0.2, 0.5, 0.3 give above 0.8, 0.3, 0 and below 0.2, 0.7, 1.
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
                // Stage and divisions in one number: from stage 3 of 4, a jump of 6 gives level 9,
                // so 2 divisions and stage 1.
                const std::size_t level = i + first_jump + q;
                const double y = doubling[level / size] * totals[level % size];
                mean_offspring += jumps.terms[q] * y;
                // Y = y_K0 + sum_(n < K) d_n with d_n the increment from level i + n.
                const double d = doubling[level / size] * increments[level % size];
                // For m < n the events K > m and K > n have covariance P(K <= m) P(K > n). Hence
                // earlier holds the sum of d_m P(K <= m) over the smaller jumps and must be
                // updated after this line.
                spread += d * above[q] * (2.0 * earlier + d * below[q]);
                earlier += d * below[q];
            }
            // The variance of Y times an independent survival indicator: p Var(Y) + p (1 - p)
            // E(Y)^2.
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
        // Other starts are fixed counts, so their spread begins at 0. The g used here is the one
        // write_means has just set for t.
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
            // For n = 3, the step from l = 0 leaves 2 steps to go and reads row 2; l = 2 reads row
            // 0. The rows suffice because no n exceeds the last entry of steps.
            const double* row = offspring.data() + (n - 1 - l) * size;
            double sum_i = 0.0;
            for (std::size_t i = 0; i < size; ++i) sum_i += means[i] * row[i];
            // Trades the scales of the two factors, beta l tau for the means and 2 beta (n - l)
            // tau for the row, for the common scale of step n.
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

// Carries F, the mean ordered pairs of distinct individuals in stages a and b that descend from
// the same starting individual. Existing pairs move on independently, giving M F M^T, and each
// division adds new pairs.
bool step_stage_moments(const MomentsContext& context, double tau,
                        const std::vector<std::uint64_t>& steps, double* mean,
                        double* covariance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const std::size_t count = steps.size();
    if (count == 0) return true;
    const double lambda = rates.k * tau;
    PoissonRun jumps, run;
    std::vector<double> g, means;

    // One step's mean, scaled by e^(-beta tau).
    residue_masses(context.table, rates.kc * tau, run, g);
    // The row is the stage reached and the column the stage left, as in pairs_made.
    std::vector<double> step_mean(size * size);
    for (std::uint32_t i = 0; i < s; ++i) {
        for (std::uint32_t j = 0; j < s; ++j) step_mean[i * size + j] = scaled_mean(context.table, g, i, j);
    }
    // pairs_made[a * s + i]: the ordered pairs of daughters that one individual of stage i
    // lands in stage a in one step, 2^q (2^q - 1) for q divisions, in mean, scaled by
    // e^(-2 beta tau).
    poisson_run(lambda, no_reach, jumps);
    std::vector<double> pairs_made(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t q = 0; q < jumps.terms.size(); ++q) {
            const std::size_t level = i + static_cast<std::size_t>(jumps.first) + q;
            if (level < size) continue;
            const double divisions = static_cast<double>(level / size);
            // The factors are joined as logarithms so that a large 2^q meets its small probability
            // before exponentiation. Two divisions make 4 daughters and 4 * 3 = 12 ordered pairs.
            const double weight =
                platform::exp(platform::log(jumps.terms[q]) - rates.death_rate * tau -
                              2.0 * rates.beta * tau + divisions * ln2) *
                platform::expm1(divisions * ln2);
            pairs_made[(level % size) * size + i] += weight;
        }
    }

    // F starts at 0 for any start, since a lone individual forms no pair.
    std::vector<double> factorial(size * size, 0.0), product(size * size), made(size);
    double scale = 0.0;
    std::uint64_t n = 0;
    for (std::size_t j = 0; j < count; ++j) {
        // n runs on across the requested steps, so a repeated step reuses F as it stands, and step
        // 0 leaves it at 0.
        for (; n < steps[j]; ++n) {
            const double t = grid_time(n, tau);
            residue_masses(context.table, rates.kc * t, run, g);
            start_means(*context.start, context.table, context.stable, g, means);
            for (std::size_t a = 0; a < size; ++a) {
                double sum = 0.0;
                for (std::size_t i = 0; i < size; ++i) sum += pairs_made[a * size + i] * means[i];
                made[a] = sum;
            }
            const double next_scale = second_moment_scale(rates.beta, grid_time(n + 1, tau));
            // Both factors M are scaled by e^(-beta tau) and F by the old scale; this brings their
            // product to the new one.
            const double carried = platform::exp(2.0 * rates.beta * tau + scale - next_scale);
            const double fresh =
                platform::exp(2.0 * rates.beta * tau + rates.beta * t - next_scale);
            // product = M F, then F' = product M^T, its upper triangle mirrored.
            for (std::size_t a = 0; a < size; ++a) {
                double* out = product.data() + a * size;
                std::fill(out, out + size, 0.0);
                for (std::size_t c = 0; c < size; ++c) {
                    const double m = step_mean[a * size + c];
                    if (m == 0.0) continue;
                    const double* in = factorial.data() + c * size;
                    for (std::size_t b = 0; b < size; ++b) out[b] += m * in[b];
                }
            }
            for (std::size_t a = 0; a < size; ++a) {
                const double* left = product.data() + a * size;
                for (std::size_t b = a; b < size; ++b) {
                    const double* right = step_mean.data() + b * size;
                    double sum = 0.0;
                    for (std::size_t c = 0; c < size; ++c) sum += left[c] * right[c];
                    double value = carried * sum;
                    // Daughters of one jump land together, so new pairs appear only on the
                    // diagonal.
                    if (a == b) value += fresh * made[a];
                    factorial[a * size + b] = value;
                    factorial[b * size + a] = value;
                }
            }
            scale = next_scale;
            // The first product takes size^3 multiplications and the upper triangle of the second
            // about half as many.
            if (!spend(budget, 1.5 * static_cast<double>(size * size * size))) return false;
        }
        const double t = grid_time(steps[j], tau);
        // Runs before the covariance, which needs g at this time and not at the last step's start.
        write_means(context, t, false, run, g, means, mean + j * size);
        covariance_from_factorial(rates, *context.start, context.table, context.stable, g, t,
                                  factorial, covariance + j * size * size);
    }
    return true;
}

}  // namespace kestrune
