"""simulate's exact method against the process's own laws, which nobody here wrote: the Yule
process's geometric law, the linear birth-death process's extinction probability, the
matrix exponential of the stage generator for the mean and the linear moment equations for
the covariance, and the stable start's exact exponential mean."""

import numpy as np
import pytest
from scipy import linalg, stats

import kestrune


def generator(shape, cct=1.0, death_rate=0.0):
    """The stage generator A of the mean, dm/dt = A m: each stage is left at rate
    shape / cct, into the next; the last one feeds stage 0 twice over."""
    k = shape / cct
    A = k * (np.eye(shape, k=-1) - np.eye(shape)) - death_rate * np.eye(shape)
    A[0, -1] += 2 * k
    return A


def moments(shape, cct, death_rate, start, t):
    """The exact mean vector and covariance matrix at t from the fixed counts `start`, by
    the linear moment equations: dS/dt = A S + S A^T + sum_j m_j B_j for S = E[Z Z^T], where
    B_j sums rate * v v^T over the events of one individual in stage j (v the change an event
    makes), solved as one linear system by scipy's matrix exponential."""
    s = shape
    k = shape / cct
    A = generator(shape, cct, death_rate)
    B = np.zeros((s, s, s))
    for j in range(s):
        v = np.zeros(s)
        if j + 1 < s:
            v[j + 1], v[j] = 1, -1
        else:
            v[0], v[j] = 2, -1
        B[j] += k * np.outer(v, v)
        B[j][j, j] += death_rate
    # d/dt [vec S, m] = [[A (+) A, B], [0, A]] [vec S, m]
    n = s * s
    system = np.zeros((n + s, n + s))
    system[:n, :n] = np.kron(A, np.eye(s)) + np.kron(np.eye(s), A)
    system[:n, n:] = B.transpose(1, 2, 0).reshape(n, s)
    system[n:, n:] = A
    m0 = np.asarray(start, dtype=float)
    state = linalg.expm(system * t) @ np.concatenate([np.outer(m0, m0).ravel(), m0])
    mean = state[n:]
    return mean, state[:n].reshape(s, s) - np.outer(mean, mean)


def within(seen, expected, standard_error, sigmas=5.0):
    return np.all(np.abs(np.asarray(seen) - expected) <= sigmas * np.asarray(standard_error))


def test_yule_process_is_geometric():
    # Shape 1 from one individual: N(t) is geometric with p = exp(-t / cct).
    t, cct = 1.2, 1.0
    rows = kestrune.simulate([t], cct=cct, n_samples=40_000, seed=3)[:, 0]
    p = np.exp(-t / cct)
    cells = np.arange(1, 13)
    seen = np.array([np.sum(rows == n) for n in cells] + [np.sum(rows > cells[-1])])
    probabilities = np.append(stats.geom.pmf(cells, p), stats.geom.sf(cells[-1], p))
    assert stats.chisquare(seen, probabilities * len(rows)).pvalue > 1e-3


def test_linear_birth_death_extinction():
    b, mu = 1.0, 0.6
    times = np.array([0.5, 2.0, 5.0])
    rows = kestrune.simulate(times, death_rate=mu, n_samples=40_000, seed=8)
    growth = np.exp((b - mu) * times)
    extinct = mu * (growth - 1) / (b * growth - mu)
    seen = (rows == 0).mean(axis=0)
    assert within(seen, extinct, np.sqrt(extinct * (1 - extinct) / len(rows)))
    # Extinction is for ever: a row at 0 stays there.
    assert np.all(rows[rows[:, 0] == 0, 1:] == 0)


@pytest.mark.parametrize(
    "shape, n0, death_rate, times",
    [
        (3, [2, 1, 0], 0.2, [0.7, 2.0]),
        (4, [0, 0, 1, 3], 0.0, [0.3, 1.5]),
        (5, [3, 0, 0, 0, 0], 0.5, [1.0, 2.5]),
    ],
)
def test_mean_and_covariance_follow_the_moment_equations(shape, n0, death_rate, times):
    counts = kestrune.simulate(times, shape=shape, n0=n0, death_rate=death_rate, stages=True,
                               n_samples=30_000, seed=11)
    for j, t in enumerate(times):
        mean, covariance = moments(shape, 1.0, death_rate, n0, t)
        z = counts[:, j, :].astype(float)
        n = len(z)
        assert within(z.mean(axis=0), mean, z.std(axis=0) / np.sqrt(n) + 1e-12)
        centred = z - z.mean(axis=0)
        products = centred[:, :, None] * centred[:, None, :]
        assert within(products.mean(axis=0), covariance,
                      products.std(axis=0) / np.sqrt(n) + 1e-12)


@pytest.mark.parametrize("shape, death_rate", [(1, 0.0), (4, 0.0), (4, 0.3), (16, 0.1)])
def test_totals_agree_with_the_stage_counts(shape, death_rate):
    """Totals draw whole cycles and stage counts draw every stage: two samplers of the same
    process, whose means and variances must agree with the moment equations."""
    times = [0.5, 1.5, 3.0]
    start = [8] + [0] * (shape - 1)
    totals = kestrune.simulate(times, shape=shape, n0=8, death_rate=death_rate,
                               n_samples=20_000, seed=5)
    counts = kestrune.simulate(times, shape=shape, n0=8, death_rate=death_rate, stages=True,
                               n_samples=20_000, seed=6).sum(axis=2)
    ones = np.ones(shape)
    for j, t in enumerate(times):
        mean, covariance = moments(shape, 1.0, death_rate, start, t)
        variance = ones @ covariance @ ones
        for rows in (totals[:, j], counts[:, j]):
            assert within(rows.mean(), mean.sum(), np.sqrt(variance / len(rows)))
            fourth = np.mean((rows - rows.mean()) ** 4)
            assert within(rows.var(), variance, np.sqrt((fourth - variance**2) / len(rows)))


@pytest.mark.parametrize("shape, death_rate", [(1, 0.0), (3, 0.0), (16, 0.0), (5, 0.4)])
def test_stable_start_grows_exactly_exponentially(shape, death_rate):
    times = np.array([0.0, 0.4, 1.0, 2.5])
    n0 = 200
    rows = kestrune.simulate(times, shape=shape, n0=n0, start="stable", death_rate=death_rate,
                             n_samples=10_000, seed=17)
    r = shape * (2 ** (1 / shape) - 1)
    expected = n0 * np.exp((r - death_rate) * times)
    assert np.all(rows[:, 0] == n0)
    assert within(rows.mean(axis=0)[1:], expected[1:], rows.std(axis=0)[1:] / np.sqrt(len(rows)))


def test_stable_start_spreads_by_the_balanced_proportions():
    shape, n0 = 6, 1000
    counts = kestrune.simulate([0.0], shape=shape, n0=n0, start="stable", stages=True,
                               n_samples=5000, seed=2)[:, 0, :]
    p = 2.0 ** (-np.arange(shape) / shape)
    p /= p.sum()
    assert np.all(counts.sum(axis=1) == n0)
    # One multinomial draw: its means and its covariance n0 (diag p - p p^T).
    assert within(counts.mean(axis=0), n0 * p, np.sqrt(n0 * p * (1 - p) / len(counts)))
    covariance = np.cov(counts.T)
    expected = n0 * (np.diag(p) - np.outer(p, p))
    assert within(covariance, expected, 6 * np.sqrt(n0**2 * np.outer(p, p) / len(counts)))


@pytest.mark.parametrize(
    "n0, death_rate",
    [
        (10**5, 0.0),                              # one in nine has an event by t = 0.03
        ([10**4, 10**4, 2 * 10**4, 10**4], 0.7),   # every stage, the last one dividing
    ],
)
def test_large_starts_thinned_in_bulk_keep_the_exact_mean(n0, death_rate):
    shape = 4
    times = [0.01, 0.03]
    counts = kestrune.simulate(times, shape=shape, n0=n0, death_rate=death_rate, stages=True,
                               n_samples=400, seed=23)
    start = n0 if isinstance(n0, list) else [n0, 0, 0, 0]
    for j, t in enumerate(times):
        mean, covariance = moments(shape, 1.0, death_rate, start, t)
        assert within(counts[:, j, :].mean(axis=0), mean,
                      np.sqrt(np.diag(covariance) / len(counts)) + 1e-9)


def test_a_start_past_2_to_the_32_costs_only_its_events():
    n0 = 2**32 + 5
    # About n0 * (2e-4)**2 / 2 = 86000 divisions by t = 1e-4, among 4e9 individuals.
    rows = kestrune.simulate([0.0, 1e-4], shape=2, n0=n0, n_samples=3, seed=1)
    assert np.all(rows[:, 0] == n0)
    mean, covariance = moments(2, 1.0, 0.0, [n0, 0], 1e-4)
    assert within(rows[:, 1].mean(), mean.sum(), np.sqrt(covariance.sum() / 3))
