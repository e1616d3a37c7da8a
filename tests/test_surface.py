"""The Python surface of kestrune: attributes, signature, argument conversion, errors."""

import importlib.metadata

import numpy as np
import pytest

import kestrune

SIGNATURE = (
    "(cct: float = 1, shape: int = 1, n0: int = 1, T: float = 5, tau: float = 0.1, "
    "rel_tau: bool = False, seed: int = 42, n_samples: int = 100, n_threads: int = 1, "
    "batch: bool = False, percentile: float = 0.99) -> numpy.ndarray"
)

MODULE_DOC = (
    "\n        Fast multi-stage birth process simulation\n"
    "        -----------------------------------------\n\n"
    "        .. currentmodule:: kestrune\n\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n\n"
    "           sample\n    "
)

# Small arguments so that every accepted call returns quickly.
SMALL = dict(T=0.3, tau=0.1, n_samples=2)


def test_module_attributes():
    assert kestrune.__version__ == "0.0.4"
    # The build takes it from the project's metadata, the one place it is written.
    assert kestrune.__version__ == importlib.metadata.version("kestrune")
    assert kestrune.__doc__ == MODULE_DOC and len(MODULE_DOC) == 218
    public = {name for name in vars(kestrune) if not name.startswith("_")}
    assert public == {"sample", "simulate", "moments"}
    assert kestrune.sample.__doc__ == "sample" + SIGNATURE + "\n"


def test_defaults():
    result = kestrune.sample()
    assert type(result) is np.ndarray
    assert result.dtype == np.int64 and result.shape == (100, 50)
    assert result.flags.c_contiguous
    assert (result[:, 0] == 1).all()


def test_no_samples_gives_what_numpy_makes_of_an_empty_list():
    result = kestrune.sample(n_samples=0)
    assert result.dtype == np.float64 and result.shape == (0,)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(shape=2.0),
        dict(shape=-1),
        dict(n0=np.float64(3.0)),
        dict(n_samples=2**32),
        dict(seed=2**64),
        dict(seed=-1),
        dict(batch="yes"),
        dict(rel_tau=[True]),
        dict(cct="1"),
        dict(cct=None),
        dict(T=10**400),
        dict(Tau=0.1),
    ],
    ids=repr,
)
def test_rejected_arguments_raise_the_signature_type_error(kwargs):
    with pytest.raises(TypeError) as caught:
        kestrune.sample(**kwargs)
    pairs = ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    assert str(caught.value) == (
        "sample(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURE}\n\nInvoked with: kwargs: {pairs}"
    )


def test_type_error_lists_positional_and_keyword_arguments():
    with pytest.raises(TypeError) as caught:
        kestrune.sample(1.5, 2, cct=3)
    assert str(caught.value).endswith("\n\nInvoked with: 1.5, 2; kwargs: cct=3")
    with pytest.raises(TypeError):
        kestrune.sample(*range(12))


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "given, meant",
    [
        (dict(shape=True), dict(shape=1)),
        (dict(cct=True), dict(cct=1.0)),
        (dict(cct=np.float32(2.0)), dict(cct=2.0)),
        (dict(n0=np.int16(7)), dict(n0=7)),
        (dict(seed=np.uint64(2**64 - 1)), dict(seed=2**64 - 1)),
        (dict(rel_tau=None), dict(rel_tau=False)),
        (dict(rel_tau=0.5), dict(rel_tau=True)),
        (dict(rel_tau=np.bool_(True)), dict(rel_tau=True)),
        (dict(rel_tau=Truthy()), dict(rel_tau=True)),
    ],
    ids=repr,
)
def test_accepted_conversions(given, meant):
    base = dict(SMALL, n0=3, shape=2, cct=1.5)
    assert np.array_equal(kestrune.sample(**{**base, **given}), kestrune.sample(**{**base, **meant}))


def test_positional_arguments_follow_the_table_order():
    args = (1.5, 3, 4, 2.0, 0.25, False, 7, 5, 2, False, 0.9)
    names = ("cct", "shape", "n0", "T", "tau", "rel_tau", "seed", "n_samples", "n_threads",
             "batch", "percentile")
    assert np.array_equal(kestrune.sample(*args), kestrune.sample(**dict(zip(names, args))))
