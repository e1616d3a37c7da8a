"""kestrune's benchmarks: one table of speed and memory figures for the machine it runs on.

Run inside the built environment (tools/bench does the set-up and runs this):

    python benchmarks/run.py [--repeats 5] [--seconds 1.0] [--rows 1,2,3,4,5,6,7,8]

Rows:
  1  per-individual updates, one thread: ns per update, and the floor ratio, that is the
     time per update over the time the uniform source needs for the 32-bit words an update
     consumes on average; also a Poisson draw alone against NumPy's Generator.poisson
  2  the same workloads written with NumPy (benchmarks/numpy_model.py): kestrune's speed-up
  3  thread scaling of one workload: speed-up and efficiency on every core, and on
     min(cores, 8) threads against as many independent single-threaded processes run
     at once on the same samples (their ratio separates the code from the machine)
  4  batch mode on a large population, against recomputing its terms and against the
     per-individual rule (measured on a smaller population, scaled up)
  5  the result path: peak memory over the size of the returned array, and throughput
  6  small calls: the default sample() and sample(n_samples=100, n_threads=1) at λ=0.5,
     ms per call; with --against PYTHON, the same calls in another installation (an
     older kestrune, say), run in turn with ours, and the speed-up
  7  simulate's exact method (benchmarks/simulate_rows.py): totals and counts per stage
     on grids of 0.01 and 0.1 against sample at the same tau, ns per division, threads
     against processes, peak memory over the array
  8  simulate's step method: against a numba binomial split of the same step rule
     (benchmarks/numba_step.py), against sample's batch mode and per-individual rule, and
     on 10**10 individuals

Times are medians of repeated runs. Nothing here is asserted; the figures depend on the
machine and on what else runs on it.
"""
import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

import kestrune

try:
    import _kestrune_testing as kt
except ImportError:  # built without the test-only module: rows that need it say n/a
    kt = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_model  # noqa: E402
import simulate_rows  # noqa: E402

# The processors this process may run on (taskset, a container's or a batch job's share).
CORES = len(os.sched_getaffinity(0))

# (λ, shape, tau) with cct = 1: λ = shape * tau.
WORKLOADS = [(0.1, 5, 0.02), (0.5, 5, 0.1), (2.0, 20, 0.1), (15.0, 100, 0.15)]
N0 = 1000
N_SAMPLES = 24
NUMPY_SAMPLES = 3
SCALING_SAMPLES = 64


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def median_time(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        t, result = timed(fn)
        times.append(t)
    return statistics.median(times), result


def updates_of(result):
    """Individual updates of a run without batch mode: the population before every step."""
    return int(result[:, :-1].sum())


def run_kestrune(shape, tau, T, n_samples=N_SAMPLES, n_threads=1, seed=42):
    return kestrune.sample(cct=1.0, shape=shape, n0=N0, T=T, tau=tau, seed=seed,
                           n_samples=n_samples, n_threads=n_threads)


def calibrate_T(shape, tau, seconds):
    """A span T (a whole number of steps) for which one run takes about `seconds`.

    The work grows about exponentially with T: runs at T and T + 1 give the rate once
    they take long enough to time.
    """
    T, t = 1.0, timed(lambda: run_kestrune(shape, tau, 1.0))[0]
    while True:
        t_next = timed(lambda: run_kestrune(shape, tau, T + 1.0))[0]
        if t_next >= 0.05 * seconds:
            rate = math.log(t_next / t) if t > 0 and t_next > t else math.log(2.0)
            T = T + 1.0 + math.log(seconds / t_next) / rate
            break
        T, t = T + 1.0, t_next
    steps = max(2, round(T / tau))
    return steps * tau + tau / 2  # half a step past the last one: no rounding at the ceiling


def word_ns(repeats):
    """The time the uniform source needs to produce one 32-bit word: its block step (twist,
    temper and the word pairs' doubles) per word. Reading words one call at a time costs
    more; that is delivery, which a consumer may avoid."""
    return statistics.median(kt.time_block_words(7, 100_000) for _ in range(repeats))


def words_per_draw(mean):
    """2λ + 2 for the product method; measured for the rejection method, by finding where
    the source stands in NumPy's copy of the same MT19937 stream after many draws."""
    if mean < 12.0:
        return 2.0 * mean + 2.0, "2λ+2"
    seed, n = 2, 50_000
    source = kt.UniformSource(seed)
    kt.PoissonSampler(mean).draws(source, n)
    probe = source.words(4).astype(np.uint64)
    bits = np.random.MT19937()
    bits._legacy_seeding(seed)
    stream = bits.random_raw(40 * n)
    for j in np.flatnonzero(stream == probe[0]):
        if np.array_equal(stream[j:j + 4], probe):
            return j / n, "measured"
    return float("nan"), "not found"


def numpy_poisson_ns(mean, n=2_000_000, repeats=5):
    rng = np.random.default_rng(1)
    return statistics.median(timed(lambda: rng.poisson(mean, n))[0] for _ in range(repeats)) / n * 1e9


class Table:
    def __init__(self):
        self.rows = []

    def add(self, number, workload, figure, value, ratio=""):
        self.rows.append((str(number), workload, figure, value, ratio))

    def print(self):
        head = ("#", "workload", "figure", "value", "ratio")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(5)]
        line = " | ".join("{:%s%d}" % ("<" if i != 3 else ">", w) for i, w in enumerate(widths))
        print(line.format(*head))
        print("-+-".join("-" * w for w in widths))
        previous = None
        for r in self.rows:
            if previous is not None and r[0] != previous:
                print("-+-".join("-" * w for w in widths))
            print(line.format(*r))
            previous = r[0]


def row_updates(table, args, spans, word_time):
    for (lam, shape, tau), T in zip(WORKLOADS, spans):
        seconds, result = median_time(lambda: run_kestrune(shape, tau, T), args.repeats)
        ns = seconds / updates_of(result) * 1e9
        name = "λ=%g shape %d tau %g T %.2f, %d×n0 %d" % (lam, shape, tau, T, N_SAMPLES, N0)
        if word_time is None:
            table.add(1, name, "ns per update", "%.2f" % ns, "floor n/a (no test module)")
            continue
        words, how = words_per_draw(lam)
        floor = words * word_time
        table.add(1, name, "ns per update", "%.2f" % ns,
                  "floor ×%.2f (%.2f words, %s: %.2f ns)" % (ns / floor, words, how, floor))
    if kt is None:
        return
    for lam in (0.1, 0.5, 2.0, 15.0, 20.0):
        ours = statistics.median(kt.time_poisson(lam, 3, 2_000_000 if lam < 12 else 500_000)
                                 for _ in range(args.repeats))
        theirs = numpy_poisson_ns(lam, repeats=args.repeats)
        table.add(1, "Poisson draw alone, λ=%g" % lam, "ns per draw", "%.2f" % ours,
                  "NumPy Generator.poisson %.1f ns: kestrune ×%.2f" % (theirs, theirs / ours))


def row_numpy(table, args, spans):
    for (lam, shape, tau), T in zip(WORKLOADS, spans):
        ours_s, ours = median_time(lambda: run_kestrune(shape, tau, T), 1)
        ours_ns = ours_s / updates_of(ours) * 1e9
        times, finals = [], []
        for r in range(max(1, min(args.repeats, 3))):
            t, res = timed(lambda: numpy_model.simulate(cct=1.0, shape=shape, n0=N0, T=T, tau=tau,
                                                        seed=1000 * (r + 1), n_samples=NUMPY_SAMPLES))
            times.append(t / updates_of(res) * 1e9)
            finals.extend(res[:, -1])
        theirs_ns = statistics.median(times)
        # The NumPy script draws another stream: its mean final total should agree with
        # kestrune's within the sampling error (a sanity check, not a test).
        ours_mean = ours[:, -1].mean()
        err = math.hypot(np.std(finals) / math.sqrt(len(finals)),
                         ours[:, -1].std() / math.sqrt(len(ours)))
        table.add(2, "λ=%g, NumPy script, %d samples" % (lam, NUMPY_SAMPLES), "ns per update",
                  "%.1f" % theirs_ns,
                  "kestrune ×%.1f faster; mean %+.1f%% (±%.1f%%) of kestrune's"
                  % (theirs_ns / ours_ns, 100 * (np.mean(finals) / ours_mean - 1),
                     100 * err / ours_mean))


SIDE_BY_SIDE_PROBE = r"""
import sys, time
import kestrune
shape, tau, T, first, count = (float(a) for a in sys.argv[1:6])
kestrune.sample(n_samples=1, T=0.3)  # load NumPy
print("ready", flush=True)
sys.stdin.readline()
start = time.perf_counter()
kestrune.sample(cct=1.0, shape=int(shape), n0=%d, T=T, tau=tau, seed=42 + int(first),
                n_samples=int(count), n_threads=1)
print(time.perf_counter() - start, flush=True)
""" % N0


def side_by_side_processes(shape, tau, span, processes):
    """Seconds from a common start until `processes` single-threaded processes have
    simulated the scaling workload's samples between them (each its share of the rows);
    the processes start Python and NumPy first and then wait for the start together."""
    shares = [SCALING_SAMPLES // processes + (1 if p < SCALING_SAMPLES % processes else 0)
              for p in range(processes)]
    firsts = [sum(shares[:p]) for p in range(processes)]
    children = [subprocess.Popen([sys.executable, "-c", SIDE_BY_SIDE_PROBE, str(shape), str(tau),
                                  str(span), str(first), str(count)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for first, count in zip(firsts, shares)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        child.stdout.readline()
    elapsed = time.perf_counter() - start
    for child in children:
        child.communicate()
    return elapsed


def row_threads(table, args, span):
    lam, shape, tau = WORKLOADS[1]
    name = "λ=%g, %d samples, T %.2f" % (lam, SCALING_SAMPLES, span)
    one, _ = median_time(lambda: run_kestrune(shape, tau, span, SCALING_SAMPLES, 1), args.repeats)
    every, _ = median_time(lambda: run_kestrune(shape, tau, span, SCALING_SAMPLES, CORES),
                           args.repeats)
    speedup = one / every
    table.add(3, name, "s on 1 / %d threads" % CORES, "%.2f / %.2f" % (one, every),
              "speed-up %.1f, efficiency %.2f" % (speedup, speedup / CORES))
    team = min(CORES, 8)
    threaded, _ = median_time(lambda: run_kestrune(shape, tau, span, SCALING_SAMPLES, team),
                              args.repeats)
    processes = statistics.median(side_by_side_processes(shape, tau, span, team)
                                  for _ in range(args.repeats))
    table.add(3, name, "s, %d threads / %d processes" % (team, team),
              "%.2f / %.2f" % (threaded, processes),
              "efficiency %.2f / %.2f: call ÷ processes %.2f"
              % (one / (team * threaded), one / (team * processes), processes / threaded))


def row_batch(table, args):
    shape, tau, T = 20, 0.1, 3.05  # λ = 2; 30 steps, the population grows about eightfold
    big, small, samples = 10**8, 10**5, 16
    name = "n0 %.0e, shape 20, λ=2, T %.2f" % (big, T)

    def call(n0, batch, n_samples):
        # The row times the default percentile, whose window's bias batch mode warns of.
        warnings.filterwarnings("ignore", "batch mode", RuntimeWarning)
        return kestrune.sample(cct=1.0, shape=shape, n0=n0, T=T, tau=tau, seed=42,
                               n_samples=n_samples, n_threads=1, batch=batch)

    seconds, _ = median_time(lambda: call(big, True, samples), args.repeats)
    batch_ms = seconds / samples * 1e3
    table.add(4, name, "ms per sample, batch=True", "%.3f" % batch_ms)

    if kt is not None:
        # The same trajectories with the window's terms p(k) handed over once per call,
        # as sample does, and with every term recomputed (exp, pow, tgamma) where it is
        # needed, as the literal batch rule writes it.
        plan, terms = kt.compute_batch_plan(shape, tau, 1.0, 0.99)

        def trajectories(window_terms):
            for seed in range(samples):
                kt.simulate_trajectory(shape, big, seed, True, 1.0, T, tau, *plan,
                                       window_terms=window_terms)

        kept, _ = median_time(lambda: trajectories(terms), args.repeats)
        recomputed, _ = median_time(lambda: trajectories([]), args.repeats)
        table.add(4, name, "ms per sample, terms recomputed", "%.3f" % (recomputed / samples * 1e3),
                  "terms once per call ×%.1f faster" % (recomputed / kept))
    else:
        table.add(4, name, "ms per sample, terms recomputed", "n/a", "no _kestrune_testing")

    seconds, _ = median_time(lambda: call(small, False, 2), max(1, min(args.repeats, 3)))
    ms = seconds / 2 * 1e3 * (big / small)
    table.add(4, "n0 %.0e scaled ×%.0e" % (small, big / small), "ms per sample, per-individual",
              "%.0f" % ms, "batch ×%.0f faster" % (ms / batch_ms))


RESULT_PATH_PROBE = r"""
import json, sys, time
import kestrune

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

n_samples, columns, threads = (int(a) for a in sys.argv[1:4])
kestrune.sample(n0=0, T=10, tau=1.0, n_samples=2)  # loads NumPy's API
before = status_kib("VmRSS")
start = time.perf_counter()
result = kestrune.sample(n0=0, T=columns - 0.5, tau=1.0, n_samples=n_samples, n_threads=threads)
seconds = time.perf_counter() - start
print(json.dumps({"bytes": result.nbytes, "shape": result.shape, "seconds": seconds,
                  "peak_kib": status_kib("VmHWM") - before}))
"""


def row_result_path(table, args):
    n_samples, columns = 2000, 150_000
    runs = []
    for _ in range(max(1, min(args.repeats, 3))):
        out = subprocess.run([sys.executable, "-c", RESULT_PATH_PROBE, str(n_samples),
                              str(columns), str(CORES)], capture_output=True, text=True)
        if out.returncode != 0:
            table.add(5, "n0 0, %d×%d" % (n_samples, columns), "peak memory ÷ array", "failed",
                      out.stderr.strip().splitlines()[-1] if out.stderr else "")
            return
        runs.append(json.loads(out.stdout))
    nbytes = runs[0]["bytes"]
    peak = statistics.median(r["peak_kib"] for r in runs) * 1024
    seconds = statistics.median(r["seconds"] for r in runs)
    name = "n0 0, %d samples × %d columns, %d threads" % (n_samples, columns, CORES)
    table.add(5, name, "peak RSS increase ÷ array bytes", "%.2f" % (peak / nbytes),
              "%.2f GB peak for a %.2f GB int64 array" % (peak / 1e9, nbytes / 1e9))
    table.add(5, name, "GB/s of returned array", "%.2f" % (nbytes / seconds / 1e9),
              "%.2f s per call" % seconds)


SMALL_CALLS_PROBE = r"""
import json, time
import kestrune
calls = {"sample()": {}, "sample(n_samples=100, n_threads=1), λ=0.5": dict(shape=5, tau=0.1)}
figures = {}
for name, kwargs in calls.items():
    kestrune.sample(**kwargs)
    start, n = time.perf_counter(), 0
    while time.perf_counter() - start < 1.0:
        kestrune.sample(**kwargs)
        n += 1
    figures[name] = (time.perf_counter() - start) / n * 1e3
print(json.dumps(figures))
"""


def small_calls(python):
    out = subprocess.run([python, "-c", SMALL_CALLS_PROBE], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def row_small_calls(table, args):
    runs, against = [], []
    for _ in range(max(1, args.repeats)):
        runs.append(small_calls(sys.executable))
        if args.against:
            against.append(small_calls(args.against))
    for name in runs[0]:
        ours = statistics.median(r[name] for r in runs)
        if args.against:
            # Ratios pair by pair, so that the machine's drift between runs cancels.
            speedup = statistics.median(a[name] / r[name] for a, r in zip(against, runs))
            theirs = statistics.median(a[name] for a in against)
            table.add(6, name, "ms per call", "%.3f" % ours,
                      "%.3f ms with --against: ×%.2f faster" % (theirs, speedup))
        else:
            table.add(6, name, "ms per call", "%.3f" % ours)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--seconds", type=float, default=1.0, help="target time of one run")
    parser.add_argument("--rows", default="1,2,3,4,5,6,7,8", help="which rows, e.g. 1,3")
    parser.add_argument("--against", metavar="PYTHON",
                        help="row 6: an interpreter with another kestrune installed, to compare")
    args = parser.parse_args()
    rows = {int(r) for r in args.rows.split(",") if r}

    word_time = word_ns(args.repeats) if kt is not None else None
    block_isa = "n/a" if kt is None else {"avx512": "AVX-512", "avx2": "AVX2"}.get(kt.best_isa(), "generic x86-64")
    print("kestrune %s on %s, %d cores; Python %s, NumPy %s; MT19937 block step: %s"
          % (kestrune.__version__, cpu_model(), CORES, platform.python_version(),
             np.__version__, block_isa))
    if word_time is not None:
        print("one 32-bit word produced by the uniform source (block step): %.3f ns; medians of %d runs"
              % (word_time, args.repeats))
    print()

    spans = [calibrate_T(shape, tau, args.seconds) for _, shape, tau in WORKLOADS] \
        if rows & {1, 2, 3} else []
    table = Table()
    if 1 in rows:
        row_updates(table, args, spans, word_time)
    if 2 in rows:
        row_numpy(table, args, spans)
    if 3 in rows:
        row_threads(table, args, spans[1])
    if 4 in rows:
        row_batch(table, args)
    if 5 in rows:
        row_result_path(table, args)
    if 6 in rows:
        row_small_calls(table, args)
    if 7 in rows:
        simulate_rows.row_simulate(table, args)
    if 8 in rows:
        simulate_rows.row_step(table, args)
    table.print()


if __name__ == "__main__":
    main()
