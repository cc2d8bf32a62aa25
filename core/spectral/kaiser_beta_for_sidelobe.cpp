// Kaiser beta for a wanted peak sidelobe level of the window itself (Kaiser's window-design
// fit, not the FIR stopband relation).
#include "kvaro/spectrum.h"

#include <cmath>

extern "C" double kaiser_beta_for_sidelobe(double atten_db) {
    if (atten_db > 60.0) return 0.12438 * (atten_db + 6.3);
    if (atten_db > 13.26) {
        const double a = atten_db - 13.26;
        return 0.76609 * std::pow(a, 0.4) + 0.09834 * a;
    }
    return 0.0;  // also NaN: a rectangular window is the only safe answer
}
