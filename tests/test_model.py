"""Tests of the trajectory simulation under the per-individual rule.

Short trajectories are compared bit for bit with the pure-Python model in
``reference.py``; long runs of the public ``kestrune.sample`` are compared with the
exact expected population of the continuous-time multi-stage process.
"""

import functools
import math

import numpy as np
import pytest

import _kestrune_testing as kt
import kestrune
import reference as ref
from hang_guard import time_bound

U32 = 2**32
SEEDS = [0, 12345, U32 - 1]


def simulate(shape, n0, seed, cct, T, tau):
    got = kt.simulate_trajectory(shape, n0, seed, False, cct, T, tau)
    assert got.dtype == np.uint32
    return got.tolist()


def outcome(simulate_trajectory, *args):
    """The totals, or the step whose end would pass 4294967295 individuals."""
    try:
        return simulate_trajectory(*args)
    except OverflowError as error:
        return ("OverflowError", str(error))


# --------------------------------------------------------------------------------------
# Bit-exact agreement with the reference model
# --------------------------------------------------------------------------------------

TRAJECTORIES = [  # shape, n0, cct, T, tau
    (1, 1, 1.0, 2.0, 0.1),  # λ = 0.1
    (1, 4, 1.0, 1.5, 0.25),
    (2, 1, 1.0, 2.0, 0.1),
    (5, 3, 2.0, 3.0, 0.2),  # λ = 0.5, cct other than 1
    (5, 1, 1.0, 2.0, 0.5),  # λ = 2.5: moves from every stage, several passes
    (20, 2, 1.0, 1.0, 0.05),  # λ = 1
    (3, 2, 0.5, 6.0, 2.0),  # λ = 12: the first mean of the rejection method
    (4, 1, 1.0, 11.25, 3.75),  # λ = 15
    (1, 3, 1.0, 80.0, 40.0),  # λ = 40: 2^40 individuals from one, past the 32-bit limit
    (3, 0, 1.0, 5.0, 0.1),  # nobody to move
    (2, 7, 1.0, 0.05, 0.1),  # a single element
    (5, 2000, 1.0, 0.1, 0.02),  # λ = 0.1: long runs of zero draws, across many blocks
    (1, 2, 1.0, 5.0, 0.5),  # stages of a few, then of dozens: draws one by one, then in bulk
]


@pytest.mark.parametrize("shape, n0, cct, T, tau", TRAJECTORIES)
@pytest.mark.parametrize("seed", SEEDS)
def test_trajectory_matches_reference(shape, n0, cct, T, tau, seed):
    expected = outcome(ref.simulate_trajectory, shape, n0, seed, False, cct, T, tau)
    assert outcome(simulate, shape, n0, seed, cct, T, tau) == expected


@pytest.mark.parametrize(
    "shape, n0, T, tau, expected",
    [
        (3, 0, 5.0, 0.1, [0] * 50),
        (2, 7, 0.05, 0.1, [7]),
        (1, 1, 0.1, 0.1, [1]),
    ],
)
def test_trivial_trajectories(shape, n0, T, tau, expected):
    assert simulate(shape, n0, 5, 1.0, T, tau) == expected


def test_sample_rows_are_reference_trajectories_of_consecutive_seeds():
    # Row i uses seed + i reduced mod 2**32: this base seed wraps to 0 at row 2.
    args = dict(cct=1.5, shape=3, n0=2, T=1.0, tau=0.125)
    got = kestrune.sample(**args, seed=U32 - 2, n_samples=4, n_threads=2)
    assert got.dtype == np.int64
    expected = [ref.simulate_trajectory(3, 2, s % U32, False, 1.5, 1.0, 0.125)
                for s in range(U32 - 2, U32 + 2)]
    assert got.tolist() == expected


# --------------------------------------------------------------------------------------
# Length, growth and the 32-bit limit
# --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "T, tau, n",
    [
        (5.0, 0.1, 50),
        (1.0, 0.3, 4),
        (0.3, 0.1, 3),  # 0.3 / 0.1 lies just below 3
        (3 * 0.1, 0.1, 4),  # 3 * 0.1 lies just above 0.3: no tolerance in the ceiling
        (0.05, 0.1, 1),
    ],
)
def test_trajectory_length(T, tau, n):
    assert ref.trajectory_length(T, tau) == n
    assert len(simulate(1, 1, 0, 1.0, T, tau)) == n
    assert kestrune.sample(T=T, tau=tau, n_samples=2).shape == (2, n)


@pytest.mark.parametrize("seed", range(8))
def test_single_stage_individual_becomes_two_to_the_jump(seed):
    d = kt.PoissonSampler(3.0).draw(kt.UniformSource(seed))  # λ = (1 × 3) / 1
    assert simulate(1, 1, seed, 1.0, 6.0, 3.0) == [1, 2**d]


# An infinite or negative cct makes the Poisson mean 0 or negative: every draw is 0, and
# the batch plan's window holds no jump count, so nobody ever moves.
@pytest.mark.parametrize("cct", [math.inf, -1.0, -math.inf])
@pytest.mark.parametrize("batch", [False, True])
def test_no_jumps_at_a_mean_of_zero_or_less(cct, batch):
    shape, n0, T, tau = 3, 5, 1.0, 0.1
    plan = ref.compute_jump_plan(shape, tau, cct, 0.99) if batch else ref.NO_BATCH_PLAN
    expected = ref.simulate_trajectory(shape, n0, 9, batch, cct, T, tau, *plan)
    assert expected == [n0] * 10
    assert kt.simulate_trajectory(shape, n0, 9, batch, cct, T, tau, *plan).tolist() == expected
    rows = kestrune.sample(cct=cct, shape=4, n0=6, n_samples=3, batch=batch)
    assert rows.shape == (3, 50) and (rows == 6).all()


@pytest.mark.parametrize("cct", [math.inf, -2.0])
def test_a_population_that_never_moves_is_not_simulated_individual_by_individual(cct):
    # 2**32 - 1 individuals over 49 steps: minutes of draws that are all 0.
    with time_bound(60):
        rows = kestrune.sample(n0=2**32 - 1, cct=cct, T=5.0, n_samples=2, n_threads=2)
    assert rows.shape == (2, 50) and (rows == 2**32 - 1).all()


@functools.lru_cache(maxsize=None)
def first_seed_with_jumps(shape, cct, tau, passes):
    """The first seed whose leading reference draws pass the last stage `passes` times."""
    lam = ref.poisson_mean(shape, tau, cct)
    for seed in range(20_000):
        src, sampler = ref.UniformSource(seed), ref.PoissonSampler(lam)
        if all(sampler.draw(src) // shape == q for q in passes):
            return seed
    raise AssertionError(f"no seed found for {passes}")


@pytest.mark.parametrize(
    "shape, cct, tau, passes, total",
    [
        (1, 1.0, 40.0, (31,), 2**31),
        (3, 1.5, 50.0, (31,), 2**31),  # λ = 100 over three stages
        (1, 1.0, 40.0, (31, 30), 2**31 + 2**30),
        # One individual that passes the last stage 32 times would be 2**32 of them: more
        # than the counts hold, however few arrive elsewhere.
        (1, 1.0, 40.0, (32,), None),
        (1, 1.0, 40.0, (33,), None),
        (3, 1.5, 50.0, (32,), None),
        (1, 1.0, 40.0, (31, 31), None),  # 2**31 + 2**31 = 2**32
        (1, 1.0, 40.0, (31, 32), None),
    ],
)
def test_passes_beyond_the_last_stage(shape, cct, tau, passes, total):
    seed = first_seed_with_jumps(shape, cct, tau, passes)
    n0 = len(passes)
    if total is None:
        with pytest.raises(OverflowError, match="step 1$"):
            simulate(shape, n0, seed, cct, 2 * tau, tau)
    else:
        assert simulate(shape, n0, seed, cct, 2 * tau, tau) == [n0, total]


# --------------------------------------------------------------------------------------
# Mean population against the exact continuous-time mean
# --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, cct, n0, T, tau",
    [
        (1, 1.0, 1, 2.0, 0.2),  # λ = 0.2
        (2, 1.0, 1, 2.0, 0.2),
        (5, 2.0, 2, 4.0, 0.4),  # λ = 1
        (20, 1.0, 1, 2.0, 0.1),  # λ = 2
        (100, 1.0, 1, 2.0, 0.15),  # λ = 15: rejection method
    ],
)
def test_sample_mean_matches_exact_mean(shape, cct, n0, T, tau):
    # Stepping every individual by Poisson(λ) stages has the continuous-time mean
    # at every step time, so only sampling noise separates the two.  The absolute
    # slack covers early columns where a division is so rare that none was sampled.
    n_samples = 20_000
    runs = kestrune.sample(cct=cct, shape=shape, n0=n0, T=T, tau=tau, seed=2718,
                           n_samples=n_samples, n_threads=0)
    times = np.arange(runs.shape[1]) * tau
    exact = ref.exact_mean(shape, cct, n0, times)
    mean = runs.mean(axis=0)
    standard_error = runs.std(axis=0, ddof=1) / math.sqrt(n_samples)
    np.testing.assert_array_less(np.abs(mean - exact), 5.0 * standard_error + 1e-3)
