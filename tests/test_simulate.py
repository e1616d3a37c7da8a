"""simulate's surface and driver: its signature and docstring, what it refuses, its streams
over threads, rows and seeds, the released interpreter lock, Ctrl-C and its limits."""

import ast
import inspect
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kestrune

TIMES = np.linspace(0.0, 3.0, 7)
ARGUMENTS = dict(shape=3, n0=4, death_rate=0.1)


def test_signature_and_docstring_show_every_argument():
    parameters = inspect.signature(kestrune.simulate).parameters
    assert list(parameters) == ["times", "cct", "shape", "n0", "death_rate", "start", "stages",
                                "seed", "n_samples", "n_threads", "method", "tau"]
    assert all(p.kind is p.KEYWORD_ONLY for name, p in parameters.items() if name != "times")
    defaults = {name: p.default for name, p in parameters.items() if name != "times"}
    assert defaults == dict(cct=1.0, shape=1, n0=1, death_rate=0.0, start="first", stages=False,
                            seed=42, n_samples=100, n_threads=1, method="exact", tau=None)
    doc = kestrune.simulate.__doc__
    assert doc.startswith("Simulate independent trajectories")
    for name in parameters:
        assert f"\n{name} : " in doc


def test_shapes_and_dtype_of_the_result():
    totals = kestrune.simulate(TIMES, **ARGUMENTS, n_samples=5)
    counts = kestrune.simulate(TIMES, **ARGUMENTS, n_samples=5, stages=True)
    assert totals.dtype == counts.dtype == np.int64
    assert totals.shape == (5, 7) and counts.shape == (5, 7, 3)
    assert np.all(totals[:, 0] == 4) and np.all(counts[:, 0] == [4, 0, 0])
    assert kestrune.simulate([], n_samples=3).shape == (3, 0)
    assert kestrune.simulate([], shape=2, stages=True, n_samples=3).shape == (3, 0, 2)
    assert kestrune.simulate(TIMES, n_samples=0).shape == (0, 7)


def test_repeated_and_unevenly_spaced_times():
    times = [0.0, 0.0, 1e-9, 0.5, 0.5, 0.5000001, 3.0, 3.0]
    rows = kestrune.simulate(times, **ARGUMENTS, n_samples=50)
    assert np.array_equal(rows[:, 0], rows[:, 1])
    assert np.array_equal(rows[:, 3], rows[:, 4]) and np.array_equal(rows[:, 6], rows[:, 7])
    # Any grid gives the same trajectory: a finer one only shows more of it.
    finer = kestrune.simulate(np.union1d(times, np.linspace(0, 3, 301)), **ARGUMENTS, n_samples=50)
    assert np.array_equal(finer[:, np.searchsorted(np.union1d(times, np.linspace(0, 3, 301)), times)],
                          rows)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(times=[[0.0, 1.0]]), "times must be a 1-D sequence of times (got an array of shape (1, 2))"),
        (dict(times=[0.0, float("nan")]), "times must be finite (got times[1] = nan)"),
        (dict(times=[-1.0]), "times must be non-negative (got times[0] = -1.0)"),
        (dict(times=[1.0, 0.5]), "times must be non-decreasing (got times[1] = 0.5 after times[0] = 1.0)"),
        (dict(cct=0.0), "cct must be positive and finite, the mean cycle time (got cct=0.0)"),
        (dict(cct=float("inf")), "cct must be positive and finite, the mean cycle time (got cct=inf)"),
        (dict(shape=0), "shape must be at least 1, the number of stages per cycle (got shape=0)"),
        (dict(shape=-3), "shape must be at least 1, the number of stages per cycle (got shape=-3)"),
        (dict(shape=2**32), "shape must be at most 4294967295 (got shape=4294967296)"),
        (dict(death_rate=-0.5), "death_rate must be non-negative and finite (got death_rate=-0.5)"),
        (dict(death_rate=float("nan")), "death_rate must be non-negative and finite (got death_rate=nan)"),
        (dict(n0=-1), "n0 must not be negative (got -1)"),
        (dict(n0=2**63), "n0 must be at most 2**63 - 1 (got 9223372036854775808)"),
        (dict(shape=3, n0=[1, 2]), "n0 must hold shape = 3 counts, one per stage, stage 0 first (got 2)"),
        (dict(shape=2, n0=[1, -2]), "n0[1] must not be negative (got -2)"),
        (dict(shape=2, n0=[2**62, 2**62]), "n0 must hold at most 2**63 - 1 individuals in all"),
        (dict(start="steady"), "start must be 'first' or 'stable' (got start='steady')"),
        (dict(shape=2, n0=[1, 1], start="stable"), "start='stable' spreads an int n0 over the stages"),
        (dict(n_samples=-1), "n_samples must not be negative (got n_samples=-1)"),
        (dict(n_threads=-2), "n_threads must not be negative (got n_threads=-2)"),
        (dict(method="euler"), "method must be 'exact' or 'step' (got method='euler')"),
        (dict(tau=0.1), "method='exact' takes no tau, the time step of method='step' (got tau=0.1)"),
        (dict(method="step"), "method='step' needs tau, its time step"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_bad_arguments_raise_value_errors_that_name_them(arguments, message):
    arguments = {"times": [0.0, 1.0], "n_samples": 2, **arguments}
    with pytest.raises(ValueError) as caught:
        kestrune.simulate(arguments.pop("times"), **arguments)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "arguments",
    [dict(times="abc"), dict(times=[0.0, "x"]), dict(n0=1.5), dict(n0="3"), dict(shape=2.0),
     dict(cct="1"), dict(seed=-1), dict(seed=2**64), dict(start=3), dict(Shape=2)],
    ids=repr,
)
def test_arguments_of_the_wrong_kind_raise_type_errors(arguments):
    arguments = {"times": [0.0, 1.0], "n_samples": 2, **arguments}
    with pytest.raises(TypeError):
        kestrune.simulate(arguments.pop("times"), **arguments)


def test_accepted_conversions():
    expected = kestrune.simulate([0.0, 1.0, 2.0], shape=2, n0=[3, 1], n_samples=4)
    for times, n0 in [((0, 1, 2), (3, 1)), (np.array([0, 1, 2], dtype=np.int32), np.array([3, 1])),
                      (np.array([0.0, 1.0, 2.0], dtype=np.float32), [np.int8(3), True])]:
        assert np.array_equal(kestrune.simulate(times, shape=2, n0=n0, n_samples=4), expected)
    for n0 in (np.int64(4), np.array(4)):
        assert np.array_equal(kestrune.simulate(times, n0=n0, n_samples=4),
                              kestrune.simulate(times, n0=4, n_samples=4))


# ---------------------------------------------------------------------------------------
# Streams: a row depends on the seed and its number alone
# ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def reference_rows():
    return kestrune.simulate(TIMES, **ARGUMENTS, n_samples=40, seed=7)


@pytest.mark.parametrize("n_threads", [0, 2, 3, 16])
def test_rows_do_not_depend_on_the_number_of_threads(reference_rows, n_threads):
    rows = kestrune.simulate(TIMES, **ARGUMENTS, n_samples=40, seed=7, n_threads=n_threads)
    assert np.array_equal(rows, reference_rows)


def test_row_i_does_not_depend_on_how_many_rows_follow(reference_rows):
    assert np.array_equal(kestrune.simulate(TIMES, **ARGUMENTS, n_samples=9, seed=7),
                          reference_rows[:9])
    block = kestrune._simulate_rows(TIMES, **ARGUMENTS, n_samples=11, seed=7, first_row=23)
    assert np.array_equal(block, reference_rows[23:34])


def test_neighbouring_seeds_share_no_rows(reference_rows):
    other = kestrune.simulate(TIMES, **ARGUMENTS, n_samples=40, seed=8)
    assert not {row.tobytes() for row in reference_rows} & {row.tobytes() for row in other}
    for seed in (0, 2**64 - 1):
        assert kestrune.simulate(TIMES, **ARGUMENTS, n_samples=2, seed=seed).shape == (2, 7)


# ---------------------------------------------------------------------------------------
# Limits: 64-bit counts, the memory check
# ---------------------------------------------------------------------------------------

def test_counts_go_past_2_to_the_32():
    # A Yule process from 2**33: about 2**33 * 1e-5 = 85900 divisions by t = 1e-5.
    rows = kestrune.simulate([0.0, 1e-5], n0=2**33, n_samples=4)
    assert np.all(rows[:, 0] == 2**33)
    assert np.all(np.abs(rows[:, 1] - 2**33 - 2**33 * np.expm1(1e-5)) < 5 * np.sqrt(85900))


@pytest.mark.parametrize("stages", [False, True])
def test_a_population_past_2_to_the_63_raises_overflow_error(stages):
    times = [0.0, 0.25, 1.0]
    assert np.all(kestrune.simulate([0.0], n0=2**63 - 1, n_samples=2) == 2**63 - 1)
    with pytest.raises(OverflowError) as caught:
        kestrune.simulate(times, n0=2**63 - 1, stages=stages, n_samples=3)
    assert str(caught.value) == (
        "row 0 would hold more than 9223372036854775807 individuals"
        + (" in a stage" if stages else "")
        + " (2**63 - 1, the most an int64 count holds) at times[1] = 0.25")


def test_a_result_too_large_for_memory_raises_memory_error_before_it_runs():
    start = time.monotonic()
    with pytest.raises(MemoryError, match=r"^simulate needs about .* for the result array of "
                                          r"10000000000 x 1000 int64 entries"):
        kestrune.simulate(np.arange(1000.0), n_samples=10**10)
    assert time.monotonic() - start < 5


# ---------------------------------------------------------------------------------------
# The interpreter lock and Ctrl-C
# ---------------------------------------------------------------------------------------

def test_other_python_threads_run_while_simulate_does():
    done = threading.Event()
    started = threading.Event()

    def long_call():
        started.set()
        kestrune.simulate([8.0], shape=2, n0=100, n_samples=60)
        done.set()

    worker = threading.Thread(target=long_call)
    worker.start()
    started.wait()
    beats = 0
    while not done.is_set():
        beats += 1  # pure Python: runs only while the call has let go of the lock
    worker.join()
    assert beats > 10_000


INTERRUPTED_CALL = textwrap.dedent(
    """
    import sys, threading, time, kestrune
    def call():
        kestrune.simulate([60.0], shape=2, n0=1000, n_samples=64, n_threads={n_threads})
    if {in_thread}:
        threading.Thread(target=call, daemon=True).start()
    print("started", flush=True)
    try:
        call() if not {in_thread} else time.sleep(120)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.stdout.flush()
        import os; os._exit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.skipif(sys.platform != "linux", reason="sends SIGINT")
@pytest.mark.parametrize("n_threads, in_thread", [(1, False), (4, False), (1, True)])
def test_ctrl_c_stops_a_long_call_within_a_second(n_threads, in_thread):
    """From the main thread on any number of threads; and a call in another thread does not
    hold back the main thread's KeyboardInterrupt. The bound is the one promised, measured to
    the moment the child reports the exception, not to the end of its interpreter."""
    script = INTERRUPTED_CALL.format(n_threads=n_threads, in_thread=in_thread)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        heard = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, heard) == (3, "KeyboardInterrupt")
    assert waited < 1.0


FORKED_CHILD = textwrap.dedent(
    """
    import os, signal, warnings, kestrune
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    args = dict(times=[0.0, 1.0, 2.0], shape=3, n0=4, n_samples=40, n_threads=4)
    expected = kestrune.simulate(**args)
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a child that hangs ends instead of outliving the test
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            same = all((kestrune.simulate(**args) == expected).all() for _ in range(2))
        print(repr((same, [str(w.message) for w in caught])), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs worker threads to fork after")
def test_a_forked_child_computes_the_same_array_on_one_thread():
    child = subprocess.run([sys.executable, "-c", FORKED_CHILD], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    in_child, exit_code = child.stdout.splitlines()
    same, warned = ast.literal_eval(in_child)
    assert (same, exit_code) == (True, "0")
    [message] = warned
    assert message.startswith("kestrune.simulate runs on one thread in this process")
