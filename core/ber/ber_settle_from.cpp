// Start of the steady-state window: the settling budget, or a later published lock.
// Lock values of 0 or -1 (never locked, not published) are ignored.
#include "kvaro/ber.h"

extern "C" uint64_t ber_settle_from(uint64_t budget, int32_t timing_lock, int32_t carrier_lock) {
    uint64_t start = budget;
    if (timing_lock > 0 && static_cast<uint64_t>(timing_lock) > start) start = static_cast<uint64_t>(timing_lock);
    if (carrier_lock > 0 && static_cast<uint64_t>(carrier_lock) > start) start = static_cast<uint64_t>(carrier_lock);
    return start;
}
