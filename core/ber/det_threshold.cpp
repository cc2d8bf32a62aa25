// Single-look envelope threshold: noise alone exceeds T with probability exp(-T^2/2).
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_threshold(double pfa) { return std::sqrt(std::log(pfa) * -2.0); }
