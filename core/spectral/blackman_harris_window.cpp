// Symmetric minimum 4-term Blackman-Harris window (about -92 dB sidelobes).
#include "kvaro/spectrum.h"
#include "spectral/spectrum_util.hpp"

#include <cmath>

// Fills w with n samples of a four-term cosine sum, worked out in float64 and rounded once to
// float32. Lengths 0 and 1 are settled before window_step is called.
extern "C" void blackman_harris_window(float* w, size_t n) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double d = kv::spectrum::window_step(n);
    for (size_t k = 0; k < n; ++k) {
        const double theta = static_cast<double>(k) * d;
        // The terms sum to 0.00006 at theta 0 and to 1 at theta pi.
        const double v = 0.35875 + 0.14128 * std::cos(theta + theta) - 0.48829 * std::cos(theta) -
                         0.01168 * std::cos(theta * 3.0);
        w[k] = static_cast<float>(v);
    }
}
