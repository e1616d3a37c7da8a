"""kestrune_dask: lazy blocks of rows that compute to exactly kestrune.sample's array."""

import inspect
import re
import warnings

import numpy as np
import pytest

import kestrune

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
kestrune_dask = pytest.importorskip("kestrune_dask")

# (arguments shared by both calls, block_samples). The cases cut blocks unevenly, into
# single rows and into one block larger than the sample; they scale tau by cct, give
# T / tau quotients just below and just above a whole number, and start from a seed
# whose block seeds wrap past 2**64.
CASES = [
    (dict(n_samples=10, n0=3, shape=4), 3),
    (dict(n_samples=5, T=2), 1),
    (dict(n_samples=7, T=1), 1000),
    (dict(n_samples=6, cct=2, T=3, tau=0.25, rel_tau=True), 4),
    (dict(n_samples=4, T=0.3, tau=0.1), 3),
    (dict(n_samples=4, T=3 * 0.1, tau=0.1), 3),
    (dict(n_samples=5, T=1, seed=2**64 - 2), 2),
    # λ = 0.3 with percentile 0.9 keeps only k = 0, so both calls warn; the warning has
    # tests of its own, here and in test_batch.
    pytest.param(dict(n_samples=6, n0=200, shape=3, T=1, batch=True, percentile=0.9), 4,
                 marks=pytest.mark.filterwarnings("ignore:batch mode:RuntimeWarning")),
]


def test_signature_is_kestrune_sample_plus_block_samples():
    parameters = list(inspect.signature(kestrune_dask.sample).parameters.values())
    shared = ", ".join(f"{p.name}: {p.annotation} = {p.default!r}" for p in parameters[:-1])
    assert f"sample({shared}) -> numpy.ndarray" == kestrune.sample.__doc__.splitlines()[0]
    assert parameters[-1].name == "block_samples" and parameters[-1].kind is parameters[-1].KEYWORD_ONLY


@pytest.mark.parametrize(("arguments", "block_samples"), CASES)
def test_threaded_compute_equals_sample(arguments, block_samples):
    lazy = kestrune_dask.sample(**arguments, block_samples=block_samples, n_threads=2)
    expected = kestrune.sample(**arguments)

    # The shape is known before anything runs, and is the one kestrune returns.
    assert (lazy.shape, lazy.dtype) == (expected.shape, np.int64)
    rows = arguments["n_samples"]
    assert lazy.chunks[0] == tuple(min(block_samples, rows - i) for i in range(0, rows, block_samples))

    computed = lazy.compute(scheduler="threads")
    assert computed.dtype == expected.dtype and np.array_equal(computed, expected)


def test_no_samples_mirror_kestrune():
    lazy = kestrune_dask.sample(n_samples=0)
    expected = kestrune.sample(n_samples=0)
    assert (lazy.shape, lazy.dtype) == (expected.shape, expected.dtype) == ((0,), np.float64)
    assert lazy.compute(scheduler="threads").shape == (0,)


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        (dict(shape=2.0), TypeError),  # refused as kestrune refuses it, before any block runs
        (dict(n_samples=-1), TypeError),
        (dict(n_samples=2**32), TypeError),
        (dict(block_samples=0), ValueError),
        (dict(T=0), ValueError),
        (dict(tau=float("nan")), ValueError),
    ],
)
def test_bad_arguments_fail_when_the_array_is_made(arguments, error):
    with pytest.raises(error):
        kestrune_dask.sample(**arguments)


def test_population_past_the_limit_raises_overflow_error_naming_the_row():
    arguments = dict(shape=1, n0=1, T=60.0, tau=10.0, n_samples=6)
    lazy = kestrune_dask.sample(**arguments, seed=7, block_samples=2)
    with pytest.raises(OverflowError) as blocked:
        lazy.compute(scheduler="threads")
    # Whichever block fails first: the error names its row of the whole array, which
    # fails alone in the same way.
    row = int(re.match(r"sample (\d+) ", str(blocked.value))[1])
    with pytest.raises(OverflowError) as alone:
        kestrune.sample(**{**arguments, "n_samples": 1}, seed=7 + row)
    assert str(alone.value) == str(blocked.value).replace(f"sample {row} ", "sample 0 ", 1)
    assert f"(trajectory seed {7 + row})" in str(blocked.value)


def test_batch_mode_warns_once_when_the_array_is_made():
    arguments = dict(n_samples=8, n0=300, shape=3, T=1, batch=True, percentile=0.9)
    with pytest.warns(RuntimeWarning, match="^batch mode") as given:
        lazy = kestrune_dask.sample(**arguments, block_samples=2, n_threads=2)
    assert len(given) == 1
    # pytest turns warnings into errors: a block that repeated the warning would fail.
    filters = list(warnings.filters)
    computed = lazy.compute(scheduler="threads")
    assert warnings.filters == filters
    with pytest.warns(RuntimeWarning, match="^batch mode"):
        expected = kestrune.sample(**arguments)
    assert np.array_equal(computed, expected)


def test_local_cluster_of_spawned_processes_equals_sample():
    arguments = dict(n_samples=9, n0=5, shape=2, T=2, seed=7)
    lazy = kestrune_dask.sample(**arguments, block_samples=2)
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        computed = client.compute(lazy).result()
    assert np.array_equal(computed, kestrune.sample(**arguments))


# ---------------------------------------------------------------------------------------
# simulate
# ---------------------------------------------------------------------------------------

SIMULATE_CASES = [
    (dict(times=[0.0, 0.5, 2.0], n_samples=10, n0=3, shape=4), 3),
    (dict(times=np.linspace(0, 2, 5), n_samples=7, shape=2, n0=[1, 2], stages=True), 1),
    (dict(times=[1.0], n_samples=5, start="stable", shape=3, n0=9, death_rate=0.2), 1000),
    (dict(times=[0.0, 1.0], n_samples=6, seed=2**64 - 1), (1, 4, 1)),
    (dict(times=[0.0, 0.5, 1.5], n_samples=9, shape=3, n0=10**9, method="step", tau=0.25,
          death_rate=0.1), 4),
]


@pytest.mark.parametrize(("arguments", "chunks"), SIMULATE_CASES)
def test_simulate_computes_to_kestrune_simulate(arguments, chunks):
    arguments = dict(arguments)
    times = arguments.pop("times")
    lazy = kestrune_dask.simulate(times, **arguments, chunks=chunks)
    expected = kestrune.simulate(times, **arguments)
    assert (lazy.shape, lazy.dtype) == (expected.shape, np.int64)
    # Several blocks at once on the threaded scheduler: simulate lets go of the lock.
    computed = lazy.compute(scheduler="threads", num_workers=4)
    assert np.array_equal(computed, expected)


def test_simulate_without_samples_or_times_mirrors_kestrune():
    for times, rows in (([0.0, 1.0], 0), ([], 3)):
        lazy = kestrune_dask.simulate(times, n_samples=rows)
        expected = kestrune.simulate(times, n_samples=rows)
        assert lazy.shape == expected.shape and lazy.compute().shape == expected.shape


@pytest.mark.parametrize(
    ("arguments", "error"),
    [(dict(shape=0), ValueError), (dict(times=[1.0, 0.0]), ValueError), (dict(n0=1.5), TypeError),
     (dict(chunks=0), ValueError), (dict(n_samples=4, chunks=(1, 2)), ValueError)],
)
def test_simulate_bad_arguments_fail_when_the_array_is_made(arguments, error):
    arguments = {"times": [0.0, 1.0], **arguments}
    with pytest.raises(error):
        kestrune_dask.simulate(arguments.pop("times"), **arguments)


def test_simulate_overflow_names_the_row_of_the_whole_array():
    lazy = kestrune_dask.simulate([0.0, 1.0], n0=2**63 - 1, n_samples=6, chunks=4)
    with pytest.raises(OverflowError, match=r"^row (0|4) would hold more than"):
        lazy.compute(scheduler="threads")
