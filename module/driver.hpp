// The driver behind `sample`: one call from arguments to the returned array.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include <pybind11/numpy.h>

#include "model/jump_plan.hpp"

namespace kestrune {

// The trajectories of one call, indexed by sample number. Sized before the workers start,
// so that no worker ever resizes it; each entry has exactly one writer.
using ResultTable = std::vector<Trajectory>;

// The first failure other than an interrupt raised inside a worker (an allocation failure,
// say). No exception may leave an OpenMP region, so it is parked here and rethrown on the
// calling thread after the loop.
struct WorkerFailure {
    std::atomic<bool> claimed{false};
    std::exception_ptr error;
};

// What every member of the worker team receives; fixed before the loop starts.
struct SampleSettings {
    double cct;
    double T;
    double tau;  // the step actually used, already scaled by cct when rel_tau is set
    std::uint64_t seed;
    std::uint32_t shape;
    std::uint32_t n0;
    std::uint32_t n_samples;
    bool batch;
    const JumpPlan& plan;
    const WindowTerms& window_terms;  // the plan's terms, or empty
    ResultTable& results;
    std::atomic<bool>& stop_flag;
    // The next sample number to hand out; 64 bits, so that members asking past the last
    // sample never wrap it.
    std::atomic<std::uint64_t>& next_sample;
    // Members other than the calling thread that have run out of samples.
    std::atomic<std::uint32_t>& members_done;
    WorkerFailure& failure;
};

// The body each member of the worker team runs: samples taken one at a time until none
// are left or the call stops.
void sample_worker(const SampleSettings& settings);

pybind11::array sample(double cct, std::uint32_t shape, std::uint32_t n0, double T, double tau,
                       bool rel_tau, std::uint64_t seed, std::uint32_t n_samples,
                       std::uint32_t n_threads, bool batch, double percentile);

}  // namespace kestrune
