// Median of a dB trace as a robust noise-floor estimate.
#include "kvaro/spectrum.h"
#include "common/checked_size.hpp"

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
    const auto bytes = kv::checked_bytes<float>(n);
    if (!bytes) return 0.0;
    auto* work = static_cast<float*>(std::malloc(*bytes));
    if (!work) return 0.0;
    std::memcpy(work, db, *bytes);

    // Only the middle order statistics are needed: select them instead of sorting everything.
    const size_t mid = n / 2;
    std::nth_element(work, work + mid, work + n, ascending);
    double median = work[mid];
    if (n % 2 == 0) {
        const float below = *std::max_element(work, work + mid, ascending);
        median = (static_cast<double>(below) + static_cast<double>(work[mid])) / 2.0;
    }
    std::free(work);
    return median;
}
