"""The sample driver: reproducibility across threads and seeds, the step, interrupts."""

import ast
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kestrune

# A workload in which trajectories differ in cost, so that the split over threads matters.
GROWING = dict(cct=1.0, shape=3, n0=4, T=2.0, tau=0.1, seed=1234, n_samples=23)


@pytest.mark.parametrize("n_threads", [0, 2, 3, 64])
def test_result_does_not_depend_on_the_number_of_threads(n_threads):
    expected = kestrune.sample(**GROWING, n_threads=1)
    assert np.array_equal(kestrune.sample(**GROWING, n_threads=n_threads), expected)


# Rows whose work differs five-hundredfold: one individual that grows as a geometric
# variate, from about a hundred updates to fifty thousand, over a prime number of
# samples, so that no split of them over threads comes out even.
UNEVEN = dict(cct=1.0, shape=1, n0=1, T=9.0, tau=0.5, seed=99, n_samples=37)


@pytest.fixture(scope="module")
def uneven_rows():
    args = {k: v for k, v in UNEVEN.items() if k not in ("seed", "n_samples")}
    return np.concatenate([kestrune.sample(**args, seed=UNEVEN["seed"] + i, n_samples=1)
                           for i in range(UNEVEN["n_samples"])])


@pytest.mark.parametrize("n_threads", [1, 2, 3, 16])
def test_rows_of_very_uneven_work_equal_their_single_calls(uneven_rows, n_threads):
    work = uneven_rows[:, :-1].sum(axis=1)
    assert work.max() > 100 * work.min()
    assert np.array_equal(kestrune.sample(**UNEVEN, n_threads=n_threads), uneven_rows)


# Where samples are many for the team, they are taken 4 or 16 at a time and their streams
# seeded together, a last group cut short included: one thread takes 16 at a time, two
# threads with 130 samples take 4.
@pytest.mark.parametrize(
    "n_samples, n_threads",
    [(70, 1),    # a last group of 6, seeded as 16
     (18, 1),    # a last group of 2, seeded as 4
     (3, 1),     # the only group, seeded as 4
     (130, 2)],  # four at a time, a last group of 2
)
def test_samples_seeded_together_are_the_samples_of_their_seeds(n_samples, n_threads):
    args = dict(cct=1.0, shape=2, n0=3, T=1.0, tau=0.25)
    rows = kestrune.sample(**args, seed=2**32 - 30, n_samples=n_samples, n_threads=n_threads)
    singles = [kestrune.sample(**args, seed=(2**32 - 30 + i) % 2**32, n_samples=1)[0]
               for i in range(n_samples)]
    assert np.array_equal(rows, np.array(singles))


def test_row_i_is_the_sample_of_seed_plus_i():
    rows = kestrune.sample(**{**GROWING, "n_samples": 6})
    for i in range(6):
        single = kestrune.sample(**{**GROWING, "seed": GROWING["seed"] + i, "n_samples": 1})
        assert np.array_equal(rows[i], single[0])


@pytest.mark.parametrize(
    "seed, twin_seed",
    [(42, 42 + 2**32), (2**64 - 1, 2**32 - 1)],
)
def test_only_the_low_32_bits_of_the_seed_count(seed, twin_seed):
    args = {**GROWING, "n_samples": 3}
    del args["seed"]
    assert np.array_equal(kestrune.sample(**args, seed=seed), kestrune.sample(**args, seed=twin_seed))


def test_seed_plus_index_wraps_at_2_to_the_64():
    args = {**GROWING, "n_samples": 2}
    del args["seed"]
    rows = kestrune.sample(**args, seed=2**64 - 1)
    assert np.array_equal(rows[1], kestrune.sample(**{**args, "n_samples": 1}, seed=0)[0])


def test_different_seeds_give_different_rows():
    rows = kestrune.sample(**GROWING)
    assert len({row.tobytes() for row in rows}) == len(rows)


def test_relative_tau_is_a_multiple_of_the_cycle_time():
    common = dict(shape=4, n0=3, T=3.0, seed=5, n_samples=8)
    relative = kestrune.sample(cct=2, tau=0.1, rel_tau=True, **common)
    absolute = kestrune.sample(cct=2, tau=0.2, **common)
    assert np.array_equal(relative, absolute)


def test_percentile_is_ignored_without_batch():
    assert np.array_equal(
        kestrune.sample(**GROWING, percentile=0.5), kestrune.sample(**GROWING, percentile=float("nan"))
    )


INTERRUPTED_CALL = textwrap.dedent(
    """
    import sys, kestrune
    print("started", flush=True)
    try:
        kestrune.sample({call}, n_threads={n_threads})
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


# One sample more than threads: the member that finishes its first sample first runs the
# last one alone. When that is not the calling thread, the only one that hears Ctrl-C, the
# caller just watches; calls are repeated until that happens.
INTERRUPTED_LAST_ROUND = textwrap.dedent(
    """
    import sys, time, kestrune
    args = dict(n0=2**28, shape=2, T=0.2, tau=0.1)
    kestrune.sample(n_samples=2, n_threads=2)  # load NumPy, start the thread team
    start = time.monotonic()
    kestrune.sample(**args, n_samples=1)
    print(time.monotonic() - start, flush=True)
    try:
        for seed in range(1000):
            kestrune.sample(**args, n_samples=3, n_threads=2, seed=seed)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


def _running_threads(pid):
    """The threads of process pid that are running or ready to run."""
    running = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "R":
                    running.append(int(task))
        except FileNotFoundError:
            pass
    return running


def _interrupt_child(script, wait, env=None):
    """Runs script, calls wait(child, first line of its output), sends SIGINT, and returns
    the rest of the output, the exit code and how long the child took to end after it."""
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env
    )
    try:
        wait(child, child.stdout.readline().strip())
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # A generous bound that only a call that runs on after Ctrl-C can exceed.
        out, _ = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    return out.strip(), child.returncode, waited


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="watches threads in /proc")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs 2 cores")
def test_ctrl_c_while_the_calling_thread_waits_for_the_others():
    one_sample = {}

    def in_last_round(child, first_line):
        one_sample["seconds"] = float(first_line)
        # Idle members sleep at once, so the last round shows as a single running thread
        # other than the calling one (the process's main thread, whose id is its pid).
        seen_twice = 0
        while child.poll() is None:
            running = _running_threads(child.pid)
            seen_twice = seen_twice + 1 if len(running) == 1 and running[0] != child.pid else 0
            if seen_twice == 2:
                return
            time.sleep(0.005)

    env = dict(os.environ, OMP_WAIT_POLICY="passive")
    out, code, waited = _interrupt_child(INTERRUPTED_LAST_ROUND, in_last_round, env)
    assert (code, out) == (3, "KeyboardInterrupt")
    # Heard at once, not when the last sample ends up to a whole sample later.
    assert waited < 0.2 * one_sample["seconds"]


@pytest.mark.skipif(sys.platform != "linux", reason="sends SIGINT")
@pytest.mark.parametrize(
    "call, n_threads",
    [
        # Minutes of work on any number of threads: every sample is huge.
        ("n0=2**30, shape=2, T=50, tau=0.1, n_samples=8", 1),
        ("n0=2**30, shape=2, T=50, tau=0.1, n_samples=8", 4),
        # One individual among 10**8 stages: almost every stage visited is empty.
        ("shape=10**8, n0=1, T=5, n_samples=1", 1),
        ("shape=10**8, n0=1, T=5, n_samples=4", 4),
        # Nobody at all: no update, no draw, only steps.
        ("n0=0, shape=10**7, T=50, n_samples=10**4", 1),
    ],
)
def test_ctrl_c_stops_a_long_call_promptly(call, n_threads):
    script = INTERRUPTED_CALL.format(call=call, n_threads=n_threads)
    out, code, waited = _interrupt_child(script, lambda child, line: time.sleep(0.5))
    assert (code, out) == (3, "KeyboardInterrupt")
    assert waited < 5.0


# Calls over a great many stages, which first set large arrays: sample's trajectories two
# arrays of 2**26 counts (256 MB each), simulate's rows per stage their 3 columns of 2**25
# counts, the step method its stage counts. The child times a short call that does little
# but set them up (and free them), then reports when the long call's KeyboardInterrupt
# reached it. SIGINT's handler is set anew: a child of a shell's background job inherits
# SIGINT ignored.
INTERRUPTED_SET_UP = textwrap.dedent(
    """
    import signal, sys, time, kestrune
    signal.signal(signal.SIGINT, signal.default_int_handler)
    def call(short):
        {call}
    start = time.monotonic()
    call(short=True)
    print(time.monotonic() - start, flush=True)
    try:
        call(short=False)
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)
SET_UP_CALLS = {
    "sample": "kestrune.sample(shape=2**26, n0=1000, T=0.2 if short else 1000, "
              "n_samples={n_threads}, n_threads={n_threads})",
    "simulate stages": "kestrune.simulate([0.0, 1e-9, 2e-9] if short else [0.0, 1.0, 100.0], "
                       "shape=2**25, n0=1000, stages=True, n_samples={n_threads}, "
                       "n_threads={n_threads})",
    "simulate step": "kestrune.simulate([0.0, 0.1] if short else [0.0, 1000.0], shape=2**25, "
                     "n0=1000, method='step', tau=0.1, n_samples={n_threads}, "
                     "n_threads={n_threads})",
}


@pytest.mark.skipif(sys.platform != "linux", reason="sends SIGINT")
@pytest.mark.parametrize("n_threads", [1, 4])
@pytest.mark.parametrize("call", SET_UP_CALLS)
def test_ctrl_c_is_heard_while_the_stage_counts_are_set(call, n_threads):
    script = INTERRUPTED_SET_UP.format(call=SET_UP_CALLS[call].format(n_threads=n_threads))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        one_step = float(child.stdout.readline())
        time.sleep(one_step / 10)  # early in the setting of the counts
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 3, out
    # Both processes read the same monotonic clock.
    waited = float(out) - sent
    assert waited < 1.0
    # Polled between pieces of the counts, not once the counts are set: the few pages
    # set by then are soon freed, where the rest of the setting took 0.4 to 0.7 of a step.
    assert waited < 0.2 * one_step


# ---------------------------------------------------------------------------------------
# The team: the processors the process may use, and forked children
# ---------------------------------------------------------------------------------------

THREADS_OF_A_CALL = textwrap.dedent(
    """
    import os, kestrune
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{processors}])
    kestrune.sample(n_samples=2, T=0.2)  # load NumPy: its own threads start now
    before = len(os.listdir("/proc/self/task"))
    kestrune.sample(n_samples=64, T=0.5, n_threads=16)
    # The run time keeps a team's threads after the call.
    print(len(os.listdir("/proc/self/task")) - before)
    """
)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
@pytest.mark.parametrize("processors", [1, 2])
def test_the_team_is_capped_by_the_processors_the_process_may_use(processors):
    if len(os.sched_getaffinity(0)) < processors:
        pytest.skip(f"needs {processors} processors")
    child = subprocess.run([sys.executable, "-c", THREADS_OF_A_CALL.format(processors=processors)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == processors - 1


# A fork of a process that has run a call of several threads (threaded=True) or only calls
# of one. The child's calls must give the parent's array instead of waiting for ever for
# threads it does not have; the hang guard is the timeout of the script's run.
FORKED_CHILD = textwrap.dedent(
    """
    import os, signal, warnings, kestrune
    # Python 3.12 and later warn when a process with threads forks.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    args = dict(shape=3, n0=4, T=2.0, seed=11, n_samples=40, n_threads=4)
    expected = kestrune.sample(**dict(args, n_threads=4 if {threaded} else 1))
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a child that hangs ends instead of outliving the test
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            same = all((kestrune.sample(**args) == expected).all() for _ in range(2))
        print(repr((same, [(w.category.__name__, str(w.message)) for w in caught])), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))  # -14 (SIGALRM) for a child that hung
    """
)

RUNS_ALONE = ("kestrune.sample runs on one thread in this process: it was forked from a "
              "process that had started OpenMP worker threads")


@pytest.mark.parametrize("threaded", [True, False])
def test_a_forked_child_computes_the_same_array(threaded):
    child = subprocess.run([sys.executable, "-c", FORKED_CHILD.format(threaded=threaded)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    in_child, exit_code = child.stdout.splitlines()
    same, warned = ast.literal_eval(in_child)
    assert (same, exit_code) == (True, "0")
    if threaded:
        # Once per process, whatever the filters, and saying how to get all cores back.
        [(category, message)] = warned
        assert category == "RuntimeWarning" and message.startswith(RUNS_ALONE)
        assert "'spawn'" in message
    else:
        assert warned == []


FORK_POOL = textwrap.dedent(
    """
    import multiprocessing, os, warnings, kestrune
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    ARGS = dict(shape=3, n0=4, T=2.0, n_samples=40, n_threads=4)

    def block(seed):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rows = kestrune.sample(**ARGS, seed=seed)
        return os.getpid(), rows, len(caught)

    if __name__ == "__main__":
        seeds = range(0, 400, 40)
        expected = [kestrune.sample(**ARGS, seed=seed) for seed in seeds]
        with multiprocessing.get_context("fork").Pool(2) as pool:
            blocks = pool.map_async(block, seeds, chunksize=1).get(timeout=60)
        print(all((rows == want).all() for (_, rows, _), want in zip(blocks, expected)))
        warnings_per_process = {}
        for pid, _, warned in blocks:
            warnings_per_process[pid] = warnings_per_process.get(pid, 0) + warned
        print(sorted(set(warnings_per_process.values())))
    """
)


def test_a_fork_pool_computes_the_same_blocks(tmp_path):
    script = tmp_path / "fork_pool.py"
    script.write_text(FORK_POOL)
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["True", "[1]"]


# Calls whose workers run on small stacks: every worker's working memory, the states of the
# streams it seeds together included, lives on the heap. The child prints a digest of each
# result, which must be the parent's.
SMALL_STACK_CALLS = textwrap.dedent(
    """
    import hashlib, kestrune
    calls = [
        lambda: kestrune.sample(n_samples=2, n_threads=2),
        lambda: kestrune.sample(n_samples=2000, n_threads=2),  # 16 streams seeded together
        lambda: kestrune.sample(n_samples=300, n_threads=3, shape=4, T=1.0),  # 4 together
        lambda: kestrune.simulate([0.0, 1.0, 2.0], shape=3, n0=5, n_samples=500, n_threads=2),
        lambda: kestrune.simulate([0.0, 1.0, 2.0], shape=3, n0=5, n_samples=500, n_threads=2,
                                  method="step", tau=0.1),
    ]
    for call in calls:
        print(hashlib.sha256(call().tobytes()).hexdigest())
    """
)


@pytest.mark.parametrize("stack_size", ["16K", "32K"])
def test_calls_on_small_worker_stacks(stack_size):
    env = dict(os.environ, OMP_STACKSIZE=stack_size)
    child = subprocess.run([sys.executable, "-c", SMALL_STACK_CALLS], capture_output=True,
                           text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    here = subprocess.run([sys.executable, "-c", SMALL_STACK_CALLS], capture_output=True,
                          text=True, timeout=120)
    assert child.stdout.split() == here.stdout.split() and len(here.stdout.split()) == 5
