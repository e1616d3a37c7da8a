"""Per-individual and batch mode for a large initial population: run time and mean.

Per-individual mode draws one Poisson jump per individual and step, so its cost grows
with the population. Batch mode moves a stage holding many individuals as a whole,
split over the likely jump counts (the central `percentile` of the Poisson
distribution), at a cost that does not grow with the count. This script times both and
compares their sample means with the exact mean of the process.

    pip install .[examples]
    python examples/batch_vs_individual.py
    python examples/batch_vs_individual.py --n0 100000 --percentiles 0.9 0.99 0.999
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import kestrune
from growth import exact_mean


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("--n0", type=int, default=100000,
                        help="initial population (default: 100000)")
    parser.add_argument("--shape", type=int, default=8, help="stages per cycle (default: 8)")
    parser.add_argument("--cct", type=float, default=1.0, help="mean cycle time (default: 1)")
    parser.add_argument("--T", type=float, default=3.0, help="time span (default: 3)")
    parser.add_argument("--tau", type=float, default=0.1, help="time step (default: 0.1)")
    parser.add_argument("--n-samples", type=int, default=20,
                        help="trajectories per mode (default: 20)")
    parser.add_argument("--seed", type=int, default=42, help="base seed (default: 42)")
    parser.add_argument("--n-threads", type=int, default=0,
                        help="OpenMP threads, 0 for all cores (default)")
    parser.add_argument("--percentiles", type=float, nargs="+", default=[0.99, 0.999],
                        help="batch windows to try (default: 0.99 0.999)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_arguments(argv)
    modes: list[tuple[str, bool, float]] = [("per-individual", False, 0.99)]
    modes += [(f"batch {p:g}", True, p) for p in args.percentiles]

    print(f"n0 = {args.n0}, shape = {args.shape}, T = {args.T:g}, tau = {args.tau:g}, "
          f"{args.n_samples} samples per mode")
    print(f"{'mode':<16} {'seconds':>8} {'final mean':>12} {'± s.e.':>9} "
          f"{'vs exact':>9} {'max |Δ| vs per-individual':>26}")
    reference: npt.NDArray[np.float64] | None = None
    exact: npt.NDArray[np.float64] | None = None
    for label, batch, percentile in modes:
        start = time.perf_counter()
        totals = kestrune.sample(cct=args.cct, shape=args.shape, n0=args.n0, T=args.T,
                                 tau=args.tau, seed=args.seed, n_samples=args.n_samples,
                                 n_threads=args.n_threads, batch=batch,
                                 percentile=percentile)
        seconds = time.perf_counter() - start
        mean = totals.mean(axis=0)
        if exact is None:
            times = args.tau * np.arange(totals.shape[1])
            exact = exact_mean(times, args.shape, args.cct, args.n0)
        if reference is None:
            reference = mean
        final = totals[:, -1]
        standard_error = final.std(ddof=1) / np.sqrt(final.size) if final.size > 1 else 0.0
        versus_exact = mean[-1] / exact[-1] - 1.0
        versus_reference = np.max(np.abs(mean / reference - 1.0))
        print(f"{label:<16} {seconds:>8.3f} {mean[-1]:>12.1f} {standard_error:>9.1f} "
              f"{versus_exact:>+9.2%} {versus_reference:>26.2%}")


if __name__ == "__main__":
    main()
