"""Fast multi-stage birth process simulation.

Type information for the compiled extension module ``kestrune``. The folder that holds
this file has no ``__init__.py``: at import time the extension beside it is loaded, and
type checkers read this stub (the folder is marked with ``py.typed``).
"""

from collections.abc import Sequence
from typing import Literal

import numpy
import numpy.typing

__version__: str

def sample(
    cct: float = 1,
    shape: int = 1,
    n0: int = 1,
    T: float = 5,
    tau: float = 0.1,
    rel_tau: bool = False,
    seed: int = 42,
    n_samples: int = 100,
    n_threads: int = 1,
    batch: bool = False,
    percentile: float = 0.99,
) -> numpy.typing.NDArray[numpy.int64]:
    """Draw independent trajectories of a multi-stage birth process.

    Every individual passes through ``shape`` successive stages, each lasting an
    exponentially distributed time with mean ``cct / shape``. An individual that passes
    the last stage doubles and both start again in the first stage. Time advances in
    steps of ``tau``; in each step every individual advances a Poisson-distributed number
    of stages with mean ``shape * tau / cct``.

    ``cct``, ``T`` and ``tau`` share one time unit of your choosing (hours, say).

    Args:
        cct: Mean cycle time, the mean time an individual takes through all stages.
            Positive in any real use; ``inf`` or a negative value means nobody moves,
            and 0 or NaN is refused. Default 1.
        shape: Number of stages per cycle, at least 1. Larger values make cycle times
            less variable (their coefficient of variation is ``1/sqrt(shape)``).
            Default 1 (exponential cycle times).
        n0: Number of individuals at time 0, all in the first stage. Column 0 of the
            result holds ``n0``. Default 1.
        T: Simulated time span. Together with the step it sets the number of columns,
            ``ceil(T / step)``. Default 5.
        tau: Time step. When ``rel_tau`` is true it is a multiple of ``cct`` and the
            step actually used is ``tau * cct``. Default 0.1.
        rel_tau: Whether ``tau`` is measured in cycle times. Default False.
        seed: Base seed, 0 to 2**64 - 1. Row ``i`` is simulated with its own random
            stream seeded with ``(seed + i) mod 2**32``, so results are reproducible
            bit for bit and do not depend on ``n_threads``. Default 42.
        n_samples: Number of independent trajectories, the rows of the result.
            Default 100.
        n_threads: Upper bound on the number of OpenMP threads, the calling thread
            included; the team is also capped by ``n_samples`` and by the processors
            this process may run on (its affinity mask). 0 leaves the choice to the
            OpenMP run time (``OMP_NUM_THREADS``), capped by ``n_samples``. Fewer threads
            run when no more can be created, and only one in a process forked after a
            multi-threaded call (with a ``RuntimeWarning``, once per process). The
            result is the same for every value. Default 1.
        batch: Advance a stage holding many individuals as a whole, splitting its count
            over the likely jump counts in proportion to their Poisson probabilities,
            instead of drawing one jump per individual. Much faster for large
            populations; the result is then an approximation. Default False.
        percentile: In batch mode, the central probability mass of the Poisson
            distribution whose quantiles bound the window of jump counts used (the
            upper quantile excluded). No effect when ``batch`` is false. Default 0.99.

    Returns:
        An int64 array of shape ``(n_samples, ceil(T / step))``: entry ``[i, t]`` is the
        population of trajectory ``i`` at time ``t * step``, at most 4294967295. For
        ``n_samples == 0`` numpy's empty-list conversion applies and the result is a
        float64 array of shape ``(0,)``.

    Raises:
        TypeError: An argument does not convert to its type (for example a float for
            ``shape``, a negative count, or an unknown keyword).
        ValueError: Arguments without a defined result: ``shape == 0``, a
            ``T / step`` that is not finite and positive or gives more than 4294967295
            columns, or a mean jump count ``shape * step / cct`` that is not finite or
            above 2**31.
        MemoryError: The result array and the stage counts of the trajectories that
            run at once do not fit in what the process may allocate (the machine's
            available memory, its cgroup's limit, ``RLIMIT_AS``), checked before the
            run; or an allocation failed during the run. The message says what the
            memory was for.
        OverflowError: A trajectory's population would pass 4294967295, the most its
            32-bit counts hold, at the end of a step. The message names the smallest
            such sample, its seed and the time of that step; use a shorter ``T`` or a
            smaller ``n0``.
        KeyboardInterrupt: Ctrl-C during the run; no array is returned.

    Warns:
        RuntimeWarning: In batch mode, once per call, when the window of jump counts
            puts the mean of the last column, after all its steps, an estimated more than
            1% away from the model's; the message gives that figure and names a
            ``percentile`` that brings it under 1%, or, where none of 0.999 to 0.99999
            does, the ``kestrune.simulate`` call that draws the same steps exactly.

    The calling thread holds the interpreter lock for the whole call.
    """

def simulate(
    times: numpy.typing.ArrayLike,
    *,
    cct: float = 1.0,
    shape: int = 1,
    n0: int | Sequence[int] = 1,
    death_rate: float = 0.0,
    start: Literal["first", "stable"] = "first",
    stages: bool = False,
    seed: int = 42,
    n_samples: int = 100,
    n_threads: int = 1,
    method: Literal["exact", "step"] = "exact",
    tau: float | None = None,
) -> numpy.typing.NDArray[numpy.int64]:
    """Simulate independent trajectories of the multi-stage birth process in continuous time.

    The full documentation is the function's own docstring: ``help(kestrune.simulate)``.
    """

def moments(
    times: numpy.typing.ArrayLike,
    *,
    cct: float = 1.0,
    shape: int = 1,
    n0: int | Sequence[int] = 1,
    death_rate: float = 0.0,
    start: Literal["first", "stable"] = "first",
    stages: bool = False,
    method: Literal["exact", "step"] = "exact",
    tau: float | None = None,
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """The exact mean and variance (or covariance per stage) of the process, without simulating.

    Returns ``(mean, variance)`` of the totals, each of shape ``(len(times),)``, or with
    ``stages=True`` the means ``(len(times), shape)`` and covariance matrices
    ``(len(times), shape, shape)`` of the counts per stage. The full documentation is the
    function's own docstring: ``help(kestrune.moments)``.
    """

def _simulate_rows(
    times: numpy.typing.ArrayLike,
    *,
    cct: float = 1.0,
    shape: int = 1,
    n0: int | Sequence[int] = 1,
    death_rate: float = 0.0,
    start: str = "first",
    stages: bool = False,
    seed: int = 42,
    n_samples: int = 100,
    n_threads: int = 1,
    method: str = "exact",
    tau: float | None = None,
    first_row: int,
) -> numpy.typing.NDArray[numpy.int64]: ...
