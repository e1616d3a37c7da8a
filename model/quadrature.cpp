#include "model/quadrature.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr int order = 20;
// Widths in units of the local time scale. Halving it changes no integral of the tests by
// more than a few units in the last place.
constexpr double panel_scale = 5.0;

struct GaussLegendre {
    std::array<double, order> nodes;    // on [-1, 1]
    std::array<double, order> weights;  // summing to 2
};

// The roots of the Legendre polynomial P_20 by Newton's method from Chebyshev-like first
// guesses, and the weights 2 / ((1 - x^2) P_20'(x)^2).
GaussLegendre make_rule() {
    constexpr double pi = 3.141592653589793;
    GaussLegendre rule{};
    for (int i = 0; i < order; ++i) {
        double x = platform::cos(pi * (static_cast<double>(i) + 0.75) /
                                 (static_cast<double>(order) + 0.5));
        double derivative = 1.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p0 = 1.0, p1 = x;
            for (int n = 2; n <= order; ++n) {
                const double p2 = ((2.0 * n - 1.0) * x * p1 - (n - 1.0) * p0) / n;
                p0 = p1;
                p1 = p2;
            }
            derivative = order * (x * p1 - p0) / (x * x - 1.0);
            const double step = p1 / derivative;
            x -= step;
            if (std::fabs(step) < 1e-17) break;
        }
        rule.nodes[static_cast<std::size_t>(i)] = x;
        rule.weights[static_cast<std::size_t>(i)] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
    return rule;
}

const GaussLegendre& rule() {
    static const GaussLegendre made = make_rule();
    return made;
}

double panel_width(double u, double end, double stage_rate, double rate) {
    const double d = std::max(0.0, std::min(u, end - u));
    double width = panel_scale * platform::sqrt(std::max(1.0, stage_rate * d)) / stage_rate;
    if (rate > 0.0) width = std::min(width, panel_scale / rate);
    return width;
}

// The end of the panel that starts at u.
double panel_end(double u, double to, double end, double stage_rate, double rate) {
    // The width where the panel starts, or where it would end if that is narrower (the
    // panels shrink towards the far end).
    const double first = panel_width(u, end, stage_rate, rate);
    const double width = std::min(first, panel_width(u + first, end, stage_rate, rate));
    return width < to - u ? u + width : to;
}

}  // namespace

void quadrature_nodes(double from, double to, double end, double stage_rate, double rate,
                      std::vector<QuadratureNode>& nodes) {
    const GaussLegendre& gl = rule();
    double u = from;
    while (u < to) {
        const double v = panel_end(u, to, end, stage_rate, rate);
        const double half = 0.5 * (v - u);
        const double middle = u + half;
        for (int i = 0; i < order; ++i) {
            const auto index = static_cast<std::size_t>(i);
            nodes.push_back({middle + half * gl.nodes[index], half * gl.weights[index]});
        }
        u = v;
    }
}

std::size_t quadrature_node_count(double from, double to, double end, double stage_rate,
                                  double rate) {
    std::size_t panels = 0;
    for (double u = from; u < to; u = panel_end(u, to, end, stage_rate, rate)) ++panels;
    return panels * static_cast<std::size_t>(order);
}

}  // namespace kestrune
