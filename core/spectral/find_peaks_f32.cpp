// Local maxima of a dB trace with parabolic interpolation, highest first.
#include "kvaro/spectrum.h"
#include "common/buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Highest level first. Levels are NaN only for non-finite neighbours; they are ordered last
// so that the comparison stays a strict weak order for the sort.
bool higher(const kv_peak_t& a, const kv_peak_t& b) noexcept {
    if (std::isnan(b.peak_db)) return !std::isnan(a.peak_db);
    return a.peak_db > b.peak_db;
}

}  // namespace

extern "C" size_t find_peaks_f32(const float* db, size_t n, size_t n_peaks, kv_peak_t* out, float min_db) {
    if (n_peaks == 0 || n < 3) return 0;
    // A peak needs a lower left neighbour, so at most every second bin qualifies.
    const size_t cap = n / 2 + 1;
    kv::Buffer<kv_peak_t> buffer;
    if (!buffer.allocate(cap, false)) return 0;
    kv_peak_t* list = buffer.data();

    const float half = static_cast<float>(n / 2);
    const float inv_n = 1.0f / static_cast<float>(n);
    size_t found = 0;
    for (size_t k = 1; k + 1 < n; ++k) {
        const float y = db[k], yl = db[k - 1], yr = db[k + 1];
        // Strictly above the left neighbour, at least the right: a flat top reports its first bin.
        if (!(y > min_db && y > yl && y >= yr)) continue;
        const float den = (yl + yr) - 2.0f * y;
        float delta = 0.0f;
        if (den != 0.0f) {
            delta = 0.5f * (yl - yr) / den;
            if (delta < -0.5f) delta = -0.5f;
            if (delta > 0.5f) delta = 0.5f;
        }
        const float level = y + delta * (yr - yl) * 0.25f;
        const float freq = (static_cast<float>(k) - half + delta) * inv_n;
        if (found < cap) list[found++] = kv_peak_t{freq, level};
    }

    std::sort(list, list + found, higher);
    const size_t m = std::min(found, n_peaks);
    std::copy(list, list + m, out);
    return m;
}
