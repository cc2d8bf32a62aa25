// Symmetric Hann window.
#include "kvaro/spectrum.h"
#include "spectral/spectrum_util.hpp"

#include <cmath>

extern "C" void hann_window(float* w, size_t n) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double d = kv::spectrum::window_step(n);
    for (size_t k = 0; k < n; ++k) {
        // The cosine is taken in float64 for accuracy at large n; the rest is float32.
        const float q = static_cast<float>(std::cos(static_cast<double>(k) * d));
        w[k] = 0.5f * (1.0f - q);
    }
}
