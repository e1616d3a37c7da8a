#include "model/poisson_mass.hpp"

#include <algorithm>
#include <cmath>

#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double two_pi = 6.283185307179586;

// ln n! - ((n + 1/2) ln n - n + ln(2 pi) / 2): exact values up to 15, Stirling's series above.
double stirling_error(double n) {
    static constexpr double small[16] = {
        0.0,
        0.08106146679532725822,
        0.041340695955409294094,
        0.027677925684998339149,
        0.020790672103765093112,
        0.016644691189821192163,
        0.013876128823070747999,
        0.011896709945891770095,
        0.010411265261972096497,
        0.0092554621827127329177,
        0.0083305634333628712565,
        0.007573675487951840795,
        0.0069428401072095298657,
        0.0064089941880042070684,
        0.0059513701127588477356,
        0.005554733551962801371,
    };
    if (n <= 15.0) return small[static_cast<int>(n)];
    constexpr double s0 = 1.0 / 12.0, s1 = 1.0 / 360.0, s2 = 1.0 / 1260.0, s3 = 1.0 / 1680.0,
                     s4 = 1.0 / 1188.0;
    const double nn = n * n;
    return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// n ln(n / x) + x - n >= 0. Near n = x the terms cancel, so there it is summed as the series
// in v = (n - x) / (n + x), whose terms are all of one sign.
double deviance(double n, double x) {
    if (std::fabs(n - x) < 0.1 * (n + x)) {
        const double v = (n - x) / (n + x);
        double sum = (n - x) * v;
        double power = 2.0 * n * v;
        const double v2 = v * v;
        for (int j = 1; j < 1000; ++j) {
            power *= v2;
            const double next = sum + power / static_cast<double>(2 * j + 1);
            if (next == sum) break;
            sum = next;
        }
        return sum;
    }
    const double ratio = n / x;
    const double log_ratio =
        std::isfinite(ratio) ? platform::log(ratio) : platform::log(n) - platform::log(x);
    return n * log_ratio + x - n;
}

}  // namespace

double poisson_probability(double x, double n) {
    if (n == 0.0) return platform::exp(-x);
    if (x == 0.0) return 0.0;
    return platform::exp(-stirling_error(n) - deviance(n, x)) / platform::sqrt(two_pi * n);
}

void poisson_run(double x, double reach, PoissonRun& run) {
    run.terms.clear();
    const double mode = platform::floor(x);
    const double peak = poisson_probability(x, mode);
    const double cutoff = peak * 0x1p-1000;
    const double low_end = std::max(0.0, mode - reach);
    const double high_end = mode + reach;
    // Downwards first, into the vector from the far end, then reversed.
    double term = peak;
    double n = mode;
    while (n > low_end) {
        term = term * (n / x);
        if (!(term >= cutoff)) break;
        n -= 1.0;
        run.terms.push_back(term);
    }
    std::reverse(run.terms.begin(), run.terms.end());
    run.first = mode - static_cast<double>(run.terms.size());
    run.terms.push_back(peak);
    term = peak;
    n = mode;
    while (n < high_end) {
        n += 1.0;
        term = term * (x / n);
        if (!(term >= cutoff)) break;
        run.terms.push_back(term);
    }
}

double inverse_total(const std::vector<double>& values) {
    double sum = 0.0, carry = 0.0;  // Kahan's summation: the values are all positive
    for (const double term : values) {
        const double y = term - carry;
        const double next = sum + y;
        carry = (next - sum) - y;
        sum = next;
    }
    return 1.0 / sum;
}

}  // namespace kestrune
