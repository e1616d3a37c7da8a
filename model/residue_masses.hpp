// g_r(x) = P(Poisson(x) = r mod s) for every residue r: where an individual that has
// advanced a Poisson(x) number of stages stands in a cycle of s stages. Every moment of the
// model is built from these and the factors 2^(-r/s) (see model/moments.hpp).
//
// Each g_r is kept to full relative precision, however small: for moderate x as the sum of
// its Poisson terms, all positive; once the distribution has spread over many cycles, by its
// discrete Fourier form (1/s) sum_m w^-mr e^((w^m - 1) x) over the s-th roots of unity w,
// whose terms past the first are corrections that decay like e^(-2 sin^2(pi m / s) x) and
// are summed only while they matter.
#pragma once

#include <cstdint>
#include <vector>

#include "model/poisson_mass.hpp"

namespace kestrune {

// What the residues of one shape share: the roots of unity and the factors 2^(-r/s).
struct ResidueTable {
    std::uint32_t shape;
    std::vector<double> cosines;  // cos(2 pi j / s)
    std::vector<double> sines;    // sin(2 pi j / s)
    std::vector<double> halving;  // 2^(-r / s), r = 0 .. s - 1
};

ResidueTable make_residue_table(std::uint32_t shape);

// g_0(x) .. g_{s-1}(x) into `masses` (resized to s); `run` is scratch.
void residue_masses(const ResidueTable& table, double x, PoissonRun& run,
                    std::vector<double>& masses);

// The residue masses of a span over which the mean matrix is applied again and again (a
// step of the step rule, a span between two times), scaled to a total of 1.
void span_masses(const ResidueTable& table, double x, PoissonRun& run,
                 std::vector<double>& masses);

// The masses over the shortest cyclic run of residues that holds every nonzero one:
// run[o] = masses[(first + o) mod s]; returns `first` (empty `run`: all are 0). All
// positive, the cycle is cut after its smallest mass.
std::size_t nonzero_run(const std::vector<double>& masses, std::vector<double>& run);

// Adds weight * P(Poisson(x) = n) to masses[n mod s] for the run of Poisson terms of x (the
// run as poisson_run leaves it).
void add_run_by_residue(const PoissonRun& run, std::uint32_t shape, double weight,
                        double* masses);

}  // namespace kestrune
