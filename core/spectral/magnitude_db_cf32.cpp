// Complex float32 samples to dB magnitude, all in float32.
#include "kvaro/spectrum.h"

#include <cmath>

extern "C" void magnitude_db_cf32(const kv_cf32_t* x, size_t n, float* out, float lin_floor, float offset_db) {
    for (size_t i = 0; i < n; ++i) {
        const float re = x[i].re, im = x[i].im;
        float m = std::sqrt(re * re + im * im);
        if (lin_floor > m) m = lin_floor;  // a NaN magnitude fails the test and stays NaN
        out[i] = 20.0f * std::log10(m) + offset_db;
    }
}
