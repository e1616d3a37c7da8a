// The mean growth of the step rule over a whole run: the expected population after n steps
// from one individual in stage 0. Both the model's jump law and a batch window's law move a
// stage's individuals in the same way from every stage (a jump of k from stage i lands in
// (i + k) mod shape, doubled (i + k) div shape times), so this mean is E[2^floor(S / shape)]
// for the sum S of n independent jumps.
//
// Under the Poisson law of mean lambda it is the mean of `sample` without batch mode, which
// is also the continuous-time mean at the step times. Under the window's law, p(k) / norm
// over [kmin, kmax), it is the batch rule's mean step matrix raised to the n-th power and
// applied to the start, the rounding of its shares aside.
#pragma once

#include <cstdint>
#include <optional>

#include "model/interrupt.hpp"
#include "model/jump_plan.hpp"

namespace kestrune {

// How the sum over the remainders S mod shape is taken. `cheaper` picks the one with the
// fewer terms; the other two are there so that tests can hold each against an oracle.
enum class RemainderSum {
    cheaper,
    over_stages,  // one term per stage frequency; few where S spreads over many cycles
    over_spread,  // one term per jump count that S may take; few where S spreads little
};

// ln E[2^floor(S / shape)] for the sum S of `steps` Poisson jumps of mean lambda (finite,
// at least 0). Polls `interrupt` before its first term and then every poll_interval terms;
// std::nullopt when a poll reported an interrupt.
std::optional<double> log_poisson_growth(double lambda, std::uint32_t shape,
                                         std::uint64_t steps, const InterruptPoll& interrupt,
                                         RemainderSum how = RemainderSum::cheaper);

// The same for the jumps of the batch rule under `plan`, whose mean per step is lambda.
// 0 where the rule moves nobody (batch_moves_nobody).
std::optional<double> log_window_growth(const BatchPlan& plan, double lambda,
                                        std::uint32_t shape, std::uint64_t steps,
                                        const InterruptPoll& interrupt,
                                        RemainderSum how = RemainderSum::cheaper);

// Whether the batch rule leaves every stage it applies to where it is: a window empty or
// holding only the jump 0, or a norm that makes every share 0 or not a number.
bool batch_moves_nobody(const BatchPlan& plan);

}  // namespace kestrune
