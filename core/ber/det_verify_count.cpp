// Consecutive confirmations k with p^k <= target.
#include "kvaro/detection.h"

#include <cmath>

extern "C" int det_verify_count(double p, double target) {
    if (!(p > 0.0) || target >= p) return 1;
    if (p >= 1.0) return 2147483647;
    // The 1e-9 keeps an exact integer ratio from rounding up.
    const double k = std::ceil(std::log(target) / std::log(p) - 1e-9);
    // A target of 0 or below is never met by a finite count; a NaN target has no answer.
    if (std::isnan(k)) return 1;
    if (k >= 2147483647.0) return 2147483647;
    return k < 1.0 ? 1 : static_cast<int>(k);
}
