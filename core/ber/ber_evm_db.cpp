// Self-referenced EVM: the rotation comes from the M-th power of the symbols and the
// decisions from the symbols themselves, so neither the truth nor an alignment is needed.
#include "ber_internal.hpp"
#include "kvaro/ber.h"

#include <cmath>
#include <cstdint>

// Measures in dB how far the symbols in [lo, hi), with hi cut to n, lie from the nearest of M
// equally spaced points on the unit circle. A first pass gathers the mean power and the common
// rotation, and a second removes both before slicing and averaging the squared error. Null input,
// fewer than 20 symbols or almost no power gives 0.0.
extern "C" double ber_evm_db(const kv_cf32_t* rx, size_t n, size_t lo, size_t hi, int m) {
    using namespace kv::ber;
    if (!rx) return 0.0;
    const size_t end = hi < n ? hi : n;
    if (end <= lo) return 0.0;
    const size_t len = end - lo;
    if (len < 20) return 0.0;
    const int order = m < 2 ? 2 : m;

    double energy = 0.0, s_re = 0.0, s_im = 0.0;
    for (size_t i = lo; i < end; ++i) {
        const double x = rx[i].re, y = rx[i].im;
        energy += x * x + y * y;
        double p_re = x, p_im = y;
        // Raising to the order folds the points together: for M = 4, a point at 90 degrees lands
        // on 360.
        for (int k = 1; k < order; ++k) {
            const double re = p_re * x - p_im * y;
            const double im = p_re * y + p_im * x;
            p_re = re;
            p_im = im;
        }
        s_re += p_re;
        s_im += p_im;
    }
    const double rms = std::sqrt(energy / static_cast<double>(len));
    if (rms < 1e-20) return 0.0;

    // Known only modulo 2 pi / M, which suffices because such a turn maps the points onto
    // themselves.
    const double phi = std::atan2(s_im, s_re) / order;
    const double c = std::cos(phi), s = std::sin(phi);
    double err = 0.0;
    for (size_t i = lo; i < end; ++i) {
        const double x = rx[i].re, y = rx[i].im;
        const double w_re = (x * c + y * s) / rms;
        const double w_im = (y * c - x * s) / rms;
        // For M = 4, 100 degrees gives 1.11, so k = 1 and the point is at 90. A negative k needs
        // no wrapping, as cosine and sine are periodic.
        const std::int64_t k = round_half_away(order * std::atan2(w_im, w_re) * kInvTwoPi);
        const double ang = 2.0 * kPi * static_cast<double>(k) / order;
        const double d_re = w_re - std::cos(ang), d_im = w_im - std::sin(ang);
        err += d_re * d_re + d_im * d_im;
    }
    const double mse = err / static_cast<double>(len);
    // A zero error would give minus infinity, so -120 stands in.
    return mse > 0.0 ? 10.0 * std::log10(mse) : -120.0;
}
