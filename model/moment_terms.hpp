// What the exact and the step moments share: the model's rates, the scaled means, the means
// of totals and their increments, the stable start's spread, and the covariance of the
// counts built from their factorial moments.
#pragma once

#include <cstdint>
#include <vector>

#include "model/interrupt.hpp"
#include "model/population.hpp"
#include "model/residue_masses.hpp"
#include "platform/math.hpp"

namespace kestrune {

struct ModelRates {
    std::uint32_t shape;
    double k;           // shape / cct: the rate of leaving a stage
    double kc;          // k 2^(1/s): the rate of the residue masses' Poisson mean
    double death_rate;
    double beta;        // growth rate r - death_rate, r = k (2^(1/s) - 1)
};

ModelRates model_rates(const StageModel& model);

// The exponent of the scale of second moments at t: e^(2 beta t) while the population grows,
// e^(beta t) (a variance that falls like the mean) while it shrinks.
inline double second_moment_scale(double beta, double t) {
    return beta > 0.0 ? 2.0 * beta * t : beta * t;
}

// value * e^exponent, rounded once more than the product: the power of two is applied exactly,
// so the result overflows or underflows only where value * e^exponent leaves the double range.
double unscale(double value, double exponent);

// unscale with its exponent's factor worked out once, for many values: apply(u, v) is
// unscale(v, exponent) to the bit.
struct Unscaling {
    double factor;  // e^rest
    int power;      // applied by ldexp
    double two_to_power;  // 2^power where that is a normal double (else 0)
    bool identity;  // exponent 0
};
Unscaling unscaling(double exponent);
inline double apply(const Unscaling& unscaling, double value) {
    if (value == 0.0 || unscaling.identity) return value;
    // A product with a normal power of two rounds once, exactly as ldexp does.
    if (unscaling.two_to_power != 0.0) return value * unscaling.factor * unscaling.two_to_power;
    return platform::ldexp(value * unscaling.factor, unscaling.power);
}

// Work counted between polls of the interrupt.
struct WorkBudget {
    const InterruptPoll* interrupt;
    double left = 0.0;
    bool stopped = false;
};

// False once the call must stop: polls when `work` (about the operations since the last call)
// has used up the allowance.
bool spend(WorkBudget& budget, double work);

// The scaled mean M_ij e^(-beta t) from stage j in stage i, given g at k c t.
inline double scaled_mean(const ResidueTable& table, const std::vector<double>& g,
                          std::uint32_t i, std::uint32_t j) {
    const std::uint32_t s = table.shape;
    const std::uint32_t r = i >= j ? i - j : i + s - j;
    const double value = table.halving[r] * g[r];
    return i < j ? 2.0 * value : value;
}

// The start's mean counts at t, scaled by e^(-beta t), from g at k c t.
void start_means(const StartingPopulation& start, const ResidueTable& table,
                 const std::vector<double>& stable, const std::vector<double>& g,
                 std::vector<double>& means);

// The mean totals T_j and increments U_j of one individual in stage j, scaled by e^(-beta t).
void total_means(const ResidueTable& table, const std::vector<double>& g,
                 std::vector<double>& totals, std::vector<double>& increments);

// Var(T_J) for a stage J drawn with the stable proportions, from the increments U of T: a
// positive double sum, so that it keeps its digits however alike the T_j are.
double stable_spread(const std::vector<double>& stable, const std::vector<double>& increments);

// The covariance of the counts at t, row-major s x s, from the factorial moments F (scaled by
// e^(-L), L = second_moment_scale(beta, t), symmetric) and the residue masses g at k c t;
// `variances` gets its diagonal still scaled by e^(-L).
void covariance_from_factorial(const ModelRates& rates, const StartingPopulation& start,
                               const ResidueTable& table, const std::vector<double>& stable,
                               const std::vector<double>& g, double t,
                               const std::vector<double>& factorial, double* covariance,
                               std::vector<double>& variances);

}  // namespace kestrune

namespace kestrune {

// What every part of one call shares.
struct MomentsContext {
    ModelRates rates;
    const StartingPopulation* start;
    ResidueTable table;
    std::vector<double> stable;  // the stable start's proportions (empty for the others)
};

}  // namespace kestrune
