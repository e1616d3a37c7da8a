#include "model/exact_moments.hpp"

#include <algorithm>
#include <cmath>

#include "model/quadrature.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

// With a stable start the scaled total stays at the starting number, so 1000 individuals give
// exactly 1000 here at any time, without the rounding of a sum.
double total_of_means(const MomentsContext& context, const std::vector<double>& means) {
    if (context.start->kind == StartKind::stable) return static_cast<double>(context.start->total);
    double total = 0.0;
    for (const double m : means) total += m;
    return total;
}

// Var(T(t) . Z(0)) of a random stable start, scaled by e^(-scale), from g at k c t; 0 for
// the others.
double start_spread(const MomentsContext& context, double t, double scale,
                    const std::vector<double>& g, std::vector<double>& totals,
                    std::vector<double>& increments) {
    if (context.start->kind != StartKind::stable) return 0.0;
    total_means(context.table, g, totals, increments);
    return static_cast<double>(context.start->total) * stable_spread(context.stable, increments) *
           platform::exp(2.0 * context.rates.beta * t - scale);
}

// From 0 to every time: Var N(t) = Var(T(t) . Z(0)) + integral_0^t sum_j m_j(u) f_j(t - u) du,
// f_j = k U_j^2 + death_rate T_j^2.
bool totals_forward(const MomentsContext& context, const std::vector<double>& times,
                    double* mean, double* variance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const bool stable = context.start->kind == StartKind::stable;
    PoissonRun run;
    std::vector<double> g, means, totals, increments;
    std::vector<QuadratureNode> nodes;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        if (j > 0 && t == times[j - 1]) {
            mean[j] = mean[j - 1];
            variance[j] = variance[j - 1];
            continue;
        }
        residue_masses(context.table, rates.kc * t, run, g);
        start_means(*context.start, context.table, context.stable, g, means);
        mean[j] = unscale(total_of_means(context, means), rates.beta * t);

        const double scale = second_moment_scale(rates.beta, t);
        double spread = start_spread(context, t, scale, g, totals, increments);
        nodes.clear();
        quadrature_nodes(0.0, t, t, rates.k, std::fabs(rates.beta), nodes);
        for (const QuadratureNode& node : nodes) {
            const double u = node.time;
            const double tau = t - u;
            if (!stable) {
                residue_masses(context.table, rates.kc * u, run, g);
                start_means(*context.start, context.table, context.stable, g, means);
            }
            residue_masses(context.table, rates.kc * tau, run, g);
            total_means(context.table, g, totals, increments);
            // Divisions (each adds U_j to the total's mean to come) and deaths (each takes T_j).
            double rate = 0.0;
            for (std::uint32_t i = 0; i < s; ++i) {
                rate += means[i] * (rates.k * increments[i] * increments[i] +
                                    rates.death_rate * totals[i] * totals[i]);
            }
            spread += node.weight * rate *
                      platform::exp(rates.beta * u + 2.0 * rates.beta * tau - scale);
            if (!spend(budget, 8.0 * static_cast<double>(s + run.terms.size()))) return false;
        }
        variance[j] = unscale(spread, scale);
    }
    return true;
}

// y_j += weight * sum_r g_r x_((j + r) mod s) for the masses g over their run (kernel[o] =
// g_(first+o)), x given twice over so that no index wraps: the transposed mean matrix in
// the frame 2^(-j/s).
void add_correlation(const std::vector<double>& kernel, std::size_t first, const double* x2,
                     double weight, std::size_t s, std::vector<double>& scratch, double* y) {
    scratch.assign(s, 0.0);
    for (std::size_t o = 0; o < kernel.size(); ++o) {
        const double k = kernel[o];
        const double* from = x2 + (first + o) % s;
        for (std::size_t j = 0; j < s; ++j) scratch[j] += k * from[j];
    }
    for (std::size_t j = 0; j < s; ++j) y[j] += weight * scratch[j];
}

// Carried from each time to the next: V_j(t), the variance of the total at t from one
// individual in stage j, obeys V' = A^T V + f (A the stage generator), so
// V(t') = M(t' - t)^T V(t) + integral_t^t' M(t' - u)^T f(u) du and the quadrature covers
// [0, t_max] once; Var N(t) = Var(T(t) . Z(0)) + sum_j E[Z_j(0)] V_j(t). In the frame
// V~_j = 2^(-j/s) V_j, M^T is a cyclic correlation with the residue masses, every term
// positive. V~ is carried scaled by e^(-second_moment_scale).
bool totals_backward(const MomentsContext& context, const std::vector<double>& times,
                     double* mean, double* variance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const ResidueTable& table = context.table;
    PoissonRun run;
    std::vector<double> g, means, totals, increments, kernel, scratch;
    std::vector<double> carried(size, 0.0), added(size), twice(2 * size);
    std::vector<QuadratureNode> nodes;
    double now = 0.0;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        const double span = t - now;
        if (span > 0.0) {
            const double scale = second_moment_scale(rates.beta, t);
            std::fill(added.begin(), added.end(), 0.0);
            nodes.clear();
            quadrature_nodes(now, t, t, rates.k, std::fabs(rates.beta), nodes);
            for (const QuadratureNode& node : nodes) {
                const double u = node.time;
                const double tau = t - u;
                // f(u) in the frame 2^(-j/s): divisions (each adds U_j to the total's mean to
                // come) and deaths (each takes T_j), scaled by e^(-2 beta u).
                residue_masses(table, rates.kc * u, run, g);
                total_means(table, g, totals, increments);
                for (std::size_t i = 0; i < size; ++i) {
                    const double f = rates.k * increments[i] * increments[i] +
                                     rates.death_rate * totals[i] * totals[i];
                    twice[i] = twice[i + size] = table.halving[i] * f;
                }
                residue_masses(table, rates.kc * tau, run, g);
                const std::size_t first = nonzero_run(g, kernel);
                const double weight =
                    node.weight * platform::exp(rates.beta * tau + 2.0 * rates.beta * u - scale);
                add_correlation(kernel, first, twice.data(), weight, size, scratch, added.data());
                if (!spend(budget, static_cast<double>(size * (kernel.size() + 8) + run.terms.size()))) {
                    return false;
                }
            }
            // What was there: M(span)^T V, its scale's growth over the span taken from its own
            // difference.
            span_masses(table, rates.kc * span, run, g);
            const std::size_t first = nonzero_run(g, kernel);
            for (std::size_t i = 0; i < size; ++i) twice[i] = twice[i + size] = carried[i];
            std::fill(carried.begin(), carried.end(), 0.0);
            add_correlation(kernel, first, twice.data(),
                            platform::exp(rates.beta * span - second_moment_scale(rates.beta, span)),
                            size, scratch, carried.data());
            for (std::size_t i = 0; i < size; ++i) carried[i] += added[i];
            now = t;
        }
        residue_masses(table, rates.kc * t, run, g);
        start_means(*context.start, table, context.stable, g, means);
        mean[j] = unscale(total_of_means(context, means), rates.beta * t);
        const double scale = second_moment_scale(rates.beta, t);
        double spread = start_spread(context, t, scale, g, totals, increments);
        // E[Z_j(0)] V_j, V_j = 2^(j/s) V~_j.
        double sum = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            const double start = context.start->kind == StartKind::stable
                                     ? static_cast<double>(context.start->total) * context.stable[i]
                                 : context.start->kind == StartKind::first
                                     ? (i == 0 ? static_cast<double>(context.start->total) : 0.0)
                                     : static_cast<double>(context.start->counts[i]);
            if (start != 0.0) sum += start * (carried[i] / table.halving[i]);
        }
        variance[j] = unscale(spread + sum, scale);
    }
    return true;
}

// The work of each form, roughly: residue masses cost about their run (or s times the
// Fourier modes), the backward form a correlation of s times the span's run a node.
double masses_work(std::uint32_t shape, double x) {
    const double s = static_cast<double>(shape);
    return s + 4.0 * std::min(2.0 * s + 100.0, 2.0 * platform::sqrt(1400.0 * x) + 230.0);
}

bool backward_is_cheaper(const ModelRates& rates, const std::vector<double>& times) {
    const double s = static_cast<double>(rates.shape);
    const double rate = std::fabs(rates.beta);
    // The forward form's work from a sample of at most 256 times (each time's own integral:
    // counting its panels for every one of many times would cost as much as the backward
    // form itself).
    const std::size_t stride = times.size() / 256 + 1;
    double forward = 0.0, backward = 0.0, now = 0.0;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        const double masses = 2.0 * masses_work(rates.shape, rates.kc * t) + 3.0 * s;
        if (j % stride == 0) {
            forward += static_cast<double>(stride) * masses *
                       static_cast<double>(quadrature_node_count(0.0, t, t, rates.k, rate));
        }
        if (t <= now) continue;
        const double run = std::min(s, 2.0 * platform::sqrt(1400.0 * rates.kc * (t - now)) + 230.0);
        backward += (masses + s * run) *
                    static_cast<double>(quadrature_node_count(now, t, t, rates.k, rate));
        now = t;
    }
    return backward <= forward;
}

}  // namespace

bool exact_total_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* variance, WorkBudget& budget, TotalForm form) {
    if (form == TotalForm::cheaper) {
        form = backward_is_cheaper(context.rates, times) ? TotalForm::backward : TotalForm::forward;
    }
    return form == TotalForm::backward ? totals_backward(context, times, mean, variance, budget)
                                       : totals_forward(context, times, mean, variance, budget);
}

}  // namespace kestrune
