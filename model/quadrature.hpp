// The nodes and weights of the time integrals of the moments: composite 20-point
// Gauss-Legendre rules on panels fitted to the model's time scales.
//
// The integrands are sums of Poisson-shaped pulses: the stage distribution of a line of
// descent that has run for a time d has advanced k d stages with a spread of sqrt(k d), so
// it changes over a time sqrt(max(1, k d)) / k, with k = shape / cct. A panel is at most
// `panel_scale` such times wide, d measured from the nearer end of the integral (at the
// start the population, at the end the descendants, have had the least time to spread),
// and at most `panel_scale` / `rate` wide for the exponential growth or decay at `rate`.
#pragma once

#include <cstddef>
#include <vector>

namespace kestrune {

struct QuadratureNode {
    double time;
    double weight;
};

// Appends the nodes for the integral over [from, to], inside the whole integral [0, end]
// whose ends set the panel widths. `stage_rate` is k; `rate` bounds the other rates of the
// integrand (0: none).
void quadrature_nodes(double from, double to, double end, double stage_rate, double rate,
                      std::vector<QuadratureNode>& nodes);

// How many nodes quadrature_nodes would append.
std::size_t quadrature_node_count(double from, double to, double end, double stage_rate,
                                  double rate);

}  // namespace kestrune
