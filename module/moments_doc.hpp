// The run-time docstring of `moments`, with its signature line in the form that CPython's
// inspect reads (see module/simulate_doc.hpp).
#pragma once

namespace kestrune {

// The text must open with the function's name and end its signature with a line of two dashes and
// a blank line: CPython then splits that part off as __text_signature__ and leaves the rest as
// __doc__. So no newline may come between the opening parenthesis of the raw string and the name.
// module.cpp turns pybind11's own signature line off, which would otherwise come first. The
// defaults here are plain text, checked against nothing: a change to a py::arg default in
// module.cpp, such as cct=1.0, has to be repeated here and in the Parameters section. A closing
// parenthesis directly followed by a double quote would end the string early.
inline constexpr const char* moments_doc = R"(moments(times, *, cct=1.0, shape=1, n0=1, death_rate=0.0, start='first', stages=False, method='exact', tau=None)
--

The exact mean and variance (or covariance per stage) of the process, without simulating.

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
)";

}  // namespace kestrune
