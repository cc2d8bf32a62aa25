// Coherent M-PSK symbol error rate by the nearest-neighbour union bound (not clamped, so it
// may exceed the zero-SNR value slightly at very low Es/N0).
#include "kvaro/ber.h"

#include <cmath>

extern "C" double ber_theory_ser(int m, double esn0) {
    if (esn0 <= 0.0) return m <= 2 ? 0.5 : 1.0 - 1.0 / m;
    const double b = std::sqrt(2.0 * esn0);
    if (m <= 2) return ber_qfunc(b);
    if (m == 4) return 2.0 * ber_qfunc(std::sqrt(esn0));
    return 2.0 * ber_qfunc(b * 0.3826834323650898);  // sin(pi/8)
}
