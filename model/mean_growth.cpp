// Nothing here has to agree with anything to the bit: it gives a warning its figure. It
// has to be right to far better than that figure's three digits, though, for any shape up
// to 2^32 - 1 and any number of steps up to 2^32 - 2, without overflow, and cheaply: the
// terms it sums number, as measured, at most some twenty times the square root of the
// shape, whatever the steps (benchmarks/batch_warning.py: less than one step of one
// trajectory takes at shape 2^27).
//
// Write S = shape * floor(S / shape) + R and z = 2^(1 / shape). Then
// 2^floor(S / shape) = z^S * 2^(-R / shape), so that
//
//     E[2^floor(S / shape)] = psi(z)^n * E~[2^(-R / shape)],
//
// with psi the generating function of one jump, and E~ the expectation under the jump law
// tilted by z: each jump count's probability times z^k / psi(z). The first factor carries
// the growth and is kept as a logarithm; the second lies in (1/2, 1] and holds what the
// floor takes off, which matters where the run is short against a cycle. It is a sum over
// the tilted law of S, taken through that law's characteristic function phi (phi^n is
// that of S), in one of two ways:
//
// - over the stage frequencies: 2^(-r / shape) is periodic in r with period shape, and its
//   Fourier coefficients have a closed form, so E~ = sum_j c_j phi(2 pi j / shape)^n.
//   Where S spreads over many cycles, phi^n is negligible beyond the first few frequencies.
// - over the spread of S: the law of S on the M whole numbers around its mean that hold
//   all but 1e-12 of it (Bernstein's inequality) is the inverse discrete Fourier transform
//   of phi^n at the M frequencies 2 pi l / M; against 2^(-r / shape), which is geometric
//   between multiples of shape, every frequency's sum has a closed form. Where S spreads
//   over little, M is small.
//
// The cheaper of the two is taken. Each term costs one evaluation of phi: a few libm calls
// for the Poisson law, one pass over the window for the batch rule's.
#include "model/mean_growth.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "model/poisson_term.hpp"
#include "model/poll_budget.hpp"
#include "platform/math.hpp"

namespace kestrune {
namespace {

using Complex = std::complex<double>;

constexpr double two_pi = 6.283185307179586;
constexpr double ln_2 = 0.6931471805599453;

// What the terms left out may add up to: each tail of S beyond the spread's range, and the
// frequencies beyond the last one summed, against a result of at least 1/2.
constexpr double neglected = 1e-12;

// A tail probability, or a term's factor |phi|^n, below e^-cut is left out.
double cut_exponent() { return platform::log(2.0 / neglected); }

Complex polar_exp(double log_modulus, double angle) {
    const double modulus = platform::exp(log_modulus);
    return {modulus * platform::cos(angle), modulus * platform::sin(angle)};
}

// e^(x + iy) - 1, without the cancellation of both parts near 0.
Complex expm1_complex(double x, double y) {
    const double half = platform::sin(0.5 * y);
    return {platform::expm1(x) * platform::cos(y) - 2.0 * half * half,
            platform::exp(x) * platform::sin(y)};
}

// The angle 2 pi num / den for num < den, taken in (-pi, pi] so that its sine and cosine
// keep their precision.
double turn(std::uint64_t num, std::uint64_t den) {
    if (num > den - num) {
        return -two_pi * (static_cast<double>(den - num) / static_cast<double>(den));
    }
    return two_pi * (static_cast<double>(num) / static_cast<double>(den));
}

// (a * b) mod m for a, b < m <= 2^32, where the product fits 64 bits.
std::uint64_t times_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) { return (a * b) % m; }

// The angle theta in [0, pi] with 1 - cos theta = x; 4, beyond pi, where there is none.
double angle_of_versine(double x) {
    if (!(x <= 2.0)) return 4.0;
    return 2.0 * platform::asin(platform::sqrt(0.5 * x));
}

// The model's jumps tilted by z: Poisson again, with mean lambda * z.
struct TiltedPoisson {
    double mean;
};

// The batch rule's jumps tilted by z: probability weight[k - first] for the jump count k.
struct TiltedWindow {
    std::uint32_t first;
    std::uint32_t centre;  // the whole number nearest the mean, about which phi is evaluated
    std::vector<double> weight;
    double mean;
    double variance;
    double reach;       // the largest |k - mean| over the window
    double adjacent;    // the sum of weight[k] * weight[k + 1]
    double poisson_mean;  // the mean of the tilted Poisson law that the window cuts short,
    double outside;       // and that law's probability outside the window
};

double step_mean(const TiltedPoisson& law) { return law.mean; }
double step_mean(const TiltedWindow& law) { return law.mean; }
double step_variance(const TiltedPoisson& law) { return law.mean; }
double step_variance(const TiltedWindow& law) { return law.variance; }

// A bound on |jump - mean| for Bernstein's inequality: for the Poisson law, Bennett's bound
// for sums of jumps of 1 (its lower tail is lighter still).
double reach(const TiltedPoisson&) { return 1.0; }
double reach(const TiltedWindow& law) { return law.reach; }

double lowest_sum(const TiltedPoisson&, double) { return 0.0; }
double lowest_sum(const TiltedWindow& law, double steps) {
    return steps * static_cast<double>(law.first);
}
double highest_sum(const TiltedPoisson&, double) { return HUGE_VAL; }
double highest_sum(const TiltedWindow& law, double steps) {
    return steps * static_cast<double>(law.first + (law.weight.size() - 1));
}

// An angle from which on, up to pi, every |phi(theta)|^steps lies below e^-cut.
double decay_angle(const TiltedPoisson& law, double steps, double cut) {
    // |phi(theta)|^n = e^(-n mean (1 - cos theta)), exactly.
    return angle_of_versine(cut / (steps * law.mean));
}

double decay_angle(const TiltedWindow& law, double steps, double cut) {
    double angle = 4.0;
    // Of the pairs of jump counts in |phi|^2 = sum_k sum_k' w_k w_k' cos(theta (k - k')),
    // the neighbours alone give |phi|^2 <= 1 - 2 adjacent (1 - cos theta).
    if (law.adjacent > 0.0) {
        angle = std::min(angle, angle_of_versine(-platform::expm1(-2.0 * cut / steps) /
                                                 (2.0 * law.adjacent)));
    }
    // The window's law is the tilted Poisson law, cut to the window and divided by its
    // probability 1 - out there: |phi| <= (e^(-m (1 - cos theta)) + out) / (1 - out). That
    // is at most r = e^(-cut / n) once e^(-m (1 - cos theta)) <= r - out (1 + r).
    const double r_minus_1 = platform::expm1(-cut / steps);
    const double room_minus_1 = r_minus_1 - law.outside * (2.0 + r_minus_1);
    if (room_minus_1 > -1.0) {
        angle = std::min(angle,
                         angle_of_versine(-platform::log1p(room_minus_1) / law.poisson_mean));
    }
    return angle;
}

// phi(theta)^n e^(-i theta offset) for theta = 2 pi num / den: the term of frequency num
// of a sum taken over den frequencies, for a sum S counted from `offset`.
Complex power(const TiltedPoisson& law, std::uint64_t steps, std::uint64_t num,
              std::uint64_t den, std::uint64_t offset) {
    const double theta = turn(num, den);
    const double total = static_cast<double>(steps) * law.mean;
    const double half = platform::sin(0.5 * theta);
    const double sine = platform::sin(theta);
    // n ln phi = total (e^(i theta) - 1). Counted from the offset, the angle is
    // total sin(theta) - theta offset = total (sin(theta) - theta) + theta (total - offset),
    // with total - offset, a modest number, formed from the whole part of total exactly.
    double angle = total * sine;
    if (offset != 0) {
        const double whole = platform::floor(total);
        const auto whole_count = static_cast<std::uint64_t>(whole);
        const double from_offset =
            (total - whole) + (whole_count >= offset ? static_cast<double>(whole_count - offset)
                                                     : -static_cast<double>(offset - whole_count));
        angle = total * (sine - theta) + theta * from_offset;
    }
    return polar_exp(-2.0 * total * (half * half), angle);
}

Complex power(const TiltedWindow& law, std::uint64_t steps, std::uint64_t num,
              std::uint64_t den, std::uint64_t offset) {
    const double theta = turn(num, den);
    const double half = platform::sin(0.5 * theta);
    const double versine_step = 2.0 * (half * half);  // 1 - cos theta
    const double sine_step = platform::sin(theta);
    // About the centre, phi = e^(i theta centre) (1 - V + i W), with V the sum of
    // w (1 - cos(d theta)) and W that of w sin(d theta), d = k - centre. Both come from a
    // recurrence on 1 - cos(d theta) and sin(d theta) whose error stays in proportion to
    // theta, so that phi keeps its precision near 1, where phi^n is taken to a high power.
    const std::size_t below = law.centre - law.first;
    const std::size_t above = law.weight.size() - 1 - below;
    const std::size_t widest = std::max(below, above);
    double versine = 0.0;
    double sine = 0.0;
    double v = 0.0;
    double w = 0.0;
    for (std::size_t d = 0; d <= widest; ++d) {
        if (d <= above) {
            v += law.weight[below + d] * versine;
            w += law.weight[below + d] * sine;
        }
        if (d >= 1 && d <= below) {
            v += law.weight[below - d] * versine;
            w -= law.weight[below - d] * sine;
        }
        const double cosine = 1.0 - versine;
        const double fall = (versine_step * cosine) + (sine_step * sine);
        const double rise = (sine_step * cosine) - (versine_step * sine);
        versine += fall;
        sine += rise;
    }
    const double log_modulus_squared =
        v < 0.5 ? platform::log1p((v * v - 2.0 * v) + w * w)
                : platform::log((1.0 - v) * (1.0 - v) + w * w);
    if (!(log_modulus_squared > -HUGE_VAL)) return 0.0;
    const double n = static_cast<double>(steps);
    // e^(i theta (n centre - offset)), a whole number of steps of theta, reduced exactly.
    const std::uint64_t shift =
        (times_mod(steps % den, law.centre % den, den) + (den - offset % den)) % den;
    const double whole_turns = turn(times_mod(shift, num, den), den);
    return polar_exp(0.5 * n * log_modulus_squared,
                     n * platform::atan2(w, 1.0 - v) + whole_turns);
}

// E~[2^(-R / shape)] over the stage frequencies j = 0 .. pairs and shape - pairs .. shape - 1
// (conjugates in pairs), and j = shape / 2 too where `nyquist`.
template <typename Law>
std::optional<double> remainder_over_stages(const Law& law, std::uint64_t steps,
                                            std::uint32_t shape, std::uint64_t pairs,
                                            bool nyquist, PollBudget& budget) {
    const double log_rho = -ln_2 / static_cast<double>(shape);
    const double scale = 0.5 / static_cast<double>(shape);
    // The coefficient of 2^(-r / shape), r = 0 .. shape - 1, at theta: (1 / shape) times
    // the geometric sum of rho e^(-i theta), rho = 2^(-1 / shape), which is
    // (1 / (2 shape)) / (1 - rho e^(-i theta)) since rho^shape = 1/2.
    const auto term = [&](std::uint64_t j) {
        const Complex coefficient = scale / -expm1_complex(log_rho, -turn(j, shape));
        return (coefficient * power(law, steps, j, shape, 0)).real();
    };
    if (!charge(budget)) return std::nullopt;
    double sum = term(0);
    for (std::uint64_t j = 1; j <= pairs; ++j) {
        if (!charge(budget)) return std::nullopt;
        sum += 2.0 * term(j);
    }
    if (nyquist) sum += term(shape / 2);
    return sum;
}

// E~[2^(-R / shape)] from the law of S on the `count` whole numbers from `low` on.
template <typename Law>
std::optional<double> remainder_over_spread(const Law& law, std::uint64_t steps,
                                            std::uint32_t shape, std::uint64_t low,
                                            std::uint64_t count, PollBudget& budget) {
    const double log_rho = -ln_2 / static_cast<double>(shape);
    const std::uint64_t end = low + count;
    // The sum of 2^(-(m mod shape) / shape) e^(-i theta (m - low)) over m in [low, end),
    // theta = 2 pi l / count: geometric in rho e^(-i theta) between multiples of shape.
    const auto remainder_transform = [&](std::uint64_t l) {
        const Complex ratio_less_1 = -expm1_complex(log_rho, -turn(l, count));
        Complex sum = 0.0;
        for (std::uint64_t m = low; m < end;) {
            const std::uint64_t cycle = m / shape;
            const std::uint64_t cycle_end = std::min<std::uint64_t>(end, (cycle + 1) * shape);
            const std::uint64_t length = cycle_end - m;
            const Complex first = polar_exp(static_cast<double>(m - cycle * shape) * log_rho,
                                            -turn(times_mod(m - low, l, count), count));
            const Complex geometric =
                -expm1_complex(static_cast<double>(length) * log_rho,
                               -turn(times_mod(length % count, l, count), count)) /
                ratio_less_1;
            sum += first * geometric;
            m = cycle_end;
        }
        return sum;
    };
    const auto term = [&](std::uint64_t l) {
        return (power(law, steps, l, count, low) * remainder_transform(l)).real();
    };
    if (!charge(budget)) return std::nullopt;
    double sum = term(0);
    for (std::uint64_t l = 1; 2 * l < count; ++l) {
        if (!charge(budget)) return std::nullopt;
        sum += 2.0 * term(l);
    }
    if (count % 2 == 0) sum += term(count / 2);
    return sum / static_cast<double>(count);
}

// Bounds that keep the sum over the spread in exact integer arithmetic: its count below
// 2^31, so that times_mod's products of two frequencies fit 64 bits, and the sums it
// counts, with their multiples of shape, below 2^62.
constexpr double most_spread_terms = 2147483647.0;
constexpr double highest_spread_sum = 4611686018427387904.0;  // 2^62

// ln E~[2^(-R / shape)] for the sum S of `steps` jumps of the tilted law.
template <typename Law>
std::optional<double> log_remainder_factor(const Law& law, std::uint64_t steps,
                                           std::uint32_t shape, RemainderSum how,
                                           PollBudget& budget) {
    const double cut = cut_exponent();
    const double n = static_cast<double>(steps);

    // Over the stages: the frequencies j >= 1 below the angle from which on phi^n is
    // negligible, and all of them (shape - 1 in conjugate pairs, and shape / 2) where that
    // angle is not below pi.
    const double wanted = decay_angle(law, n, cut) * (static_cast<double>(shape) / two_pi);
    std::uint64_t pairs = (shape - 1u) / 2u;
    bool nyquist = shape % 2u == 0u;
    if (wanted < static_cast<double>(pairs)) {
        pairs = static_cast<std::uint64_t>(platform::ceil(wanted));
        nyquist = false;
    }

    // Over the spread: the whole numbers within Bernstein's bound t of the mean, where
    // each tail holds less than e^-cut, clipped to what S can reach.
    const double bias_term = reach(law) * cut / 3.0;
    const double t =
        bias_term + platform::sqrt(bias_term * bias_term + 2.0 * cut * (n * step_variance(law)));
    const double centre = n * step_mean(law);
    const double low = std::max(platform::floor(centre - t), lowest_sum(law, n));
    const double high = std::min(platform::ceil(centre + t), highest_sum(law, n));
    const double count = high - low + 1.0;
    const bool spread_fits = count <= most_spread_terms && high < highest_spread_sum;

    bool over_stages = how == RemainderSum::over_stages;
    if (how == RemainderSum::cheaper) {
        over_stages = !spread_fits || static_cast<double>(pairs) <= 0.5 * count;
    }
    std::optional<double> factor;
    if (over_stages || !spread_fits) {
        factor = remainder_over_stages(law, steps, shape, pairs, nyquist, budget);
    } else {
        factor = remainder_over_spread(law, steps, shape, static_cast<std::uint64_t>(low),
                                       static_cast<std::uint64_t>(count), budget);
    }
    if (!factor) return std::nullopt;
    // Every 2^(-r / shape) lies in (1/2, 1]; so does their mean, whatever the rounding.
    return platform::log(std::clamp(*factor, 0.5, 1.0));
}

// The window's jump law tilted by z = e^lift; `log_tilt` receives ln psi(z).
TiltedWindow tilted_window(const BatchPlan& plan, double lambda, double lift, double& log_tilt) {
    const JumpPlan& jump = plan.jump;
    const std::size_t size = jump.kmax - jump.kmin;
    std::vector<double> share(size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto k = static_cast<std::uint32_t>(jump.kmin + i);
        const double term = plan.window_terms.empty() ? poisson_term(lambda, k)
                                                      : plan.window_terms[i];
        share[i] = term / jump.norm;
    }
    // psi(z) - 1 = sum q_k (z^k - 1) keeps its precision where z is near 1.
    double excess = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        excess += share[i] * platform::expm1(static_cast<double>(jump.kmin + i) * lift);
    }
    log_tilt = platform::log1p(excess);

    TiltedWindow law{jump.kmin, jump.kmin, std::vector<double>(size), 0.0, 0.0, 0.0, 0.0,
                     lambda * platform::exp(lift), 0.0};
    double total = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        law.weight[i] =
            share[i] * platform::exp(static_cast<double>(jump.kmin + i) * lift - log_tilt);
        total += law.weight[i];
    }
    for (double& weight : law.weight) weight /= total;
    for (std::size_t i = 0; i < size; ++i) {
        law.mean += static_cast<double>(jump.kmin + i) * law.weight[i];
    }
    for (std::size_t i = 0; i < size; ++i) {
        const double d = static_cast<double>(jump.kmin + i) - law.mean;
        law.variance += d * d * law.weight[i];
        if (i + 1 < size) law.adjacent += law.weight[i] * law.weight[i + 1];
    }
    const double last = static_cast<double>(jump.kmax - 1u);
    law.reach = std::max(law.mean - static_cast<double>(jump.kmin), last - law.mean);
    law.centre = std::clamp(static_cast<std::uint32_t>(platform::round(law.mean)), jump.kmin,
                            jump.kmax - 1u);
    // The window's probability under the tilted Poisson law: e^(-lambda (z - 1)) times
    // sum p(k) z^k = norm psi(z).
    law.outside = std::max(
        0.0, -platform::expm1(platform::log(jump.norm) + log_tilt -
                              lambda * platform::expm1(lift)));
    return law;
}

}  // namespace

bool batch_moves_nobody(const BatchPlan& plan) {
    const JumpPlan& jump = plan.jump;
    return jump.kmin >= jump.kmax || (jump.kmin == 0u && jump.kmax == 1u) ||
           !(jump.norm > 0.0 && std::isfinite(jump.norm));
}

std::optional<double> log_poisson_growth(double lambda, std::uint32_t shape,
                                         std::uint64_t steps, const InterruptPoll& interrupt,
                                         RemainderSum how) {
    if (steps == 0 || !(lambda > 0.0)) return 0.0;
    const double lift = ln_2 / static_cast<double>(shape);  // ln z
    PollBudget budget{interrupt};
    const TiltedPoisson law{lambda * platform::exp(lift)};
    const std::optional<double> rest = log_remainder_factor(law, steps, shape, how, budget);
    if (!rest) return std::nullopt;
    // ln psi(z) = lambda (z - 1)
    return static_cast<double>(steps) * (lambda * platform::expm1(lift)) + *rest;
}

std::optional<double> log_window_growth(const BatchPlan& plan, double lambda,
                                        std::uint32_t shape, std::uint64_t steps,
                                        const InterruptPoll& interrupt, RemainderSum how) {
    if (steps == 0 || batch_moves_nobody(plan)) return 0.0;
    const double lift = ln_2 / static_cast<double>(shape);
    double log_tilt = 0.0;
    const TiltedWindow law = tilted_window(plan, lambda, lift, log_tilt);
    PollBudget budget{interrupt};
    const std::optional<double> rest = log_remainder_factor(law, steps, shape, how, budget);
    if (!rest) return std::nullopt;
    return static_cast<double>(steps) * log_tilt + *rest;
}

}  // namespace kestrune
