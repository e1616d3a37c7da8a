"""What batch mode's warning costs: the estimate of the final mean over a whole run.

Every batch call estimates, before it simulates anything, the mean of its last column under
the batch rule and under the model, over all of its steps. This prints the time of a batch
call with no samples (plan, estimate and warning) against the same call without batch mode,
for shapes up to 2**27 and runs from a fraction of a cycle to many thousands of cycles, and
the time of one step of one trajectory at the largest shape, which such a call would
otherwise spend per step. Medians of repeated calls; nothing is asserted.

Run it in the built environment: .venv-3.10/bin/python benchmarks/batch_warning.py
"""

import argparse
import statistics
import time
import warnings

import kestrune

# (shape, lambda, cycles of the run, percentile): tau = lambda / shape, T = cycles.
RUNS = [
    (1, 0.1, 5, 0.99),
    (4, 0.4, 5, 0.999),
    (100, 2.0, 50, 0.99),
    (1000, 100.0, 10**4, 0.99),
    (2**20, 10.0, 5, 0.999),
    (2**27, 0.5, 0.08, 0.99),
    (2**27, 10.0, 1, 0.99),
    (2**27, 134.0, 5, 0.99),
    (2**27, 134.0, 5, 0.99999),
]


def median_ms(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return 1e3 * statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    warnings.filterwarnings("ignore", "batch mode", RuntimeWarning)
    kestrune.sample(n_samples=0)  # loads NumPy's C API outside the timings

    print(f"{'shape':>10} {'lambda':>7} {'cycles':>7} {'percentile':>10} {'steps':>10} "
          f"{'batch ms':>9} {'plain ms':>9}")
    for shape, lam, cycles, percentile in RUNS:
        tau = lam / shape
        arguments = dict(shape=shape, tau=tau, T=float(cycles), n_samples=0,
                         percentile=percentile)
        batch = median_ms(lambda: kestrune.sample(batch=True, **arguments), args.repeats)
        plain = median_ms(lambda: kestrune.sample(**arguments), args.repeats)
        steps = -int(-cycles // tau) - 1
        print(f"{shape:>10} {lam:>7g} {cycles:>7g} {percentile:>10g} {steps:>10} "
              f"{batch:>9.2f} {plain:>9.2f}")

    # One step more of one trajectory at the largest shape: two columns against three.
    shape, tau = 2**27, 134.0 / 2**27
    one = dict(shape=shape, tau=tau, n0=10**6, n_samples=1)
    two = median_ms(lambda: kestrune.sample(T=2 * tau, **one), max(1, args.repeats // 2))
    three = median_ms(lambda: kestrune.sample(T=3 * tau, **one), max(1, args.repeats // 2))
    print(f"\none step of one trajectory at shape 2**27: {three - two:.0f} ms")


if __name__ == "__main__":
    main()
