// Evaluation of one dump, shared by the 1-D and 2-D detectors: magnitudes, the first peak,
// the noise estimate over an inclusive index range and the test statistic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "spectral/corr_common.hpp"

namespace kv::corr {

struct DumpStats {
    std::size_t peak_index;
    float peak_mag;
    float noise_est;
    float test_stat;
};

// Ascending float order for qsort; values that do not compare (NaN) count as equal.
inline int det_cmp_f32_asc(const void* a, const void* b) noexcept {
    const float x = *static_cast<const float*>(a);
    const float y = *static_cast<const float*>(b);
    return (x > y) - (x < y);
}

inline void magnitudes(const cf32* c, float* mag, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j) mag[j] = std::sqrt(c[j].re * c[j].re + c[j].im * c[j].im);
}

// mag[lo..hi] (inclusive) reduced by mode; scratch holds hi - lo + 1 floats for the median.
inline float noise_estimate(const float* mag, std::size_t lo, std::size_t hi, int mode,
                            float* scratch) noexcept {
    if (lo > hi) return 0.0f;
    const std::size_t q = hi - lo + 1;
    switch (mode) {
        case 0: {
            float sum = 0.0f;
            for (std::size_t j = lo; j <= hi; ++j) sum += mag[j];
            return sum / static_cast<float>(q);
        }
        case 1: {
            std::memcpy(scratch, mag + lo, q * sizeof(float));
            std::qsort(scratch, q, sizeof(float), det_cmp_f32_asc);
            return scratch[q / 2];
        }
        case 2: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] < v) v = mag[j];
            return v;
        }
        case 3: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] > v) v = mag[j];
            return v;
        }
        default:
            return 0.0f;
    }
}

// Magnitudes into `mag`, then the statistics of the dump. The peak is the first strictly
// greater value scanning from index 0, so a NaN at index 0 stays the reported peak.
inline DumpStats evaluate_dump(const cf32* c, std::size_t n, float* mag, std::size_t noise_lo,
                               std::size_t noise_hi, int mode, float* scratch) noexcept {
    magnitudes(c, mag, n);
    std::size_t at = 0;
    float peak = mag[0];
    for (std::size_t j = 1; j < n; ++j) {
        if (mag[j] > peak) {
            peak = mag[j];
            at = j;
        }
    }
    const float noise = noise_estimate(mag, noise_lo, noise_hi, mode, scratch);
    const float stat = noise > 0.0f ? peak / noise : 0.0f;
    return {at, peak, noise, stat};
}

// The gate: threshold 0 (either sign) reports everything, otherwise test_stat must exceed it.
inline bool passes(float test_stat, float threshold) noexcept {
    return threshold == 0.0f || test_stat > threshold;
}

}  // namespace kv::corr
