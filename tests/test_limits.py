"""Arguments without a defined result are refused at once; everything else keeps working."""

import ctypes
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrune
from hang_guard import time_bound

INF = float("inf")
NAN = float("nan")


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(shape=0), ValueError, ["shape", "at least 1"]),
        (dict(tau=0), ValueError, ["T / tau", "finite", "greater than 0"]),
        (dict(tau=NAN), ValueError, ["T / tau"]),
        (dict(tau=-0.1), ValueError, ["T / tau"]),
        (dict(T=0), ValueError, ["T / tau"]),
        (dict(T=INF), ValueError, ["T / tau"]),
        (dict(T=INF, tau=INF), ValueError, ["T / tau"]),
        (dict(T=1.0, tau=1e-10), ValueError, ["ceil(T / tau)", "4294967295"]),
        (dict(cct=0), ValueError, ["shape * tau / cct", "finite", "cct=0"]),
        (dict(cct=0, batch=True), ValueError, ["shape * tau / cct", "finite"]),
        (dict(cct=NAN), ValueError, ["shape * tau / cct", "finite"]),
        (dict(cct=-0.0, rel_tau=True), ValueError, ["T / (tau * cct)", "tau * cct=-0.0"]),
        (dict(cct=INF, rel_tau=True), ValueError,
         ["T / (tau * cct)", "tau * cct=inf from tau=0.1 and cct=inf"]),
        (dict(shape=4_000_000_000, tau=1.0), ValueError, ["shape * tau / cct", "2147483648"]),
        (dict(shape=3_000_000_000, tau=1.0, batch=True), ValueError, ["2147483648"]),
        (dict(n_samples=4_000_000, T=100_000.0, tau=0.1), MemoryError,
         ["GB for the result array of 4000000 × 1000000 int64 entries", "available"]),
        (dict(shape=4_000_000_000, T=4e-9, tau=1e-9, n_threads=4), MemoryError,
         ["GB for the stage counts of the", "shape = 4000000000"]),
    ],
    ids=repr,
)
def test_refused_arguments(kwargs, error, words):
    with pytest.raises(error) as caught:
        kestrune.sample(**kwargs)
    for word in words:
        assert word in str(caught.value)


@pytest.mark.parametrize(
    "kwargs, expected_rows",
    [
        # lambda = 0: nothing ever moves.
        (dict(cct=INF, n0=3, T=0.5, tau=0.1), [[3] * 5]),
        (dict(cct=INF, n0=3, T=0.5, tau=0.1, batch=True), [[3] * 5]),
        # A negative lambda moves nothing either.
        (dict(cct=-1.0, n0=3, T=0.5, tau=0.1), [[3] * 5]),
        (dict(cct=-1.0, n0=3, T=0.5, tau=0.1, batch=True), [[3] * 5]),
        # A quotient just below and just above a whole number: 3 and 4 columns.
        (dict(cct=INF, n0=2, T=0.3, tau=0.1), [[2] * 3]),
        (dict(cct=INF, n0=2, T=3 * 0.1, tau=0.1), [[2] * 4]),
        # A quotient below one step still gives column 0.
        (dict(cct=INF, n0=2, T=1e-300, tau=0.1), [[2]]),
    ],
    ids=repr,
)
def test_defined_edge_cases_keep_working(kwargs, expected_rows):
    result = kestrune.sample(**kwargs, n_samples=len(expected_rows))
    assert result.dtype == np.int64
    assert result.tolist() == expected_rows


def test_no_samples_still_returns_the_empty_array():
    assert kestrune.sample(n_samples=0, n_threads=0).shape == (0,)


# ---------------------------------------------------------------------------------------
# The 32-bit limit of a population
# ---------------------------------------------------------------------------------------

OVERFLOWING = [
    # about 2**10 individuals from each one every step: 2**32 - 1 is passed in step 3 or 4
    pytest.param(dict(shape=1, n0=1, T=60.0, tau=10.0), id="per-individual-growth"),
    # a jump of about 40 stages over one: 2**40 individuals from one in a single step
    pytest.param(dict(shape=1, n0=1, T=80.0, tau=40.0), id="32-or-more-passes"),
    # its final mean is biased by the window, which batch mode warns of (test_batch)
    pytest.param(dict(shape=4, n0=10**9, T=5.0, tau=0.5, batch=True, percentile=0.999),
                 id="batch-growth",
                 marks=pytest.mark.filterwarnings("ignore:batch mode:RuntimeWarning")),
    pytest.param(dict(shape=1, n0=2**32 - 1, T=2.0, tau=1.0), id="at-the-limit"),
]


def _overflow_message(kwargs, **call):
    with pytest.raises(OverflowError) as caught:
        kestrune.sample(**kwargs, **call)
    return str(caught.value)


@pytest.mark.parametrize("kwargs", OVERFLOWING)
def test_population_past_the_limit_raises_overflow_error(kwargs):
    message = _overflow_message(kwargs, seed=7, n_samples=6)
    for words in ("4294967295", "shorter T", "smaller n0"):
        assert words in message
    # The same error on any number of threads: the smallest sample that overflows.
    assert _overflow_message(kwargs, seed=7, n_samples=6, n_threads=4) == message
    found = re.fullmatch(r"sample (\d+) \(trajectory seed (\d+)\) .* at time (\S+) "
                         r"\(step (\d+)\); .*", message)
    sample, step = int(found[1]), int(found[4])
    tau = kwargs.get("tau", 0.1)
    assert int(found[2]) == 7 + sample and float(found[3]) == step * tau
    # The rows before it fit, and its own trajectory passes the limit in that very step.
    assert kestrune.sample(**kwargs, seed=7, n_samples=sample).shape[:1] == (sample,)
    alone = dict(kwargs, seed=7 + sample, n_samples=1)
    assert _overflow_message({**alone, "T": (step + 0.5) * tau}).startswith(
        f"sample 0 (trajectory seed {7 + sample}) ")
    assert kestrune.sample(**{**alone, "T": (step - 0.5) * tau}).shape == (1, step)


def test_a_population_at_the_limit_is_kept():
    held = kestrune.sample(n0=2**32 - 1, cct=math.inf, T=0.3, n_samples=2, n_threads=2)
    assert held.tolist() == [[2**32 - 1] * 3] * 2


# ---------------------------------------------------------------------------------------
# Memory and threads: what the process may still allocate, and what it may start
# ---------------------------------------------------------------------------------------

# AddressSanitizer reserves terabytes of address space for its shadow memory, so that no
# address-space limit can be set under it.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")
limits_the_address_space = pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer needs an unlimited address space")

# Sets RLIMIT_AS to the process's present size plus `headroom` MiB, once NumPy is loaded.
LIMITED_PROCESS = textwrap.dedent(
    """
    import resource, kestrune
    expected = kestrune.sample(n0=3, T=0.5, n_samples=5000)  # loads NumPy
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + {headroom} * 2**20, resource.RLIM_INFINITY))
    """
)


def _run_limited(body, headroom, env=None):
    script = LIMITED_PROCESS.format(headroom=headroom)
    child = subprocess.run([sys.executable, "-c", script + textwrap.dedent(body)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    return child.stdout.splitlines()


@limits_the_address_space
@pytest.mark.parametrize("n_threads", [4, 16])
def test_the_memory_check_honours_the_address_space_limit(n_threads):
    lines = _run_limited(f"""
        for n_samples in (50_000_000, 10_000_000):
            try:
                result = kestrune.sample(n0=0, T=0.05, n_samples=n_samples, n_threads={n_threads})
                print(result.shape)
            except MemoryError as error:
                print(error)
        """, headroom=256)
    # 400 MB of one-column rows do not fit in 256 MiB; 80 MB do, on however many threads
    # can start.
    refused, allowed = lines
    for words in ("sample needs about 40",
                  "400.0 MB for the result array of 50000000 × 1 int64 entries",
                  "stage counts of the", "can be allocated within the address-space limit",
                  "(RLIMIT_AS)"):
        assert words in refused
    assert allowed == "(10000000, 1)"


@limits_the_address_space
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a worker thread")
def test_allocation_failure_inside_a_worker_raises_memory_error():
    # Two trajectories whose stage counts take all but 4 MiB of the room: the check lets
    # the call through, and the new thread's 8 MiB stack leaves one of them short. Their
    # mean is small but not so small that nobody could move: each trajectory then sets and
    # visits its stages, holding its counts while the other worker allocates.
    shape = (200 - 4) * 2**20 // 16
    lines = _run_limited(f"""
        try:
            kestrune.sample(cct=1e15, shape={shape}, T=0.3, n_samples=2, n_threads=2)
        except MemoryError as error:
            print(error)
        print(kestrune.sample(cct=1e300, n0=5, n_samples=2, T=0.3, n_threads=2).tolist())
        """, headroom=200)
    assert lines == [
        "could not allocate the stage counts of a trajectory on a worker thread: two arrays "
        f"of shape = {shape} 4-byte counts, 0.10 GB",
        "[[5, 5, 5], [5, 5, 5]]",
    ]


@limits_the_address_space
@pytest.mark.parametrize(
    "omp_num_threads, n_threads, headroom",
    [
        # 16 threads' stacks of 8 MiB do not fit in 64 MiB
        (None, 16, 64),
        # nor 3000 in 1 GiB, on any machine: n_threads=0 takes OpenMP's own size
        ("3000", 0, 1024),
    ],
)
def test_a_team_that_cannot_start_whole_runs_smaller(omp_num_threads, n_threads, headroom):
    env = dict(os.environ)
    if omp_num_threads is not None:
        env["OMP_NUM_THREADS"] = omp_num_threads
    lines = _run_limited(f"""
        for _ in range(2):
            result = kestrune.sample(n0=3, T=0.5, n_samples=5000, n_threads={n_threads})
            print((result == expected).all())
        """, headroom=headroom, env=env)
    assert lines == ["True", "True"]


@limits_the_address_space
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a worker thread")
@pytest.mark.parametrize(
    "settings, workers",
    [
        # Stacks of 4 GiB, in each form the OpenMP run time reads, cannot start within
        # 1 GiB of address space: the calls run on the calling thread alone.
        ({"OMP_STACKSIZE": "4G"}, 0),
        ({"OMP_STACKSIZE": " 4096 m "}, 0),
        ({"OMP_STACKSIZE": "4194304"}, 0),  # kilobytes when no unit is given
        ({"OMP_STACKSIZE": "4294967296B"}, 0),
        ({"GOMP_STACKSIZE": "4g"}, 0),
        ({"OMP_STACKSIZE": "4 GiB", "GOMP_STACKSIZE": "4G"}, 0),  # an invalid value is skipped
        # OMP_STACKSIZE comes first, and small stacks start a whole team.
        ({"OMP_STACKSIZE": "1M", "GOMP_STACKSIZE": "4G"}, min(4, len(os.sched_getaffinity(0))) - 1),
    ],
    ids=repr,
)
def test_a_team_is_sized_for_the_stacks_the_run_time_gives(settings, workers):
    env = {name: value for name, value in os.environ.items() if "STACKSIZE" not in name}
    lines = _run_limited("""
        import os
        times = [0.5, 1.0]
        rows = kestrune.simulate(times, shape=2, n0=3, n_samples=64)
        before = len(os.listdir("/proc/self/task"))
        print((kestrune.sample(n0=3, T=0.5, n_samples=5000, n_threads=4) == expected).all())
        print((kestrune.simulate(times, shape=2, n0=3, n_samples=64, n_threads=4) == rows).all())
        # The run time keeps a team's threads after the call.
        print(len(os.listdir("/proc/self/task")) - before)
        """, headroom=1024, env={**env, **settings})
    assert lines == ["True", "True", str(workers)]


PEAK_MEMORY = textwrap.dedent(
    """
    import json, sys, kestrune

    def status_bytes(key):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(key))

    kestrune.sample(n_samples=1, T=0.2)  # loads NumPy
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak starts again from here
    before = status_bytes("VmRSS:")
    kestrune.sample(**json.loads(sys.argv[1]))
    print(status_bytes("VmHWM:") - before)
    """
)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's allocator adds its own memory")
@pytest.mark.parametrize(
    "kwargs",
    [
        dict(n0=0, T=0.05, n_samples=4_000_000, n_threads=4),   # many one-column rows
        dict(n0=0, T=1000.0, n_samples=400, n_threads=4),       # few long rows
        dict(cct=1e300, shape=4_000_000, T=0.3, n_samples=8, n_threads=4),  # many stages
    ],
    ids=repr,
)
def test_the_memory_a_call_takes_is_what_the_check_counts(kwargs):
    child = subprocess.run([sys.executable, "-c", PEAK_MEMORY, json.dumps(kwargs)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    peak = int(child.stdout)
    team = min(kwargs["n_threads"], kwargs["n_samples"], len(os.sched_getaffinity(0)))
    columns = math.ceil(kwargs["T"] / 0.1)
    counted = 8 * kwargs["n_samples"] * columns + team * 8 * kwargs.get("shape", 1)
    # Everything else a call allocates is a few kilobytes per thread.
    assert peak <= counted + 2**20 * team


def _memory_files(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


MEMINFO = "MemTotal:       24000000 kB\nMemFree:        20000000 kB\nMemAvailable:   16000000 kB\n"
V1_MOUNTS = ("32 23 0:29 / {root}/fs rw - tmpfs tmpfs rw\n"
             "33 32 0:30 / {root}/fs/cpu rw,relatime - cgroup cgroup rw,cpu\n"
             "36 32 0:33 /job {root}/fs/mem\\040ory rw,relatime shared:5 - cgroup cgroup "
             "rw,memory\n")
V2_MOUNT = "42 32 0:39 / {root}/unified rw,relatime - cgroup2 cgroup2 rw\n"
V1_UNLIMITED = "9223372036854771712\n"


@pytest.mark.parametrize(
    "files, cgroups, mounts, limits, expected",
    [
        pytest.param({}, "0::/\n", "", {},
                     (16000000 * 1024, "the memory available on this machine"),
                     id="the machine only"),
        pytest.param({"unified/a/memory.max": "max\n", "unified/a/memory.current": "5\n",
                      "unified/a/b/memory.max": "3000000000\n",
                      "unified/a/b/memory.current": "1000000000\n",
                      "unified/a/b/memory.stat": "anon 1\ninactive_file 400000000\n"},
                     "0::/a/b\n", V2_MOUNT, {},
                     (2.4e9, "the memory limit of cgroup v2 /a/b"), id="v2 own cgroup"),
        pytest.param({"unified/a/memory.max": "2000000000\n",
                      "unified/a/memory.current": "1500000000\n",
                      "unified/a/b/memory.max": "max\n", "unified/a/b/memory.current": "1\n"},
                     "0::/a/b\n", V2_MOUNT, {},
                     (5e8, "the memory limit of cgroup v2 /a"), id="v2 ancestor"),
        pytest.param({"fs/mem ory/sub/memory.limit_in_bytes": V1_UNLIMITED,
                      "fs/mem ory/sub/memory.usage_in_bytes": "7\n",
                      "fs/mem ory/memory.limit_in_bytes": "1000000000\n",
                      "fs/mem ory/memory.usage_in_bytes": "600000000\n",
                      "fs/mem ory/memory.stat": "inactive_file 1\ntotal_inactive_file 100000000\n",
                      "fs/cpu/job/sub/memory.limit_in_bytes": "1\n"},
                     "5:cpu:/job/sub\n4:blkio,memory:/job/sub\n0::/\n", V1_MOUNTS, {},
                     (5e8, "the memory limit of cgroup v1 /job"), id="v1 beneath the mount's root"),
        pytest.param({"fs/mem ory/memory.limit_in_bytes": V1_UNLIMITED,
                      "fs/mem ory/memory.usage_in_bytes": "600000000\n"},
                     "4:memory:/job\n", V1_MOUNTS, {},
                     (16000000 * 1024, "the memory available on this machine"),
                     id="v1 without a limit"),
        pytest.param({"statm": "250000 1000 500 10 0 200000 0\n"}, "", "",
                     {"address_space_limit": 2e9},
                     (2e9 - 250000 * 4096, "the address-space limit of this process (RLIMIT_AS)"),
                     id="RLIMIT_AS"),
        pytest.param({"statm": "250000 1000 500 10 0 200000 0\n"}, "", "",
                     {"address_space_limit": 8e9, "data_limit": 1e9},
                     (1e9 - 200000 * 4096, "the data-size limit of this process (RLIMIT_DATA)"),
                     id="RLIMIT_DATA"),
    ],
)
def test_the_memory_check_reads_the_limits_of_the_process(tmp_path, files, cgroups, mounts,
                                                         limits, expected):
    kt = pytest.importorskip("_kestrune_testing")
    _memory_files(tmp_path, {"meminfo": MEMINFO, "cgroup": cgroups,
                             "mountinfo": mounts.format(root=tmp_path), **files})
    room = kt.memory_room(str(tmp_path / "meminfo"), str(tmp_path / "cgroup"),
                          str(tmp_path / "mountinfo"), str(tmp_path / "statm"), **limits)
    assert room == expected


# Small calls drawn from valid and invalid corners of every argument.
floats = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, 1e-300, 1e300, INF, -INF, NAN, 0.05, 0.3]),
    st.floats(min_value=0.01, max_value=10.0),
)
small_counts = st.integers(min_value=0, max_value=6)
call_arguments = st.fixed_dictionaries(
    {
        "cct": floats,
        "shape": small_counts,
        "n0": st.one_of(small_counts, st.sampled_from([2**32 - 1, 2**31])),
        "T": floats,
        "tau": floats,
        "rel_tau": st.booleans(),
        "seed": st.integers(min_value=0, max_value=2**64 - 1),
        "n_samples": small_counts,
        "batch": st.booleans(),
        "percentile": floats,
    }
)


def _affordable(args):
    """Leaves out valid calls that are simply big: populations that double many times
    over a long trajectory. A call without a single step is always cheap."""
    tau = args["tau"] * args["cct"] if args["rel_tau"] else args["tau"]
    with np.errstate(all="ignore"):
        steps = np.ceil(np.float64(args["T"]) / np.float64(tau))
        lam = np.float64(args["shape"]) * np.float64(tau) / np.float64(args["cct"])
        # About lam / shape doublings per step, each individual's own.
        doublings = lam * (steps - 1) / max(args["shape"], 1) if lam > 0 else 0.0
    if not (math.isfinite(steps) and steps > 1):
        return True
    return steps <= 200 and args["n0"] <= 6 and doublings <= 12


# Batch calls whose window is biased warn (test_batch checks when and how); this test is
# about what sample returns or raises.
@pytest.mark.filterwarnings("ignore:batch mode:RuntimeWarning")
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.filter_too_much])
@given(call_arguments.filter(_affordable))
def test_fuzzed_calls_return_or_raise_cleanly(args):
    try:
        with time_bound(20):
            one = kestrune.sample(**args, n_threads=1)
    except (ValueError, MemoryError, OverflowError):
        return
    with time_bound(20):
        three = kestrune.sample(**args, n_threads=3)
    assert np.array_equal(one, three)
    if args["n_samples"] == 0:
        assert one.dtype == np.float64 and one.shape == (0,)
        return
    tau = args["tau"] * args["cct"] if args["rel_tau"] else args["tau"]
    assert one.dtype == np.int64
    assert one.shape == (args["n_samples"], math.ceil(args["T"] / tau))
    assert ((one >= 0) & (one <= 2**32 - 1)).all()
    assert (one[:, 0] == args["n0"]).all()
