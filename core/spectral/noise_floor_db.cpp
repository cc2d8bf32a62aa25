// Median of a dB trace as a robust noise-floor estimate.
#include "kvaro/spectrum.h"
#include "common/buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Ascending with NaN after every number (as numpy sorts): a strict weak order, so the
// selection below stays well defined for any input.
bool ascending(float a, float b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

extern "C" double noise_floor_db(const float* db, size_t n) {
    if (n == 0) return 0.0;
    kv::Buffer<float> buffer;
    if (!buffer.allocate(n, false)) return 0.0;
    float* work = buffer.data();
    std::memcpy(work, db, n * sizeof(float));

    // Only the middle order statistics are needed: select them instead of sorting everything.
    const size_t mid = n / 2;
    std::nth_element(work, work + mid, work + n, ascending);
    double median = work[mid];
    if (n % 2 == 0) {
        const float below = *std::max_element(work, work + mid, ascending);
        median = (static_cast<double>(below) + static_cast<double>(work[mid])) / 2.0;
    }
    return median;
}
