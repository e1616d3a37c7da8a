#include "module/driver.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <omp.h>

#include "module/batch_warning.hpp"
#include "module/float_repr.hpp"
#include "module/limits.hpp"
#include "module/team.hpp"
#include "random/stream_seeding.hpp"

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

void record_overflow(FirstOverflow& overflow, std::uint64_t sample, std::uint32_t step) {
    const std::uint64_t packed = (sample << 32) | step;
    std::uint64_t seen = overflow.packed.load(std::memory_order_relaxed);
    while (packed < seen &&
           !overflow.packed.compare_exchange_weak(seen, packed, std::memory_order_relaxed)) {
    }
}

// How many samples a member takes at a time: streams seeded together take far less time
// each than a stream seeded alone. But where a team has several members, samples taken in
// groups leave the last ones of a call unevenly spread over it, which matters only where
// each member has many. A trajectory of one column draws nothing and needs no stream.
unsigned seeded_together(std::uint32_t n_samples, std::size_t columns, unsigned team_size) {
    if (columns == 1) return 1;
    if (team_size == 1 || n_samples >= 256u * team_size) return 16;
    if (n_samples >= 64u * team_size) return 4;
    return 1;
}

// Runs samples, each taken as the next one not yet taken, until none are left or the
// call stops. Trajectories of a birth process differ widely in cost, and a sample's result
// depends only on its own seed, so handing them out one by one keeps every core busy
// without changing any row. Where samples are many for the team, they are taken 4 or 16
// at a time, whose streams are seeded together.
void run_samples(const SampleSettings& settings, const InterruptPoll& interrupt,
                 StageCounts& counts, SeededStreams& streams) {
    constexpr unsigned most = SeededStreams::most;
    const unsigned taken_at_once = settings.seeded_together;
    for (;;) {
        const std::uint64_t first =
            settings.next_sample.fetch_add(taken_at_once, std::memory_order_relaxed);
        if (first >= settings.n_samples) return;
        const auto count = static_cast<unsigned>(
            std::min<std::uint64_t>(taken_at_once, settings.n_samples - first));
        // Only the low 32 bits of seed + i reach the simulation. A group cut short by the
        // end of the samples is seeded together as well, as 4 or 16 streams of which the
        // last go unused: that takes less time than seeding its streams one by one.
        std::uint32_t seeds[most];
        for (unsigned j = 0; j < most; ++j) {
            seeds[j] = static_cast<std::uint32_t>(settings.seed + first + j);
        }
        // A sample taken alone seeds its own stream, if it needs one.
        const bool seeded = count > 1;
        if (seeded) seed_streams(seeds, count <= 4 ? 4 : SeededStreams::most, streams);
        for (unsigned j = 0; j < count; ++j) {
            const std::uint64_t taken = first + j;
            if (settings.stop_flag.load(std::memory_order_relaxed)) return;
            // A sample past one that overflowed cannot change the error.
            if (taken > settings.overflow.packed.load(std::memory_order_relaxed) >> 32) return;
            const TrajectoryOutcome outcome = simulate_trajectory(
                settings.trajectory, seeds[j], counts, settings.rows + taken * settings.columns,
                interrupt, seeded ? streams.states[j] : nullptr);
            switch (outcome.end) {
                case TrajectoryEnd::completed: break;
                case TrajectoryEnd::interrupted:
                    settings.stop_flag.store(true, std::memory_order_relaxed);
                    return;
                case TrajectoryEnd::abandoned: return;
                case TrajectoryEnd::overflowed:
                    record_overflow(settings.overflow, taken, outcome.step);
                    break;
            }
        }
    }
}

// Gives the pages of a block that is about to be freed back to the system. A block of more
// than 32 MiB, the most glibc's allocator keeps in its heap, is a mapping of its own, and
// the kernel unmaps one mapping of a process at a time: interrupted on 8 threads, calls
// whose stage counts took 1 GB a thread waited 0.65 s for their frees, one after the
// other. Pages discarded first are released by all members at once, and the unmap that
// follows has nothing left to free.
void discard_pages(void* block, std::size_t bytes) {
    if (bytes <= (std::size_t{32} << 20)) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // Whole pages of the block only: the allocator's own records lie outside it.
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void discard_pages(StageCounts& counts) {
    const std::size_t bytes = std::size_t{counts.stages} * sizeof(std::uint32_t);
    discard_pages(counts.current.get(), bytes);
    discard_pages(counts.next.get(), bytes);
}

[[noreturn]] void raise_overflow(std::uint64_t packed, const SampleSettings& settings) {
    const std::uint64_t sample = packed >> 32;
    const auto step = static_cast<std::uint32_t>(packed & 0xffffffffu);
    const double time = static_cast<double>(step) * settings.trajectory.tau;
    throw std::overflow_error(
        "sample " + std::to_string(sample) + " (trajectory seed " +
        std::to_string(static_cast<std::uint32_t>(settings.seed + sample)) +
        ") would hold more than 4294967295 individuals, the most a population can count, "
        "at time " + float_repr(time) + " (step " + std::to_string(step) +
        "); use a shorter T or a smaller n0");
}

std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    return text;
}

[[noreturn]] void raise_failure(const WorkerFailure& failure, std::uint32_t shape) {
    if (failure.kind == WorkerFailure::Kind::stage_counts) {
        const std::string message =
            "could not allocate the stage counts of a trajectory on a worker thread: two "
            "arrays of shape = " + std::to_string(shape) + " 4-byte counts, " +
            gigabytes(static_cast<double>(shape) * 8.0);
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
    if (failure.kind == WorkerFailure::Kind::stream_states) {
        PyErr_SetString(PyExc_MemoryError,
                        "could not allocate the states of the random streams on a worker "
                        "thread: 16 MT19937 states, 40 KB");
        throw py::error_already_set();
    }
    std::rethrow_exception(failure.error);
}

}  // namespace

void sample_worker(const SampleSettings& settings) {
    // The C++ run time makes a thread's exception state on first use. Making it here,
    // before anything is allocated for the simulation, means that a failure met once
    // memory has run out can still be thrown and reported.
    (void)std::uncaught_exceptions();
    // Only the calling thread, member 0, may ask the interpreter about signals.
    const bool calling_thread = omp_get_thread_num() == 0;
    const InterruptPoll interrupt{&settings.stop_flag,
                                  calling_thread ? &python_signals_pending : nullptr};
    // The worker's memory for all its samples, on the heap: none of it on the worker's
    // stack, whose size OMP_STACKSIZE may make small.
    bool streams_made = false;
    try {
        const std::unique_ptr<SeededStreams> streams = std::make_unique<SeededStreams>();
        streams_made = true;
        StageCounts counts = make_stage_counts(settings.trajectory.shape);
        run_samples(settings, interrupt, counts, *streams);
        discard_pages(counts);
    } catch (const std::bad_alloc&) {
        record_failure(settings.failure, streams_made ? WorkerFailure::Kind::stage_counts
                                                      : WorkerFailure::Kind::stream_states);
        settings.stop_flag.store(true, std::memory_order_relaxed);
    } catch (...) {
        record_failure(settings.failure, WorkerFailure::Kind::other);
        settings.stop_flag.store(true, std::memory_order_relaxed);
    }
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
    // The calling thread's exception state, made before anything large is allocated, as
    // every worker makes its own.
    (void)std::uncaught_exceptions();
    tau = check_arguments(cct, shape, T, tau, rel_tau);

    const std::uint32_t wanted = requested_team(n_threads, n_samples);
    const double length = step_count(T, tau);
    check_memory(n_samples, length, shape, wanted);

    // check_arguments bounds the mean at 2^31, where the plan's searches end well below
    // 2^32.
    BatchPlan plan{no_batch_plan, {}};
    if (batch) {
        // The plan runs on the calling thread, which may ask the interpreter about signals.
        const InterruptPoll calling_thread{nullptr, &python_signals_pending};
        std::optional<BatchPlan> computed;
        try {
            computed = compute_batch_plan(shape, tau, cct, percentile, calling_thread);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError,
                            "could not allocate the batch plan: the Poisson terms of its window");
            throw py::error_already_set();
        }
        if (!computed) throw py::error_already_set();
        plan = std::move(*computed);
        const BatchCall call{shape, n0, tau, cct, percentile, static_cast<std::uint64_t>(length)};
        warn_if_batch_biased(call, plan, calling_thread);
    }

    if (n_samples == 0) return py::array_t<double>(0);  // what NumPy makes of an empty list
    const auto columns = static_cast<std::size_t>(length);
    py::array_t<std::int64_t> result({static_cast<std::size_t>(n_samples), columns});

    std::atomic<bool> stop_flag{false};
    std::atomic<std::uint64_t> next_sample{0};
    std::atomic<std::uint32_t> members_done{0};
    WorkerFailure failure;
    FirstOverflow overflow;
    const TrajectoryParameters trajectory{
        shape, n0, batch, cct, T, tau, plan.jump,
        plan.window_terms.empty() ? nullptr : plan.window_terms.data()};
    TeamStart team = start_team(wanted);
    const SampleSettings settings{trajectory,   seed,       n_samples,
                                  seeded_together(n_samples, columns, team.size),
                                  result.mutable_data(),    columns,     stop_flag,
                                  next_sample,  members_done, failure,   overflow};
    if (team.size == 1) {
        // Outside any region the calling thread is member 0 of a team of one.
        sample_worker(settings);
    } else {
#pragma omp parallel num_threads(static_cast<int>(team.size))
        {
            join_team(team);
            sample_worker(settings);
        }
        end_team(team);
    }

    // An interrupt's exception is already pending in the interpreter; it takes precedence
    // over a failure that a worker may have met meanwhile.
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (failure.kind != WorkerFailure::Kind::none) raise_failure(failure, shape);
    const std::uint64_t first_overflow = overflow.packed.load(std::memory_order_relaxed);
    if (first_overflow != FirstOverflow::none) raise_overflow(first_overflow, settings);
    return std::move(result);
}

}  // namespace kestrune
