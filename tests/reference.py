"""Slow pure-Python reference model of kestrune's random variates and trajectories.

This module is a literal, operation-by-operation transcription of the algorithms that
the C++ extension implements: the MT19937 uniform source and its double conversion,
the polar standard normal, the Poisson sampler (product method below a mean of 12,
rejection method from 12 on), the trajectory simulation with its per-individual and
batch rules, and the batch jump plan.  It exists only to check the optimised C++ bit
for bit on short runs, so it favours readability over speed.

Rules followed throughout:

* every real operation is a single IEEE double operation, in the grouping the C++
  uses (CPython floats on x86-64 are plain SSE2 doubles, no extended precision and no
  fused multiply-add);
* ``exp``, ``log``, ``pow``, ``tgamma``, ``lgamma``, ``sqrt``, ``floor``, ``ceil`` and
  ``round`` are the platform libm's, called through ctypes, so that overflow, NaN and
  infinities flow on exactly as in C instead of raising Python exceptions (and because
  ``math.gamma``/``math.lgamma`` are CPython's own code, not libm's);
* counts are unsigned 32-bit: a batch update never takes more individuals out of a stage
  than it holds, and a step whose end would pass 4294967295 individuals raises
  OverflowError, so no count ever wraps.

The 32-bit word stream comes from NumPy's MT19937 with its legacy (``init_genrand``)
seeding, an implementation of the generator that nobody on this project wrote.

``exact_mean`` gives the exact expected population total of the continuous-time
multi-stage process, against which the sample means of simulated trajectories are
compared.
"""

from __future__ import annotations

import ctypes
import math

import numpy as np

MASK32 = 0xFFFFFFFF
U32_MAX = 4294967295

# --------------------------------------------------------------------------------------
# libm
# --------------------------------------------------------------------------------------

_libm = ctypes.CDLL("libm.so.6")


def _bind(name: str, nargs: int = 1):
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_double] * nargs
    return fn


_c_exp = _bind("exp")
_c_log = _bind("log")
_c_pow = _bind("pow", 2)
_c_tgamma = _bind("tgamma")
_c_sqrt = _bind("sqrt")
_c_floor = _bind("floor")
_c_ceil = _bind("ceil")
_c_round = _bind("round")
_c_lgamma_r = _libm.lgamma_r
_c_lgamma_r.restype = ctypes.c_double
_c_lgamma_r.argtypes = [ctypes.c_double, ctypes.POINTER(ctypes.c_int)]


def exp(x: float) -> float:
    return _c_exp(x)


def log(x: float) -> float:
    return _c_log(x)


def pow(x: float, y: float) -> float:  # noqa: A001 - deliberately libm's pow
    return _c_pow(x, y)


def tgamma(x: float) -> float:
    return _c_tgamma(x)


def lgamma(x: float) -> float:
    """ln Γ(x) from libm's re-entrant lgamma_r; the sign is discarded."""
    sign = ctypes.c_int(0)
    return _c_lgamma_r(x, ctypes.byref(sign))


def sqrt(x: float) -> float:
    return _c_sqrt(x)


def floor(x: float) -> float:
    return _c_floor(x)


def ceil(x: float) -> float:
    return _c_ceil(x)


def round_half_away(x: float) -> float:
    return _c_round(x)


def div(a: float, b: float) -> float:
    """IEEE a / b, including division by zero (which Python would raise on)."""
    a = float(a)
    b = float(b)
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a) or math.isnan(b):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


# --------------------------------------------------------------------------------------
# Uniform source
# --------------------------------------------------------------------------------------

TWO32 = 4294967296.0
TWO64 = 18446744073709551616.0
BELOW_ONE = 0.9999999999999999  # 1 - 2**-53, the largest double below 1


def double_from_words(x1: int, x2: int) -> float:
    """The double in [0, 1) made from two 32-bit words, x1 the low and x2 the high half."""
    s = float(x1) + (float(x2) * TWO32)  # product exact, sum rounded once
    r = s / TWO64  # exact: division by a power of two
    if r >= 1.0:
        return BELOW_ONE
    return r


def mt19937_words(seed: int, n: int) -> np.ndarray:
    """The first n words of NumPy's MT19937 under the legacy 32-bit seeding, as uint32."""
    bitgen = np.random.MT19937(0)
    bitgen._legacy_seeding(seed & MASK32)
    return bitgen.random_raw(n).astype(np.uint32)


class UniformSource:
    """MT19937 words (NumPy's implementation, legacy 32-bit seeding) and doubles."""

    _CHUNK = 2048

    def __init__(self, seed: int):
        self._bitgen = np.random.MT19937(0)
        self._bitgen._legacy_seeding(seed & MASK32)
        self._buffer: list[int] = []
        self._next = 0
        self.position = 0  # number of 32-bit words handed out so far

    def next_u32(self) -> int:
        if self._next >= len(self._buffer):
            self._buffer = self._bitgen.random_raw(self._CHUNK).tolist()
            self._next = 0
        word = self._buffer[self._next]
        self._next += 1
        self.position += 1
        return word

    def next_double(self) -> float:
        x1 = self.next_u32()
        x2 = self.next_u32()
        return double_from_words(x1, x2)

    def words(self, n: int) -> list[int]:
        return [self.next_u32() for _ in range(n)]

    def doubles(self, n: int) -> list[float]:
        return [self.next_double() for _ in range(n)]


# --------------------------------------------------------------------------------------
# Standard normal (polar method)
# --------------------------------------------------------------------------------------


def polar_pair(u1: float, u2: float):
    """One trial of the polar method on the uniforms u1, u2.

    Returns None when the pair is rejected, else (returned, cached): the value built
    from the second uniform, which is returned first, and the one built from the first
    uniform, which is cached for the next call.
    """
    x = (u1 + u1) - 1.0
    y = (u2 + u2) - 1.0
    r2 = (x * x) + (y * y)
    if r2 > 1.0 or r2 == 0.0:
        return None
    f = sqrt(div(log(r2) * (-2.0), r2))
    return f * y, x * f


class StandardNormal:
    mean = 0.0
    sd = 1.0

    def __init__(self):
        self.cached = 0.0
        self.has_cached = False

    def draw(self, source: UniformSource) -> float:
        if self.has_cached:
            self.has_cached = False
            return (self.cached * self.sd) + self.mean
        while True:
            u1 = source.next_double()
            u2 = source.next_double()
            pair = polar_pair(u1, u2)
            if pair is not None:
                break
        first, second = pair
        self.cached = second
        self.has_cached = True
        return (first * self.sd) + self.mean


# --------------------------------------------------------------------------------------
# Poisson sampler
# --------------------------------------------------------------------------------------

PI_4 = 0.7853981633974483  # nearest double to pi/4
SQRT_PI_2 = 1.2533141373155003  # nearest double to sqrt(pi/2), not sqrt(double(pi/2))
EXP_1_78 = 1.0129030479320018  # nearest double to e**(1/78)
ONE_78 = 0.01282051282051282  # nearest double to 1/78
HALF_DOWN = 0.4999999999999999  # (1 - 2**-52) / 2
COUNT_BOUND = 4294967295.0 + 0.4999999999999999  # rounds to 4294967295.5
REJECTION_FROM = 12.0


def _to_u32_count(x: float) -> int:
    """The sampler's conversion of an integral candidate to unsigned 32-bit."""
    if math.isnan(x):
        return 0
    return int(x + HALF_DOWN) & MASK32


class PoissonSampler:
    """Poisson variates of a fixed mean: product method below 12, rejection from 12 on."""

    def __init__(self, mean: float):
        mu = float(mean)
        self.mean = mu
        self.normal = StandardNormal()
        self.rejection = mu >= REJECTION_FROM  # False for NaN
        if not self.rejection:
            self.mean_term = exp(-mu)
            return
        m = floor(mu)
        self.m = m
        self.mean_term = log(mu)
        self.log_fact_m = lgamma(1.0 + m)
        self.sqrt_m = sqrt(m)
        self.delta = sqrt(log(div(m * 32.0, PI_4)) * (m + m))
        s = self.delta if self.delta < m else m
        d = round_half_away(s)
        self.tail_start = d
        cx = d + (m + m)
        self.cx = cx
        self.right_scale = sqrt(0.5 * cx)
        self.inv_cx = div(1.0, cx)
        self.right_area = exp(self.inv_cx) * sqrt(PI_4 * cx)
        t = ((d * 0.5) + 1.0) * (self.inv_cx * (-d))
        self.tail_area = div((cx + cx) * exp(t), d)
        # Region bounds, the same for every draw.
        self.c1 = SQRT_PI_2 * self.sqrt_m
        self.c2 = self.c1 + self.right_area
        self.c3 = self.c2 + 1.0
        self.c4 = self.c3 + 1.0
        self.c5 = self.c4 + EXP_1_78
        self.c = self.c5 + self.tail_area
        self.cx2 = ((m + m) + d) * 2.0

    def draw(self, source: UniformSource) -> int:
        if self.rejection:
            return self._draw_rejection(source)
        return self._draw_product(source)

    def _draw_product(self, source: UniformSource) -> int:
        k = 0
        p = 1.0
        while True:
            p = p * source.next_double()
            k += 1
            if not (p > self.mean_term):
                break
        return (k - 1) & MASK32

    def _draw_rejection(self, source: UniformSource) -> int:
        m = self.m
        d = self.tail_start
        while True:
            u = self.c * source.next_double()
            big_l = log(1.0 - source.next_double())
            if u <= self.c1:  # left normal region
                n = self.normal.draw(source)
                y = ((-abs(n)) * self.sqrt_m) - 1.0
                x = floor(y)
                if x < -m:
                    continue
                w = (n * (-n)) * 0.5
            elif u <= self.c2:  # right normal region
                n = self.normal.draw(source)
                y = (abs(n) * self.right_scale) + 1.0
                x = ceil(y)
                if x > d:
                    continue
                w = (y * (2.0 - y)) * self.inv_cx
            elif u <= self.c3:
                x = -1.0
                w = 0.0
            elif u <= self.c4:
                x = 0.0
                w = 0.0
            elif u <= self.c5:
                x = 1.0
                w = ONE_78
            else:  # exponential tail
                v = -log(1.0 - source.next_double())
                y = div(v * self.cx2, d) + d
                x = ceil(y)
                w = ((-d) * self.inv_cx) * ((y * 0.5) + 1.0)
            if ((big_l + w) - (self.mean_term * x)) > (self.log_fact_m - lgamma(1.0 + (x + m))):
                continue
            if (x + m) >= COUNT_BOUND:
                continue
            return _to_u32_count(x + m)


# --------------------------------------------------------------------------------------
# Trajectory simulation
# --------------------------------------------------------------------------------------

NO_BATCH_PLAN = (1.0, 0, U32_MAX, U32_MAX)  # norm, kmin, kmax, threshold


def trajectory_length(T: float, tau: float) -> int:
    """Number of recorded time steps, ceil(T / tau) in double precision."""
    return int(ceil(div(T, tau)))


def poisson_mean(shape: int, tau: float, cct: float) -> float:
    """λ = (shape × tau) / cct, multiplying first."""
    return div(float(shape) * tau, cct)


def poisson_term(lam: float, k: int) -> float:
    """p(k) = (e^-λ × λ^k) / Γ(k + 1), in that direct form, never through logarithms.

    k + 1 is formed in unsigned 32-bit arithmetic; the batch rule's k stays below
    2**32 - 1, so there it never wraps.
    """
    return div(exp(-lam) * pow(lam, float(k)), tgamma(float((k + 1) & MASK32)))


def _batch_amount(x: float) -> int:
    """A rounded batch allocation reduced to an unsigned 32-bit amount."""
    if math.isnan(x) or math.isinf(x) or abs(x) >= 9223372036854775808.0:
        return 0
    return int(x) & MASK32


def simulate_trajectory(
    shape: int,
    n0: int,
    trajectory_seed: int,
    batch: bool,
    cct: float,
    T: float,
    tau: float,
    norm: float = NO_BATCH_PLAN[0],
    kmin: int = NO_BATCH_PLAN[1],
    kmax: int = NO_BATCH_PLAN[2],
    threshold: int = NO_BATCH_PLAN[3],
) -> list[int]:
    """Population totals of one trajectory, one unsigned 32-bit value per time step.

    Raises OverflowError when the population at the end of a step would pass
    4294967295.
    """
    current = [0] * shape
    current[0] = n0
    nxt = list(current)
    n = trajectory_length(T, tau)
    totals = [0] * n
    totals[0] = n0
    lam = poisson_mean(shape, tau, cct)
    sampler = PoissonSampler(lam)
    source = UniformSource(trajectory_seed)

    def move(i: int, jump: int, amount: int) -> int:
        """Move `amount` individuals of stage i by `jump` stages; returns the net change.

        Python's integers do not wrap: each pass doubles the amount exactly."""
        dest, q = divmod(jump + i, shape)[::-1]
        nxt[i] -= amount
        added = amount << q
        nxt[dest] += added
        return added - amount

    for t in range(1, n):
        net = 0
        for i in range(shape):
            c = current[i]
            if batch and c >= threshold:
                unallocated = c
                for k in range(kmin, kmax):
                    x = round_half_away(div(poisson_term(lam, k) * float(c), norm))
                    amount = min(_batch_amount(x), unallocated)
                    unallocated -= amount
                    net += move(i, k, amount)
            elif c > 0:
                for _ in range(c):
                    d = sampler.draw(source)
                    net += move(i, d, 1)
        total = totals[t - 1] + net
        if total > U32_MAX:
            raise OverflowError(f"population passes 4294967295 at step {t}")
        assert min(nxt) >= 0 and sum(nxt) == total
        current = list(nxt)
        totals[t] = total
    return totals


# --------------------------------------------------------------------------------------
# Batch jump plan
# --------------------------------------------------------------------------------------


def _search(lam: float, target: float) -> int:
    """First jump count whose cumulative probability exceeds target, or ceil(bound)."""
    bound = (sqrt(lam) * 10.0) + lam
    if bound > U32_MAX:  # k would wrap before reaching the bound: the search cannot end
        raise ValueError(f"search bound {bound!r} beyond the 32-bit jump counts")
    k = 0
    s = 0.0
    while True:
        if not (float(k) < bound):
            return k
        s = s + poisson_term(lam, k)
        if s > target:
            return k
        k = (k + 1) & MASK32


def compute_jump_plan(shape: int, tau: float, cct: float, percentile: float):
    """The batch plan (norm, kmin, kmax, threshold) for one call."""
    lam = poisson_mean(shape, tau, cct)
    lower = (1.0 - percentile) * 0.5
    kmin = _search(lam, lower)
    upper = percentile + lower
    kmax = _search(lam, upper)
    if kmin < kmax:
        norm = 0.0
        m = 1.0
        for k in range(kmin, kmax):
            p = poisson_term(lam, k)
            norm = norm + p
            if p < m:
                m = p
        inverse = div(1.0, m)
        if inverse > U32_MAX:  # includes 1/0 = inf: the threshold is capped
            threshold = U32_MAX
        else:
            threshold = int(ceil(inverse))
    else:
        norm = 0.0
        threshold = 1
    return norm, kmin, kmax, threshold


# --------------------------------------------------------------------------------------
# Exact mean of the continuous-time process
# --------------------------------------------------------------------------------------


def stage_generator(shape: int, cct: float) -> np.ndarray:
    """Mean generator A of the stage counts: leave every stage at rate r = shape / cct,
    enter stage j > 0 from j - 1 at rate r, enter stage 0 from the last stage at 2r."""
    r = shape / cct
    a = np.zeros((shape, shape))
    for j in range(shape):
        a[j, j] -= r
        if j > 0:
            a[j, j - 1] += r
    a[0, shape - 1] += 2.0 * r
    return a


def exact_mean(shape: int, cct: float, n0: int, times) -> np.ndarray:
    """Expected population total 1ᵀ·exp(A·t)·e₀·n0 at each of the given times.

    Stepping by Poisson(λ) stages per step has exactly this mean at the step times,
    since exp(A·τ) = Σ_d Poisson(d; λ) W^d with W the doubling shift.
    """
    from scipy.linalg import expm

    a = stage_generator(shape, cct)
    start = np.zeros(shape)
    start[0] = float(n0)
    return np.array([expm(a * float(t)).dot(start).sum() for t in times])
