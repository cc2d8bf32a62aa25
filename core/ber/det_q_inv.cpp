// Inverse Gaussian tail via erfinv: the closed-form approximation with constant 0.147,
// polished by four Newton steps on erf(x) = 1 - 2p. Three regions where that cannot reach
// full precision take a different route: p within 1e-8 of 1 by symmetry, the centre by a
// residual without cancellation, and the deep tail by Newton's method on ln Q.
#include "kvaro/detection.h"

#include <cmath>

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kDeepTail = 1e-60;   // below: e^(x^2) overflows or the residual loses digits
constexpr double kNearOne = 1e-8;     // 1 - p below: erfc(x) - 2p cancels to noise
constexpr double kCentre = 2e-6;      // |1 - 2p| below: so does it, around x = 0

// ln Q(z) = ln(erfc(z/sqrt 2)/2) while erfc stays a normal double; beyond, the asymptotic
// Mills-ratio series (eight terms are exact to rounding from z = 37 on).
double log_q(double z, double* mills) noexcept {
    constexpr double kLogSqrt2Pi = 0.9189385332046728;  // ln sqrt(2 pi)
    const double half_z2 = 0.5 * z * z;
    if (z < 37.0) {
        const double q = 0.5 * std::erfc(z / kSqrt2);
        *mills = q * std::exp(half_z2 + kLogSqrt2Pi);  // Q/phi
        return std::log(q);
    }
    const double inv_z2 = 1.0 / (z * z);
    double s = 1.0, term = 1.0;
    for (int k = 1; k <= 8; ++k) {
        term *= -(2 * k - 1) * inv_z2;
        s += term;
    }
    *mills = s / z;
    return std::log(*mills) - half_z2 - kLogSqrt2Pi;
}

// Newton's method on ln Q(z) = ln p, whose slope is -1/(Q/phi): converges from the closed-form
// start in a few steps and handles subnormal p, where the true x is still a normal double.
double q_inv_deep(double p, double start) noexcept {
    const double target = std::log(p);
    double z = start;
    for (int i = 0; i < 20; ++i) {
        double mills = 0.0;
        const double step = (log_q(z, &mills) - target) * mills;
        z += step;
        if (std::fabs(step) <= z * 1e-16) break;
    }
    return z;
}

}  // namespace

extern "C" double det_q_inv(double p) {
    if (!(p > 0.0 && p < 1.0)) return 0.0;
    if (p > 0.5 && 1.0 - p < kNearOne) return -det_q_inv(1.0 - p);  // 1 - p is exact here
    const double a = 1.0 - 2.0 * p;
    double l = std::log(1.0 - a * a);
    // Below p ~ 1e-17, 1 - 2p rounds to 1 and ln(1 - a^2) would be -inf; 1 - a^2 equals
    // 4p(1 - p) exactly, which keeps the start finite there.
    if (std::isinf(l)) l = std::log(4.0 * p * (1.0 - p));
    const double u = 0.5 * l + 4.330746750799873;   // 2/(0.147 pi) + L/2
    const double r = u * u - 6.802721088435375 * l;  // 1/0.147
    const double e = std::fmax(std::sqrt(r > 0.0 ? r : 0.0) - u, 0.0);
    double x = std::copysign(std::sqrt(e), a);
    if (p < kDeepTail) return q_inv_deep(p, x * kSqrt2);
    // a = 1 - 2p is exact for p >= 1/4, so near the centre a - erf(x) is the residual.
    const bool centre = std::fabs(a) < kCentre;
    double x2 = e;
    for (int i = 0; i < 4; ++i) {
        const double h = -0.886226925452758 * std::exp(x2);  // -sqrt(pi)/2 e^(x^2)
        x = centre ? x - h * (a - std::erf(x)) : x - h * (std::erfc(x) - 2.0 * p);
        x2 = x * x;
    }
    return x * kSqrt2;
}
