// Exponential-average coefficient whose noise-power reduction alpha/(2 - alpha) equals s/g.
#include "ber_internal.hpp"
#include "kvaro/detection.h"

extern "C" double det_ema_alpha(double snr_db, double target_db) {
    const double s = kv::ber::db_to_linear(snr_db);
    const double g = kv::ber::db_to_linear(target_db);
    if (s >= g) return 1.0;  // no smoothing needed
    return 2.0 * s / (s + g);
}
