"""kestrune samples as lazy dask arrays, computed in blocks of rows on any dask scheduler.

``kestrune_dask.sample`` takes the arguments of ``kestrune.sample`` plus
``block_samples`` and returns a ``dask.array.Array``. Row ``i`` of ``kestrune.sample``
depends only on ``seed + i``, so each block of rows is one ``kestrune.sample`` call with
the seed advanced by the block's first row, and ``.compute()`` equals
``kestrune.sample(...)`` bit for bit, whatever the block size and the scheduler.

``kestrune_dask.simulate`` does the same for ``kestrune.simulate``, with ``chunks`` rows
per block; its row ``i`` depends only on ``(seed, i)``, and each block computes its own
range of rows. ``kestrune.simulate`` releases the interpreter lock, so dask's threaded
scheduler runs its blocks side by side.

``kestrune.sample`` holds the interpreter lock for the whole call, so dask's threaded
scheduler runs one block at a time: use ``n_threads`` to put a machine's cores to work
inside each block, or worker processes (``distributed``) to run blocks side by side.

Worker processes should be spawned, not forked: the OpenMP run time that ``kestrune``
uses does not survive a fork once it has started its threads, so in a process forked
after a multi-threaded call ``kestrune.sample`` runs on one thread only, whatever
``n_threads`` asks, and says so once with a ``RuntimeWarning``. ``distributed.LocalCluster``
and dask's ``processes`` scheduler spawn by default; keep it so
(``distributed.worker.multiprocessing-method`` and ``multiprocessing.context`` left at
``"spawn"``).
"""

from __future__ import annotations

import contextlib
import math
import operator
import re
import warnings
from collections.abc import Sequence
from typing import Any, Literal, SupportsFloat, cast

import numpy as np
import numpy.typing as npt

# dask comes with the extra "dask", not with kestrune: say so rather than name a module.
try:
    import dask.array as da
except ModuleNotFoundError as missing:
    if missing.name is None or missing.name.split(".")[0] != "dask":
        raise
    raise ImportError(
        'kestrune_dask needs dask, which kestrune installs as an extra: pip install "kestrune[dask]"',
        name="dask",
    ) from missing

import kestrune

__all__ = ["DEFAULT_BLOCK_SAMPLES", "sample", "simulate"]

DEFAULT_BLOCK_SAMPLES = 1000
"""Rows per block unless ``block_samples`` (``chunks`` for ``simulate``) says otherwise."""

_SEED_MODULUS = 2**64
_SAMPLE_NUMBER = re.compile(r"^sample (\d+)")


def sample(
    cct: float = 1,
    shape: int = 1,
    n0: int = 1,
    T: float = 5,
    tau: float = 0.1,
    rel_tau: bool = False,
    seed: int = 42,
    n_samples: int = 100,
    n_threads: int = 1,
    batch: bool = False,
    percentile: float = 0.99,
    *,
    block_samples: int = DEFAULT_BLOCK_SAMPLES,
) -> da.Array:
    """Lazy ``kestrune.sample``: the same trajectories as a dask array of row blocks.

    The eleven arguments are those of ``kestrune.sample``, with the same meaning,
    defaults and conversions; they are checked here, when the array is made, by a call
    of ``kestrune.sample`` with no samples.

    Args:
        block_samples: Rows per block (keyword only, at least 1). Each block is one
            ``kestrune.sample`` call with ``n_samples=block_samples`` (fewer for the
            last block) and ``seed`` advanced by the block's first row. A block takes
            ``8 * block_samples * ceil(T / step)`` bytes. Default 1000.

    ``n_threads`` is passed on to every block: set it to the cores a dask worker may use.

    Returns:
        A dask array of dtype int64 and shape ``(n_samples, ceil(T / step))`` with
        ``step = tau * cct`` when ``rel_tau`` is true and ``tau`` otherwise, chunked
        into ``block_samples`` rows and all columns. Its computed value equals
        ``kestrune.sample(...)`` with the same eleven arguments. For ``n_samples == 0``
        it is, like ``kestrune.sample``'s result, a float64 array of shape ``(0,)``.

    Raises:
        TypeError, ValueError: as ``kestrune.sample`` does for the same arguments
            (``n_samples`` is checked here, the others by ``kestrune.sample``).
        ValueError: ``block_samples`` below 1.

    Warns:
        RuntimeWarning: batch mode's warning of a biased final mean, as
            ``kestrune.sample`` gives it, once, when the array is made; the blocks do not
            repeat it.
    """
    rows = operator.index(n_samples)
    if not 0 <= rows <= 0xFFFFFFFF:
        raise TypeError(f"n_samples must be an int from 0 to 4294967295, got {rows}")
    block_rows = operator.index(block_samples)
    if block_rows < 1:
        raise ValueError(f"block_samples must be at least 1, got {block_rows}")
    # A call with no samples converts and checks the other arguments exactly as the
    # blocks will, so a bad argument fails here rather than in a worker at compute time.
    empty = kestrune.sample(
        cct, shape, n0, T, tau, rel_tau, seed, 0, n_threads, batch, percentile
    )
    if rows == 0:
        nothing: da.Array = da.from_array(empty)
        return nothing

    columns = _trajectory_length(T, tau, cct, rel_tau)
    first_rows = range(0, rows, block_rows)
    row_chunks = tuple(min(block_rows, rows - first) for first in first_rows)
    base_seed = operator.index(seed)
    blocks: da.Array = da.map_blocks(
        _sample_block,
        dtype=np.int64,
        chunks=(row_chunks, (columns,)),
        meta=np.empty((0, 0), dtype=np.int64),
        token="kestrune-sample",
        arguments=(cct, shape, n0, T, tau, rel_tau, base_seed, n_threads, batch, percentile),
    )
    return blocks


def _trajectory_length(
    T: SupportsFloat, tau: SupportsFloat, cct: SupportsFloat, rel_tau: object
) -> int:
    """The number of columns ``kestrune.sample`` returns: ``ceil(T / step)`` in doubles."""
    step = float(tau) * float(cct) if bool(rel_tau) else float(tau)
    try:
        quotient = float(T) / step
    except ZeroDivisionError:
        quotient = math.nan
    if not (math.isfinite(quotient) and quotient > 0.0):
        raise ValueError(f"T / tau must be finite and greater than 0 (got {quotient!r})")
    length = math.ceil(quotient)
    if length > 0xFFFFFFFF:
        raise ValueError(f"the trajectory length ceil(T / tau) = {length} exceeds 4294967295")
    return length


def _sample_block(
    *,
    arguments: tuple[Any, ...],
    block_info: dict[Any, Any],
) -> npt.NDArray[np.int64]:
    """One block of rows: ``kestrune.sample`` from the block's first row on."""
    (first, stop), _ = block_info[None]["array-location"]
    cct, shape, n0, T, tau, rel_tau, seed, n_threads, batch, percentile = arguments
    # kestrune reduces the seed modulo 2**32 itself; reducing modulo 2**64 here keeps
    # the sum within its unsigned 64-bit argument and leaves the low 32 bits unchanged.
    block_seed = (seed + first) % _SEED_MODULUS
    # Batch mode's warning was given when the array was made; every block would repeat
    # it, and turn it into an error where warnings are errors. A filter of this block's
    # own, first in the list and matching only the block's call, keeps it out. Unlike
    # warnings.catch_warnings, which restores the whole list and so undoes what other
    # threads changed meanwhile (dask runs blocks on several), it leaves the rest of the
    # list alone.
    quiet = ("ignore", _BATCH_MODE, RuntimeWarning, _THIS_MODULE, _BLOCK_CALL_LINE)
    filters = cast("list[Any]", warnings.filters)
    filters.insert(0, quiet)
    try:
        return _block_rows(
            (cct, shape, n0, T, tau, rel_tau, block_seed, stop - first, n_threads, batch,
             percentile)
        )
    except OverflowError as error:
        # kestrune numbers the samples of this block from 0; name the row of the array.
        message = _SAMPLE_NUMBER.sub(
            lambda found: f"sample {first + int(found[1])}", str(error), count=1
        )
        raise OverflowError(message) from None
    finally:
        with contextlib.suppress(ValueError):  # a thread may have restored a list without it
            filters.remove(quiet)


# The blocks call kestrune.sample from the line below the def, the line their filter
# matches: keep the call there (a call over several lines counts as its first line).
def _block_rows(arguments: tuple[Any, ...]) -> npt.NDArray[np.int64]:
    return kestrune.sample(*arguments)


_BLOCK_CALL_LINE = _block_rows.__code__.co_firstlineno + 1
_BATCH_MODE = re.compile("batch mode")
_THIS_MODULE = re.compile(re.escape(__name__) + r"\Z")


def simulate(
    times: npt.ArrayLike,
    *,
    cct: float = 1.0,
    shape: int = 1,
    n0: int | Sequence[int] = 1,
    death_rate: float = 0.0,
    start: Literal["first", "stable"] = "first",
    stages: bool = False,
    seed: int = 42,
    n_samples: int = 100,
    n_threads: int = 1,
    method: Literal["exact", "step"] = "exact",
    tau: float | None = None,
    chunks: int | Sequence[int] = DEFAULT_BLOCK_SAMPLES,
) -> da.Array:
    """Lazy ``kestrune.simulate``: the same trajectories as a dask array of row blocks.

    The arguments are those of ``kestrune.simulate``, with the same meaning and defaults;
    they are checked here, when the array is made, by a call of ``kestrune.simulate`` with
    no samples.

    Args:
        chunks: Rows per block: an int (every block but the last that many rows, at least
            1), or a sequence of block sizes that add up to ``n_samples``. Each block is one
            call that computes its rows, from the block's first row on; a row depends only
            on ``(seed, row)``, so the blocks cut nothing. Default 1000.

    ``n_threads`` is passed on to every block. ``kestrune.simulate`` releases the
    interpreter lock, so the threaded scheduler runs several blocks at once; set
    ``n_threads`` to 1 there and let the scheduler's threads take the cores, or give each
    block the cores of a worker process.

    Returns:
        A dask array of dtype int64 and shape ``(n_samples, len(times))``, or
        ``(n_samples, len(times), shape)`` with ``stages=True``, chunked into blocks of
        rows; its computed value equals ``kestrune.simulate(...)`` with the same arguments.

    Raises:
        TypeError, ValueError: as ``kestrune.simulate`` does for the same arguments, and a
            ValueError for ``chunks`` that are not positive or do not add up to
            ``n_samples``.
        OverflowError: when computed, as ``kestrune.simulate`` raises it, naming the row
            of the whole array.
    """
    per_stage = isinstance(n0, (Sequence, np.ndarray)) and not isinstance(n0, (str, bytes))
    given: dict[str, Any] = dict(cct=cct, shape=shape, n0=tuple(cast(Sequence[int], n0)) if per_stage else n0,
                 death_rate=death_rate, start=start, stages=stages, seed=seed,
                 n_threads=n_threads, method=method, tau=tau)
    probe = kestrune.simulate(times, **given, n_samples=0)
    grid = np.asarray(times, dtype=np.float64)
    rows = operator.index(n_samples)
    if isinstance(chunks, int) or hasattr(chunks, "__index__"):
        size = operator.index(cast(int, chunks))
        if size < 1:
            raise ValueError(f"chunks must be at least 1 row, got {size}")
        row_chunks = tuple(min(size, rows - first) for first in range(0, rows, size))
    else:
        row_chunks = tuple(operator.index(c) for c in chunks)
        if any(c < 1 for c in row_chunks) or sum(row_chunks) != rows:
            raise ValueError(
                f"chunks must be positive row counts that add up to n_samples={rows}, "
                f"got {row_chunks}"
            )
    if rows == 0:
        nothing: da.Array = da.from_array(probe)
        return nothing
    blocks: da.Array = da.map_blocks(
        _simulate_block,
        dtype=np.int64,
        chunks=(row_chunks,) + tuple((extent,) for extent in probe.shape[1:]),
        meta=np.empty((0,) * probe.ndim, dtype=np.int64),
        token="kestrune-simulate",
        times=grid,
        arguments=given,
    )
    return blocks


def _simulate_block(
    *,
    times: npt.NDArray[np.float64],
    arguments: dict[str, Any],
    block_info: dict[Any, Any],
) -> npt.NDArray[np.int64]:
    """One block of rows: kestrune.simulate's rows from the block's first row on."""
    (first, stop), *_ = block_info[None]["array-location"]
    rows: npt.NDArray[np.int64] = kestrune._simulate_rows(
        times, **arguments, n_samples=stop - first, first_row=first
    )
    return rows
