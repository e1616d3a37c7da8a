// The first failure other than an interrupt or an overflow met inside a worker of a call.
#pragma once

#include <atomic>
#include <exception>

namespace kestrune {

// No exception may leave an OpenMP region, so the first one is parked here and raised on
// the calling thread after the loop. Parking it allocates nothing: when memory has run out,
// the report must not need any.
struct WorkerFailure {
    enum class Kind : unsigned char { none, stage_counts, stream_states, other };
    std::atomic<bool> claimed{false};
    // stage_counts, stream_states: a worker could not allocate its counts, or the states
    // of its random streams
    Kind kind = Kind::none;
    std::exception_ptr error;       // the exception, for Kind::other
};

// Called from a catch block.
inline void record_failure(WorkerFailure& failure, WorkerFailure::Kind kind) {
    if (!failure.claimed.exchange(true)) {
        failure.kind = kind;
        if (kind == WorkerFailure::Kind::other) failure.error = std::current_exception();
    }
}

}  // namespace kestrune
