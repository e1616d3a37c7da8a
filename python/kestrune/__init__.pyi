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
            available memory, the limits of its cgroup and the cgroup's ancestors,
            ``RLIMIT_AS`` and ``RLIMIT_DATA``), checked before the run; or an allocation
            failed during the run. The message says what the memory was for.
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

    The model: every individual passes through ``shape`` successive stages, each lasting an
    exponentially distributed time with mean ``cct / shape``, so that a whole cycle takes
    ``cct`` on average (a gamma-distributed time of shape ``shape``). An individual that leaves
    the last stage becomes two individuals in stage 0. Every individual dies at rate
    ``death_rate`` in any stage. Individuals are independent of one another.

    With ``method="exact"`` (the default) the process itself is simulated, event by event: for
    every trajectory the values at the requested times have exactly the joint distribution of
    this process. There is no time step and no approximation beyond the floating point of the
    variates. The work is proportional to the divisions and deaths before the last requested
    time (with ``stages=True``, also to the changes of stage), not to the number of times.

    With ``method="step"`` the population moves on the time grid of ``tau`` by the step rule of
    ``kestrune.sample``: in each step every individual advances a Poisson-distributed number of
    stages with mean ``shape * tau / cct``, doubling each time it passes the last stage on the
    way. Each stage's individuals are split over the jump counts by one multinomial draw, which
    has exactly the distribution of drawing every individual's jump, at a cost that does not
    grow with the population. An individual alive at the start of a step dies during it with
    probability ``1 - exp(-death_rate * tau)``, before it moves: the step rule's approximation
    of deaths. The step rule has the exact process's mean at every grid time, and a wider
    spread.

    Parameters
    ----------
    times : 1-D array_like of float
        The times at which the state is recorded: finite, non-negative and non-decreasing, with
        any spacing. Column ``j`` of the result is the state at ``times[j]`` (events at exactly
        that time included). An empty sequence gives zero columns. With ``method="step"`` every
        time must be a whole number of steps ``tau`` (within a relative 1e-9).
    cct : float, default 1.0
        Mean cycle time, positive and finite. ``cct``, ``times``, ``tau`` and ``1 /
        death_rate`` share one time unit of your choosing.
    shape : int, default 1
        Number of stages per cycle, at least 1. Cycle times have coefficient of variation
        ``1 / sqrt(shape)``; ``shape=1`` is the Yule process (with deaths, the linear
        birth-death process).
    n0 : int or sequence of int, default 1
        The starting population, 0 to 2**63 - 1 individuals: an int (all in stage 0, or spread
        over the stages by ``start``), or a sequence of ``shape`` counts, stage 0 first.
    death_rate : float, default 0.0
        Rate at which every individual dies, in any stage; non-negative and finite.
    start : {"first", "stable"}, default "first"
        ``"first"``: all ``n0`` individuals start in stage 0, in synchrony. ``"stable"``: each
        trajectory's ``n0`` individuals are spread over the stages by one multinomial draw with
        the stage proportions of balanced exponential growth, proportional to
        ``2**(-j / shape)`` for stage ``j``, so that the mean population is exactly
        ``n0 * exp((r - death_rate) * t)`` from the start, with the growth rate
        ``r = shape / cct * (2**(1 / shape) - 1)``. Only with an int ``n0``.
    stages : bool, default False
        Return the count of every stage instead of the population total.
    seed : int, default 42
        0 to 2**64 - 1. Trajectory ``i`` depends only on ``(seed, i)``: the same bits on any
        number of threads and for any ``n_samples`` greater than ``i``, while the trajectories
        of different seeds (``seed`` and ``seed + 1`` too) are unrelated.
    n_samples : int, default 100
        Number of independent trajectories, the rows of the result.
    n_threads : int, default 1
        Upper bound on the worker threads, the calling thread included; also capped by
        ``n_samples`` and by the processors this process may run on. 0 leaves the number to
        OpenMP (``OMP_NUM_THREADS``). The result does not depend on it.
    method : {"exact", "step"}, default "exact"
        The continuous-time process itself, or the step rule on the grid of ``tau``.
    tau : float, optional
        The time step of ``method="step"``, positive and finite; refused by
        ``method="exact"``.

    Returns
    -------
    numpy.ndarray
        int64 totals of shape ``(n_samples, len(times))``: entry ``[i, j]`` is the population
        of trajectory ``i`` at ``times[j]``. With ``stages=True``, int64 counts of shape
        ``(n_samples, len(times), shape)``, stage 0 first.

    Raises
    ------
    ValueError
        An argument outside its range, naming the argument and its value: ``times`` not 1-D,
        not finite, negative or decreasing (or off the grid of ``tau``); ``cct`` not positive
        and finite; ``shape`` below 1; ``death_rate`` negative or not finite; ``n0`` negative,
        above 2**63 - 1, of the wrong length or with a negative entry; an unknown ``start`` or
        ``method``; ``start="stable"`` with per-stage counts; a ``tau`` given to the exact
        method or missing from the step method.
    TypeError
        An argument of the wrong type.
    MemoryError
        The result does not fit in the memory this process may still allocate (checked before
        anything runs), or an allocation failed during the run.
    OverflowError
        A trajectory's population (with ``stages=True``, a stage's count) would pass
        2**63 - 1 at a requested time; the message names the row and the time.
    KeyboardInterrupt
        Ctrl-C during the run (from the main thread); no array is returned.

    Notes
    -----
    Every trajectory has a random stream of its own: NumPy's SFC64 generator, started from the
    state that Philox4x64-10 makes of ``(seed, i)``. The variates drawn from it are those of
    NumPy's ``Generator`` on the same words (the exponential to the last bit, the normal and
    gamma variates to the last few bits).

    The interpreter lock is released while the trajectories run, so that other Python threads
    run meanwhile (dask's threaded scheduler, a thread pool).

    Examples
    --------
    >>> import numpy as np, kestrune
    >>> times = np.linspace(0.0, 5.0, 51)
    >>> totals = kestrune.simulate(times, shape=4, n0=10, n_samples=1000)
    >>> totals.shape
    (1000, 51)
    >>> counts = kestrune.simulate([0.0, 1.0], shape=3, n0=[5, 0, 0], stages=True, n_samples=2)
    >>> counts.shape
    (2, 2, 3)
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

    The model and the arguments are those of ``kestrune.simulate``: every individual passes
    through ``shape`` stages, each an exponential time with mean ``cct / shape``, becomes two
    individuals in stage 0 when it leaves the last one, and dies at rate ``death_rate``. The
    moments are those of the counts that ``simulate`` returns at the same ``times``, over
    infinitely many trajectories: a sample mean of ``n_samples`` rows has the standard error
    ``sqrt(variance / n_samples)``.

    With ``method="exact"`` they are the moments of the continuous-time process. With
    ``method="step"`` they are those of the step rule on the grid of ``tau`` (that of
    ``kestrune.sample`` and ``simulate(method="step")``, deaths included): its mean is the exact
    mean at every grid time, and its spread is wider, by exactly ``e**lambda`` for ``shape=1``
    (``lambda = shape * tau / cct``) and by a little for larger shapes. Comparing the two tells
    how small ``tau`` must be for a question.

    Parameters
    ----------
    times : 1-D array_like of float
        Finite, non-negative and non-decreasing times, with any spacing; with ``method="step"``
        whole numbers of steps ``tau`` (within a relative 1e-9). An empty sequence gives empty
        arrays.
    cct : float, default 1.0
        Mean cycle time, positive and finite.
    shape : int, default 1
        Number of stages per cycle, at least 1.
    n0 : int or sequence of int, default 1
        The starting population: an int (all in stage 0, or spread by ``start``), or a sequence
        of ``shape`` counts, stage 0 first, 0 to 2**63 - 1 individuals in all.
    death_rate : float, default 0.0
        Rate at which every individual dies, in any stage; non-negative and finite.
    start : {"first", "stable"}, default "first"
        ``"first"``: all ``n0`` individuals in stage 0. ``"stable"``: the ``n0`` individuals
        spread over the stages by one multinomial draw with probabilities proportional to
        ``2**(-j / shape)``; that draw's own spread is part of the variance. Only with an int
        ``n0``.
    stages : bool, default False
        Return the moments of the count of every stage instead of those of the total.
    method : {"exact", "step"}, default "exact"
        The continuous-time process, or the step rule on the grid of ``tau``.
    tau : float, optional
        The time step of ``method="step"``, positive and finite; refused by
        ``method="exact"``.

    Returns
    -------
    mean : numpy.ndarray
        float64 means of the totals, shape ``(len(times),)``; with ``stages=True`` of the counts
        per stage, shape ``(len(times), shape)``.
    variance : numpy.ndarray
        float64 variances of the totals, shape ``(len(times),)``; with ``stages=True`` the
        covariance matrices of the counts per stage, shape ``(len(times), shape, shape)``,
        symmetric.

    Raises
    ------
    ValueError
        An argument outside its range, naming it, exactly as ``simulate`` refuses it.
    TypeError
        An argument of the wrong type.
    MemoryError
        The results and the working memory do not fit in what this process may still allocate.
    KeyboardInterrupt
        Ctrl-C during the computation (from the main thread).

    Notes
    -----
    Accuracy: every mean and every variance to a relative 1e-9 or better (typically 1e-13),
    and every covariance of two stages to 1e-9 of ``sqrt(var_a * var_b)``, the geometric mean
    of their variances (a covariance may be 0 or negative, so a relative error means nothing
    for it). Values below about 1e-290 of the largest of their kind at the same time are not
    resolved; they are that small or 0. A variance below about 1e-100 of the squared mean, the
    far tail of a rare event (the total of ``shape=1000`` from one individual a third of a cycle
    in, 3e-264), can be off by a few percent. A value is ``inf`` only where the true value
    exceeds the double range, and 0 by decay only where it falls below it.

    How: the means are closed forms, ``M_ij(t) = exp((r - death_rate) t) 2**((j - i) / s)
    P(Poisson(k c t) = i - j mod s)`` with ``s = shape``, ``k = s / cct``, ``c = 2**(1 / s)``
    and the growth rate ``r = k (c - 1)``; the residue probabilities are summed from their
    Poisson terms, or from their discrete Fourier form once they have spread over many cycles.
    Over any span of time the mean matrix is thus a cyclic shift weighted by these
    probabilities, so every product with it is a cyclic convolution of positive terms.
    Variances of totals come from an integral of positive terms over the times of the events,
    taken from 0 to each time or carried from each time to the next by the mean matrix (for the
    step rule, a sum over the steps). Counts per stage come from the factorial moments of pairs
    of individuals, carried from each time (for the step rule, each step) to the next by the
    mean matrix on both sides, each stage taking only the terms that matter to it to within
    2**-60 and the whole result checked against a bound on what that leaves out; or, for the
    exact method, tallied by the stages the two lines of a pair have passed since they met.
    Where there are two forms, the one with less work is used; see the comments of the source.
    The work grows with ``shape * t / cct`` for totals; for counts per stage with ``shape**2``
    times the spread of stages passed between two times (at most ``shape**3``), or with
    ``shape * t / cct`` times that spread, per time, whichever is less (the step rule: the
    first, per step).

    The interpreter lock is released during the computation.

    Examples
    --------
    >>> import numpy as np, kestrune
    >>> mean, variance = kestrune.moments([0.0, 1.0, 2.0])
    >>> bool(np.allclose(mean, np.exp([0.0, 1.0, 2.0])))
    True
    >>> bool(np.allclose(variance, np.exp([0.0, 1.0, 2.0]) * np.expm1([0.0, 1.0, 2.0])))
    True
    >>> mean, covariance = kestrune.moments([1.0], shape=3, n0=10, stages=True)
    >>> mean.shape, covariance.shape
    ((1, 3), (1, 3, 3))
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
