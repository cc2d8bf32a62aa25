// Symmetric Kaiser window, I0 by its power series.
#include "kvaro/spectrum.h"
#include "spectral/spectrum_util.hpp"

#include <cmath>

extern "C" void kaiser_window(float* w, size_t n, float beta) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double h = static_cast<double>(beta) / 2.0;
    const double inv_i0 = 1.0 / kv::spectrum::bessel_i0_series(h);
    const double span = static_cast<double>(n - 1);
    const double scale = 2.0 / span;
    const double centre = span / 2.0;
    for (size_t k = 0; k < n; ++k) {
        const double r = scale * (static_cast<double>(k) - centre);
        // At the ends (2/(n-1)) * ((n-1)/2) rounds to exactly 1, so z is 0 there.
        const double z = std::sqrt(1.0 - r * r) * h;
        w[k] = static_cast<float>(inv_i0 * kv::spectrum::bessel_i0_series(z));
    }
}
