// Poisson probabilities e^-x x^n / n! to a few units in the last place at any mean, and the
// run of them around the mode that the moments sum.
//
// A probability is formed as exp(-(stirling error of n!) - (deviance of n from x)) /
// sqrt(2 pi n): both parts are small near the mode and kept to full relative precision
// (the deviance by its series where n is close to x), where e^-x x^n / n! through
// logarithms would lose digits in proportion to x.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune {

// e^-x x^n / n! for x >= 0 and a whole number n >= 0; underflows to 0 only where the true
// value does.
double poisson_probability(double x, double n);

// The probabilities of n = first, first + 1, ..., first + terms.size() - 1: from the mode
// outwards, each side stopping once a term falls below 2^-1000 of the mode's (below it a
// term is under the double range of anything it is compared with) or lies `reach` past the
// mode.
struct PoissonRun {
    double first = 0.0;
    std::vector<double> terms;
};

void poisson_run(double x, double reach, PoissonRun& run);

// 1 / (the sum of positive values), summed with compensation. A run that holds all of the
// distribution but its far tails is scaled by it to a total of 1 where it is applied step
// after step: the mode's own rounding scales every term alike, and would compound.
double inverse_total(const std::vector<double>& values);

}  // namespace kestrune
