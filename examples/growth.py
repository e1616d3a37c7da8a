"""Population growth for a few cycle shapes: trajectories, sample mean and the exact mean.

Simulates kestrune.sample for each shape and plots, against time in mean cycle times, a
handful of trajectories, the sample mean with its 10-90% quantile band, the exact mean of
the continuous-time process and the exponential C e^(r t) that it approaches, on a log
scale; below, the sample mean's relative difference from the exact mean with a band of
two standard errors. Saves the figure as a PNG.

    pip install .[examples]
    python examples/growth.py                      # writes growth.png
    python examples/growth.py out.png --shapes 1 2 8 --n-samples 5000 --n-threads 0
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Sequence

import matplotlib

matplotlib.use("Agg")  # headless: no display is needed

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
from matplotlib.ticker import PercentFormatter

import kestrune

DPI = 200
"""Resolution of the PNG: fine enough for print."""


def exact_mean(
    times: npt.NDArray[np.float64], shape: int, cct: float, n0: int
) -> npt.NDArray[np.float64]:
    """The expected population of the continuous-time process, all n0 individuals starting
    in stage 0, from kestrune.moments (which the step rule of sample shares at its steps)."""
    mean, _ = kestrune.moments(times, cct=cct, shape=shape, n0=n0)
    return mean


def growth_rate(shape: int, cct: float) -> float:
    """The rate r at which the exact mean grows in the long run: shape / cct * (2^(1/shape) - 1).

    r is the real eigenvalue of the generator A of the expected stage counts (d/dt m = A m:
    every stage is left at rate a = shape / cct, and the last one feeds stage 0 twice), the
    root of (r + a)^shape = 2 a^shape, and the largest real part of all of them.
    """
    return shape / cct * (math.pow(2.0, 1.0 / shape) - 1.0)


def asymptote(
    times: npt.NDArray[np.float64], shape: int, cct: float, n0: int
) -> npt.NDArray[np.float64]:
    """C n0 e^(r t), which the exact mean approaches as t grows.

    For r, A has the right eigenvector v_j = 2^(-j / shape) and the left eigenvector u_j =
    2^(j / shape), so exp(A t) e0 tends to e^(r t) v (u . e0) / (u . v) = e^(r t) v / shape,
    and C is the mean of v: 1 for one stage, towards 1 / (2 ln 2) for many.
    """
    constant = float(np.mean(2.0 ** (-np.arange(shape) / shape)))
    # Named with its type: NumPy's stubs leave the dtype of a ufunc's result open.
    values: npt.NDArray[np.float64] = constant * n0 * np.exp(growth_rate(shape, cct) * times)
    return values


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("output", nargs="?", default="growth.png", help="PNG to write")
    parser.add_argument("--shapes", type=int, nargs="+", default=[1, 4, 16],
                        help="stages per cycle, one panel each (default: 1 4 16)")
    parser.add_argument("--n-samples", type=int, default=2000,
                        help="trajectories per shape, at least 2 (default: 2000)")
    parser.add_argument("--n0", type=int, default=1,
                        help="initial population, at least 1 (default: 1)")
    parser.add_argument("--cct", type=float, default=1.0,
                        help="mean cycle time, the time unit of the plot (default: 1)")
    parser.add_argument("--T", type=float, default=6.0, help="time span (default: 6)")
    parser.add_argument("--tau", type=float, default=0.05, help="time step (default: 0.05)")
    parser.add_argument("--seed", type=int, default=42, help="base seed (default: 42)")
    parser.add_argument("--n-threads", type=int, default=0,
                        help="OpenMP threads, 0 for all cores (default); results do not depend on it")
    parser.add_argument("--show", type=int, default=6,
                        help="trajectories drawn per panel (default: 6)")
    args = parser.parse_args(argv)
    if args.n0 < 1:
        parser.error("--n0 must be at least 1, for a population on a log scale")
    if args.n_samples < 2:
        parser.error("--n-samples must be at least 2, for the standard error")
    if not (math.isfinite(args.cct) and args.cct > 0):
        parser.error("--cct must be finite and positive: the plot's time unit")
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_arguments(argv)
    columns = len(args.shapes)
    fig, axes = plt.subplots(2, columns, figsize=(3.4 * columns, 4.6), sharex="col",
                             squeeze=False, layout="constrained",
                             gridspec_kw={"height_ratios": [3, 1]})
    # One population scale for all shapes; each difference panel keeps its own.
    for top in axes[0][1:]:
        top.sharey(axes[0][0])
        top.tick_params(labelleft=False)
    print(f"{'shape':>5} {'r * cct':>8} {'sample mean':>12} {'± s.e.':>8} {'exact mean':>11}"
          "   at t = last step")
    for column, shape in enumerate(args.shapes):
        top, bottom = axes[0][column], axes[1][column]
        totals = kestrune.sample(cct=args.cct, shape=shape, n0=args.n0, T=args.T,
                                 tau=args.tau, seed=args.seed, n_samples=args.n_samples,
                                 n_threads=args.n_threads)
        times = args.tau * np.arange(totals.shape[1])
        cycles = times / args.cct
        low, high = np.quantile(totals, [0.1, 0.9], axis=0)
        mean = totals.mean(axis=0)
        standard_error = totals.std(axis=0, ddof=1) / np.sqrt(len(totals))
        exact = exact_mean(times, shape, args.cct, args.n0)
        rate = growth_rate(shape, args.cct)

        for row in totals[: args.show]:
            top.plot(cycles, row, color="0.65", lw=0.6, drawstyle="steps-post")
        top.fill_between(cycles, low, high, color="tab:blue", alpha=0.2, lw=0,
                         label="10–90% of samples")
        # A wide line under the means, which meet it after a cycle or two.
        top.plot(cycles, asymptote(times, shape, args.cct, args.n0), color="tab:orange",
                 lw=5, alpha=0.5, solid_capstyle="butt", label="C·e^(rt), the exact mean at large t")
        top.plot(cycles, mean, color="tab:blue", lw=2.2, label="sample mean")
        top.plot(cycles, exact, color="black", lw=0.9, ls=(0, (4, 2)), label="exact mean")
        top.set_yscale("log")
        top.set_title(f"shape = {shape}, r·cct = {rate * args.cct:.3f}", fontsize="medium")
        top.grid(True, which="major", alpha=0.3)

        # The sample mean's difference from the exact mean and the band of two standard
        # errors, both relative to the exact mean, on a scale symmetric about 0.
        difference = mean / exact - 1.0
        band = 2.0 * standard_error / exact
        bottom.fill_between(cycles, -band, band, color="tab:blue", alpha=0.2, lw=0)
        bottom.plot(cycles, difference, color="tab:blue", lw=1.2)
        bottom.axhline(0.0, color="black", lw=0.8)
        extent = max(np.max(np.abs(difference)), np.max(band)) or 0.01
        bottom.set_ylim(-1.15 * extent, 1.15 * extent)
        bottom.yaxis.set_major_formatter(PercentFormatter(xmax=1.0, decimals=1))
        bottom.set_xlabel("time t / cct (mean cycle times)")
        bottom.grid(True, which="major", alpha=0.3)
        print(f"{shape:>5} {rate * args.cct:>8.4f} {mean[-1]:>12.2f} {standard_error[-1]:>8.2f}"
              f" {exact[-1]:>11.2f}")

    axes[0][0].set_ylabel("population")
    axes[1][0].set_ylabel("sample / exact − 1", fontsize="small")
    axes[1][0].text(0.02, 0.95, "band: ±2 standard errors", transform=axes[1][0].transAxes,
                    fontsize="x-small", va="top")
    axes[0][0].plot([], [], color="0.65", lw=0.6, label="trajectories")
    axes[0][0].legend(loc="upper left", fontsize="x-small")
    fig.suptitle(f"kestrune {kestrune.__version__}: {args.n_samples} samples per shape, "
                 f"n0 = {args.n0}, cct = {args.cct:g}, T = {args.T:g}, step tau = {args.tau:g}",
                 fontsize="medium")
    fig.savefig(args.output, dpi=DPI)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
