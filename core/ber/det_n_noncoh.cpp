// Fewest non-coherent looks meeting (pd, pfa), by binary search on the look count; each
// probe re-derives the threshold for that many looks.
#include "kvaro/detection.h"

namespace {
double pd_for_looks(int n, int looks, double snr, double pfa) noexcept {
    return det_pd_noncoherent(n, looks, snr, det_threshold_noncoherent(looks, pfa));
}
}  // namespace

extern "C" int det_n_noncoh(int n, int max_looks, double snr, double pd, double pfa) {
    if (pd_for_looks(n, max_looks, snr, pfa) < pd) return -1;
    if (max_looks <= 1) return 1;
    int lo = 1, hi = max_looks;
    for (;;) {
        const int mid = lo + ((hi - lo) >> 1);
        if (pd_for_looks(n, mid, snr, pfa) >= pd) {
            if (mid <= lo) return lo;
            hi = mid;
        } else {
            lo = mid + 1;
            if (lo >= hi) return lo;
        }
    }
}
