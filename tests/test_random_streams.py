"""The uniform source, the normal and the Poisson sampler against the reference model of
``reference.py``, which builds on NumPy's MT19937 stream (legacy 32-bit seeding) and the
platform's libm.

The variates are produced by block-wise, buffered and branch-free code paths, each
compiled for every instruction set the processor may have; these tests hold every one of
them to the plain definitions, draw by draw and word by word, across many blocks and at
every offset where a fast path hands over to a slow one.
"""
import itertools
import os

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from instruction_sets import isa_params

kt = pytest.importorskip("_kestrune_testing")

BLOCK = 624
U32 = 2**32
BELOW_ONE = 0.9999999999999999  # 1 - 2**-53


def ref_draws(sampler, source, n):
    return [sampler.draw(source) for _ in range(n)]


def processor_flags():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


@pytest.mark.skipif(not os.path.exists("/proc/cpuinfo"), reason="reads the kernel's flags")
def test_the_process_runs_the_largest_set_its_processor_has():
    # A set lacking one of its instructions would end the process on its first kernel.
    flags = processor_flags()
    avx2 = {"avx2", "popcnt", "bmi1", "bmi2"} <= flags
    avx512 = avx2 and {"avx512f", "avx512vl", "avx512dq"} <= flags
    assert kt.best_isa() == ("avx512" if avx512 else "avx2" if avx2 else "generic")


@pytest.mark.parametrize("seed", [0, 1, 42, 5489, 123456789, 2**31, U32 - 1])
def test_words_equal_mt19937_over_many_blocks(seed):
    # Words read one at a time and in bulk share one stream across 20 regenerations.
    n = 20 * BLOCK + 5
    src = kt.UniformSource(seed)
    head = [src.next_u32() for _ in range(3)]
    tail = src.words(n - 3)
    assert tail.dtype == np.uint32
    np.testing.assert_array_equal(np.concatenate([np.array(head, np.uint32), tail]),
                                  ref.mt19937_words(seed, n))


def test_ten_thousandth_word_of_seed_5489():
    # The published check value of MT19937.
    assert int(kt.UniformSource(5489).words(10000)[-1]) == 4123659995
    assert int(ref.mt19937_words(5489, 10000)[-1]) == 4123659995


SEEDS_TOGETHER = [0, 5489, U32 - 1, 123456789, 2**31, 1, 2, 3, U32 - 2, 7, 8, 9, 10, 11, 12, 13]


# The driver's seeding of 1, 4 or 16 streams together, and the 16 seeded by each set.
@pytest.mark.parametrize("count, isa", [(1, "best"), (4, "best"), (16, "best")]
                         + [pytest.param(16, *p.values, marks=p.marks) for p in isa_params()])
def test_sources_seeded_together_are_the_sources_of_their_seeds(count, isa):
    seeds = SEEDS_TOGETHER[:count]
    got = kt.words_seeded_together(seeds, 3 * BLOCK, isa)
    for seed, words in zip(seeds, got):
        np.testing.assert_array_equal(words, ref.mt19937_words(seed, 3 * BLOCK))


def exact_double(low, high):
    """low + high·2**32 rounded once to double (Python's int -> float is correctly
    rounded, ties to even), divided by 2**64, with 1.0 mapped to the double below."""
    return min(float(int(low) + (int(high) << 32)) / 2.0**64, BELOW_ONE)


# Word pairs (low, high) and their doubles. From low = 2^32 - 1024 on, with the high word
# all ones, the sum rounds up to 2^64 and the double is clamped below 1.
PAIR_CASES = [
    (0, 0, 0.0),
    (1, 0, 2.0**-64),
    (0, 1, 2.0**-32),
    (U32 - 1, 0, (U32 - 1) * 2.0**-64),
    (1, 2**21, 2.0**-11),  # 2**53 + 1 ties to the even 2**53
    (3, 2**21, (2**53 + 4) * 2.0**-64),  # 2**53 + 3 ties to the even 2**53 + 4
    (0, U32 - 1, 1.0 - 2.0**-32),
    (U32 - 3072, U32 - 1, 1.0 - 2.0**-52),  # tie between 2**64 - 4096 and - 2048
    (U32 - 1025, U32 - 1, BELOW_ONE),  # largest sum that still rounds below 2**64
    (U32 - 1024, U32 - 1, BELOW_ONE),  # ties up to 2**64: clamped below 1
    (U32 - 1, U32 - 1, BELOW_ONE),
    (2**31, 2**31, (2.0**63 + 2.0**31) * 2.0**-64),
]


@pytest.mark.parametrize("low, high, want", PAIR_CASES)
def test_double_from_words(low, high, want):
    assert kt.double_from_words(low, high) == want
    assert ref.double_from_words(low, high) == want
    assert exact_double(low, high) == want


@settings(max_examples=500, deadline=None, database=None)
@given(st.integers(0, U32 - 1), st.integers(0, U32 - 1))
def test_double_from_words_is_one_rounding_of_the_exact_sum(low, high):
    assert kt.double_from_words(low, high) == exact_double(low, high)


@pytest.mark.parametrize("seed", [0, 1, 5489, U32 - 1])
def test_next_double_takes_two_words_low_then_high(seed):
    words = ref.mt19937_words(seed, 2001)
    src = kt.UniformSource(seed)
    assert src.next_double() == exact_double(words[0], words[1])
    # An odd word in between: doubles are built from the stream, not from fixed pairs.
    assert src.next_u32() == words[2]
    got = src.doubles(999)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(
        got, [exact_double(words[i], words[i + 1]) for i in range(3, 2001, 2)])
    np.testing.assert_array_equal(src.words(4), ref.mt19937_words(seed, 2005)[2001:])


@pytest.mark.parametrize("isa", isa_params())
def test_block_pair_conversion_on_chosen_words(isa):
    rng = np.random.default_rng(5)
    words = rng.integers(0, 2**32, BLOCK, dtype=np.uint64).astype(np.uint32)
    for j, (low, high, _) in enumerate(PAIR_CASES):
        words[2 * j * 7], words[2 * j * 7 + 1] = low, high  # spread over vector lanes
    want = [kt.double_from_words(int(words[2 * j]), int(words[2 * j + 1])) for j in range(BLOCK // 2)]
    assert list(kt.block_pair_doubles(words, isa)) == want
    for j, (_, _, value) in enumerate(PAIR_CASES):
        assert want[j * 7] == value


@pytest.mark.parametrize("isa", isa_params())
def test_block_paths_make_the_reference_words_and_doubles(isa):
    seed = 123456789
    words, doubles = kt.block_stream(seed, 16, isa)
    assert np.array_equal(words, ref.mt19937_words(seed, 16 * BLOCK))
    r_src = ref.UniformSource(seed)
    assert list(doubles) == r_src.doubles(8 * BLOCK)


# Reads that leave the word index odd, end exactly at a block boundary or straddle one.
READ_PATTERNS = [
    [("d", 311), ("d", 1), ("d", 500)],
    [("w", 1), ("d", 400), ("w", 1), ("d", 400)],
    [("w", 623), ("d", 3), ("w", 2), ("d", 700)],
    [("w", 3), ("d", 311), ("d", 311), ("w", 1), ("d", 2)],
]


@pytest.mark.parametrize("pattern", READ_PATTERNS)
def test_mixed_words_and_doubles_follow_one_stream(pattern):
    seed = 2024
    source = kt.UniformSource(seed)
    r_src = ref.UniformSource(seed)
    for kind, count in pattern:
        if kind == "w":
            got = source.words(count)
            want = r_src.words(count)
        else:
            got = source.doubles(count)
            want = r_src.doubles(count)
        assert list(got) == want
    assert source.next_u32() == r_src.next_u32()


def continues_at(source, r_src):
    """True when the source's next words are the reference's next words."""
    return list(source.words(4)) == r_src.words(4)


@pytest.mark.parametrize(
    "mean, n",
    [
        (0.05, 4000),
        (0.5, 4000),
        (0.9, 4000),   # a mean where draws look at several doubles before branching
        (2.0, 4000),
        (3.4, 3000),
        (7.0, 2000),
        (11.999, 1000),
    ],
)
@pytest.mark.parametrize("odd_start", [False, True])
def test_product_draws_equal_reference(mean, n, odd_start):
    seed = 77
    source, r_src = kt.UniformSource(seed), ref.UniformSource(seed)
    if odd_start:  # doubles then straddle word pairs
        assert source.next_u32() == r_src.next_u32()
    got = kt.PoissonSampler(mean).draws(source, n)
    assert list(got) == ref_draws(ref.PoissonSampler(mean), r_src, n)
    assert continues_at(source, r_src)


@pytest.mark.parametrize(
    "mean, n",
    [
        (12.0, 1500),
        (12.5, 1500),
        (20.0, 1500),
        (150.0, 1000),
        (1000.0, 1000),   # candidates on both sides of the edge of the ln Γ table
        (1.0e4, 500),
        (3.0e7, 300),
    ],
)
@pytest.mark.parametrize("odd_start", [False, True])
@pytest.mark.parametrize("isa", isa_params())
def test_rejection_draws_equal_reference(mean, n, odd_start, isa):
    seed = 9
    source, r_src = kt.UniformSource(seed), ref.UniformSource(seed)
    if odd_start:
        assert source.next_u32() == r_src.next_u32()
    sampler = kt.PoissonSampler(mean, isa)
    # The normal's cached value carries from one call to the next.
    got = np.concatenate([sampler.draws(source, k) for k in (1, n // 2, n - n // 2 - 1)])
    assert list(got) == ref_draws(ref.PoissonSampler(mean), r_src, n)
    assert continues_at(source, r_src)


def test_normals_equal_reference_across_blocks():
    seed = 31337
    source, r_src = kt.UniformSource(seed), ref.UniformSource(seed)
    got = kt.StandardNormal().draws(source, 2001)
    assert list(got) == ref_draws(ref.StandardNormal(), r_src, 2001)
    assert continues_at(source, r_src)


# Means on both sides of every change of table (zero runs, masks of draws up to 2, windows
# of 4, 6, 8 doubles), of the scan for zero draws and of the product method's own windows.
TABLE_MEANS = [0.01, 0.1, 0.2, 0.21, 0.3, 0.31, 0.5, 0.6, 0.9, 0.95, 1.25, 1.6, 1.7, 2.6, 2.7,
               3.5]


# Every set's tables and walks by whole words; the generic set has none and takes every
# draw one at a time.
@pytest.mark.parametrize("isa", isa_params())
@pytest.mark.parametrize("mean", TABLE_MEANS)
@pytest.mark.parametrize("odd_start", [False, True])
@pytest.mark.parametrize("singles", [0, 150], ids=["bulk only", "with single draws"])
def test_bulk_draws_count_the_reference_draws(mean, isa, odd_start, singles):
    # Single draws between the bulk ones begin some blocks, whose tables then lack what
    # only bulk walks read.
    seed, n = 4242, 6000
    sampler = kt.PoissonSampler(mean, isa)
    assert sampler.draws_in_bulk == (isa != "generic")
    source, r_src = kt.UniformSource(seed), ref.UniformSource(seed)
    r_sampler = ref.PoissonSampler(mean)
    if odd_start:  # no whole pair is ever ready again: every draw goes one at a time
        assert source.next_u32() == r_src.next_u32()
    made = 0
    for wanted in itertools.cycle([1, 2, 37, 300, 1000]):
        if made + wanted + singles > n:
            break
        assert list(sampler.told_draws(source, singles)) == ref_draws(r_sampler, r_src, singles)
        made += singles
        taken, counts = sampler.take_draws(source, wanted)
        reference = np.bincount(ref_draws(r_sampler, r_src, taken), minlength=len(counts))
        assert counts == list(reference[:len(counts)]) and reference.sum() == taken
        if taken < wanted:  # the next draw is one the tables leave out
            assert [sampler.draw(source)] == ref_draws(r_sampler, r_src, 1)
            taken += 1
        made += taken
    assert continues_at(source, r_src)


@pytest.mark.parametrize("mean", [0.1, 0.5, 2.0])
@pytest.mark.parametrize("isa", isa_params(["avx2", "avx512"]))
def test_a_sampler_moved_to_a_new_source_reads_that_source(mean, isa):
    # A source made after another is freed may take the same memory: the sampler's table of
    # the old one must not be read as the new one's.
    sampler = kt.PoissonSampler(mean, isa)
    first = kt.UniformSource(1)
    sampler.take_draws(first, 50)
    del first
    for seed in range(2, 6):
        source = kt.UniformSource(seed)
        assert sampler.take_draws(source, 300) == kt.PoissonSampler(mean, isa).take_draws(
            kt.UniformSource(seed), 300)
        del source
