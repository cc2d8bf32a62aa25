// Generalized Marcum Q function as a Poisson-weighted sum of regularized upper incomplete
// gamma functions, summed outward from the mode of the weights, over one private kernel.
#include "kvaro/detection.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr int kMaxTerms = 300;
constexpr double kTolerance = 1e-15;
constexpr double kFloor = 1e-300;

// Q(a, x) = Gamma(a, x) / Gamma(a): series for the lower function below a + 1, modified
// Lentz continued fraction above. An exhausted iteration budget keeps the last value.
double gammaq(double a, double x) noexcept {
    if (x <= 0.0) return 1.0;
    const double prefactor = std::exp(a * std::log(x) - kv_lgamma(a) - x);
    if (x < a + 1.0) {
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n <= kMaxTerms; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * kTolerance) break;
        }
        return 1.0 - sum * prefactor;
    }
    double b = x - a + 1.0;
    double u = 1.0 / kFloor;
    double v = 1.0 / b;
    double h = v;
    for (int i = 1; i <= kMaxTerms; ++i) {
        const double an = i * (a - i);
        b += 2.0;
        v = an * v + b;
        if (std::fabs(v) < kFloor) v = kFloor;
        u = b + an / u;
        if (std::fabs(u) < kFloor) u = kFloor;
        v = 1.0 / v;
        const double delta = v * u;
        h *= delta;
        if (std::fabs(delta - 1.0) < kTolerance) break;
    }
    return h * prefactor;
}

// Poisson modes beyond this do not fit the int index of the series; such arguments have no
// value here (they would need far more terms than the series budget anyway).
constexpr double kMaxMode = 2147483647.0;

}  // namespace

extern "C" double marcum_q(int M, double a, double b) {
    if (b <= 0.0) return 1.0;
    if (b < a && std::erfc((b - a) * 0.7071067811865476) >= 1.99999999999998) return 1.0;
    if (std::isnan(a) || std::isnan(b)) return NAN;
    const double x = b * b * 0.5;
    if (a < 1e-14) return gammaq(M, x);

    const double lambda = a * a * 0.5;
    if (!(lambda + 0.5 < kMaxMode)) return NAN;
    std::int64_t k0 = static_cast<std::int64_t>(lambda + 0.5);
    if (k0 < 0) k0 = 0;
    const std::int64_t width = static_cast<std::int64_t>(12.0 * std::sqrt(lambda + 1.0)) + 60;
    const double order = M;

    const double p0 = std::exp(k0 * std::log(lambda) - (lambda + kv_lgamma(k0 + 1.0)));
    const double g0 = gammaq(order + k0, x);
    double sum = g0 * p0;

    // Upward: Q(M + i, x) = Q(M + i - 1, x) + x^(M+i-1) e^-x / Gamma(M + i).
    double g = g0, p = p0;
    double step = std::exp((order + k0) * std::log(x) - kv_lgamma(order + k0 + 1.0) - x);
    for (std::int64_t i = k0 + 1; i <= k0 + width; ++i) {
        g += step;
        p *= lambda / i;
        step *= x / (order + i);
        const double term = p * g;
        sum += term;
        if (term < sum * 1e-14) break;
    }

    // Downward from the mode, again from its weight and gamma value.
    if (k0 > 0) {
        g = g0;
        p = p0;
        const double inv_lambda = 2.0 / (a * a);
        const std::int64_t last = k0 - width > 0 ? k0 - width : 0;
        for (std::int64_t i = k0 - 1; i >= last; --i) {
            g -= std::exp((order + i) * std::log(x) - x - kv_lgamma(order + i + 1.0));
            if (g < 0.0) g = 0.0;
            p *= (i + 1) * inv_lambda;
            const double term = g * p;
            sum += term;
            if (term < sum * 1e-14) break;
        }
    }
    return sum;
}
