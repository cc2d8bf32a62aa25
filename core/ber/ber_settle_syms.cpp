// Settling budget of cascaded timing and carrier loops: 5/Bn symbols each, doubled for
// joint tracking. A loop with no positive bandwidth contributes nothing.
#include "kvaro/ber.h"

#include <cstdint>

extern "C" uint64_t ber_settle_syms(double bn_timing, double bn_carrier) {
    const double timing = bn_timing > 0.0 ? 5.0 / bn_timing : 0.0;
    const double carrier = bn_carrier > 0.0 ? 5.0 / bn_carrier : 0.0;
    const double total = 2.0 * (timing + carrier);
    // Bandwidths so small that the budget leaves the 64-bit range saturate instead of
    // converting out of range.
    if (!(total < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(total);
}
