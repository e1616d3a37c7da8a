// A test-only extension that exposes the random variates and the model directly, so that
// the tests can compare them with independent oracles. It is never shipped in a wheel.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/jump_plan.hpp"
#include "model/mean_growth.hpp"
#include "model/poisson_term.hpp"
#include "model/trajectory.hpp"
#include "module/memory.hpp"
#include "random/kernels.hpp"
#include "random/stream_seeding.hpp"
#include "random/variates.hpp"
#include "tests/native/testing_registry.hpp"

namespace py = pybind11;
using namespace kestrune;

namespace {

template <typename T, typename Draw>
py::array_t<T> draw_many(std::size_t n, Draw draw) {
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    T* data = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) data[i] = draw();
    return out;
}

py::tuple plan_tuple(const JumpPlan& plan) {
    return py::make_tuple(plan.norm, plan.kmin, plan.kmax, plan.threshold);
}

// The kernels of an instruction set by name ("generic", "avx2" or "avx512"; "best": the
// ones the process runs). Running code for instructions the processor lacks would end the
// process, so those are refused.
const Kernels& kernels_named(const std::string& name) {
    if (name == "best") return best_kernels();
    const std::optional<Isa> isa = isa_named(name);
    if (!isa) throw std::invalid_argument("unknown instruction set " + name);
    if (!isa_runs_here(*isa)) throw std::invalid_argument("no " + name + " here");
    return kernels_for(*isa);
}

volatile std::uint64_t timing_sink;

// Runs `n` operations in a C++ loop and returns nanoseconds per operation, so that no
// Python call overhead enters the figures of benchmarks/. The results are folded into a
// volatile sink so that the loop cannot be optimised away.
template <typename Op>
double ns_per_op(std::size_t n, Op op) {
    std::uint64_t fold = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) fold += op();
    const auto stop = std::chrono::steady_clock::now();
    timing_sink = fold;
    return std::chrono::duration<double, std::nano>(stop - start).count() /
           static_cast<double>(n == 0 ? 1 : n);
}

// Flattened, so that the draws are inlined into the timing loop as they are into the
// trajectory's update loop.
[[gnu::flatten]] double time_words(std::uint32_t seed, std::size_t n) {
    UniformSource source(seed);
    return ns_per_op(n, [&] { return source.next_u32(); });
}

[[gnu::flatten]] double time_doubles(std::uint32_t seed, std::size_t n) {
    UniformSource source(seed);
    return ns_per_op(n, [&] {
        const double u = source.next_double();
        return static_cast<std::uint64_t>(u * 4294967296.0);
    });
}

[[gnu::flatten]] double time_poisson(double mean, std::uint32_t seed, std::size_t n) {
    UniformSource source(seed);
    PoissonSampler sampler(mean);
    return ns_per_op(n, [&] { return sampler.draw(source); });
}

// The source's block step alone (twist, temper, pair into doubles), per word: the cost of
// producing the words, which no consumer of them can beat.
double time_block_words(std::uint32_t seed, std::size_t blocks) {
    constexpr unsigned n = mt19937::block_size;
    std::uint32_t state[n];
    std::uint32_t words[n];
    double doubles[n / 2];
    mt19937::seed_state(seed, state);
    const double per_block = ns_per_op(blocks, [&] {
        best_kernels().next_block(state, words, doubles);
        return static_cast<std::uint64_t>(words[n - 1]) + static_cast<std::uint64_t>(doubles[0]);
    });
    return per_block / n;
}

RemainderSum remainder_sum(const std::string& name) {
    if (name == "cheaper") return RemainderSum::cheaper;
    if (name == "stages") return RemainderSum::over_stages;
    if (name == "spread") return RemainderSum::over_spread;
    throw std::invalid_argument("unknown remainder sum " + name);
}

std::optional<double> log_growth(std::uint32_t shape, double tau, double cct,
                                 std::optional<double> percentile, std::uint64_t steps,
                                 RemainderSum how, const InterruptPoll& interrupt) {
    require_plan_searches_end(shape, tau, cct);
    const double lambda = poisson_mean(shape, tau, cct);
    if (!percentile) return log_poisson_growth(lambda, shape, steps, interrupt, how);
    const BatchPlan plan = compute_batch_plan(shape, tau, cct, *percentile);
    return log_window_growth(plan, lambda, shape, steps, interrupt, how);
}

// The plan as it is defined, every term of both searches and of the window pass evaluated
// one by one: the oracle of the plan's shortcuts. It takes minutes for the largest means,
// so the tests use it where it takes well under a second.
std::uint32_t literal_search(double lambda, double bound, double target) {
    double sum = 0.0;
    for (std::uint32_t k = 0;; ++k) {
        if (!(static_cast<double>(k) < bound)) return k;
        sum = sum + poisson_term(lambda, k);
        if (sum > target) return k;
    }
}

BatchPlan literal_batch_plan(std::uint32_t shape, double tau, double cct, double percentile) {
    const double lambda = poisson_mean(shape, tau, cct);
    const double bound = search_bound(lambda);
    const double lower_target = (1.0 - percentile) * 0.5;
    const std::uint32_t kmin = literal_search(lambda, bound, lower_target);
    const double upper_target = percentile + lower_target;
    const std::uint32_t kmax = literal_search(lambda, bound, upper_target);
    BatchPlan plan{{0.0, kmin, kmax, 1u}, {}};
    if (kmin < kmax) {
        const bool keep_terms = kmax - kmin <= max_kept_window;
        double norm = 0.0;
        double smallest = 1.0;
        for (std::uint32_t k = kmin; k < kmax; ++k) {
            const double term = poisson_term(lambda, k);
            if (keep_terms) plan.window_terms.push_back(term);
            norm = norm + term;
            if (term < smallest) smallest = term;
        }
        plan.jump.norm = norm;
        const double count = platform::ceil(1.0 / smallest);
        plan.jump.threshold = count <= 4294967295.0 ? static_cast<std::uint32_t>(count) : 0xffffffffu;
    }
    return plan;
}

py::tuple batch_plan_tuple(const BatchPlan& plan) {
    py::array_t<double> terms(static_cast<py::ssize_t>(plan.window_terms.size()));
    std::copy(plan.window_terms.begin(), plan.window_terms.end(), terms.mutable_data());
    return py::make_tuple(plan_tuple(plan.jump), terms);
}

// Interpreter signals, as the driver polls them: a test's alarm can stop a plan that hangs.
int python_signals_pending() { return PyErr_CheckSignals(); }

// A signal check that reports an interrupt at its `interrupt_at`-th call (never for 0),
// counting its calls, so that the tests see where a plan polls.
struct CountedPolls {
    std::uint64_t calls;
    std::uint64_t interrupt_at;
};
CountedPolls counted_polls;

int counted_poll() {
    ++counted_polls.calls;
    return counted_polls.calls == counted_polls.interrupt_at ? 1 : 0;
}

void add_timing_loops(py::module_& m) {
    m.def("time_block_words", &time_block_words, py::arg("seed"), py::arg("blocks"),
          "ns per word of the block step over the given number of blocks");
    m.def("time_words", &time_words, py::arg("seed"), py::arg("n"),
          "ns per next_u32 over n calls");
    m.def("time_doubles", &time_doubles, py::arg("seed"), py::arg("n"),
          "ns per next_double over n calls");
    m.def("time_poisson", &time_poisson, py::arg("mean"), py::arg("seed"), py::arg("n"),
          "ns per Poisson draw over n draws");
}

}  // namespace

PYBIND11_MODULE(_kestrune_testing, m) {
    m.doc() = "Test-only access to the random variates and the trajectory model.";
    register_streams(m);
    register_binomial(m);
    register_moments(m);

    m.def("double_from_words", &double_from_words, py::arg("low"), py::arg("high"));

    // The instruction set whose kernels the process runs.
    m.def("best_isa", [] { return isa_name(best_kernels().isa); });

    // The block step of a chosen instruction set, so that the tests check every build of it
    // the processor can run. Returns the words of the first `blocks` blocks after seeding,
    // and the doubles of their word pairs.
    m.def("block_stream", [](std::uint32_t seed, std::size_t blocks, const std::string& isa) {
        const Kernels& kernels = kernels_named(isa);
        constexpr unsigned n = mt19937::block_size;
        std::uint32_t state[n];
        mt19937::seed_state(seed, state);
        py::array_t<std::uint32_t> words(static_cast<py::ssize_t>(blocks * n));
        py::array_t<double> doubles(static_cast<py::ssize_t>(blocks * n / 2));
        for (std::size_t b = 0; b < blocks; ++b) {
            kernels.next_block(state, words.mutable_data() + b * n,
                               doubles.mutable_data() + b * n / 2);
        }
        return py::make_tuple(words, doubles);
    }, py::arg("seed"), py::arg("blocks"), py::arg("isa"));
    // The block step's word-pair conversion on chosen words (the round-up to 2^64 cannot be
    // steered through the generator).
    m.def("block_pair_doubles", [](py::array_t<std::uint32_t, py::array::c_style> words,
                                   const std::string& isa) {
        if (words.size() != mt19937::block_size) throw std::length_error("need one block");
        const Kernels& kernels = kernels_named(isa);
        py::array_t<double> doubles(mt19937::block_size / 2);
        kernels.pair_doubles(words.data(), doubles.mutable_data());
        return doubles;
    }, py::arg("words"), py::arg("isa"));

    // The first n words of the sources of 1, 4 or 16 seeds whose states were seeded
    // together: as the driver seeds them, or, for 16, by a chosen instruction set.
    m.def("words_seeded_together", [](const std::vector<std::uint32_t>& seeds, std::size_t n,
                                      const std::string& isa) {
        const auto streams = std::make_unique<SeededStreams>();
        if (seeds.size() == SeededStreams::most && isa != "best") {
            std::uint32_t* made[SeededStreams::most];
            std::uint32_t sixteen[SeededStreams::most];
            for (unsigned j = 0; j < SeededStreams::most; ++j) {
                made[j] = streams->states[j];
                sixteen[j] = seeds[j];
            }
            kernels_named(isa).seed_16_states(sixteen, made);
        } else {
            if (isa != "best") throw std::invalid_argument("an instruction set seeds 16 streams");
            seed_streams(seeds.data(), static_cast<unsigned>(seeds.size()), *streams);
        }
        py::array_t<std::uint32_t> words({seeds.size(), n});
        for (std::size_t j = 0; j < seeds.size(); ++j) {
            UniformSource source(streams->states[j]);
            for (std::size_t i = 0; i < n; ++i) words.mutable_at(j, i) = source.next_u32();
        }
        return words;
    }, py::arg("seeds"), py::arg("n"), py::arg("isa") = "best");
    // ns per state of seeding 16 states together by a chosen instruction set, over
    // `rounds` rounds.
    m.def("time_seeding", [](const std::string& isa, std::size_t rounds) {
        const Kernels& kernels = kernels_named(isa);
        const auto streams = std::make_unique<SeededStreams>();
        std::uint32_t* made[16];
        std::uint32_t seeds[16];
        for (unsigned j = 0; j < 16; ++j) {
            made[j] = streams->states[j];
            seeds[j] = j;
        }
        return ns_per_op(rounds, [&] {
            ++seeds[0];
            kernels.seed_16_states(seeds, made);
            return std::uint64_t{streams->states[0][mt19937::block_size - 1]};
        }) / 16;
    }, py::arg("isa"), py::arg("rounds"));

    py::class_<UniformSource>(m, "UniformSource")
        .def(py::init<std::uint32_t>(), py::arg("seed"))
        .def("next_u32", &UniformSource::next_u32)
        .def("next_double", &UniformSource::next_double)
        .def("words", [](UniformSource& s, std::size_t n) {
            return draw_many<std::uint32_t>(n, [&] { return s.next_u32(); });
        }, py::arg("n"))
        .def("doubles", [](UniformSource& s, std::size_t n) {
            return draw_many<double>(n, [&] { return s.next_double(); });
        }, py::arg("n"));

    py::class_<StandardNormal>(m, "StandardNormal")
        .def(py::init<>())
        .def("draw", &StandardNormal::draw, py::arg("source"))
        .def("draws", [](StandardNormal& g, UniformSource& s, std::size_t n) {
            return draw_many<double>(n, [&] { return g.draw(s); });
        }, py::arg("source"), py::arg("n"));

    // `isa` names the instruction set of the sampler's kernels, for its tables of bulk draws
    // and its rejection method: "best" (what sample uses), "generic" (no bulk draws),
    // "avx2" or "avx512".
    py::class_<PoissonSampler>(m, "PoissonSampler")
        .def(py::init([](double mean, const std::string& isa) {
                 return PoissonSampler(mean, kernels_named(isa));
             }),
             py::arg("mean"), py::arg("isa") = "best")
        .def_property_readonly("draws_in_bulk", &PoissonSampler::draws_in_bulk)
        // (draws made, counts by value) of a call of take_draws on an empty tally.
        .def("take_draws", [](PoissonSampler& p, UniformSource& s, std::uint32_t wanted) {
            PoissonSampler::Tally tally{0u, 0u};
            const std::uint32_t taken = p.take_draws(s, wanted, tally);
            std::vector<std::uint32_t> counts;
            counts.resize(p.tally_values());
            if (p.draws_in_bulk()) {
                p.for_each_count(tally, [&](unsigned k, std::uint32_t count) { counts[k] = count; });
            }
            return py::make_tuple(taken, counts);
        }, py::arg("source"), py::arg("wanted"))
        .def("draw", &PoissonSampler::draw, py::arg("source"))
        .def("draws", [](PoissonSampler& p, UniformSource& s, std::size_t n) {
            return draw_many<std::uint32_t>(n, [&] { return p.draw(s); });
        }, py::arg("source"), py::arg("n"))
        // n single draws as a trajectory makes them: read off the table where it tells them.
        .def("told_draws", [](PoissonSampler& p, UniformSource& s, std::size_t n) {
            return draw_many<std::uint32_t>(n, [&] {
                return p.tells_single_draws() ? p.draw_told(s) : p.draw(s);
            });
        }, py::arg("source"), py::arg("n"))
        .def_property_readonly("mean", &PoissonSampler::mean)
        .def_property_readonly("mean_term", &PoissonSampler::mean_term)
        .def_property_readonly("log_fact_m", [](const PoissonSampler& p) { return p.rejection().log_fact_m; })
        .def_property_readonly("sqrt_m", [](const PoissonSampler& p) { return p.rejection().sqrt_m; })
        .def_property_readonly("tail_start", [](const PoissonSampler& p) { return p.rejection().tail_start; })
        .def_property_readonly("right_scale", [](const PoissonSampler& p) { return p.rejection().right_scale; })
        .def_property_readonly("inv_cx", [](const PoissonSampler& p) { return p.rejection().inv_cx; })
        .def_property_readonly("right_area", [](const PoissonSampler& p) { return p.rejection().right_area; })
        .def_property_readonly("tail_area", [](const PoissonSampler& p) { return p.rejection().tail_area; });

    // Plans come back as (norm, kmin, kmax, threshold). Arguments whose searches could not
    // end are refused as `sample` refuses them, instead of hanging the test run.
    m.def("compute_jump_plan",
          [](std::uint32_t shape, double tau, double cct, double percentile) {
              require_plan_searches_end(shape, tau, cct);
              return plan_tuple(compute_jump_plan(shape, tau, cct, percentile));
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"));

    // (plan, window terms); the terms are empty when the plan did not keep them. The plan
    // polls the interpreter's signals as in `sample`.
    m.def("compute_batch_plan",
          [](std::uint32_t shape, double tau, double cct, double percentile) {
              require_plan_searches_end(shape, tau, cct);
              const InterruptPoll signals{nullptr, &python_signals_pending};
              const std::optional<BatchPlan> plan =
                  compute_batch_plan(shape, tau, cct, percentile, signals);
              if (!plan) throw py::error_already_set();
              return batch_plan_tuple(*plan);
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"));

    // The same (plan, window terms) from the literal searches.
    m.def("literal_batch_plan",
          [](std::uint32_t shape, double tau, double cct, double percentile) {
              require_plan_searches_end(shape, tau, cct);
              return batch_plan_tuple(literal_batch_plan(shape, tau, cct, percentile));
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"));

    // (plan and window terms, or None when the poll reported the interrupt; polls made).
    m.def("count_plan_polls",
          [](std::uint32_t shape, double tau, double cct, double percentile,
             std::uint64_t interrupt_at) {
              require_plan_searches_end(shape, tau, cct);
              counted_polls = {0, interrupt_at};
              const InterruptPoll counted{nullptr, &counted_poll};
              const std::optional<BatchPlan> plan =
                  compute_batch_plan(shape, tau, cct, percentile, counted);
              const py::object result = plan ? py::object(batch_plan_tuple(*plan)) : py::none();
              return py::make_tuple(result, counted_polls.calls);
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"),
          py::arg("interrupt_at") = 0);

    // The batch rule's mean jump over the plan's window, and its bias against the mean.
    m.def("window_mean_jump",
          [](std::uint32_t shape, double tau, double cct, double percentile) {
              require_plan_searches_end(shape, tau, cct);
              const double lambda = poisson_mean(shape, tau, cct);
              const BatchPlan plan = compute_batch_plan(shape, tau, cct, percentile);
              const double mean = window_mean_jump(plan, lambda);
              return py::make_tuple(mean, lambda > 0.0 ? (mean - lambda) / lambda : 0.0);
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"));

    // ln of the mean population after `steps` steps from one individual in stage 0, under
    // the Poisson jumps of mean lambda, and under the batch rule's window for `percentile`
    // (None: the Poisson jumps). `how` forces one way of summing over the remainders.
    m.def("log_growth",
          [](std::uint32_t shape, double tau, double cct, std::optional<double> percentile,
             std::uint64_t steps, const std::string& how) {
              const InterruptPoll signals{nullptr, &python_signals_pending};
              const std::optional<double> growth =
                  log_growth(shape, tau, cct, percentile, steps, remainder_sum(how), signals);
              if (!growth) throw py::error_already_set();
              return *growth;
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"),
          py::arg("steps"), py::arg("how") = "cheaper");

    // (the same ln growth, or None when the poll reported the interrupt; polls made).
    m.def("count_growth_polls",
          [](std::uint32_t shape, double tau, double cct, std::optional<double> percentile,
             std::uint64_t steps, const std::string& how, std::uint64_t interrupt_at) {
              counted_polls = {0, interrupt_at};
              const InterruptPoll counted{nullptr, &counted_poll};
              const std::optional<double> growth =
                  log_growth(shape, tau, cct, percentile, steps, remainder_sum(how), counted);
              const py::object result = growth ? py::object(py::float_(*growth)) : py::none();
              return py::make_tuple(result, counted_polls.calls);
          },
          py::arg("shape"), py::arg("tau"), py::arg("cct"), py::arg("percentile"),
          py::arg("steps"), py::arg("how") = "cheaper", py::arg("interrupt_at") = 0);

    // Empty `window_terms` (the default) takes the per-k formula in the batch rule; the
    // window's terms take the kept ones. A population that would pass 4294967295 raises
    // OverflowError.
    m.def("simulate_trajectory",
          [](std::uint32_t shape, std::uint32_t n0, std::uint32_t trajectory_seed, bool batch,
             double cct, double T, double tau, double norm, std::uint32_t kmin,
             std::uint32_t kmax, std::uint32_t threshold, const WindowTerms& window_terms) {
              if (!window_terms.empty() &&
                  (kmin >= kmax || window_terms.size() != kmax - kmin)) {
                  throw std::invalid_argument("window terms do not match the window [kmin, kmax)");
              }
              const TrajectoryParameters parameters{
                  shape, n0, batch, cct, T, tau, JumpPlan{norm, kmin, kmax, threshold},
                  window_terms.empty() ? nullptr : window_terms.data()};
              const double length = step_count(T, tau);
              if (!(length >= 1.0 && length <= max_trajectory_length)) {
                  throw std::length_error("trajectory length out of range");
              }
              std::vector<std::int64_t> totals(static_cast<std::size_t>(length));
              StageCounts counts = make_stage_counts(shape);
              const InterruptPoll no_interrupt{nullptr, nullptr};
              const TrajectoryOutcome outcome = simulate_trajectory(
                  parameters, trajectory_seed, counts, totals.data(), no_interrupt);
              if (outcome.end == TrajectoryEnd::overflowed) {
                  throw std::overflow_error("population passes 4294967295 at step " +
                                            std::to_string(outcome.step));
              }
              py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(totals.size()));
              std::transform(totals.begin(), totals.end(), out.mutable_data(),
                             [](std::int64_t v) { return static_cast<std::uint32_t>(v); });
              return out;
          },
          py::arg("shape"), py::arg("n0"), py::arg("trajectory_seed"), py::arg("batch"),
          py::arg("cct"), py::arg("T"), py::arg("tau"), py::arg("norm") = no_batch_plan.norm,
          py::arg("kmin") = no_batch_plan.kmin, py::arg("kmax") = no_batch_plan.kmax,
          py::arg("threshold") = no_batch_plan.threshold,
          py::arg("window_terms") = WindowTerms{});

    // The memory check's reading of the process's limits, on files the tests make: returns
    // (bytes that can be allocated, the limit that says so).
    m.def("memory_room",
          [](const std::string& meminfo, const std::string& cgroups, const std::string& mountinfo,
             const std::string& statm, double page_size, double address_space_limit,
             double data_limit) {
              const MemoryRoom room = memory_room(MemorySources{
                  meminfo, cgroups, mountinfo, statm, page_size, address_space_limit, data_limit});
              return py::make_tuple(room.bytes, room.limit);
          },
          py::arg("meminfo"), py::arg("cgroups"), py::arg("mountinfo"), py::arg("statm"),
          py::arg("page_size") = 4096.0, py::arg("address_space_limit") = HUGE_VAL,
          py::arg("data_limit") = HUGE_VAL);

    add_timing_loops(m);
}
