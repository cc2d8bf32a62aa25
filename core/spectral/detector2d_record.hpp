// The 2-D detector record. Opaque to native callers; the Python binding (same library) reads
// its sizes and takes over the last-correlation buffer when views of it outlive the detector.
#pragma once

#include <cstdint>

#include "common/mirrored_ring.hpp"
#include "kvaro/detector2d.h"
#include "spectral/corr2d_record.hpp"
#include "spectral/corr_common.hpp"

struct detector2d_t {
    corr2d_state_t* correlator = nullptr;  // native grid, whole map
    kv::MirroredRingPtr ring;              // cf32 samples
    kv::corr::Buffer<kv::corr::cf32> last_corr;  // most recent dump (flat map), zero until the first
    kv::corr::Buffer<float> magnitudes;
    kv::corr::Buffer<float> noise_scratch;
    std::size_t ny = 0, nx = 0, n = 0;
    std::size_t ring_cap = 0;
    std::size_t noise_lo = 0;
    std::size_t noise_hi = 0;
    std::int32_t noise_mode = 0;
    float threshold = 0.0f;
    std::uint64_t last_row = 0;
    std::uint64_t last_col = 0;
    float last_peak_mag = 0.0f;
    float last_noise_est = 0.0f;
    float last_test_stat = 0.0f;
    std::int32_t last_corr_valid = 0;

    ~detector2d_t() { corr2d_destroy(correlator); }
};

namespace kv::corr {

// Moves ownership of the last-correlation buffer (n cf32, free with std::free) to the caller.
// Only for a detector about to be destroyed: it must not dump again.
inline cf32* detach_last_corr(detector2d_t* d) noexcept { return d->last_corr.release(); }

}  // namespace kv::corr
