// 2-D correlation detector: the streaming detector over the 2-D correlator, frames of ny*nx
// samples cut in place from the mirrored ring, peaks reported as (row, col).
#include <new>

#include "common/checked_size.hpp"
#include "common/snapshot.hpp"
#include "spectral/detector2d_record.hpp"
#include "spectral/detector_eval.hpp"

using kv::corr::cf32;

namespace {

constexpr std::uint32_t kMagic = kv::snapshot::magic("DET2");
constexpr std::uint16_t kVersion = 1;

// Returns true only when this frame ends a dwell and the resulting dump passes the threshold. A
// frame that merely accumulates leaves the last_* values and the record untouched.
bool process_frame(detector2d_t* d, const cf32* frame, det_result2d_t* record) noexcept {
    if (corr2d_execute(d->correlator, frame, d->n, d->last_corr.data(), d->n) == 0) return false;
    d->last_corr_valid = 1;
    // A magnitude at flat index 0 that is not a number stays the peak, as in the 1-D detector.
    const auto st = kv::corr::evaluate_dump<false>(d->last_corr.data(), 1.0f, d->n, d->magnitudes.data(),
                                                   d->noise_lo, d->noise_hi, d->noise_mode, d->noise_scratch.data());
    // The map is flat and row-major, so with nx = 8 a peak at index 19 becomes row 2, column 3.
    d->last_row = st.peak_index / d->nx;
    d->last_col = st.peak_index % d->nx;
    d->last_peak_mag = st.peak_mag;
    d->last_noise_est = st.noise_est;
    d->last_test_stat = st.test_stat;
    // The last_* values are already stored here, so a dump below the threshold still becomes the
    // last dump; only the record is withheld.
    if (!kv::corr::passes(st.test_stat, d->threshold)) return false;
    *record = {d->last_row, d->last_col, st.peak_mag, st.noise_est, st.test_stat};
    return true;
}

}  // namespace

extern "C" {

detector2d_t* detector2d_create(const cf32* ref, size_t ny, size_t nx, uint64_t dwell, size_t noise_lo,
                                size_t noise_hi, int noise_mode, float threshold, int nthreads) {
    // Zero rows or columns, and a dwell of 0, are refused (the correlator refuses them too).
    if (ref == nullptr || ny == 0 || nx == 0 || dwell == 0) return nullptr;
    // The product is checked because a wrapped n would size every buffer below too small for the
    // real frame.
    const auto n = kv::checked_mul(ny, nx);
    if (!n) return nullptr;
    const uint64_t start = kv::ring_start_capacity(*n, kv::corr::kDetectorRingFloor);
    if (start == 0) return nullptr;

    auto* d = new (std::nothrow) detector2d_t();
    if (!d) return nullptr;
    d->ny = ny;
    d->nx = nx;
    d->n = *n;
    kv::corr::clamp_noise_range(noise_lo, noise_hi, *n, d->noise_lo, d->noise_hi);
    d->noise_mode = noise_mode;
    d->threshold = threshold;
    d->ring = kv::MirroredRing::create(sizeof(cf32), {start, kv::corr::kDetectorRingRetryLimit});
    // The correlator is built only once the ring exists, and a null one stops the allocation chain
    // below. The trailing 0, 0, -1 select the native grid and the whole map, so a dump has exactly
    // n bins and fits last_corr.
    d->correlator = d->ring ? corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0, -1) : nullptr;
    // Zero-filled: after a restore it may be shown before this detector's own first dump.
    const bool ok = d->correlator && d->last_corr.allocate(*n, true) && d->magnitudes.allocate(*n, false) &&
                    d->noise_scratch.allocate(d->noise_hi - d->noise_lo + 1, false) &&
                    kv::corr::detector_state_size(80, *n, d->ring->capacity()) != 0;
    if (!ok) {
        delete d;
        return nullptr;
    }
    // Taken from the ring as built, not from the requested start, because the snapshot size
    // depends on the real capacity.
    d->ring_cap = static_cast<size_t>(d->ring->capacity());
    return d;
}

void detector2d_destroy(detector2d_t* d) { delete d; }

// Drops buffered samples and the partial dwell. The last_* numbers keep their old values and only
// the valid flag marks them stale; threshold and noise settings stay.
void detector2d_reset(detector2d_t* d) {
    d->ring->reset();
    corr2d_reset(d->correlator);
    d->last_corr_valid = 0;
}

// Resetting first keeps samples and partial sums gathered under the old reference out of the next
// dump. The reset has happened whatever status is returned.
int32_t detector2d_set_ref(detector2d_t* d, const cf32* ref) {
    detector2d_reset(d);
    return corr2d_set_ref(d->correlator, ref);
}

// Applies from the next evaluated dump; the dwell in progress carries on.
void detector2d_set_threshold(detector2d_t* d, float threshold) { d->threshold = threshold; }

size_t detector2d_push_consumed(detector2d_t* d, const cf32* x, size_t x_len, det_result2d_t* results,
                                size_t max_results, size_t* consumed) {
    return kv::corr::stream_push(*d->ring, d->n, x, x_len, results, max_results, consumed,
                                 [d](const cf32* frame, det_result2d_t* rec) { return process_frame(d, frame, rec); });
}

// With no room for results it returns before touching the ring, so none of x is taken.
size_t detector2d_push(detector2d_t* d, const cf32* x, size_t x_len, det_result2d_t* results, size_t max_results) {
    if (x_len == 0 || max_results == 0) return 0;
    return detector2d_push_consumed(d, x, x_len, results, max_results, nullptr);
}

// The 80 fixed bytes are 16 header, 8 frame count and 16 header of the nested correlator, 8 ring
// fill, 16 row and column, 12 floats and 4 flag. Accumulator bins and ring slots add 8 bytes each:
// n = 64 with 1024 slots gives 80 + 512 + 8192 = 8784.
size_t detector2d_state_bytes(const detector2d_t* d) { return 80 + 8 * d->n + 8 * d->ring_cap; }

// The order of writes is the format: detector2d_set_state reads the fields back in the same
// sequence, so both must change together.
void detector2d_get_state(const detector2d_t* d, void* buf) {
    kv::snapshot::Writer w(buf, detector2d_state_bytes(d));
    w.header(kMagic, kVersion);
    if (uint8_t* nested = w.nested(corr2d_state_bytes(d->correlator))) corr2d_get_state(d->correlator, nested);
    kv::corr::put_ring(w, *d->ring, d->ring_cap);
    w.put<std::uint64_t>(d->last_row);
    w.put<std::uint64_t>(d->last_col);
    w.put<float>(d->last_peak_mag);
    w.put<float>(d->last_noise_est);
    w.put<float>(d->last_test_stat);
    w.put<std::int32_t>(d->last_corr_valid);
}

// The expected size comes from this detector's own n and ring capacity. Threshold, noise settings
// and the last_corr map are not in the snapshot, so they keep what this detector already holds.
int32_t detector2d_set_state(detector2d_t* d, const void* buf) {
    return kv::snapshot::restore(buf, detector2d_state_bytes(d), kMagic, kVersion, [d](kv::snapshot::Restorer& r) {
        corr2d_state_t* c = d->correlator;
        // The storing flag is passed down so the correlator checks or stores in step with the
        // outer pass.
        r.component(corr2d_state_bytes(c),
                    [c](const void* nested, bool storing) { return corr2d_restore_pass(c, nested, storing); });
        kv::corr::get_ring(r, *d->ring, d->ring_cap);
        r.field(d->last_row);
        r.field(d->last_col);
        r.field(d->last_peak_mag);
        r.field(d->last_noise_est);
        r.field(d->last_test_stat);
        r.field(d->last_corr_valid);
    });
}

}  // extern "C"
