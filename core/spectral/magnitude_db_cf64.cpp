// Complex float64 samples to dB magnitude: magnitude and logarithm in float64.
#include "kvaro/spectrum.h"

#include <cmath>

extern "C" void magnitude_db_cf64(const kv_cf64_t* x, size_t n, float* out, double lin_floor, float offset_db) {
    for (size_t i = 0; i < n; ++i) {
        const double re = x[i].re, im = x[i].im;
        double m = std::sqrt(re * re + im * im);
        if (lin_floor > m) m = lin_floor;
        out[i] = static_cast<float>(20.0 * std::log10(m)) + offset_db;
    }
}
