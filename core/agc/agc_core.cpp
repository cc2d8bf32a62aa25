// Log-domain feedback AGC: creation, reset, the block path, the telemetry binding, the applied
// gain query and the "AGC " snapshot. The per-sample step lives in agc_record.hpp.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>

#include "agc/agc_record.hpp"
#include "common/checked_size.hpp"
#include "common/snapshot.hpp"

namespace {

using kv::agc::clamp_component;
using kv::agc::db_to_lin;
using kv::agc::pow_to_db;

constexpr std::uint32_t kAgcMagic = kv::snapshot::magic("AGC ");
constexpr std::uint16_t kAgcVersion = 3;

double seeded_power(double ref_db) noexcept { return std::exp(ref_db * kv::agc::kLn10Over10); }

// Detector and loop coefficients of one chunk of L samples: the per-sample coefficients
// compounded over L samples, so a chunk update moves as far as L sample updates would.
struct ChunkCoefficients {
    double detector;
    double loop;
};

ChunkCoefficients chunk_coefficients(const agc_s& a, std::uint64_t length) noexcept {
    const double loop4 = 4.0 * a.loop_bw;
    if (length == 1) return {a.alpha, loop4};
    const double l = static_cast<double>(length);
    double detector;
    if (a.alpha <= 0.0)
        detector = 0.0;
    else if (a.alpha >= 1.0)
        detector = 1.0;
    else
        detector = -std::expm1(l * std::log1p(-a.alpha));
    double loop;
    if (loop4 <= 0.0)
        loop = 0.0;
    else if (a.loop_bw >= 0.25)
        loop = 1.0;
    else
        loop = -std::expm1(l * std::log1p(-loop4));
    return {detector, loop};
}

constexpr std::size_t kSubBlock = 64;

struct BlockSetup {
    std::uint64_t decim;
    ChunkCoefficients full;  // for chunks of decim samples
    float clip;
};

// The block path over n samples. Per chunk: ramp the gain from w to the chunk's target, write
// the clipped output, sum the float32 power of the unclipped output in sample order (a separate
// pass over the chunk's terms so the per-sample work vectorises), then one loop update.
[[gnu::always_inline]] inline void run_block(agc_s& a, const kv_cf32_t* in, kv_cf32_t* out, std::uint64_t n,
                                             const BlockSetup& setup) noexcept {
    double w = a.g_last;
    double gain_db = a.gain_db;
    double p_avg = a.p_avg;
    const double ref_db = a.ref_db;
    float terms[kSubBlock];
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t length = n - done < setup.decim ? n - done : setup.decim;
        const ChunkCoefficients c = length == setup.decim ? setup.full : chunk_coefficients(a, length);
        const double inv_length = 1.0 / static_cast<double>(length);
        const double target = db_to_lin(gain_db);
        const double slope = (target - w) * inv_length;
        float sum = 0.0f;
        for (std::uint64_t base = 0; base < length; base += kSubBlock) {
            const std::size_t m = length - base < kSubBlock ? static_cast<std::size_t>(length - base) : kSubBlock;
            const kv_cf32_t* src = in + done + base;
            kv_cf32_t* dst = out + done + base;
            // Sample index i + 1 as a double, exactly: base + j + 1 < 2^53 always holds in
            // practice, and the int form lets the conversion vectorise.
            const double offset = static_cast<double>(base);
            for (int j = 0; j < static_cast<int>(m); ++j) {
                const float g = static_cast<float>(std::fma(slope, offset + static_cast<double>(j + 1), w));
                const float yr = src[j].re * g;
                const float yi = src[j].im * g;
                terms[j] = yr * yr + yi * yi;
                dst[j].re = clamp_component(yr, setup.clip);
                dst[j].im = clamp_component(yi, setup.clip);
            }
            // The chunk's first term starts the sum (0 + t is t, as no term is -0): one add
            // fewer on the loop's serial path.
            std::size_t j = 0;
            if (base == 0) sum = terms[j++];
            for (; j < m; ++j) sum += terms[j];
        }
        double power = static_cast<double>(sum) * inv_length;
        if (!(power >= 0.0 && power <= kv::agc::kPowLimit)) power = power < 0.0 ? 0.0 : kv::agc::kPowLimit;
        if (c.detector >= 1.0)
            p_avg = power;
        else
            p_avg = p_avg + c.detector * (power - p_avg);
        const double level = pow_to_db(p_avg);
        gain_db = std::fma(c.loop, ref_db - level, gain_db);
        kv::agc::publish(a, a.probe_gain, gain_db);
        kv::agc::publish(a, a.probe_level, level);
        w = target;
        done += length;
    }
    a.gain_db = gain_db;
    a.p_avg = p_avg;
    a.g_last = w;
}

// The three buffer arrangements: separate buffers (no aliasing, so the per-sample loop vectorises
// without checks), in place (each sample read before it is written, at the same index), and
// partly overlapping buffers (plain sample order).
#define KV_AGC_BLOCK_VARIANTS(suffix, attributes)                                                         \
    attributes void run_separate##suffix(agc_s& a, const kv_cf32_t* __restrict in,                       \
                                         kv_cf32_t* __restrict out, std::uint64_t n,                     \
                                         const BlockSetup& setup) noexcept {                             \
        run_block(a, in, out, n, setup);                                                                  \
    }                                                                                                     \
    attributes void run_in_place##suffix(agc_s& a, kv_cf32_t* io, std::uint64_t n,                       \
                                         const BlockSetup& setup) noexcept {                             \
        run_block(a, io, io, n, setup);                                                                   \
    }

KV_AGC_BLOCK_VARIANTS(_baseline, )
#if KV_AGC_HAS_FAST_TARGET
KV_AGC_BLOCK_VARIANTS(_fast, KV_AGC_FAST_TARGET)
#endif

// The per-sample step on the faster build when the processor has it.
KV_AGC_FAST_TARGET kv_cf32_t step_fast(agc_s& a, kv_cf32_t x) noexcept { return kv::agc::step(a, x); }
kv_cf32_t step_baseline(agc_s& a, kv_cf32_t x) noexcept { return kv::agc::step(a, x); }

void run_overlapping(agc_s& a, const kv_cf32_t* in, kv_cf32_t* out, std::uint64_t n,
                     const BlockSetup& setup) noexcept {
    run_block(a, in, out, n, setup);
}

// The parameters and the integrator take any value the setters give them (nothing is
// validated, so a NaN ref_db once leaves a NaN gain_db for good), but the gains the loop applies
// come out of db_to_lin, whatever its argument: g_last (1 after a reset) lies in [+0, 2^1023]
// and clip_lin in [+0, +inf], never NaN.
auto state_payload(agc_t* agc) noexcept {
    return [agc](kv::snapshot::Restorer& in) {
        agc_s s{};
        s.ref_db = in.value<double>();
        s.loop_bw = in.value<double>();
        s.alpha = in.value<double>();
        s.decim = in.value<std::uint64_t>();
        s.clip_db = in.value<double>();
        s.gain_update_period = in.value<std::uint64_t>();
        s.gain_db = in.value<double>();
        s.p_avg = in.value<double>();
        s.g_last = in.value<double>();
        s.phase = in.value<std::uint64_t>();
        s.clip_lin = in.value<float>();
        in.require(!std::signbit(s.g_last) && s.g_last <= kv::agc::kTwoPow1023,
                   "g_last is not a gain the loop applies (in [0, 2**1023])");
        in.require(!std::signbit(s.clip_lin) && !std::isnan(s.clip_lin), "clip_lin is negative or NaN");
        if (!in.storing()) return;
        // The receiver keeps its own telemetry binding: a binding is not state.
        s.tlm = agc->tlm;
        s.probe_gain = agc->probe_gain;
        s.probe_level = agc->probe_level;
        *agc = s;
    };
}

}  // namespace

kv_cf32_t kv::agc::step_dispatched(agc_s& a, kv_cf32_t x) noexcept {
#if KV_AGC_HAS_FAST_TARGET
    if (fast_target_available()) return step_fast(a, x);
#endif
    return step_baseline(a, x);
}

extern "C" {

agc_t* agc_create(double ref_db, double loop_bw, double alpha) {
    auto* a = new (std::nothrow) agc_s{};
    if (a == nullptr) return nullptr;
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    a->decim = 8;
    a->clip_db = 120.0;
    a->gain_update_period = 1;
    a->gain_db = 0.0;
    a->p_avg = seeded_power(ref_db);
    a->g_last = 1.0;
    a->phase = 0;
    a->clip_lin = static_cast<float>(db_to_lin(a->clip_db));
    return a;
}

void agc_destroy(agc_t* agc) { delete agc; }

void agc_reset(agc_t* agc) {
    if (agc == nullptr) return;
    agc->gain_db = 0.0;
    agc->phase = 0;
    agc->g_last = 1.0;
    agc->clip_lin = static_cast<float>(db_to_lin(agc->clip_db));
    agc->p_avg = seeded_power(agc->ref_db);
}

void agc_steps(agc_t* agc, const kv_cf32_t* in, kv_cf32_t* out, uint64_t n) {
    if (agc == nullptr || n == 0 || in == nullptr || out == nullptr) return;
    agc_s& a = *agc;
    BlockSetup setup{};
    setup.decim = a.decim != 0 ? a.decim : 1;
    setup.full = chunk_coefficients(a, setup.decim);
    setup.clip = static_cast<float>(db_to_lin(a.clip_db));
    const auto in_begin = reinterpret_cast<std::uintptr_t>(in);
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out);
    const auto span = kv::checked_bytes<kv_cf32_t>(static_cast<std::size_t>(n));
    const bool separate = span && ((in_begin <= out_begin && out_begin - in_begin >= *span) ||
                                   (out_begin < in_begin && in_begin - out_begin >= *span));
#if KV_AGC_HAS_FAST_TARGET
    if (kv::agc::fast_target_available()) {
        if (in_begin == out_begin) return run_in_place_fast(a, out, n, setup);
        if (separate) return run_separate_fast(a, in, out, n, setup);
    }
#endif
    if (in_begin == out_begin) return run_in_place_baseline(a, out, n, setup);
    if (separate) return run_separate_baseline(a, in, out, n, setup);
    run_overlapping(a, in, out, n, setup);
}

int32_t agc_set_telemetry(agc_t* agc, kv_tlm* ctx, const char* prefix, uint32_t decim) {
    if (agc == nullptr) return KV_EREFUSED;
    if (ctx == nullptr) {
        agc->tlm = nullptr;
        return KV_OK;
    }
    if (prefix == nullptr) prefix = "agc";
    char name[KV_TLM_NAME_MAX];
    std::snprintf(name, sizeof name, "%s.gain_db", prefix);
    const int32_t gain = kv_tlm_probe(ctx, name, decim);
    std::snprintf(name, sizeof name, "%s.level_db", prefix);
    const int32_t level = kv_tlm_probe(ctx, name, decim);
    if (gain < 0 || level < 0) return KV_EREFUSED;
    agc->probe_gain = static_cast<std::uint32_t>(gain);
    agc->probe_level = static_cast<std::uint32_t>(level);
    agc->tlm = ctx;
    return KV_OK;
}

double agc_get_applied_gain_db(const agc_t* agc) {
    const double g = agc != nullptr ? agc->g_last : 0.0;
    if (g >= 2.2250738585072014e-308 && g <= 1.7976931348623157e308) return 20.0 * std::log10(g);
    if (g > 1.7976931348623157e308) return 6165.094311198335;
    return -6153.053111371775;
}

size_t agc_state_bytes(const agc_t*) { return AGC_STATE_BYTES; }

void agc_get_state(const agc_t* agc, void* buf) {
    if (agc == nullptr || buf == nullptr) return;
    kv::snapshot::Writer out(buf, AGC_STATE_BYTES);
    out.header(kAgcMagic, kAgcVersion);
    out.put(agc->ref_db);
    out.put(agc->loop_bw);
    out.put(agc->alpha);
    out.put(agc->decim);
    out.put(agc->clip_db);
    out.put(agc->gain_update_period);
    out.put(agc->gain_db);
    out.put(agc->p_avg);
    out.put(agc->g_last);
    out.put(agc->phase);
    out.put(agc->clip_lin);
    out.put<std::uint32_t>(0);
    // The place of the telemetry binding: a binding is never part of a snapshot.
    out.put<std::uint64_t>(0);
    out.put<std::uint64_t>(0);
}

int32_t agc_set_state(agc_t* agc, const void* buf) {
    if (agc == nullptr) return KV_EREFUSED;
    return kv::snapshot::restore(buf, AGC_STATE_BYTES, kAgcMagic, kAgcVersion, state_payload(agc));
}

}  // extern "C"

const char* state_refusal(agc_t* agc, const void* buf) noexcept {
    return kv::snapshot::restore_refusal(buf, AGC_STATE_BYTES, kAgcMagic, kAgcVersion, state_payload(agc));
}
