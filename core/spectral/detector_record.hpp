// The 1-D detector record. Opaque to native callers; the Python binding (same library) reads
// its sizes and takes over the last-correlation buffer when views of it outlive the detector.
#pragma once

#include <cstdint>

#include "common/mirrored_ring.hpp"
#include "kvaro/detector.h"
#include "spectral/corr_common.hpp"
#include "spectral/corr_record.hpp"

struct detector_t {
    corr_state_t* correlator = nullptr;  // native output grid
    kv::MirroredRingPtr ring;            // cf32 samples
    kv::corr::Buffer<kv::corr::cf32> last_corr;  // most recent dump, zero until the first one
    kv::corr::Buffer<float> magnitudes;          // scratch: |c[j]| of up to `batch` dumps, n each
    kv::corr::Buffer<float> noise_scratch;       // scratch for the median
    std::size_t n = 0;
    std::size_t ring_cap = 0;
    std::size_t batch = 1;  // dumps a push may evaluate side by side (1 to kMaxSideBySide)
    std::size_t noise_lo = 0;
    std::size_t noise_hi = 0;
    std::int32_t noise_mode = 0;
    float threshold = 0.0f;
    std::uint64_t last_lag = 0;
    float last_peak_mag = 0.0f;
    float last_noise_est = 0.0f;
    float last_test_stat = 0.0f;
    std::int32_t last_corr_valid = 0;

    ~detector_t() { corr_destroy(correlator); }
};

namespace kv::corr {

// Moves ownership of the last-correlation buffer (n cf32, free with std::free) to the caller.
// Only for a detector about to be destroyed: it must not dump again.
inline cf32* detach_last_corr(detector_t* d) noexcept { return d->last_corr.release(); }

}  // namespace kv::corr
