#include "module/driver.hpp"

#include "module/limits.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <omp.h>

namespace py = pybind11;

namespace kestrune {
namespace {

// PyErr_CheckSignals runs the Python signal handlers; a nonzero result leaves the
// handler's exception pending for the driver to raise.
int python_signals_pending() { return PyErr_CheckSignals(); }

// The calling thread, out of samples of its own, goes on watching for Ctrl-C until the
// other members are done: they never ask the interpreter themselves.
void watch_signals_until_done(const SampleSettings& settings, std::uint32_t others) {
    while (settings.members_done.load(std::memory_order_acquire) < others) {
        if (!settings.stop_flag.load(std::memory_order_relaxed) && python_signals_pending() != 0) {
            settings.stop_flag.store(true, std::memory_order_relaxed);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The table as a C-ordered int64 array, each total widened from its 32 bits. The rows are
// copied in parallel by the call's team, and each row's memory is handed back as soon as
// it is copied, so that the table and the array never both stand in full.
py::array to_array(ResultTable& results, std::uint32_t team) {
    if (results.empty()) {
        // What NumPy makes of an empty list.
        return py::array_t<double>(0);
    }
    const std::size_t rows = results.size();
    const std::size_t columns = results.front().size();
    py::array_t<std::int64_t> array({rows, columns});
    std::int64_t* const out = array.mutable_data();
    const auto copy_row = [&](std::size_t r) {
        std::copy(results[r].begin(), results[r].end(), out + r * columns);
        Trajectory().swap(results[r]);
    };
    const auto n = static_cast<std::int64_t>(rows);
    if (team > 0) {
#pragma omp parallel for num_threads(static_cast<int>(team)) schedule(dynamic, 16)
        for (std::int64_t r = 0; r < n; ++r) copy_row(static_cast<std::size_t>(r));
    } else {
#pragma omp parallel for schedule(dynamic, 16)
        for (std::int64_t r = 0; r < n; ++r) copy_row(static_cast<std::size_t>(r));
    }
    return array;
}

// Runs samples, each taken as the next one not yet taken, until none are left or the
// call stops. Trajectories of a birth process differ widely in cost, and a sample's result
// depends only on its own seed, so handing them out one by one keeps every core busy
// without changing any row. Exceptions are parked for the calling thread: none may leave
// the parallel region.
void run_samples(const SampleSettings& settings, const InterruptPoll& interrupt) {
    const JumpPlan& plan = settings.plan;
    try {
        for (;;) {
            const std::uint64_t taken =
                settings.next_sample.fetch_add(1, std::memory_order_relaxed);
            if (taken >= settings.n_samples) return;
            if (settings.stop_flag.load(std::memory_order_relaxed)) return;
            const auto i = static_cast<std::uint32_t>(taken);
            bool interrupted = false;
            // Only the low 32 bits of seed + i reach the simulation.
            const auto trajectory_seed = static_cast<std::uint32_t>(settings.seed + i);
            settings.results[i] = simulate_trajectory(
                settings.shape, settings.n0, trajectory_seed, settings.batch, interrupted,
                settings.cct, settings.T, settings.tau, plan.norm, plan.kmin, plan.kmax,
                plan.threshold, settings.window_terms, interrupt);
            if (interrupted) settings.stop_flag.store(true, std::memory_order_relaxed);
        }
    } catch (...) {
        if (!settings.failure.claimed.exchange(true)) {
            settings.failure.error = std::current_exception();
        }
        settings.stop_flag.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

void sample_worker(const SampleSettings& settings) {
    // Only the calling thread, member 0, may ask the interpreter about signals.
    const bool calling_thread = omp_get_thread_num() == 0;
    const InterruptPoll interrupt{&settings.stop_flag,
                                  calling_thread ? &python_signals_pending : nullptr};
    run_samples(settings, interrupt);
    if (calling_thread) {
        const auto others = static_cast<std::uint32_t>(omp_get_num_threads()) - 1u;
        watch_signals_until_done(settings, others);
    } else {
        settings.members_done.fetch_add(1, std::memory_order_release);
    }
}

py::array sample(double cct, std::uint32_t shape, std::uint32_t n0, double T, double tau,
                 bool rel_tau, std::uint64_t seed, std::uint32_t n_samples,
                 std::uint32_t n_threads, bool batch, double percentile) {
    if (rel_tau) tau = tau * cct;
    check_arguments(cct, shape, T, tau);

    const auto hardware = static_cast<std::uint32_t>(std::thread::hardware_concurrency());
    const std::uint32_t team = std::min(hardware, std::min(n_threads, n_samples));
    const auto running = team > 0 ? team : static_cast<std::uint32_t>(omp_get_max_threads());
    check_memory(n_samples, step_count(T, tau), shape, std::min(running, n_samples));

    ResultTable results(n_samples);
    BatchPlan plan{no_batch_plan, {}};
    std::atomic<bool> stop_flag{false};
    std::atomic<std::uint64_t> next_sample{0};
    std::atomic<std::uint32_t> members_done{0};
    WorkerFailure failure;

    // check_arguments bounds the mean at 2^31, where the plan's searches end well below
    // 2^32.
    if (batch) plan = compute_batch_plan(shape, tau, cct, percentile);

    const SampleSettings settings{cct,       T,     tau,       seed,
                                  shape,     n0,    n_samples, batch,
                                  plan.jump, plan.window_terms,
                                  results,   stop_flag,        next_sample,
                                  members_done, failure};
    if (team > 0) {
#pragma omp parallel num_threads(static_cast<int>(team))
        sample_worker(settings);
    } else {
        // A request of 0 leaves the team size to the OpenMP run time (OMP_NUM_THREADS).
#pragma omp parallel
        sample_worker(settings);
    }

    // An interrupt's exception is already pending in the interpreter; it takes precedence
    // over a failure that a worker may have met meanwhile.
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (failure.error) std::rethrow_exception(failure.error);
    return to_array(results, team);
}

}  // namespace kestrune
