"""Rows 7 and 8 of benchmarks/run.py: kestrune.simulate, its exact method and its step method,
side by side with the calls they replace. Every ratio is a median of pairs timed in turn, so
that the machine's drift cancels."""
import json
import math
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
from scipy import linalg

import kestrune

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numba_step  # noqa: E402

N0 = 1000
SAMPLES = 20
FINE = 0.01 * np.arange(500)    # 0, 0.01, ..., 4.99: sample(T=5, tau=0.01)'s columns
COARSE = 0.1 * np.arange(50)    # 0, 0.1, ..., 4.9: sample(T=5, tau=0.1)'s columns


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def paired(first, second, repeats):
    """Median seconds of each, and the median ratio second / first, timed in turn."""
    a, b, ratios = [], [], []
    for _ in range(repeats):
        ta, _ = timed(first)
        tb, _ = timed(second)
        a.append(ta)
        b.append(tb)
        ratios.append(tb / ta)
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def exact_mean_total(shape, n0, t, cct=1.0):
    k = shape / cct
    A = k * (np.eye(shape, k=-1) - np.eye(shape))
    A[0, -1] += 2 * k
    return n0 * linalg.expm(A * t)[:, 0].sum()


def row_simulate(table, args):
    repeats = max(3, args.repeats)
    for shape in (1, 5, 20):
        name = "shape %d, n0 %d, 1 thread" % (shape, N0)

        def ours(times, stages=False):
            return lambda: kestrune.simulate(times, shape=shape, n0=N0, stages=stages,
                                             n_samples=SAMPLES)

        def theirs(tau):
            return lambda: kestrune.sample(shape=shape, n0=N0, T=5, tau=tau, n_samples=SAMPLES)

        for label, times, tau, stages, target in (
                ("totals, 0.01 grid", FINE, 0.01, False, "≥ ×8"),
                ("totals, 0.1 grid", COARSE, 0.1, False, "≥ ×1.5"),
                ("stages=True, 0.01 grid", FINE, 0.01, True, "≥ ×2")):
            mine, other, ratio = paired(ours(times, stages), theirs(tau), repeats)
            table.add(7, name, "ms per row, %s" % label, "%.3f" % (mine / SAMPLES * 1e3),
                      "sample(T=5, tau=%g) %.3f ms: ×%.2f faster (%s)"
                      % (tau, other / SAMPLES * 1e3, ratio, target))
        seconds, rows = timed(ours(FINE))
        divisions = rows[:, -1].astype(float).sum() - N0 * SAMPLES
        table.add(7, name, "ns per division, totals", "%.1f" % (seconds / divisions * 1e9),
                  "%.0f divisions a row" % (divisions / SAMPLES))
    row_simulate_threads(table, args)
    row_simulate_memory(table)


SIDE_BY_SIDE = r"""
import sys, time
import numpy as np
import kestrune
first, count = int(sys.argv[1]), int(sys.argv[2])
times = 0.01 * np.arange(500)
kestrune._simulate_rows(times, shape=5, n0=1000, n_samples=1, first_row=first)
print("ready", flush=True)
sys.stdin.readline()
kestrune._simulate_rows(times, shape=5, n0=1000, n_samples=count, first_row=first)
print("done", flush=True)
"""


def row_simulate_threads(table, args):
    cores = len(os.sched_getaffinity(0))
    team = min(cores, 8)
    rows = 120 * team  # about a second on one thread
    times = FINE

    def threads(n):
        return lambda: kestrune.simulate(times, shape=5, n0=N0, n_samples=rows, n_threads=n)

    def processes():
        share = rows // team
        children = [subprocess.Popen([sys.executable, "-c", SIDE_BY_SIDE, str(p * share), str(share)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for p in range(team)]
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

    one = statistics.median(timed(threads(1))[0] for _ in range(3))
    threaded = statistics.median(timed(threads(team))[0] for _ in range(3))
    separate = statistics.median(processes() for _ in range(3))
    table.add(7, "shape 5, %d rows, 0.01 grid" % rows, "s, 1 / %d threads / %d processes" % (team, team),
              "%.2f / %.2f / %.2f" % (one, threaded, separate),
              "efficiency %.2f / %.2f: threads ÷ processes %.2f (≥ 0.95)"
              % (one / (team * threaded), one / (team * separate), separate / threaded))


MEMORY_PROBE = r"""
import json
import numpy as np
import kestrune

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

kestrune.simulate([0.0, 1.0], n_samples=2)
before = status_kib("VmRSS")
rows = kestrune.simulate(np.linspace(0, 2, 20000), shape=4, n0=10, stages=True, n_samples=2000,
                         n_threads=0)
print(json.dumps({"bytes": rows.nbytes, "peak_kib": status_kib("VmHWM") - before}))
"""


def row_simulate_memory(table):
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE], capture_output=True, text=True)
    if out.returncode != 0:
        table.add(7, "memory", "peak ÷ array", "failed", out.stderr.strip().splitlines()[-1])
        return
    figures = json.loads(out.stdout)
    table.add(7, "2000 rows × 20000 times × 4 stages", "peak RSS increase ÷ array bytes",
              "%.2f" % (figures["peak_kib"] * 1024 / figures["bytes"]),
              "%.2f GB array (≤ 1.1)" % (figures["bytes"] / 1e9))


def row_step(table, args):
    shape, tau, steps = 20, 0.1, 40
    times = tau * np.arange(steps + 1)
    repeats = max(3, args.repeats)

    def step(n0, n_samples=SAMPLES):
        return lambda: kestrune.simulate(times, shape=shape, n0=n0, method="step", tau=tau,
                                         n_samples=n_samples)

    if numba_step.numba is None:
        table.add(8, "shape 20, T 4, tau 0.1", "vs numba", "n/a", "pip install numba")
    else:
        numba_step.simulate(shape, 10, tau, steps, 1)  # compile
        for n0 in (10**4, 10**8):
            mine, other, ratio = paired(step(n0), lambda: numba_step.simulate(shape, n0, tau, steps,
                                                                              SAMPLES), repeats)
            table.add(8, "shape 20, T 4, tau 0.1, n0 %.0e" % n0, "ms per row, method='step'",
                      "%.3f" % (mine / SAMPLES * 1e3),
                      "numba binomial split %.3f ms: ×%.2f faster (≥ ×2)"
                      % (other / SAMPLES * 1e3, ratio))

    def batch():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return kestrune.sample(shape=shape, n0=10**8, T=4.05, tau=tau, batch=True,
                                   n_samples=SAMPLES)

    mine, other, ratio = paired(step(10**8), batch, repeats)
    exact = exact_mean_total(shape, 10**8, steps * tau)
    ours_bias = kestrune.simulate(times, shape=shape, n0=10**8, method="step", tau=tau,
                                  n_samples=SAMPLES)[:, -1].mean() / exact - 1
    batch_bias = batch()[:, -1].mean() / exact - 1
    table.add(8, "shape 20, T 4, tau 0.1, n0 1e+08", "ms per row, vs sample(batch=True)",
              "%.3f" % (mine / SAMPLES * 1e3),
              "batch %.3f ms: step takes ×%.2f its time (≤ ×3); final mean %+.4f%% against "
              "batch's %+.2f%%" % (other / SAMPLES * 1e3, 1 / ratio, 100 * ours_bias, 100 * batch_bias))

    mine, other, ratio = paired(step(10**3), lambda: kestrune.sample(
        shape=shape, n0=10**3, T=4.05, tau=tau, n_samples=SAMPLES), repeats)
    table.add(8, "shape 20, T 4, tau 0.1, n0 1e+03", "ms per row, vs sample per individual",
              "%.3f" % (mine / SAMPLES * 1e3),
              "sample %.3f ms: ×%.2f faster (≥ ×3)" % (other / SAMPLES * 1e3, ratio))

    seconds, rows = timed(step(10**10, 4))
    exact = exact_mean_total(shape, 10**10, steps * tau)
    table.add(8, "shape 20, T 4, tau 0.1, n0 1e+10", "ms per row",
              "%.3f" % (seconds / 4 * 1e3),
              "final mean %+.5f%% of the exact %.4g (4 rows)" % (100 * (rows[:, -1].mean() / exact - 1), exact))
