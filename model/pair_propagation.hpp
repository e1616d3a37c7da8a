// The factorial moments of pairs of distinct individuals of one family, carried over a span
// of time in which no new pairs form: F' = M F M^T, M the span's mean matrix. Both the exact
// moments (between the requested times) and the step rule (one step at a time) use it.
//
// In the frame H_ab = 2^((a+b)/s) F_ab the mean matrix is a plain circulant:
// M = e^(beta t) D G D^-1 with D = diag(2^(-a/s)) and G_ac = g_((a-c) mod s), g the span's
// residue masses (model/residue_masses.hpp), so H' = e^(2 beta t) G H G^T: a cyclic
// convolution of the rows of H with g, then of its columns, every term positive.
//
// Each row of G H G^T takes only the offsets of g's run that matter for it. H is a sum of
// outer products u u^T of positive vectors (one for every pair's two lines of descent), so
// H_cd <= h_c h_d with h = sqrt(diag H). Row a keeps the offsets r with g_r h_(a-r) at least
// 2^-60 of their largest (a window that follows where the row's terms are large, also far
// out in a tail); the rest sum to at most alpha_a = sum of their g_r h_(a-r). Writing d for
// the vectors' errors, the error of row a in the norm over all the vectors, e_a, obeys
// e' <= G e + alpha over a span, and |H_ab - H~_ab| <= e_a (h_b + 2 e_b) + h_a e_b. The
// covariance is used only where that bound (in the frame of F) is at most
// 2^-44 sqrt(var_a var_b) + 2^-1000 max var for every entry, errors below the doubles'
// normal range aside: a fraction of what the accuracy promise allows, and nothing that it
// resolves below that. Otherwise the caller repeats the whole computation with every
// offset of the runs. In practice e_a stays near 1e-17 h_a.
#pragma once

#include <cstddef>
#include <vector>

#include "model/moment_terms.hpp"

namespace kestrune {

struct PairMoments {
    std::size_t size = 0;
    std::vector<double> twisted;  // H, size x size, row-major, symmetric
    std::vector<double> error;    // e, the bound on each row's error
    bool narrowed = true;         // rows keep only their window of offsets
    bool empty = true;            // H is all zero (nothing to carry)
};

// What carry_pairs reuses from one span to the next.
struct PairScratch {
    std::vector<double> transposed;  // (G H)^T
    std::vector<double> kernel;      // g over its run, from the offset `first`
    std::vector<double> spread;      // h twice over, so that a row's inputs need no wrap
    std::vector<double> errors;      // e twice over
    std::vector<double> terms;       // one row's g_r h_(a-r)
    std::vector<double> new_error;   // e after the span
    std::vector<double> sums;        // one tile's row sums
    std::vector<std::size_t> low, high;  // each row's window of kernel positions
    std::vector<const double*> rows;
    std::vector<double> weights;
};

// H, all zero, for `size` stages; `narrowed` as in PairMoments.
PairMoments no_pairs(std::size_t size, bool narrowed);

// H <- factor * G H G^T, G the circulant of `masses` (size s); false when interrupted.
bool carry_pairs(const std::vector<double>& masses, double factor, PairMoments& pairs,
                 PairScratch& scratch, WorkBudget& budget);

// Whether H's error bound lets the covariance be used, given its diagonal `variances` on the
// scale of H (always true without narrowing).
bool pairs_certified(const PairMoments& pairs, const ResidueTable& table,
                     const std::vector<double>& variances);

// F_ab = 2^(-(a+b)/s) H_ab into `factorial` (resized to s x s).
void untwisted_pairs(const PairMoments& pairs, const ResidueTable& table,
                     std::vector<double>& factorial);

}  // namespace kestrune
