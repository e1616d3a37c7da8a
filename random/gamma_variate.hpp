// Gamma variates of a fixed shape a >= 1 and scale 1, by Marsaglia and Tsang's method ("A
// simple method for generating gamma variables", 2000): a normal variate cubed through
// 1 + c x, accepted by a squeeze in almost every draw, so that a draw costs about one normal
// and one uniform. The steps are those of NumPy's Generator.standard_gamma for a > 1; a
// shape of 1 is an exponential variate.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include "platform/math.hpp"
#include "random/sfc64.hpp"
#include "random/ziggurat.hpp"

namespace kestrune {

class GammaVariate {
public:
    explicit GammaVariate(double shape)
        : exponential_(shape == 1.0),
          d_(shape - 1.0 / 3.0),
          c_(1.0 / platform::sqrt(9.0 * (shape - 1.0 / 3.0))) {}

    double draw(Sfc64& source) const {
        if (exponential_) return standard_exponential(source);
        for (;;) {
            double x;
            double v;
            do {
                x = standard_normal(source);
                v = 1.0 + c_ * x;
            } while (v <= 0.0);
            v = v * v * v;
            const double u = source.next_double();
            if (u < 1.0 - 0.0331 * (x * x) * (x * x)) return d_ * v;
            // log(0) is -inf, which accepts.
            if (platform::log(u) < 0.5 * x * x + d_ * (1.0 - v + platform::log(v))) return d_ * v;
        }
    }

private:
    bool exponential_;
    double d_;
    double c_;
};

}  // namespace kestrune
