// First symbol from which a lock flag is sustained: a run of `sustain` high flags rejects a
// single lucky decision, the high fraction over the rest rejects a detector that declares
// early and then flaps. Linear: one counting pass and a run-end cursor that only advances.
#include "kvaro/ber.h"

#include <cstddef>

extern "C" int32_t ber_lock_symbol(const uint8_t* flags, size_t n, size_t sustain, double min_frac) {
    if (!flags || n == 0) return -1;
    if (sustain == 0) sustain = 200;
    if (!(min_frac > 0.0)) min_frac = 0.9;

    size_t high_total = 0;
    for (size_t i = 0; i < n; ++i) high_total += flags[i] != 0;
    if (high_total == 0) return -1;

    size_t high_before = 0;
    size_t run_end = 0;
    for (size_t i = 0; i < n; ++i) {
        if (run_end < i) run_end = i;
        while (run_end < n && flags[run_end] != 0) ++run_end;
        const size_t run = run_end - i;
        const size_t tail = n - i;
        if (tail < sustain) return -1;
        if (run >= sustain &&
            static_cast<double>(high_total - high_before) / static_cast<double>(tail) >= min_frac)
            return static_cast<int32_t>(i);
        high_before += flags[i] != 0;
    }
    return -1;
}
