/*
 * Computes means and second moments of a growing and dying population at requested times, either
 * for its total or for its counts by stage. Expected stage counts come from the starting
 * population carried over an elapsed time, and the randomness added by later events is integrated
 * over the time at which each event happens. Exponential growth is kept out of the working values
 * as a separate exponent and put back when a result is stored. Long loops charge a work budget,
 * and a refused charge ends the calculation with false, leaving the output arrays partly filled.
 */
#include "model/exact_moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/quadrature.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double no_reach = std::numeric_limits<double>::infinity();

// With a stable start the scaled total stays at the starting number, so 1000 individuals give
// exactly 1000 here at any time, without the rounding of a sum.
double total_of_means(const MomentsContext& context, const std::vector<double>& means) {
    if (context.start->kind == StartKind::stable) return static_cast<double>(context.start->total);
    double total = 0.0;
    for (const double m : means) total += m;
    return total;
}

}  // namespace

// The variance at t is the spread already present in the start plus an integral over event times u
// in (0, t): the event rate at u times the square of what one event changes in the mean total at
// t. Both output arrays need one entry per time.
bool exact_total_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* variance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const bool stable = context.start->kind == StartKind::stable;
    PoissonRun run;
    std::vector<double> g, means, totals, increments;
    std::vector<QuadratureNode> nodes;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        // Only neighbouring equal times are recognised; the copy spares a whole quadrature.
        if (j > 0 && t == times[j - 1]) {
            mean[j] = mean[j - 1];
            variance[j] = variance[j - 1];
            continue;
        }
        residue_masses(context.table, rates.kc * t, run, g);
        start_means(*context.start, context.table, context.stable, g, means);
        mean[j] = unscale(total_of_means(context, means), rates.beta * t);

        // Every contribution to spread carries e^(-scale), which unscale undoes once at the end,
        // so all of them must use this same exponent.
        const double scale = second_moment_scale(rates.beta, t);
        double spread = 0.0;
        // A stable start draws its stages at random, so it has variance before any event. This
        // must run before the node loop, while g still belongs to the full time t.
        if (stable) {
            total_means(context.table, g, totals, increments);
            spread = static_cast<double>(context.start->total) *
                     stable_spread(context.stable, increments) *
                     platform::exp(2.0 * rates.beta * t - scale);
        }
        nodes.clear();
        quadrature_nodes(0.0, t, t, rates.k, std::fabs(rates.beta), nodes);
        for (const QuadratureNode& node : nodes) {
            const double u = node.time;
            const double tau = t - u;
            // For a stable start the scaled means do not depend on u, so those computed for t
            // above serve at every node.
            if (!stable) {
                residue_masses(context.table, rates.kc * u, run, g);
                start_means(*context.start, context.table, context.stable, g, means);
            }
            // This overwrites g with the masses for the time left after the event, so the means at
            // u must be finished first.
            residue_masses(context.table, rates.kc * tau, run, g);
            total_means(context.table, g, totals, increments);
            // Divisions (each adds U_j to the total's mean to come) and deaths (each takes T_j).
            double rate = 0.0;
            for (std::uint32_t i = 0; i < s; ++i) {
                // Squared changes count whatever their sign: with k = 2, an increment of 0.5, a
                // death rate of 1 and a total of 1, one expected individual contributes 2 * 0.25 +
                // 1 = 1.5.
                rate += means[i] * (rates.k * increments[i] * increments[i] +
                                    rates.death_rate * totals[i] * totals[i]);
            }
            // Growth up to u enters once, through the expected number of individuals, and growth
            // after u twice, through the squared effect. With beta = 0.1, u = 4 and tau = 6 the
            // exponent is 0.4 + 1.2 = 1.6, less scale.
            spread += node.weight * rate *
                      platform::exp(rates.beta * u + 2.0 * rates.beta * tau - scale);
            if (!spend(budget, 8.0 * static_cast<double>(s + run.terms.size()))) return false;
        }
        variance[j] = unscale(spread, scale);
    }
    return true;
}

// Works in three passes: pair weights are carried forward from time to time, binomial residues
// spread them over stage pairs, and each time's block is then turned into covariances. Times must
// not decrease, because w can only be advanced. Per time, mean takes s entries and covariance s *
// s.
bool exact_stage_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* covariance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const std::size_t count = times.size();
    PoissonRun run, kernel;
    std::vector<double> g, means;
    std::vector<QuadratureNode> nodes;

    // w_P at every time, P the stages that the two lines of descent of a pair have passed
    // between them since the division where they met, scaled by e^(-second_moment_scale).
    std::vector<std::vector<double>> pairs(count);
    std::vector<double> w, next;
    double now = 0.0;
    double now_scale = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double t = times[j];
        const double span = t - now;
        // A repeated time keeps w as it stands, and at time 0 w is still empty, as no division has
        // made a pair yet.
        if (span > 0.0) {
            const double scale = second_moment_scale(rates.beta, t);
            next.clear();
            if (!w.empty()) {
                // Both lines go on independently: P grows by a Poisson(2 k c span) number of
                // stages, all terms positive.
                poisson_run(2.0 * rates.kc * span, no_reach, kernel);
                // Besides the growth of both lines, this moves w from its old exponent to the new
                // one: with beta * span = 0.25, now_scale = 2 and scale = 3 it is e^(0.5 + 2 - 3)
                // = e^(-0.5).
                const double factor =
                    platform::exp(2.0 * rates.beta * span + now_scale - scale);
                const auto first = static_cast<std::size_t>(kernel.first);
                // Three weights and a kernel of four terms starting at 2 need 3 + 2 + 4 - 1 = 8
                // entries, the last index being 2 + 2 + 3 = 7.
                next.assign(w.size() + first + kernel.terms.size() - 1, 0.0);
                for (std::size_t p = 0; p < w.size(); ++p) {
                    if (w[p] == 0.0) continue;
                    const double weight = factor * w[p];
                    double* into = next.data() + p + first;
                    for (std::size_t q = 0; q < kernel.terms.size(); ++q) {
                        into[q] += weight * kernel.terms[q];
                    }
                }
                if (!spend(budget, static_cast<double>(w.size() * kernel.terms.size()))) return false;
            }
            // Pairs that met at a division in (now, t]: stage s - 1 divides at rate k, and a
            // division makes two ordered pairs.
            nodes.clear();
            quadrature_nodes(now, t, t, rates.k, std::fabs(rates.beta), nodes);
            for (const QuadratureNode& node : nodes) {
                const double u = node.time;
                const double tau = t - u;
                // The means at u are counted from time 0, not from now, although the nodes cover
                // only the new interval.
                residue_masses(context.table, rates.kc * u, run, g);
                start_means(*context.start, context.table, context.stable, g, means);
                const double source =
                    node.weight * 2.0 * rates.k * means[s - 1] *
                    platform::exp(rates.beta * u + 2.0 * rates.beta * tau - scale);
                if (source == 0.0) continue;
                // Both daughters begin in stage 0, so a new pair starts from P = 0 and its whole P
                // is this Poisson number.
                poisson_run(2.0 * rates.kc * tau, no_reach, run);
                const auto first = static_cast<std::size_t>(run.first);
                if (next.size() < first + run.terms.size()) next.resize(first + run.terms.size(), 0.0);
                for (std::size_t q = 0; q < run.terms.size(); ++q) {
                    next[first + q] += source * run.terms[q];
                }
                if (!spend(budget, 8.0 * static_cast<double>(s + run.terms.size()))) return false;
            }
            // Each convolution adds the kernel's whole run to the far end, far below anything
            // else there; cut what falls under 2^-1000 of the largest weight.
            double largest = 0.0;
            for (const double v : next) largest = std::max(largest, v);
            while (!next.empty() && next.back() < largest * 0x1p-1000) next.pop_back();
            w.swap(next);
            now = t;
            now_scale = scale;
        }
        // A copy, because w is carried on to the next time.
        pairs[j] = w;
        residue_masses(context.table, rates.kc * t, run, g);
        start_means(*context.start, context.table, context.stable, g, means);
        for (std::size_t a = 0; a < size; ++a) mean[j * size + a] = unscale(means[a], rates.beta * t);
    }

    // F~_ab = sum_P w_P P(Bin(P, 1/2) = a mod s) over P = a + b mod s, gathered by
    // rho = (a + b) mod s into the covariance array, row rho, column a; the binomial
    // residues advance one P at a time, b_(P+1)(r) = (b_P(r) + b_P(r - 1)) / 2.
    std::size_t longest = 0;
    for (const auto& p : pairs) longest = std::max(longest, p.size());
    std::fill(covariance, covariance + count * size * size, 0.0);
    std::vector<double> binomial(size, 0.0), following(size);
    binomial[0] = 1.0;
    for (std::size_t p = 0; p < longest; ++p) {
        const std::size_t rho = p % size;
        // After p steps at most p + 1 residues can be nonzero. For s = 4 and p = 1 the residues
        // are 0.5, 0.5, 0, 0, so two columns suffice.
        const std::size_t reach = std::min(p + 1, size);
        for (std::size_t j = 0; j < count; ++j) {
            if (p >= pairs[j].size() || pairs[j][p] == 0.0) continue;
            const double weight = pairs[j][p];
            // For s = 4, P = 5 falls in row 1, and column 1 gains the weight times (5 + 1) / 32,
            // from 1 or 5 successes out of 5.
            double* row = covariance + (j * size + rho) * size;
            for (std::size_t a = 0; a < reach; ++a) row[a] += weight * binomial[a];
        }
        for (std::size_t a = 0; a < size; ++a) {
            // Residue 0 takes its second half from residue s - 1, which closes the cycle.
            const double value = 0.5 * (binomial[a] + binomial[a == 0 ? size - 1 : a - 1]);
            // Below 1e-300 a probability only costs time (subnormal arithmetic).
            following[a] = value < 1e-300 ? 0.0 : value;
        }
        binomial.swap(following);
        if (!spend(budget, static_cast<double>(size * (count + 1)))) return false;
    }

    // A separate matrix is needed because the gathered sums lie in the very block that the
    // covariances will overwrite.
    std::vector<double> factorial(size * size);
    for (std::size_t j = 0; j < count; ++j) {
        double* gathered = covariance + j * size * size;
        for (std::size_t a = 0; a < size; ++a) {
            for (std::size_t b = a; b < size; ++b) {
                // For s = 3, a = 1 and b = 2 the sum lies in row 0, column 1. Computing only b >=
                // a and mirroring makes the matrix symmetric to the bit.
                const double value = context.table.halving[a] * context.table.halving[b] *
                                     gathered[((a + b) % size) * size + a];
                factorial[a * size + b] = value;
                factorial[b * size + a] = value;
            }
        }
        // g still belongs to another time after the passes above, so it is recomputed for this
        // one.
        residue_masses(context.table, rates.kc * times[j], run, g);
        covariance_from_factorial(rates, *context.start, context.table, context.stable, g,
                                  times[j], factorial, gathered);
        if (!spend(budget, static_cast<double>(4 * size * size))) return false;
    }
    return true;
}

}  // namespace kestrune
