// The Gaussian tail that the link-theory functions share.
#include "ber_internal.hpp"
#include "kvaro/ber.h"

#include <cmath>

// The argument is scaled by 1/sqrt(2) rather than divided by sqrt(2): the two differ in the
// last bit and the theory values are reproducible only with this form.
extern "C" double ber_qfunc(double x) { return 0.5 * std::erfc(x * kv::ber::kInvSqrt2); }
