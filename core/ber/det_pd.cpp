// Single-look detection probability after n coherently integrated samples.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_pd(int n, double snr, double threshold) {
    return marcum_q(1, std::sqrt(2.0 * n) * snr, threshold);
}
