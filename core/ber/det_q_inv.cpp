// Inverse Gaussian tail via erfinv: the closed-form approximation with constant 0.147,
// polished by four Newton steps on erf(x) = 1 - 2p.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_q_inv(double p) {
    if (!(p > 0.0 && p < 1.0)) return 0.0;
    const double a = 1.0 - 2.0 * p;
    double l = std::log(1.0 - a * a);
    // Below p ~ 1e-17, 1 - 2p rounds to 1 and ln(1 - a^2) would be -inf; 1 - a^2 equals
    // 4p(1 - p) exactly, which keeps the start finite there.
    if (std::isinf(l)) l = std::log(4.0 * p * (1.0 - p));
    const double u = 0.5 * l + 4.330746750799873;   // 2/(0.147 pi) + L/2
    const double r = u * u - 6.802721088435375 * l;  // 1/0.147
    const double e = std::fmax(std::sqrt(r > 0.0 ? r : 0.0) - u, 0.0);
    double x = std::copysign(std::sqrt(e), a);
    double x2 = e;
    for (int i = 0; i < 4; ++i) {
        const double h = -0.886226925452758 * std::exp(x2);  // -sqrt(pi)/2 e^(x^2)
        // Deep in the tail (p below ~1e-156) e^(x^2) overflows; the closed-form start is
        // then the answer (relative error ~1e-3) rather than inf - inf.
        if (std::isinf(h)) break;
        x = x - h * (std::erfc(x) - 2.0 * p);
        x2 = x * x;
    }
    return x * 1.4142135623730951;
}
