#include "model/pair_propagation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/math.hpp"

namespace kestrune {
namespace {

// A row's window: the offsets whose terms g_r h_(a-r) reach this fraction of the largest.
// What it leaves out adds some 1e-19 of a row a span; the bound stays near 1e-17 after
// hundreds of spans, far inside `certified`, while the window of Poisson(100) shrinks from
// the 640 offsets of its 2^-1000 run to about 180.
constexpr double window_fraction = 0x1p-60;
// The bound that the covariance's errors must meet: certified * sqrt(var_a var_b) +
// unresolved * max var. 2^-44 (6e-14) is a small part of the promised 1e-9 and of what the
// subtraction of the means' outer products already costs; 2^-1000 is where the promise
// stops resolving values.
constexpr double certified = 0x1p-44;
constexpr double unresolved = 0x1p-1000;

// Rows per tile (they share every input row they read) and columns per block (the input
// rows of a block stay in the cache while the tiles pass over them).
constexpr std::size_t tile_rows = 6;
constexpr std::size_t block_columns = 256;

// The hot loop: out[i * width + j] = sum_n weights[n * R + i] * rows[n][j], i < R, j < width.
// Four columns at a time, so that the R x 4 sums stay in registers; plain loops that GCC
// vectorises at the baseline instruction set.
template <std::size_t R>
void weighted_row_sums(const double* const* rows, const double* weights, std::size_t count,
                       std::size_t width, double* out) {
    constexpr std::size_t columns = 4;
    std::size_t j0 = 0;
    for (; j0 + columns <= width; j0 += columns) {
        double sum[R][columns] = {};
        for (std::size_t n = 0; n < count; ++n) {
            const double* x = rows[n] + j0;
            const double* w = weights + n * R;
            for (std::size_t i = 0; i < R; ++i) {
                for (std::size_t j = 0; j < columns; ++j) sum[i][j] += w[i] * x[j];
            }
        }
        for (std::size_t i = 0; i < R; ++i) {
            for (std::size_t j = 0; j < columns; ++j) out[i * width + j0 + j] = sum[i][j];
        }
    }
    for (; j0 < width; ++j0) {
        double sum[R] = {};
        for (std::size_t n = 0; n < count; ++n) {
            for (std::size_t i = 0; i < R; ++i) sum[i] += weights[n * R + i] * rows[n][j0];
        }
        for (std::size_t i = 0; i < R; ++i) out[i * width + j0] = sum[i];
    }
}

// Each row's window of kernel positions and, when narrowed, the new error bound.
void row_windows(const PairMoments& pairs, std::size_t first, double factor,
                 PairScratch& scratch, std::vector<double>& error) {
    const std::size_t s = pairs.size;
    const std::size_t length = scratch.kernel.size();
    scratch.low.assign(s, 0);
    scratch.high.assign(s, length - 1);
    if (!pairs.narrowed) return;
    // h and e in reverse, twice over: position o of row a reads input row (a - first - o)
    // mod s, found at (s - 1 - (a - first) mod s) + o here, so no index wraps.
    scratch.spread.resize(2 * s);
    scratch.errors.resize(2 * s);
    for (std::size_t c = 0; c < s; ++c) {
        const double h = platform::sqrt(pairs.twisted[c * s + c]);
        const std::size_t reversed = s - 1 - c;
        scratch.spread[reversed] = scratch.spread[reversed + s] = h;
        scratch.errors[reversed] = scratch.errors[reversed + s] = pairs.error[c];
    }
    scratch.terms.resize(length);
    const double* kernel = scratch.kernel.data();
    const double carried = platform::sqrt(factor);
    error.resize(s);
    constexpr std::size_t lanes = 4;  // independent maxima and sums, for the vector unit
    for (std::size_t a = 0; a < s; ++a) {
        const std::size_t offset = s - 1 - (a + s - first) % s;
        const double* h = scratch.spread.data() + offset;
        const double* e = scratch.errors.data() + offset;
        double* terms = scratch.terms.data();
        double largest[lanes] = {}, propagated[lanes] = {};
        std::size_t o = 0;
        for (; o + lanes <= length; o += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) {
                const double term = kernel[o + l] * h[o + l];
                terms[o + l] = term;
                largest[l] = largest[l] < term ? term : largest[l];
                propagated[l] += kernel[o + l] * e[o + l];
            }
        }
        for (; o < length; ++o) {
            terms[o] = kernel[o] * h[o];
            largest[0] = largest[0] < terms[o] ? terms[o] : largest[0];
            propagated[0] += kernel[o] * e[o];
        }
        const double most = std::max(std::max(largest[0], largest[1]),
                                     std::max(largest[2], largest[3]));
        const double threshold = most * window_fraction;
        std::size_t low = 0, high = length;
        while (low < length && !(terms[low] >= threshold && terms[low] > 0.0)) ++low;
        while (high > low && !(terms[high - 1] >= threshold && terms[high - 1] > 0.0)) --high;
        double left_out = 0.0;
        for (std::size_t q = 0; q < low; ++q) left_out += terms[q];
        for (std::size_t q = high; q < length; ++q) left_out += terms[q];
        if (high == low) {  // nothing there: an empty window
            scratch.low[a] = 1;
            scratch.high[a] = 0;
        } else {
            scratch.low[a] = low;
            scratch.high[a] = high - 1;
        }
        error[a] = carried * (((propagated[0] + propagated[1]) + (propagated[2] + propagated[3])) +
                              left_out);
    }
}

// One convolution pass: for every tile of rows a, the row sums of the kernel's window over
// the input rows (a - first - o) mod s of `in`, over the columns [begin(a0), end(a0)),
// handed to store(a0, rows, j0, width, sums).
template <typename Columns, typename Store>
bool convolve_rows(std::size_t s, std::size_t first, const double* in, PairScratch& scratch,
                   WorkBudget& budget, Columns columns, Store store) {
    const std::vector<double>& kernel = scratch.kernel;
    scratch.sums.resize(tile_rows * block_columns);
    double* sums = scratch.sums.data();
    for (std::size_t j0 = 0; j0 < s; j0 += block_columns) {
        for (std::size_t a0 = 0; a0 < s; a0 += tile_rows) {
            const std::size_t rows = std::min(tile_rows, s - a0);
            const auto [begin, end] = columns(a0, rows);
            const std::size_t from = std::max(begin, j0);
            const std::size_t to = std::min(end, j0 + block_columns);
            if (from >= to) continue;
            const std::size_t width = to - from;
            std::size_t lo = kernel.size(), hi = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                if (scratch.low[a0 + i] > scratch.high[a0 + i]) continue;
                lo = std::min(lo, scratch.low[a0 + i]);
                hi = std::max(hi, scratch.high[a0 + i]);
            }
            std::size_t count = 0;
            if (lo <= hi) {
                // Input row n of the tile: c_n = (a0 + R - 1 - first - lo - n) mod s; row i
                // takes it at kernel position o = lo + n - (R - 1 - i).
                count = hi - lo + tile_rows;
                scratch.rows.resize(count);
                scratch.weights.assign(count * tile_rows, 0.0);
                std::size_t c = (a0 + tile_rows - 1 + 3 * s - first - lo) % s;
                for (std::size_t n = 0; n < count; ++n) {
                    scratch.rows[n] = in + c * s + from;
                    c = c == 0 ? s - 1 : c - 1;
                    for (std::size_t i = 0; i < rows; ++i) {
                        const std::size_t shift = tile_rows - 1 - i;
                        if (lo + n < lo + shift) continue;
                        const std::size_t o = lo + n - shift;
                        if (o <= hi) scratch.weights[n * tile_rows + i] = kernel[o];
                    }
                }
            }
            weighted_row_sums<tile_rows>(scratch.rows.data(), scratch.weights.data(), count,
                                         width, sums);
            store(a0, rows, from, width, sums);
            if (!spend(budget, static_cast<double>(count * tile_rows * width + width))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

PairMoments no_pairs(std::size_t size, bool narrowed) {
    PairMoments pairs;
    pairs.size = size;
    pairs.twisted.assign(size * size, 0.0);
    pairs.error.assign(size, 0.0);
    pairs.narrowed = narrowed;
    pairs.empty = true;
    return pairs;
}

bool carry_pairs(const std::vector<double>& masses, double factor, PairMoments& pairs,
                 PairScratch& scratch, WorkBudget& budget) {
    if (pairs.empty) return true;
    const std::size_t s = pairs.size;
    const std::size_t first = nonzero_run(masses, scratch.kernel);
    if (scratch.kernel.empty()) {
        std::fill(pairs.twisted.begin(), pairs.twisted.end(), 0.0);
        std::fill(pairs.error.begin(), pairs.error.end(), 0.0);
        pairs.empty = true;
        return true;
    }
    row_windows(pairs, first, factor, scratch, scratch.new_error);
    if (!spend(budget, 2.0 * static_cast<double>(s * scratch.kernel.size()))) return false;

    // (G H)_aj is needed for the lower half of G H G^T only where column j can reach a row
    // b >= a: j >= a - reach, or near the end, whence the rows wrap round to b near s - 1.
    std::size_t widest = 0;
    for (std::size_t a = 0; a < s; ++a) {
        if (scratch.low[a] <= scratch.high[a]) widest = std::max(widest, scratch.high[a]);
    }
    const std::size_t reach = first + widest + tile_rows;
    scratch.transposed.resize(s * s);
    double* transposed = scratch.transposed.data();
    const bool first_pass = convolve_rows(
        s, first, pairs.twisted.data(), scratch, budget,
        [&](std::size_t a0, std::size_t) {
            const std::size_t begin =
                reach >= s ? 0 : std::min(a0 >= reach ? a0 - reach : 0, s - reach);
            return std::pair<std::size_t, std::size_t>(begin, s);
        },
        [&](std::size_t a0, std::size_t rows, std::size_t j0, std::size_t width,
            const double* sums) {
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t j = 0; j < width; ++j) {
                    transposed[(j0 + j) * s + a0 + i] = sums[i * width + j];
                }
            }
        });
    if (!first_pass) return false;
    // (G (G H)^T)_ba = (G H G^T)_ab, rows b, columns a <= b, mirrored.
    double* twisted = pairs.twisted.data();
    const bool second_pass = convolve_rows(
        s, first, transposed, scratch, budget,
        [&](std::size_t b0, std::size_t rows) {
            return std::pair<std::size_t, std::size_t>(0, b0 + rows);
        },
        [&](std::size_t b0, std::size_t rows, std::size_t a0, std::size_t width,
            const double* sums) {
            for (std::size_t i = 0; i < rows; ++i) {
                const std::size_t b = b0 + i;
                for (std::size_t j = 0; j < width && a0 + j <= b; ++j) {
                    const double value = factor * sums[i * width + j];
                    twisted[b * s + a0 + j] = value;
                    twisted[(a0 + j) * s + b] = value;
                }
            }
        });
    if (!second_pass) return false;
    if (pairs.narrowed) pairs.error.swap(scratch.new_error);
    return true;
}

bool pairs_certified(const PairMoments& pairs, const ResidueTable& table,
                     const std::vector<double>& variances) {
    if (!pairs.narrowed || pairs.empty) return true;
    const std::size_t s = pairs.size;
    // In the frame of F: f = sqrt(diag F), and the vectors' errors scale as F's rows do.
    std::vector<double> f(s), e(s), spread(s);
    double largest = 0.0;
    for (std::size_t a = 0; a < s; ++a) {
        f[a] = table.halving[a] * platform::sqrt(pairs.twisted[a * s + a]);
        e[a] = table.halving[a] * pairs.error[a];
        spread[a] = platform::sqrt(std::max(0.0, variances[a]));
        largest = std::max(largest, std::max(0.0, variances[a]));
    }
    const double floor = unresolved * largest + std::numeric_limits<double>::min();
    for (std::size_t a = 0; a < s; ++a) {
        if (e[a] == 0.0) continue;
        for (std::size_t b = 0; b < s; ++b) {
            const double bound = e[a] * (f[b] + 2.0 * e[b]) + f[a] * e[b];
            if (!(bound <= certified * spread[a] * spread[b] + floor)) return false;
        }
    }
    return true;
}

void untwisted_pairs(const PairMoments& pairs, const ResidueTable& table,
                     std::vector<double>& factorial) {
    const std::size_t s = pairs.size;
    factorial.resize(s * s);
    for (std::size_t a = 0; a < s; ++a) {
        for (std::size_t b = 0; b < s; ++b) {
            factorial[a * s + b] = table.halving[a] * table.halving[b] * pairs.twisted[a * s + b];
        }
    }
}

}  // namespace kestrune
