"""Binomial and multinomial variates against SciPy's distributions, mpmath's log-gamma and
exact rational arithmetic, which nobody here wrote.

Every statistical test has a fixed seed, and its cells expected counts of 5 or more, so it
never flakes; each draws enough that a wrong constant in a hat or a squeeze, or a count
formed in doubles, fails it by far.
"""
from fractions import Fraction
import math

import mpmath
import numpy as np
import pytest
from scipy import stats

kt = pytest.importorskip("_kestrune_testing")

DRAWS = 200_000
LARGEST = 2**63 - 1
SWITCH = kt.binomial_rejection_from()  # the mean at which the waiting-time method gives way


def cells(expected, observed):
    """Merges neighbouring cells until each expects 5 or more."""
    merged_e, merged_o = [], []
    e_run = o_run = 0.0
    for e, o in zip(expected, observed):
        e_run += e
        o_run += o
        if e_run >= 5:
            merged_e.append(e_run)
            merged_o.append(o_run)
            e_run = o_run = 0.0
    if e_run > 0:
        merged_e[-1] += e_run
        merged_o[-1] += o_run
    return np.array(merged_e), np.array(merged_o)


def chi_square_pvalue(draws, cdf, lo, hi):
    """Pearson's test of integer draws against a distribution function: one cell per count
    in [lo, hi] when there are few, else 400 cells of about equal width, and both tails.
    cdf(k) is P(X <= k) for a Python integer k."""
    if hi - lo < 400:
        edges = list(range(lo, hi + 2))
    else:
        edges = sorted({lo + (hi + 1 - lo) * i // 400 for i in range(401)})
    below = [cdf(e - 1) for e in edges]
    probabilities = np.diff([0.0] + below + [1.0])
    places = np.searchsorted(np.array(edges, dtype=np.uint64), draws, side="right")
    observed = np.bincount(places, minlength=len(edges) + 1)
    expected, observed = cells(probabilities * len(draws), observed)
    return stats.chisquare(observed, expected * observed.sum() / expected.sum()).pvalue


def oracle(n, p):
    """(cdf, lo, hi) of Bin(n, p): SciPy's binomial where it is exact; Poisson(np) for
    p <= 1e-9, which differs from it by at most p in total variation; and for a standard
    deviation above 1e6, the normal distribution with continuity correction, whose error is
    of the order of 1/sd."""
    mean = n * Fraction(p)
    sd = math.sqrt(n * p * (1 - p))
    if p <= 1e-9 or p >= 1 - 1e-9:
        side = float(mean) if p <= 0.5 else n * (1 - p)
        dist = stats.poisson(side)
        lo, hi = int(dist.ppf(1e-7)), int(dist.ppf(1 - 1e-7))
        if p <= 0.5:
            return (lambda k: float(dist.cdf(k))), lo, hi
        return (lambda k: float(dist.sf(n - k - 1))), n - hi, n - lo
    if sd > 1e6:
        center = round(mean)
        def cdf(k):
            return float(stats.norm.cdf(float(k - center) + 0.5 - float(mean - center), scale=sd))
        return cdf, center - int(6 * sd), center + int(6 * sd)
    dist = stats.binom(n, p)
    return (lambda k: float(dist.cdf(k))), int(dist.ppf(1e-7)), int(dist.ppf(1 - 1e-7))


# (n, p, what the case covers); the switch between the methods is at a mean of SWITCH.
BINOMIAL_CASES = [
    (1, 0.3, "waiting time, one trial"),
    (7, 0.05, "waiting time, mean 0.35"),
    (100, 0.02, "waiting time, mean 2"),
    (26, 0.4, "waiting time just below the switch"),
    (2**40, 10.4 / 2**40, "waiting time just below the switch, n = 2^40"),
    (21, 0.5, "rejection at the switch itself"),
    (27, 0.4, "rejection just above the switch"),
    (2**40, 10.6 / 2**40, "rejection just above the switch, n = 2^40"),
    (60, 0.25, "rejection with candidates tested by products"),
    (1000, 0.3, "rejection"),
    (5_000_000, 0.135, "rejection, the chain's first split"),
    (40, 0.7, "p above 1/2: rejection on q"),
    (5000, 0.9995, "p above 1/2: waiting time on q"),
    (10**5, 0.9, "p above 1/2: rejection on q, large"),
    (LARGEST, 1e-19, "tiny p, n = 2^63 - 1"),
    (2**62, 2e-18, "tiny p, n = 2^62, mean near the switch"),
    (LARGEST, 1e-12, "tiny p, n = 2^63 - 1, rejection"),
    (LARGEST, 0.3, "n = 2^63 - 1"),
    (2**62, 0.5, "n = 2^62, p = 1/2"),
    (LARGEST, 1 - 2**-40, "n = 2^63 - 1, p near 1"),
]


@pytest.mark.parametrize("n, p, case", BINOMIAL_CASES, ids=[c[2] for c in BINOMIAL_CASES])
def test_binomial_has_its_distribution(n, p, case):
    draws = kt.binomials(kt.Sfc64.of_trajectory(len(case), n % 1000), n, p, DRAWS)
    assert draws.max() <= n
    cdf, lo, hi = oracle(n, p)
    assert chi_square_pvalue(draws, cdf, lo, hi) > 1e-3


@pytest.mark.parametrize("method, n, s", [
    ("waiting", 21, 0.5), ("btrs", 21, 0.5),          # both at the switch
    ("waiting", 2**50, 12.0 / 2**50), ("btrs", 2**50, 12.0 / 2**50),
    ("btrs", 10**9, 0.4),
])
def test_each_method_has_the_distribution(method, n, s):
    """Each method on either side of the switch, so that the switch's place is free to move."""
    draws = kt.binomials_by(kt.Sfc64(11, 12, 13), method, n, s, DRAWS)
    cdf, lo, hi = oracle(n, s)
    assert chi_square_pvalue(draws, cdf, lo, hi) > 1e-3


@pytest.mark.parametrize("n, p", [(LARGEST, 0.3), (2**62 + 12345, 0.5), (LARGEST, 1e-3)])
def test_huge_counts_are_exact_integers_with_the_right_moments(n, p):
    """Counts near 1e18 are beyond a double's integers: their low bits must be as uniform as
    any others', and the mean and variance within a few standard errors."""
    draws = kt.binomials(kt.Sfc64(1, 2, 3), n, p, DRAWS)
    low = (draws & np.uint64(1023)).astype(np.int64)
    assert stats.chisquare(np.bincount(low, minlength=1024)).pvalue > 1e-3
    mean = n * Fraction(p)
    center = round(mean)
    offsets = (draws.astype(np.int64) - center).astype(float) - float(mean - center)
    variance = n * p * (1 - p)
    assert abs(offsets.mean()) < 5 * math.sqrt(variance / DRAWS)
    assert abs(offsets.var() / variance - 1) < 5 * math.sqrt(2 / DRAWS)


@pytest.mark.parametrize("n", [0, 1, 1000, LARGEST])
def test_certain_outcomes(n):
    source = kt.Sfc64(4, 5, 6)
    assert np.all(kt.binomials(source, n, 0.0, 100) == 0)
    assert np.all(kt.binomials(source, n, 1.0, 100) == n)
    assert np.all(kt.binomials_pq(source, n, 1.0, 0.0, 100) == n)
    assert np.all(kt.binomials_pq(source, n, 0.0, 1.0, 100) == 0)
    # p = 0 and p = 1 leave the stream as it was.
    assert np.array_equal(source.words(4), kt.Sfc64(4, 5, 6).words(4))


def test_no_trials_draw_nothing():
    assert np.all(kt.binomials(kt.Sfc64(4, 5, 6), 0, 0.5, 100) == 0)


@pytest.mark.parametrize("n, q", [(10**18, 3e-18), (2**40, 7.5 / 2**40), (10**12, 2e-9)])
def test_a_complement_given_apart_keeps_its_precision(n, q):
    """p = 1 - q rounds to 1 or loses q's digits; given q itself, n less the count is
    Bin(n, q)."""
    draws = kt.binomials_pq(kt.Sfc64(7, 8, 9), n, 1.0 - q, q, DRAWS)
    cdf, lo, hi = oracle(n, q)
    assert chi_square_pvalue(np.uint64(n) - draws, cdf, lo, hi) > 1e-3


@pytest.mark.parametrize("n, p, q", [(5, 0.3, 0.7), (500, 0.02, 0.98), (10**6, 0.6, 0.4),
                                     (LARGEST, 1e-19, 1.0), (10**18, 1.0, 3e-18), (25, 0.5, 0.5)])
def test_prepared_odds_give_the_same_counts(n, p, q):
    prepared = kt.binomials_pq(kt.Sfc64(1, 1, 1), n, p, q, 2000, prepared=True)
    assert np.array_equal(prepared, kt.binomials_pq(kt.Sfc64(1, 1, 1), n, p, q, 2000))


@pytest.mark.parametrize("n, p", [
    (20, 0.5), (27, 0.4), (10**6, 0.135), (2**53 + 1, 0.1), (LARGEST, 0.3), (LARGEST, 0.5),
    (LARGEST - 1000, 0.3), (10**18 + 7, 0.37), (2**62 + 3, 0.1),
    (LARGEST, 2**-60), (LARGEST, 1e-18), (2**62, 1 / 3), (12345, 5e-324), (10**9, 0.25 + 2**-54),
])
def test_mode_is_exact(n, p):
    m, offset = kt.binomial_mode(n, p)
    exact = (n + 1) * Fraction(p)
    assert m == math.floor(exact)
    assert offset == pytest.approx(float(n * Fraction(p) - m), abs=3e-16)


def exact_log_ratio(n, p, m, k):
    """ln f(k) / f(m) of Bin(n, p) in 60-digit arithmetic."""
    with mpmath.workdps(60):
        p = mpmath.mpf(p)
        return (mpmath.loggamma(m + 1) - mpmath.loggamma(k + 1) + mpmath.loggamma(n - m + 1)
                - mpmath.loggamma(n - k + 1) + (k - m) * (mpmath.log(p) - mpmath.log1p(-p)))


@pytest.mark.parametrize("n, p", [(30, 0.5), (1000, 0.3), (10**6, 1e-4), (2**40, 0.25),
                                  (2**62, 0.5), (LARGEST, 0.3), (LARGEST, 2e-18)])
def test_log_ratio_to_the_mode_keeps_its_precision(n, p):
    """Near 4e19 a difference of two lgamma values is off by 1e5; the ratio must be right to
    a few units in the last place of its own size, at every distance from the mode."""
    m, _ = kt.binomial_mode(n, p)
    sd = math.sqrt(n * p * (1 - p))
    offsets = {1, 2, 15, 16, 17, round(sd), round(3 * sd), round(8 * sd)}
    ds = sorted({d for o in offsets for d in (o, -o) if 0 <= m + d <= n} | {-m, n - m, 0})
    for d in ds:
        exact = exact_log_ratio(n, p, m, m + d)
        if exact < -700:
            continue  # far beyond anything a height under the hat can be compared with
        ours = kt.binomial_log_ratio(n, p, d)
        assert abs(ours - float(exact)) <= 1e-13 * max(1.0, abs(float(exact))), (d, ours, exact)


HAT_U = np.concatenate([np.linspace(-0.5, 0.5, 200_001)[1:-1],
                        0.5 - np.logspace(-9, -1.2, 3000), -0.5 + np.logspace(-9, -1.2, 3000)])


@pytest.mark.parametrize("n, s", [(21, 0.5), (22, 0.48), (27, 0.4), (50, 0.21),
                                  (2**40, 10.5 / 2**40), (100, 0.5), (1000, 0.3),
                                  (10**6, 0.135), (10**9, 0.4), (2**62, 0.3)])
def test_btrs_hat_covers_the_distribution_and_its_squeeze_lies_under_it(n, s):
    """Rejection is exact only if the hat's height is at least f(k)/f(m) at every u, and
    the squeeze, which accepts untested, lies under f(k)/f(m): a wrong constant in either
    biases the draws by less than a chi-square of any practical size sees."""
    u = HAT_U if n <= 10**9 else HAT_U[::10]
    m, _ = kt.binomial_mode(n, s)
    d, log_hat, log_squeeze = kt.btrs_hat(n, s, list(u))
    inside = (m + d >= 0) & (m + d <= n)
    d, log_hat, log_squeeze = d[inside], log_hat[inside], log_squeeze[inside]
    if n <= 10**9:
        dist = stats.binom(n, s)
        log_f = dist.logpmf(m + d) - dist.logpmf(m)
    else:  # beyond SciPy's reach; the ratio is held to mpmath above
        ratios = {o: kt.binomial_log_ratio(n, s, int(o)) for o in np.unique(d)}
        log_f = np.array([ratios[o] for o in d])
    assert np.all(log_f <= log_hat)
    assert np.all(log_squeeze <= log_f)


@pytest.mark.parametrize("n, s", [(100, 0.5), (400, 0.3), (10**4, 0.2), (10**6, 0.135),
                                  (2**62, 0.3)])
def test_squeeze_bounds_the_log_ratio_wherever_it_is_used(n, s):
    m, _ = kt.binomial_mode(n, s)
    npq = n * s * (1 - s)
    kms = {16, 17, 18, 20, 25, 30} | {int(km) for km in np.linspace(16, npq / 2 - 1.01, 50)}
    for km in sorted(kms):
        bounds = kt.binomial_squeeze(km, npq)
        if bounds is None:
            continue
        for d in (km, -km):
            if 0 <= m + d <= n:
                ratio = kt.binomial_log_ratio(n, s, d)
                slack = 1e-12 * max(1.0, abs(ratio))
                assert bounds[0] - slack <= ratio <= bounds[1] + slack, (d, bounds, ratio)


def poisson_weights(lam, size):
    return list(stats.poisson.pmf(np.arange(size), lam))


def test_multinomial_marginals_and_covariances():
    n, weights = 1000, poisson_weights(2.0, 14)
    probabilities = np.array(weights) / sum(weights)
    counts, _ = kt.multinomials(kt.Sfc64(21, 22, 23), n, weights, 100_000)
    assert np.all(counts.sum(axis=1) == n)
    for j, p in enumerate(probabilities):
        dist = stats.binom(n, p)
        cdf = lambda k: float(dist.cdf(k))  # noqa: E731
        assert chi_square_pvalue(counts[:, j], cdf, 0, int(dist.ppf(1 - 1e-9))) > 1e-3, j
    # Covariances of the categories that expect 5 or more, whose counts are near normal:
    # the standard error of a sample covariance of normal variables holds for them.
    common = n * probabilities >= 5
    x = counts[:, common].astype(float)
    covariance = np.cov(x, rowvar=False)
    p = probabilities[common]
    expected = n * (np.diag(p) - np.outer(p, p))
    variances = np.diag(expected)
    error = np.sqrt((np.outer(variances, variances) + expected**2) / len(x))
    assert np.all(np.abs(covariance - expected) < 5 * error + 1e-12)


def test_multinomial_joint_distribution_for_a_small_count():
    n, weights = 5, [10.0, 6.0, 3.0, 1.0]
    counts, _ = kt.multinomials(kt.Sfc64(31, 32, 33), n, weights, DRAWS)
    weights = [w / 20.0 for w in weights]
    outcomes, observed = np.unique(counts, axis=0, return_counts=True)
    seen = {tuple(o): c for o, c in zip(outcomes.tolist(), observed)}
    every = [(a, b, c, n - a - b - c) for a in range(n + 1) for b in range(n + 1 - a)
             for c in range(n + 1 - a - b)]
    assert set(seen) <= set(every)
    expected = np.array([stats.multinomial.pmf(o, n, weights) for o in every]) * DRAWS
    order = np.argsort(expected)
    merged_e, merged_o = cells(expected[order], np.array([seen.get(every[i], 0) for i in order]))
    assert stats.chisquare(merged_o, merged_e * merged_o.sum() / merged_e.sum()).pvalue > 1e-3


def test_multinomial_stops_where_nothing_is_left():
    """Counts past the returned end are not written (the binding fills them with 2^64 - 1),
    and the end is one past the last category that received anyone."""
    weights = [0.2, 0.0, 0.3, 0.4, 0.0, 0.1, 0.0, 0.0]
    for n in (0, 1, 2, 5, 40):
        counts, ends = kt.multinomials(kt.Sfc64(n, 2, 3), n, weights, 2000, unwritten=2**64 - 1)
        for row, end in zip(counts, ends):
            assert np.all(row[end:] == 2**64 - 1)
            assert row[:end].sum() == n
            assert end == 0 if n == 0 else row[end - 1] > 0
            assert all(row[j] == 0 for j in (1, 4) if j < end)
        if n == 2:
            assert set(ends) == {1, 3, 4, 6}


def test_multinomial_category_near_certain_keeps_its_complement():
    """The first category takes everyone but about 10 of 1e18: its odds 1 / (1 + 1e-17)
    round to 1, and only the tail sum's own T_1 / T_0 leaves the second its share."""
    n, weights = 10**18, [1.0, 1e-17]
    counts, _ = kt.multinomials(kt.Sfc64(5, 5, 5), n, weights, DRAWS)
    assert np.all(counts.sum(axis=1) == n)
    dist = stats.poisson(n * 1e-17 / (1 + 1e-17))
    assert chi_square_pvalue(counts[:, 1], lambda k: float(dist.cdf(k)), 0, 40) > 1e-3


def test_multinomial_of_a_huge_population_over_stages():
    """The exact simulator's start: 2^62 individuals over stages with weights 2^(-j/shape).
    The counts are exact integers that add up to n, with the right means and variances."""
    n, shape = 2**62, 6
    weights = [2.0 ** (-j / shape) for j in range(shape)]
    probabilities = np.array(weights) / sum(weights)
    counts, ends = kt.multinomials(kt.Sfc64(8, 8, 8), n, weights, 20_000)
    assert all(sum(int(c) for c in row) == n for row in counts)
    assert np.all(ends == shape)
    for j, p in enumerate(probabilities):
        center = round(n * p)
        offsets = (counts[:, j].astype(np.int64) - center).astype(float)
        variance = n * p * (1 - p)
        assert abs(offsets.mean()) < 5 * math.sqrt(variance / len(offsets))
        assert abs(offsets.var() / variance - 1) < 5 * math.sqrt(2 / len(offsets))


@pytest.mark.parametrize("weights", [[], [0.0, 0.0], [1.0, -0.5], [1.0, math.nan],
                                     [math.inf, 1.0], [1e308, 1e308]])
def test_multinomial_refuses_weights_it_cannot_split(weights):
    with pytest.raises(ValueError):
        kt.multinomials(kt.Sfc64(1, 2, 3), 10, weights, 1)


@pytest.mark.parametrize("n, lam", [(1000, 2.0), (5_000_000, 2.0), (50, 0.01), (10**9, 20.0)])
def test_multinomial_split_of_jump_counts_in_total(n, lam):
    """The sum of independent Multinomial(n, p) draws is Multinomial(draws n, p): over 10^4
    splits of the step method, the category totals hold the whole chain to p with a
    relative precision near 1 / sqrt(10^4 n p_j), and to NumPy's Generator.multinomial."""
    weights = poisson_weights(lam, int(lam + 12 * math.sqrt(lam) + 12))
    p = np.array(weights) / sum(weights)
    draws = 10_000
    ours, _ = kt.multinomials(kt.Sfc64(3, 1, 4), n, weights, draws)
    totals = ours.sum(axis=0)
    assert totals.sum() == n * draws
    expected, observed = cells(p * n * draws, totals)
    assert stats.chisquare(observed, expected * observed.sum() / expected.sum()).pvalue > 1e-3
    theirs = np.random.Generator(np.random.SFC64(15)).multinomial(n, p, draws).sum(axis=0)
    keep = (totals >= 5) & (theirs >= 5)
    assert stats.chi2_contingency(np.array([totals[keep], theirs[keep]])).pvalue > 1e-3
