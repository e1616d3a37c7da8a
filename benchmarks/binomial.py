"""Binomial and multinomial variates: one small table of speed figures for this machine.

Run inside the built environment with the test-only module (tools/test builds it):

    python benchmarks/binomial.py [--repeats 5]

Rows:
  binomial   ns per Bin(n, p) draw in a C++ loop, with all of its set-up paid in every call
             (n changes every call in the multinomial's chain): "independent" draws may
             overlap in the processor, "chained" ones cannot (each count depends on the
             last draw, as in the chain); beside them NumPy's Generator.binomial per draw,
             with n changing every draw (so that it cannot keep its set-up) and with n fixed,
             marked * where its draws are visibly wrong (a wrong mean, or only even counts)
  split      ns per multinomial split of c individuals over Poisson(lambda) jump counts, as
             the step method makes it, and per category the chain visited

Times are medians of repeated runs. Nothing here is asserted; the figures depend on the
machine and on what else runs on it.
"""
import argparse
import math
import statistics
import time

import numpy as np

import _kestrune_testing as kt

BINOMIALS = [(22, 0.5), (40, 0.3), (1000, 0.3), (5_000_000, 0.135), (10**9, 0.4),
             (2**62, 1e-18), (2**63 - 1, 0.25), (50, 0.02), (5000, 0.001)]
SPLITS = [(5_000_000, 2.0), (1000, 2.0), (5_000_000, 0.1), (5_000_000, 20.0)]


def median_of(repeats, measure):
    return statistics.median(measure(i) for i in range(repeats))


def numpy_is_right(n, p, size=100_000):
    """Whether NumPy's draws have the mean n p within 6 standard errors and, beyond 2^54,
    odd counts as often as even ones: it forms 1 - p in doubles, drawing 0 when that rounds
    to 1, and its counts in doubles, which cannot hold every integer there."""
    draws = np.random.Generator(np.random.SFC64(2)).binomial(n, p, size)
    offsets = (draws - round(n * p)).astype(float)
    mean_ok = abs(offsets.mean()) < 6 * math.sqrt(n * p * (1 - p) / size) + 2
    odd = np.mean(draws % 2)
    return mean_ok and (n * min(p, 1 - p) < 2**54 or abs(odd - 0.5) < 0.01)


def numpy_ns(n, p, size, varying, repeats):
    generator = np.random.Generator(np.random.SFC64(1))
    counts = np.full(size, n, dtype=np.int64)
    if varying:
        counts[1::2] -= 1

    def once(_):
        start = time.perf_counter()
        generator.binomial(counts if varying else n, p, None if varying else size)
        return (time.perf_counter() - start) / size * 1e9
    return median_of(repeats, once)


def poisson_weights(lam):
    """Poisson(lam) probabilities far into the tail (computed here rather than by SciPy,
    whose BLAS threads would spin beside the timing loop)."""
    top = int(lam + 40 * math.sqrt(lam) + 40)
    return [math.exp(k * math.log(lam) - lam - math.lgamma(k + 1)) for k in range(top)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    size = 400_000

    print("binomial: ns per draw")
    print(f"{'n':>20} {'p':>8} {'independent':>12} {'chained':>8} {'numpy, n varies':>16} {'numpy, n fixed':>15}")
    wrong = []
    for n, p in BINOMIALS:
        ours = [median_of(args.repeats, lambda i: kt.time_binomial(i, n, p, size, "auto", chained))
                for chained in (False, True)]
        theirs = [numpy_ns(n, p, size, varying, args.repeats) for varying in (True, False)]
        mark = " " if numpy_is_right(n, p) else "*"
        if mark == "*":
            wrong.append((n, p))
        print(f"{n:>20} {p:>8g} {ours[0]:>12.1f} {ours[1]:>8.1f} {theirs[0]:>15.1f}{mark}"
              f" {theirs[1]:>15.1f}")
    for n, p in wrong:
        print(f"* NumPy's draws of Bin({n}, {p:g}) have the wrong mean or only even counts:"
              " its time is not that of a right answer")

    print()
    print("split: ns per multinomial split over Poisson(lambda) jump counts")
    print(f"{'c':>12} {'lambda':>7} {'ns per split':>13} {'categories':>11} {'ns per category':>16}")
    for c, lam in SPLITS:
        weights = poisson_weights(lam)
        rounds = 200_000 if c > 1000 else 400_000
        results = [kt.time_multinomial(i, c, weights, rounds) for i in range(args.repeats)]
        ns = statistics.median(r[0] for r in results)
        visited = statistics.median(r[1] for r in results)
        print(f"{c:>12} {lam:>7g} {ns:>13.1f} {visited:>11.2f} {ns / visited:>16.1f}")


if __name__ == "__main__":
    main()
