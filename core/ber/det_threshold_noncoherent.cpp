// Threshold for n non-coherently combined looks: T^2/2 is the upper-tail pfa quantile of a
// Gamma(n, 1) variable, found by bisection on the Marcum Q function with zero signal.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_threshold_noncoherent(int n, double pfa) {
    if (n <= 1) return det_threshold(pfa);
    const double start = std::sqrt(-2.0 * std::log(pfa));
    double hi = start < 1.0 ? 1.0 : start;  // a NaN start stays NaN
    // Doubling ends at the latest when hi^2 overflows: the tail then reads NaN or 0.
    while (marcum_q(n, 0.0, hi) > pfa) hi *= 2.0;
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (marcum_q(n, 0.0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}
