#include "model/moment_terms.hpp"

#include <algorithm>
#include <cmath>

#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double ln2 = 0.6931471805599453;
// ln 2 in two parts, the first with trailing zero bits, so that n * ln2_high is exact.
constexpr double ln2_high = 0.693145751953125;
constexpr double ln2_low = 1.4286068203094172e-06;

// 1 - M_jj(t), the chance that an individual of stage j is still its only descendant there
// and alive, less the descendants that came back round: as t -> 0 it is about (k + mu) t,
// which 1 - M_jj would leave to rounding. M_jj = e^(-(k + mu) t) + e^(beta t) sum_(n >= 1)
// P(Poisson(x) = n s), x = k c t; the form below is used before the first full cycle is
// likely, where the second part is small.
double one_minus_staying(const ModelRates& rates, double t, double staying) {
    if (rates.shape == 1) return -platform::expm1(rates.beta * t);
    const double x = rates.kc * t;
    const double s = static_cast<double>(rates.shape);
    if (!(x < s)) return 1.0 - staying;
    double returned = 0.0;
    for (double n = s; n < 1e18; n += s) {
        const double term = poisson_probability(x, n);
        returned += term;
        if (!(term > 1e-20 * returned)) break;
    }
    return -platform::expm1(-(rates.k + rates.death_rate) * t) -
           platform::exp(rates.beta * t) * returned;
}

// The diagonal part n M (1 - M) of an ancestor's count of mean M = e^(beta t) m, scaled by
// e^(-L) (e1 = e^(beta t - L), e2 = e^(2 beta t - L)). `complement` is 1 - M where the caller
// has it to full precision, else NaN.
double bernoulli_part(double m, double bt, double e1, double e2, double complement) {
    if (bt < 700.0) {
        const double mean = platform::exp(bt) * m;
        if (mean <= 2.0) {
            const double rest = std::isnan(complement) ? 1.0 - mean : complement;
            return m * e1 * rest;
        }
    }
    return e1 * m - e2 * m * m;
}

}  // namespace

ModelRates model_rates(const StageModel& model) {
    const double s = static_cast<double>(model.shape);
    const double k = s / model.cct;
    const double c_minus_1 = platform::expm1(ln2 / s);
    return {model.shape, k, k + k * c_minus_1, model.death_rate, k * c_minus_1 - model.death_rate};
}

Unscaling unscaling(double exponent) {
    if (exponent == 0.0) return {1.0, 0, 1.0, true};
    double n = platform::floor(exponent / ln2);
    n = std::min(4000.0, std::max(-4000.0, n));
    const double rest = (exponent - n * ln2_high) - n * ln2_low;
    const int power = static_cast<int>(n);
    const bool normal = power >= -1022 && power <= 1023;
    return {platform::exp(rest), power, normal ? platform::ldexp(1.0, power) : 0.0, false};
}

double unscale(double value, double exponent) {
    if (value == 0.0 || exponent == 0.0) return value;
    return apply(unscaling(exponent), value);
}

bool spend(WorkBudget& budget, double work) {
    budget.left -= work;
    if (budget.left > 0.0) return !budget.stopped;
    budget.left = 1 << 22;
    if (budget.interrupt != nullptr && poll(*budget.interrupt) != PollOutcome::go_on) {
        budget.stopped = true;
    }
    return !budget.stopped;
}

void start_means(const StartingPopulation& start, const ResidueTable& table,
                 const std::vector<double>& stable, const std::vector<double>& g,
                 std::vector<double>& means) {
    const std::uint32_t s = table.shape;
    means.assign(s, 0.0);
    switch (start.kind) {
        case StartKind::first: {
            const double n0 = static_cast<double>(start.total);
            for (std::uint32_t i = 0; i < s; ++i) means[i] = n0 * scaled_mean(table, g, i, 0);
            break;
        }
        case StartKind::stable: {
            const double n0 = static_cast<double>(start.total);
            for (std::uint32_t i = 0; i < s; ++i) means[i] = n0 * stable[i];
            break;
        }
        case StartKind::given:
            for (std::uint32_t j = 0; j < s; ++j) {
                if (start.counts[j] == 0) continue;
                const double n = static_cast<double>(start.counts[j]);
                for (std::uint32_t i = 0; i < s; ++i) means[i] += n * scaled_mean(table, g, i, j);
            }
            break;
    }
}

void total_means(const ResidueTable& table, const std::vector<double>& g,
                 std::vector<double>& totals, std::vector<double>& increments) {
    const std::uint32_t s = table.shape;
    totals.resize(s);
    increments.resize(s);
    // T_j = sum_(r <= s-1-j) 2^(-r/s) g_r + 2 sum_(r > s-1-j) 2^(-r/s) g_r, each part a sum of
    // positive terms; U_j is the one term that moves from the first part to the second.
    double lower = 0.0;
    for (std::uint32_t j = s; j-- > 0;) {
        const std::uint32_t r = s - 1 - j;
        const double term = table.halving[r] * g[r];
        increments[j] = term;
        lower += term;
        totals[j] = lower;
    }
    double upper = 0.0;
    for (std::uint32_t j = 0; j < s; ++j) {
        totals[j] += 2.0 * upper;
        upper += increments[j];
    }
}

double stable_spread(const std::vector<double>& stable, const std::vector<double>& increments) {
    // T_J = T_0 + sum_(n < J) U_n, so Var T_J = sum_(n, n') U_n U_n' Cov(1{J > n}, 1{J > n'}),
    // and for n <= n' that covariance is P(J > n') P(J <= n) >= 0.
    const std::size_t s = stable.size();
    if (s < 2) return 0.0;
    std::vector<double> above(s, 0.0);  // P(J > n), summed from the top
    double tail = 0.0;
    for (std::size_t n = s - 1; n-- > 0;) {
        tail += stable[n + 1];
        above[n] = tail;
    }
    double below = 0.0;    // P(J <= n), summed from the bottom
    double earlier = 0.0;  // sum_(n < n') U_n P(J <= n)
    double spread = 0.0;
    for (std::size_t n = 0; n + 1 < s; ++n) {
        below += stable[n];
        const double u = increments[n];
        spread += u * above[n] * (2.0 * earlier + u * below);
        earlier += u * below;
    }
    return spread;
}

void covariance_from_factorial(const ModelRates& rates, const StartingPopulation& start,
                               const ResidueTable& table, const std::vector<double>& stable,
                               const std::vector<double>& g, double t,
                               const std::vector<double>& factorial, double* covariance,
                               std::vector<double>& variances) {
    const std::uint32_t s = rates.shape;
    const std::size_t size = s;
    const double bt = rates.beta * t;
    const double scale = second_moment_scale(rates.beta, t);
    const double e1 = platform::exp(bt - scale);
    const double e2 = platform::exp(2.0 * bt - scale);
    // Each ancestor's mean column and its weight n e2, stage by stage.
    std::vector<double> columns, weights;
    std::vector<double> diagonal(s, 0.0);
    if (start.kind == StartKind::stable) {
        const double n0 = static_cast<double>(start.total);
        columns.assign(stable.begin(), stable.end());
        weights.push_back(n0 * e2);
        for (std::uint32_t a = 0; a < s; ++a) {
            diagonal[a] = n0 * bernoulli_part(stable[a], bt, e1, e2, std::nan(""));
        }
    } else {
        const double staying_complement =
            one_minus_staying(rates, t, platform::exp(bt) * g[0]);
        for (std::uint32_t j = 0; j < s; ++j) {
            const std::uint64_t count = start.kind == StartKind::first
                                            ? (j == 0 ? start.total : 0)
                                            : start.counts[j];
            if (count == 0) continue;
            const double n = static_cast<double>(count);
            const std::size_t offset = columns.size();
            columns.resize(offset + size);
            double* column = columns.data() + offset;
            for (std::uint32_t a = 0; a < s; ++a) column[a] = scaled_mean(table, g, a, j);
            weights.push_back(n * e2);
            for (std::uint32_t a = 0; a < s; ++a) {
                diagonal[a] += n * bernoulli_part(column[a], bt, e1, e2,
                                                  a == j ? staying_complement : std::nan(""));
            }
        }
    }
    const Unscaling unscaled = unscaling(scale);
    variances.resize(size);
    // The upper half row by row, F less the ancestors' outer products n e2 M_.j M_.j^T in
    // their order, then mirrored.
    for (std::size_t a = 0; a < size; ++a) {
        double* row = covariance + a * size;
        const double* from = factorial.data() + a * size;
        for (std::size_t b = a + 1; b < size; ++b) row[b] = from[b];
        for (std::size_t c = 0; c < weights.size(); ++c) {
            const double* column = columns.data() + c * size;
            const double wa = weights[c] * column[a];
            if (wa == 0.0) continue;
            for (std::size_t b = a + 1; b < size; ++b) row[b] -= wa * column[b];
        }
        for (std::size_t b = a + 1; b < size; ++b) row[b] = apply(unscaled, row[b]);
        // The diagonal takes n M (1 - M) in place of -n M^2, which the outer products took.
        const double f = from[a] + diagonal[a];
        variances[a] = f;
        row[a] = apply(unscaled, f);
    }
    constexpr std::size_t block = 32;
    for (std::size_t a0 = 0; a0 < size; a0 += block) {
        for (std::size_t b0 = a0; b0 < size; b0 += block) {
            for (std::size_t a = a0; a < std::min(size, a0 + block); ++a) {
                for (std::size_t b = std::max(b0, a + 1); b < std::min(size, b0 + block); ++b) {
                    covariance[b * size + a] = covariance[a * size + b];
                }
            }
        }
    }
}

}  // namespace kestrune
