// Equivalent noise bandwidth of a window, in bins.
#include "kvaro/spectrum.h"

extern "C" float kaiser_enbw(const float* w, size_t n) {
    double s1 = 0.0, s2 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double v = w[k];
        s1 += v;
        s2 += v * v;
    }
    return static_cast<float>(static_cast<double>(n) * s2 / (s1 * s1));
}
