// Averaging power-spectrum estimator: windowed, zero-padded frames through a forward FFT
// engine, power in DC-centred order folded into a trace accumulator, and the analyser
// measurements on that trace.
#include "kvaro/psd.h"
#include "kvaro/spectrum.h"
#include "spectral/acc_trace_record.hpp"
#include "spectral/fft_internal.hpp"
#include "spectral/psd_record.hpp"
#include "spectral/spectrum_util.hpp"
#include "common/checked_size.hpp"
#include "common/simd_variants.hpp"
#include "common/snapshot.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace {

constexpr std::uint32_t psd_magic = kv::snapshot::magic("PSD ");
constexpr std::uint16_t psd_version = 1;
constexpr double floor_lin = 1e-20;  // -200 dB, the lowest level any dB output reads
constexpr double floor_db = -200.0;
constexpr std::size_t max_nfft = std::size_t(1) << 62;

std::size_t half_of(const psd_t* p) noexcept { return p->nfft / 2; }

// Copies the trace into `power`; false while no frame has been folded in.
bool load_trace(psd_t* p) noexcept {
    if (p->trace->count == 0) return false;
    acc_trace_value(p->trace.get(), p->nfft, p->power.data(), p->nfft);
    return true;
}

// dBFS of one trace value, floored at -200 (a NaN power reads -200 too: fmax drops NaN).
float to_dbfs(float power, double denom) noexcept {
    return static_cast<float>(10.0 * std::log10(std::fmax(static_cast<double>(power) / denom, floor_lin)));
}

double dbfs_denominator(const psd_t* p) noexcept {
    const double s = p->sum_w * p->full_scale;
    return s * s;
}

// The dBFS trace into `out` (nfft values) from the loaded trace.
void fill_dbfs(const psd_t* p, float* out) noexcept {
    const double denom = dbfs_denominator(p);
    const float* power = p->power.data();
    for (std::size_t k = 0; k < p->nfft; ++k) out[k] = to_dbfs(power[k], denom);
}

// Index of a band edge position v (in bins, DC at half), rounded half away from zero. Values
// beyond the spectrum saturate to -1 or nfft, which every caller treats like any farther edge;
// a NaN edge has no bin.
std::optional<std::int64_t> edge_bin(double v, std::size_t nfft) noexcept {
    if (std::isnan(v)) return std::nullopt;
    const double r = std::round(v);
    if (r < -1.0) return -1;
    if (r > static_cast<double>(nfft)) return static_cast<std::int64_t>(nfft);
    return static_cast<std::int64_t>(r);
}

struct BinRange {
    std::size_t lo, hi;  // both included
};

// Bins of the band [a, b] Hz (either order) for band power: nullopt when the band lies off
// the spectrum or an edge is NaN.
std::optional<BinRange> band_bins(const psd_t* p, double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return std::nullopt;
    const double lo_hz = std::min(a, b), hi_hz = std::max(a, b);
    const double bins_per_hz = static_cast<double>(p->nfft) / p->fs;
    const double half = static_cast<double>(half_of(p));
    const auto kh = edge_bin(hi_hz * bins_per_hz + half, p->nfft);
    const auto kl = edge_bin(lo_hz * bins_per_hz + half, p->nfft);
    if (!kh || !kl) return std::nullopt;
    const auto nfft = static_cast<std::int64_t>(p->nfft);
    if (*kh < 0 || *kl >= nfft) return std::nullopt;
    const std::int64_t hi = std::min(*kh, nfft - 1), lo = std::max<std::int64_t>(*kl, 0);
    if (lo > hi) return std::nullopt;
    return BinRange{static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// Integrated power of a band, normalised so that white noise of variance sigma^2 integrates
// to sigma^2 / full_scale^2 over the whole spectrum.
double band_linear(const psd_t* p, BinRange r) noexcept {
    const float* power = p->power.data();
    double sum = 0.0;
    for (std::size_t k = r.lo; k <= r.hi; ++k) sum += power[k];
    const double norm = p->full_scale * p->full_scale * p->sum_w2 * static_cast<double>(p->nfft);
    return sum / norm;
}

double to_db(double linear) noexcept { return 10.0 * std::log10(std::fmax(linear, floor_lin)); }

}  // namespace

extern "C" psd_t* psd_create(size_t n, double fs, uint32_t window, float beta, size_t pad,
                             double full_scale, uint64_t bits, uint32_t mode, double alpha) {
    if (bits != 0) {
        // Exponents past the double range give +inf either way; clamping keeps the int exact.
        const int exponent = static_cast<int>(std::min<std::uint64_t>(bits - 1, 4096));
        full_scale = std::ldexp(1.0, exponent);
    }
    if (n < 2 || fs <= 0.0 || window > PSD_WINDOW_BLACKMAN_HARRIS || full_scale <= 0.0 || mode > ACC_TRACE_MINHOLD)
        return nullptr;
    if (pad == 0) pad = 1;
    const auto padded = kv::checked_mul(n, pad);
    if (!padded || *padded > max_nfft) return nullptr;
    const std::size_t nfft = std::bit_ceil(*padded);
    // The snapshot length must be representable too; the buffers check their own sizes.
    const auto state_words = kv::checked_add(nfft, 5);
    if (!state_words || !kv::checked_bytes<double>(*state_words)) return nullptr;

    auto* p = new (std::nothrow) psd_t;
    if (!p) return nullptr;
    p->fft.reset(fft_create(nfft, -1, 1));
    if (!p->fft) {
        delete p;
        return nullptr;
    }
    // Short frames go through the engine's block plan a block at a time.
    p->block_rows = kv::fft::batch_rows_per_block(p->fft->batch.get(), true);
    const auto block = kv::checked_mul(p->block_rows, nfft);
    // 64-byte aligned, so the FFT engine uses the buffers without staging.
    if (!block || !p->window.allocate(n, true) || !p->frame.allocate(*block, true) ||
        !p->spectrum.allocate(*block, true) || !p->power.allocate(nfft, true) || !p->scratch.allocate(nfft, true)) {
        delete p;
        return nullptr;
    }

    float* w = p->window.data();
    switch (window) {
        case PSD_WINDOW_HANN: hann_window(w, n); break;
        case PSD_WINDOW_KAISER: kaiser_window(w, n, beta); break;
        default: blackman_harris_window(w, n); break;
    }
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = w[i];
        s1 += v;
        s2 += v * v;
    }
    p->sum_w = s1;
    p->sum_w2 = s2;
    p->enbw = static_cast<double>(n) * s2 / (s1 * s1);
    p->n = n;
    p->nfft = nfft;
    p->fs = fs;
    p->full_scale = full_scale;
    p->bits = bits;
    p->window_kind = window;
    p->beta = beta;
    p->pad = pad;

    p->trace.reset(acc_trace_create(nfft, mode, alpha));
    if (!p->trace) {
        delete p;
        return nullptr;
    }
    return p;
}

extern "C" void psd_destroy(psd_t* p) { delete p; }

extern "C" void psd_reset(psd_t* p) { acc_trace_reset(p->trace.get()); }

namespace {

// The per-frame loops, element by element in float32 exactly as written, on the widest vectors.
[[gnu::always_inline]] inline void window_complex_body(const kv_cf32_t* __restrict s, const float* __restrict w,
                                                       kv_cf32_t* __restrict frame, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) frame[i] = kv_cf32_t{s[i].re * w[i], s[i].im * w[i]};
}
[[gnu::always_inline]] inline void window_real_body(const float* __restrict s, const float* __restrict w,
                                                    kv_cf32_t* __restrict frame, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) frame[i] = kv_cf32_t{s[i] * w[i], 0.0f};
}
// The power of each bin folded straight into the trace (no power array between them), each
// value exactly as the accumulator's own reduction computes it: p = re^2 + im^2 in float32,
// then the mode's step in float64.
[[gnu::always_inline]] inline float power(const kv_cf32_t& v) noexcept { return v.re * v.re + v.im * v.im; }
[[gnu::always_inline]] inline void fold_load_body(const kv_cf32_t* __restrict s, double* __restrict acc,
                                                  std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) acc[k] = static_cast<double>(power(s[k]));
}
[[gnu::always_inline]] inline void fold_toward_body(const kv_cf32_t* __restrict s, double* __restrict acc, double w,
                                                    std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) acc[k] = acc[k] + (static_cast<double>(power(s[k])) - acc[k]) * w;
}
[[gnu::always_inline]] inline void fold_max_body(const kv_cf32_t* __restrict s, double* __restrict acc,
                                                 std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double v = power(s[k]);
        acc[k] = acc[k] < v ? v : acc[k];
    }
}
[[gnu::always_inline]] inline void fold_min_body(const kv_cf32_t* __restrict s, double* __restrict acc,
                                                 std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double v = power(s[k]);
        acc[k] = acc[k] > v ? v : acc[k];
    }
}
KV_SIMD_VARIANTS(void, window_complex, (const kv_cf32_t* s, const float* w, kv_cf32_t* frame, std::size_t n),
                 (s, w, frame, n))
KV_SIMD_VARIANTS(void, window_real, (const float* s, const float* w, kv_cf32_t* frame, std::size_t n),
                 (s, w, frame, n))
KV_SIMD_VARIANTS(void, fold_load, (const kv_cf32_t* s, double* acc, std::size_t n), (s, acc, n))
KV_SIMD_VARIANTS(void, fold_toward, (const kv_cf32_t* s, double* acc, double w, std::size_t n), (s, acc, w, n))
KV_SIMD_VARIANTS(void, fold_max, (const kv_cf32_t* s, double* acc, std::size_t n), (s, acc, n))
KV_SIMD_VARIANTS(void, fold_min, (const kv_cf32_t* s, double* acc, std::size_t n), (s, acc, n))

// One transformed frame into the trace, DC-centred: bins 0 .. upper-1 (DC and the positive
// half) go to half.., the rest to 0 .. half-1. The reduction is acc_trace_accumulate's.
void fold_spectrum(psd_t* p, const kv_cf32_t* s) noexcept {
    acc_trace_t* t = p->trace.get();
    const std::size_t nfft = p->nfft, half = half_of(p), upper = nfft - half;
    double* acc = t->acc.data();
    auto both = [&](auto&& fold) {
        fold(s, acc + half, upper);
        fold(s + upper, acc, half);
    };
    const bool first = t->count == 0;
    t->count += 1;
    if (first || (t->mode == ACC_TRACE_EXP && t->alpha >= 1.0)) {
        both([](const kv_cf32_t* a, double* b, std::size_t m) { fold_load(a, b, m); });
        return;
    }
    switch (t->mode) {
        case ACC_TRACE_MEAN:
        case ACC_TRACE_EXP: {
            const double w = t->mode == ACC_TRACE_MEAN ? 1.0 / static_cast<double>(t->count) : t->alpha;
            both([w](const kv_cf32_t* a, double* b, std::size_t m) { fold_toward(a, b, w, m); });
            break;
        }
        case ACC_TRACE_MAXHOLD: both([](const kv_cf32_t* a, double* b, std::size_t m) { fold_max(a, b, m); }); break;
        default: both([](const kv_cf32_t* a, double* b, std::size_t m) { fold_min(a, b, m); }); break;
    }
}

// `frames` frames, each windowed by `window(frame index, destination)` into the block the
// transform reads (the padding past n stays zero from creation), transformed a block at a
// time and handed in order to `fold(spectrum)`.
template <class Window, class Fold>
void run_frames(psd_t* p, std::size_t frames, Window window, Fold fold) noexcept {
    const std::size_t nfft = p->nfft, rows = p->block_rows;
    kv_cf32_t* frame = p->frame.data();
    kv_cf32_t* spectrum = p->spectrum.data();
    for (std::size_t f = 0; f < frames; f += rows) {
        const std::size_t in_block = frames - f < rows ? frames - f : rows;
        for (std::size_t k = 0; k < in_block; ++k) window(f + k, frame + k * nfft);
        if (in_block == rows && rows > 1) {
            kv::fft::batch_run_block_cf32(p->fft->batch.get(), frame, spectrum);
        } else {
            for (std::size_t k = 0; k < in_block; ++k)
                fft_execute_cf32(p->fft.get(), frame + k * nfft, nfft, spectrum + k * nfft, nfft);
        }
        for (std::size_t k = 0; k < in_block; ++k) fold(spectrum + k * nfft);
    }
}

// floor(count / n) back-to-back frames folded into the trace.
template <class Window>
void fold_frames(psd_t* p, std::size_t count, Window window) noexcept {
    run_frames(p, count / p->n, window, [p](const kv_cf32_t* s) { fold_spectrum(p, s); });
}

// One frame's two-sided power added to a row sum: each value as psd_power_twosided gives it
// for that frame alone (p = re^2 + im^2 in float32, the trace's float32 copy of it is p
// itself, then p / S1^2 in float64 rounded to float32), added in float64. A sum that is NaN
// already stays that NaN, as the sum's own operand of an addition it would be, whatever order
// the compiler gives the operands.
[[gnu::always_inline]] inline void add_power_body(const kv_cf32_t* __restrict s, double* __restrict row, double s1sq,
                                                  std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double sum = row[k];
        const double added = sum + static_cast<float>(static_cast<double>(power(s[k])) / s1sq);
        row[k] = __builtin_isnan(sum) ? sum : added;  // a select the vectoriser takes (sum != sum is a branch)
    }
}
KV_SIMD_VARIANTS(void, add_power, (const kv_cf32_t* s, double* row, double s1sq, std::size_t n), (s, row, s1sq, n))

}  // namespace

extern "C" void psd_accumulate(psd_t* p, const kv_cf32_t* x, size_t count) {
    const std::size_t n = p->n;
    const float* w = p->window.data();
    fold_frames(p, count, [&](std::size_t f, kv_cf32_t* dst) { window_complex(x + n * f, w, dst, n); });
}

extern "C" void psd_accumulate_real(psd_t* p, const float* x, size_t count) {
    const std::size_t n = p->n;
    const float* w = p->window.data();
    fold_frames(p, count, [&](std::size_t f, kv_cf32_t* dst) { window_real(x + n * f, w, dst, n); });
}

extern "C" size_t psd_accumulate_rows(psd_t* p, const kv_cf32_t* x, size_t count, size_t hop, uint64_t per_row,
                                      uint64_t filled, double* rows, size_t rows_cap) {
    const std::size_t n = p->n, nfft = p->nfft, half = half_of(p), upper = nfft - half;
    if (hop == 0 || per_row == 0 || filled >= per_row || rows_cap == 0 || count < n) return 0;
    // The frames in x, and those the rows have room for (saturating: the frames run out first).
    const std::size_t in_x = (count - n) / hop + 1;
    const auto room = kv::checked_mul(rows_cap, static_cast<std::size_t>(per_row));
    const std::uint64_t space = room ? *room - filled : ~std::uint64_t{0};
    const std::size_t frames = space < in_x ? static_cast<std::size_t>(space) : in_x;
    const float* w = p->window.data();
    const double s1sq = p->sum_w * p->sum_w;
    double* row = rows;
    std::uint64_t in_row = filled;
    run_frames(
        p, frames, [&](std::size_t f, kv_cf32_t* dst) { window_complex(x + hop * f, w, dst, n); },
        [&](const kv_cf32_t* s) {
            if (in_row == per_row) {
                row += nfft;
                in_row = 0;
            }
            if (in_row == 0 && row != rows) std::fill_n(row, nfft, 0.0);
            // DC-centred: DC and the positive half to half.., the rest to 0 .. half-1.
            add_power(s, row + half, s1sq, upper);
            add_power(s + upper, row, s1sq, half);
            ++in_row;
        });
    return frames;
}

extern "C" size_t psd_power_twosided(psd_t* p, size_t /*count*/, float* out, size_t out_cap) {
    if (!load_trace(p)) return 0;
    const std::size_t m = std::min(p->nfft, out_cap);
    const double s1sq = p->sum_w * p->sum_w;
    const float* power = p->power.data();
    for (std::size_t k = 0; k < m; ++k) out[k] = static_cast<float>(static_cast<double>(power[k]) / s1sq);
    return m;
}

extern "C" size_t psd_power_onesided(psd_t* p, size_t /*count*/, float* out, size_t out_cap) {
    if (!load_trace(p)) return 0;
    const std::size_t half = half_of(p);
    const std::size_t m = std::min(half + 1, out_cap);
    if (m == 0) return 0;
    const double s1sq = p->sum_w * p->sum_w;
    const double inv = 1.0 / s1sq;
    const float* power = p->power.data();
    out[0] = static_cast<float>(static_cast<double>(power[half]) / s1sq);
    const std::size_t paired = std::min(half, m);
    for (std::size_t i = 1; i < paired; ++i)
        out[i] = static_cast<float>((static_cast<double>(power[half + i]) + static_cast<double>(power[half - i])) * inv);
    if (m > half) out[half] = static_cast<float>(static_cast<double>(power[0]) / s1sq);
    return m;
}

extern "C" size_t psd_psd_db(psd_t* p, size_t /*count*/, float* out, size_t out_cap) {
    if (!load_trace(p)) return 0;
    const std::size_t m = std::min(p->nfft, out_cap);
    const double denom = dbfs_denominator(p);
    const float* power = p->power.data();
    for (std::size_t k = 0; k < m; ++k) out[k] = to_dbfs(power[k], denom);
    return m;
}

extern "C" size_t psd_psd_dbhz(psd_t* p, size_t count, float* out, size_t out_cap) {
    const std::size_t m = psd_psd_db(p, count, out, out_cap);
    const double rbw_db = 10.0 * std::log10(p->fs * p->sum_w2 / (p->sum_w * p->sum_w));
    for (std::size_t k = 0; k < m; ++k) out[k] = static_cast<float>(static_cast<double>(out[k]) - rbw_db);
    return m;
}

extern "C" size_t psd_band_power(psd_t* p, const double* bands, size_t nvals, float* out, size_t out_cap) {
    const std::size_t m = std::min(nvals / 2, out_cap);
    if (m == 0 || !load_trace(p)) return 0;
    for (std::size_t b = 0; b < m; ++b) {
        const auto r = band_bins(p, bands[2 * b], bands[2 * b + 1]);
        out[b] = r ? static_cast<float>(to_db(band_linear(p, *r))) : static_cast<float>(floor_db);
    }
    return m;
}

extern "C" double psd_total_band_power(psd_t* p, const double* bands, size_t nvals) {
    if (nvals < 2 || !load_trace(p)) return floor_db;
    double total = 0.0;
    for (std::size_t b = 0; b < nvals / 2; ++b)
        if (const auto r = band_bins(p, bands[2 * b], bands[2 * b + 1])) total += band_linear(p, *r);
    return to_db(total);
}

extern "C" double psd_occupied_bw(psd_t* p, double fraction) {
    if (!load_trace(p)) return 0.0;
    const double s1sq = p->sum_w * p->sum_w;
    const float* power = p->power.data();
    auto q = [power, s1sq](std::size_t k) { return static_cast<double>(power[k]) / s1sq; };
    double total = 0.0;
    for (std::size_t k = 0; k < p->nfft; ++k) total += q(k);
    if (total <= 0.0) return 0.0;
    const auto edges = kv::spectrum::occupied_edges(p->nfft, total, fraction, q);
    if (!edges) return std::numeric_limits<double>::quiet_NaN();
    return ((static_cast<double>(edges->hi) - static_cast<double>(edges->lo)) + 1.0) * p->fs /
           static_cast<double>(p->nfft);
}

extern "C" double psd_noise_floor(psd_t* p) {
    if (!load_trace(p)) return 0.0;
    fill_dbfs(p, p->scratch.data());
    return noise_floor_db(p->scratch.data(), p->nfft);
}

extern "C" double psd_snr(psd_t* p, double lo_hz, double hi_hz) {
    if (!load_trace(p)) return 0.0;
    float* db = p->scratch.data();
    fill_dbfs(p, db);
    const double nf = noise_floor_db(db, p->nfft);
    if (std::isnan(lo_hz) || std::isnan(hi_hz)) return 0.0;
    const double lo = std::min(lo_hz, hi_hz), hi = std::max(lo_hz, hi_hz);
    const double nfft_d = static_cast<double>(p->nfft), half = static_cast<double>(half_of(p));
    const auto nfft = static_cast<std::int64_t>(p->nfft);
    const std::int64_t kh = *edge_bin(nfft_d * (hi / p->fs) + half, p->nfft);
    if (kh < 0) return 0.0;
    const std::int64_t kl = *edge_bin(nfft_d * (lo / p->fs) + half, p->nfft);
    if (kl >= nfft) return 0.0;
    const std::int64_t a = std::max<std::int64_t>(kl, 0), b = std::min(kh, nfft - 1);
    if (a > b) return -std::numeric_limits<double>::infinity();
    const float peak = *std::max_element(db + a, db + b + 1);
    return static_cast<double>(peak) - nf;
}

extern "C" double psd_sfdr(psd_t* p, float min_db) {
    if (!load_trace(p)) return 0.0;
    fill_dbfs(p, p->scratch.data());
    kv_peak_t peaks[16];
    if (find_peaks_f32(p->scratch.data(), p->nfft, 16, peaks, min_db) < 2) return 0.0;
    return static_cast<double>(peaks[0].peak_db - peaks[1].peak_db);
}

extern "C" size_t psd_power_twosided_max_out(const psd_t* p) { return p->nfft; }
extern "C" size_t psd_power_onesided_max_out(const psd_t* p) { return p->nfft / 2 + 1; }
extern "C" size_t psd_psd_db_max_out(const psd_t* p) { return p->nfft; }
extern "C" size_t psd_psd_dbhz_max_out(const psd_t* p) { return p->nfft; }
extern "C" size_t psd_band_power_max_out(const psd_t*) { return 0; }

extern "C" size_t psd_state_bytes(const psd_t* p) {
    return kv::snapshot::header_bytes + acc_trace_state_bytes(p->trace.get());
}

extern "C" void psd_get_state(const psd_t* p, void* buf) {
    const std::size_t trace_bytes = acc_trace_state_bytes(p->trace.get());
    kv::snapshot::Writer w(buf, psd_state_bytes(p));
    w.header(psd_magic, psd_version);
    if (std::uint8_t* nested = w.nested(trace_bytes)) acc_trace_get_state(p->trace.get(), nested);
}

extern "C" int32_t psd_set_state(psd_t* p, const void* buf) {
    acc_trace_t* trace = p->trace.get();
    return kv::snapshot::restore(buf, psd_state_bytes(p), psd_magic, psd_version, [trace](kv::snapshot::Restorer& r) {
        r.component(acc_trace_state_bytes(trace),
                    [trace](const void* nested, bool storing) { return acc_trace_restore_pass(trace, nested, storing); });
    });
}
