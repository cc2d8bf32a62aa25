// Consecutive confirmations k with p^k <= target.
#include "kvaro/detection.h"

#include <cmath>

extern "C" int det_verify_count(double p, double target) {
    if (!(p > 0.0) || target >= p) return 1;
    if (p >= 1.0) return 2147483647;
    // No finite run reaches a target of 0 or below; a NaN target has no answer.
    if (target <= 0.0) return 2147483647;
    if (std::isnan(target)) return 1;
    // The 1e-9 keeps an exact integer ratio from rounding up.
    const double k = std::ceil(std::log(target) / std::log(p) - 1e-9);
    if (k >= 2147483647.0) return 2147483647;
    return k < 1.0 ? 1 : static_cast<int>(k);
}
