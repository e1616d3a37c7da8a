// Exact arithmetic about the mode of Bin(n, s), for every count n < 2^63: the mode itself as
// an integer, and ln f(k)/f(m), the log of the probability of a count k over that of the mode
// m, computed from the offset k - m so that it keeps its precision when n is near 2^63.
//
// A double holds integers exactly only up to 2^53, so for a mean near 1e18 neither the mode
// nor a candidate can be a double; and the log-factorials of counts near 4e19 are near 2e21,
// whose doubles are 2^18 apart, so differences of lgamma values say nothing there. Here the
// mode comes from a 128-bit product, and the ratio is assembled from terms that are each
// small when k is near the mode: Catherine Loader's deviance bd0 (saddle-point expansion of
// binomial probabilities, 2000), written with log1p and a series, and differences of the
// Stirling series.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/math.hpp"

namespace kestrune::binomial_mode {

struct Mode {
    std::uint64_t m;  // floor((n + 1) s), exactly
    double offset;    // n s - m, the mean less the mode, in (-1, 1)
};

// 2^-e for 0 <= e <= 1022, made from its bits: exact, and no library call.
inline double power_of_half(int e) {
    const std::uint64_t bits = static_cast<std::uint64_t>(1023 - e) << 52;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The mode of Bin(n, s) for 0 < s < 1 and n < 2^63. s is an integer mant times 2^-shift;
// (n + 1) mant is below 2^116, so the 128-bit product holds it exactly, and its bits below
// `shift` are the fraction of (n + 1) s.
inline Mode mode_of(std::uint64_t n, double s) {
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = 1074;  // subnormal
    if (biased != 0) {
        mant |= std::uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    const unsigned __int128 product = static_cast<unsigned __int128>(n + 1) * mant;
    if (shift >= 116) {  // (n + 1) s < 1: the mode is 0 and the mean needs no exact bits
        return {0, static_cast<double>(static_cast<std::int64_t>(n)) * s};
    }
    const auto m = static_cast<std::uint64_t>(product >> shift);
    const unsigned __int128 low = product & ((static_cast<unsigned __int128>(1) << shift) - 1);
    // The fraction's top 63 bits are plenty, and a 63-bit integer converts in one step.
    const double fraction =
        shift <= 63 ? static_cast<double>(static_cast<std::int64_t>(low)) * power_of_half(shift)
                    : static_cast<double>(static_cast<std::int64_t>(low >> (shift - 63))) *
                          power_of_half(63);
    return {m, fraction - s};
}

// S(y) = ln y! - (y + 1/2) ln y + y - ln sqrt(2 pi), the error of Stirling's formula, for
// y >= 1: from a table below 16 (correctly rounded values), and from the asymptotic series
// above, whose first omitted term, 3617 / (122400 y^15), is below 2^-53 S(y) there.
inline double stirling_error(double y) {
    static constexpr double table[16] = {
        0.0,  // unused: S(0) is infinite
        0x1.4c071bcda0a5bp-4, 0x1.52a9b923ea649p-5, 0x1.c579a268d80b3p-6, 0x1.54a2662fd78a9p-6,
        0x1.10b4e513fcbedp-6, 0x1.c6b167bebdf36p-7, 0x1.85d4d612e4a86p-7, 0x1.552805e7b3076p-7,
        0x1.2f4871b12ab64p-7, 0x1.10f9d4c0743a7p-7, 0x1.f0593088014f8p-8, 0x1.c7018733aa9c6p-8,
        0x1.a40514700f36cp-8, 0x1.86076c002d4a7p-8, 0x1.6c08f6f194a10p-8};
    if (y < 16.0) return table[static_cast<int>(y)];
    const double r = 1.0 / y;
    const double r2 = r * r;
    return r * (1.0 / 12.0 -
                r2 * (1.0 / 360.0 -
                      r2 * (1.0 / 1260.0 -
                            r2 * (1.0 / 1680.0 -
                                  r2 * (1.0 / 1188.0 -
                                        r2 * (691.0 / 360360.0 - r2 * (1.0 / 156.0)))))));
}

// G(y) - G(z), where G(y) = ln y! - y ln y + y - ln sqrt(2 pi) = S(y) + ln sqrt(y) (and
// G(0) = -ln sqrt(2 pi)): the part of ln y! that Loader's deviance leaves over.
inline double g_difference(std::uint64_t y, std::uint64_t z) {
    constexpr double half_log_two_pi = 0.91893853320467274178;
    const auto as_double = [](std::uint64_t x) {
        return static_cast<double>(static_cast<std::int64_t>(x));
    };
    if (y == 0 || z == 0) {
        const double gy = y == 0 ? -half_log_two_pi
                                 : stirling_error(as_double(y)) + 0.5 * platform::log(as_double(y));
        const double gz = z == 0 ? -half_log_two_pi
                                 : stirling_error(as_double(z)) + 0.5 * platform::log(as_double(z));
        return gy - gz;
    }
    const double difference = static_cast<double>(static_cast<std::int64_t>(y - z));
    return (stirling_error(as_double(y)) - stirling_error(as_double(z))) +
           0.5 * platform::log1p(difference / as_double(z));
}

// bd0(x, mu) = x ln(x / mu) + mu - x = mu phi(t), with phi(t) = (1 + t) ln(1 + t) - t and
// t = (x - mu) / mu; `excess` is x - mu, which the caller knows better than x and mu do.
// Near t = 0 phi is t v + 2 (1 + t) (v^3/3 + v^5/5 + ...) with v = t / (2 + t), which has
// no cancellation (|v| < 0.053 here: seven terms reach 2^-53).
inline double deviance(bool x_is_zero, double excess, double mu) {
    if (x_is_zero) return mu;
    const double t = excess / mu;
    if (t > -0.1 && t < 0.1) {
        const double v = t / (2.0 + t);
        const double v2 = v * v;
        const double series =
            v2 * (1.0 / 3.0 +
                  v2 * (1.0 / 5.0 +
                        v2 * (1.0 / 7.0 +
                              v2 * (1.0 / 9.0 + v2 * (1.0 / 11.0 + v2 * (1.0 / 13.0 + v2 * (1.0 / 15.0)))))));
        return mu * (t * v + 2.0 * ((1.0 + t) * (v * series)));
    }
    return mu * ((1.0 + t) * platform::log1p(t) - t);
}

// ln f(m + d) / f(m) for Bin(n, s) with mode m (mode_of) and 0 <= m + d <= n: the sum of
// the deviances' and the G terms' differences, where n s = m + offset and n (1 - s) =
// (n - m) - offset.
inline double log_ratio_to_mode(std::uint64_t n, const Mode& mode, std::int64_t d) {
    const std::uint64_t m = mode.m;
    const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(m) + d);
    const double delta = mode.offset;
    const double dd = static_cast<double>(d);
    const double mean = static_cast<double>(static_cast<std::int64_t>(m)) + delta;
    const double rest = static_cast<double>(static_cast<std::int64_t>(n - m)) - delta;
    const double deviances =
        (deviance(m == 0, -delta, mean) - deviance(k == 0, dd - delta, mean)) +
        (deviance(n == m, delta, rest) - deviance(n == k, delta - dd, rest));
    return deviances + (g_difference(m, k) + g_difference(n - m, n - k));
}

}  // namespace kestrune::binomial_mode
