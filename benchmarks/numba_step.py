"""The step rule written as a user would write it in an afternoon with numba: each stage's
individuals split over their Poisson jump counts by a chain of binomial draws
(numpy.random.binomial inside a compiled loop), the baseline of `simulate(method="step")` in
benchmarks/run.py. Counts in int64; no deaths, start in stage 0.

    pip install numba       # a benchmark-only dependency: kestrune does not need it
"""
import math

import numpy as np

try:
    import numba
except ImportError:  # the row that needs it says so
    numba = None


def jump_odds(lam, tail=1e-300):
    """The conditional probability of each jump count given that it is at least that count,
    p_k / (p_k + p_{k+1} + ...), up to where the tail's probability leaves double precision."""
    probabilities = []
    k = 0
    while True:
        p = math.exp(k * math.log(lam) - lam - math.lgamma(k + 1))
        probabilities.append(p)
        if k > lam and p < tail:
            break
        k += 1
    p = np.array(probabilities)
    tails = np.cumsum(p[::-1])[::-1]
    return np.minimum(p / tails, 1.0)


if numba is not None:
    @numba.njit(cache=True)
    def _steps(shape, n0, steps, odds, seed):
        np.random.seed(seed)
        counts = np.zeros(shape, dtype=np.int64)
        counts[0] = n0
        nxt = np.zeros(shape, dtype=np.int64)
        totals = np.empty(steps + 1, dtype=np.int64)
        totals[0] = n0
        for t in range(1, steps + 1):
            nxt[:] = 0
            for i in range(shape):
                left = counts[i]
                k = 0
                while left > 0:
                    moved = np.random.binomial(left, odds[k]) if k < len(odds) - 1 else left
                    left -= moved
                    if moved > 0:
                        s = i + k
                        nxt[s % shape] += moved << (s // shape)
                    k += 1
            counts[:] = nxt
            totals[t] = counts.sum()
        return totals


def simulate(shape, n0, tau, steps, n_samples, seed=1, cct=1.0):
    """Totals of `n_samples` trajectories at steps 0 .. `steps`, shape (n_samples, steps + 1)."""
    if numba is None:
        raise ImportError("numba is not installed: pip install numba")
    odds = jump_odds(shape * tau / cct)
    return np.array([_steps(shape, n0, steps, odds, seed + i) for i in range(n_samples)])
