// The AGC record, its fast conversions and the per-sample step: shared by the core, the
// settling query and the Python binding (which steps single samples without a call).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "agc/kv_tlm_record.hpp"
#include "common/cpu_features.hpp"
#include "kvaro/agc.h"

struct agc_s {
    // Parameters.
    double ref_db;
    double loop_bw;
    double alpha;
    std::uint64_t decim;
    double clip_db;
    std::uint64_t gain_update_period;
    // Loop state.
    double gain_db;
    double p_avg;
    double g_last;
    std::uint64_t phase;
    float clip_lin;
    // Telemetry binding (the context is borrowed).
    kv_tlm* tlm;
    std::uint32_t probe_gain;
    std::uint32_t probe_level;
};

// Why agc_set_state refuses the snapshot (the rule and its field), or null.
const char* state_refusal(agc_t* agc, const void* buf) noexcept;

namespace kv::agc {

// The hot loops are compiled twice: for the baseline processor and for one with hardware fused
// multiply-add (x86-64-v3), chosen at run time. Every operation is exactly rounded either way, so
// both give the same bits; only the speed differs (the baseline build calls the library's fma,
// which costs a call and register spills on the loop's serial path).
#if defined(__x86_64__) && defined(__GNUC__)
#define KV_AGC_FAST_TARGET __attribute__((target("arch=x86-64-v3")))
#define KV_AGC_HAS_FAST_TARGET 1
inline bool fast_target_available() noexcept { return kv::cpu_has_avx2_fma(); }
#else
#define KV_AGC_FAST_TARGET
#define KV_AGC_HAS_FAST_TARGET 0
inline bool fast_target_available() noexcept { return false; }
#endif

inline constexpr double kDbToLinBound = 6159.073711285056;  // 1023 * 20 / log2(10)
inline constexpr double kTwoPow1023 = 0x1p1023;
inline constexpr double kPowLimit = 0x1p257;               // power clamp and pow_to_db's limit
inline constexpr double kLn10Over10 = 0.2302585092994046;

// 10^(x/20) by a degree-4 polynomial for e^f times an exact power of two. Above the range the
// result is 2^1023 (which rounds to +inf as a float32); below it, and for NaN, 0.
[[gnu::always_inline]] inline double db_to_lin(double x) noexcept {
    if (!(x >= -kDbToLinBound)) return 0.0;
    if (x > kDbToLinBound) return kTwoPow1023;
    const double y = x * 0.16609640474436813;  // log2(10) / 20
    const double k = std::floor(y);
    const double f = (y - k) * 0.6931471805599453;
    double q = std::fma(f, 0.041666666666666664, 0.16666666666666666);
    q = std::fma(q, f, 0.5);
    q = std::fma(q, f, 1.0);
    q = std::fma(q, f, 1.0);
    // k lies in [-1023, 1023]; an exponent field of 0 (k = -1023) reads as 0.
    const auto field = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + 1023);
    return q * std::bit_cast<double>(field << 52);
}

// 10 log10(p) from the float64 exponent and an atanh series of the mantissa.
[[gnu::always_inline]] inline double pow_to_db(double p) noexcept {
    if (p < 0.0) return -300.00004019312837;
    if (!(p <= kPowLimit)) return 773.6470888564317;  // above 2^257, or NaN
    const double v = p + 1e-30;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const double e = static_cast<double>(static_cast<std::int64_t>((bits >> 52) & 0x7ff) - 1023);
    const double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | (1023ULL << 52));
    const double t = (m - 1.0) / (m + 1.0);
    return (e + (1.0 + t * t * (1.0 / 3.0)) * (t * 2.885390081777927)) * 3.010299956639812;
}

// Clamp to [-cl, cl] ignoring NaN (a NaN component becomes -cl); written as compare-and-select so
// that it maps onto vector max/min instructions.
inline float clamp_component(float y, float cl) noexcept {
    const float lo = y > -cl ? y : -cl;
    return lo < cl ? lo : cl;
}

inline void publish(agc_s& a, std::uint32_t probe, double value) noexcept {
    if (a.tlm != nullptr && probe < KV_TLM_MAX_PROBES) kv::tlm::publish(*a.tlm, probe, value);
}

// One sample through the per-sample loop; the gain is recomputed every P-th sample. Inlined
// into each build of its callers, so that the faster build has no baseline copy of it.
[[gnu::always_inline]] inline kv_cf32_t step(agc_s& a, kv_cf32_t x) noexcept {
    const std::uint64_t period = a.gain_update_period != 0 ? a.gain_update_period : 1;
    if (a.phase == 0) a.g_last = db_to_lin(a.gain_db);
    const float g = static_cast<float>(a.g_last);
    const kv_cf32_t y{x.re * g, x.im * g};
    const double yr = y.re, yi = y.im;
    double w = yr * yr + yi * yi;
    if (!(w >= 0.0 && w <= kPowLimit)) w = kPowLimit;
    if (a.alpha >= 1.0)
        a.p_avg = w;
    else
        a.p_avg = a.p_avg + a.alpha * (w - a.p_avg);
    a.phase += 1;
    if (a.phase >= period) {
        const double level = pow_to_db(a.p_avg);
        a.gain_db = std::fma(4.0 * a.loop_bw, static_cast<double>(period) * (a.ref_db - level), a.gain_db);
        a.clip_lin = static_cast<float>(db_to_lin(a.clip_db));
        a.phase = 0;
        publish(a, a.probe_gain, a.gain_db);
        publish(a, a.probe_level, level);
    }
    return {clamp_component(y.re, a.clip_lin), clamp_component(y.im, a.clip_lin)};
}

// step() on the faster build when the processor has it (the same bits either way).
kv_cf32_t step_dispatched(agc_s& a, kv_cf32_t x) noexcept;

}  // namespace kv::agc
