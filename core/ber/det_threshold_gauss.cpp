// Gaussian-approximation threshold, measured from the noise mean, meeting both pfa and pd
// when the signal moves the mean by delta with equal variances.
#include "kvaro/detection.h"

extern "C" double det_threshold_gauss(double delta, double pd, double pfa) {
    if (!(delta > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pfa < pd)) return 0.0;
    const double qf = det_q_inv(pfa);
    const double qd = det_q_inv(pd);
    return qf - qd > 0.0 ? delta * qf / (qf - qd) : 0.0;
}
