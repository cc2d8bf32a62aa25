// Amplitude SNR that reaches pd after n samples: bracket by doubling, then 64 bisections.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_snr(int n, double pd, double pfa) {
    // No SNR reaches a detection probability above 1.
    if (pd > 1.0) return INFINITY;
    const double t = det_threshold(pfa);
    double hi = 1.0;
    while (det_pd(n, hi, t) < pd) {
        if (std::isinf(hi)) return INFINITY;  // the bracket stopped growing
        hi *= 2.0;
    }
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (det_pd(n, mid, t) >= pd)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2.0;
}
