// Expected number of looks until n consecutive successes of probability p.
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_verify_delay(int n, double p) {
    if (n <= 0) n = 1;
    if (p >= 1.0) return n;
    if (p <= 0.0) return INFINITY;
    const double nlp = n * std::log(p);
    return std::expm1(nlp) / ((p - 1.0) * std::exp(nlp));
}
