// The exact mean and (co)variance of the process at given times, without simulating: of the
// continuous-time model, or of the step rule on the grid of tau.
//
// The arithmetic (shape s, k = s / cct, c = 2^(1/s), r = k (c - 1), beta = r - death_rate):
// - Mean from one individual in stage j: M_ij(t) = e^(beta t) 2^((j - i)/s) g_((i - j) mod s)(k c t),
//   g the residue masses of model/residue_masses.hpp. Every entry is a sum of positive terms,
//   and M = e^(beta t) D G D^-1 with D = diag(2^(-i/s)) and G the circulant of g: every
//   product with M or M^T is a cyclic convolution with g.
// - Totals, exact method: the forward form Var N(t) = Var(T(t) . Z(0)) +
//   integral_0^t sum_j m_j(u) [k U_j(t - u)^2 + death_rate T_j(t - u)^2] du, with T_j the mean
//   total from stage j and U_j = T_(j+1) - T_j (2 T_0 - T_(s-1) for the last stage)
//   = e^(beta t) 2^(-(s-1-j)/s) g_(s-1-j), a positive closed form: the integrand is positive,
//   so a nearly deterministic total (shape 1000 between two divisions) keeps its digits. Or
//   the backward form, the same integral carried from time to time: V_j(t), the variance
//   from one individual in stage j, obeys V' = A^T V + f, f_j = k U_j^2 + death_rate T_j^2,
//   so V(t') = M(t' - t)^T V(t) + integral_t^t' M(t' - u)^T f(u) du and Var N(t) =
//   Var(T(t) . Z(0)) + sum_j E[Z_j(0)] V_j(t). The cheaper of the two by their work.
// - Totals, step rule: the same unrolled over the steps, Var N_n = Var(T(n tau) . Z(0)) +
//   sum_l sum_i m_i(l) Var(T((n-1-l) tau) . X_i), X_i the one-step offspring of stage i,
//   whose variance is written as a positive double sum over the increments of T.
// - Counts per stage: Cov = F + diag(m) - sum_j n_j M_.j M_.j^T (a random stable start:
//   n0 (F/n0 + diag(m/n0) - m m^T / n0^2)), with the factorial moments
//   F_ab = E[Z_a (Z_b - delta_ab)] over pairs of distinct individuals, entrywise positive.
//   Exact method: pairs meet at a division, F = 2k integral m_(s-1)(u) M_.0 M_.0^T (t - u) du,
//   either summed over the pair's joint number P of stages since then (binomially split
//   between the two): F_ab 2^((a+b)/s) = sum over P = a + b mod s of w_P(t)
//   P(Bin(P, 1/2) = a mod s), where w obeys a positive recursion in time; or carried from
//   time to time, F(t') = M(t' - t) F(t) M(t' - t)^T + the pairs met in between
//   (model/pair_propagation.hpp), the cheaper of the two by their work. Step rule:
//   F_(n+1) = M F_n M^T + diag(gamma_n), the daughters of one step landing together, carried
//   the same way. The subtraction is where digits can go: it
//   costs at most the factor E[Z_a^2] / Var Z_a of one ancestor's descendants, about the
//   shape at worst, and the one case where that factor is unbounded (1 - M_jj at t -> 0) has
//   its own closed form.
// Everything is carried scaled by e^(beta t) (means) or e^(max(beta t, 2 beta t)) (second
// moments) and unscaled at the end, so that a value overflows or underflows only where the
// true value leaves the double range.
#pragma once

#include <cstdint>
#include <vector>

#include "model/interrupt.hpp"
#include "model/population.hpp"

namespace kestrune {

// Which exact form computes the moments: the cheaper by an estimate of their work, or the one
// named (for the test-only module, which compares them). Totals: from 0 to every time, or
// carried from each time to the next (model/exact_moments.cpp). Counts per stage: by joint
// stage counts, or by stage pairs with each row's window narrowed or in full
// (model/exact_stage_moments.cpp; the step rule has the stage pairs only).
enum class TotalForm : unsigned char { cheaper, forward, backward };
enum class StageForm : unsigned char { cheaper, counts, matrix, full_matrix };

struct MomentsRequest {
    StageModel model;
    const StartingPopulation* start;
    const std::vector<double>* times;             // finite, non-negative, non-decreasing
    bool stages;                                  // per stage rather than totals
    bool step;                                    // the step rule on the grid of tau
    double tau;                                   // the step rule's time step
    const std::vector<std::uint64_t>* steps;      // the step rule: times[j] / tau
    TotalForm total_form = TotalForm::cheaper;
    StageForm stage_form = StageForm::cheaper;
};

enum class MomentsEnd : unsigned char { completed, interrupted };

// Writes the means, times x (stages ? shape : 1), and the variances (times) or the
// covariance matrices (times x shape x shape) of the counts. Polls `interrupt` every so
// often; an interrupted call leaves the outputs unspecified.
MomentsEnd compute_moments(const MomentsRequest& request, double* mean, double* spread,
                           const InterruptPoll& interrupt);

}  // namespace kestrune
