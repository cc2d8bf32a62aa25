// Occupied bandwidth of a linear power spectrum.
#include "kvaro/spectrum.h"
#include "spectral/spectrum_util.hpp"

#include <cmath>

extern "C" double obw_from_power(const double* pwr, size_t n, double fs, double frac) {
    if (n == 0) return 0.0;
    double total = 0.0;
    for (size_t k = 0; k < n; ++k) total += pwr[k];
    // Zero total power gives zero bandwidth, while a NaN total fails this test and goes on to the
    // edge search.
    if (total <= 0.0) return 0.0;
    const auto edges = kv::spectrum::occupied_edges(n, total, frac, [pwr](size_t k) { return pwr[k]; });
    if (!edges) return std::nan("");
    // Both edge bins count, hence the extra fs: lo 2 and hi 5 with n 8 and fs 8 give (3 * 8 + 8) /
    // 8 = 4.
    return ((static_cast<double>(edges->hi) - static_cast<double>(edges->lo)) * fs + fs) / static_cast<double>(n);
}
