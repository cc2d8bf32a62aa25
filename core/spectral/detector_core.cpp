// 1-D correlation detector: streams chunks of any length through a mirrored ring and
// correlates every complete frame in place, straight out of the ring.
#include <algorithm>
#include <new>

#include "common/checked_size.hpp"
#include "common/snapshot.hpp"
#include "spectral/detector_eval.hpp"
#include "spectral/detector_record.hpp"

using kv::corr::cf32;

namespace {

constexpr std::uint32_t kMagic = kv::snapshot::magic("DET1");
constexpr std::uint16_t kVersion = 1;

// Books one evaluated dump: it becomes the last dump, and a record when it passes the gate.
bool book_dump(detector_t* d, const kv::corr::DumpStats& st, det_result_t* record) noexcept {
    d->last_lag = st.peak_index;
    d->last_peak_mag = st.peak_mag;
    d->last_noise_est = st.noise_est;
    d->last_test_stat = st.test_stat;
    if (!kv::corr::passes(st.test_stat, d->threshold)) return false;
    *record = {d->last_lag, st.peak_mag, st.noise_est, st.test_stat};
    return true;
}

// The push sink (see stream_push_held). Each dump is scaled and turned into magnitudes and
// its first peak at once; with the mean noise estimate, the sums of up to `batch` dumps, one
// dependent chain of additions each, then run side by side when they are booked. Every dump
// goes to last_corr, so the most recent one is there when the push returns.
class FrameSink {
public:
    explicit FrameSink(detector_t* d) noexcept : d_(d) {}

    std::size_t pending() const noexcept { return held_; }
    std::size_t limit() const noexcept { return d_->batch; }

    void frame(const cf32* frame) noexcept {
        detector_t* d = d_;
        if (kv::corr::execute_frame(d->correlator, frame, d->n, d->last_corr.data(), d->n, false) == 0) return;
        d->last_corr_valid = 1;
        float* mag = d->magnitudes.data() + held_ * d->n;
        const float largest =
            kv::corr::scan_magnitudes<true>(d->last_corr.data(), kv::corr::output_scale(d->correlator), mag, d->n);
        Held& h = held_dumps_[held_++];
        h.peak_index = kv::corr::first_peak(mag, d->n, largest);
        h.peak_mag = mag[h.peak_index];
        if (d->noise_mode != 0)
            h.noise_est = kv::corr::noise_estimate(mag, d->noise_lo, d->noise_hi, d->noise_mode,
                                                   d->noise_scratch.data());
    }

    std::size_t flush(det_result_t* out) noexcept {
        if (held_ == 0) return 0;
        detector_t* d = d_;
        if (d->noise_mode == 0) {
            float sums[kv::corr::kMaxSideBySide] = {};
            kv::corr::sums_in_order_any(held_, d->magnitudes.data(), d->n, d->noise_lo, d->noise_hi, sums);
            const float q = static_cast<float>(d->noise_hi - d->noise_lo + 1);
            for (std::size_t i = 0; i < held_; ++i) held_dumps_[i].noise_est = sums[i] / q;
        }
        std::size_t written = 0;
        for (std::size_t i = 0; i < held_; ++i) {
            const Held& h = held_dumps_[i];
            const float stat = h.noise_est > 0.0f ? h.peak_mag / h.noise_est : 0.0f;
            if (book_dump(d, {h.peak_index, h.peak_mag, h.noise_est, stat}, &out[written])) ++written;
        }
        held_ = 0;
        return written;
    }

private:
    struct Held {
        std::size_t peak_index;
        float peak_mag;
        float noise_est;
    };
    detector_t* d_;
    std::size_t held_ = 0;
    Held held_dumps_[kv::corr::kMaxSideBySide];
};

// Dumps whose noise sums run side by side: as many as kMaxSideBySide while their magnitudes
// stay within a small budget (they are read again when booked), 1 for the other estimates.
std::size_t batch_for(std::size_t n, int noise_mode) noexcept {
    constexpr std::size_t kBudgetBytes = std::size_t{256} << 10;
    if (noise_mode != 0) return 1;
    const std::size_t fit = kBudgetBytes / sizeof(float) / n;
    return fit < 1 ? 1 : (fit > kv::corr::kMaxSideBySide ? kv::corr::kMaxSideBySide : fit);
}

}  // namespace

extern "C" {

detector_t* detector_create(const cf32* ref, size_t ref_len, uint64_t dwell, size_t noise_lo, size_t noise_hi,
                            int noise_mode, float threshold, int nthreads) {
    // A dwell of 0 would never dump: refused, as the 2-D detector does.
    if (ref == nullptr || ref_len == 0 || dwell == 0) return nullptr;
    const size_t n = ref_len;
    const uint64_t start = kv::ring_start_capacity(n, kv::corr::kDetectorRingFloor);
    if (start == 0) return nullptr;

    auto* d = new (std::nothrow) detector_t();
    if (!d) return nullptr;
    kv::corr::clamp_noise_range(noise_lo, noise_hi, n, d->noise_lo, d->noise_hi);
    d->noise_mode = noise_mode;
    d->threshold = threshold;
    d->n = n;
    d->batch = batch_for(n, noise_mode);
    const auto magnitude_count = kv::checked_mul(n, d->batch);
    d->ring = kv::MirroredRing::create(sizeof(cf32), {start, kv::corr::kDetectorRingRetryLimit});
    d->correlator = d->ring ? corr_create(ref, n, dwell, nthreads, 0) : nullptr;
    // The last correlation starts zero-filled: it is shown (after a restore) before any dump.
    const bool ok = d->correlator && d->last_corr.allocate(n, true) && magnitude_count &&
                    d->magnitudes.allocate(*magnitude_count, false) &&
                    d->noise_scratch.allocate(d->noise_hi - d->noise_lo + 1, false) &&
                    kv::corr::detector_state_size(72, n, d->ring->capacity()) != 0;
    if (!ok) {
        delete d;
        return nullptr;
    }
    d->ring_cap = static_cast<size_t>(d->ring->capacity());
    return d;
}

void detector_destroy(detector_t* d) { delete d; }

void detector_reset(detector_t* d) {
    d->ring->reset();
    corr_reset(d->correlator);
    d->last_corr_valid = 0;
}

void detector_set_ref(detector_t* d, const cf32* ref) {
    detector_reset(d);
    corr_set_ref(d->correlator, ref);
}

void detector_set_threshold(detector_t* d, float threshold) { d->threshold = threshold; }

size_t detector_push_consumed(detector_t* d, const cf32* x, size_t x_len, det_result_t* results,
                              size_t max_results, size_t* consumed) {
    FrameSink sink(d);
    return kv::corr::stream_push_held(*d->ring, d->n, x, x_len, results, max_results, consumed, sink);
}

size_t detector_push(detector_t* d, const cf32* x, size_t x_len, det_result_t* results, size_t max_results) {
    if (x_len == 0 || max_results == 0) return 0;
    return detector_push_consumed(d, x, x_len, results, max_results, nullptr);
}

size_t detector_state_bytes(const detector_t* d) {
    return 72 + 8 * d->n + 8 * d->ring_cap;
}

void detector_get_state(const detector_t* d, void* buf) {
    const size_t bytes = detector_state_bytes(d);
    kv::snapshot::Writer w(buf, bytes);
    w.header(kMagic, kVersion);
    if (uint8_t* nested = w.nested(corr_state_bytes(d->correlator))) corr_get_state(d->correlator, nested);
    kv::corr::put_ring(w, *d->ring, d->ring_cap);
    w.put<std::uint64_t>(d->last_lag);
    w.put<float>(d->last_peak_mag);
    w.put<float>(d->last_noise_est);
    w.put<float>(d->last_test_stat);
    w.put<std::int32_t>(d->last_corr_valid);
}

int32_t detector_set_state(detector_t* d, const void* buf) {
    return kv::snapshot::restore(buf, detector_state_bytes(d), kMagic, kVersion, [d](kv::snapshot::Restorer& r) {
        corr_state_t* c = d->correlator;
        r.component(corr_state_bytes(c),
                    [c](const void* nested, bool storing) { return corr_restore_pass(c, nested, storing); });
        kv::corr::get_ring(r, *d->ring, d->ring_cap);
        r.field(d->last_lag);
        r.field(d->last_peak_mag);
        r.field(d->last_noise_est);
        r.field(d->last_test_stat);
        r.field(d->last_corr_valid);
    });
}

}  // extern "C"
