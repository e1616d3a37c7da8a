"""simulate's step method: the per-individual step rule of sample drawn a stage at a time.
Against sample's own per-individual rule, the step rule's exact laws (its mean is the
continuous process's at every grid time; for one stage its variance is e^λ times the
continuous one), and large populations."""

import numpy as np
import pytest
from scipy import linalg, stats

import kestrune


def exact_mean(shape, cct, death_rate, start, t):
    k = shape / cct
    A = k * (np.eye(shape, k=-1) - np.eye(shape)) - death_rate * np.eye(shape)
    A[0, -1] += 2 * k
    return linalg.expm(A * t) @ np.asarray(start, dtype=float)


def two_sample_chi_square(a, b):
    """p-value that two samples of counts share one distribution: cells of at least 5 of
    either expected on the pooled sample."""
    pooled = np.concatenate([a, b])
    edges = np.unique(np.quantile(pooled, np.linspace(0, 1, 21)))
    edges[-1] += 1
    table = np.array([np.histogram(a, edges)[0], np.histogram(b, edges)[0]])
    table = table[:, table.sum(axis=0) > 0]
    return stats.chi2_contingency(table)[1]


@pytest.mark.parametrize("shape, tau", [(1, 0.3), (3, 0.1), (6, 0.25)])
def test_step_method_has_the_law_of_the_per_individual_rule(shape, tau):
    T = 2.0
    columns = int(np.ceil(T / tau))
    times = tau * np.arange(columns)
    n0, rows = 4, 20_000
    step = kestrune.simulate(times, shape=shape, n0=n0, method="step", tau=tau, n_samples=rows,
                             seed=1)
    rule = kestrune.sample(shape=shape, n0=n0, T=T, tau=tau, n_samples=rows, seed=2)
    assert step.shape == rule.shape
    for j in (columns // 3, 2 * columns // 3, columns - 1):
        assert two_sample_chi_square(step[:, j], rule[:, j]) > 1e-3
    # The joint law too: the change over the second half of the run against its start.
    later = lambda x: x[:, -1] - x[:, columns // 2]
    assert two_sample_chi_square(later(step), later(rule)) > 1e-3


@pytest.mark.parametrize("shape, tau, death_rate, start",
                         [(4, 0.2, 0.0, [50, 0, 0, 0]), (4, 0.05, 0.4, [10, 20, 0, 5]),
                          (16, 0.5, 0.1, [30] + [0] * 15)])
def test_the_mean_at_every_step_is_the_continuous_mean(shape, tau, death_rate, start):
    times = tau * np.arange(0, 21, 4)
    counts = kestrune.simulate(times, shape=shape, n0=start, death_rate=death_rate,
                               method="step", tau=tau, stages=True, n_samples=6000, seed=3)
    for j, t in enumerate(times):
        mean = exact_mean(shape, 1.0, death_rate, start, t)
        z = counts[:, j, :]
        assert np.all(np.abs(z.mean(axis=0) - mean) <= 5 * z.std(axis=0) / np.sqrt(len(z)) + 1e-12)


@pytest.mark.parametrize("tau", [0.1, 0.5])
def test_one_stage_variance_is_e_to_the_lambda_times_the_continuous_one(tau):
    times = tau * np.array([4, 8])
    rows = kestrune.simulate(times, method="step", tau=tau, n_samples=100_000, seed=4)
    for j, t in enumerate(times):
        expected = np.exp(tau) * np.exp(t) * np.expm1(t)
        x = rows[:, j].astype(float)
        fourth = np.mean((x - x.mean()) ** 4)
        assert abs(x.var() - expected) < 5 * np.sqrt((fourth - x.var() ** 2) / len(x))


def test_large_populations_keep_the_exact_mean():
    shape, tau = 20, 0.1
    times = tau * np.array([0, 10, 40])
    for n0 in (10**8, 10**10):
        rows = kestrune.simulate(times, shape=shape, n0=n0, method="step", tau=tau,
                                 n_samples=40, seed=5)
        mean = np.array([exact_mean(shape, 1.0, 0.0, [n0] + [0] * 19, t).sum() for t in times])
        # Relative spread of order 1/sqrt(n0): the rows agree with the mean to 1e-4 or better.
        assert np.all(np.abs(rows.mean(axis=0) / mean - 1) < 1e-4)
        assert rows[:, -1].std() > 0  # still random, unlike the batch rule


def test_stable_start_and_deaths_in_steps():
    shape, tau, mu = 5, 0.2, 0.3
    times = tau * np.arange(0, 16, 5)
    rows = kestrune.simulate(times, shape=shape, n0=300, start="stable", death_rate=mu,
                             method="step", tau=tau, n_samples=8000, seed=6)
    r = shape * (2 ** (1 / shape) - 1)
    expected = 300 * np.exp((r - mu) * times)
    assert np.all(np.abs(rows.mean(axis=0) - expected) <= 5 * rows.std(axis=0) / np.sqrt(len(rows)) + 1e-12)


def test_rows_do_not_depend_on_the_number_of_threads():
    arguments = dict(times=0.25 * np.arange(9), shape=3, n0=[5, 2, 1], death_rate=0.2,
                     method="step", tau=0.25, n_samples=30, seed=9)
    single = kestrune.simulate(**arguments)
    for n_threads in (2, 5):
        assert np.array_equal(kestrune.simulate(**arguments, n_threads=n_threads), single)
    assert np.array_equal(kestrune.simulate(**{**arguments, "n_samples": 7}), single[:7])


@pytest.mark.parametrize(
    "times, message",
    [([0.0, 0.25, 0.3], "with method='step' every time must lie on the grid of tau = 0.25 "
                        "(got times[2] = 0.3, 1.2 steps)"),
     ([0.1], "with method='step' every time must lie on the grid of tau = 0.25 (got times[0] = 0.1")],
)
def test_times_off_the_grid_are_refused(times, message):
    with pytest.raises(ValueError) as caught:
        kestrune.simulate(times, method="step", tau=0.25)
    assert str(caught.value).startswith(message)


def test_times_within_a_relative_1e_9_of_the_grid_are_on_it():
    times = np.array([0.0, 0.1, 0.2, 0.3]) * (1 + 1e-12)
    rows = kestrune.simulate(times, n0=3, method="step", tau=0.1, n_samples=4)
    assert np.array_equal(rows, kestrune.simulate([0.0, 0.1, 0.2, 0.3], n0=3, method="step",
                                                  tau=0.1, n_samples=4))


def test_a_population_past_2_to_the_63_raises_overflow_error():
    with pytest.raises(OverflowError, match=r"^row 0 would hold more than 9223372036854775807 "
                                            r"individuals .* at times\[1\] = 1.0"):
        kestrune.simulate([0.0, 1.0], n0=2**62, method="step", tau=0.5, n_samples=2)
