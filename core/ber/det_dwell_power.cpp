// Power form of the shortest coherent dwell.
#include "kvaro/detection.h"

extern "C" int det_dwell_power(int max_n, double snr, double pd, double pfa) {
    const double t = det_threshold_power(pfa);
    for (int n = 1; n <= max_n; ++n)
        if (det_pd_power(n, snr, t) >= pd) return n;
    return -1;
}
