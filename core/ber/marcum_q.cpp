// Generalized Marcum Q function as a Poisson-weighted sum of regularized upper incomplete
// gamma functions, summed outward from the mode of the weights, over one private kernel.
#include "kvaro/detection.h"

#include <cmath>
#include <cstdint>

#include "ber_internal.hpp"
#include "uniform_gamma_tables.hpp"

namespace {

constexpr int kMaxTerms = 300;
constexpr double kTolerance = 1e-15;
constexpr double kFloor = 1e-300;
constexpr double kInvSqrtTwoPi = 0.3989422804014327;  // 1/sqrt(2 pi)

// From this order on, a ln x - lgamma(a) - x cancels too much (its rounding alone costs about
// 1e-10 of relative error), so Q comes from the uniform expansion.
constexpr double kUniformOrder = 5e4;
constexpr int kTaylorTerms = 26;  // of the uniform expansion's C_k, |eta| < 1/2: (1/7)^26 < 1e-21

// mu - ln(1 + mu) for mu > -1 without the cancellation near 0: with t = mu/(2 + mu),
// ln(1 + mu) = 2 atanh t and mu - 2t = mu t, leaving mu t - 2 (t^3/3 + t^5/5 + ...).
double log1pmx_neg(double mu) noexcept {
    if (!(std::fabs(mu) < 0.5)) return mu - std::log1p(mu);
    const double t = mu / (2.0 + mu);
    const double t2 = t * t;  // at most 1/9: 17 terms reach the last bit
    double s = 0.0;
    for (int n = 17; n >= 1; --n) s = s * t2 + 1.0 / (2 * n + 1);
    return mu * t - 2.0 * t * t2 * s;
}

// Q(a, x), or P(a, x) = 1 - Q(a, x) when `lower`, for large a by the uniform asymptotic
// expansion in 1/a: exact to rounding for a >= 1000 at any x, with every exponent of moderate
// size (no cancelling logarithms). P = erfc(-eta sqrt(a/2))/2 - R where Q = erfc(.)/2 + R.
double uniform_tail(double a, double x, bool lower = false) noexcept {
    namespace ug = kv::ber::uniform_gamma;
    const double mu = (x - a) / a;
    const double half_eta2 = log1pmx_neg(mu);  // eta^2/2
    const double eta = std::copysign(std::sqrt(2.0 * half_eta2), mu);
    const double inv_a = 1.0 / a;
    double sum = 0.0, power = 1.0;
    for (int k = 0; k < ug::kTerms; ++k) {
        double c = 0.0;
        if (std::fabs(eta) < 0.5) {
            // Near x = a the closed form cancels; the Taylor series (radius 2 sqrt(pi)) needs
            // about 24 terms there.
            for (int n = kTaylorTerms - 1; n >= 0; --n) c = c * eta + ug::kTaylor[k][n];
        } else {
            const double nu = 1.0 / mu;
            for (int n = 2 * k + 1; n >= 0; --n) c = c * nu + ug::kPoly[k][n];
            c += ug::kAlpha[k] / std::pow(eta, 2 * k + 1);
        }
        sum += c * power;
        power *= inv_a;
    }
    const double y = std::copysign(std::sqrt(a * half_eta2), mu);  // eta sqrt(a/2)
    const double rest = std::exp(-a * half_eta2) * (kInvSqrtTwoPi / std::sqrt(a)) * sum;
    return lower ? 0.5 * std::erfc(-y) - rest : 0.5 * std::erfc(y) + rest;
}

// Whether the series below can neither converge in its budget nor leave a remainder small
// enough to keep, decided before running it. Its last term is x^300 / (a (a+1)...(a+300)), its
// sum stays below the geometric bound (1/a) / (1 - x/(a + 1)) and below 301/a; converging
// needs that term under 1e-15 of the sum, keeping needs term r/(1 - r) under 1e-10 of it. A
// margin of e^2 covers the rounding of the estimate and of the series itself.
bool series_out_of_reach(double a, double x) noexcept {
    const double r = x / (a + (kMaxTerms + 1));
    const double log_last = kMaxTerms * std::log(x) - std::log(a) - (kv_lgamma(a + (kMaxTerms + 1)) - kv_lgamma(a + 1.0));
    const double sum_bound = std::fmin((kMaxTerms + 1) / a, (a + 1.0) / (a * (a + 1.0 - x)));
    const double bound = sum_bound * std::fmax(1e-15, 1e-10 * (1.0 - r) / r);
    return log_last > std::log(bound) + 2.0;
}

// The series of the lower function, P(a, x) = prefactor * sum: true when it converged or the
// terms its budget leaves out stay below 1e-10 of the sum (the ratios x/(a + n) fall, so they
// add up to at most term r/(1 - r)).
bool lower_series(double a, double x, double* out) noexcept {
    double term = 1.0 / a;
    double sum = term;
    bool converged = false;
    for (int n = 1; n <= kMaxTerms && !converged; ++n) {
        term *= x / (a + n);
        sum += term;
        converged = std::fabs(term) < std::fabs(sum) * kTolerance;
    }
    *out = sum;
    const double r = x / (a + (kMaxTerms + 1));
    return converged || term * r / (1.0 - r) <= sum * 1e-10;
}

// Q(a, x) = Gamma(a, x) / Gamma(a): series for the lower function below a + 1, modified
// Lentz continued fraction above. Either may exhaust its budget (orders above about 1500,
// near x = a); its last value stands while the part left out is below 1e-10 of the sum,
// and the uniform expansion answers otherwise, as it does for orders too large for the
// prefactor. NaN and infinite arguments keep the iterations' own result.
double gammaq(double a, double x) noexcept {
    if (x <= 0.0) return 1.0;
    const bool finite = std::isfinite(a) && std::isfinite(x);
    if (finite && a >= kUniformOrder) return uniform_tail(a, x);
    const double prefactor = std::exp(a * std::log(x) - kv_lgamma(a) - x);
    if (x < a + 1.0) {
        if (finite && a >= 1000.0 && series_out_of_reach(a, x)) return uniform_tail(a, x);
        double sum = 0.0;
        if (lower_series(a, x, &sum) || !finite) return 1.0 - sum * prefactor;
        return uniform_tail(a, x);
    }
    double b = x - a + 1.0;
    double u = 1.0 / kFloor;
    double v = 1.0 / b;
    double h = v;
    double delta = 0.0;
    bool converged = false;
    for (int i = 1; i <= kMaxTerms && !converged; ++i) {
        const double an = i * (a - i);
        b += 2.0;
        v = an * v + b;
        if (std::fabs(v) < kFloor) v = kFloor;
        u = b + an / u;
        if (std::fabs(u) < kFloor) u = kFloor;
        v = 1.0 / v;
        delta = v * u;
        h *= delta;
        converged = std::fabs(delta - 1.0) < kTolerance;
    }
    if (converged || !finite || std::fabs(delta - 1.0) < 1e-13) return h * prefactor;
    return uniform_tail(a, x);
}

// Poisson modes beyond this do not fit the int index of the series; such arguments have no
// value here (they would need far more terms than the series budget anyway).
constexpr double kMaxMode = 2147483647.0;
// 2^20 above the smallest normal double: values from here on keep every bit through the
// products with the Poisson weights.
constexpr double kScaledBelow = 0x1p-1002;
constexpr double kLn2 = 0.6931471805599453;

// ln(x^nu e^-x / Gamma(nu + 1)), the log of a Poisson weight. From nu = 30 on the logarithms
// are not subtracted: Gamma(nu + 1) = sqrt(2 pi nu) (nu/e)^nu Gamma*(nu) leaves
// -nu (mu - ln(1 + mu)) with mu = x/nu - 1, and Stirling's series gives ln Gamma*(nu).
double log_poisson(double nu, double x) noexcept {
    if (nu < 30.0) return nu * std::log(x) - x - kv_lgamma(nu + 1.0);
    const double inv = 1.0 / nu, inv2 = inv * inv;
    const double log_gstar = inv * (1.0 / 12 - inv2 * (1.0 / 360 - inv2 * (1.0 / 1260 - inv2 / 1680)));
    return -nu * log1pmx_neg((x - nu) / nu) - log_gstar - 0.5 * std::log(2.0 * 3.141592653589793 * nu);
}

// ln of the k-th term e^-lambda lambda^k / k! Q(M + k, x), to within a few units: enough to
// find where the terms matter. Below its mean Q is about x^(nu-1) e^-x / Gamma(nu) / (1 - (nu-1)/x).
double log_term_estimate(double order, double lambda, double x, double k) noexcept {
    const double nu = order + k;
    double log_q = 0.0;
    if (nu - 1.0 < x) log_q = std::fmin(0.0, log_poisson(nu - 1.0, x) - std::log1p(-(nu - 1.0) / x));
    return log_poisson(k, lambda) + log_q;
}

// A double carried as value * 2^exponent, so that the weights and gamma values of a long sum
// can pass far below the smallest double while their products stay representable.
struct Scaled {
    double value;
    int exponent;
    static Scaled from_log(double log_value) noexcept {
        if (!(std::fabs(log_value) < 1e5)) return {0.0, 0};  // only ever a negligible term
        const double e = std::nearbyint(log_value / kLn2);
        return {std::exp(log_value - e * kLn2), static_cast<int>(e)};
    }
};

// Q_M when the terms that matter lie beyond the reach of the series around the Poisson mode:
// far above a, where they peak near k = sqrt(lambda x), or where their values underflow at the
// mode. From the lowest index that matters the sum runs upward only, where adding the gamma
// increments is stable, and stops past the peak once the terms fall below 1e-17 of the sum.
double marcum_q_wide(double order, double lambda, double x) noexcept {
    const double mode = std::floor(lambda);
    const double root = 0.5 * (-(order + 1.0) + std::sqrt((order - 1.0) * (order - 1.0) + 4.0 * lambda * x));
    const double peak = std::fmax(mode, std::floor(root));
    double best = log_term_estimate(order, lambda, x, peak);
    // Below the peak by doubling steps until the estimate is e^-50 under the best seen.
    double lo = peak;
    for (double stride = 1.0; lo > 0.0; stride *= 2.0) {
        lo = std::fmax(lo - stride, 0.0);
        const double est = log_term_estimate(order, lambda, x, lo);
        best = std::fmax(best, est);
        if (est < best - 50.0) break;
    }
    // Terms all below the smallest subnormal (b some 40 or more above a): the sum is 0.
    if (!(best > -800.0)) return 0.0;

    const double log_weight = log_poisson(lo, lambda);
    const double log_step = log_poisson(order + lo, x);  // Q(nu + 1, x) - Q(nu, x), nu = M + lo
    const double q0 = gammaq(order + lo, x);
    Scaled w = Scaled::from_log(log_weight);
    Scaled g = Scaled::from_log(q0 > 0.0 ? std::fmax(log_step, std::log(q0)) : log_step);
    double gval = std::ldexp(q0, -g.exponent);
    double step = std::exp(log_step - g.exponent * kLn2);
    double sum = std::ldexp(w.value * gval, w.exponent + g.exponent);
    constexpr double kBig = 0x1p300, kSmall = 0x1p-300;
    // Past the peak the terms fall at least like Poisson weights; the cap only guards the loop.
    const double cap = peak + 4.0 * (peak - lo) + 40.0 * std::sqrt(peak + lambda + 1.0) + 100.0;
    for (double i = lo + 1.0; i <= cap; i += 1.0) {
        gval += step;
        step *= x / (order + i);
        w.value *= lambda / i;
        if (w.value < kSmall) { w.value *= kBig; w.exponent -= 300; }
        if (w.value > kBig) { w.value *= kSmall; w.exponent += 300; }
        if (gval > kBig) { gval *= kSmall; step *= kSmall; g.exponent += 300; }
        const double term = std::ldexp(w.value * gval, w.exponent + g.exponent);
        sum += term;
        if (i > peak && !(term > sum * 1e-17)) break;
    }
    return sum;
}

}  // namespace

namespace kv::ber {

double gammap(double a, double x) noexcept {
    if (!(x > 0.0)) return 0.0;
    if (a >= kUniformOrder) return uniform_tail(a, x, true);
    if (!(x < a + 1.0)) return 1.0 - gammaq(a, x);
    if (a >= 1000.0 && series_out_of_reach(a, x)) return uniform_tail(a, x, true);
    double sum = 0.0;
    if (lower_series(a, x, &sum)) return sum * std::exp(a * std::log(x) - kv_lgamma(a) - x);
    return uniform_tail(a, x, true);
}

}  // namespace kv::ber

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

    // Weights of orders from kUniformOrder on come from log_poisson, whose logarithms do not
    // cancel; below it the plain forms are exact to rounding.
    const double p0 = k0 < kUniformOrder ? std::exp(k0 * std::log(lambda) - (lambda + kv_lgamma(k0 + 1.0)))
                                         : std::exp(log_poisson(static_cast<double>(k0), lambda));
    const double g0 = gammaq(order + k0, x);
    // The sums below carry g and its increments from one index to the next, so a start near or
    // in the subnormal range would pass its lost bits on to every later term; the wide sum
    // carries them scaled instead.
    if (g0 < kScaledBelow && M >= 1 && std::isfinite(x)) return marcum_q_wide(order, lambda, x);
    double sum = g0 * p0;

    // Upward: Q(M + i, x) = Q(M + i - 1, x) + x^(M+i-1) e^-x / Gamma(M + i).
    double g = g0, p = p0;
    double step = order + k0 < kUniformOrder
                      ? std::exp((order + k0) * std::log(x) - kv_lgamma(order + k0 + 1.0) - x)
                      : std::exp(log_poisson(order + k0, x));
    bool complete = false;
    double newest = sum, prior = 0.0;  // the last two terms added
    for (std::int64_t i = k0 + 1; i <= k0 + width && !complete; ++i) {
        g += step;
        p *= lambda / i;
        step *= x / (order + i);
        prior = newest;
        newest = p * g;
        sum += newest;
        complete = newest < sum * 1e-14;
    }
    // Terms still significant at the end of the window: the sum peaks beyond it (b well above
    // a) or underflowed at the mode. The terms are log-concave in k, so past their peak the
    // rest is at most newest r/(1 - r) with r the last ratio; while that stays below 1e-10 of the
    // sum the window's value stands, otherwise the wide sum starts where the terms matter.
    if (!complete && M >= 1 && std::isfinite(x)) {
        const double r = newest / prior;
        if (!(r < 1.0 && newest * r / (1.0 - r) <= sum * 1e-10)) return marcum_q_wide(order, lambda, x);
    }

    // Downward from the mode, again from its weight and gamma value.
    if (k0 > 0) {
        g = g0;
        p = p0;
        const double inv_lambda = 2.0 / (a * a);
        const std::int64_t last = k0 - width > 0 ? k0 - width : 0;
        complete = false;
        for (std::int64_t i = k0 - 1; i >= last && !complete; --i) {
            g -= order + i < kUniformOrder ? std::exp((order + i) * std::log(x) - x - kv_lgamma(order + i + 1.0))
                                           : std::exp(log_poisson(order + i, x));
            if (g < 0.0) g = 0.0;
            p *= (i + 1) * inv_lambda;
            const double term = g * p;
            sum += term;
            complete = term < sum * 1e-14;
        }
        if (!complete && last > 0 && M >= 1 && std::isfinite(x)) return marcum_q_wide(order, lambda, x);
    }
    return sum;
}
