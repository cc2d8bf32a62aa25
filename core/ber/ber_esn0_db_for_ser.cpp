// Inverse of the theoretical SER, for quoting implementation loss in dB: bisection in the dB
// domain over [-10, 40], 200 halvings (far past double resolution, so the bracket collapses).
#include "ber_internal.hpp"
#include "kvaro/ber.h"

extern "C" double ber_esn0_db_for_ser(int m, double ser) {
    if (!(ser > 0.0)) return -10.0;
    if (ber_theory_ser(m, 0.1) <= ser) return -10.0;
    if (ber_theory_ser(m, 10000.0) >= ser) return 40.0;
    double lo = -10.0, hi = 40.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2.0;
        // The first midpoint is 15 dB exactly; its linear value is taken as the rounded
        // 10^1.5 so the search starts on the true value rather than exp's.
        const double lin = i == 0 ? 31.622776601683793 : kv::ber::db_to_linear(mid);
        if (ber_theory_ser(m, lin) > ser)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}
