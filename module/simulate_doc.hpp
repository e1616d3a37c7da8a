// The run-time docstring of `simulate`. Its first line is the signature in the form that
// CPython's inspect reads (name(...), a line "--", a blank line), so that help(),
// inspect.signature and IPython show the arguments; pybind11's own signature is turned off
// for this function.
#pragma once

namespace kestrune {

// Holds the help text for simulating trajectories, signature line included. That line is plain
// text which nothing ties to the binding, so a changed argument or default must be changed in
// both. The opening parenthesis of the raw string is followed directly by the function name,
// because CPython looks for the signature at the very start. The promise of equal bits on any
// number of threads rests on the driver giving each trajectory its own number and cells; a random
// state carried from row to row would break it. The text must not contain a closing parenthesis
// directly followed by a double quote, which ends the literal.
inline constexpr const char* simulate_doc = R"(simulate(times, *, cct=1.0, shape=1, n0=1, death_rate=0.0, start='first', stages=False, seed=42, n_samples=100, n_threads=1, method='exact', tau=None)
--

Simulate independent trajectories of the multi-stage birth process in continuous time.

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
)";

}  // namespace kestrune
