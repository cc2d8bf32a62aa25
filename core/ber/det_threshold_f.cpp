// Threshold of an F(dof, dof) ratio test: bisection on the regularized incomplete beta,
// since P(F > t) = I_(1/(1+t))(dof/2, dof/2).
#include "kvaro/detection.h"

#include <cmath>

namespace {

constexpr double kFloor = 1e-300;

// Incomplete-beta continued fraction, modified Lentz (even and odd step per iteration).
double betacf(double a, double b, double x) noexcept {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kFloor) d = kFloor;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 300; ++m) {
        const int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kFloor) d = kFloor;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kFloor) c = kFloor;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kFloor) d = kFloor;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kFloor) c = kFloor;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-15) break;
    }
    return h;
}

}  // namespace

extern "C" double det_threshold_f(int dof, double pfa) {
    if (!(pfa > 0.0 && pfa < 1.0) || dof <= 0) return 0.0;
    const double m = dof / 2.0;
    const double lg_2m = kv_lgamma(2.0 * m);
    const double lg_m = kv_lgamma(m);
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double f = (lo + hi) / 2.0;
        const double bt = std::exp(m * (std::log(f) + std::log(1.0 - f)) + lg_2m - 2.0 * lg_m);
        // The symmetric case switches between the two fraction forms at (m+1)/(2m+2) = 1/2.
        const double inc = f < 0.5 ? (2.0 / dof) * bt * betacf(m, m, f)
                                   : 1.0 - (2.0 / dof) * bt * betacf(m, m, 1.0 - f);
        if (pfa > inc)
            lo = f;
        else
            hi = f;
    }
    const double f = (lo + hi) / 2.0;
    return (1.0 - f) / f;
}
