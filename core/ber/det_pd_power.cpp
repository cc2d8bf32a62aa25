// Power form of the coherent detection probability.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_pd_power(int n, double snr, double threshold) {
    return marcum_q(1, std::sqrt(static_cast<double>(n) * 2.0 * snr), std::sqrt(2.0 * threshold));
}
