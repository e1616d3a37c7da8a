"""The multi-stage birth process as a user would write it with NumPy alone.

Per step and stage, one vectorised Poisson draw for all individuals of the stage; where
they land and how often they pass the last stage (each pass doubles them) is tallied with
bincount. It follows the same model as kestrune.sample without batch mode, but not the
same random stream, so only its statistics can be compared.
"""
import math

import numpy as np


def simulate(cct=1.0, shape=1, n0=1, T=5.0, tau=0.1, seed=42, n_samples=100):
    lam = (shape * tau) / cct
    n_steps = math.ceil(T / tau)
    out = np.zeros((n_samples, n_steps), dtype=np.int64)
    for sample in range(n_samples):
        rng = np.random.default_rng(seed + sample)
        counts = np.zeros(shape, dtype=np.int64)
        counts[0] = n0
        out[sample, 0] = n0
        for t in range(1, n_steps):
            arrivals = np.zeros(shape, dtype=np.float64)
            for stage in np.flatnonzero(counts):
                c = counts[stage]
                moved = rng.poisson(lam, size=c) + stage
                multiplier = np.left_shift(1, moved // shape)  # each pass doubles
                arrivals += np.bincount(moved % shape, weights=multiplier, minlength=shape)
            counts = arrivals.astype(np.int64)  # exact while totals stay below 2^53
            out[sample, t] = counts.sum()
    return out


if __name__ == "__main__":
    result = simulate(shape=5, n0=100, T=3, tau=0.1, n_samples=4)
    print(result[:, -1], result.shape)
