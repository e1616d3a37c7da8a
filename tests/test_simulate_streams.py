"""The streams and continuous variates of simulate, against NumPy's Philox, SFC64 and
Generator, which nobody here wrote."""

import numpy as np
import pytest
from scipy import stats

import _kestrune_testing as kt

MASK = 2**64 - 1


def numpy_sfc64(a, b, c):
    """NumPy's SFC64 seeded as ours is: the state (a, b, c, 1), 12 outputs discarded."""
    bits = np.random.SFC64()
    state = bits.state
    state["state"]["state"] = np.array([a, b, c, 1], dtype=np.uint64)
    state["has_uint32"] = 0
    state["uinteger"] = 0
    bits.state = state
    bits.random_raw(12)
    return bits


def numpy_philox_block(counter, key):
    """The first block NumPy's Philox4x64-10 makes after counter - 1, that is at counter."""
    before = [(counter[0] - 1) & MASK] + list(counter[1:])
    if counter[0] == 0:  # the borrow runs through the higher words
        for i in range(1, 4):
            before[i] = (counter[i] - 1) & MASK
            if counter[i] != 0:
                break
    bits = np.random.Philox(counter=np.array(before, dtype=np.uint64),
                            key=np.array(key, dtype=np.uint64))
    return [int(w) for w in bits.random_raw(4)]


@pytest.mark.parametrize(
    "counter, key",
    [((0, 0, 0, 0), (0, 0)),                       # the published known answer below
     ((7, 0, 0, 0), (42, 0)),
     ((0, 3, 0, 0), (2**64 - 1, 0)),
     ((2**64 - 1, 2**64 - 1, 5, 9), (123456789, 987654321))],
)
def test_philox_is_numpys(counter, key):
    assert list(kt.philox4x64_10(list(counter), list(key))) == numpy_philox_block(counter, key)


def test_philox_known_answer_of_its_authors():
    # Random123's known-answer vector for philox4x64-10, counter and key all zero.
    assert list(kt.philox4x64_10([0, 0, 0, 0], [0, 0])) == [
        0x16554D9ECA36314C, 0xDB20FE9D672D0FDC, 0xD7E772CEE186176B, 0x7E68B68AEC7BA23B]


def test_trajectory_stream_is_numpys_sfc64_keyed_by_philox():
    for seed, trajectory in [(42, 0), (42, 1), (0, 2**64 - 1), (2**64 - 1, 12345)]:
        a, b, c, _ = numpy_philox_block((trajectory, 0, 0, 0), (seed, 0))
        ours = kt.Sfc64.of_trajectory(seed, trajectory).words(1000)
        assert np.array_equal(ours, numpy_sfc64(a, b, c).random_raw(1000))


def test_doubles_and_exponentials_are_numpys_generator_bit_for_bit():
    a, b, c = 1, 2**63 + 5, 0xDEADBEEF
    n = 200_000
    assert np.array_equal(kt.Sfc64(a, b, c).doubles(n),
                          np.random.Generator(numpy_sfc64(a, b, c)).random(n))
    # The exponential's tables are NumPy's to the last bit, its slow paths included: 1.1% of
    # draws leave the fast path, so these cover thousands of them.
    assert np.array_equal(kt.Sfc64(a, b, c).exponentials(n),
                          np.random.Generator(numpy_sfc64(a, b, c)).standard_exponential(n))


@pytest.mark.parametrize("shape", [None, 1.0, 1.5, 5.0, 20.0, 1000.0])
def test_normals_and_gammas_follow_numpys_generator(shape):
    """The normal's tables differ from NumPy's in their last bits only: every value agrees
    to a few units in the last place and no draw consumes words differently, which a wrong
    layer, sign, tail or slow path would show at once."""
    a, b, c = 99, 7, 2**40
    n = 200_000
    generator = np.random.Generator(numpy_sfc64(a, b, c))
    if shape is None:
        ours, theirs = kt.Sfc64(a, b, c).normals(n), generator.standard_normal(n)
    else:
        ours, theirs = kt.Sfc64(a, b, c).gammas(shape, n), generator.standard_gamma(shape, n)
    np.testing.assert_allclose(ours, theirs, rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize(
    "draw, distribution",
    [(lambda s, n: s.normals(n), stats.norm()),
     (lambda s, n: s.exponentials(n), stats.expon()),
     (lambda s, n: s.gammas(3.0, n), stats.gamma(3.0)),
     (lambda s, n: s.gammas(50.0, n), stats.gamma(50.0)),
     (lambda s, n: s.tabulated_gammas(1.0, n), stats.gamma(1.0)),
     (lambda s, n: s.tabulated_gammas(2.0, n), stats.gamma(2.0)),
     (lambda s, n: s.tabulated_gammas(5.0, n), stats.gamma(5.0)),
     (lambda s, n: s.tabulated_gammas(20.0, n), stats.gamma(20.0)),
     (lambda s, n: s.tabulated_gammas(1000.0, n), stats.gamma(1000.0))],
    ids=["normal", "exponential", "gamma 3", "gamma 50", "table 1", "table 2", "table 5",
         "table 20", "table 1000"],
)
def test_variates_have_their_distribution(draw, distribution):
    values = draw(kt.Sfc64(5, 6, 7), 400_000)
    # Far tails too: the ziggurat's base layer and its tail are where errors hide.
    assert stats.kstest(values, distribution.cdf).pvalue > 1e-3
    for q in (1e-4, 1e-3, 0.999, 0.9999):
        expected = q if q < 0.5 else 1 - q
        seen = np.mean(values <= distribution.ppf(q)) if q < 0.5 else np.mean(values > distribution.ppf(q))
        assert abs(seen - expected) < 5 * np.sqrt(expected / 400_000) + 1e-6


@pytest.mark.parametrize("shape", [1.0, 2.0, 5.0, 20.0, 3000.0])
def test_tabulated_gamma_covers_its_density_and_weighs_its_pieces(shape):
    """Exactness rests on three facts about the table, checked here directly: every
    rectangle lies under the density and every wedge reaches above it, the tails' exponentials
    lie above it, and the alias table gives each piece its area's share."""
    table = kt.tabulated_gamma_table(shape)
    edges, floors, ceilings = (np.array(table[k]) for k in ("edges", "floors", "ceilings"))
    mode = shape - 1.0

    def density(x):  # f(x) / f(mode)
        if shape == 1.0:
            return np.exp(-x)
        with np.errstate(divide="ignore"):
            return np.exp((shape - 1) * (np.log(x) - np.log(mode)) - (x - mode))

    inside = edges[:-1, None] + (edges[1:] - edges[:-1])[:, None] * np.linspace(0, 1, 65)
    f = density(inside)
    assert np.all(floors[:, None] <= f * (1 + 1e-14)) and np.all(f <= ceilings[:, None] * (1 + 1e-14))
    for end, slope, direction in ((edges[-1], table["right_slope"], 1), (edges[0], table["left_slope"], -1)):
        if direction < 0 and end == 0.0:
            continue
        x = end + direction * np.geomspace(1e-6, 50 * np.sqrt(shape), 400)
        x = x[x > 0]
        # The float64 log-density here is good to about 1e-15 of (shape - 1) ln x.
        tolerance = 1e-12 + 1e-14 * shape
        assert np.all(density(x) <= density(end) * np.exp(-slope * np.abs(x - end)) * (1 + tolerance))
    keep = np.array(table["keep"], dtype=float) / 2.0**53
    chosen = keep + np.bincount(table["alias"], weights=1 - keep, minlength=len(keep))
    weights = np.array(table["weights"])
    # Walker's construction carries each piece's share to within a few units of 2^-53 of the
    # whole, the floating point of any sum of probabilities.
    np.testing.assert_allclose(chosen / len(keep), weights / weights.sum(), rtol=1e-12, atol=4e-15)


@pytest.mark.parametrize("shape", [2.0, 5.0, 20.0])
def test_tabulated_gamma_over_fine_cells(shape):
    n = 1_000_000
    values = kt.Sfc64(31, 41, 59).tabulated_gammas(shape, n)
    cells = stats.gamma(shape).ppf(np.linspace(0, 1, 1001))
    seen, _ = np.histogram(values, bins=cells)
    assert stats.chisquare(seen).pvalue > 1e-3
