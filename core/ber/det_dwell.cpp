// Shortest coherent dwell reaching pd; the threshold is fixed because coherent integration
// keeps the normalised noise unchanged.
#include "kvaro/detection.h"

extern "C" int det_dwell(int max_n, double snr, double pd, double pfa) {
    const double t = det_threshold(pfa);
    for (int n = 1; n <= max_n; ++n)
        if (det_pd(n, snr, t) >= pd) return n;
    return -1;
}
