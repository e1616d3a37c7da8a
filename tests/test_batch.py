"""Batch mode: the jump plan, the batch rule and its kept window terms."""

import contextlib
import functools
import math
import operator
import re
import struct
import warnings

import mpmath
import numpy as np
import pytest
import scipy.linalg
import scipy.signal
from scipy.stats import poisson

import _kestrune_testing as kt
import kestrune
from hang_guard import time_bound
import reference as ref

U32_MAX = 2**32 - 1
NAN = float("nan")
INF = float("inf")

# p(k) straight from the platform's libm, grouped as (e^-lam * lam^k) / k!.
pmf = ref.poisson_term


def same_double(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def stage_generator(shape, rate):
    """Rate `rate` out of every stage, into the next one; the last feeds stage 0 twice."""
    a = -rate * np.eye(shape)
    a[np.arange(1, shape), np.arange(shape - 1)] = rate
    a[0, shape - 1] += 2 * rate
    return a


def window_step(shape, lam, norm, kmin, kmax):
    """Mean one-step matrix of the batch rule before rounding: jump k with p(k) / norm."""
    m = np.zeros((shape, shape))
    for k in range(kmin, kmax):
        for i in range(shape):
            m[(i + k) % shape, i] += (pmf(lam, k) / norm) * 2.0 ** ((i + k) // shape)
    return m


def moves_somebody(norm, kmin, kmax):
    """Whether the batch rule moves anyone: a window beyond the jump 0 with a usable norm."""
    return kmin < kmax and (kmin, kmax) != (0, 1) and 0.0 < norm < INF


def log_growths(shape, tau, cct, percentile, T):
    """ln of the mean population at the last column of a call, from one individual in
    stage 0, after ceil(T / tau) - 1 steps: the model's, from SciPy's expm of the stage
    generator over that time (the Poisson jumps of every step have exactly its mean), and
    the batch rule's, from its mean step matrix (jump k with p(k) / norm) to the power of the
    steps. With one stage every jump of k multiplies by 2^k, and no matrix is needed."""
    steps = math.ceil(T / tau) - 1
    lam = (shape * tau) / cct
    norm, kmin, kmax, _ = kt.compute_jump_plan(shape, tau, cct, percentile)
    moves = moves_somebody(norm, kmin, kmax)
    if shape == 1:
        model = steps * lam
        per_step = sum(pmf(lam, k) / norm * 2.0**k for k in range(kmin, kmax)) if moves else 1.0
        return model, steps * math.log(per_step)
    start = np.zeros(shape)
    start[0] = 1.0
    generator = stage_generator(shape, shape / cct)
    model = math.log((scipy.linalg.expm(generator * (steps * tau)) @ start).sum())
    if not moves:
        return model, 0.0
    w = window_step(shape, lam, norm, kmin, kmax)
    return model, math.log((np.linalg.matrix_power(w, steps) @ start).sum())


def final_bias(shape, tau, cct, percentile, T):
    """The batch rule's final mean against the model's, less 1, as the warning estimates it."""
    model, window = log_growths(shape, tau, cct, percentile, T)
    return math.expm1(window - model)


def warning_expected(shape, tau, cct, percentile, T):
    """Whether a batch call warns: its final mean is more than 1 % off the model's, where
    lam is positive (otherwise nobody moves), the threshold below 4294967295 (at 4294967295
    every stage below the population limit moves individual by individual) and the call
    takes a step at all."""
    lam = (shape * tau) / cct
    threshold = kt.compute_jump_plan(shape, tau, cct, percentile)[3]
    if not lam > 0 or threshold == U32_MAX or math.ceil(T / tau) < 2:
        return False
    return abs(final_bias(shape, tau, cct, percentile, T)) > 0.01


@contextlib.contextmanager
def batch_warning(shape, tau, cct, percentile, T):
    """Expects exactly one batch-mode warning where the final mean is biased, none elsewhere."""
    if warning_expected(shape, tau, cct, percentile, T):
        with pytest.warns(RuntimeWarning, match="^batch mode") as given:
            yield
        assert len(given) == 1
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            yield


# ---------------------------------------------------------------------------------------
# The jump plan
# ---------------------------------------------------------------------------------------

# e^-LAM_QUARTER is exactly 0.25, which is L for percentile 0.5 and U for percentile -0.5.
LAM_QUARTER = 1.3862943611198906

# (lambda, percentile, kmin, kmax, threshold); lambda is given as tau with shape 1, cct 1.
PLANS = [
    pytest.param(0.1, 0.99, 0, 1, 2, id="defaults"),
    pytest.param(1.0, 0.99, 0, 4, 17, id="lam1"),
    pytest.param(10.0, 0.99, 3, 19, 142, id="lam10"),
    pytest.param(100.0, 0.99, 75, 127, 667, id="lam100"),
    pytest.param(1.0, 0.5, 0, 2, 3, id="lam1-half"),
    pytest.param(5.0, 0.5, 3, 6, 8, id="lam5-half"),
    pytest.param(3.0, 0.9, 1, 6, 10, id="lam3-p0.9"),
    pytest.param(0.0, 0.99, 0, 0, 1, id="lam0"),
    pytest.param(0.001, 0.99, 0, 0, 1, id="lam-below-ln-0.995"),
    pytest.param(0.006, 0.99, 0, 1, 2, id="lam-above-ln-0.995"),
    pytest.param(-1.0, 0.99, 0, 0, 1, id="lam-negative"),
    pytest.param(NAN, 0.99, 0, 0, 1, id="lam-nan"),
    pytest.param(5.0, 0.0, 5, 5, 1, id="p0"),
    pytest.param(5.0, -0.5, 6, 3, 1, id="p-negative"),
    pytest.param(5.0, 1e-9, 5, 5, 1, id="p-tiny"),
    # 1/m = 10! * e
    pytest.param(1.0, 1.0, 0, 11, 9864102, id="p1"),
    pytest.param(1.0, 1.5, 0, 11, 9864102, id="p1.5"),
    # both searches run to the bound, ceil(5 + 10 sqrt 5)
    pytest.param(5.0, NAN, 28, 28, 1, id="p-nan"),
    # the sum first exceeds 1 at 67, one below the bound; 1/m is beyond 32 bits: capped
    pytest.param(21.1, 1.0, 0, 67, U32_MAX, id="lam21.1-p1"),
    # lam^k overflows before the upper quantile (160) is reached
    pytest.param(130.0, 0.99, 102, 146, 660, id="lam130"),
    pytest.param(200.0, 0.99, 134, 134, 1, id="lam200"),
    pytest.param(700.0, 0.99, 109, 109, 1, id="lam700"),
    # the running sum equals a target: an equal sum does not pass
    pytest.param(LAM_QUARTER, 0.5, 1, 2, 3, id="sum-equals-lower-target"),
    pytest.param(LAM_QUARTER, -0.5, 2, 1, 1, id="sum-equals-upper-target"),
    # e^-lam is 0: both searches run to ceil(800 + 10 sqrt 800)
    pytest.param(800.0, 0.99, 1083, 1083, 1, id="lam800"),
    # every term 0 or NaN, a window of 103163 terms from 0 to ceil(1e5 + 10 sqrt 1e5)
    pytest.param(1e5, 1.5, 0, 103163, U32_MAX, id="lam1e5-p1.5"),
]


@pytest.mark.parametrize("lam, percentile, kmin, kmax, threshold", PLANS)
def test_jump_plan(lam, percentile, kmin, kmax, threshold):
    plan = kt.compute_jump_plan(1, lam, 1.0, percentile)
    (norm, *window), terms = kt.compute_batch_plan(1, lam, 1.0, percentile)
    assert same_double(plan[0], norm) and list(plan[1:]) == window
    assert window == [kmin, kmax, threshold]

    expected_terms = [pmf(lam, k) for k in range(kmin, kmax)]
    # Left to right, as the window pass adds them: equal to the last bit. (Python's own
    # sum() of floats rounds differently from 3.12 on.)
    assert same_double(norm, functools.reduce(operator.add, expected_terms, 0.0))
    # The kept terms are the batch rule's own doubles; a window too long to keep
    # leaves them to the trajectories.
    if len(terms):
        np.testing.assert_array_equal(terms, expected_terms)
    else:
        assert kmax <= kmin or kmax - kmin > 2**16
    if 0.0 < norm < INF:
        assert norm == pytest.approx(poisson.pmf(np.arange(kmin, kmax), lam).sum(), rel=1e-12)


def test_jump_plan_exact_figures():
    assert pmf(LAM_QUARTER, 0) == 0.25
    assert kt.compute_jump_plan(1, 0.1, 1.0, 0.99) == (math.exp(-0.1), 0, 1, 2)
    assert kt.compute_jump_plan(1, 1.0, 1.0, 0.5)[0] == 2 * math.exp(-1)
    # An infinite cct gives lambda 0: no term at all.
    assert kt.compute_jump_plan(1, 0.1, INF, 0.99) == (0.0, 0, 0, 1)
    assert kt.compute_jump_plan(1, 130.0, 1.0, 0.99)[0] == pytest.approx(0.91, abs=0.005)


# ---------------------------------------------------------------------------------------
# The plan's shortcuts against the literal searches, and its cost
# ---------------------------------------------------------------------------------------


def last_mean_before(predicate_fails, low, high):
    """The largest double in [low, high) for which predicate_fails(lam) is false, where it
    is false at low and true at high."""
    while np.nextafter(low, high) < high:
        middle = low + (high - low) / 2
        if middle in (low, high):
            middle = np.nextafter(low, high)
        if predicate_fails(middle):
            high = middle
        else:
            low = middle
    return float(low)


# The last mean at which e^-lam is above 0 (the smallest subnormal), and the last at which
# a window [0, ceil(lam + 10 sqrt lam)) is short enough for its terms to be kept.
LAST_EXP_ABOVE_0 = last_mean_before(lambda lam: ref.exp(-lam) == 0.0, 700.0, 800.0)
LAST_KEPT_WINDOW = last_mean_before(
    lambda lam: math.ceil(math.sqrt(lam) * 10.0 + lam) > 2**16, 6e4, 7e4)

SHORTCUT_MEANS = [
    0.0, -1.0, NAN, 1e-3, 0.1, 1.0, 10.0,
    # lam^k overflows before the upper quantile from about 120.4 on, and before the lower
    # one from about 171.3 on
    120.3, 120.6, 171.2, 171.4, 700.0,
    LAST_EXP_ABOVE_0, float(np.nextafter(LAST_EXP_ABOVE_0, INF)), 745.2, 800.0, 1000.0,
    LAST_KEPT_WINDOW, float(np.nextafter(LAST_KEPT_WINDOW, INF)), 1e5, 1e6,
]
SHORTCUT_PERCENTILES = [-INF, -0.5, 0.0, 1e-9, 0.5, 0.99, 0.99999, 1.0, 1.5, INF, NAN]


def plan_bits(plan):
    """A plan and its kept terms as bytes, so that not-a-number payloads compare too."""
    (norm, *window), terms = plan
    return struct.pack("<d", norm), window, np.asarray(terms, dtype=np.float64).tobytes()


@pytest.mark.parametrize("lam", SHORTCUT_MEANS)
def test_plan_equals_literal_searches(lam):
    # The literal searches evaluate every term up to lam + 10 sqrt(lam); the plan takes
    # shortcuts where e^-lam is 0. Fields and kept terms must agree to the bit.
    for percentile in SHORTCUT_PERCENTILES:
        fast = kt.compute_batch_plan(1, lam, 1.0, percentile)
        literal = kt.literal_batch_plan(1, lam, 1.0, percentile)
        assert plan_bits(fast) == plan_bits(literal), percentile


def test_literal_searches_match_the_python_transcription():
    # The C++ oracle itself against the slow transcription, on plans small enough for it.
    for lam in (0.1, 10.0, 130.0, 200.0, LAST_EXP_ABOVE_0, 800.0):
        for percentile in (0.5, 0.99, 1.5, NAN):
            (norm, *window), _ = kt.literal_batch_plan(1, lam, 1.0, percentile)
            expected = ref.compute_jump_plan(1, lam, 1.0, percentile)
            assert same_double(norm, expected[0]) and tuple(window) == expected[1:]


def bound_count(lam):
    """ceil(lam + 10 sqrt(lam)): where both searches end once e^-lam is 0."""
    return math.ceil(math.sqrt(lam) * 10.0 + lam)


BIGGEST_MEAN = 2.0**31


@pytest.mark.parametrize("percentile", [0.99, 0.0, 1.0, NAN, -INF, 1.5, INF])
def test_plan_of_the_largest_mean_is_prompt(percentile):
    # Literally both searches evaluate over 2^31 terms: minutes. With e^-lam = 0 every
    # term is 0 or not a number, so the sum passes the lower target (1 - p) / 2 at k = 0
    # where it is negative and otherwise never, and never the upper one: the searches end
    # at the bound. The time bound is a hang guard, not a speed test.
    k = bound_count(BIGGEST_MEAN)
    with time_bound(60):
        (norm, *window), terms = kt.compute_batch_plan(1, BIGGEST_MEAN, 1.0, percentile)
    if not (1.0 - percentile) * 0.5 < 0.0:
        assert (norm, *window) == (0.0, k, k, 1)
    else:
        # The window [0, k) begins with the term 0: 1/m is infinite, the threshold capped,
        # and the window too long for its terms to be kept.
        assert math.isnan(norm) and window == [0, k, U32_MAX] and len(terms) == 0


@pytest.mark.parametrize("shape, tau", [(1, BIGGEST_MEAN), (2**20, 2048.0)])
def test_sample_at_the_largest_mean_is_prompt(shape, tau):
    # Both took minutes to compute a plan whose window is empty. A single column takes no
    # step, so nothing is biased and nothing is said (warnings are errors here).
    with time_bound(60):
        got = kestrune.sample(shape=shape, tau=tau, T=tau, batch=True, n_samples=1)
    assert got.tolist() == [[1]]


# (lam, percentile, least polls): the plan polls before its first term and once per 1024
# terms after it; with e^-lam above 0, searches that run to the bound take every term.
POLLED_PLANS = [
    pytest.param(0.1, 0.99, 1, id="a-few-terms"),
    pytest.param(LAST_EXP_ABOVE_0, NAN, 2, id="searches-to-the-bound-1019-terms-each"),
    pytest.param(50.0, 1.0, 1, id="window-to-the-bound"),
    pytest.param(1000.0, 1.5, 1, id="kept-window-of-underflowed-terms"),
]


@pytest.mark.parametrize("lam, percentile, least", POLLED_PLANS)
def test_plan_stops_at_any_poll_that_reports_an_interrupt(lam, percentile, least):
    plan, polls = kt.count_plan_polls(1, lam, 1.0, percentile)
    assert plan_bits(plan) == plan_bits(kt.compute_batch_plan(1, lam, 1.0, percentile))
    assert polls >= least
    for stop_at in sorted({1, polls}):
        assert kt.count_plan_polls(1, lam, 1.0, percentile, interrupt_at=stop_at) == (None, stop_at)


# ---------------------------------------------------------------------------------------
# The batch rule on hand-sized fixtures
# ---------------------------------------------------------------------------------------

E1 = math.exp(-1.0)  # p(0) = p(1) for lambda 1
E2 = math.exp(-2.0)  # p(1) = p(2) = 2 e^-2 for lambda 2

# (shape, tau, cct, n0, steps, norm, kmin, kmax, threshold, totals); every stage at or
# above the threshold takes the batch rule, so nothing is random.
BATCH_RULE = [
    # the whole stage goes to k = 0 and stays where it is
    pytest.param(1, 1.0, 1.0, 1000, 4, E1, 0, 1, 1, [1000] * 4, id="k0-keeps"),
    # half stays (k = 0), half passes the last stage and doubles: x 1.5 per step
    pytest.param(1, 1.0, 1.0, 1024, 10, 2 * E1, 0, 2, 1,
                 [1024 * 3**t // 2**t for t in range(10)], id="k0-and-k1"),
    pytest.param(1, 1.0, 1.0, 1024, 2, 2 * E1, 0, 2, 1024, [1024, 1536], id="at-threshold"),
    # c / 2 for an odd c lands next to a half, on the side the grouping (p c) / norm
    # decides: 5.499999999999999 for 11, so 5 stay and 5 double (the twelfth stays too);
    # 6.500000000000001 for 13, so k = 0 takes 7 and k = 1, capped by the 6 left, takes 6
    pytest.param(1, 1.0, 1.0, 11, 2, 2 * E1, 0, 2, 1, [11, 16], id="grouping-rounds-down"),
    pytest.param(1, 1.0, 1.0, 13, 2, 2 * E1, 0, 2, 1, [13, 19], id="grouping-rounds-up"),
    # every amount is p(k) c / 0, not finite, hence 0
    pytest.param(3, 1.0, 3.0, 777, 4, 0.0, 0, 4, 1, [777] * 4, id="norm-zero"),
    # lam^k and k! both overflow: inf / inf
    pytest.param(2, 1.0, 1.0, 777, 3, 1.0, 1100, 1102, 1, [777] * 3, id="pow-overflow"),
    # e^-800 is 0, so is every term
    pytest.param(1, 800.0, 1.0, 777, 3, 1.0, 0, 3, 1, [777] * 3, id="exp-underflow"),
    pytest.param(2, 1.0, 1.0, 777, 3, 1.0, 2, 2, 1, [777] * 3, id="empty-window"),
    pytest.param(2, 1.0, 1.0, 777, 3, 1.0, 5, 3, 1, [777] * 3, id="reversed-window"),
    # 31 passes multiply by 2^31
    pytest.param(1, 40.0, 1.0, 1, 2, pmf(40.0, 31), 31, 32, 1, [1, 2**31], id="31-passes"),
    # norm = p(1) / 2 gives k = 1 a share of 2c, capped at the c individuals of the stage,
    # so all of them move one stage. Step 1: the 4 of stage 0 go to stage 1. Step 2: they
    # pass the last stage and arrive in stage 0 as 8. Step 3: the 8 go to stage 1.
    pytest.param(2, 1.0, 1.0, 4, 4, E2, 1, 2, 1, [4, 4, 8, 8], id="shares-exceed-count"),
    # norm = p(0) / 0.6 asks for 6, 6 and 3 of 10 individuals for k = 0, 1, 2: k = 0 keeps
    # 6, k = 1 takes the 4 left, which double, and nothing is left for k = 2
    pytest.param(1, 1.0, 1.0, 10, 2, E1 / 0.6, 0, 3, 1, [10, 14], id="cap-in-window-order"),
]


@pytest.mark.parametrize("kept", [False, True], ids=["per-k", "kept-terms"])
@pytest.mark.parametrize("shape, tau, cct, n0, steps, norm, kmin, kmax, threshold, totals",
                         BATCH_RULE)
def test_batch_rule(kept, shape, tau, cct, n0, steps, norm, kmin, kmax, threshold, totals):
    lam = (shape * tau) / cct
    terms = [pmf(lam, k) for k in range(kmin, kmax)] if kept else []
    args = (shape, n0, 42, True, cct, steps * tau, tau, norm, kmin, kmax, threshold)
    assert kt.simulate_trajectory(*args, terms).tolist() == totals
    assert ref.simulate_trajectory(*args) == totals


# (shape, n0, seed, cct, T, tau, percentile): stages start random and cross the threshold,
# and for about a quarter of the counts above it the rounded shares add up to more than
# the count, where the cap decides.
CAPPED_TRAJECTORIES = [
    (5, 40, 1, 1.0, 1.0, 0.2, 0.9),
    (3, 30, 2, 1.0, 2.0, 0.3, 0.99),
    (10, 200, 3, 1.0, 1.0, 0.1, 0.999),
    (4, 100, 4, 2.0, 3.0, 0.5, 0.99),
]


@pytest.mark.parametrize("shape, n0, seed, cct, T, tau, percentile", CAPPED_TRAJECTORIES)
def test_batch_trajectory_matches_reference(shape, n0, seed, cct, T, tau, percentile):
    plan = kt.compute_jump_plan(shape, tau, cct, percentile)
    expected = ref.simulate_trajectory(shape, n0, seed, True, cct, T, tau, *plan)
    with batch_warning(shape, tau, cct, percentile, T):
        got = kestrune.sample(cct=cct, shape=shape, n0=n0, T=T, tau=tau, seed=seed,
                              n_samples=1, batch=True, percentile=percentile)
    assert got[0].tolist() == expected


# Settings under which shares rounded on their own took more than a stage held: the stage
# wrapped to about 4e9 individuals and the totals exploded.
SHARES_EXCEEDING_THE_STAGE = [
    pytest.param(dict(shape=100, tau=0.1, n0=144, T=3.0), id="shape100-n0-144"),
    pytest.param(dict(shape=16, tau=0.5, n0=100006, T=5.0), id="shape16-n0-100006"),
    pytest.param(dict(shape=50, tau=0.2, n0=1000, T=5.0), id="shape50-n0-1000"),
    pytest.param(dict(shape=100, tau=0.1, n0=1000, T=5.0), id="shape100-n0-1000"),
]


@pytest.mark.parametrize("kwargs", SHARES_EXCEEDING_THE_STAGE)
def test_batch_mean_stays_true_where_shares_exceed_the_stage(kwargs):
    with batch_warning(kwargs["shape"], kwargs["tau"], 1.0, 0.99, kwargs["T"]):
        totals = kestrune.sample(batch=True, seed=1, n_samples=8, n_threads=4, **kwargs)
    assert (np.diff(totals, axis=1) >= 0).all()
    times = kwargs["tau"] * np.arange(totals.shape[1])
    exact = ref.exact_mean(kwargs["shape"], 1.0, kwargs["n0"], times)
    # The window's truncation lowers the mean by 1.5 to 3 % here.
    assert totals[:, -1].mean() == pytest.approx(exact[-1], rel=0.05)


def test_batch_growth_up_to_exactly_the_limit():
    # Half of the stage stays, half passes the last stage and doubles: 1.5 times
    # 2863311530 is 4294967295, the most a population holds; two more are too many.
    args = (1.0, 2.0, 1.0, 2 * E1, 0, 2, 1)
    assert kt.simulate_trajectory(1, 2863311530, 42, True, *args).tolist() == [2863311530,
                                                                               2**32 - 1]
    with pytest.raises(OverflowError, match="step 1$"):
        kt.simulate_trajectory(1, 2863311532, 42, True, *args)


def test_stage_below_threshold_takes_per_individual_rule():
    # One short of the 1024 individuals: the same draws as without batch mode.
    args = (1, 1024, 7, True, 1.0, 2.0, 1.0, 2 * E1, 0, 2, 1025)
    per_individual = kt.simulate_trajectory(1, 1024, 7, False, 1.0, 2.0, 1.0)
    np.testing.assert_array_equal(kt.simulate_trajectory(*args), per_individual)
    assert per_individual[1] != 1536


def test_window_terms_must_match_the_window():
    with pytest.raises(ValueError, match="window terms"):
        kt.simulate_trajectory(1, 10, 1, True, 1.0, 3.0, 1.0, 1.0, 0, 3, 1, [0.5, 0.5])
    with pytest.raises(ValueError, match="window terms"):
        kt.simulate_trajectory(1, 10, 1, True, 1.0, 3.0, 1.0, 1.0, 3, 3, 1, [0.5])


# ---------------------------------------------------------------------------------------
# Kept terms against the per-k formula, and what the driver hands the trajectories
# ---------------------------------------------------------------------------------------

# (shape, n0, cct, T, tau, percentile)
TRAJECTORIES = [
    pytest.param(1, 1000, 1.0, 5.0, 0.1, 0.99, id="lam0.1"),
    pytest.param(10, 10**6, 1.0, 5.0, 0.1, 0.9999, id="lam1-wide"),
    pytest.param(5, 2**31 + 1, 1.0, 2.0, 1.0, 0.99, id="lam5-near-the-limit"),
    pytest.param(50, 10**9, 1.0, 2.0, 0.6, 0.99, id="lam30"),
    pytest.param(200, 10**9, 1.0, 2.0, 0.65, 0.99, id="lam130"),
    pytest.param(4, 10**8, 1.0, 4.0, 0.25, 1.0, id="lam1-p1"),
    # jumps of up to 33 stages pass the last one up to 8 times
    pytest.param(4, 1000, 1.0, 10.0, 5.0, 0.99, id="shape4-lam20"),
    pytest.param(7, 2**31 + 3, 2.1, 2.0, 0.3, 0.5, id="lam1-uneven"),
]


@pytest.mark.parametrize("shape, n0, cct, T, tau, percentile", TRAJECTORIES)
def test_kept_terms_match_per_k_formula(shape, n0, cct, T, tau, percentile):
    (norm, kmin, kmax, threshold), terms = kt.compute_batch_plan(shape, tau, cct, percentile)
    assert len(terms) == kmax - kmin > 0
    with batch_warning(shape, tau, cct, percentile, T):
        samples = kestrune.sample(cct=cct, shape=shape, n0=n0, T=T, tau=tau, seed=3,
                                  n_samples=2, n_threads=2, batch=True, percentile=percentile)
    for row, seed in zip(samples, (3, 4)):
        args = (shape, n0, seed, True, cct, T, tau, norm, kmin, kmax, threshold)
        kept = kt.simulate_trajectory(*args, terms)
        np.testing.assert_array_equal(kept, kt.simulate_trajectory(*args))
        np.testing.assert_array_equal(row, kept)


def test_rel_tau_plan_uses_scaled_step():
    cct, shape, tau = 2.0, 3, 0.4
    plan, terms = kt.compute_batch_plan(shape, tau * cct, cct, 0.99)
    args = (shape, 10**6, 5, True, cct, 4.0, tau * cct, *plan)
    with batch_warning(shape, tau * cct, cct, 0.99, 4.0):
        got = kestrune.sample(cct=cct, shape=shape, n0=10**6, T=4.0, tau=tau, rel_tau=True,
                              seed=5, n_samples=1, batch=True)
    np.testing.assert_array_equal(got[0], kt.simulate_trajectory(*args, terms))


# ---------------------------------------------------------------------------------------
# Arguments the driver refuses or lets through in batch mode
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("cct, tau", [
    pytest.param(0.0, 0.1, id="cct0"),
    pytest.param(1.0, 4294967295.0, id="bound-beyond-32-bits"),
    pytest.param(1.0, 4294400000.0, id="bound-just-beyond"),
])
def test_plan_refuses_unending_search(cct, tau):
    # sample refuses these means before it gets here (see test_limits); the plan guards
    # itself all the same.
    with pytest.raises(ValueError, match=r"shape \* tau / cct .*4294967295"):
        kt.compute_jump_plan(1, tau, cct, 0.99)


@pytest.mark.parametrize("cct", [NAN, -0.0], ids=["nan", "minus-zero"])
def test_plan_of_a_mean_whose_bound_is_nan_is_empty(cct):
    assert kt.compute_jump_plan(1, 0.1, cct, 0.99) == (0.0, 0, 0, 1)


def test_batch_with_a_negative_mean_moves_nobody():
    # No plan search evaluates a term, and no draw moves anyone.
    got = kestrune.sample(cct=-1.0, n0=5, T=1.0, n_samples=2, batch=True)
    assert (got == 5).all()


# ---------------------------------------------------------------------------------------
# Batch mode against non-batch mode and the exact mean
# ---------------------------------------------------------------------------------------

# (shape, n0, tau, percentile, diverges); cct 1, T 5
BELOW_THRESHOLD = [
    pytest.param(10, 1, 0.1, 1.0, False, id="threshold-9864102"),
    pytest.param(100, 5, 0.1, 0.99, False, id="threshold-142"),
    pytest.param(1, 1, 0.1, 0.99, True, id="threshold-2"),
    pytest.param(4, 40, 0.25, 0.99, True, id="threshold-17"),
]


@pytest.mark.parametrize("shape, n0, tau, percentile, diverges", BELOW_THRESHOLD)
def test_batch_equals_per_individual_below_threshold(shape, n0, tau, percentile, diverges):
    threshold = kt.compute_jump_plan(shape, tau, 1.0, percentile)[3]
    kwargs = dict(shape=shape, n0=n0, tau=tau, seed=11, n_samples=4, percentile=percentile)
    plain = kestrune.sample(batch=False, **kwargs)
    with batch_warning(shape, tau, 1.0, percentile, 5.0):
        batch = kestrune.sample(batch=True, **kwargs)
    for p, b in zip(plain, batch):
        # No stage can hold more than the total; once the total of step t - 1 reaches the
        # threshold, step t may take the batch rule.
        reached = np.flatnonzero(p >= threshold)
        same_until = reached[0] + 1 if len(reached) else len(p)
        np.testing.assert_array_equal(b[:same_until], p[:same_until])
    assert (plain != batch).any() == diverges


def test_percentile_ignored_without_batch():
    kwargs = dict(shape=4, n0=50, T=3.0, seed=9, n_samples=3)
    expected = kestrune.sample(**kwargs)
    for percentile in (0.0, -1.0, 1.5, NAN, INF):
        np.testing.assert_array_equal(kestrune.sample(percentile=percentile, **kwargs), expected)


@pytest.mark.parametrize("shape, cct, tau, rel_tau, percentile", [
    pytest.param(10, 1.0, 0.1, False, 0.9999, id="lam1"),
    pytest.param(3, 2.0, 0.1, True, 0.9999, id="lam0.3-rel-tau"),
    pytest.param(6, 1.0, 0.5, False, 0.999, id="lam3"),
])
def test_batch_mean_follows_exact_mean(shape, cct, tau, rel_tau, percentile):
    n0, T, n_samples = 10**6, 5.0, 8
    step = tau * cct if rel_tau else tau
    with batch_warning(shape, step, cct, percentile, T):
        samples = kestrune.sample(cct=cct, shape=shape, n0=n0, T=T, tau=tau, rel_tau=rel_tau,
                                  seed=2024, n_samples=n_samples, n_threads=4, batch=True,
                                  percentile=percentile).astype(float)
    lam = (shape * step) / cct
    norm, kmin, kmax, _ = kt.compute_jump_plan(shape, step, cct, percentile)
    start = np.zeros(shape)
    start[0] = n0
    generator = stage_generator(shape, shape / cct)
    times = step * np.arange(samples.shape[1])
    exact = np.array([scipy.linalg.expm(generator * t) @ start for t in times]).sum(axis=1)
    w = window_step(shape, lam, norm, kmin, kmax)
    windowed = np.array([(np.linalg.matrix_power(w, t) @ start).sum()
                         for t in range(len(times))])

    # The batch rule moves a stage as if the jump count were Poisson(lam) cut to the window
    # [kmin, kmax) and rescaled by 1/norm, while the exact mean takes every jump count. The
    # cut alone shifts the mean by |windowed - exact|, 0.2 to 1.3 % at t = 4.9 for these
    # cases, so that is the tolerance against the exact mean. On top: each amount is rounded
    # to whole individuals, at most half an individual per amount, a few dozen per step
    # against millions (under 4e-6 of the total in these runs; 2e-5 is allowed); and stages
    # below the threshold move individual by individual, whose noise in the mean of the
    # samples is allowed 6 standard errors.
    noise = 6 * samples.std(axis=0) / math.sqrt(n_samples)
    slack = noise + 2e-5 * exact
    mean = samples.mean(axis=0)
    assert np.all(np.abs(mean - windowed) <= slack)
    assert np.all(np.abs(mean - exact) <= np.abs(windowed - exact) + slack)


# ---------------------------------------------------------------------------------------
# The window's mean jump
# ---------------------------------------------------------------------------------------

# (lam, percentile); lambda is given as tau with shape 1, cct 1.
WINDOW_MEANS = [
    pytest.param(0.1, 0.99, id="only-k0"),
    pytest.param(0.4, 0.99, id="lam0.4"),
    pytest.param(0.1, 0.9999, id="lam0.1-wide"),
    pytest.param(10.0, 0.99, id="lam10"),
    pytest.param(130.0, 0.99, id="cut-by-overflow"),
    pytest.param(1.0, 1.0, id="to-the-bound"),
    pytest.param(200.0, 0.99, id="empty"),
    pytest.param(5.0, -0.5, id="reversed"),
    pytest.param(1000.0, 1.5, id="norm-nan"),
]


@pytest.mark.parametrize("lam, percentile", WINDOW_MEANS)
def test_window_mean_jump(lam, percentile):
    norm, kmin, kmax, _ = kt.compute_jump_plan(1, lam, 1.0, percentile)
    mean, bias = kt.window_mean_jump(1, lam, 1.0, percentile)
    if kmin < kmax and 0.0 < norm < INF:
        k = np.arange(kmin, kmax)
        p = poisson.pmf(k, lam)
        assert mean == pytest.approx((k * p).sum() / p.sum(), rel=1e-12)
    else:
        # Every amount is 0 (no jump count, or a norm of 0 or not a number): nobody moves.
        assert mean == 0.0
    assert bias == pytest.approx((mean - lam) / lam, rel=1e-15)


# ---------------------------------------------------------------------------------------
# The mean growth over a whole run, against oracles
# ---------------------------------------------------------------------------------------

def growth_by_matrix(shape, tau, cct, percentile, steps):
    """ln E[2^floor(S / shape)] from the mean step matrices, as log_growths has them."""
    T = (steps + 0.5) * tau  # ceil(T / tau) - 1 == steps
    model, window = log_growths(shape, tau, cct, 0.99 if percentile is None else percentile, T)
    return model if percentile is None else window


def power_of_law(law, steps):
    """The law of the sum of `steps` draws from `law` (index = value), by SciPy's FFT
    convolutions, squaring as it goes; each step's law is cut where it falls below 1e-40 of
    its largest value, which no sum here can see. Returns (law, its first value)."""
    result, first = np.array([1.0]), 0
    power, power_first = np.asarray(law, dtype=float), 0
    while steps:
        if steps & 1:
            result = np.clip(scipy.signal.fftconvolve(result, power), 0.0, None)
            first += power_first
            kept = np.flatnonzero(result > 1e-40 * result.max())
            result, first = result[kept[0]:kept[-1] + 1], first + kept[0]
        steps >>= 1
        if steps:
            power = np.clip(scipy.signal.fftconvolve(power, power), 0.0, None)
            power_first *= 2
            kept = np.flatnonzero(power > 1e-40 * power.max())
            power, power_first = power[kept[0]:kept[-1] + 1], power_first + kept[0]
    return result / result.sum(), first


def growth_by_law_of_sum(shape, tau, cct, percentile, steps):
    """ln E[2^floor(S / shape)] from the law of S, the sum of `steps` jumps: for the Poisson
    jumps S is Poisson again, and the mean is the sum of 2^q times SciPy's probability of
    cycle q of S; for the window's, S has the power of its law p(k) / norm."""
    lam = (shape * tau) / cct
    if percentile is None:
        mean = steps * lam
        spread = 40 * math.sqrt(mean) + 40
        cycles = np.arange(max(0, int((mean - spread) // shape)),
                           int((mean + spread) // shape) + 1)
        probability = (poisson.cdf((cycles + 1) * shape - 1, mean)
                       - poisson.cdf(cycles * shape - 1, mean))
        return math.log(np.sum(probability * 2.0**cycles))
    norm, kmin, kmax, _ = kt.compute_jump_plan(shape, tau, cct, percentile)
    one = np.zeros(kmax)
    one[kmin:] = [pmf(lam, k) / norm for k in range(kmin, kmax)]
    law, first = power_of_law(one, steps)
    m = first + np.arange(len(law))
    return math.log(np.sum(law * 2.0 ** (m // shape)))


def growth_over_many_cycles(shape, tau, cct, percentile, steps):
    """ln E[2^floor(S / shape)] where S spreads over very many cycles. With z = 2^(1/shape),
    2^floor(S / shape) = z^S 2^(-(S mod shape) / shape); under the jump law tilted by z^k,
    S mod shape is then uniform, so the mean is psi(z)^steps (1 / shape) sum_r z^-r, psi
    the generating function of one jump. In mpmath, 40 digits."""
    lam = (shape * tau) / cct
    with mpmath.workdps(40):
        z = mpmath.mpf(2) ** (mpmath.mpf(1) / shape)
        if percentile is None:
            log_psi = mpmath.mpf(lam) * (z - 1)
        else:
            _, kmin, kmax, _ = kt.compute_jump_plan(shape, tau, cct, percentile)
            p = [mpmath.mpf(pmf(lam, k)) for k in range(kmin, kmax)]
            log_psi = mpmath.log(mpmath.fsum(pk * z**k for pk, k in zip(p, range(kmin, kmax)))
                                 / mpmath.fsum(p))
        uniform = (mpmath.mpf(1) / 2) / (shape * (1 - 1 / z))
        return float(steps * log_psi + mpmath.log(uniform))


ORACLES = {"matrix": growth_by_matrix, "law-of-sum": growth_by_law_of_sum,
           "many-cycles": growth_over_many_cycles}

# Both ways of summing over the remainders, and the cheaper of them, which production takes.
# Where S spreads over many cycles the sum over its spread has millions of terms, where it
# stays within one cycle of a great many stages so has the sum over the stages.
EVERY_SUM = ("cheaper", "stages", "spread")
OVER_STAGES = ("cheaper", "stages")
OVER_SPREAD = ("cheaper", "spread")

# (shape, tau, cct, steps, oracle, percentiles, sums): S stays within a cycle, crosses a
# few, or spreads over very many; shapes up to 2^27 and steps up to 2^32 - 2.
GROWTHS = [
    pytest.param(4, 0.1, 1.0, 49, "matrix", (None, 0.99, 0.999, 0.99999), EVERY_SUM,
                 id="shape4-lam0.4"),
    pytest.param(1, 0.1, 1.0, 49, "matrix", (None, 0.999, 0.99999), EVERY_SUM,
                 id="shape1-lam0.1"),
    pytest.param(7, 0.3, 2.1, 30, "matrix", (None, 0.9, 0.99), EVERY_SUM, id="shape7-lam1"),
    pytest.param(5, 2.0, 1.0, 3, "matrix", (None, 0.99, 0.5), EVERY_SUM,
                 id="shape5-lam10-3-steps"),
    pytest.param(64, 0.1, 1.0, 200, "matrix", (None, 0.99, 0.999), EVERY_SUM,
                 id="shape64-lam6.4"),
    pytest.param(10, 1.3, 1.0, 20, "matrix", (None, 1.0), EVERY_SUM, id="lam13-to-the-bound"),
    pytest.param(2, 70.0, 1.0, 2, "matrix", (None, 0.99), EVERY_SUM,
                 id="lam140-cut-by-overflow"),
    pytest.param(1000, 0.01, 1.0, 300, "law-of-sum", (None, 0.99, 0.99999), EVERY_SUM,
                 id="shape1000-3-cycles"),
    pytest.param(10**4, 1e-3, 1.0, 1000, "law-of-sum", (None, 0.99, 0.99999), EVERY_SUM,
                 id="shape1e4-1-cycle"),
    pytest.param(2**21, 100 / 2**21, 1.0, 21000, "law-of-sum", (None, 0.999), EVERY_SUM,
                 id="shape2^21-1-cycle"),
    pytest.param(2**27, 134 / 2**27, 1.0, 100, "law-of-sum", (None, 0.99), OVER_SPREAD,
                 id="shape2^27-within-a-cycle"),
    pytest.param(2**27, 10 / 2**27, 1.0, 13421772, "law-of-sum", (None,), EVERY_SUM,
                 id="shape2^27-1-cycle"),
    pytest.param(2**27, 134 / 2**27, 1.0, 5008124, "law-of-sum", (None,), EVERY_SUM,
                 id="shape2^27-5-cycles"),
    pytest.param(10, 0.1, 1.0, 10**6, "many-cycles", (None, 0.99, 0.99999), OVER_STAGES,
                 id="shape10-1e5-cycles"),
    pytest.param(1000, 0.1, 1.0, 10**6, "many-cycles", (None, 0.99, 0.99999), OVER_STAGES,
                 id="shape1000-1e5-cycles"),
    pytest.param(2**16, 100 / 2**16, 1.0, 2**32 - 2, "many-cycles", (None, 0.99), OVER_STAGES,
                 id="shape2^16-most-steps"),
    # with one stage the remainder is always 0: the mean is psi(2)^steps
    pytest.param(1, 0.1, 1.0, 2**32 - 2, "many-cycles", (None, 0.9999), OVER_STAGES,
                 id="shape1-most-steps"),
]


@pytest.mark.parametrize("shape, tau, cct, steps, oracle, percentiles, sums", GROWTHS)
def test_log_growth_against_oracles(shape, tau, cct, steps, oracle, percentiles, sums):
    for percentile in percentiles:
        expected = ORACLES[oracle](shape, tau, cct, percentile, steps)
        for how in sums:
            got = kt.log_growth(shape, tau, cct, percentile, steps, how)
            assert got == pytest.approx(expected, rel=1e-10, abs=1e-10), (percentile, how)


@pytest.mark.parametrize("percentile", [None, 0.99])
def test_log_growth_of_no_step_or_no_move_is_0(percentile):
    assert kt.log_growth(4, 0.1, 1.0, percentile, 0) == 0.0
    # lambda 0.1 with percentile 0.99: the window holds only the jump 0
    assert kt.log_growth(1, 0.1, 1.0, 0.99, 10**6) == 0.0
    assert kt.log_growth(1, 0.1, INF, percentile, 10**6) == 0.0


@pytest.mark.parametrize("shape, tau, percentile, steps", [
    pytest.param(4, 0.1, 0.999, 49, id="a-few-terms"),
    pytest.param(2**27, 134 / 2**27, 0.99, 5008124, id="many-terms"),
    pytest.param(2**27, 134 / 2**27, None, 80129, id="poisson-over-the-spread"),
])
def test_log_growth_stops_at_any_poll_that_reports_an_interrupt(shape, tau, percentile, steps):
    growth, polls = kt.count_growth_polls(shape, tau, 1.0, percentile, steps)
    assert growth == kt.log_growth(shape, tau, 1.0, percentile, steps)
    for stop_at in sorted({1, polls}):
        assert kt.count_growth_polls(shape, tau, 1.0, percentile, steps,
                                     interrupt_at=stop_at) == (None, stop_at)


# ---------------------------------------------------------------------------------------
# The warning of a biased final mean
# ---------------------------------------------------------------------------------------

REMEDIES = (0.999, 0.9999, 0.99999)
WARNING = re.compile(
    r"batch mode: at λ = shape \* tau / cct = (?P<lam>\S+), percentile=(?P<percentile>\S+) "
    r"gives the (?P<empty>empty )?window of jump counts \[(?P<kmin>\d+), (?P<kmax>\d+)\)"
    r"(?:, whose mean jump is (?P<mean>\S+) instead of λ"
    r"|(?P<only_0>, which holds only the jump 0)?: (?:nobody moves|a stage of "
    r"(?P<threshold>\d+) or more individuals never moves), and the population cannot grow)"
    r"\. Over the (?P<steps>\d+) steps? of the call, that puts the final mean an estimated "
    r"(?P<bias>\S+)% off the model's\. (?P<remedy>.*)$")
PERCENTILE_REMEDY = re.compile(r"percentile=(?P<percentile>\S+) brings it under 1% "
                               r"\((?P<bias>\S+)%\)\.$")
SIMULATE_REMEDY = re.compile(r"No percentile up to 0\.99999 brings it under 1%: "
                             r"(?P<call>kestrune\.simulate\(.*\)) (?:draws these steps without "
                             r"a window, exactly, at any population|simulates the process "
                             r"itself, whose mean at these times is the model's)\.$")


def figure(text):
    """A percentage the warning gives to three significant digits, and its rounding."""
    value = float(text) / 100
    return value, 0.5 * 10.0 ** (math.floor(math.log10(abs(value))) - 2) if value else 0.0


# (arguments of sample, what the warning proposes: a percentile or kestrune.simulate)
BIASED_CALLS = [
    pytest.param({}, "simulate", id="defaults-only-k0"),
    pytest.param(dict(tau=0.4), "simulate", id="lam0.4"),
    pytest.param(dict(tau=1.6), "percentile", id="lam1.6"),
    pytest.param(dict(tau=10.0, T=20.0), "simulate", id="lam10-one-step"),
    pytest.param(dict(shape=4, cct=2.0, tau=0.2), "percentile", id="lam0.4-shape4"),
    pytest.param(dict(cct=2.0, tau=0.2, rel_tau=True), "percentile", id="lam0.2-rel-tau"),
    pytest.param(dict(shape=4, tau=0.1, percentile=0.999), "percentile", id="lam0.4-p0.999"),
    pytest.param(dict(shape=4, tau=0.4, percentile=0.999), "percentile", id="lam1.6-p0.999"),
    pytest.param(dict(shape=4, T=2.0, tau=0.5), "percentile", id="lam2-3-steps"),
    pytest.param(dict(shape=3, tau=0.3, T=30.0, percentile=0.9999), "simulate",
                 id="lam0.9-99-steps"),
    pytest.param(dict(percentile=NAN), "simulate", id="p-nan-empty"),
    pytest.param(dict(tau=5.0, T=6.0, percentile=-0.5), "simulate", id="reversed"),
    pytest.param(dict(tau=150.0, T=160.0), "simulate", id="lam150-cut-by-overflow"),
    pytest.param(dict(tau=200.0, T=210.0), "simulate", id="lam200-empty"),
    pytest.param(dict(tau=1000.0, T=1100.0), "simulate", id="lam1000-underflow"),
    pytest.param(dict(tau=0.02), "simulate", id="lam0.02-bounded-below-k2"),
    pytest.param(dict(tau=0.001), "simulate", id="lam0.001-empty"),
    # beyond the step method's means: the process itself
    pytest.param(dict(tau=2.0**31, T=2.0**32), "simulate", id="lam2^31"),
]


@pytest.mark.parametrize("kwargs, remedy", BIASED_CALLS)
def test_warning_names_the_window_the_final_bias_and_a_remedy(kwargs, remedy):
    call = dict(dict(shape=1, cct=1.0, T=5.0, tau=0.1, percentile=0.99), **kwargs)
    step = call["tau"] * call["cct"] if call.get("rel_tau") else call["tau"]
    shape, cct, T, percentile = call["shape"], call["cct"], call["T"], call["percentile"]
    lam = (shape * step) / cct
    with pytest.warns(RuntimeWarning) as given:
        kestrune.sample(batch=True, n_samples=0, **call)
    assert len(given) == 1
    found = WARNING.match(str(given[0].message))
    assert found, str(given[0].message)

    norm, kmin, kmax, threshold = kt.compute_jump_plan(shape, step, cct, percentile)
    assert float(found["lam"]) == lam
    assert same_double(float(found["percentile"]), percentile)
    assert (int(found["kmin"]), int(found["kmax"])) == (kmin, kmax)
    assert bool(found["empty"]) == (kmin >= kmax)
    assert bool(found["only_0"]) == ((kmin, kmax) == (0, 1))
    if found["mean"] is not None:
        assert moves_somebody(norm, kmin, kmax)
        k = np.arange(kmin, kmax)
        p = poisson.pmf(k, lam)
        assert float(found["mean"]) == pytest.approx((k * p).sum() / p.sum(), rel=1e-3)
    else:
        assert not moves_somebody(norm, kmin, kmax)
        if found["threshold"] is not None:
            assert int(found["threshold"]) == threshold > 1
    assert int(found["steps"]) == math.ceil(T / step) - 1
    bias, rounding = figure(found["bias"])
    assert bias == pytest.approx(final_bias(shape, step, cct, percentile, T), abs=rounding)

    # The smallest of the remedies whose final mean the matrices put within 1 %.
    remedies = [p for p in REMEDIES if abs(final_bias(shape, step, cct, p, T)) < 0.01]
    assert (remedy == "percentile") == bool(remedies)
    if remedies:
        proposed = PERCENTILE_REMEDY.match(found["remedy"])
        assert proposed, found["remedy"]
        assert float(proposed["percentile"]) == remedies[0]
        bias, rounding = figure(proposed["bias"])
        assert bias == pytest.approx(final_bias(shape, step, cct, remedies[0], T), abs=rounding)
    else:
        proposed = SIMULATE_REMEDY.match(found["remedy"])
        assert proposed, found["remedy"]
        # The call it gives is the call's own model on the call's own grid.
        assert f"{step!r} * numpy.arange({math.ceil(T / step)})" in proposed["call"]
        assert f"cct={float(cct)!r}, shape={shape}, n0=1" in proposed["call"]
        assert ('method="step"' in proposed["call"]) == (lam <= 1e7)


# Following the warning: the calls. n0 is above the threshold from the start, so the
# batch run is all but deterministic and its final mean is the one the warning estimates.
ADVISED_CALLS = [
    pytest.param(dict(shape=4, n0=10**5, tau=0.1, percentile=0.999), id="lam0.4-p0.999"),
    pytest.param(dict(shape=4, n0=10**8, T=2.0, tau=0.025), id="lam0.1-cannot-grow"),
    pytest.param(dict(shape=4, n0=10**8, T=2.0, tau=0.125), id="lam0.5"),
    pytest.param(dict(shape=4, n0=10**8, T=2.0, tau=0.5), id="lam2"),
    pytest.param(dict(n0=1000), id="defaults-n0-1000-simulate"),
]


@pytest.mark.parametrize("kwargs", ADVISED_CALLS)
def test_following_the_warning_brings_the_final_mean_within_1_percent(kwargs):
    call = dict(dict(shape=1, cct=1.0, T=5.0, tau=0.1, percentile=0.99), **kwargs)
    shape, n0, tau = call["shape"], call["n0"], call["tau"]
    columns = math.ceil(call["T"] / tau)
    exact = ref.exact_mean(shape, call["cct"], n0, [tau * (columns - 1)])[0]
    with pytest.warns(RuntimeWarning) as given:
        biased = kestrune.sample(batch=True, seed=5, n_samples=4, n_threads=2, **call)
    found = WARNING.match(str(given[0].message))
    bias, rounding = figure(found["bias"])
    # The estimate leaves out the rounding of the shares, under 1e-4 of the mean here.
    assert biased[:, -1].mean() / exact - 1 == pytest.approx(bias, abs=rounding + 1e-4)

    proposed = PERCENTILE_REMEDY.match(found["remedy"])
    if proposed:
        advised = dict(call, percentile=float(proposed["percentile"]))
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the advised call does not warn
            final = kestrune.sample(batch=True, seed=5, n_samples=4, n_threads=2,
                                    **advised)[:, -1]
    else:
        proposed = SIMULATE_REMEDY.match(found["remedy"])
        final = eval(proposed["call"], {"kestrune": kestrune, "numpy": np})[:, -1]
        assert final.shape == (100,)
        # The step method's mean is the model's; 1 % is over 3 standard errors of it here.
        assert final.std() / math.sqrt(final.size) < 0.01 / 3 * exact
    assert final.mean() == pytest.approx(exact, rel=0.01)


@pytest.mark.parametrize("kwargs", [
    pytest.param(dict(shape=10, percentile=0.9999), id="lam1-p0.9999"),
    pytest.param(dict(shape=4, tau=0.25, percentile=0.99999), id="lam1-p0.99999"),
    pytest.param(dict(shape=100, tau=0.05, percentile=0.9999), id="lam5-shape100"),
    pytest.param(dict(T=0.05), id="a-single-column"),
    pytest.param(dict(batch=False), id="biased-window-without-batch"),
    # nobody moves: there is nothing to be biased
    pytest.param(dict(cct=-1.0), id="negative-mean"),
    pytest.param(dict(cct=INF), id="mean-0"),
    # a threshold of 4294967295 leaves every stage to the per-individual rule
    pytest.param(dict(tau=1000.0, T=1100.0, percentile=1.5), id="threshold-beyond-counts"),
])
def test_no_warning_without_a_bias_that_shows(kwargs):
    call = dict(dict(shape=1, cct=1.0, T=5.0, tau=0.1, percentile=0.99, batch=True), **kwargs)
    assert not (call["batch"] and warning_expected(call["shape"], call["tau"], call["cct"],
                                                   call["percentile"], call["T"]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kestrune.sample(n_samples=0, **call)


@pytest.mark.parametrize("shape, tau, T", [
    pytest.param(2**27, 134 / 2**27, 5.0, id="shape2^27-5-cycles"),
    pytest.param(2**27, 0.5 / 2**27, 0.08, id="shape2^27-short-of-a-cycle"),
    pytest.param(1, 0.1, 4e8, id="most-steps"),
    pytest.param(2**20, 2048.0, 4096.0, id="largest-mean"),
])
def test_warning_of_the_largest_runs_is_prompt(shape, tau, T):
    # The estimate runs over every step of the call, for any shape; the time bound is a hang
    # guard, not a speed test. (Short of a cycle nobody divides: nothing to warn of.)
    with time_bound(60), warnings.catch_warnings():
        warnings.filterwarnings("ignore", "batch mode", RuntimeWarning)
        kestrune.sample(shape=shape, tau=tau, T=T, batch=True, n_samples=0)


def test_warning_is_given_once_per_call_at_the_callers_line():
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        kestrune.sample(batch=True, n0=1000, n_samples=8, n_threads=4)
        kestrune.sample(batch=True, n_samples=0)
    assert [(w.category, w.filename) for w in given] == [(RuntimeWarning, __file__)] * 2
    # Turned into an error, it leaves sample as that error, before any sample runs.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^batch mode"):
            kestrune.sample(batch=True, n0=1000, n_samples=8, n_threads=4)
