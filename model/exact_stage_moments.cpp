// The counts per stage of the continuous-time process (see model/moments.hpp for the forms).
//
// Pairs of distinct individuals meet at a division, both in stage 0, and their two lines of
// descent then pass stages independently. Two exact forms carry them from one time to the
// next:
// - By their joint count P of stages since they met: a vector over P, carried over a span
//   by a convolution with the Poisson(2 k c span) law of the stages both lines pass, and
//   gathered by binomial residues at every time. Its work grows with shape * t / cct (the
//   range of P) times the kernel's length, for every time.
// - By the pair of stages they are in: the matrix H of model/pair_propagation.hpp, carried
//   by the span's mean matrix on both sides. Its work is shape^2 times a window of the
//   span's residue masses, at most shape^3, for every time.
// The cheaper by an estimate of their work is used.
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/exact_moments.hpp"
#include "model/pair_propagation.hpp"
#include "model/quadrature.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double no_reach = std::numeric_limits<double>::infinity();

// What the new pairs of each span reuse.
struct NewPairs {
    std::vector<QuadratureNode> nodes;
    PoissonRun run;
    std::vector<double> g, means;
};

// weights[P] += source * P(Poisson(x) = P) down to 2^-1000 of the mode's term, as
// poisson_run reaches, except that past the mode a term stops the run once it falls under
// 2^-64 of what `weights` holds there: when all that is there comes from Poisson laws of a
// mean >= x (or mixtures of them), every later term is smaller still beside it, and what is
// left out is under 2^-64 of each weight, per law added. Returns the terms added.
std::size_t add_poisson_run(double x, double source, std::vector<double>& weights) {
    const double mode = platform::floor(x);
    const double peak = poisson_probability(x, mode);
    const double cutoff = peak * 0x1p-1000;
    const auto top = static_cast<std::size_t>(mode);
    if (weights.size() <= top) weights.resize(top + 1, 0.0);
    weights[top] += source * peak;
    std::size_t low = top;
    double term = peak;
    for (; low > 0; --low) {
        term = term * (static_cast<double>(low) / x);
        if (!(term >= cutoff)) break;
        weights[low - 1] += source * term;
    }
    term = peak;
    std::size_t high = top + 1;
    for (;; ++high) {
        term = term * (x / static_cast<double>(high));
        if (!(term >= cutoff)) break;
        const double added = source * term;
        if (high < weights.size()) {
            if (added < 0x1p-64 * weights[high]) break;
        } else {
            weights.resize(high + 1, 0.0);
        }
        weights[high] += added;
    }
    return high - low;
}

// Adds to `weights` (over P) the pairs that met at a division in (from, to], carried to `to`:
// stage s - 1 divides at rate k, a division makes two ordered pairs, and the two lines then
// pass a joint number P of stages, Poisson(2 k c (to - u)). Scaled by e^(-scale). `weights`
// may hold pairs that met before `from` (Poisson mixtures of larger means); the nodes go from
// the earliest, the largest mean, as add_poisson_run needs.
bool add_new_pairs(const MomentsContext& context, double from, double to, double scale,
                   std::vector<double>& weights, NewPairs& work, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::uint32_t s = rates.shape;
    work.nodes.clear();
    quadrature_nodes(from, to, to, rates.k, std::fabs(rates.beta), work.nodes);
    std::sort(work.nodes.begin(), work.nodes.end(),
              [](const QuadratureNode& a, const QuadratureNode& b) { return a.time < b.time; });
    for (const QuadratureNode& node : work.nodes) {
        const double u = node.time;
        const double tau = to - u;
        residue_masses(context.table, rates.kc * u, work.run, work.g);
        start_means(*context.start, context.table, context.stable, work.g, work.means);
        const double source = node.weight * 2.0 * rates.k * work.means[s - 1] *
                              platform::exp(rates.beta * u + 2.0 * rates.beta * tau - scale);
        if (source == 0.0) continue;
        const std::size_t terms = add_poisson_run(2.0 * rates.kc * tau, source, weights);
        if (!spend(budget, 8.0 * static_cast<double>(s + terms))) return false;
    }
    return true;
}

// Drops the far end of the weights, which holds only what falls under 2^-1000 of the
// largest.
void trim_weights(std::vector<double>& weights) {
    double largest = 0.0;
    for (const double v : weights) largest = std::max(largest, v);
    while (!weights.empty() && weights.back() < largest * 0x1p-1000) weights.pop_back();
}

// The binomial residues b_P(r) = P(Bin(P, 1/2) = r mod s), advanced one P at a time,
// b_(P+1)(r) = (b_P(r) + b_P(r - 1)) / 2; b_P(r) is 0 for r > P until P reaches s - 1.
struct BinomialResidues {
    std::vector<double> now, next;
    std::size_t count = 0;  // P

    explicit BinomialResidues(std::size_t size) : now(size, 0.0), next(size, 0.0) {
        now[0] = 1.0;
    }
    // The residues that may be nonzero.
    std::size_t reach() const { return std::min(count + 1, now.size()); }
    void advance() {
        const std::size_t size = now.size();
        const std::size_t next_reach = std::min(count + 2, size);
        next[0] = 0.5 * (now[0] + now[size - 1]);
        for (std::size_t a = 1; a < next_reach; ++a) next[a] = 0.5 * (now[a] + now[a - 1]);
        for (std::size_t a = 0; a < next_reach; ++a) {
            // Below 1e-300 a probability only costs time (subnormal arithmetic).
            next[a] = next[a] < 1e-300 ? 0.0 : next[a];
        }
        now.swap(next);
        ++count;
    }
};

// H_ab = sum over P = a + b mod s of w_P b_P(a) into `gathered`, row rho = (a + b) mod s,
// column a (added to what is there).
bool gather_by_residues(const std::vector<double>& weights, std::size_t size, double* gathered,
                        WorkBudget& budget) {
    BinomialResidues binomial(size);
    std::size_t rho = 0;  // P mod s
    for (std::size_t p = 0; p < weights.size(); ++p) {
        if (weights[p] != 0.0) {
            const double weight = weights[p];
            double* row = gathered + rho * size;
            const std::size_t reach = binomial.reach();
            for (std::size_t a = 0; a < reach; ++a) row[a] += weight * binomial.now[a];
        }
        if (++rho == size) rho = 0;
        binomial.advance();
        if (!spend(budget, static_cast<double>(2 * binomial.reach()))) return false;
    }
    return true;
}

// F_ab = 2^(-(a+b)/s) H_ab from H gathered by residues.
void factorial_from_gathered(const ResidueTable& table, const double* gathered,
                             std::vector<double>& factorial) {
    const std::size_t size = table.shape;
    factorial.resize(size * size);
    for (std::size_t a = 0; a < size; ++a) {
        std::size_t rho = 2 * a % size;  // (a + b) mod s, from b = a
        for (std::size_t b = a; b < size; ++b) {
            const double value = table.halving[a] * table.halving[b] * gathered[rho * size + a];
            factorial[a * size + b] = value;
            factorial[b * size + a] = value;
            if (++rho == size) rho = 0;
        }
    }
}

// H_ab += H gathered by residues, row (a + b) mod s, column a.
void add_gathered(const double* gathered, std::size_t size, double* twisted) {
    for (std::size_t a = 0; a < size; ++a) {
        // Column a of the gathered rows a, a + 1, ..., wrapping round at s.
        const double* column = gathered + a;
        double* row = twisted + a * size;
        const std::size_t wrap = size - a;  // b from here on has (a + b) mod s = a + b - s
        for (std::size_t b = 0; b < wrap; ++b) row[b] += column[(a + b) * size];
        for (std::size_t b = wrap; b < size; ++b) row[b] += column[(a + b - size) * size];
    }
}

void write_means(const MomentsContext& context, double t, PoissonRun& run,
                 std::vector<double>& g, std::vector<double>& means, double* out) {
    residue_masses(context.table, context.rates.kc * t, run, g);
    start_means(*context.start, context.table, context.stable, g, means);
    const Unscaling unscaled = unscaling(context.rates.beta * t);
    for (std::size_t a = 0; a < means.size(); ++a) out[a] = apply(unscaled, means[a]);
}

// By joint stage counts.
bool stage_moments_by_counts(const MomentsContext& context, const std::vector<double>& times,
                             double* mean, double* covariance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::size_t size = rates.shape;
    const std::size_t count = times.size();
    PoissonRun run, kernel;
    NewPairs work;
    std::vector<double> g, means, factorial, variances;
    // w_P at every time, scaled by e^(-second_moment_scale).
    std::vector<std::vector<double>> pairs(count);
    std::vector<double> w, next;
    double now = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double t = times[j];
        const double span = t - now;
        if (span > 0.0) {
            const double scale = second_moment_scale(rates.beta, t);
            next.clear();
            if (!w.empty()) {
                // Both lines go on independently: P grows by a Poisson(2 k c span) number of
                // stages, all terms positive; the scale's growth over the span is taken from
                // its own difference.
                poisson_run(2.0 * rates.kc * span, no_reach, kernel);
                const double factor = platform::exp(2.0 * rates.beta * span -
                                                    second_moment_scale(rates.beta, span)) *
                                      inverse_total(kernel.terms);
                const auto first = static_cast<std::size_t>(kernel.first);
                next.assign(w.size() + first + kernel.terms.size() - 1, 0.0);
                for (std::size_t p = 0; p < w.size(); ++p) {
                    if (w[p] == 0.0) continue;
                    const double weight = factor * w[p];
                    double* into = next.data() + p + first;
                    for (std::size_t q = 0; q < kernel.terms.size(); ++q) {
                        into[q] += weight * kernel.terms[q];
                    }
                }
                if (!spend(budget, static_cast<double>(w.size() * kernel.terms.size()))) {
                    return false;
                }
            }
            if (!add_new_pairs(context, now, t, scale, next, work, budget)) return false;
            trim_weights(next);
            w.swap(next);
            now = t;
        }
        pairs[j] = w;
        write_means(context, t, run, g, means, mean + j * size);
    }

    // Every time's H gathered in one pass over P, into the covariance array.
    std::size_t longest = 0;
    for (const auto& p : pairs) longest = std::max(longest, p.size());
    std::fill(covariance, covariance + count * size * size, 0.0);
    BinomialResidues binomial(size);
    for (std::size_t p = 0, rho = 0; p < longest; ++p, rho = rho + 1 == size ? 0 : rho + 1) {
        const std::size_t reach = binomial.reach();
        for (std::size_t j = 0; j < count; ++j) {
            if (p >= pairs[j].size() || pairs[j][p] == 0.0) continue;
            const double weight = pairs[j][p];
            double* row = covariance + (j * size + rho) * size;
            for (std::size_t a = 0; a < reach; ++a) row[a] += weight * binomial.now[a];
        }
        binomial.advance();
        if (!spend(budget, static_cast<double>(reach * (count + 1)))) return false;
    }
    for (std::size_t j = 0; j < count; ++j) {
        double* gathered = covariance + j * size * size;
        factorial_from_gathered(context.table, gathered, factorial);
        residue_masses(context.table, rates.kc * times[j], run, g);
        covariance_from_factorial(rates, *context.start, context.table, context.stable, g,
                                  times[j], factorial, gathered, variances);
        if (!spend(budget, static_cast<double>(4 * size * size))) return false;
    }
    return true;
}

enum class PairsRun : unsigned char { completed, interrupted, uncertified };

// By stage pairs, with each row narrowed or not (model/pair_propagation.hpp).
PairsRun stage_moments_by_matrix(const MomentsContext& context,
                                 const std::vector<double>& times, bool narrowed, double* mean,
                                 double* covariance, WorkBudget& budget) {
    const ModelRates& rates = context.rates;
    const std::size_t size = rates.shape;
    PairMoments pairs = no_pairs(size, narrowed);
    PairScratch scratch;
    NewPairs work;
    PoissonRun run;
    std::vector<double> g, means, factorial, variances, weights, gathered;
    double now = 0.0;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        const double span = t - now;
        if (span > 0.0) {
            const double scale = second_moment_scale(rates.beta, t);
            // The pairs so far: both lines go on independently, H' = e^(2 beta span) G H G^T.
            span_masses(context.table, rates.kc * span, run, g);
            const double carried = platform::exp(2.0 * rates.beta * span -
                                                 second_moment_scale(rates.beta, span));
            if (!carry_pairs(g, carried, pairs, scratch, budget)) return PairsRun::interrupted;
            weights.clear();
            if (!add_new_pairs(context, now, t, scale, weights, work, budget)) {
                return PairsRun::interrupted;
            }
            trim_weights(weights);
            if (!weights.empty()) {
                gathered.assign(size * size, 0.0);
                if (!gather_by_residues(weights, size, gathered.data(), budget)) {
                    return PairsRun::interrupted;
                }
                add_gathered(gathered.data(), size, pairs.twisted.data());
                pairs.empty = false;
            }
            now = t;
        }
        write_means(context, t, run, g, means, mean + j * size);
        untwisted_pairs(pairs, context.table, factorial);
        covariance_from_factorial(rates, *context.start, context.table, context.stable, g, t,
                                  factorial, covariance + j * size * size, variances);
        if (!pairs_certified(pairs, context.table, variances)) return PairsRun::uncertified;
        if (!spend(budget, static_cast<double>(4 * size * size))) return PairsRun::interrupted;
    }
    return PairsRun::completed;
}

// The length of a run of Poisson(x) terms down to 2^-1000 of the mode, roughly.
double run_length(double x) { return 2.0 * platform::sqrt(1400.0 * x) + 230.0; }

// Whether stage pairs cost less than joint stage counts, by their multiply-adds.
bool matrix_is_cheaper(const ModelRates& rates, const std::vector<double>& times) {
    const double s = static_cast<double>(rates.shape);
    double matrix = 0.0, counts = 0.0, longest = 0.0;
    double now = 0.0;
    for (const double t : times) {
        const double span = t - now;
        if (span <= 0.0) continue;
        // A row's window of the span's masses: about 2^-60 of the largest either side.
        const double window = std::min(s, 2.0 * platform::sqrt(90.0 * rates.kc * span) + 12.0);
        matrix += 1.3 * s * s * window + 8.0 * s * s;
        const double pairs = 2.0 * rates.kc * t + run_length(2.0 * rates.kc * t);
        counts += pairs * (run_length(2.0 * rates.kc * span) + 2.0 * s) + 8.0 * s * s;
        longest = std::max(longest, pairs);
        now = t;
    }
    counts += longest * s;
    return matrix <= counts;
}

}  // namespace

StageForm cheaper_stage_form(const StageModel& model, const std::vector<double>& times) {
    return matrix_is_cheaper(model_rates(model), times) ? StageForm::matrix : StageForm::counts;
}

bool exact_stage_moments(const MomentsContext& context, const std::vector<double>& times,
                         double* mean, double* covariance, WorkBudget& budget,
                         StageForm form) {
    if (form == StageForm::cheaper) {
        form = matrix_is_cheaper(context.rates, times) ? StageForm::matrix : StageForm::counts;
    }
    if (form == StageForm::counts) {
        return stage_moments_by_counts(context, times, mean, covariance, budget);
    }
    // Narrowed rows first; should their error bound not hold, every offset of the runs.
    for (const bool narrowed : {form != StageForm::full_matrix, false}) {
        switch (stage_moments_by_matrix(context, times, narrowed, mean, covariance, budget)) {
            case PairsRun::completed: return true;
            case PairsRun::interrupted: return false;
            case PairsRun::uncertified: break;
        }
    }
    return true;
}

}  // namespace kestrune
