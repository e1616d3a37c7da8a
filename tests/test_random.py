"""Tests of the random variates: polar normals and Poisson draws, their parameters, the
words they consume, and their distributions.

The draws are checked bit for bit against the pure-Python model in ``reference.py`` and,
statistically, against SciPy's distributions; the uniform source itself, and every
instruction set's kernels, in ``test_random_streams.py``.
"""

import math

import numpy as np
import pytest
from scipy import stats

import _kestrune_testing as kt
import reference as ref

U32 = 2**32
BELOW_TWELVE = math.nextafter(12.0, 0.0)
P_MIN = 1e-6  # p-value below which a distribution test fails


def assert_words_consumed(source, seed, n_words):
    """`source`, seeded with `seed`, has handed out exactly `n_words` words so far."""
    np.testing.assert_array_equal(source.words(4), ref.mt19937_words(seed, n_words + 4)[n_words:])


def first_mismatch(got, expected):
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"first mismatch at draw {i}: got {a!r}, expected {b!r}"
    return f"lengths {len(got)} vs {len(expected)}"


# --------------------------------------------------------------------------------------
# StandardNormal
# --------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))  # seeds 1-6 reject the first pair, 1 twice
def test_normal_returns_second_uniform_value_then_cached_one(seed):
    twin = kt.UniformSource(seed)
    trials = 0
    while True:
        trials += 1
        u1, u2 = twin.next_double(), twin.next_double()
        x, y = (u1 + u1) - 1.0, (u2 + u2) - 1.0
        r2 = (x * x) + (y * y)
        if 0.0 < r2 <= 1.0:
            break
    f = math.sqrt((ref.log(r2) * -2.0) / r2)

    once, twice = kt.UniformSource(seed), kt.UniformSource(seed)
    assert kt.StandardNormal().draw(once) == f * y
    normal = kt.StandardNormal()
    assert normal.draw(twice) == f * y
    assert normal.draw(twice) == x * f
    # The cached value costs no uniforms.
    assert_words_consumed(once, seed, 4 * trials)
    assert_words_consumed(twice, seed, 4 * trials)


@pytest.mark.parametrize(
    "u1, u2, expected",
    [
        (0.5, 0.5, None),  # r2 = 0 is rejected
        (0.0, 0.0, None),  # r2 = 2 is rejected
        (0.5, 0.0, (0.0, 0.0)),  # r2 = 1 exactly is accepted and gives two zeros
        (0.75, 0.75, (math.sqrt(4.0 * math.log(2.0)) * 0.5,) * 2),
    ],
)
def test_polar_trial(u1, u2, expected):
    assert ref.polar_pair(u1, u2) == expected


@pytest.mark.parametrize("seed", [0, 99, U32 - 1])
def test_normal_draws_match_reference(seed):
    src = kt.UniformSource(seed)
    normal = kt.StandardNormal()
    got = [normal.draw(src)] + normal.draws(src, 1999).tolist()
    r_src, r_normal = ref.UniformSource(seed), ref.StandardNormal()
    expected = [r_normal.draw(r_src) for _ in range(2000)]
    assert got == expected, first_mismatch(got, expected)
    assert_words_consumed(src, seed, r_src.position)


def test_normal_distribution():
    draws = kt.StandardNormal().draws(kt.UniformSource(2024), 200_000)
    assert stats.kstest(draws, "norm").pvalue > P_MIN


# --------------------------------------------------------------------------------------
# PoissonSampler: parameters
# --------------------------------------------------------------------------------------

REJECTION_FIELDS = ("mean", "mean_term", "log_fact_m", "sqrt_m", "tail_start",
                    "right_scale", "inv_cx", "right_area", "tail_area")


@pytest.mark.parametrize("mean, delta, d, cx", [(12.0, 12.19, 12, 36), (20.0, 16.37, 16, 56)])
def test_rejection_parameters_at_known_means(mean, delta, d, cx):
    p = kt.PoissonSampler(mean)
    m = math.floor(mean)
    assert p.mean == mean
    assert p.mean_term == ref.log(mean)
    assert p.log_fact_m == ref.lgamma(m + 1.0)
    assert p.sqrt_m == math.sqrt(m)
    assert p.tail_start == d
    assert p.right_scale == math.sqrt(0.5 * cx)
    assert p.inv_cx == 1.0 / cx
    assert ref.PoissonSampler(mean).delta == pytest.approx(delta, abs=0.005)


@pytest.mark.parametrize("mean", [12.0, 12.5, 20.0, 150.0, 1e6, 4294900000.0])
def test_rejection_parameters_match_reference(mean):
    p, r = kt.PoissonSampler(mean), ref.PoissonSampler(mean)
    assert {f: getattr(p, f) for f in REJECTION_FIELDS} == {f: getattr(r, f) for f in REJECTION_FIELDS}


@pytest.mark.parametrize("mean", [0.0, 0.1, 3.0, 11.9, BELOW_TWELVE, -1.0])
def test_product_parameters(mean):
    p = kt.PoissonSampler(mean)
    assert (p.mean, p.mean_term) == (mean, ref.exp(-mean))


def test_twelve_is_the_first_mean_of_the_rejection_method():
    assert kt.PoissonSampler(12.0).mean_term == ref.log(12.0)  # ln of the mean: rejection
    assert kt.PoissonSampler(BELOW_TWELVE).mean_term == ref.exp(-BELOW_TWELVE)  # product
    assert math.isnan(kt.PoissonSampler(math.nan).mean_term)


# --------------------------------------------------------------------------------------
# PoissonSampler: draws
# --------------------------------------------------------------------------------------


@pytest.mark.parametrize("mean", [0.1, 3.0, BELOW_TWELVE])
def test_product_method_uses_k_plus_one_doubles(mean):
    src, p = kt.UniformSource(11), kt.PoissonSampler(mean)
    draws = [p.draw(src) for _ in range(300)]
    assert_words_consumed(src, 11, 2 * sum(k + 1 for k in draws))


@pytest.mark.parametrize(
    "mean, doubles_per_draw",
    [(0.0, 1), (-1.0, 1), (-math.inf, 1), (math.nan, 1),
     (math.inf, 3)],  # +inf: U1, U2, then the tail region's U3, and a NaN candidate
)
def test_degenerate_means_draw_zero(mean, doubles_per_draw):
    src, p = kt.UniformSource(7), kt.PoissonSampler(mean)
    assert [p.draw(src) for _ in range(20)] == [0] * 20
    assert_words_consumed(src, 7, 20 * 2 * doubles_per_draw)
    assert not p.draws(src, 100).any()


REJECTION_MEANS = [12.0, 12.5, 20.0, 150.0, 1e6, 4294900000.0]


# "generic": the rejection method as the generic build compiles it, besides the best one.
@pytest.mark.parametrize(
    "mean, isa",
    [(mean, "best") for mean in [0.1, 3.0, 11.9, BELOW_TWELVE] + REJECTION_MEANS]
    + [(mean, "generic") for mean in REJECTION_MEANS])
@pytest.mark.parametrize("seed", [0, U32 - 1])
def test_draws_match_reference(mean, isa, seed):
    # draw then draws: the normal's cache must carry across both entry points.
    n = 3000
    src, p = kt.UniformSource(seed), kt.PoissonSampler(mean, isa)
    got = [p.draw(src)] + p.draws(src, n - 1).tolist()
    r_src, r = ref.UniformSource(seed), ref.PoissonSampler(mean)
    expected = [r.draw(r_src) for _ in range(n)]
    assert got == expected, first_mismatch(got, expected)
    assert_words_consumed(src, seed, r_src.position)


def poisson_cells(mean, draws, min_expected=5.0):
    """Observed and expected counts, adjacent values merged until each cell expects
    at least `min_expected`; the last cell also takes the upper tail."""
    n = len(draws)
    top = int(draws.max()) + 1
    observed = np.bincount(draws, minlength=top).astype(float)
    expected = n * stats.poisson.pmf(np.arange(top), mean)
    expected[-1] += n * stats.poisson.sf(top - 1, mean)
    cells_o, cells_e, o, e = [], [], 0.0, 0.0
    for oi, ei in zip(observed, expected):
        o, e = o + oi, e + ei
        if e >= min_expected:
            cells_o.append(o)
            cells_e.append(e)
            o, e = 0.0, 0.0
    cells_o[-1] += o
    cells_e[-1] += e
    return np.array(cells_o), np.array(cells_e)


@pytest.mark.parametrize("mean", [0.1, 3.0, 11.9, 12.0, 20.0, 150.0])
def test_draws_follow_the_poisson_distribution(mean):
    n = 200_000
    draws = kt.PoissonSampler(mean).draws(kt.UniformSource(31337), n).astype(np.int64)
    observed, expected = poisson_cells(mean, draws)
    chi2 = ((observed - expected) ** 2 / expected).sum()
    assert stats.chi2.sf(chi2, len(observed) - 1) > P_MIN
    # Poisson: variance μ; the sample variance has variance ≈ (μ + 2μ²) / n.
    assert abs(draws.mean() - mean) < 6.0 * math.sqrt(mean / n)
    assert abs(draws.var(ddof=1) - mean) < 6.0 * math.sqrt((mean + 2.0 * mean**2) / n)
