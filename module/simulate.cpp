/*
 * Runs many independent trajectories on a team of threads and gathers them in one int64 array.
 * simulate_rows checks the arguments, allocates the result and builds the read-only tables once.
 * The members then draw row numbers from a shared atomic counter, and each writes only the cells
 * of its own rows. Interrupts, exceptions and overflows are not thrown out of the loop but noted
 * in shared state. After the team has ended and the interpreter lock is held again, that state
 * becomes a Python exception or the array is returned.
 */
#include "module/simulate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "model/exact_simulation.hpp"
#include "model/step_simulation.hpp"
#include "model/time_grid.hpp"
#include "module/float_repr.hpp"
#include "module/interpreter_signals.hpp"
#include "module/limits.hpp"
#include "module/model_arguments.hpp"
#include "module/team.hpp"
#include "module/worker_failure.hpp"
#include "platform/math.hpp"
#include "random/multinomial.hpp"
#include "random/tabulated_gamma.hpp"

namespace py = pybind11;

namespace kestrune {
namespace {

// The first row whose counts would pass 2^63 - 1, and the column where they would. Rows are
// handed out in order, so every row below it has been started and finishes: the error names
// the same row on any number of threads.
struct FirstOverflowingRow {
    // Guards row and column, which must change together so that the column belongs to the row that
    // is reported.
    std::mutex lock;
    // The largest value stands for no overflow. No real row can equal it, as row numbers stay
    // below n_samples, a signed 64-bit count.
    std::uint64_t row = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t column = 0;
    // A copy of row that the members read before each trajectory without taking the lock.
    std::atomic<std::uint64_t> seen{std::numeric_limits<std::uint64_t>::max()};
};

// Keeps the lowest row whatever order the reports come in: after rows 7, 4 and 9 the record holds
// 4. Since seen is stored under the lock, its value can only go down.
void record_overflow(FirstOverflowingRow& overflow, std::uint64_t row, std::uint32_t column) {
    const std::lock_guard<std::mutex> held(overflow.lock);
    if (row < overflow.row) {
        overflow.row = row;
        overflow.column = column;
        overflow.seen.store(row, std::memory_order_relaxed);
    }
}

// What every member of the worker team shares; fixed before the loop starts.
struct SimulationTeam {
    // The pointer to the method not in use is null, and run_rows chooses by testing this one.
    const ExactSimulation* exact;  // one of the two methods
    const StepSimulation* step;
    std::uint64_t first_row;   // trajectory number of row 0
    std::uint64_t n_samples;
    std::int64_t* rows;
    std::size_t row_size;      // columns, times shape with stages
    // Whether the thread that called from Python is the main one, asked once before the lock is
    // released.
    bool main_thread;
    // The references from here on point at locals of simulate_rows, which outlive the parallel
    // region.
    std::atomic<bool>& stop_flag;
    std::atomic<std::uint64_t>& next_row;
    // Counts the members other than thread 0, which waits for them.
    std::atomic<std::uint32_t>& members_done;
    WorkerFailure& failure;
    FirstOverflowingRow& overflow;
};

// The loop of one member. Its scratch memory is reused from row to row, and rows are taken one at
// a time, so that a member with short trajectories simply takes more of them.
void run_rows(const SimulationTeam& team, const InterruptPoll& interrupt) {
    ExactScratch exact_scratch;
    exact_scratch.pending.reserve(256);
    StepScratch step_scratch;
    for (;;) {
        // The atomic addition alone makes the row numbers distinct, so relaxed order is enough.
        // The counter may run past n_samples, by at most one number per member, because a member
        // returns on the first such number.
        const std::uint64_t row = team.next_row.fetch_add(1, std::memory_order_relaxed);
        if (row >= team.n_samples || team.stop_flag.load(std::memory_order_relaxed)) return;
        // A row past one that overflowed cannot change the error.
        if (row > team.overflow.seen.load(std::memory_order_relaxed)) return;
        // With 2 times and 3 stages row_size is 6, so row 1 starts at cell 6. No two rows share a
        // cell, and the writes need no lock.
        std::int64_t* const cells = team.rows + row * team.row_size;
        // The cells follow the row within this call, the trajectory its number in the whole
        // simulation: with first_row = 100, row 2 is trajectory 102. This lets separate calls
        // compute ranges of one result.
        const std::uint64_t trajectory = team.first_row + row;
        const SimulationOutcome outcome =
            team.exact != nullptr
                ? simulate_exact(*team.exact, trajectory, cells, exact_scratch, interrupt)
                : simulate_steps(*team.step, trajectory, cells, step_scratch, interrupt);
        // An interrupt stops the whole team through the flag, while an abandoned trajectory ends
        // only this member's loop. After an overflow the loop goes on, but the member's next
        // number is higher than the recorded row, so the test of seen ends it there.
        switch (outcome.end) {
            case TrajectoryEnd::completed: break;
            case TrajectoryEnd::interrupted:
                team.stop_flag.store(true, std::memory_order_relaxed);
                return;
            case TrajectoryEnd::abandoned: return;
            case TrajectoryEnd::overflowed: record_overflow(team.overflow, row, outcome.column); break;
        }
    }
}

// The calling thread, out of rows of its own, goes on listening for Ctrl-C until the other
// members are done: they never ask the interpreter themselves.
void watch_signals_until_done(const SimulationTeam& team, std::uint32_t others) {
    // The acquire load pairs with the release in run_member. With no other members the loop ends
    // at once.
    while (team.members_done.load(std::memory_order_acquire) < others) {
        // Once the flag is set, whoever set it, the signals are not asked again and the loop only
        // waits for the members to finish.
        if (team.main_thread && !team.stop_flag.load(std::memory_order_relaxed) &&
            signals_pending_reacquiring_lock() != 0) {
            team.stop_flag.store(true, std::memory_order_relaxed);
        }
        // Keeps the waiting thread from spinning, at the price of noticing a signal or the end of
        // the team about a millisecond late.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The whole life of one team member, used unchanged when the calling thread works alone. Every
// path through it reaches the final block, whether the rows ran out or an exception was caught.
void run_member(const SimulationTeam& team) {
    // The thread's exception state, made before anything is allocated, so that a failure met
    // once memory has run out can still be reported.
    (void)std::uncaught_exceptions();
    // Thread 0 of a parallel region is the thread that entered it, here the one Python called on.
    // Outside a region the number is 0 too.
    const bool calling_thread = omp_get_thread_num() == 0;
    // Every member watches the stop flag, but only one can be given the function that asks for
    // signals.
    const InterruptPoll interrupt{
        &team.stop_flag,
        calling_thread && team.main_thread ? &signals_pending_reacquiring_lock : nullptr};
    // An exception may not leave an OpenMP parallel region; it would end the process. So it is
    // recorded here and raised by raise_failure after the region.
    try {
        run_rows(team, interrupt);
    } catch (const std::bad_alloc&) {
        record_failure(team.failure, WorkerFailure::Kind::stage_counts);
        team.stop_flag.store(true, std::memory_order_relaxed);
    } catch (...) {
        record_failure(team.failure, WorkerFailure::Kind::other);
        team.stop_flag.store(true, std::memory_order_relaxed);
    }
    // Must also be reached after a failure: a member that did not count itself would leave the
    // calling thread waiting forever. The team size is that of the running region, so it is 1,
    // with 0 others, when there is none.
    if (calling_thread) {
        watch_signals_until_done(team, static_cast<std::uint32_t>(omp_get_num_threads()) - 1u);
    } else {
        team.members_done.fetch_add(1, std::memory_order_release);
    }
}

// Needs the interpreter lock, so it is called only after the released block. Running out of memory
// becomes a MemoryError with its own text; other exceptions are thrown again as they were caught.
[[noreturn]] void raise_failure(const WorkerFailure& failure) {
    if (failure.kind == WorkerFailure::Kind::stage_counts) {
        PyErr_SetString(PyExc_MemoryError,
                        "could not allocate the working memory of a trajectory on a worker "
                        "thread (the daughters it has yet to simulate, or its starting counts)");
        throw py::error_already_set();
    }
    std::rethrow_exception(failure.error);
}

// Adds first_row so that the message names the row of the whole simulation: row 2 of a call with
// first_row = 100 is reported as row 102. pybind11 turns std::overflow_error into Python's
// OverflowError.
[[noreturn]] void raise_overflow(const FirstOverflowingRow& overflow, const ModelArguments& arguments,
                                 std::uint64_t first_row) {
    const std::uint32_t column = overflow.column;
    throw std::overflow_error(
        "row " + std::to_string(first_row + overflow.row) + " would hold more than " +
        "9223372036854775807 individuals" + (arguments.stages ? " in a stage" : "") +
        " (2**63 - 1, the most an int64 count holds) at times[" + std::to_string(column) +
        "] = " + float_repr(arguments.times[column]));
}

// Caps instead of cutting off the high bits: 2^32 becomes 4294967295, where a plain cast would
// give 0, which as a number of threads has a meaning of its own. n must not be negative, which
// simulate_rows checks first.
std::uint32_t at_most_32_bits(std::int64_t n) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(n, 0xffffffff));
}

}  // namespace

// Checks come first, then the allocation, the shared tables, the team and last the errors. The
// tables and the shared state are locals to which the members hold pointers and references, so
// they must not go out of scope before the team has ended.
py::array simulate_rows(py::handle times, double cct, std::int64_t shape, py::handle n0,
                        double death_rate, const std::string& start, bool stages,
                        std::uint64_t seed, std::int64_t n_samples, std::int64_t n_threads,
                        const std::string& method, std::optional<double> tau,
                        std::uint64_t first_row) {
    (void)std::uncaught_exceptions();
    ModelArguments arguments = parse_model_arguments(times, cct, shape, n0, death_rate, start,
                                                     stages, method, tau);
    if (n_samples < 0) {
        throw std::invalid_argument("n_samples must not be negative (got n_samples=" +
                                    std::to_string(n_samples) + ")");
    }
    if (n_threads < 0) {
        throw std::invalid_argument("n_threads must not be negative (got n_threads=" +
                                    std::to_string(n_threads) + ")");
    }
    // The mean number of stages an individual advances in one step: shape 4, tau 0.1 and cct 1
    // give 0.4. It is used by the step method alone.
    const double lambda = (static_cast<double>(arguments.model.shape) * arguments.tau) /
                          arguments.model.cct;
    // Written as a negated comparison so that a NaN is refused as well as a value above the limit.
    if (arguments.method == Method::step && !(lambda <= max_step_mean)) {
        throw std::invalid_argument(
            "with method='step' the mean number of stages per step, shape * tau / cct = " +
            float_repr(lambda) + ", must be at most 1e7");
    }
    const std::size_t columns = arguments.times.size();
    const std::size_t width = arguments.stages ? arguments.model.shape : 1;
    const auto rows = static_cast<std::uint64_t>(n_samples);
    const std::uint32_t wanted = requested_team(at_most_32_bits(n_threads), at_most_32_bits(n_samples));
    // The product is formed in double because three large factors could wrap round in 64 bits and
    // slip under the memory limit. 1000 rows of 51 times make 51000 entries, 408000 bytes.
    const double entries = static_cast<double>(rows) * static_cast<double>(columns) *
                           static_cast<double>(width);
    // An estimate per thread: two 8-byte values per stage for the step method, none for an exact
    // run that starts in stage 0, otherwise one per recorded stage. Four threads with the step
    // method and 3 stages come to 4 * 8 * 6 = 192 bytes.
    const double scratch_bytes =
        static_cast<double>(std::max<std::uint32_t>(wanted, 1)) * 8.0 *
        (arguments.method == Method::step ? 2.0 * arguments.model.shape
         : arguments.start.kind == StartKind::first ? 0.0 : static_cast<double>(width));
    require_memory("simulate", entries * 8.0 + scratch_bytes + 24.0 * static_cast<double>(columns),
                   byte_size(entries * 8.0) + " for the result array of " + std::to_string(rows) +
                       " x " + std::to_string(columns) +
                       (arguments.stages ? " x " + std::to_string(width) : std::string()) +
                       " int64 entries");

    std::vector<py::ssize_t> dimensions{static_cast<py::ssize_t>(rows),
                                        static_cast<py::ssize_t>(columns)};
    if (arguments.stages) dimensions.push_back(static_cast<py::ssize_t>(width));
    py::array_t<std::int64_t> result(dimensions);
    // An empty result keeps its shape, for example (0, 51), and returns before tables are built or
    // threads started. The arguments have been checked by then, so wrong ones are refused even for
    // zero rows.
    if (rows == 0 || columns == 0) return std::move(result);

    const bool exactly = arguments.method == Method::exact;
    // Only the exact method places events among the times; the step method counts steps.
    const TimeGrid grid = exactly ? make_time_grid(arguments.times) : TimeGrid{};
    // Stays empty unless the start is stable, though both simulations below receive its address.
    // For shape 2 the documented proportions 1 and 2^(-1/2) come to about 0.586 and 0.414.
    MultinomialSplit stable_split;
    if (arguments.start.kind == StartKind::stable) {
        const std::vector<double> proportions = stable_stage_proportions(arguments.model.shape);
        stable_split = multinomial_split(proportions.data(), proportions.size());
    }
    // Drawn only for totals of more than one stage; its tables take some thousand logarithms.
    std::optional<TabulatedGamma> cycle;
    if (exactly && !arguments.stages && arguments.model.shape > 1) {
        cycle.emplace(static_cast<double>(arguments.model.shape));
    }
    // Built for either method, as is the step simulation below, but only the one in use is handed
    // to the team. The null pointer for cycle marks the runs that need no gamma variates: counts
    // per stage, or a single stage.
    const ExactSimulation exact{arguments.model, &arguments.start, &stable_split, &grid,
                                arguments.stages, seed, cycle ? &*cycle : nullptr};
    StepJumps jumps;
    if (!exactly) jumps = make_step_jumps(lambda);
    const double mu = arguments.model.death_rate;
    // The odds are those of dying within one step. With a death rate of 0.1 and tau of 0.1 the
    // probability is 0.00995 and its complement 0.99005. expm1 keeps the digits that 1 - exp(-x)
    // would lose when x is tiny.
    const StepSimulation step{arguments.model,
                              &arguments.start,
                              &stable_split,
                              &arguments.steps,
                              arguments.stages,
                              seed,
                              &jumps,
                              mu > 0.0,
                              binomial_odds(-platform::expm1(-mu * arguments.tau),
                                            platform::exp(-mu * arguments.tau))};
    std::atomic<bool> stop_flag{false};
    std::atomic<std::uint64_t> next_row{0};
    std::atomic<std::uint32_t> members_done{0};
    WorkerFailure failure;
    FirstOverflowingRow overflow;
    // on_main_thread is asked here, on the calling thread and before the lock is released.
    const SimulationTeam team{exactly ? &exact : nullptr, exactly ? nullptr : &step,
                              first_row, rows,      result.mutable_data(),
                              columns * width, on_main_thread(), stop_flag, next_row,
                              members_done, failure,   overflow};
    // What follows goes by the size in started and not by wanted.
    TeamStart started = start_team(wanted, "kestrune.simulate");
    {
        const py::gil_scoped_release released;
        // A team of one runs directly on the calling thread, without opening a parallel region;
        // join_team and end_team are then left out as well.
        if (started.size == 1) {
            run_member(team);
        } else {
#pragma omp parallel num_threads(static_cast<int>(started.size))
            {
                join_team(started);
                run_member(team);
            }
        }
    }
    if (started.size > 1) end_team(started);

    // The lock is held again from here on. The order decides which error is reported when several
    // happened: a pending Python exception such as KeyboardInterrupt, then a failed member, then
    // an overflow. All three come before the return, so a run with one of them gives no array.
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (failure.kind != WorkerFailure::Kind::none) raise_failure(failure);
    if (overflow.row != std::numeric_limits<std::uint64_t>::max()) {
        raise_overflow(overflow, arguments, first_row);
    }
    return std::move(result);
}

}  // namespace kestrune
