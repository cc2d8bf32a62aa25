// The detector records, one layout for both shapes. Opaque to native callers; the Python
// binding (same library) reads their sizes and takes over the last-correlation buffer when
// views of it outlive the detector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mirrored_ring.hpp"
#include "kvaro/detector.h"
#include "kvaro/detector2d.h"
#include "spectral/corr2d_record.hpp"
#include "spectral/corr_common.hpp"
#include "spectral/corr_record.hpp"

namespace kv::det {

// What a detector over correlator C holds besides where its last peak was.
template <class C, void (*Destroy)(C*)>
struct Detector {
    C* correlator = nullptr;     // native output grid, destroyed with the detector
    kv::MirroredRingPtr ring;    // cf32 samples
    kv::Buffer<kv::corr::cf32> last_corr;  // most recent dump, zero until the first one
    kv::Buffer<float> magnitudes;          // scratch: |c[j]| of up to `batch` dumps, n each
    kv::Buffer<float> noise_scratch;       // scratch for the median
    std::size_t n = 0;
    std::size_t ring_cap = 0;
    std::size_t state_bytes = 0;  // snapshot size, checked for overflow at creation
    std::size_t batch = 1;        // dumps a push may evaluate side by side (1 to kMaxSideBySide)
    std::size_t noise_lo = 0;
    std::size_t noise_hi = 0;
    std::int32_t noise_mode = KV_NOISE_MEAN;
    float threshold = 0.0f;
    float last_peak_mag = 0.0f;
    float last_noise_est = 0.0f;
    float last_test_stat = 0.0f;
    std::int32_t last_corr_valid = 0;

    Detector() = default;
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;
    ~Detector() { Destroy(correlator); }
};

}  // namespace kv::det

struct detector_t : kv::det::Detector<corr_state_t, corr_destroy> {
    std::uint64_t last_lag = 0;
};

struct detector2d_t : kv::det::Detector<corr2d_state_t, corr2d_destroy> {
    std::size_t ny = 0, nx = 0;
    std::uint64_t last_row = 0;
    std::uint64_t last_col = 0;
};

// Why the detectors refuse a snapshot (the rule and its field), or null.
const char* state_refusal(detector_t* d, const void* buf) noexcept;
const char* state_refusal(detector2d_t* d, const void* buf) noexcept;

namespace kv::corr {

// Moves ownership of the last-correlation buffer (n cf32, free with std::free) to the caller.
// Only for a detector about to be destroyed: it must not dump again.
template <class D>
cf32* detach_last_corr(D* d) noexcept {
    return d->last_corr.release();
}

}  // namespace kv::corr
