// The correlation detectors, written once for both shapes: chunks of any length stream through
// a mirrored ring and every complete frame is correlated in place, straight out of the ring.
// A shape supplies only what differs: its correlator, how a flat peak index is reported, and
// the position part of its snapshot.
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "common/checked_size.hpp"
#include "common/simd_variants.hpp"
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

    // Books every held dump in order: `book(magnitudes, stats)` for each (its magnitudes stay
    // valid until the next frame runs).
    template <class Book>
    void flush_each(Book&& book) noexcept {
        if (held_ == 0) return;
        D& d = d_;
        if (d.noise_mode == KV_NOISE_MEAN) {
            float sums[kv::corr::kMaxSideBySide] = {};
            kv::corr::sums_in_order_any(held_, d.magnitudes.data(), d.n, d.noise_lo, d.noise_hi, sums);
            const float q = static_cast<float>(d.noise_hi - d.noise_lo + 1);
            for (std::size_t i = 0; i < held_; ++i) held_dumps_[i].noise_est = sums[i] / q;
        }
        for (std::size_t i = 0; i < held_; ++i) {
            const Held& h = held_dumps_[i];
            const float stat = h.noise_est > 0.0f ? h.peak_mag / h.noise_est : 0.0f;
            book(d.magnitudes.data() + i * d.n, kv::corr::DumpStats{h.peak_index, h.peak_mag, h.noise_est, stat});
        }
        held_ = 0;
    }

    // Books every held dump; writes the records of those that pass the gate to out and returns
    // how many it wrote.
    std::size_t flush(Result* out) noexcept {
        std::size_t written = 0;
        flush_each([&](const float*, const kv::corr::DumpStats& st) {
            if (book_dump(d_, st, &out[written])) ++written;
        });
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

// A scanned frame's lags 0 .. kept-1: the largest magnitude's bits read as unsigned (a
// magnitude is +0 or more, or NaN, so unsigned order is float order with every NaN above
// +inf), and whether any magnitude exceeds `over`.
struct KeptLags {
    std::uint32_t top;
    std::uint32_t over;
};
[[gnu::always_inline]] inline KeptLags kept_lags_body(const float* mag, std::size_t n, float over) noexcept {
    std::uint32_t top = 0, any = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(mag[j]);
        top = bits > top ? bits : top;
        any |= mag[j] > over ? 1u : 0u;
    }
    return {top, any};
}
KV_SIMD_VARIANTS(KeptLags, kept_lags, (const float* mag, std::size_t n, float over), (mag, n, over))

constexpr std::uint32_t kInfBits = 0x7f800000u;

// Where a scan writes: each frame's noise and largest statistic, and the hits.
struct ScanOut {
    float* noise;
    float* best;
    det_hit_t* hits;
    std::size_t hits_written;
};

// The statistics of lags 0 .. kept-1 of scanned frame f, whose magnitudes are mag: stat_j =
// mag_j / noise in single precision (0 without a positive noise), their largest (NaN when a
// magnitude is NaN) and every lag whose stat exceeds the threshold, as a hit.
void scan_lags(const float* mag, std::size_t kept, float noise, float threshold, std::size_t f, ScanOut& out) noexcept {
    auto hit = [&](std::size_t lag, float stat) noexcept {
        out.hits[out.hits_written++] = det_hit_t{f, lag, stat, mag[lag]};
    };
    if (!(noise > 0.0f)) {
        out.best[f] = 0.0f;
        if (0.0f > threshold)
            for (std::size_t j = 0; j < kept; ++j) hit(j, 0.0f);
        return;
    }
    // Rounded division is monotonic in the magnitude, so the largest statistic is that of the
    // largest magnitude, and a lag can pass only when its magnitude exceeds threshold * noise
    // (exact in double), that is the float at or below that product.
    const double bound = static_cast<double>(threshold) * static_cast<double>(noise);
    float below = static_cast<float>(bound);
    if (static_cast<double>(below) > bound) below = std::nextafter(below, -std::numeric_limits<float>::infinity());
    const KeptLags k = kept_lags(mag, kept, below);
    out.best[f] = k.top > kInfBits ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(k.top) / noise;
    if (k.over == 0) return;
    for (std::size_t j = 0; j < kept; ++j) {
        if (!(mag[j] > below)) continue;
        const float stat = mag[j] / noise;
        if (stat > threshold) hit(j, stat);
    }
}

// detector_scan: every frame from x straight into the sink, booked as a dump (the last dump
// and last_corr follow it as in a push; the gate is not asked), then its lags scanned. A frame
// runs only while the hits of it and of every dump held back still fit.
std::size_t scan(detector_t* d, const cf32* x, std::size_t frames, std::size_t hop, std::size_t kept, float threshold,
                 ScanOut& out, std::size_t hits_cap) noexcept {
    FrameSink<detector_t> sink(*d);
    std::size_t run = 0, booked = 0;
    auto book = [&](const float* mag, const kv::corr::DumpStats& st) noexcept {
        det_result_t unused;
        book_dump(*d, st, &unused);
        out.noise[booked] = st.noise_est;
        scan_lags(mag, kept, st.noise_est, threshold, booked, out);
        ++booked;
    };
    while (run < frames) {
        if (hits_cap - out.hits_written < (sink.pending() + 1) * kept) {
            sink.flush_each(book);
            if (hits_cap - out.hits_written < kept) break;
        }
        sink.frame(x + run * hop);
        ++run;
        if (sink.pending() >= sink.limit()) sink.flush_each(book);
    }
    sink.flush_each(book);
    return booked;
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

size_t detector_scan(detector_t* d, const cf32* x, size_t count, size_t hop, size_t kept, float threshold,
                     float* noise, float* best, size_t frames_cap, det_hit_t* hits, size_t hits_cap,
                     size_t* hit_count) {
    if (hit_count) *hit_count = 0;
    if (d->correlator->dwell != 1 || hop == 0 || count < d->n || frames_cap == 0) return 0;
    const std::size_t in_x = (count - d->n) / hop + 1;
    ScanOut out{noise, best, hits, 0};
    const std::size_t done = scan(d, x, in_x < frames_cap ? in_x : frames_cap, hop, kept < d->n ? kept : d->n,
                                  threshold, out, hits_cap);
    if (hit_count) *hit_count = out.hits_written;
    return done;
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
