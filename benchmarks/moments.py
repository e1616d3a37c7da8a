"""Speed of kestrune.moments: milliseconds per call for shapes up to 50 at 100 times, and
seconds per call for shape 1000 at 10 times, exact and step, totals and stages. Prints a
table; nothing is asserted.

    .venv-3.10/bin/python benchmarks/moments.py [--repeats N]

Times run over 10 mean cycle times (the step rule on the grid of tau = 0.1, lambda =
shape / 10: every time a grid time, 100 steps for the 100 times), from one individual in
stage 0, no deaths. The figure is the fastest of the repeats (at most 2 for shape 1000).
"""

import argparse
import os
import platform
import time

import numpy as np

import kestrune


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fastest(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    repeats = parser.parse_args().repeats
    print("kestrune %s on %s, %d usable cores (moments runs on one), Python %s"
          % (kestrune.__version__, cpu_model(), len(os.sched_getaffinity(0)),
             platform.python_version()))
    print()
    print("| shape | times | method | result | per call | target |")
    print("|---:|---:|---|---|---:|---:|")
    rows = []
    for shape in (1, 3, 10, 50):
        rows.append((shape, np.arange(1, 101) * 0.1, "ms", 1e3, 10, repeats))
    # The slowest row, shape 1000's step rule per stage, takes 100 steps of the 1000 x 1000
    # pair moments: a few seconds a call.
    rows.append((1000, np.arange(1, 11) * 1.0, "s", 1.0, 5, min(repeats, 2)))
    for shape, times, unit, factor, target, count in rows:
        for method in ("exact", "step"):
            for stages in (False, True):
                step = dict(method="step", tau=0.1) if method == "step" else {}
                seconds = fastest(lambda: kestrune.moments(times, shape=shape, stages=stages,
                                                           **step), count)
                print("| %d | %d | %s | %s | %.3g %s | %g %s |"
                      % (shape, len(times), method, "stages" if stages else "totals",
                         seconds * factor, unit, target, unit))


if __name__ == "__main__":
    main()
