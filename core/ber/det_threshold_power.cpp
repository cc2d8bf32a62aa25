// Power threshold: normalised noise power exceeds T with probability exp(-T).
#include "kvaro/detection.h"

#include <cmath>

extern "C" double det_threshold_power(double pfa) { return -std::log(pfa); }
