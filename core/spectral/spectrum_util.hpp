// Internals shared by the window and spectrum-utility units and the PSD estimator.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

namespace kv::spectrum {

inline constexpr double two_pi = 6.283185307179586;

// Angle step of a symmetric window of n > 1 samples: both end samples lie on the period.
inline double window_step(std::size_t n) noexcept { return two_pi / static_cast<double>(n - 1); }

// Power series S(z) = sum_m (z^m / m!)^2, so that S(beta/2) is the modified Bessel function
// I0(beta): term_m = term_{m-1} * (z/m)^2, stopped after the first term below 1e-15 of the sum
// or after 40 terms.
inline double bessel_i0_series(double z) noexcept {
    double term = 1.0;
    double sum = 1.0;
    for (int m = 1; m <= 40; ++m) {
        const double q = z / static_cast<double>(m);
        term = term * (q * q);
        sum += term;
        if (term < sum * 1e-15) break;
    }
    return sum;
}

// Edges of the occupied band over a power sequence whose k-th value is value(k): lo is the
// first bin where the running sum reaches (1 - frac)/2 of the total, hi the first where it
// reaches (1 + frac)/2 (n - 1 if never). nullopt when the low threshold is never reached
// (a NaN total or fraction, or frac < -1), so callers report NaN instead of an invented edge.
struct BandEdges {
    std::size_t lo;
    std::size_t hi;
};

template <class Value>
std::optional<BandEdges> occupied_edges(std::size_t n, double total, double frac, Value value) noexcept {
    const double lo_level = (1.0 - frac) * 0.5 * total;
    const double hi_level = (1.0 + frac) * 0.5 * total;
    bool have_lo = false, have_hi = false;
    std::size_t lo = 0, hi = n - 1;
    double s = 0.0;
    for (std::size_t k = 0; k < n && !(have_lo && have_hi); ++k) {
        s += value(k);
        if (!have_lo && lo_level <= s) {
            lo = k;
            have_lo = true;
        }
        if (!have_hi && hi_level <= s) {
            hi = k;
            have_hi = true;
        }
    }
    if (!have_lo) return std::nullopt;
    return BandEdges{lo, hi};
}

}  // namespace kv::spectrum
