// Poisson variates for one fixed mean: the product of uniforms below 12, and above that a
// rejection method over a normal core, three single points and an exponential tail.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
// The build forbids FMA contraction and reassociation; none of these expressions may be
// regrouped, or the stream of variates changes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/math.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {

class PoissonSampler {
public:
    static constexpr double rejection_from = 12.0;

    explicit PoissonSampler(double mean) : mean_(mean) {
        if (!(mean >= rejection_from)) {  // a not-a-number mean takes the product method
            mean_term_ = platform::exp(-mean);
            method_ = product_method_for(mean);
            zero_draws_common_ = !(mean > zero_run_below);
            return;
        }
        method_ = Method::rejection;
        constexpr double quarter_pi = 0.7853981633974483;
        const double m = platform::floor(mean);
        mean_term_ = platform::log(mean);  // ln of the mean itself, not of m
        log_fact_m_ = platform::lgamma(1.0 + m);
        sqrt_m_ = platform::sqrt(m);
        const double delta = platform::sqrt(platform::log((m * 32.0) / quarter_pi) * (m + m));
        const double s = delta < m ? delta : m;
        const double d = platform::round(s);
        tail_start_ = d;
        const double cx = d + (m + m);
        right_scale_ = platform::sqrt(0.5 * cx);
        inv_cx_ = 1.0 / cx;
        right_area_ = platform::exp(inv_cx_) * platform::sqrt(quarter_pi * cx);
        const double t = ((d * 0.5) + 1.0) * (inv_cx_ * (-d));
        tail_area_ = ((cx + cx) * platform::exp(t)) / d;

        // The region bounds are the same for every draw.
        floor_mean_ = m;
        c1_ = 1.2533141373155003 * sqrt_m_;  // the double nearest sqrt(pi/2)
        c2_ = c1_ + right_area_;
        c3_ = c2_ + 1.0;
        c4_ = c3_ + 1.0;
        c5_ = c4_ + 1.0129030479320018;  // the double nearest e^(1/78)
        c_ = c5_ + tail_area_;
        cx2_ = ((m + m) + d) * 2.0;

        // Nearly every candidate lies within a few standard deviations of m; their ln Γ
        // comes from this table, made of the very lgamma calls the draws would make.
        // Candidates below -m are rejected before their ln Γ is needed.
        for (int j = 0; j < 2 * log_fact_reach; ++j) {
            const double x = static_cast<double>(j - log_fact_reach);
            log_fact_near_m_[static_cast<std::size_t>(j)] =
                x < -m ? 0.0 : platform::lgamma(1.0 + (x + m));
        }
    }

    std::uint32_t draw(UniformSource& source) {
        switch (method_) {
            case Method::product_window_3: return draw_product<3>(source);
            case Method::product_window_5: return draw_product<5>(source);
            case Method::rejection: return draw_rejection(source);
            case Method::product: break;
        }
        return draw_product<1>(source);
    }

    // Whether most draws return 0, so that runs of them are worth taking in one go with
    // take_zero_draws.
    bool zero_draws_common() const { return zero_draws_common_; }

    // Takes the next draws that return 0, at most `limit` of them, and returns how many it
    // took. A product-method draw returns 0 exactly when its first double is at most
    // e^-mean, and then consumes that double alone, so a run of such draws is a run of
    // small doubles: the scan stops at the first draw that would return more, which is
    // left to draw(), or where the block's ready doubles end. Only for the product method.
    std::uint32_t take_zero_draws(UniformSource& source, std::uint32_t limit) const {
        const std::size_t ready = source.ready_doubles();
        const std::size_t n = ready < limit ? ready : limit;
        const double* u = source.ready_doubles_begin();
        std::size_t taken = 0;
        while (taken < n && !(u[taken] > mean_term_)) ++taken;
        source.skip_doubles(taken);
        return static_cast<std::uint32_t>(taken);
    }

    double mean() const { return mean_; }
    double mean_term() const { return mean_term_; }
    double log_fact_m() const { return log_fact_m_; }
    double sqrt_m() const { return sqrt_m_; }
    double tail_start() const { return tail_start_; }
    double right_scale() const { return right_scale_; }
    double inv_cx() const { return inv_cx_; }
    double right_area() const { return right_area_; }
    double tail_area() const { return tail_area_; }

private:
    // The ways of taking a draw; every product method gives the same variates, and the
    // mean decides which one is fastest (see draw_product).
    enum class Method : unsigned char { product, product_window_3, product_window_5, rejection };

    // Measured crossovers: a window pays where the number of factors varies most from
    // draw to draw; below about 0.6 nearly every draw takes one double, and above about
    // 3.5 a draw needs more doubles than a window holds.
    static Method product_method_for(double mean) {
        if (mean >= 0.6 && mean < 1.25) return Method::product_window_3;
        if (mean >= 1.25 && mean < 3.5) return Method::product_window_5;
        return Method::product;
    }

    // Measured: up to this mean (P(0) of 0.74 or more), runs of zero draws are long enough
    // that scanning for their end beats drawing them one by one; at 0.5 it makes no
    // difference.
    static constexpr double zero_run_below = 0.3;

    // A draw that returns k consumes k + 1 doubles: the first k running products of
    // uniforms stay above e^-mean, the next one does not. A mean of 0, below 0 or not a
    // number gives 0 after one double.
    //
    // The running product never grows (each factor is below 1), so among its first
    // `window` values exactly min(k, window) lie above the limit. Where the block holds
    // that many doubles ready, they are multiplied and counted without a branch (a loop
    // exit that the processor mispredicts costs more than the spare products), and only
    // the k + 1 doubles the draw uses are consumed. A longer draw goes on one double at a
    // time. A window of 1 is the plain loop.
    template <int window>
    std::uint32_t draw_product(UniformSource& source) const {
        const double limit = mean_term_;
        double p = 1.0;
        std::uint32_t k = 0;
        if (source.ready_doubles() >= window) {
            const double* u = source.ready_doubles_begin();
            for (int j = 0; j < window; ++j) {
                p = p * u[j];
                k += p > limit ? 1u : 0u;
            }
            if (k < window) {
                source.skip_doubles(k + 1);
                return k;
            }
            source.skip_doubles(window);
        } else {
            p = source.next_double();  // 1.0 * U is U itself
            if (!(p > limit)) return 0;
            k = 1;
        }
        for (;;) {
            p = p * source.next_double();
            if (!(p > limit)) return k;
            ++k;
        }
    }

    // Candidates x from -64 to 63 find ln Γ(1 + (x + m)) in the table: 128 values, 1 KiB,
    // inside the sampler. That covers three standard deviations for means up to about
    // 450; further out, lgamma is called as it comes.
    static constexpr int log_fact_reach = 64;

    // ln Γ(1 + (x + m)) for an integral candidate x.
    double log_fact_of(double x) const {
        if (x >= -log_fact_reach && x < log_fact_reach) {  // false for not-a-number
            const int j = static_cast<int>(x) + log_fact_reach;
            return log_fact_near_m_[static_cast<std::size_t>(j)];
        }
        return platform::lgamma(1.0 + (x + floor_mean_));
    }

    std::uint32_t draw_rejection(UniformSource& source) {
        const double m = floor_mean_;
        const double d = tail_start_;
        for (;;) {
            const double u = c_ * source.next_double();
            const double L = platform::log(1.0 - source.next_double());
            double x;
            double w;
            if (u <= c2_) {
                // One normal serves both normal regions. u falls on either side of c1 about
                // equally often, so both candidates are formed and one is picked without a
                // branch; the rejections at the ends are rare.
                const double n = normal_.draw(source);
                const double a = std::fabs(n);
                const double y_left = ((-a) * sqrt_m_) - 1.0;
                const double x_left = platform::floor(y_left);
                const double w_left = (n * (-n)) * 0.5;
                const double y_right = (a * right_scale_) + 1.0;
                const double x_right = platform::ceil(y_right);
                const double w_right = (y_right * (2.0 - y_right)) * inv_cx_;
                const bool left = u <= c1_;
                x = left ? x_left : x_right;
                w = left ? w_left : w_right;
                if (left ? x_left < -m : x_right > d) continue;
            } else if (u <= c3_) {
                x = -1.0;
                w = 0.0;
            } else if (u <= c4_) {
                x = 0.0;
                w = 0.0;
            } else if (u <= c5_) {
                x = 1.0;
                w = 0.01282051282051282;  // the double nearest 1/78
            } else {
                const double v = -platform::log(1.0 - source.next_double());
                const double y = ((v * cx2_) / d) + d;
                x = platform::ceil(y);
                w = ((-d) * inv_cx_) * ((y * 0.5) + 1.0);
            }
            if (((L + w) - (mean_term_ * x)) > (log_fact_m_ - log_fact_of(x))) {
                continue;
            }
            // Counts must fit in 32 bits; 4294967295.5 is 4294967295 + 0.4999999999999999
            // rounded to double.
            const double count = x + m;
            if (count >= 4294967295.5) continue;
            // count is integral and in range, or not a number (only for an infinite
            // mean), which becomes 0. The comparison keeps the conversion defined.
            const double rounded = count + 0.4999999999999999;
            return rounded >= 0.0 ? static_cast<std::uint32_t>(rounded) : 0u;
        }
    }

    double mean_;
    double mean_term_;
    Method method_;
    bool zero_draws_common_ = false;
    double log_fact_m_ = 0.0;
    double sqrt_m_ = 0.0;
    double tail_start_ = 0.0;
    double right_scale_ = 0.0;
    double inv_cx_ = 0.0;
    double right_area_ = 0.0;
    double tail_area_ = 0.0;
    double floor_mean_ = 0.0;
    double c1_ = 0.0, c2_ = 0.0, c3_ = 0.0, c4_ = 0.0, c5_ = 0.0, c_ = 0.0, cx2_ = 0.0;
    StandardNormal normal_;
    std::array<double, 2 * log_fact_reach> log_fact_near_m_{};
};

}  // namespace kestrune
