// The detectors' evaluation of one dump (magnitudes, the first peak, the noise estimate over
// an inclusive index range, the test statistic), the streaming push loop over the mirrored
// ring, and the ring part of their snapshots.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/mirrored_ring.hpp"
#include "common/snapshot.hpp"
#include "kvaro/detector.h"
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

// The element at index q/2 of v[0..q) sorted ascending by qsort with det_cmp_f32_asc (for an
// even q the upper middle value). Without NaN or -0 every correct sort orders the values alike,
// so a selection finds the same value: one pass maps each value to an unsigned key of the same
// order and finds the key range, a histogram of the range cut into at most kMedianBuckets equal
// parts locates the part holding rank q/2, and only that part's keys are selected further.
// With a NaN or a -0, whose place depends on the sort algorithm, the sort itself decides.
inline constexpr std::size_t kMedianBuckets = 4096;

inline float median_upper(const float* v, std::size_t q, float* scratch) noexcept {
    auto* keys = reinterpret_cast<std::uint32_t*>(scratch);
    std::uint32_t odd = 0, lo_key = ~0u, hi_key = 0;
    for (std::size_t j = 0; j < q; ++j) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(v[j]);
        odd |= static_cast<std::uint32_t>((b & 0x7fffffffu) > 0x7f800000u) | static_cast<std::uint32_t>(b == 0x80000000u);
        // Negative values flip entirely, positive ones only in the sign: unsigned order is float order.
        const std::uint32_t key = b ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(b) >> 31) | 0x80000000u);
        keys[j] = key;
        lo_key = key < lo_key ? key : lo_key;
        hi_key = key > hi_key ? key : hi_key;
    }
    if (odd != 0) {
        std::memcpy(scratch, v, q * sizeof(float));
        std::qsort(scratch, q, sizeof(float), det_cmp_f32_asc);
        return scratch[q / 2];
    }
    std::size_t rank = q / 2, m = q;
    const std::uint32_t range = hi_key - lo_key;
    if (q > 64 && range != 0) {
        // About two keys per part on average: the histogram and its scan stay short.
        const std::size_t parts = std::clamp<std::size_t>(std::bit_ceil(q) / 2, 64, kMedianBuckets);
        const int excess = std::bit_width(range) - std::bit_width(parts - 1);
        const int shift = excess > 0 ? excess : 0;
        std::uint32_t count[kMedianBuckets];
        std::fill_n(count, parts, 0u);
        for (std::size_t j = 0; j < q; ++j) ++count[(keys[j] - lo_key) >> shift];
        std::uint32_t bucket = 0;
        for (std::size_t below = 0;; ++bucket) {
            if (below + count[bucket] > rank) {
                rank -= below;
                break;
            }
            below += count[bucket];
        }
        // Few keys share the part, so the branch is nearly always predicted.
        m = 0;
        for (std::size_t j = 0; j < q; ++j)
            if (((keys[j] - lo_key) >> shift) == bucket) keys[m++] = keys[j];
    }
    std::nth_element(keys, keys + rank, keys + m);
    const std::uint32_t key = keys[rank];
    return std::bit_cast<float>(key & 0x80000000u ? key ^ 0x80000000u : ~key);
}

// mag[lo..hi] (inclusive) reduced by mode; scratch holds hi - lo + 1 floats for the median.
inline float noise_estimate(const float* mag, std::size_t lo, std::size_t hi, int mode,
                            float* scratch) noexcept {
    if (lo > hi) return 0.0f;
    const std::size_t q = hi - lo + 1;
    switch (mode) {
        case KV_NOISE_MEAN: {
            float sum = 0.0f;
            for (std::size_t j = lo; j <= hi; ++j) sum += mag[j];
            return sum / static_cast<float>(q);
        }
        case KV_NOISE_MEDIAN: return median_upper(mag + lo, q, scratch);
        case KV_NOISE_MIN: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] < v) v = mag[j];
            return v;
        }
        case KV_NOISE_MAX: {
            float v = mag[lo];
            for (std::size_t j = lo + 1; j <= hi; ++j)
                if (mag[j] > v) v = mag[j];
            return v;
        }
        default:
            return 0.0f;
    }
}

// The scalar formula for the values from j on, after a vector pass did those before j.
template <bool Scaled>
float finish_magnitudes(cf32* c, float scale, float* mag, std::size_t j, std::size_t n, float best) noexcept {
    for (; j < n; ++j) {
        if constexpr (Scaled) {
            c[j].re *= scale;
            c[j].im *= scale;
        }
        mag[j] = std::sqrt(c[j].re * c[j].re + c[j].im * c[j].im);
        best = mag[j] > best ? mag[j] : best;
    }
    return best;
}

// One pass over a dump: when Scaled, first c[j] *= scale in place (the correlator leaves the
// detector's dump unscaled so that this pass does it), then mag[j] = |c[j]| in single precision
// (re*re + im*im, then sqrt: every value exactly the scalar formula), and the largest
// magnitude, returned. The largest value ignores NaNs; first_peak() applies the index-0 rule.
template <bool Scaled>
float scan_magnitudes_sse2(cf32* c, float scale, float* mag, std::size_t n) noexcept {
    float best = 0.0f;  // magnitudes are never negative
    std::size_t j = 0;
#if defined(__SSE2__)
    __m128 lane_best = _mm_setzero_ps();
    const __m128 s4 = _mm_set1_ps(scale);
    for (; j + 4 <= n; j += 4) {
        __m128 a = _mm_loadu_ps(&c[j].re);      // re0 im0 re1 im1
        __m128 b = _mm_loadu_ps(&c[j + 2].re);  // re2 im2 re3 im3
        if constexpr (Scaled) {
            a = _mm_mul_ps(a, s4);
            b = _mm_mul_ps(b, s4);
            _mm_storeu_ps(&c[j].re, a);
            _mm_storeu_ps(&c[j + 2].re, b);
        }
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 m = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
        _mm_storeu_ps(mag + j, m);
        // max(m, best) keeps best where m is NaN, exactly like "m > best ? m : best".
        lane_best = _mm_max_ps(m, lane_best);
    }
    alignas(16) float four[4];
    _mm_store_ps(four, lane_best);
    for (float v : four) best = v > best ? v : best;
#endif
    return finish_magnitudes<Scaled>(c, scale, mag, j, n, best);
}

#if defined(__x86_64__) || defined(__i386__)
// scan_magnitudes_sse2, 8 values at a time: the same products, sums and roots as the
// scalar formula, and a maximum that ignores NaNs in the same way. Returns how many values it
// did (a multiple of 8) in `done`; the caller finishes the rest.
template <bool Scaled>
__attribute__((target("avx2"))) float scan_magnitudes_avx2(cf32* c, float scale, float* mag, std::size_t n,
                                                          std::size_t& done) noexcept {
    __m256 lane_best = _mm256_setzero_ps();
    const __m256 s8 = _mm256_set1_ps(scale);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 a = _mm256_loadu_ps(&c[j].re);      // samples j .. j+3
        __m256 b = _mm256_loadu_ps(&c[j + 4].re);  // samples j+4 .. j+7
        if constexpr (Scaled) {
            a = _mm256_mul_ps(a, s8);
            b = _mm256_mul_ps(b, s8);
            _mm256_storeu_ps(&c[j].re, a);
            _mm256_storeu_ps(&c[j + 4].re, b);
        }
        // Per 128-bit half: samples (j, j+1, j+4, j+5) low, (j+2, j+3, j+6, j+7) high.
        const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 m = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
        // Back to index order: 64-bit pairs (0, 2, 1, 3).
        const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m), 0xD8));
        _mm256_storeu_ps(mag + j, ordered);
        lane_best = _mm256_max_ps(m, lane_best);  // keeps lane_best where m is NaN
    }
    alignas(32) float eight[8];
    _mm256_store_ps(eight, lane_best);
    float best = 0.0f;
    for (float v : eight) best = v > best ? v : best;
    done = j;
    return best;
}

// The same pass 16 values at a time: two-source permutes split re and im straight into index
// order, so no reordering is needed before the store.
template <bool Scaled>
__attribute__((target("avx512f"))) float scan_magnitudes_avx512(cf32* c, float scale, float* mag, std::size_t n,
                                                               std::size_t& done) noexcept {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    __m512 lane_best = _mm512_setzero_ps();
    const __m512 s16 = _mm512_set1_ps(scale);
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        __m512 a = _mm512_loadu_ps(&c[j].re);      // samples j .. j+7
        __m512 b = _mm512_loadu_ps(&c[j + 8].re);  // samples j+8 .. j+15
        if constexpr (Scaled) {
            a = _mm512_mul_ps(a, s16);
            b = _mm512_mul_ps(b, s16);
            _mm512_storeu_ps(&c[j].re, a);
            _mm512_storeu_ps(&c[j + 8].re, b);
        }
        const __m512 re = _mm512_permutex2var_ps(a, even, b);
        const __m512 im = _mm512_permutex2var_ps(a, odd, b);
        const __m512 m = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(re, re), _mm512_mul_ps(im, im)));
        _mm512_storeu_ps(mag + j, m);
        lane_best = _mm512_max_ps(m, lane_best);  // keeps lane_best where m is NaN
    }
    alignas(64) float sixteen[16];
    _mm512_store_ps(sixteen, lane_best);
    float best = 0.0f;
    for (float v : sixteen) best = v > best ? v : best;
    done = j;
    return best;
}
#endif

// mag[j] = |c[j]| (after c[j] *= scale in place when Scaled) and the largest magnitude, as
// scan_magnitudes_sse2 computes them, on the widest vectors the processor has.
template <bool Scaled>
float scan_magnitudes(cf32* c, float scale, float* mag, std::size_t n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) {
        std::size_t j = 0;
        float best = cpu_has_avx512() ? scan_magnitudes_avx512<Scaled>(c, scale, mag, n, j)
                                      : scan_magnitudes_avx2<Scaled>(c, scale, mag, n, j);
        return finish_magnitudes<Scaled>(c, scale, mag, j, n, best);
    }
#endif
    return scan_magnitudes_sse2<Scaled>(c, scale, mag, n);
}

// sums[p] = mag_p[lo] + mag_p[lo+1] + ... + mag_p[hi] in single precision, each in index
// order, for P magnitude arrays at `first + p * stride`. Every sum is one chain of dependent
// additions; running P of them side by side costs about the time of one.
template <std::size_t P>
void sums_in_order(const float* first, std::size_t stride, std::size_t lo, std::size_t hi, float* sums) noexcept {
    float t[P] = {};
    for (std::size_t j = lo; j <= hi; ++j)
        for (std::size_t p = 0; p < P; ++p) t[p] += first[p * stride + j];
    for (std::size_t p = 0; p < P; ++p) sums[p] = t[p];
}

// The most magnitude arrays sums_in_order_any() takes at once.
inline constexpr std::size_t kMaxSideBySide = 4;

template <std::size_t... I>
void sums_in_order_of(std::index_sequence<I...>, std::size_t count, const float* first, std::size_t stride,
                      std::size_t lo, std::size_t hi, float* sums) noexcept {
    ((count == I + 1 ? sums_in_order<I + 1>(first, stride, lo, hi, sums) : void()), ...);
}

// sums_in_order for 1 <= count <= kMaxSideBySide arrays.
inline void sums_in_order_any(std::size_t count, const float* first, std::size_t stride, std::size_t lo,
                              std::size_t hi, float* sums) noexcept {
    sums_in_order_of(std::make_index_sequence<kMaxSideBySide>{}, count, first, stride, lo, hi, sums);
}

// Index of the first maximum: what a scan from mag[0] keeping the first strictly greater value
// finds. A NaN at index 0 stays the peak (nothing compares greater); other NaNs never win.
// `largest` is the largest non-NaN magnitude, found in any order (max is exact).
inline std::size_t first_peak(const float* mag, std::size_t n, float largest) noexcept {
    if (!(mag[0] == mag[0])) return 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128 target = _mm_set1_ps(largest);
    for (; at + 4 <= n; at += 4) {
        const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(mag + at), target));
        if (hits) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (at < n && mag[at] != largest) ++at;  // largest is one of the values: found by n
    return at < n ? at : 0;
}

// The gate: threshold 0 (either sign) reports everything, otherwise test_stat must exceed it.
inline bool passes(float test_stat, float threshold) noexcept {
    return threshold == 0.0f || test_stat > threshold;
}

// The push loop: take in as much of x as the ring has room for, then run every complete frame
// of `frame` samples through the sink, until x is used up and fewer than `frame` samples
// remain, or `max_results` records exist. Frames left over from an earlier stop are drained
// first, even for an empty x.
//
// Taking in is bookkeeping only: the ring holds just what must outlive the call (a partial
// frame, or samples taken in but not run at an early stop) and the frame that completes a
// partial one. Every other frame is run straight from x. Which samples count as taken, and
// what the ring holds afterwards, follow the fill of a ring that took in everything.
//
// The sink may hold back the evaluation of its dumps to do several side by side:
//   sink.frame(p)      runs the frame at p (in x, or in place in the ring);
//   sink.pending()     dumps run but not yet booked, each of which may yield a record;
//   sink.limit()       how many it may hold back (>= 1); it is flushed when it holds that many;
//   sink.flush(out)    books every held dump in order, writes their records to out and
//                      returns how many it wrote.
// A frame only runs while every held dump could still take a record slot, and every dump is
// booked before the call returns, so records, their order, the frames consumed and the samples
// taken are exactly those of evaluating each dump at once.
template <class Rec, class Sink>
std::size_t stream_push_held(MirroredRing& ring, std::size_t frame, const cf32* x, std::size_t x_len, Rec* results,
                             std::size_t max_results, std::size_t* consumed, Sink& sink) noexcept {
    std::size_t m = 0;
    // Whether another frame may run: when the held dumps could use up the slots left, they are
    // booked first to learn how many slots they really take.
    auto room = [&]() noexcept {
        if (m + sink.pending() >= max_results) m += sink.flush(results + m);
        return m < max_results;
    };
    // The stream is the ring's samples, then x. The ring holds the stream from the next frame
    // up to x[copied] (nothing once x is read in place); `fill` and `taken` are the fill and
    // the samples taken of a ring that takes in all of x, a free space at a time.
    const std::uint64_t capacity = ring.capacity();
    std::uint64_t fill = ring.fill();
    std::size_t taken = 0;   // of x, taken in
    std::size_t copied = 0;  // of x, written to the ring
    std::size_t next = 0;    // of x, where the next frame read in place starts
    while (room()) {
        std::size_t k = 0;
        if (taken < x_len) {
            const std::uint64_t free_space = capacity - fill;
            k = free_space < x_len - taken ? static_cast<std::size_t>(free_space) : x_len - taken;
            taken += k;
            fill += k;
        }
        bool full = false;
        while (fill >= frame) {
            if (!room()) {
                full = true;
                break;
            }
            const std::uint64_t held = ring.fill();
            if (held == 0) {
                sink.frame(x + next);
                next += frame;
            } else {
                // Complete the ring's frame from x; it is then read in place through the mirror,
                // across the physical end if need be.
                if (held < frame) {
                    const std::size_t top_up = frame - static_cast<std::size_t>(held);
                    ring.write(x + copied, top_up);
                    copied += top_up;
                }
                sink.frame(ring.readable_as<cf32>().data());
                ring.consume(frame);
                if (ring.fill() == 0) next = copied;
            }
            fill -= frame;
            if (sink.pending() >= sink.limit()) m += sink.flush(results + m);
        }
        if (full || k == 0) break;
    }
    m += sink.flush(results + m);
    // What a ring that took everything in still holds: the rest of x up to `taken`.
    const std::size_t from = ring.fill() == 0 ? next : copied;
    if (taken > from) ring.write(x + from, taken - from);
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

// The fill, refused when it exceeds ring_cap; when storing, the ring refilled from physical
// slot 0 with exactly the saved samples.
inline void get_ring(snapshot::Restorer& r, MirroredRing& ring, std::size_t ring_cap) noexcept {
    const std::uint64_t fill = r.value<std::uint64_t>();
    r.require(fill <= ring_cap, "ring fill exceeds ring_cap");
    const std::uint8_t* slots = r.bytes(ring_cap * sizeof(cf32));
    if (!r.storing() || r.rejected()) return;
    ring.reset();
    if (slots) ring.write(slots, fill);
}

// Detector snapshot sizes: fixed + 8 n + 8 ring_cap, or 0 when not representable.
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
