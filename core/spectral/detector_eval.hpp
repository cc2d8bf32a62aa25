// What the 1-D and 2-D detectors share: evaluation of one dump (magnitudes, the first peak,
// the noise estimate over an inclusive index range, the test statistic), the streaming push
// loop over the mirrored ring, and the ring part of their snapshots.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/mirrored_ring.hpp"
#include "common/snapshot.hpp"
#include "spectral/corr_common.hpp"

namespace kv::corr {

struct DumpStats {
    std::size_t peak_index;
    float peak_mag;
    float noise_est;
    float test_stat;
};

// Ascending float order for qsort; values that do not compare (NaN) count as equal.
inline int det_cmp_f32_asc(const void* a, const void* b) noexcept {
    const float x = *static_cast<const float*>(a);
    const float y = *static_cast<const float*>(b);
    return (x > y) - (x < y);
}

inline void magnitudes(const cf32* c, float* mag, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j) mag[j] = std::sqrt(c[j].re * c[j].re + c[j].im * c[j].im);
}

// mag[lo..hi] (inclusive) reduced by mode; scratch holds hi - lo + 1 floats for the median.
inline float noise_estimate(const float* mag, std::size_t lo, std::size_t hi, int mode,
                            float* scratch) noexcept {
    if (lo > hi) return 0.0f;
    const std::size_t q = hi - lo + 1;
    switch (mode) {
        case 0: {
            float sum = 0.0f;
            for (std::size_t j = lo; j <= hi; ++j) sum += mag[j];
            return sum / static_cast<float>(q);
        }
        case 1: {
            std::memcpy(scratch, mag + lo, q * sizeof(float));
            std::qsort(scratch, q, sizeof(float), det_cmp_f32_asc);
            return scratch[q / 2];
        }
        case 2: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] < v) v = mag[j];
            return v;
        }
        case 3: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] > v) v = mag[j];
            return v;
        }
        default:
            return 0.0f;
    }
}

// Magnitudes into `mag`, then the statistics of the dump. The peak is the first strictly
// greater value scanning from index 0, so a NaN at index 0 stays the reported peak.
inline DumpStats evaluate_dump(const cf32* c, std::size_t n, float* mag, std::size_t noise_lo,
                               std::size_t noise_hi, int mode, float* scratch) noexcept {
    magnitudes(c, mag, n);
    std::size_t at = 0;
    float peak = mag[0];
    for (std::size_t j = 1; j < n; ++j) {
        if (mag[j] > peak) {
            peak = mag[j];
            at = j;
        }
    }
    const float noise = noise_estimate(mag, noise_lo, noise_hi, mode, scratch);
    const float stat = noise > 0.0f ? peak / noise : 0.0f;
    return {at, peak, noise, stat};
}

// The gate: threshold 0 (either sign) reports everything, otherwise test_stat must exceed it.
inline bool passes(float test_stat, float threshold) noexcept {
    return threshold == 0.0f || test_stat > threshold;
}

// The push loop: take in as much of x as the ring has room for, then run every complete frame
// of `frame` samples through `process(frame_ptr, record_ptr)` (true when it wrote a record),
// until x is used up and fewer than `frame` samples remain, or `max_results` records exist.
// Frames left over from an earlier stop are drained first, even for an empty x.
template <class Rec, class Process>
std::size_t stream_push(MirroredRing& ring, std::size_t frame, const cf32* x, std::size_t x_len, Rec* results,
                        std::size_t max_results, std::size_t* consumed, Process&& process) noexcept {
    std::size_t taken = 0, m = 0;
    while (m < max_results) {
        // Never more than the free space, so nothing is ever dropped.
        std::size_t k = 0;
        if (taken < x_len) {
            const std::uint64_t room = ring.free_space();
            k = room < x_len - taken ? static_cast<std::size_t>(room) : x_len - taken;
            if (k > 0) {
                ring.write(x + taken, k);
                taken += k;
            }
        }
        while (m < max_results && ring.fill() >= frame) {
            // The frame is read in place through the mirror, across the physical end if need be.
            const bool reported = process(ring.readable_as<cf32>().data(), &results[m]);
            ring.consume(frame);
            if (reported) ++m;
        }
        if (k == 0) break;
    }
    if (consumed) *consumed = taken;
    return m;
}

// Ring part of a detector snapshot: the fill, then ring_cap slots holding the unconsumed
// samples oldest first and zeros after them.
inline void put_ring(snapshot::Writer& w, const MirroredRing& ring, std::size_t ring_cap) noexcept {
    const auto held = ring.readable_as<cf32>();
    w.put<std::uint64_t>(held.size());
    w.put_array(held);
    const std::size_t rest = (ring_cap - held.size()) * sizeof(cf32);
    if (std::uint8_t* p = w.nested(rest)) std::memset(p, 0, rest);
}

// Reads the fill; false when it exceeds ring_cap (nothing changed then). Otherwise refills
// the ring from physical slot 0 with exactly the saved samples.
inline bool get_ring(snapshot::Reader& r, MirroredRing& ring, std::size_t ring_cap) noexcept {
    const std::uint64_t fill = r.get<std::uint64_t>();
    if (fill > ring_cap) return false;
    const std::uint8_t* slots = r.nested(ring_cap * sizeof(cf32));
    ring.reset();
    if (slots) ring.write(slots, fill);
    return true;
}

// 80-byte-style snapshot sizes: fixed + 8 n + 8 ring_cap, or 0 when not representable.
inline std::size_t detector_state_size(std::size_t fixed, std::size_t n, std::uint64_t ring_cap) noexcept {
    const auto a = checked_bytes<cf32>(n), b = checked_bytes<cf32>(static_cast<std::size_t>(ring_cap));
    if (!a || !b) return 0;
    const auto ab = checked_add(*a, *b);
    const auto total = ab ? checked_add(*ab, fixed) : std::nullopt;
    return total ? *total : 0;
}

// Clamps an inclusive noise range to 0..n-1 and orders it.
inline void clamp_noise_range(std::size_t lo, std::size_t hi, std::size_t n, std::size_t& out_lo,
                              std::size_t& out_hi) noexcept {
    lo = lo < n - 1 ? lo : n - 1;
    hi = hi < n - 1 ? hi : n - 1;
    out_lo = lo < hi ? lo : hi;
    out_hi = lo < hi ? hi : lo;
}

// Ring sizing of both detectors: at least 512 samples, and when the mapping fails, doubled
// starts up to 2^28 samples.
inline constexpr std::uint64_t kDetectorRingFloor = 512;
inline constexpr std::uint64_t kDetectorRingRetryLimit = std::uint64_t{1} << 28;

}  // namespace kv::corr
