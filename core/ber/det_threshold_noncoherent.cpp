// Threshold for n non-coherently combined looks: T^2/2 is the upper-tail pfa quantile of a
// Gamma(n, 1) variable, found by bisection on the Marcum Q function with zero signal.
#include "kvaro/detection.h"

#include <cmath>

#include "ber_internal.hpp"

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

// Bisection over the doubles in [0, sqrt(2n + 2)], so that even a tiny T is found to the last
// bit; P(n, n + 1) > 1/2 > p at the top.
double kv::ber::gamma_lower_threshold(int n, double p) noexcept {
    if (n <= 1) return std::sqrt(-2.0 * std::log1p(-p));  // P(1, x) = 1 - e^-x
    return bisect_doubles(std::sqrt(2.0 * n + 2.0), [&](double t) { return gammap(n, t * t * 0.5) < p; });
}
