"""kestrune.moments against oracles nobody here wrote: the Yule and the linear birth-death
processes' closed forms, SciPy's matrix exponential of the stage generator for the mean, the
linear moment equations and the Galton-Watson recursion in 50-digit arithmetic (mpmath) for
covariances, the step rule's e^lambda for shape 1; and against long runs of simulate and
sample, within a few standard errors.

Accuracy: means and variances relative to themselves, covariances relative to
sqrt(var_a var_b), as the docstring states."""

import inspect
import signal
import subprocess
import sys
import time

import mpmath
import numpy as np
import pytest
from scipy import linalg

import kestrune

from test_simulate_model import generator

# What the tests demand of values the docstring promises to 1e-9; measured, 1e-13 or better.
CLOSE = 1e-12


def stable_proportions(shape):
    p = 2.0 ** (-np.arange(shape) / shape)
    return p / p.sum()


def relative_spread_error(covariance, expected):
    """Worst error of a covariance matrix, each entry against sqrt(C_aa C_bb); where that is
    0 (a variance below the double range), the entries must agree exactly."""
    diagonal = np.sqrt(np.diag(expected))
    scale = np.outer(diagonal, diagonal)
    error = np.abs(covariance - expected)
    assert not error[scale == 0].any()
    return np.max(error[scale > 0] / scale[scale > 0])


# --- 50-digit oracles --------------------------------------------------------------------

def linear_moment_system(shape, cct, death_rate, start, t, stable=False):
    """Mean and covariance at t by mpmath's expm of the linear moment equations
    d/dt [vec S, m] = [[A (+) A, B], [0, A]] [vec S, m], S = E[Z Z^T], B_j summing
    rate * v v^T over the events of one individual in stage j. A random stable start of
    n0 = `start` has E[S(0)] = n0 diag(p) + n0 (n0 - 1) p p^T."""
    mpmath.mp.dps = 50
    s = shape
    k = mpmath.mpf(shape) / mpmath.mpf(cct)
    mu = mpmath.mpf(death_rate)
    A = mpmath.zeros(s, s)
    for j in range(s):
        A[j, j] = -k - mu
        A[(j + 1) % s, j] += k if j + 1 < s else 2 * k
    n = s * s
    system = mpmath.zeros(n + s, n + s)
    for a in range(s):
        for b in range(s):
            for c in range(s):
                system[a * s + b, c * s + b] += A[a, c]
                system[a * s + b, a * s + c] += A[b, c]
    for j in range(s):
        v = [0] * s
        v[j] = -1
        v[(j + 1) % s] += 1 if j + 1 < s else 2
        for a in range(s):
            for b in range(s):
                system[a * s + b, n + j] += k * v[a] * v[b] + (mu if a == b == j else 0)
    for a in range(s):
        for b in range(s):
            system[n + a, n + b] = A[a, b]
    if stable:
        n0 = mpmath.mpf(start)
        p = [mpmath.power(2, -mpmath.mpf(j) / s) for j in range(s)]
        p = [x / mpmath.fsum(p) for x in p]
        m0 = [n0 * x for x in p]
        s0 = [(n0 * p[a] if a == b else 0) + n0 * (n0 - 1) * p[a] * p[b]
              for a in range(s) for b in range(s)]
    else:
        m0 = [mpmath.mpf(x) for x in start]
        s0 = [m0[a] * m0[b] for a in range(s) for b in range(s)]
    state = mpmath.expm(system * mpmath.mpf(t)) * mpmath.matrix(s0 + m0)
    mean = [state[n + a] for a in range(s)]
    covariance = [[state[a * s + b] - mean[a] * mean[b] for b in range(s)] for a in range(s)]
    return mean, covariance


def galton_watson(shape, cct, death_rate, start, tau, steps):
    """Mean and covariance after 0 .. steps steps of the step rule, by the recursion
    Cov' = M Cov M^T + sum_i m_i V_i, V_i the covariance of one stage-i individual's offspring
    (it dies with probability 1 - e^(-mu tau), else becomes 2^q individuals in stage
    (i + K) mod s, K ~ Poisson(shape tau / cct), q = (i + K) div s), in 50 digits."""
    mpmath.mp.dps = 50
    s = shape
    lam = mpmath.mpf(shape) * mpmath.mpf(tau) / mpmath.mpf(cct)
    survive = mpmath.exp(-mpmath.mpf(death_rate) * mpmath.mpf(tau))
    jumps = int(float(lam) + 40 * float(lam) ** 0.5 + 60)
    pk = [mpmath.exp(-lam) * lam ** K / mpmath.factorial(K) for K in range(jumps)]
    M = mpmath.zeros(s, s)
    V = []
    for i in range(s):
        first = [mpmath.mpf(0)] * s
        second = [mpmath.mpf(0)] * s
        for K in range(jumps):
            q, a = divmod(i + K, s)
            first[a] += survive * pk[K] * 2 ** q
            second[a] += survive * pk[K] * 4 ** q
        for a in range(s):
            M[a, i] = first[a]
        V.append(mpmath.matrix([[(second[a] if a == b else 0) - first[a] * first[b]
                                 for b in range(s)] for a in range(s)]))
    m = mpmath.matrix([mpmath.mpf(x) for x in start])
    C = mpmath.zeros(s, s)
    out = [(m, C)]
    for _ in range(steps):
        C = M * C * M.T + sum((m[i] * V[i] for i in range(s)), mpmath.zeros(s, s))
        m = M * m
        out.append((m, C))
    return out


def as_arrays(mean, covariance):
    s = len(mean)
    return (np.array([float(x) for x in mean]),
            np.array([[float(covariance[a][b]) for b in range(s)] for a in range(s)]),
            float(mpmath.fsum(covariance[a][b] for a in range(s) for b in range(s))))


# --- the closed forms --------------------------------------------------------------------

@pytest.mark.parametrize("cct, n0", [(1.0, 1), (0.7, 5)])
def test_yule_process(cct, n0):
    times = np.array([0.0, 1e-9, 0.01, 0.5, 2.0, 10.0, 50.0])
    growth = np.exp(times / cct)
    for stages in (False, True):
        mean, variance = kestrune.moments(times, cct=cct, n0=n0, stages=stages)
        mean, variance = mean.reshape(-1), variance.reshape(-1)
        np.testing.assert_allclose(mean, n0 * growth, rtol=CLOSE)
        # e^t (e^t - 1) with e^t - 1 to full precision at small t.
        np.testing.assert_allclose(variance, n0 * growth * np.expm1(times / cct), rtol=CLOSE)


@pytest.mark.parametrize("death_rate", [0.3, 1.0, 2.5])
def test_linear_birth_death_process(death_rate):
    b = 1.0
    times = np.array([1e-8, 0.3, 2.0, 8.0, 40.0])
    mean, variance = kestrune.moments(times, n0=4, death_rate=death_rate)
    net = (b - death_rate) * times
    if death_rate == b:
        expected = 4 * 2 * b * times  # the critical limit of the formula
    else:
        expected = 4 * (b + death_rate) / (b - death_rate) * np.exp(net) * np.expm1(net)
    np.testing.assert_allclose(mean, 4 * np.exp(net), rtol=CLOSE)
    np.testing.assert_allclose(variance, expected, rtol=CLOSE)


@pytest.mark.parametrize(
    "shape, death_rate, n0",
    [(2, 0.0, [3, 0]), (5, 0.4, [1, 0, 2, 0, 7]), (12, 0.1, [0] * 11 + [2]), (40, 0.0, 1)],
)
def test_mean_is_the_matrix_exponential(shape, death_rate, n0):
    times = np.array([0.0, 0.05, 0.9, 3.0, 7.5])
    cct = 1.6
    mean, _ = kestrune.moments(times, shape=shape, cct=cct, n0=n0, death_rate=death_rate,
                               stages=True)
    totals, _ = kestrune.moments(times, shape=shape, cct=cct, n0=n0, death_rate=death_rate)
    start = np.zeros(shape)
    start[:] = n0 if isinstance(n0, list) else [n0] + [0] * (shape - 1)
    expected = np.array([linalg.expm(generator(shape, cct, death_rate) * t) @ start
                         for t in times])
    # SciPy's expm is accurate to its norm, not entry by entry (an entry of 1e-12 of the
    # largest is off by 1e-7 of itself): compare the entries it resolves.
    big = expected > 1e-5 * expected.max(axis=1, keepdims=True)
    np.testing.assert_allclose(mean[big], expected[big], rtol=1e-11)
    np.testing.assert_allclose(totals, expected.sum(axis=1), rtol=1e-11)


@pytest.mark.parametrize("shape, t", [(200, 0.1), (200, 0.45), (1000, 0.02), (64, 3.0)])
def test_far_stages_keep_their_digits(shape, t):
    # From one individual in stage 0, stage a holds e^(r t) 2^(-a/s) P(Poisson(k c t) = a mod
    # s): far ahead of where the individuals stand it is tiny, and still resolved to the
    # promised 1e-290 of the largest (stage 160 of shape 200 at t = 0.1 is 6e-86).
    mpmath.mp.dps = 40
    s = mpmath.mpf(shape)
    c = mpmath.power(2, 1 / s)
    x = s * c * t
    growth = mpmath.exp(s * (c - 1) * t)
    exact = []
    for a in range(shape):
        mass = mpmath.fsum(mpmath.exp(-x + n * mpmath.log(x) - mpmath.loggamma(n + 1))
                           for n in range(a, a + 40 * shape, shape))
        exact.append(float(growth * mpmath.power(2, -a / s) * mass))
    exact = np.array(exact)
    mean, _ = kestrune.moments([t], shape=shape, stages=True)
    resolved = exact > 1e-290 * exact.max()
    np.testing.assert_allclose(mean[0][resolved], exact[resolved], rtol=1e-12)


def test_stable_start_mean_is_exactly_exponential():
    times = np.array([0.0, 0.4, 3.0, 30.0])
    for shape in (1, 3, 50):
        rate = shape * (2 ** (1 / shape) - 1) - 0.2
        totals, _ = kestrune.moments(times, shape=shape, n0=9, death_rate=0.2, start="stable")
        per_stage, _ = kestrune.moments(times, shape=shape, n0=9, death_rate=0.2,
                                        start="stable", stages=True)
        np.testing.assert_allclose(totals, 9 * np.exp(rate * times), rtol=CLOSE)
        np.testing.assert_allclose(per_stage, 9 * np.exp(rate * times)[:, None] *
                                   stable_proportions(shape), rtol=CLOSE)


# --- covariances in 50 digits ------------------------------------------------------------

@pytest.mark.parametrize(
    "shape, death_rate, start, t",
    [
        (2, 0.0, [1, 0], 1e-9),     # before anything is likely: 1 - M_00 must keep its digits
        (3, 0.0, [3, 0, 0], 0.01),  # a total variance of 6e-6, from cancelling moments
        (4, 0.5, [1, 2, 3, 4], 1e-5),
        (5, 0.0, [2, 0, 0, 0, 0], 4.0),
        (3, 1.5, [0, 4, 1], 6.0),   # declining
        (3, 0.3, 7, 2.0),           # the stable start: its multinomial spread adds
        (4, 0.0, 5, 0.7),
    ],
)
def test_covariance_is_the_linear_moment_system(shape, death_rate, start, t):
    stable = isinstance(start, int)
    arguments = dict(shape=shape, cct=1.3, death_rate=death_rate, n0=start,
                     start="stable" if stable else "first")
    mean, covariance, variance = as_arrays(
        *linear_moment_system(shape, "1.3", death_rate, start, t, stable=stable))
    per_stage_mean, per_stage = kestrune.moments([t], stages=True, **arguments)
    total_mean, total_variance = kestrune.moments([t], **arguments)
    np.testing.assert_allclose(per_stage_mean[0], mean, rtol=CLOSE)
    assert relative_spread_error(per_stage[0], covariance) < CLOSE
    assert np.array_equal(per_stage[0], per_stage[0].T)
    np.testing.assert_allclose(total_mean[0], mean.sum(), rtol=CLOSE)
    np.testing.assert_allclose(total_variance[0], variance, rtol=CLOSE)


@pytest.mark.parametrize(
    "shape, death_rate, start, tau, steps",
    [
        (1, 0.0, [1], 0.3, 8),
        (2, 0.4, [1, 2], 0.25, 10),
        (3, 0.0, [2, 0, 0], 1.7, 4),   # several cycles in one step
        (4, 0.2, [0, 0, 0, 3], 0.05, 12),
    ],
)
def test_step_rule_is_the_galton_watson_recursion(shape, death_rate, start, tau, steps):
    arguments = dict(shape=shape, cct=1.3, death_rate=death_rate, n0=start, method="step",
                     tau=tau)
    times = np.arange(steps + 1) * tau
    per_stage_mean, per_stage = kestrune.moments(times, stages=True, **arguments)
    total_mean, total_variance = kestrune.moments(times, **arguments)
    exact_mean, _ = kestrune.moments(times, shape=shape, cct=1.3, death_rate=death_rate,
                                     n0=start, stages=True)
    for n, (m, c) in enumerate(galton_watson(shape, "1.3", death_rate, start, tau, steps)):
        mean, covariance, variance = as_arrays(list(m), c.tolist())
        np.testing.assert_allclose(per_stage_mean[n], mean, rtol=CLOSE)
        np.testing.assert_allclose(total_mean[n], mean.sum(), rtol=CLOSE)
        if n > 0:
            assert relative_spread_error(per_stage[n], covariance) < CLOSE
            np.testing.assert_allclose(total_variance[n], variance, rtol=CLOSE)
    # The step rule's mean is the exact mean at every grid time.
    np.testing.assert_allclose(per_stage_mean, exact_mean, rtol=CLOSE)


# --- every exact form ----------------------------------------------------------------------
# moments picks, for each call, the cheaper of two exact forms (totals: from 0 to each time,
# or carried from time to time; counts per stage: by the pairs' joint stage counts, or by
# their stage pairs, each row narrowed to its window or in full). The test-only module runs
# any of them, so that each is held to the oracle whichever moments would pick.

TOTAL_FORMS = ["forward", "backward"]
STAGE_FORMS = ["counts", "matrix", "full_matrix"]


@pytest.fixture(scope="module")
def by_form():
    return pytest.importorskip("_kestrune_testing").moments_by_form


@pytest.mark.parametrize(
    "shape, death_rate, start, times",
    [
        (1, 0.0, [2], [0.0, 0.5, 0.5, 3.0, 30.0]),         # time 0, a repeated time
        (3, 0.7, [1, 0, 2], [0.0, 1e-6, 2.0, 2.0, 25.0]),  # deaths, a long horizon
        (4, 0.0, 3, [0.0, 0.8, 6.0]),                      # the stable start
        (5, 2.0, [0, 0, 0, 0, 4], [0.5, 3.0, 15.0]),       # declining
    ],
    ids=repr,
)
def test_every_form_is_the_linear_moment_system(by_form, shape, death_rate, start, times):
    stable = isinstance(start, int)
    arguments = dict(shape=shape, cct=1.3, death_rate=death_rate, n0=start,
                     start="stable" if stable else "first")
    expected = [as_arrays(*linear_moment_system(shape, "1.3", death_rate, start, t,
                                                stable=stable)) for t in times]
    for form in TOTAL_FORMS:
        mean, variance = by_form(times, form, **arguments)
        np.testing.assert_allclose(mean, [e[0].sum() for e in expected], rtol=CLOSE)
        # atol: the 50-digit oracle's own cancellation in a variance that is 0.
        np.testing.assert_allclose(variance, [e[2] for e in expected], rtol=CLOSE, atol=1e-40)
    for form in STAGE_FORMS:
        mean, covariance = by_form(times, form, stages=True, **arguments)
        for j, (expected_mean, expected_covariance, _) in enumerate(expected):
            np.testing.assert_allclose(mean[j], expected_mean, rtol=CLOSE)
            if expected_covariance.any():
                assert relative_spread_error(covariance[j], expected_covariance) < CLOSE, form
            else:
                assert not covariance[j].any()
            assert np.array_equal(covariance[j], covariance[j].T)


@pytest.mark.parametrize(
    "arguments, times",
    [
        (dict(shape=60), [0.01, 0.2, 1.0, 1.0, 4.0]),
        (dict(shape=200, death_rate=0.5, n0=[0] * 150 + [3] + [0] * 49), [0.05, 0.3, 2.0]),
        (dict(shape=120, n0=7, start="stable"), [0.0, 0.1, 3.0]),
        (dict(shape=1000), [0.02, 0.33, 1.0]),
    ],
    ids=lambda v: repr(v)[:60],
)
def test_forms_agree_for_many_stages(by_form, arguments, times):
    # Beyond what 50-digit arithmetic can check in time, the forms check each other: they
    # share only the residue masses, whose every stage the means test holds to mpmath.
    totals = [by_form(times, form, **arguments) for form in TOTAL_FORMS]
    np.testing.assert_array_equal(totals[0][0], totals[1][0])
    np.testing.assert_allclose(totals[0][1], totals[1][1], rtol=1e-13)
    stages = [by_form(times, form, stages=True, **arguments) for form in STAGE_FORMS]
    for mean, covariance in stages[1:]:
        np.testing.assert_array_equal(mean, stages[0][0])
        for j in range(len(times)):
            if stages[0][1][j].any():
                assert relative_spread_error(covariance[j], stages[0][1][j]) < 1e-12
    # And the covariance sums to the variance of the total, which the totals reach another
    # way (positive integrands, no subtraction of moments); the sum cancels down to the
    # rounding of its terms where the total is all but certain.
    terms = stages[1][1].reshape(len(times), -1)
    assert np.all(np.abs(terms.sum(axis=1) - totals[0][1]) <=
                  1e-9 * totals[0][1] + 1e-13 * np.abs(terms).sum(axis=1))


def step_rule_oracle(shape, cct, death_rate, start, tau, steps):
    """Mean and covariance after each of `steps` steps of the step rule, by the positive
    recursion of the factorial moments in float64 with dense NumPy products:
    F' = M F M^T + diag(P m), m' = M m, M and P the one-step mean and mean ordered pairs of
    daughters; Cov = F + diag(m) - M^n diag(n0) M^nT."""
    mpmath.mp.dps = 30
    s = shape
    lam = mpmath.mpf(shape) * mpmath.mpf(tau) / mpmath.mpf(cct)
    jumps = np.arange(int(lam + 40 * lam ** 0.5 + 60) + 2 * s)
    # Correctly rounded: the recursion applies M step after step, and probabilities from
    # logarithms (1e-14 each) would compound.
    pk = np.array([float(mpmath.exp(-lam) * lam ** int(k) / mpmath.factorial(int(k)))
                   for k in jumps]) * np.exp(-death_rate * tau)
    M = np.zeros((s, s))
    P = np.zeros((s, s))
    for i in range(s):
        q, a = np.divmod(i + jumps, s)
        np.add.at(M[:, i], a, pk * 2.0 ** q)
        np.add.at(P[:, i], a, pk * (4.0 ** q - 2.0 ** q))
    n0 = np.array(start, float)
    powers, F, m, out = np.eye(s), np.zeros((s, s)), n0.copy(), {}
    for step in range(1, max(steps) + 1):
        F = M @ F @ M.T + np.diag(P @ m)
        m, powers = M @ m, M @ powers
        if step in steps:
            out[step] = (m.copy(), F + np.diag(m) - (powers * n0) @ powers.T)
    return out


@pytest.mark.parametrize(
    "shape, death_rate, start, tau, steps",
    [
        (200, 0.0, [1] + [0] * 199, 0.1, [1, 2, 3, 5, 8, 13, 30, 60]),  # 20 stages a step
        (200, 0.3, [0] * 50 + [3] + [0] * 100 + [2] + [0] * 48, 0.05, [1, 4, 9, 30]),
        (60, 0.0, [1] + [0] * 59, 0.5, [1, 2, 5, 20, 50]),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_step_rule_for_many_stages(by_form, shape, death_rate, start, tau, steps):
    expected = step_rule_oracle(shape, 1.0, death_rate, start, tau, steps)
    times = np.array(steps) * tau
    arguments = dict(shape=shape, death_rate=death_rate, n0=start, method="step", tau=tau)
    mean, covariance = kestrune.moments(times, stages=True, **arguments)
    full = by_form(times, "full_matrix", stages=True, **arguments)
    np.testing.assert_array_equal(full[0], mean)
    for j, n in enumerate(steps):
        resolved = expected[n][0] > 1e-290 * expected[n][0].max()
        np.testing.assert_allclose(mean[j][resolved], expected[n][0][resolved], rtol=1e-12)
        assert relative_spread_error(covariance[j], expected[n][1]) < CLOSE
        assert relative_spread_error(covariance[j], full[1][j]) < 1e-13


@pytest.mark.parametrize("tau", [0.01, 0.1, 0.5, 1.0])
def test_step_rule_variance_is_e_lambda_times_wider_for_shape_1(tau):
    times = np.arange(1, 11) * tau
    _, step = kestrune.moments(times, method="step", tau=tau)
    _, exact = kestrune.moments(times)
    np.testing.assert_allclose(step, np.exp(tau) * exact, rtol=CLOSE)


def test_step_rule_spread_over_shapes():
    # Wider than the exact spread, by less for more stages at the same lambda; to the
    # exact one as tau -> 0.
    excess = []
    for shape in (1, 3, 10):
        tau = 0.5 / shape
        times = np.arange(1, 21) * tau * 10
        _, step = kestrune.moments(times, shape=shape, method="step", tau=tau)
        _, exact = kestrune.moments(times, shape=shape)
        excess.append(step[-1] / exact[-1] - 1)
        _, fine = kestrune.moments(times, shape=shape, method="step", tau=tau / 64)
        assert 0 < fine[-1] / exact[-1] - 1 < excess[-1] / 32
    assert excess[0] > excess[1] > excess[2] > 0


# --- long horizons -----------------------------------------------------------------------

def test_no_overflow_before_the_double_range_ends():
    # Yule from one individual: the mean passes the double range at t = 709.78, the
    # variance e^t (e^t - 1) at t = 354.89.
    times = np.array([300.0, 354.8, 354.95, 709.7, 709.8])
    for stages in (False, True):
        mean, variance = kestrune.moments(times, stages=stages)
        mean, variance = mean.reshape(-1), variance.reshape(-1)
        np.testing.assert_allclose(mean[:4], np.exp(times[:4]), rtol=1e-13)
        assert mean[4] == np.inf
        np.testing.assert_allclose(variance[:2], np.exp(2 * times[:2]), rtol=1e-13)
        assert np.all(variance[2:] == np.inf)
    # Three stages, stable start: the mean is n0 e^(r t) to the end of the range.
    rate = 3 * (2 ** (1 / 3) - 1)
    mean, variance = kestrune.moments([900.0, 911.0], shape=3, start="stable", n0=2)
    np.testing.assert_allclose(mean[0], 2 * np.exp(rate * 900.0), rtol=1e-12)
    assert mean[1] == np.inf and variance[0] == np.inf
    # The variance grows like e^(2 r t) times a constant that it reaches long before.
    _, late = kestrune.moments([300.0, 450.0], shape=3, start="stable", n0=2)
    np.testing.assert_allclose(late * np.exp(-2 * rate * np.array([300.0, 450.0])),
                               late[0] * np.exp(-2 * rate * 300.0), rtol=1e-11)


def test_decline_keeps_its_digits_until_it_underflows():
    b, mu = 1.0, 3.0
    times = np.array([100.0, 300.0, 350.0, 372.0, 400.0])
    mean, variance = kestrune.moments(times, death_rate=mu)
    net = np.exp((b - mu) * times)
    expected = (b + mu) / (b - mu) * net * (net - 1)
    np.testing.assert_allclose(mean[:3], net[:3], rtol=1e-12)
    np.testing.assert_allclose(variance[:3], expected[:3], rtol=1e-12)
    # Past 2e-308 the values go gradually, as the doubles do, to 0.
    assert 0 < mean[3] < 1e-320 and mean[4] == 0 == variance[4]
    # Four stages declining at 4 (2^(1/4) - 1) - 1 = -0.243 to e^-486 = 1e-211 of the start:
    # every mean and variance still there.
    m, v = kestrune.moments([2000.0], shape=4, death_rate=1.0, stages=True)
    assert np.all((m > 1e-213) & (m < 1e-209)) and np.all(np.diag(v[0]) > 0)
    total, total_variance = kestrune.moments([2000.0], shape=4, death_rate=1.0)
    np.testing.assert_allclose(total, m.sum(), rtol=1e-13)
    np.testing.assert_allclose(total_variance, v.sum(), rtol=1e-9)


# --- the surface -------------------------------------------------------------------------

def test_signature_shapes_and_types():
    parameters = inspect.signature(kestrune.moments).parameters
    assert list(parameters) == ["times", "cct", "shape", "n0", "death_rate", "start", "stages",
                                "method", "tau"]
    defaults = {name: p.default for name, p in parameters.items() if name != "times"}
    assert defaults == dict(cct=1.0, shape=1, n0=1, death_rate=0.0, start="first",
                            stages=False, method="exact", tau=None)
    doc = kestrune.moments.__doc__
    assert all(f"\n{name} : " in doc for name in parameters)
    mean, variance = kestrune.moments([0.0, 1.0, 1.0], shape=3, n0=[1, 2, 3])
    assert mean.dtype == variance.dtype == np.float64
    assert mean.shape == variance.shape == (3,)
    np.testing.assert_array_equal(mean[0], 6.0)
    assert variance[0] == 0.0 and mean[1] == mean[2] and variance[1] == variance[2]
    mean, covariance = kestrune.moments([0.0, 2.0], shape=3, stages=True)
    assert mean.shape == (2, 3) and covariance.shape == (2, 3, 3)
    empty = kestrune.moments([], shape=3, stages=True)
    assert empty[0].shape == (0, 3) and empty[1].shape == (0, 3, 3)
    nobody = kestrune.moments([1.0, 5.0], shape=3, n0=0, stages=True)
    assert not nobody[0].any() and not nobody[1].any()
    # The stable start at time 0: the multinomial covariance of the draw.
    p = stable_proportions(4)
    _, start = kestrune.moments([0.0], shape=4, n0=10, start="stable", stages=True)
    np.testing.assert_allclose(start[0], 10 * (np.diag(p) - np.outer(p, p)), rtol=1e-14,
                               atol=1e-15)


@pytest.mark.parametrize(
    "arguments",
    [
        dict(times=[1.0, 0.5]),
        dict(times=[1.0], method="step"),
        dict(times=[0.25], method="step", tau=0.1),
        dict(times=[1.0], n0=[1, 2], shape=3),
        dict(times=[1.0], n0=[1, 2, 3], shape=3, start="stable"),
        dict(times=[1.0], death_rate=-1.0),
    ],
    ids=repr,
)
def test_arguments_are_refused_as_simulate_refuses_them(arguments):
    with pytest.raises(ValueError) as refused:
        kestrune.moments(**arguments)
    with pytest.raises(ValueError) as by_simulate:
        kestrune.simulate(**arguments, n_samples=1)
    assert str(refused.value) == str(by_simulate.value)
    with pytest.raises(TypeError):
        kestrune.moments([1.0], shape=2.5)


INTERRUPTED_CALL = """
import numpy as np, kestrune, sys
print("started", flush=True)
try:
    kestrune.moments([0.0, 10.0], shape=400, stages=True, method="step", tau=0.0001)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(3)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="sends SIGINT")
def test_ctrl_c_stops_a_long_call():
    # Uninterrupted, the call takes over a minute: 100000 steps of the 400 x 400 pair moments.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out.strip()) == (3, "KeyboardInterrupt")


# --- against simulations -----------------------------------------------------------------

def sample_moments(rows):
    """Sample means and variances with their standard errors (the variance's from the
    sample's fourth central moment)."""
    n = rows.shape[0]
    mean = rows.mean(axis=0)
    centred = rows - mean
    variance = (centred ** 2).sum(axis=0) / (n - 1)
    fourth = (centred ** 4).mean(axis=0)
    return mean, np.sqrt(variance / n), variance, np.sqrt(np.maximum(fourth - variance ** 2, 0) / n)


@pytest.mark.parametrize(
    "arguments",
    [
        dict(shape=4, n0=3, death_rate=0.2),
        dict(shape=2, n0=[2, 1], death_rate=0.6),
        dict(shape=6, n0=5, start="stable"),
    ],
    ids=repr,
)
def test_long_runs_of_simulate_agree(arguments):
    times = np.array([0.3, 1.2, 2.5])
    rows = kestrune.simulate(times, **arguments, n_samples=60_000, seed=11).astype(float)
    mean, mean_error, variance, variance_error = sample_moments(rows)
    expected_mean, expected_variance = kestrune.moments(times, **arguments)
    assert np.all(np.abs(mean - expected_mean) < 5 * mean_error)
    assert np.all(np.abs(variance - expected_variance) < 5 * variance_error)
    # Per stage at the last time: the covariance of stages a and b from the sample of
    # their products.
    counts = kestrune.simulate(times[-1:], **arguments, stages=True, n_samples=60_000,
                               seed=12)[:, 0, :].astype(float)
    stage_mean, covariance = kestrune.moments(times[-1:], **arguments, stages=True)
    centred = counts - counts.mean(axis=0)
    products = centred[:, :, None] * centred[:, None, :]
    error = products.std(axis=0) / np.sqrt(len(counts))
    assert np.all(np.abs(counts.mean(axis=0) - stage_mean[0]) <
                  5 * counts.std(axis=0) / np.sqrt(len(counts)) + 1e-12)
    assert np.all(np.abs(products.mean(axis=0) - covariance[0]) < 5 * error + 1e-12)


def test_long_runs_of_sample_agree():
    # sample's per-individual rule is the step rule without deaths, from stage 0.
    tau, shape, n0 = 0.2, 3, 2
    rows = kestrune.sample(shape=shape, n0=n0, T=3.0, tau=tau, n_samples=60_000,
                           seed=5).astype(float)
    times = np.arange(rows.shape[1]) * tau
    mean, mean_error, variance, variance_error = sample_moments(rows[:, 1:])
    expected_mean, expected_variance = kestrune.moments(times[1:], shape=shape, n0=n0,
                                                        method="step", tau=tau)
    assert np.all(np.abs(mean - expected_mean) < 5 * mean_error)
    assert np.all(np.abs(variance - expected_variance) < 5 * variance_error)
    # And it is told apart from the exact process's variance.
    _, exact = kestrune.moments(times[-1:], shape=shape, n0=n0)
    assert variance[-1] - exact[0] > 5 * variance_error[-1]


def test_long_runs_of_simulate_step_method_agree():
    arguments = dict(shape=3, n0=4, death_rate=0.3, method="step", tau=0.25)
    times = np.array([0.5, 1.5, 3.0])
    try:
        rows = kestrune.simulate(times, **arguments, n_samples=60_000, seed=13).astype(float)
    except ValueError as refused:
        if "not available yet" in str(refused):
            pytest.skip("simulate(method='step') is not built yet")
        raise
    mean, mean_error, variance, variance_error = sample_moments(rows)
    expected_mean, expected_variance = kestrune.moments(times, **arguments)
    assert np.all(np.abs(mean - expected_mean) < 5 * mean_error)
    assert np.all(np.abs(variance - expected_variance) < 5 * variance_error)
