// Gaussian-approximation sample count: the per-sample shift delta must stand
// (Q^-1(pfa) - Q^-1(pd)) deviations above the noise after averaging m samples.
#include "kvaro/detection.h"

#include <cmath>

extern "C" int det_dwell_gauss(double delta, double var, double pd, double pfa) {
    if (!(delta > 0.0 && var > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pfa < pd)) return -1;
    const double z = (det_q_inv(pfa) - det_q_inv(pd)) / delta;
    const double m = var * (z * z);
    if (!(m >= 1.0)) return 1;
    if (m > 2147483647.0) return 2147483647;
    return static_cast<int>(std::ceil(m));
}
