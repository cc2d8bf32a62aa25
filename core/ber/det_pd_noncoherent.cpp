// Detection probability of `looks` envelopes of n coherent samples each, summed non-coherently.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_pd_noncoherent(int n, int looks, double snr, double threshold) {
    return marcum_q(looks, std::sqrt(2.0 * n * looks) * snr, threshold);
}
