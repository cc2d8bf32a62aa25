// BER meter: marker-based alignment detection, scoring with the stored alignment, the exact
// error-rate interval every rate of the library reports, and the "BERM" snapshot.
#include "ber_internal.hpp"
#include "common/buffer.hpp"
#include "common/simd_variants.hpp"
#include "common/snapshot.hpp"
#include "kvaro/ber_meter.h"
#include "kvaro/detection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

using namespace kv::ber;

struct ber_meter_t {
    int32_t m = 0;
    int32_t bits_per_symbol = 0;
    uint64_t target_errors = 0;
    double conf = 0.0;
    kv::Buffer<uint8_t> truth;  // the meter's private copy, empty until set
    uint64_t truth_len = 0;
    uint64_t errors = 0, symbols = 0, bit_errors = 0, bits = 0, skipped = 0, bursts_scored = 0;
    ber_align_t align{};
    uint64_t t0 = 0;
    uint64_t n_marker = 0;
    uint64_t period = 0;
};

namespace {

constexpr uint32_t kMagic = kv::snapshot::magic("BERM");
constexpr uint16_t kVersion = 1;
constexpr size_t kStateBytes = 64;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Alignment detection

constexpr int kLagSlots = 2048;  // 2 * 1023 + 1 lags at most

struct LagScratch {
    double energy[kLagSlots];
    double best_re[kLagSlots];
    double best_im[kLagSlots];
    uint64_t count[kLagSlots];
    double acc_re[kLagSlots];
    double acc_im[kLagSlots];
};

ber_align_t failure_record() noexcept {
    ber_align_t r{};
    r.threshold = kInf;
    r.margin_db = -kInf;
    return r;
}

// Where one marker occurrence can be compared: the lags l at which its received window
// rx[ts - l, ts - l + n_marker) lies inside rx, intersected with the search. All bounds are
// taken in unsigned arithmetic without wrapping, so no geometry can reach outside rx.
struct LagRange {
    int lo, hi;  // inclusive; empty when lo > hi
};

LagRange usable_lags(uint64_t ts, uint64_t n_marker, uint64_t rx_len, int span) noexcept {
    LagRange r{1, 0};
    if (n_marker > rx_len) return r;
    const uint64_t last_start = rx_len - n_marker;  // window start s must satisfy s <= last_start
    // s = ts - l >= 0  <=>  l <= ts;  s <= last_start  <=>  l >= ts - last_start.
    const int hi = ts >= static_cast<uint64_t>(span) ? span : static_cast<int>(ts);
    int lo;
    if (ts > last_start) {
        const uint64_t need = ts - last_start;  // l >= need > 0
        if (need > static_cast<uint64_t>(span)) return r;
        lo = static_cast<int>(need);
    } else {
        const uint64_t slack = last_start - ts;  // l >= -slack
        lo = slack >= static_cast<uint64_t>(span) ? -span : -static_cast<int>(slack);
    }
    r.lo = lo;
    r.hi = hi;
    return r;
}

// Truth start of occurrence k, or false when it does not lie wholly inside the truth.
bool occurrence_start(uint64_t t0, uint64_t k, uint64_t period, uint64_t n_marker, uint64_t truth_len,
                      uint64_t* ts) noexcept {
    uint64_t offset = 0, start = 0, end = 0;
    if (__builtin_mul_overflow(k, period, &offset) || __builtin_add_overflow(t0, offset, &start) ||
        __builtin_add_overflow(start, n_marker, &end) || end > truth_len)
        return false;
    *ts = start;
    return true;
}

// Correlation of one window against the conjugated reference of its marker symbols.
void correlate(const kv_cf32_t* rx, const uint8_t* marker, uint64_t n_marker, double step, double offset,
               double* c_re, double* c_im) noexcept {
    double re = 0.0, im = 0.0;
    for (uint64_t j = 0; j < n_marker; ++j) {
        double s, c;
        sincos(marker[j] * step + offset, &s, &c);
        const double x = rx[j].re, y = rx[j].im;
        re += x * c + y * s;
        im += y * c - x * s;
    }
    *c_re = re;
    *c_im = im;
}

}  // namespace

extern "C" ber_align_t ber_align_detect(const kv_cf32_t* rx, size_t rx_len, const uint8_t* truth, size_t truth_len,
                                        int m, size_t t0, size_t n_marker, size_t period, double pfa,
                                        int32_t lag_span) {
    if (!rx || !truth) return failure_record();
    if (n_marker == 0) n_marker = kDefaultMarker;
    int span = lag_span <= 0 ? kDefaultLagSpan : lag_span;
    if (span > kMaxLagSpan) span = kMaxLagSpan;
    if (!(pfa > 0.0 && pfa < 1.0)) pfa = kDefaultPfa;
    if (n_marker < 8) return failure_record();
    if (t0 > truth_len || n_marker > truth_len - t0) return failure_record();

    // Occurrences that the received length can hold; the truth is tested per occurrence.
    uint64_t n_occ = 1;
    const uint64_t uspan = static_cast<uint64_t>(span);
    if (period != 0 && period >= n_marker && uspan < rx_len && t0 + n_marker < rx_len - uspan)
        n_occ = (rx_len - uspan - t0 - n_marker) / period + 1;

    const int n_lags = 2 * span + 1;
    // About 98 KB of per-lag sums: on the heap, so native callers on small-stack threads can
    // call this too. Without the memory there is no detection to report.
    const std::unique_ptr<LagScratch> scratch(new (std::nothrow) LagScratch);
    if (!scratch) return failure_record();
    double* energy = scratch->energy;
    double* best_re = scratch->best_re;
    double* best_im = scratch->best_im;
    uint64_t* count = scratch->count;
    double* acc_re = scratch->acc_re;  // correlations of the current occurrence, by lag
    double* acc_im = scratch->acc_im;
    std::fill_n(energy, n_lags, 0.0);
    std::fill_n(best_re, n_lags, 0.0);
    std::fill_n(best_im, n_lags, 0.0);
    std::fill_n(count, n_lags, uint64_t{0});

    const double step = 2.0 * kPi / m;
    const double offset = constellation_offset(m);

    // One occurrence at a time, marker symbol by marker symbol, every usable lag at once:
    // each reference point is evaluated once, and each lag's sum still runs in symbol order.
    for (uint64_t k = 0; k < n_occ; ++k) {
        uint64_t ts = 0;
        if (!occurrence_start(t0, k, period, n_marker, truth_len, &ts)) continue;
        const LagRange lr = usable_lags(ts, n_marker, rx_len, span);
        if (lr.lo > lr.hi) continue;
        const int width = lr.hi - lr.lo + 1;
        // Slot d holds lag lr.hi - d, whose window starts at rx index ts - lr.hi + d.
        const kv_cf32_t* base = rx + (ts - static_cast<int64_t>(lr.hi));
        std::fill_n(acc_re, width, 0.0);
        std::fill_n(acc_im, width, 0.0);
        const uint8_t* marker = truth + ts;
        for (uint64_t j = 0; j < n_marker; ++j) {
            double s, c;
            sincos(marker[j] * step + offset, &s, &c);
            const kv_cf32_t* row = base + j;
            for (int d = 0; d < width; ++d) {
                const double x = row[d].re, y = row[d].im;
                acc_re[d] += x * c + y * s;
                acc_im[d] += y * c - x * s;
            }
        }
        for (int d = 0; d < width; ++d) {
            const int slot = lr.hi - d + span;
            const double e = acc_re[d] * acc_re[d] + acc_im[d] * acc_im[d];
            const double best = best_re[slot] * best_re[slot] + best_im[slot] * best_im[slot];
            if (count[slot] == 0 || e > best) {
                best_re[slot] = acc_re[d];
                best_im[slot] = acc_im[d];
            }
            energy[slot] += e;
            count[slot] += 1;
        }
    }

    int peak = -1;
    for (int i = 0; i < n_lags; ++i) {
        if (count[i] == 0) {
            energy[i] = -1.0;
            continue;
        }
        if (peak < 0 || energy[i] > energy[peak]) peak = i;
    }
    if (peak < 0) return failure_record();

    uint64_t off_peak = 0;
    double noise_sum = 0.0, runner = 0.0;
    bool have_runner = false;
    for (int i = 0; i < n_lags; ++i) {
        if (count[i] == 0 || std::abs(i - peak) <= 3) continue;
        ++off_peak;
        noise_sum += energy[i] / static_cast<double>(count[i]);
        if (!have_runner || energy[i] > runner) {
            runner = energy[i];
            have_runner = true;
        }
    }
    if (off_peak < 8) return failure_record();
    const double noise = noise_sum / static_cast<double>(off_peak);
    // NaN or infinite samples in the windows searched leave no basis either: their energies
    // would give a NaN statistic and phase, and scoring with those decides nothing.
    if (!(noise > 0.0) || !std::isfinite(noise) || !std::isfinite(energy[peak])) return failure_record();

    const double e_peak = energy[peak];
    const uint64_t n = count[peak];
    ber_align_t r{};
    r.stat = std::sqrt(2.0 * e_peak / noise);
    if (!std::isfinite(r.stat)) return failure_record();
    const int looks = n > 2147483647u ? 2147483647 : static_cast<int>(n);
    r.threshold = det_threshold_noncoherent(looks, pfa / n_lags);
    bool unambiguous = true;
    if (runner > 0.0) {
        r.runner_db = 10.0 * std::log10(e_peak / runner);
        unambiguous = std::log10(e_peak / runner) >= 0.3;
    } else {
        r.runner_db = kInf;
    }
    r.phase = std::atan2(best_im[peak], best_re[peak]);
    r.margin_db = 20.0 * std::log10(r.stat / r.threshold);
    r.saturated = (peak == 0 || peak == n_lags - 1) ? 1 : 0;

    const int lag = peak - span;
    uint64_t slips = 0;
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t ts = 0;
        if (!occurrence_start(t0, k, period, n_marker, truth_len, &ts)) continue;
        const LagRange lr = usable_lags(ts, n_marker, rx_len, span);
        if (lag < lr.lo || lag > lr.hi) continue;
        double c_re, c_im;
        correlate(rx + (ts - static_cast<int64_t>(lag)), truth + ts, n_marker, step, offset, &c_re, &c_im);
        double d = std::atan2(c_im, c_re) - r.phase;
        while (d > kPi) d -= 2.0 * kPi;
        while (d < -kPi) d += 2.0 * kPi;
        if (std::fabs(d) > kPi / m) ++slips;
    }
    r.slips = slips;
    r.ok = (r.stat >= r.threshold && !r.saturated && unambiguous) ? 1 : 0;
    r.lag = lag;
    r.occurrences = n;
    return r;
}

// ---------------------------------------------------------------------------------------
// Confidence interval

namespace {

// The Gamma quantiles are those of a Poisson count, which knows no ceiling: once the errors are
// a fair part of the trials (95 in 117), or with very few trials, the upper one passes N. A rate
// lies in [0, 1], and so does every interval formed here.
ber_interval_t within_unit(ber_interval_t r) noexcept {
    r.lo = std::fmin(r.lo, 1.0);
    r.hi = std::fmin(r.hi, 1.0);
    return r;
}

ber_interval_t gamma_interval(uint64_t errors, uint64_t symbols, double conf) noexcept {
    double alpha;
    if (conf > 0.0 && conf < 1.0) {
        alpha = 1.0 - conf;
    } else {
        conf = kDefaultConf;
        alpha = 0.010000000000000009;  // 1 - 0.99 as doubles give it
    }
    ber_interval_t r{};
    r.conf = conf;
    r.errors = errors;
    r.symbols = symbols;
    if (symbols == 0) {
        r.p_hat = NAN;
        r.lo = 0.0;
        r.hi = kInf;
        r.rel = kInf;
        return r;
    }
    const double inv_n = 1.0 / static_cast<double>(symbols);
    if (errors == 0) {
        const double t = det_threshold(alpha);
        r.hi = (t * t * 0.5) / static_cast<double>(symbols);
        r.lo = 0.0;
        r.p_hat = 0.0;
        r.rel = kInf;
        return r;
    }
    const int shape = errors > 2147483647u ? 2147483647 : static_cast<int>(errors);
    const double h = alpha / 2.0;
    // 1 - h rounds away about 1e-16/h of h, which costs the lower limit 1e-16/(h sqrt(r)) or
    // so; below h = 1.1e-5/sqrt(r) that would pass 1e-11, and the lower tail is inverted itself.
    const bool fine_tail = h * std::sqrt(static_cast<double>(shape)) < 1.1e-5;
    const double t_lo = fine_tail ? kv::ber::gamma_lower_threshold(shape, h) : det_threshold_noncoherent(shape, 1.0 - h);
    const double t_hi = det_threshold_noncoherent(shape, h);
    const double s = inv_n * 0.5;
    r.lo = t_lo * t_lo * s;
    r.hi = t_hi * t_hi * s;
    r.rel = 1.0 / std::sqrt(static_cast<double>(errors));
    if (errors == 1 || symbols == 1)
        r.p_hat = static_cast<double>(errors) * inv_n;
    else
        r.p_hat = static_cast<double>(errors - 1) / static_cast<double>(symbols - 1);
    return r;
}

}  // namespace

extern "C" ber_interval_t ber_confidence(uint64_t errors, uint64_t symbols, double conf) {
    return within_unit(gamma_interval(errors, symbols, conf));
}

// ---------------------------------------------------------------------------------------
// Meter record

extern "C" ber_meter_t* ber_meter_create(int m, uint64_t target_errors, double conf) {
    if (m != 2 && m != 4 && m != 8) return nullptr;
    if (!(conf == 0.0 || (conf > 0.0 && conf < 1.0))) return nullptr;
    auto* meter = new (std::nothrow) ber_meter_t();
    if (!meter) return nullptr;
    meter->m = m;
    meter->bits_per_symbol = bits_per_symbol(m);
    meter->target_errors = target_errors == 0 ? kDefaultTargetErrors : target_errors;
    meter->conf = conf == 0.0 ? kDefaultConf : conf;
    return meter;
}

extern "C" void ber_meter_destroy(ber_meter_t* meter) { delete meter; }

extern "C" void ber_meter_reset(ber_meter_t* meter) {
    meter->errors = meter->symbols = meter->bit_errors = meter->bits = 0;
    meter->skipped = meter->bursts_scored = 0;
}

extern "C" int32_t ber_meter_set_truth(ber_meter_t* meter, const uint8_t* truth, size_t len) {
    if (!truth || len == 0) return KV_EREFUSED;
    const uint8_t m = static_cast<uint8_t>(meter->m);
    uint8_t worst = 0;
    for (size_t i = 0; i < len; ++i) worst = std::max(worst, truth[i]);
    if (worst >= m) return KV_EREFUSED;
    if (!meter->truth.allocate(len, false)) return KV_EREFUSED;
    std::memcpy(meter->truth.data(), truth, len);
    meter->truth_len = len;
    return KV_OK;
}

extern "C" ber_align_t ber_meter_detect(const ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t t0,
                                        size_t n_marker, size_t period, int32_t lag_span, double pfa) {
    if (!meter->truth) return failure_record();
    return ber_align_detect(rx, rx_len, meter->truth.data(), meter->truth_len, meter->m, t0, n_marker, period, pfa,
                            lag_span);
}

extern "C" void ber_meter_set_align(ber_meter_t* meter, const ber_align_t* align, size_t t0, size_t n_marker,
                                    size_t period) {
    meter->align = *align;
    meter->t0 = t0;
    meter->n_marker = n_marker == 0 ? kDefaultMarker : n_marker;
    meter->period = period;
}

extern "C" int32_t ber_meter_align(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t t0, size_t n_marker,
                                   size_t period, int32_t lag_span, double pfa) {
    const ber_align_t r = ber_meter_detect(meter, rx, rx_len, t0, n_marker, period, lag_span, pfa);
    ber_meter_set_align(meter, &r, t0, n_marker, period);
    return r.ok;
}

// ---------------------------------------------------------------------------------------
// Scoring

namespace {

struct ScoreCounts {
    uint64_t scored = 0, errors = 0, bit_errors = 0;
};

// The decision rule: nearest reference angle by atan2, halves away from zero, reduced mod m.
inline unsigned decide_exact(kv_cf32_t z, int m, double rotation) noexcept {
    const double x = (std::atan2(static_cast<double>(z.im), static_cast<double>(z.re)) - rotation) *
                     static_cast<double>(m) * kInvTwoPi;
    return static_cast<unsigned>(wrap_index(round_half_away(x), m));
}

// The same decision without atan2. With w = z e^(i(pi/m - rotation)), the decision is the
// sector of w among [2 pi j/m, 2 pi (j+1)/m): signs give the quadrant, |re| against |im| the
// octant. Away from a sector edge both computations agree exactly; a sample closer to an
// edge than kEdgeMargin (relative), or one that is zero, infinite or NaN, fails the margin
// test and goes to decide_exact, so the result never depends on which path ran.
constexpr double kEdgeMargin = 1e-9;

// Rotations beyond this come only from an alignment installed by hand; the fast path's
// equivalence argument assumes the subtraction in the exact rule loses nothing.
constexpr double kFastRotationLimit = 16.0;

// Symbols decided per block: the fast rule runs over a whole block in vector lanes, the few
// symbols near an edge are then decided again by the exact rule, and the block is counted.
constexpr std::size_t kScoreBlock = 256;

// The decision without atan2 over a block, branch-free so that it vectorises (random symbols
// would defeat a predictor on every comparison): d[i] is the sector and near[i] is 1 where the
// margin test fails, so that the exact rule decides that symbol. Returns whether any did.
template <int M>
[[gnu::always_inline]] inline std::int64_t decide_block_body(const kv_cf32_t* __restrict rx, std::size_t count, double c,
                                                     double s, std::int64_t* __restrict d,
                                                     std::int64_t* __restrict near) noexcept {
    std::int64_t any = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = rx[i].re, y = rx[i].im;
        const double wr = x * c - y * s, wi = x * s + y * c;
        const double a = std::fabs(wr), b = std::fabs(wi);
        const double margin = kEdgeMargin * (a + b);
        const std::int64_t below = wi < 0.0;
        if constexpr (M == 2) {
            d[i] = below;
            near[i] = !(b > margin);
        } else {
            const std::int64_t left = wr < 0.0;
            const std::int64_t q = 2 * below + (left ^ below);  // quadrant 0..3, counter-clockwise
            if constexpr (M == 4) {
                d[i] = q;
                near[i] = !((a > margin) & (b > margin));
            } else {
                // In even quadrants the angle passes the diagonal when |im| overtakes |re|.
                d[i] = 2 * q + ((b > a) ^ (q & 1));
                near[i] = !((a > margin) & (b > margin) & (std::fabs(a - b) > margin));
            }
        }
        any |= near[i];
    }
    return any;
}

// Symbol errors (low 32 bits) and Gray-coded bit errors (high 32 bits) of a block's decisions.
[[gnu::always_inline]] inline std::uint64_t count_block_body(const std::int64_t* __restrict d,
                                                             const uint8_t* __restrict truth,
                                                             std::size_t count) noexcept {
    std::uint64_t errors = 0, bit_errors = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t dv = static_cast<std::uint64_t>(d[i]), tv = truth[i];
        const std::uint64_t x = (dv ^ (dv >> 1)) ^ (tv ^ (tv >> 1));
        errors += dv != tv;
        bit_errors += (x & 1) + ((x >> 1) & 1) + ((x >> 2) & 1);
    }
    return errors | (bit_errors << 32);
}

#define KV_BER_DECIDE(M)                                                                                        \
    [[gnu::always_inline]] inline std::int64_t decide_block##M##_body(const kv_cf32_t* rx, std::size_t count, double c, \
                                                              double s, std::int64_t* d,                        \
                                                              std::int64_t* near) noexcept {                    \
        return decide_block_body<M>(rx, count, c, s, d, near);                                                  \
    }                                                                                                           \
    KV_SIMD_VARIANTS(std::int64_t, decide_block##M,                                                                     \
                     (const kv_cf32_t* rx, std::size_t count, double c, double s, std::int64_t* d,              \
                      std::int64_t* near),                                                                      \
                     (rx, count, c, s, d, near))
KV_BER_DECIDE(2)
KV_BER_DECIDE(4)
KV_BER_DECIDE(8)
#undef KV_BER_DECIDE
KV_SIMD_VARIANTS(std::uint64_t, count_block, (const std::int64_t* d, const uint8_t* truth, std::size_t count),
                 (d, truth, count))

template <int M>
std::int64_t decide_block(const kv_cf32_t* rx, std::size_t count, double c, double s, std::int64_t* d,
                          std::int64_t* near) noexcept {
    if constexpr (M == 2) return decide_block2(rx, count, c, s, d, near);
    else if constexpr (M == 4) return decide_block4(rx, count, c, s, d, near);
    else return decide_block8(rx, count, c, s, d, near);
}

// Hard decisions and Gray-coded bit errors over one run of scorable symbols: the caller has
// cut the window into runs, so the loop has no skip tests.
template <int M>
void score_run(const kv_cf32_t* rx, const uint8_t* truth, uint64_t count, double rotation, ScoreCounts* out) noexcept {
    double s, c;
    sincos(kPi / M - rotation, &s, &c);
    const bool fast = std::fabs(rotation) <= kFastRotationLimit;
    uint64_t errors = 0, bit_errors = 0;
    std::int64_t d[kScoreBlock], near[kScoreBlock];
    for (uint64_t done = 0; done < count;) {
        const std::size_t k = count - done < kScoreBlock ? static_cast<std::size_t>(count - done) : kScoreBlock;
        const kv_cf32_t* block = rx + done;
        if (decide_block<M>(block, k, c, s, d, near) != 0 || !fast)
            for (std::size_t i = 0; i < k; ++i)
                if (!fast || near[i]) d[i] = decide_exact(block[i], M, rotation);
        const std::uint64_t both = count_block(d, truth + done, k);
        errors += both & 0xffffffffu;
        bit_errors += both >> 32;
        done += k;
    }
    out->scored += count;
    out->errors += errors;
    out->bit_errors += bit_errors;
}

void score_run(const kv_cf32_t* rx, const uint8_t* truth, uint64_t count, int m, double rotation,
               ScoreCounts* out) noexcept {
    switch (m) {
        case 2: score_run<2>(rx, truth, count, rotation, out); break;
        case 4: score_run<4>(rx, truth, count, rotation, out); break;
        default: score_run<8>(rx, truth, count, rotation, out); break;
    }
}

}  // namespace

extern "C" size_t ber_meter_score(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t lo, size_t hi) {
    if (!rx || !meter->truth) return 0;
    const uint64_t end = hi < rx_len ? hi : rx_len;
    if (end <= lo) return 0;

    const int m = meter->m;
    const double rotation = constellation_offset(m) + meter->align.phase;
    const int64_t lag = meter->align.lag;
    const uint64_t t0 = meter->t0;
    const uint64_t period = meter->period;
    const uint64_t occurrences = meter->align.occurrences;
    const uint64_t nm = meter->n_marker == 0 ? kDefaultMarker : meter->n_marker;
    const uint64_t truth_len = meter->truth_len;

    ScoreCounts counts;
    uint64_t skipped = 0;
    uint64_t i = lo;
    while (i < end) {
        // Truth index j = i + lag, formed without leaving the unsigned range.
        if (lag < 0 && i < static_cast<uint64_t>(-lag)) {
            const uint64_t first = static_cast<uint64_t>(-lag);  // i at which j reaches 0
            const uint64_t stop = first < end ? first : end;
            skipped += stop - i;
            i = stop;
            continue;
        }
        const uint64_t j = lag < 0 ? i - static_cast<uint64_t>(-lag) : i + static_cast<uint64_t>(lag);
        if (lag > 0 && j < i) {  // wrapped: far beyond any truth
            skipped += end - i;
            break;
        }
        if (j >= truth_len) {
            skipped += end - i;
            break;
        }
        // Distance (in symbols) until the state of index j changes: inside a marker
        // occurrence until its end, outside until the next occurrence or the truth's end.
        uint64_t run = std::min(end - i, truth_len - j);
        bool in_marker = false;
        if (j >= t0) {
            const uint64_t u = j - t0;
            if (period == 0) {
                if (u < nm) {
                    in_marker = true;
                    run = std::min(run, nm - u);
                }
            } else {
                const uint64_t occ = u / period, pos = u % period;
                if (occ < occurrences) {
                    if (pos < nm) {
                        // A repeat period shorter than the marker: the next occurrence
                        // index decides again at the period boundary.
                        in_marker = true;
                        run = std::min(run, std::min(nm, period) - pos);
                    } else {
                        run = std::min(run, period - pos);
                    }
                }
            }
        } else {
            run = std::min(run, t0 - j);
        }
        if (in_marker)
            skipped += run;
        else
            score_run(rx + i, meter->truth.data() + j, run, m, rotation, &counts);
        i += run;
    }

    meter->skipped += skipped;
    meter->symbols += counts.scored;
    meter->errors += counts.errors;
    meter->bit_errors += counts.bit_errors;
    meter->bits += counts.scored * static_cast<uint64_t>(meter->bits_per_symbol);
    if (counts.scored > 0) meter->bursts_scored += 1;
    return counts.scored;
}

extern "C" ber_interval_t ber_meter_ser(const ber_meter_t* meter) {
    return ber_confidence(meter->errors, meter->symbols, meter->conf);
}
extern "C" ber_interval_t ber_meter_ber(const ber_meter_t* meter) {
    return ber_confidence(meter->bit_errors, meter->bits, meter->conf);
}
extern "C" ber_interval_t ber_meter_interval(const ber_meter_t* meter, uint64_t errors, uint64_t symbols) {
    return ber_confidence(errors, symbols, meter->conf);
}

extern "C" int32_t ber_meter_get_enough(const ber_meter_t* meter) {
    return meter->errors >= meter->target_errors ? 1 : 0;
}
extern "C" uint64_t ber_meter_get_errors(const ber_meter_t* meter) { return meter->errors; }
extern "C" uint64_t ber_meter_get_symbols(const ber_meter_t* meter) { return meter->symbols; }
extern "C" uint64_t ber_meter_get_bit_errors(const ber_meter_t* meter) { return meter->bit_errors; }
extern "C" uint64_t ber_meter_get_bits(const ber_meter_t* meter) { return meter->bits; }
extern "C" uint64_t ber_meter_get_skipped(const ber_meter_t* meter) { return meter->skipped; }
extern "C" int32_t ber_meter_get_m(const ber_meter_t* meter) { return meter->m; }
extern "C" uint64_t ber_meter_get_target_errors(const ber_meter_t* meter) { return meter->target_errors; }
extern "C" double ber_meter_get_conf(const ber_meter_t* meter) { return meter->conf; }
extern "C" int32_t ber_meter_get_lag(const ber_meter_t* meter) { return meter->align.lag; }
extern "C" double ber_meter_get_phase(const ber_meter_t* meter) { return meter->align.phase; }
extern "C" double ber_meter_get_align_stat(const ber_meter_t* meter) { return meter->align.stat; }
extern "C" double ber_meter_get_align_margin_db(const ber_meter_t* meter) { return meter->align.margin_db; }
extern "C" double ber_meter_get_align_runner_db(const ber_meter_t* meter) { return meter->align.runner_db; }
extern "C" uint64_t ber_meter_get_align_occurrences(const ber_meter_t* meter) {
    return meter->align.occurrences;
}
extern "C" uint64_t ber_meter_get_align_slips(const ber_meter_t* meter) { return meter->align.slips; }
extern "C" int32_t ber_meter_get_align_saturated(const ber_meter_t* meter) { return meter->align.saturated; }
extern "C" int32_t ber_meter_get_align_ok(const ber_meter_t* meter) { return meter->align.ok; }

// ---------------------------------------------------------------------------------------
// What a copy of a meter needs beyond its snapshot, and the merge of two meters' counts.

extern "C" size_t ber_meter_get_truth(const ber_meter_t* meter, uint8_t* out, size_t capacity) {
    const size_t n = meter->truth ? static_cast<size_t>(meter->truth_len) : 0;
    if (out && n) std::memcpy(out, meter->truth.data(), std::min(n, capacity));
    return n;
}

extern "C" ber_align_t ber_meter_get_align(const ber_meter_t* meter) { return meter->align; }

extern "C" void ber_meter_get_geometry(const ber_meter_t* meter, size_t* t0, size_t* n_marker, size_t* period) {
    if (t0) *t0 = meter->t0;
    if (n_marker) *n_marker = meter->n_marker;
    if (period) *period = meter->period;
}

// What ber_meter_align stores, or a never-aligned meter holds: the zero record with no
// geometry; the failure record with a marker length; or a detection, whose fields follow from
// the search (a lag inside the widest span, a finite peak with its phase from atan2, a gate
// that agrees with ok) and from a truth that held the marker.
const char* kv::ber::alignment_refusal(const ber_align_t& a, uint64_t t0, uint64_t n_marker, uint64_t period,
                                       bool has_truth) noexcept {
    if ((a.saturated != 0 && a.saturated != 1) || (a.ok != 0 && a.ok != 1)) return "alignment flags are not 0 or 1";
    const bool zero_record = a.lag == 0 && a.phase == 0.0 && a.stat == 0.0 && a.threshold == 0.0 &&
                             a.margin_db == 0.0 && a.runner_db == 0.0 && a.occurrences == 0 && a.slips == 0 &&
                             a.saturated == 0 && a.ok == 0;
    if (n_marker == 0 || zero_record) {
        if (!(zero_record && n_marker == 0 && t0 == 0 && period == 0))
            return "a never-aligned meter (n_marker 0) holds neither an alignment nor a marker geometry";
        return nullptr;
    }
    if (a.occurrences == 0) {
        const ber_align_t f = failure_record();
        if (!(a.lag == f.lag && a.phase == f.phase && a.stat == f.stat && a.threshold == f.threshold &&
              a.margin_db == f.margin_db && a.runner_db == f.runner_db && a.slips == 0 && a.saturated == 0 &&
              a.ok == 0))
            return "an alignment of 0 occurrences is not the failure record";
        return nullptr;
    }
    if (!has_truth) return "a detected alignment without a truth";
    if (n_marker < 8) return "n_marker below 8 with a detected alignment";
    if (t0 > UINT64_MAX - n_marker) return "the marker t0 + n_marker lies past any truth";
    if (a.lag < -kMaxLagSpan || a.lag > kMaxLagSpan) return "lag outside the widest search (-1023 .. 1023)";
    if (!(period >= n_marker) && a.lag > 0 && static_cast<uint64_t>(a.lag) > t0)
        return "lag past t0 with a single marker occurrence (its window would start before rx)";
    if (a.occurrences > 1 && !(period >= n_marker)) return "several occurrences without a period of n_marker or more";
    if (a.slips > a.occurrences) return "align_slips exceed align_occurrences";
    if (!(std::isfinite(a.phase) && std::fabs(a.phase) <= kPi)) return "phase is not a finite angle in [-pi, pi]";
    if (!(std::isfinite(a.stat) && a.stat > 0.0)) return "align_stat is not a positive finite statistic";
    if (!(a.threshold > 0.0)) return "threshold is not positive";
    if (std::isnan(a.margin_db) || a.margin_db == kInf || (a.margin_db == -kInf) != (a.threshold == kInf))
        return "align_margin_db is not finite (-inf only with an infinite threshold)";
    if (!(a.runner_db >= 0.0)) return "align_runner_db is negative or NaN (the peak is the largest lag)";
    if (a.saturated && a.lag == 0) return "a saturated alignment at lag 0 (an edge of the search is never lag 0)";
    if (a.ok && (a.saturated || !(a.stat >= a.threshold) || !(a.margin_db >= 0.0) || !(a.runner_db >= 3.0)))
        return "align_ok with a saturated, undetected or ambiguous peak";
    return nullptr;
}

extern "C" void ber_meter_restore_align(ber_meter_t* meter, const ber_align_t* align, size_t t0, size_t n_marker,
                                        size_t period) {
    meter->align = *align;
    meter->t0 = t0;
    meter->n_marker = n_marker;
    meter->period = period;
}

// Counts add only between meters that measure the same thing the same way: the same
// constellation (bits per symbol follow), the same stop condition and confidence level. A
// meter merged into itself would count its symbols twice.
extern "C" int32_t ber_meter_merge(ber_meter_t* dst, const ber_meter_t* src) {
    if (!dst || !src || dst == src || dst->m != src->m || dst->target_errors != src->target_errors ||
        !(dst->conf == src->conf))
        return KV_EREFUSED;
    uint64_t* const to[] = {&dst->errors, &dst->symbols, &dst->bit_errors, &dst->bits, &dst->skipped,
                            &dst->bursts_scored};
    const uint64_t from[] = {src->errors, src->symbols, src->bit_errors, src->bits, src->skipped, src->bursts_scored};
    return add_counters(to, from) ? KV_OK : KV_EREFUSED;
}

// ---------------------------------------------------------------------------------------
// Snapshot: the six counters; configuration, truth and alignment are not state.

extern "C" size_t ber_meter_state_bytes(const ber_meter_t*) { return kStateBytes; }

extern "C" void ber_meter_get_state(const ber_meter_t* meter, void* buf) {
    kv::snapshot::Writer w(buf, kStateBytes);
    w.header(kMagic, kVersion);
    w.put<uint64_t>(meter->errors);
    w.put<uint64_t>(meter->symbols);
    w.put<uint64_t>(meter->bit_errors);
    w.put<uint64_t>(meter->bits);
    w.put<uint64_t>(meter->skipped);
    w.put<uint64_t>(meter->bursts_scored);
}

namespace {

// The counters as a run keeps them: a symbol is an error at most once; every scored symbol adds
// bits_per_symbol bits; a symbol error costs 1 to bits_per_symbol bit errors (the Gray labels of
// two different indices differ) and nothing else costs any; every burst counted scored at least
// one symbol. Sums of such counters (merged meters) keep all of it.
auto counters_payload(ber_meter_t* meter) noexcept {
    return [meter](kv::snapshot::Restorer& r) {
        const uint64_t errors = r.value<uint64_t>(), symbols = r.value<uint64_t>();
        const uint64_t bit_errors = r.value<uint64_t>(), bits = r.value<uint64_t>();
        const uint64_t skipped = r.value<uint64_t>(), bursts = r.value<uint64_t>();
        const auto bps = static_cast<uint64_t>(meter->bits_per_symbol);
        uint64_t symbol_bits = 0, most_bit_errors = 0;
        r.require(errors <= symbols, "errors exceed symbols");
        r.require(!__builtin_mul_overflow(symbols, bps, &symbol_bits) && bits == symbol_bits,
                  "bits are not symbols times the bits per symbol of this meter's m");
        r.require(bit_errors >= errors, "bit_errors are fewer than errors");
        r.require(!__builtin_mul_overflow(errors, bps, &most_bit_errors) && bit_errors <= most_bit_errors,
                  "bit_errors exceed errors times the bits per symbol");
        r.require(bursts <= symbols && (bursts == 0) == (symbols == 0),
                  "bursts_scored do not fit symbols (each burst scores at least one symbol)");
        if (!r.storing()) return;
        meter->errors = errors;
        meter->symbols = symbols;
        meter->bit_errors = bit_errors;
        meter->bits = bits;
        meter->skipped = skipped;
        meter->bursts_scored = bursts;
    };
}

}  // namespace

extern "C" int32_t ber_meter_set_state(ber_meter_t* meter, const void* buf) {
    return kv::snapshot::restore(buf, kStateBytes, kMagic, kVersion, counters_payload(meter));
}

const char* state_refusal(ber_meter_t* meter, const void* buf) noexcept {
    return kv::snapshot::restore_refusal(buf, kStateBytes, kMagic, kVersion, counters_payload(meter));
}
