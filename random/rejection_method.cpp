/*
 * Derives from one mean the region bounds and scales that draw_rejection reads on each draw.
 */
#include "random/rejection_method.hpp"

namespace kestrune {

RejectionConstants rejection_constants(double mean) {
    constexpr double quarter_pi = 0.7853981633974483;
    RejectionConstants r;
    const double m = platform::floor(mean);
    r.floor_mean = m;
    r.log_mean = platform::log(mean);
    r.log_fact_m = platform::lgamma(1.0 + m);
    r.sqrt_m = platform::sqrt(m);
    const double delta = platform::sqrt(platform::log((m * 32.0) / quarter_pi) * (m + m));
    // The cap keeps d at most m: m = 20 gives delta of about 16.4 and d = 16, m = 12 about 12.2
    // and d = 12.
    const double s = delta < m ? delta : m;
    const double d = platform::round(s);
    r.tail_start = d;
    const double cx = d + (m + m);
    r.right_scale = platform::sqrt(0.5 * cx);
    r.inv_cx = 1.0 / cx;
    r.right_area = platform::exp(r.inv_cx) * platform::sqrt(quarter_pi * cx);
    // The tail's w in draw_rejection, taken at y = d.
    const double t = ((d * 0.5) + 1.0) * (r.inv_cx * (-d));
    r.tail_area = ((cx + cx) * platform::exp(t)) / d;

    // Running sums of the region areas, so a u uniform up to c picks each region in proportion to
    // its area.
    r.c1 = 1.2533141373155003 * r.sqrt_m;  // the double nearest sqrt(pi/2)
    r.c2 = r.c1 + r.right_area;
    r.c3 = r.c2 + 1.0;
    r.c4 = r.c3 + 1.0;
    r.c5 = r.c4 + 1.0129030479320018;  // the double nearest e^(1/78)
    r.c = r.c5 + r.tail_area;
    r.cx2 = ((m + m) + d) * 2.0;

    for (int j = 0; j < 2 * log_fact_reach; ++j) {
        const double x = static_cast<double>(j - log_fact_reach);
        // With m = 12, x from -64 to -13 would give lgamma an argument of 0 or less.
        r.log_fact_near_m[static_cast<std::size_t>(j)] =
            x < -m ? 0.0 : platform::lgamma(1.0 + (x + m));
    }
    return r;
}

}  // namespace kestrune
