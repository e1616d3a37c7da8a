"""Population growth for a few cycle shapes: trajectories, sample mean and the exact mean.

Simulates kestrune.sample for each shape, plots a handful of trajectories, the sample
mean with its 10-90% quantile band, and the exact mean of the continuous-time process,
on a log scale, and saves the figure as a PNG.

    pip install .[examples]
    python examples/growth.py                      # writes growth.png
    python examples/growth.py out.png --shapes 1 2 8 --n-samples 5000 --n-threads 0
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

import matplotlib

matplotlib.use("Agg")  # headless: no display is needed

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
from scipy.linalg import expm

import kestrune


def stage_generator(shape: int, cct: float) -> npt.NDArray[np.float64]:
    """Generator A of the expected stage counts: d/dt m = A m.

    Every stage is left at rate r = shape / cct; stage j > 0 is fed at rate r from stage
    j - 1, and stage 0 at rate 2 r from the last stage, because a cell that completes its
    cycle divides.
    """
    rate = shape / cct
    generator = -rate * np.eye(shape)
    for stage in range(1, shape):
        generator[stage, stage - 1] += rate
    generator[0, shape - 1] += 2.0 * rate
    return generator


def exact_mean(
    times: npt.NDArray[np.float64], shape: int, cct: float, n0: int
) -> npt.NDArray[np.float64]:
    """Expected population 1' exp(A t) e0 n0, all n0 individuals starting in stage 0."""
    generator = stage_generator(shape, cct)
    start = np.zeros(shape)
    start[0] = n0
    return np.array([expm(generator * t).dot(start).sum() for t in times])


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("output", nargs="?", default="growth.png", help="PNG to write")
    parser.add_argument("--shapes", type=int, nargs="+", default=[1, 4, 16],
                        help="stages per cycle, one panel each (default: 1 4 16)")
    parser.add_argument("--n-samples", type=int, default=2000,
                        help="trajectories per shape (default: 2000)")
    parser.add_argument("--n0", type=int, default=1, help="initial population (default: 1)")
    parser.add_argument("--cct", type=float, default=1.0,
                        help="mean cycle time, the time unit of the plot (default: 1)")
    parser.add_argument("--T", type=float, default=6.0, help="time span (default: 6)")
    parser.add_argument("--tau", type=float, default=0.05, help="time step (default: 0.05)")
    parser.add_argument("--seed", type=int, default=42, help="base seed (default: 42)")
    parser.add_argument("--n-threads", type=int, default=0,
                        help="OpenMP threads, 0 for all cores (default); results do not depend on it")
    parser.add_argument("--show", type=int, default=6,
                        help="trajectories drawn per panel (default: 6)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_arguments(argv)
    fig, axes = plt.subplots(1, len(args.shapes), figsize=(3.6 * len(args.shapes), 3.6),
                             sharey=True, squeeze=False, layout="constrained")
    print(f"{'shape':>5} {'sample mean':>12} {'exact mean':>11}   at t = last step")
    for ax, shape in zip(axes[0], args.shapes):
        totals = kestrune.sample(cct=args.cct, shape=shape, n0=args.n0, T=args.T,
                                 tau=args.tau, seed=args.seed, n_samples=args.n_samples,
                                 n_threads=args.n_threads)
        times = args.tau * np.arange(totals.shape[1])
        low, high = np.quantile(totals, [0.1, 0.9], axis=0)
        mean = totals.mean(axis=0)
        exact = exact_mean(times, shape, args.cct, args.n0)

        for row in totals[: args.show]:
            ax.plot(times, row, color="0.6", lw=0.7, drawstyle="steps-post")
        ax.fill_between(times, low, high, color="tab:blue", alpha=0.25, lw=0,
                        label="10–90% of samples")
        ax.plot(times, mean, color="tab:blue", lw=2, label="sample mean")
        ax.plot(times, exact, color="black", lw=1.2, ls="--", label="exact mean")
        ax.set_yscale("log")
        ax.set_title(f"shape = {shape}")
        ax.set_xlabel(f"time (cct = {args.cct:g})")
        ax.grid(True, which="major", alpha=0.3)
        print(f"{shape:>5} {mean[-1]:>12.2f} {exact[-1]:>11.2f}")

    axes[0][0].set_ylabel("population")
    axes[0][0].plot([], [], color="0.6", lw=0.7, label="trajectories")
    axes[0][0].legend(loc="upper left", fontsize="small")
    fig.suptitle(f"kestrune {kestrune.__version__}: {args.n_samples} samples per shape, "
                 f"n0 = {args.n0}, step {args.tau:g}", fontsize="medium")
    fig.savefig(args.output, dpi=100)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
