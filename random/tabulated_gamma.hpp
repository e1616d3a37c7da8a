// Gamma variates of one fixed shape a >= 1 by a table of rectangles, wedges and tails
// (Marsaglia's method for a fixed density): the density on [left, right] is covered by 1023
// bins of equal width, each split into the rectangle that lies wholly under the curve and the
// wedge above it up to the curve's largest value on the bin; beyond `right` (and before
// `left` for large shapes) an exponential tangent to the log-density covers the tails, which
// it bounds because the log-density of a gamma is concave. One of these 2048 pieces is chosen
// in proportion to its area by Walker's alias method; a point of a rectangle is accepted at
// once, a point of a wedge or a tail by the density itself. The result is exactly gamma
// distributed, to the floating point of the tables.
//
// A draw costs two words of the stream and two table loads in 98% of draws or more, far less
// than Marsaglia and Tsang's normal-and-cube method: worth its set-up (some thousand
// exponentials) where one call draws a cycle time per individual born.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/math.hpp"
#include "random/sfc64.hpp"
#include "random/ziggurat.hpp"

namespace kestrune {

class TabulatedGamma {
public:
    static constexpr unsigned bins = 1023;
    static constexpr unsigned pieces = 2048;  // rectangles, wedges, the right and left tails

    struct Choice {
        std::uint64_t keep;  // keep the piece drawn when the word's 53 high bits are below this
        unsigned alias;      // else take this one
    };

    // The density is f(x) / f(mode) with f(x) = x^(a-1) e^(-x).
    struct Table {
        double shape;
        bool exponential;             // a = 1: e^(-x), whose mode is 0
        double mode;
        double log_mode;
        double width;                 // of a bin
        std::vector<double> edges;    // bins + 1, from `left` to `right`
        std::vector<double> floors;   // the density's smallest value on each bin, less a margin
        std::vector<double> ceilings; // and its largest, plus a margin
        double right_slope;           // the tails' exponential rates: minus the log-density's
        double left_slope;            // slope at `right`, and its slope at `left` (if > 0)
        std::vector<double> weights;  // the area of each piece
        std::vector<Choice> choices;  // Walker's alias table of the weights
    };

    explicit TabulatedGamma(double shape);

    double draw(Sfc64& source) const {
        for (;;) {
            const std::uint64_t word = source.next_u64();
            const auto chosen = static_cast<unsigned>(word & (pieces - 1));
            const Choice& choice = table_.choices[chosen];
            const unsigned piece = (word >> 11) < choice.keep ? chosen : choice.alias;
            const double u = source.next_double();
            if (__builtin_expect(piece < bins, 1)) return table_.edges[piece] + table_.width * u;
            const double x = rest(source, piece, u);
            if (x >= 0.0) return x;
        }
    }

    const Table& table() const { return table_; }

    // ln f(x) - ln f(mode); -inf at 0 for a > 1.
    double log_density(double x) const {
        return table_.exponential
                   ? -x
                   : (table_.shape - 1.0) * (platform::log(x) - table_.log_mode) - (x - table_.mode);
    }

private:
    // A wedge or a tail: the candidate, or -1 when it is rejected. Inline, as the rest of the
    // draw: a generator whose address went to a function out of line could no longer be kept
    // in registers by the loops that draw from it.
    double rest(Sfc64& source, unsigned piece, double u) const {
        const Table& t = table_;
        if (piece < 2 * bins) {
            const unsigned bin = piece - bins;
            const double x = t.edges[bin] + t.width * u;
            const double y = t.floors[bin] + (t.ceilings[bin] - t.floors[bin]) * source.next_double();
            return y < platform::exp(log_density(x)) ? x : -1.0;
        }
        const double e = standard_exponential(source);
        const bool right = piece == 2 * bins;
        const double from = right ? t.edges[bins] : t.edges[0];
        const double x = right ? from + e / t.right_slope : from - e / t.left_slope;
        if (!(x >= 0.0)) return -1.0;
        // Under the tangent hat f(from) e^(-slope |x - from|): accept with f(x) / hat(x).
        const double hat = right ? log_density(from) - t.right_slope * (x - from)
                                 : log_density(from) - t.left_slope * (from - x);
        return platform::log(1.0 - source.next_double()) < log_density(x) - hat ? x : -1.0;
    }

    Table table_;
};

}  // namespace kestrune
