// Threshold of an F(dof, dof) ratio test: bisection on the regularized incomplete beta,
// since P(F > t) = I_(1/(1+t))(dof/2, dof/2).
#include "kvaro/detection.h"

#include <cmath>

#include "ber_internal.hpp"

namespace {

constexpr double kFloor = 1e-300;

// Near x = 1/2 with both parameters large the fraction converges slowly: at a = b = m it
// takes about 0.5 m^(1/3) iterations to meet the tolerance, over 300 from dof of about 2e6
// and at most about 5300 at the largest dof (2^31 - 1). The cap leaves room above that
// and still bounds the cost; wherever 300 iterations sufficed the result is unchanged.
constexpr int kMaxIterations = 8192;

// Incomplete-beta continued fraction, modified Lentz (even and odd step per iteration).
double betacf(double a, double b, double x) noexcept {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kFloor) d = kFloor;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxIterations; ++m) {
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

// From this dof on, ln Gamma(2m) and 2 ln Gamma(m) are so large (1e13 and up) that the rounding of
// their difference costs more digits of the prefactor than the threshold can spare, so the
// prefactor is taken in a form without that cancellation (only where the fraction's 300-step
// cut never sufficed near 1/2, so that every result it gave accurately stays as it was).
constexpr int kLargeDof = 1 << 21;

struct Shape {
    double m;      // dof/2
    int dof;
    double lg_2m;  // ln Gamma(2m)
    double lg_m;   // ln Gamma(m)
};

// The prefactor f^m (1 - f)^m / B(m, m) of the fraction.
double prefactor(const Shape& s, double f) noexcept {
    const double m = s.m;
    if (s.dof < kLargeDof) return std::exp(m * (std::log(f) + std::log(1.0 - f)) + s.lg_2m - 2.0 * s.lg_m);
    // By the duplication formula, 1/B(m, m) = 4^m (m/(4 pi))^(1/2) Gamma(m + 1/2)/(Gamma(m) m^(1/2)),
    // whose last factor is exp(-1/(8m)) to far below rounding at this m; 4 f (1 - f) = 1 - (1 - 2f)^2,
    // and 1 - 2f is exact near 1/2, the only place where the prefactor is not negligible here.
    const double e = 1.0 - 2.0 * f;
    return std::sqrt(m / (4.0 * kv::ber::kPi)) * std::exp(m * std::log1p(-e * e) - 1.0 / (8.0 * m));
}

// I_f(m, m) by the continued fraction, for the bisections below.
double inc_beta_sym(const Shape& s, double f) noexcept {
    const double m = s.m;
    const int dof = s.dof;
    const double bt = prefactor(s, f);
    // The symmetric case switches between the two fraction forms at (m+1)/(2m+2) = 1/2.
    return f < 0.5 ? (2.0 / dof) * bt * betacf(m, m, f) : 1.0 - (2.0 / dof) * bt * betacf(m, m, 1.0 - f);
}

// Beyond these thresholds the 200 halvings of (0, 1) cannot resolve f = 1/(1 + t) to the
// precision asked: below 2^-200 at all, and near 1 only to 1e-16 absolute. And where 1 - pfa is
// small, comparing pfa with 1 - I leaves too few digits of the lower tail.
constexpr double kHuge = 1e45;
constexpr double kTiny = 1e-5;
constexpr double kNearOne = 1e-7;

// f < 1e-44: bisection over the doubles, which resolves f to the last bit however small it is.
double threshold_f_small(const Shape& s, double pfa) noexcept {
    const double f = kv::ber::bisect_doubles(1e-44, [&](double g) { return pfa > inc_beta_sym(s, g); });
    return (1.0 - f) / f;
}

}  // namespace

extern "C" double det_threshold_f(int dof, double pfa) {
    if (!(pfa > 0.0 && pfa < 1.0) || dof <= 0) return 0.0;
    const double m = dof / 2.0;
    const Shape s{m, dof, kv_lgamma(2.0 * m), kv_lgamma(m)};
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double f = (lo + hi) / 2.0;
        if (pfa > inc_beta_sym(s, f))
            lo = f;
        else
            hi = f;
    }
    const double f = (lo + hi) / 2.0;
    const double t = (1.0 - f) / f;
    if (t > kHuge) return threshold_f_small(s, pfa);
    // F(m, m) is symmetric under t -> 1/t, so P(F > t) = pfa gives t = 1/t(1 - pfa), and 1 - pfa
    // is exact for pfa > 1/2 (the only way to a t below 1 or to a pfa near 1).
    if (t < kTiny || 1.0 - pfa < kNearOne) return 1.0 / det_threshold_f(dof, 1.0 - pfa);
    return t;
}
