"""The uniform source, the normal and the Poisson sampler against oracles built on
NumPy's MT19937 stream (legacy 32-bit seeding) and the platform's libm.

The variates are produced by block-wise, buffered and branch-free code paths; these tests
hold them to the plain definitions, draw by draw and word by word, across many blocks and
at every offset where a fast path hands over to a slow one.
"""
import ctypes
import ctypes.util
import itertools

import numpy as np
import pytest

kt = pytest.importorskip("_kestrune_testing")

BLOCK = 624

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("log", "exp", "sqrt", "floor", "ceil", "round"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double]
_libm.lgamma_r.restype = ctypes.c_double
_libm.lgamma_r.argtypes = [ctypes.c_double, ctypes.POINTER(ctypes.c_int)]


def lgamma(x):
    sign = ctypes.c_int()
    return _libm.lgamma_r(x, ctypes.byref(sign))


def reference_words(seed, n):
    bits = np.random.MT19937()
    bits._legacy_seeding(seed)
    return bits.random_raw(n).astype(np.uint32)


class ReferenceStream:
    """MT19937 words from NumPy, doubles built from them as the definition says."""

    def __init__(self, seed, n_words):
        self.words = reference_words(seed, n_words)
        self.position = 0

    def next_u32(self):
        word = int(self.words[self.position])
        self.position += 1
        return word

    def next_double(self):
        low = self.next_u32()
        high = self.next_u32()
        r = float(low + high * 2**32) * 2.0**-64  # one rounding, then an exact scaling
        return 0.9999999999999999 if r >= 1.0 else r


def reference_normal_draws(stream):
    """Polar method; the value from the second uniform first, then the cached one."""
    while True:
        x = (lambda u: (u + u) - 1.0)(stream.next_double())
        y = (lambda u: (u + u) - 1.0)(stream.next_double())
        r2 = (x * x) + (y * y)
        if r2 > 1.0 or r2 == 0.0:
            continue
        f = _libm.sqrt((_libm.log(r2) * -2.0) / r2)
        yield ((f * y) * 1.0) + 0.0
        yield ((x * f) * 1.0) + 0.0


def reference_poisson(mean, stream, n):
    if not mean >= 12.0:
        limit = _libm.exp(-mean)
        out = []
        for _ in range(n):
            k, p = 0, 1.0
            while True:
                p = p * stream.next_double()
                k += 1
                if not p > limit:
                    break
            out.append(k - 1)
        return out

    quarter_pi = 0.7853981633974483
    m = _libm.floor(mean)
    mean_term = _libm.log(mean)
    log_fact_m = lgamma(1.0 + m)
    sqrt_m = _libm.sqrt(m)
    delta = _libm.sqrt(_libm.log((m * 32.0) / quarter_pi) * (m + m))
    d = _libm.round(delta if delta < m else m)
    cx = d + (m + m)
    right_scale = _libm.sqrt(0.5 * cx)
    inv_cx = 1.0 / cx
    right_area = _libm.exp(inv_cx) * _libm.sqrt(quarter_pi * cx)
    tail_area = ((cx + cx) * _libm.exp(((d * 0.5) + 1.0) * (inv_cx * (-d)))) / d
    c1 = 1.2533141373155003 * sqrt_m
    c2 = c1 + right_area
    c3 = c2 + 1.0
    c4 = c3 + 1.0
    c5 = c4 + 1.0129030479320018
    c = c5 + tail_area
    cx2 = ((m + m) + d) * 2.0
    normals = reference_normal_draws(stream)

    out = []
    while len(out) < n:
        u = c * stream.next_double()
        L = _libm.log(1.0 - stream.next_double())
        if u <= c1:
            z = next(normals)
            x = _libm.floor(((-abs(z)) * sqrt_m) - 1.0)
            if x < -m:
                continue
            w = (z * (-z)) * 0.5
        elif u <= c2:
            z = next(normals)
            y = (abs(z) * right_scale) + 1.0
            x = _libm.ceil(y)
            if x > d:
                continue
            w = (y * (2.0 - y)) * inv_cx
        elif u <= c3:
            x, w = -1.0, 0.0
        elif u <= c4:
            x, w = 0.0, 0.0
        elif u <= c5:
            x, w = 1.0, 0.01282051282051282
        else:
            v = -_libm.log(1.0 - stream.next_double())
            y = ((v * cx2) / d) + d
            x = _libm.ceil(y)
            w = ((-d) * inv_cx) * ((y * 0.5) + 1.0)
        if ((L + w) - (mean_term * x)) > (log_fact_m - lgamma(1.0 + (x + m))):
            continue
        if x + m >= 4294967295.5:
            continue
        out.append(int(x + m))
    # A normal left in the cache belongs to the sampler, not to the stream: the
    # generator's own position is what the caller compares.
    return out


@pytest.mark.parametrize("seed", [0, 1, 42, 5489, 2**31, 2**32 - 1])
def test_words_equal_mt19937_over_many_blocks(seed):
    n = 20 * BLOCK + 5
    assert np.array_equal(kt.UniformSource(seed).words(n), reference_words(seed, n))


BLOCK_ISAS = ["generic", "avx2", "avx512"]
BLOCK_PATHS = pytest.mark.parametrize(
    "isa",
    [pytest.param(isa, marks=pytest.mark.skipif(
        BLOCK_ISAS.index(isa) > BLOCK_ISAS.index(kt.best_isa()), reason="not on this processor"))
     for isa in BLOCK_ISAS],
)

# Word pairs (low, high) and their doubles. From low = 2^32 - 1024 on, with the high word
# all ones, the sum rounds up to 2^64 and the double is clamped below 1.
PAIR_CASES = [
    (0, 0, 0.0),
    (1, 0, 2.0**-64),
    (0, 1, 2.0**-32),
    (2**32 - 1, 0, (2.0**32 - 1) * 2.0**-64),
    (2**32 - 1025, 2**32 - 1, 1.0 - 2.0**-53),
    (2**32 - 1024, 2**32 - 1, 0.9999999999999999),
    (2**32 - 1, 2**32 - 1, 0.9999999999999999),
    (2**31, 2**31, (2.0**63 + 2.0**31) * 2.0**-64),
]


@pytest.mark.parametrize("count, isa", [(4, "best"), (16, "generic"), (16, "avx2"), (16, "avx512")])
def test_sources_seeded_together_are_the_sources_of_their_seeds(count, isa):
    if isa in BLOCK_ISAS and BLOCK_ISAS.index(isa) > BLOCK_ISAS.index(kt.best_isa()):
        pytest.skip("not on this processor")
    seeds = [0, 5489, 2**32 - 1, 123456789, 2**31, 1, 2, 3, 2**32 - 2, 7, 8, 9, 10, 11, 12, 13][:count]
    got = kt.words_seeded_together(seeds, 3 * BLOCK, isa)
    for seed, words in zip(seeds, got):
        np.testing.assert_array_equal(words, reference_words(seed, 3 * BLOCK))


@pytest.mark.parametrize("low, high, want", PAIR_CASES)
def test_double_from_words(low, high, want):
    assert kt.double_from_words(low, high) == want


@BLOCK_PATHS
def test_block_pair_conversion_on_chosen_words(isa):
    rng = np.random.default_rng(5)
    words = rng.integers(0, 2**32, BLOCK, dtype=np.uint64).astype(np.uint32)
    for j, (low, high, _) in enumerate(PAIR_CASES):
        words[2 * j * 7], words[2 * j * 7 + 1] = low, high  # spread over vector lanes
    want = [kt.double_from_words(int(words[2 * j]), int(words[2 * j + 1])) for j in range(BLOCK // 2)]
    assert list(kt.block_pair_doubles(words, isa)) == want
    for j, (_, _, value) in enumerate(PAIR_CASES):
        assert want[j * 7] == value


@BLOCK_PATHS
def test_block_paths_make_the_reference_words_and_doubles(isa):
    seed = 123456789
    words, doubles = kt.block_stream(seed, 16, isa)
    assert np.array_equal(words, reference_words(seed, 16 * BLOCK))
    ref = ReferenceStream(seed, 16 * BLOCK)
    assert list(doubles) == [ref.next_double() for _ in range(8 * BLOCK)]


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
    ref = ReferenceStream(seed, 8 * BLOCK)
    for kind, count in pattern:
        if kind == "w":
            got = source.words(count)
            want = [ref.next_u32() for _ in range(count)]
        else:
            got = source.doubles(count)
            want = [ref.next_double() for _ in range(count)]
        assert list(got) == want
    assert source.next_u32() == ref.next_u32()


def continues_at(source, ref):
    """True when the source's next words are the reference's next words."""
    return list(source.words(4)) == [ref.next_u32() for _ in range(4)]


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
    source = kt.UniformSource(seed)
    ref = ReferenceStream(seed, 2 * n * (int(mean) + 8) + 4 * BLOCK)
    if odd_start:  # doubles then straddle word pairs
        assert source.next_u32() == ref.next_u32()
    got = kt.PoissonSampler(mean).draws(source, n)
    assert list(got) == reference_poisson(mean, ref, n)
    assert continues_at(source, ref)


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
def test_rejection_draws_equal_reference(mean, n, odd_start):
    seed = 9
    source = kt.UniformSource(seed)
    ref = ReferenceStream(seed, 40 * n + 4 * BLOCK)
    if odd_start:
        assert source.next_u32() == ref.next_u32()
    sampler = kt.PoissonSampler(mean)
    got = np.concatenate([sampler.draws(source, k) for k in (1, n // 2, n - n // 2 - 1)])
    assert list(got) == reference_poisson(mean, ref, n)
    assert continues_at(source, ref)


def test_normals_equal_reference_across_blocks():
    seed = 31337
    source = kt.UniformSource(seed)
    ref = ReferenceStream(seed, 12 * BLOCK)
    got = kt.StandardNormal().draws(source, 2001)
    assert list(got) == list(itertools.islice(reference_normal_draws(ref), 2001))


def table_sampler(mean, bulk):
    try:
        return kt.PoissonSampler(mean, bulk)
    except ValueError:
        pytest.skip(f"the processor has no {bulk}")


# Means on both sides of every change of table (zero runs, masks of draws up to 2, windows
# of 4, 6, 8 doubles), of the scan for zero draws and of the product method's own windows.
TABLE_MEANS = [0.01, 0.1, 0.2, 0.21, 0.3, 0.31, 0.5, 0.6, 0.9, 0.95, 1.25, 1.6, 1.7, 2.6, 2.7,
               3.5]


@pytest.mark.parametrize("bulk", ["avx2", "avx512"])
@pytest.mark.parametrize("mean", TABLE_MEANS)
@pytest.mark.parametrize("odd_start", [False, True])
@pytest.mark.parametrize("singles", [0, 150], ids=["bulk only", "with single draws"])
def test_bulk_draws_count_the_reference_draws(mean, bulk, odd_start, singles):
    # Single draws between the bulk ones begin some blocks, whose tables then lack what
    # only bulk walks read.
    seed, n = 4242, 6000
    sampler = table_sampler(mean, bulk)
    assert sampler.draws_in_bulk
    source = kt.UniformSource(seed)
    ref = ReferenceStream(seed, 2 * n * (int(mean) + 8) + 4 * BLOCK)
    if odd_start:  # no whole pair is ever ready again: every draw goes one at a time
        assert source.next_u32() == ref.next_u32()
    made = 0
    for wanted in itertools.cycle([1, 2, 37, 300, 1000]):
        if made + wanted + singles > n:
            break
        assert list(sampler.told_draws(source, singles)) == reference_poisson(mean, ref, singles)
        made += singles
        taken, counts = sampler.take_draws(source, wanted)
        reference = np.bincount(reference_poisson(mean, ref, taken), minlength=len(counts))
        assert counts == list(reference[:len(counts)]) and reference.sum() == taken
        if taken < wanted:  # the next draw is one the tables leave out
            assert [sampler.draw(source)] == reference_poisson(mean, ref, 1)
            taken += 1
        made += taken
    assert continues_at(source, ref)


@pytest.mark.parametrize("mean", [0.1, 0.5, 2.0])
def test_a_sampler_moved_to_a_new_source_reads_that_source(mean):
    # A source made after another is freed may take the same memory: the sampler's table of
    # the old one must not be read as the new one's.
    sampler = table_sampler(mean, "avx2")
    first = kt.UniformSource(1)
    sampler.take_draws(first, 50)
    del first
    for seed in range(2, 6):
        source = kt.UniformSource(seed)
        assert sampler.take_draws(source, 300) == kt.PoissonSampler(mean, "avx2").take_draws(
            kt.UniformSource(seed), 300)
        del source
