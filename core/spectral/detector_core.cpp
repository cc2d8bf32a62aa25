// The correlation detectors, written once for both shapes: chunks of any length stream through
// a mirrored ring and every complete frame is correlated in place, straight out of the ring.
// A shape supplies only what differs: its correlator, how a flat peak index is reported, and
// the position part of its snapshot.
#include <bit>
#include <cmath>
#include <memory>
#include <new>

#include "common/checked_size.hpp"
#include "common/snapshot.hpp"
#include "spectral/corr_dwell.hpp"
#include "spectral/detector_eval.hpp"
#include "spectral/detector_record.hpp"

using kv::corr::cf32;

namespace {

template <class D>
struct Shape;

// Line: peaks reported as a lag.
template <>
struct Shape<detector_t> {
    using Result = det_result_t;
    static constexpr std::uint32_t kMagic = kv::snapshot::magic("DET1");
    static constexpr std::size_t kPositionBytes = sizeof(std::uint64_t);

    static void place(detector_t& d, std::size_t index) noexcept { d.last_lag = index; }
    static Result result(const detector_t& d) noexcept {
        return {d.last_lag, d.last_peak_mag, d.last_noise_est, d.last_test_stat};
    }
    static void put_position(kv::snapshot::Writer& w, const detector_t& d) noexcept { w.put<std::uint64_t>(d.last_lag); }
    // A peak lies in the frame.
    static void get_position(kv::snapshot::Restorer& r, detector_t& d) noexcept {
        const std::uint64_t lag = r.value<std::uint64_t>();
        r.require(lag < d.n, "last lag lies outside the frame");
        if (r.storing()) d.last_lag = lag;
    }
    static void reset(corr_state_t* c) noexcept { corr_reset(c); }
    static std::size_t state_bytes(const corr_state_t* c) noexcept { return corr_state_bytes(c); }
    static void get_state(const corr_state_t* c, void* buf) noexcept { corr_get_state(c, buf); }
    static kv::snapshot::Verdict restore_pass(corr_state_t* c, const void* buf, bool storing) noexcept {
        return corr_restore_pass(c, buf, storing);
    }
};

// Grid: peaks reported as (row, column) of the row-major map.
template <>
struct Shape<detector2d_t> {
    using Result = det_result2d_t;
    static constexpr std::uint32_t kMagic = kv::snapshot::magic("DET2");
    static constexpr std::size_t kPositionBytes = 2 * sizeof(std::uint64_t);

    static void place(detector2d_t& d, std::size_t index) noexcept {
        d.last_row = index / d.nx;
        d.last_col = index % d.nx;
    }
    static Result result(const detector2d_t& d) noexcept {
        return {d.last_row, d.last_col, d.last_peak_mag, d.last_noise_est, d.last_test_stat};
    }
    static void put_position(kv::snapshot::Writer& w, const detector2d_t& d) noexcept {
        w.put<std::uint64_t>(d.last_row);
        w.put<std::uint64_t>(d.last_col);
    }
    // A peak lies in the map.
    static void get_position(kv::snapshot::Restorer& r, detector2d_t& d) noexcept {
        const std::uint64_t row = r.value<std::uint64_t>(), col = r.value<std::uint64_t>();
        r.require(row < d.ny, "last row lies outside the map");
        r.require(col < d.nx, "last col lies outside the map");
        if (!r.storing()) return;
        d.last_row = row;
        d.last_col = col;
    }
    static void reset(corr2d_state_t* c) noexcept { corr2d_reset(c); }
    static std::size_t state_bytes(const corr2d_state_t* c) noexcept { return corr2d_state_bytes(c); }
    static void get_state(const corr2d_state_t* c, void* buf) noexcept { corr2d_get_state(c, buf); }
    static kv::snapshot::Verdict restore_pass(corr2d_state_t* c, const void* buf, bool storing) noexcept {
        return corr2d_restore_pass(c, buf, storing);
    }
};

constexpr std::uint16_t kVersion = 1;

// Snapshot bytes besides the correlator's n bins and the ring's slots: the header, the
// correlator's own fixed part, the ring fill, the position and the last dump's three values
// and valid flag.
template <class D>
constexpr std::size_t kFixedStateBytes = kv::snapshot::header_bytes + kv::corr::kCorrStateFixedBytes +
                                         sizeof(std::uint64_t) + Shape<D>::kPositionBytes + 3 * sizeof(float) +
                                         sizeof(std::int32_t);
static_assert(kFixedStateBytes<detector_t> == 72 && kFixedStateBytes<detector2d_t> == 80);

// Books one evaluated dump: it becomes the last dump, and a record when it passes the gate.
template <class D>
bool book_dump(D& d, const kv::corr::DumpStats& st, typename Shape<D>::Result* record) noexcept {
    Shape<D>::place(d, st.peak_index);
    d.last_peak_mag = st.peak_mag;
    d.last_noise_est = st.noise_est;
    d.last_test_stat = st.test_stat;
    if (!kv::corr::passes(st.test_stat, d.threshold)) return false;
    *record = Shape<D>::result(d);
    return true;
}

// The push sink (see stream_push_held). Each dump is scaled and turned into magnitudes and
// its first peak at once; with the mean noise estimate, the sums of up to `batch` dumps, one
// dependent chain of additions each, then run side by side when they are booked. Every dump
// goes to last_corr, so the most recent one is there when the push returns.
template <class D>
class FrameSink {
public:
    using Result = typename Shape<D>::Result;

    explicit FrameSink(D& d) noexcept : d_(d) {}

    std::size_t pending() const noexcept { return held_; }
    std::size_t limit() const noexcept { return d_.batch; }

    void frame(const cf32* frame) noexcept {
        D& d = d_;
        if (kv::corr::execute_frame(d.correlator, frame, d.n, d.last_corr.data(), d.n, false) == 0) return;
        d.last_corr_valid = 1;
        float* mag = d.magnitudes.data() + held_ * d.n;
        const float largest =
            kv::corr::scan_magnitudes<true>(d.last_corr.data(), kv::corr::output_scale(d.correlator), mag, d.n);
        Held& h = held_dumps_[held_++];
        h.peak_index = kv::corr::first_peak(mag, d.n, largest);
        h.peak_mag = mag[h.peak_index];
        if (d.noise_mode != KV_NOISE_MEAN)
            h.noise_est =
                kv::corr::noise_estimate(mag, d.noise_lo, d.noise_hi, d.noise_mode, d.noise_scratch.data());
    }

    std::size_t flush(Result* out) noexcept {
        if (held_ == 0) return 0;
        D& d = d_;
        if (d.noise_mode == KV_NOISE_MEAN) {
            float sums[kv::corr::kMaxSideBySide] = {};
            kv::corr::sums_in_order_any(held_, d.magnitudes.data(), d.n, d.noise_lo, d.noise_hi, sums);
            const float q = static_cast<float>(d.noise_hi - d.noise_lo + 1);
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
    D& d_;
    std::size_t held_ = 0;
    Held held_dumps_[kv::corr::kMaxSideBySide];
};

// Dumps whose noise sums run side by side: as many as kMaxSideBySide while their magnitudes
// stay within a small budget (they are read again when booked), 1 for the other estimates.
std::size_t batch_for(std::size_t n, int noise_mode) noexcept {
    constexpr std::size_t kBudgetBytes = std::size_t{256} << 10;
    if (noise_mode != KV_NOISE_MEAN) return 1;
    const std::size_t fit = kBudgetBytes / sizeof(float) / n;
    return fit < 1 ? 1 : (fit > kv::corr::kMaxSideBySide ? kv::corr::kMaxSideBySide : fit);
}

// A detector of n-sample frames over the correlator `make_correlator()` builds; `shape` sets
// the shape's own members. Null when anything cannot be built or sized.
template <class D, class Setup, class Make>
D* create(std::size_t n, std::size_t noise_lo, std::size_t noise_hi, int noise_mode, float threshold, Setup shape,
          Make make_correlator) noexcept {
    const std::uint64_t start = kv::ring_start_capacity(n, kv::corr::kDetectorRingFloor);
    if (start == 0) return nullptr;
    std::unique_ptr<D> d(new (std::nothrow) D());
    if (!d) return nullptr;
    shape(*d);
    d->n = n;
    kv::corr::clamp_noise_range(noise_lo, noise_hi, n, d->noise_lo, d->noise_hi);
    d->noise_mode = noise_mode;
    d->threshold = threshold;
    d->batch = batch_for(n, noise_mode);
    const auto magnitude_count = kv::checked_mul(n, d->batch);
    d->ring = kv::MirroredRing::create(sizeof(cf32), {start, kv::corr::kDetectorRingRetryLimit});
    if (!d->ring) return nullptr;
    d->correlator = make_correlator();
    d->state_bytes = kv::corr::detector_state_size(kFixedStateBytes<D>, n, d->ring->capacity());
    // The last correlation starts zero-filled: it is shown (after a restore) before any dump.
    const bool ok = d->correlator && d->state_bytes != 0 && d->last_corr.allocate(n, true) && magnitude_count &&
                    d->magnitudes.allocate(*magnitude_count, false) &&
                    d->noise_scratch.allocate(d->noise_hi - d->noise_lo + 1, false);
    if (!ok) return nullptr;
    d->ring_cap = static_cast<std::size_t>(d->ring->capacity());
    return d.release();
}

template <class D>
void reset(D* d) noexcept {
    d->ring->reset();
    Shape<D>::reset(d->correlator);
    d->last_corr_valid = 0;
}

template <class D>
std::size_t push(D* d, const cf32* x, std::size_t x_len, typename Shape<D>::Result* results, std::size_t max_results,
                 std::size_t* consumed) noexcept {
    FrameSink<D> sink(*d);
    return kv::corr::stream_push_held(*d->ring, d->n, x, x_len, results, max_results, consumed, sink);
}

template <class D>
void get_state(const D* d, void* buf) noexcept {
    kv::snapshot::Writer w(buf, d->state_bytes);
    w.header(Shape<D>::kMagic, kVersion);
    if (std::uint8_t* nested = w.nested(Shape<D>::state_bytes(d->correlator)))
        Shape<D>::get_state(d->correlator, nested);
    kv::corr::put_ring(w, *d->ring, d->ring_cap);
    Shape<D>::put_position(w, *d);
    w.put<float>(d->last_peak_mag);
    w.put<float>(d->last_noise_est);
    w.put<float>(d->last_test_stat);
    w.put<std::int32_t>(d->last_corr_valid);
}

// What evaluating a dump gives: magnitudes are square roots of sums of squares (+0 at the least,
// or NaN); a median, min or max estimate is one of them, so not above the peak, which is the
// largest (unless the peak is a NaN at index 0); an unknown mode estimates +0; the statistic is
// peak / noise in single precision, or 0 without a positive noise.
const char* dump_refusal(float peak, float noise, float stat, int mode) noexcept {
    auto magnitude = [](float v) noexcept { return std::isnan(v) || !std::signbit(v); };
    if (!magnitude(peak)) return "last peak_mag is negative";
    if (!magnitude(noise)) return "last noise_est is negative";
    const bool known = mode >= KV_NOISE_MEAN && mode <= KV_NOISE_MAX;
    if (!known && std::bit_cast<std::uint32_t>(noise) != 0) return "last noise_est is not 0 under this noise mode";
    if (known && mode != KV_NOISE_MEAN && noise > peak) return "last noise_est exceeds the last peak_mag";
    const float expect = noise > 0.0f ? peak / noise : 0.0f;
    if (std::bit_cast<std::uint32_t>(expect) != std::bit_cast<std::uint32_t>(stat) &&
        !(std::isnan(expect) && std::isnan(stat)))
        return "last test_stat is not the last peak_mag / noise_est";
    return nullptr;
}

template <class D>
auto state_payload(D* d) noexcept {
    return [d](kv::snapshot::Restorer& r) {
        auto* c = d->correlator;
        r.component(Shape<D>::state_bytes(c),
                    [c](const void* nested, bool storing) { return Shape<D>::restore_pass(c, nested, storing); });
        kv::corr::get_ring(r, *d->ring, d->ring_cap);
        Shape<D>::get_position(r, *d);
        const float peak = r.value<float>(), noise = r.value<float>(), stat = r.value<float>();
        const std::int32_t valid = r.value<std::int32_t>();
        const char* why = dump_refusal(peak, noise, stat, d->noise_mode);
        r.require(why == nullptr, why);
        r.require(valid == 0 || valid == 1, "last-corr flag is not 0 or 1");
        if (!r.storing()) return;
        d->last_peak_mag = peak;
        d->last_noise_est = noise;
        d->last_test_stat = stat;
        d->last_corr_valid = valid;
    };
}

template <class D>
std::int32_t set_state(D* d, const void* buf) noexcept {
    return kv::snapshot::restore(buf, d->state_bytes, Shape<D>::kMagic, kVersion, state_payload(d));
}

template <class D>
const char* refusal(D* d, const void* buf) noexcept {
    return kv::snapshot::restore_refusal(buf, d->state_bytes, Shape<D>::kMagic, kVersion, state_payload(d));
}

}  // namespace

extern "C" {

detector_t* detector_create(const cf32* ref, size_t ref_len, uint64_t dwell, size_t noise_lo, size_t noise_hi,
                            int noise_mode, float threshold, int nthreads) {
    // A dwell of 0 would never dump: refused, as the 2-D detector does.
    if (ref == nullptr || ref_len == 0 || dwell == 0) return nullptr;
    return create<detector_t>(
        ref_len, noise_lo, noise_hi, noise_mode, threshold, [](detector_t&) noexcept {},
        [&]() noexcept { return corr_create(ref, ref_len, dwell, nthreads, 0); });
}

detector2d_t* detector2d_create(const cf32* ref, size_t ny, size_t nx, uint64_t dwell, size_t noise_lo,
                                size_t noise_hi, int noise_mode, float threshold, int nthreads) {
    // Zero rows or columns, and a dwell of 0, are refused (the correlator refuses them too).
    if (ref == nullptr || ny == 0 || nx == 0 || dwell == 0) return nullptr;
    const auto n = kv::checked_mul(ny, nx);
    if (!n) return nullptr;
    return create<detector2d_t>(
        *n, noise_lo, noise_hi, noise_mode, threshold,
        [&](detector2d_t& d) noexcept {
            d.ny = ny;
            d.nx = nx;
        },
        [&]() noexcept { return corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0, -1); });
}

void detector_destroy(detector_t* d) { delete d; }
void detector2d_destroy(detector2d_t* d) { delete d; }

void detector_reset(detector_t* d) { reset(d); }
void detector2d_reset(detector2d_t* d) { reset(d); }

void detector_set_ref(detector_t* d, const cf32* ref) {
    reset(d);
    corr_set_ref(d->correlator, ref);
}

int32_t detector2d_set_ref(detector2d_t* d, const cf32* ref) {
    reset(d);
    return corr2d_set_ref(d->correlator, ref);
}

void detector_set_threshold(detector_t* d, float threshold) { d->threshold = threshold; }
void detector2d_set_threshold(detector2d_t* d, float threshold) { d->threshold = threshold; }

size_t detector_push_consumed(detector_t* d, const cf32* x, size_t x_len, det_result_t* results,
                              size_t max_results, size_t* consumed) {
    return push(d, x, x_len, results, max_results, consumed);
}

size_t detector2d_push_consumed(detector2d_t* d, const cf32* x, size_t x_len, det_result2d_t* results,
                                size_t max_results, size_t* consumed) {
    return push(d, x, x_len, results, max_results, consumed);
}

size_t detector_push(detector_t* d, const cf32* x, size_t x_len, det_result_t* results, size_t max_results) {
    if (x_len == 0 || max_results == 0) return 0;
    return push(d, x, x_len, results, max_results, nullptr);
}

size_t detector2d_push(detector2d_t* d, const cf32* x, size_t x_len, det_result2d_t* results, size_t max_results) {
    if (x_len == 0 || max_results == 0) return 0;
    return push(d, x, x_len, results, max_results, nullptr);
}

size_t detector_state_bytes(const detector_t* d) { return d->state_bytes; }
size_t detector2d_state_bytes(const detector2d_t* d) { return d->state_bytes; }

void detector_get_state(const detector_t* d, void* buf) { get_state(d, buf); }
void detector2d_get_state(const detector2d_t* d, void* buf) { get_state(d, buf); }

int32_t detector_set_state(detector_t* d, const void* buf) { return set_state(d, buf); }
int32_t detector2d_set_state(detector2d_t* d, const void* buf) { return set_state(d, buf); }

}  // extern "C"

const char* state_refusal(detector_t* d, const void* buf) noexcept { return refusal(d, buf); }
const char* state_refusal(detector2d_t* d, const void* buf) noexcept { return refusal(d, buf); }
