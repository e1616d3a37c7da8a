"""Two things that only the exact simulator shows: how a culture started in synchrony
oscillates before it settles into balanced growth, and how much the step rule of
kestrune.sample widens the spread of trajectories, against its step.

Left: for shape 16, the mean population over n0 e^(r t) of kestrune.simulate started with all
individuals in stage 0 ("first") and started from the stable stage distribution ("stable"),
with bands of two standard errors. The synchronous culture divides in waves that decay over
a few cycles; the stable one grows as n0 e^(r t) from the start.

Right: the standard deviation of the population at t = 3 cycles under the step rule
(kestrune.simulate(..., method="step", tau=...)), relative to the exact process
(kestrune.simulate's exact method, the reference), against the mean jump per step
lambda = shape * tau / cct, for shapes 1, 3 and 16.

    pip install .[examples]
    python examples/start_and_step.py                  # writes start_and_step.png
    python examples/start_and_step.py out.png --n-samples 20000 --n-threads 0
"""

from __future__ import annotations

import argparse
import math
from typing import Literal

import matplotlib

matplotlib.use("Agg")  # headless: no display is needed

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
from matplotlib.ticker import PercentFormatter

import kestrune

DPI = 200
"""Resolution of the PNG: fine enough for print."""


def growth_rate(shape: int, cct: float = 1.0) -> float:
    """The asymptotic growth rate r = shape / cct * (2^(1/shape) - 1)."""
    return shape / cct * (math.pow(2.0, 1.0 / shape) - 1.0)


def relative_mean(
    start: Literal["first", "stable"], shape: int, n0: int, times: npt.NDArray[np.float64], n_samples: int, n_threads: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The mean population over n0 e^(r t), and its standard error."""
    rows = kestrune.simulate(times, shape=shape, n0=n0, start=start, n_samples=n_samples,
                             n_threads=n_threads, seed=1)
    scale = n0 * np.exp(growth_rate(shape) * times)
    mean: npt.NDArray[np.float64] = rows.mean(axis=0) / scale
    error: npt.NDArray[np.float64] = rows.std(axis=0) / math.sqrt(n_samples) / scale
    return mean, error


def sd_and_error(x: npt.NDArray[np.int64]) -> tuple[float, float]:
    """The standard deviation of a sample and its standard error, from its kurtosis."""
    centred = x - x.mean()
    variance = float(np.mean(centred**2))
    kurtosis = float(np.mean(centred**4)) / variance**2
    sd = math.sqrt(variance)
    return sd, sd * math.sqrt((kurtosis - 1.0) / (4.0 * len(x)))


def spread_error(shape: int, lambdas: npt.NDArray[np.float64], t: float, n_samples: int,
                 n_threads: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """sd(step rule) / sd(exact) - 1 at time t for each lambda, and its standard error.
    t * shape / lambda must be a whole number of steps."""
    n0 = 20
    exact, exact_error = sd_and_error(kestrune.simulate(
        [t], shape=shape, n0=n0, n_samples=n_samples, n_threads=n_threads, seed=2)[:, 0])
    errors, uncertainties = [], []
    for lam in lambdas:
        tau = lam / shape  # cct = 1
        steps = round(t / tau)
        rows = kestrune.simulate([steps * tau], shape=shape, n0=n0, method="step", tau=tau,
                                 n_samples=n_samples, n_threads=n_threads, seed=3)
        sd, sd_error = sd_and_error(rows[:, 0])
        errors.append(sd / exact - 1.0)
        uncertainties.append(sd / exact * math.hypot(sd_error / sd, exact_error / exact))
    return np.array(errors), np.array(uncertainties)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?", default="start_and_step.png")
    parser.add_argument("--n-samples", type=int, default=4000)
    parser.add_argument("--n-threads", type=int, default=0, help="0: every core")
    args = parser.parse_args()

    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2), dpi=DPI)

    times = np.linspace(0.0, 6.0, 241, dtype=np.float64)
    starts: tuple[tuple[Literal["first", "stable"], str], ...] = (
        ("first", "tab:red"), ("stable", "tab:blue"))
    for start, colour in starts:
        mean, error = relative_mean(start, 16, 100, times, args.n_samples, args.n_threads)
        left.plot(times, mean, color=colour, label=f'start="{start}"')
        left.fill_between(times, mean - 2 * error, mean + 2 * error, color=colour, alpha=0.25,
                          linewidth=0)
    left.axhline(1.0, color="grey", linewidth=0.8)
    left.set(xlabel="time (cycles)", ylabel="mean population / (n0 e^(r t))",
             title="shape 16, n0 100: a synchronous start oscillates")
    left.legend()

    # Each lambda divides t = 3 cycles into whole steps for every shape below.
    lambdas = np.array([0.05, 0.1, 0.2, 0.25, 0.5, 0.75, 1.0, 1.5])
    for shape, colour in ((1, "tab:green"), (3, "tab:orange"), (16, "tab:purple")):
        error, uncertainty = spread_error(shape, lambdas, 3.0, args.n_samples, args.n_threads)
        right.errorbar(lambdas, error, yerr=2 * uncertainty, color=colour, marker="o",
                       capsize=2, label=f"shape {shape}")
    right.axhline(0.0, color="grey", linewidth=0.8)
    right.set_xscale("log")
    right.yaxis.set_major_formatter(PercentFormatter(1.0))
    right.set(xlabel="λ = shape · tau / cct, the mean jump per step",
              ylabel="sd(step rule) / sd(exact) - 1 at t = 3",
              title="the step rule widens the spread")
    right.legend()

    figure.tight_layout()
    figure.savefig(args.output, dpi=DPI)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
