// Standard normal variates by the polar method, one value of each accepted pair cached.
#pragma once

#include "platform/math.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {

class StandardNormal {
public:
    double draw(UniformSource& source) {
        if (has_cached_) {
            has_cached_ = false;
            return (cached_ * sd_) + mean_;
        }
        double x;
        double y;
        double r2;
        do {
            const double u1 = source.next_double();
            x = (u1 + u1) - 1.0;
            const double u2 = source.next_double();
            y = (u2 + u2) - 1.0;
            r2 = (x * x) + (y * y);
        } while (r2 > 1.0 || r2 == 0.0);
        const double f = platform::sqrt((platform::log(r2) * -2.0) / r2);
        cached_ = x * f;
        has_cached_ = true;
        // The value from the second uniform leaves first; the first one waits in the cache.
        return ((f * y) * sd_) + mean_;
    }

private:
    // Kept as fields, not folded away: (z * 1.0) + 0.0 turns -0.0 into +0.0, and the
    // stream is defined with that last step.
    double mean_ = 0.0;
    double sd_ = 1.0;
    double cached_ = 0.0;
    bool has_cached_ = false;
};

}  // namespace kestrune
