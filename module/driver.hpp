// The driver behind `sample`: one call from arguments to the returned array.
#pragma once

#include <atomic>
#include <cstdint>

#include <pybind11/numpy.h>

#include "model/jump_plan.hpp"
#include "module/worker_failure.hpp"

namespace kestrune {

// The first sample whose population would pass max_population, and the step at whose
// end it would: (sample << 32) | step, so that the smallest value names the smallest
// sample. Samples are handed out in order, so every sample below it has been started and
// finishes; the error names the same sample on any number of threads.
struct FirstOverflow {
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    std::atomic<std::uint64_t> packed{none};
};

// What every member of the worker team receives; fixed before the loop starts.
struct SampleSettings {
    TrajectoryParameters trajectory;
    std::uint64_t seed;
    std::uint32_t n_samples;
    // Samples are taken this many at a time (1, 4 or 16), their streams seeded together.
    unsigned seeded_together;
    // Row i of the result, sample i's totals, starts at rows + i * columns; each row has
    // exactly one writer.
    std::int64_t* rows;
    std::size_t columns;
    std::atomic<bool>& stop_flag;
    // The next sample number to hand out; 64 bits, so that members asking past the last
    // sample never wrap it.
    std::atomic<std::uint64_t>& next_sample;
    // Members other than the calling thread that have run out of samples.
    std::atomic<std::uint32_t>& members_done;
    WorkerFailure& failure;
    FirstOverflow& overflow;
};

// The body each member of the worker team runs: samples taken one at a time until none
// are left or the call stops.
void sample_worker(const SampleSettings& settings);

pybind11::array sample(double cct, std::uint32_t shape, std::uint32_t n0, double T, double tau,
                       bool rel_tau, std::uint64_t seed, std::uint32_t n_samples,
                       std::uint32_t n_threads, bool batch, double percentile);

}  // namespace kestrune
