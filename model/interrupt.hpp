// How a running trajectory learns that the call should stop.
//
// Only the thread that called `sample` may ask the interpreter about signals; the other
// workers learn of an interrupt through the shared stop flag, which every worker reads at
// the same points. Polling every update would cost more than the update itself, so both
// are consulted once per `poll_interval` updates (and before the very first one).
#pragma once

#include <atomic>

namespace kestrune {

inline constexpr unsigned poll_interval = 1024;

struct InterruptPoll {
    // Set by any worker whose sample was interrupted; read with relaxed loads, since it
    // carries no data and the end of the parallel region orders everything else.
    const std::atomic<bool>* stop_flag;
    // The interpreter's signal check (nonzero: an exception is pending), or null on
    // threads that must not call into the interpreter.
    int (*check_signals)();
};

enum class PollOutcome { go_on, interrupted, abandoned };

inline PollOutcome poll(const InterruptPoll& p) {
    if (p.check_signals != nullptr && p.check_signals() != 0) {
        return PollOutcome::interrupted;
    }
    if (p.stop_flag != nullptr && p.stop_flag->load(std::memory_order_relaxed)) {
        return PollOutcome::abandoned;
    }
    return PollOutcome::go_on;
}

}  // namespace kestrune
