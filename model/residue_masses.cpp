#include "model/residue_masses.hpp"

#include <algorithm>
#include <cmath>

#include "platform/math.hpp"

namespace kestrune {
namespace {

constexpr double pi = 3.141592653589793;
constexpr double ln2 = 0.6931471805599453;

// The Fourier form is used once its first correction is at most e^-1.5 of the uniform 1/s:
// then every g_r is at least 0.55 / s (the corrections of modes m and s - m together are
// under 2 e^(-1.5 m^2)), and the sum keeps its relative precision to a factor 2. Before,
// the Poisson terms that matter lie within a few cycles of the mode.
bool spread_over_cycles(std::uint32_t shape, double x) {
    const double half_angle = pi / static_cast<double>(shape);
    const double sine = platform::sin(half_angle);
    return 2.0 * sine * sine * x >= 1.5;
}

void fourier_masses(const ResidueTable& table, double x, std::vector<double>& masses) {
    const std::uint32_t s = table.shape;
    std::fill(masses.begin(), masses.end(), 1.0);
    // Modes m and s - m are conjugate: their sum is twice the real part.
    for (std::uint32_t m = 1; 2 * m <= s; ++m) {
        const double half_angle = pi * static_cast<double>(m) / static_cast<double>(s);
        const double sine = platform::sin(half_angle);
        const double size = platform::exp(-2.0 * sine * sine * x);
        if (size < 0x1p-60) break;
        const double phase = x * table.sines[m];
        const double re = size * platform::cos(phase);
        const double im = size * platform::sin(phase);
        const double weight = 2 * m == s ? 1.0 : 2.0;
        std::uint64_t index = 0;  // m r mod s
        for (std::uint32_t r = 0; r < s; ++r) {
            // w^(-m r) z_m, real part: cos(a) re + sin(a) im with a = 2 pi m r / s.
            masses[r] += weight * (table.cosines[index] * re + table.sines[index] * im);
            index += m;
            if (index >= s) index -= s;
        }
    }
    const double inverse = 1.0 / static_cast<double>(s);
    for (double& g : masses) g *= inverse;
}

}  // namespace

ResidueTable make_residue_table(std::uint32_t shape) {
    ResidueTable table{shape, std::vector<double>(shape), std::vector<double>(shape),
                       std::vector<double>(shape)};
    const double s = static_cast<double>(shape);
    for (std::uint32_t j = 0; j < shape; ++j) {
        const double angle = 2.0 * pi * (static_cast<double>(j) / s);
        table.cosines[j] = platform::cos(angle);
        table.sines[j] = platform::sin(angle);
        table.halving[j] = platform::exp(-ln2 * (static_cast<double>(j) / s));
    }
    return table;
}

void add_run_by_residue(const PoissonRun& run, std::uint32_t shape, double weight,
                        double* masses) {
    std::uint64_t r = static_cast<std::uint64_t>(std::fmod(run.first, static_cast<double>(shape)));
    for (const double term : run.terms) {
        masses[r] += weight * term;
        if (++r == shape) r = 0;
    }
}

void residue_masses(const ResidueTable& table, double x, PoissonRun& run,
                    std::vector<double>& masses) {
    const std::uint32_t s = table.shape;
    masses.assign(s, 0.0);
    if (s == 1) {
        masses[0] = 1.0;
        return;
    }
    if (spread_over_cycles(s, x)) {
        fourier_masses(table, x, masses);
        return;
    }
    // Within each residue the terms fall away from the one nearest the mode, which lies
    // within s / 2 of it (or is the residue itself, r, while the mode is below s / 2, since
    // no term lies below 0: the run goes on at least to s - 1); past the reach below, every
    // further term is under 2^-56 of that one for every residue.
    const double half = 0.5 * static_cast<double>(s);
    const double reach = std::max(platform::sqrt(half * half + 80.0 * x) + 30.0,
                                  static_cast<double>(s - 1) - platform::floor(x));
    poisson_run(x, reach, run);
    add_run_by_residue(run, s, 1.0, masses.data());
}

void span_masses(const ResidueTable& table, double x, PoissonRun& run,
                 std::vector<double>& masses) {
    residue_masses(table, x, run, masses);
    // The run holds all but e^-40 of the mass (the Fourier form all of it).
    const double total = inverse_total(masses);
    for (double& mass : masses) mass *= total;
}

std::size_t nonzero_run(const std::vector<double>& masses, std::vector<double>& run) {
    const std::size_t s = masses.size();
    std::size_t first = 0, zeros = 0, longest = 0, end_of_longest = 0;
    for (std::size_t i = 0; i < 2 * s; ++i) {  // twice round, so that a run may wrap
        if (masses[i % s] == 0.0) {
            if (++zeros > longest && zeros <= s) {
                longest = zeros;
                end_of_longest = i + 1;
            }
        } else {
            zeros = 0;
        }
    }
    if (longest == s) {
        run.clear();
        return 0;
    }
    if (longest > 0) {
        first = end_of_longest % s;
    } else {
        // All positive: cut the cycle after its smallest mass.
        first = (static_cast<std::size_t>(std::min_element(masses.begin(), masses.end()) -
                                          masses.begin()) + 1) % s;
    }
    run.resize(s - longest);
    for (std::size_t o = 0; o < run.size(); ++o) run[o] = masses[(first + o) % s];
    return first;
}

}  // namespace kestrune
