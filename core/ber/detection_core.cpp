// Log-gamma for the whole detection family. The reentrant form keeps the sign out of the
// process-wide signgam, so every calculator stays callable from any thread.
#include "kvaro/detection.h"

#include <math.h>

extern "C" double kv_lgamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}
