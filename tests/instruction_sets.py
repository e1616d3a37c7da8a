"""The instruction sets whose kernels the tests of the random variates force, as the
test-only module names them; those the processor lacks are skipped, since running them
would end the process."""

import pytest

import _kestrune_testing as kt

ISAS = ["generic", "avx2", "avx512"]  # each includes the ones before it


def runs_here(isa):
    return ISAS.index(isa) <= ISAS.index(kt.best_isa())


def isa_params(isas=ISAS):
    """pytest parameters of the given sets, each skipped where the processor lacks it."""
    return [pytest.param(isa, marks=pytest.mark.skipif(not runs_here(isa),
                                                      reason=f"the processor has no {isa}"))
            for isa in isas]
