// Trace accumulator: mean, exponential average, max hold and min hold of equal-length frames.
#include "kvaro/acc_trace.h"
#include "spectral/acc_trace_record.hpp"
#include "common/checked_size.hpp"
#include "common/simd_variants.hpp"
#include "common/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

namespace {

// Folds equal-length float32 frames into one float64 trace and hands it out again as float32. A
// count of zero marks the trace as empty, so the first frame after creation or a reset is copied
// in whatever the mode, and later frames go through the reduction that the mode selects. Reading
// narrows the trace into the caller's buffer without changing it. Saving and restoring carry the
// count and the trace values, while length, mode and alpha stay those given at creation.
constexpr std::uint32_t atrc_magic = kv::snapshot::magic("ATRC");
constexpr std::uint16_t atrc_version = 1;

// Header, count, then the trace: (len + 3) * 8 bytes, or nullopt if that does not fit.
std::optional<std::size_t> snapshot_bytes(std::size_t len) noexcept {
    // The three extra words are two for the header and one for the count: len 1024 gives 1027
    // words, or 8216 bytes.
    const auto words = kv::checked_add(len, 3);
    if (!words) return std::nullopt;
    return kv::checked_bytes<double>(*words);
}

// The per-frame reductions, element by element in float64 exactly as written, on the widest
// vectors.
[[gnu::always_inline]] inline void load_body(double* __restrict acc, const float* __restrict x, size_t len) noexcept {
    for (size_t i = 0; i < len; ++i) acc[i] = x[i];
}
[[gnu::always_inline]] inline void move_toward_body(double* __restrict acc, const float* __restrict x, double w,
                                                    size_t len) noexcept {
    for (size_t i = 0; i < len; ++i) acc[i] = acc[i] + (static_cast<double>(x[i]) - acc[i]) * w;
}
// Written as a compare, not fmax: a NaN frame value never enters, a NaN trace value stays.
[[gnu::always_inline]] inline void hold_max_body(double* __restrict acc, const float* __restrict x,
                                                 size_t len) noexcept {
    for (size_t i = 0; i < len; ++i) {
        const double v = x[i];
        acc[i] = acc[i] < v ? v : acc[i];
    }
}
[[gnu::always_inline]] inline void hold_min_body(double* __restrict acc, const float* __restrict x,
                                                 size_t len) noexcept {
    for (size_t i = 0; i < len; ++i) {
        const double v = x[i];
        // The mirror of the max hold: a compare with NaN on either side is false, so the trace
        // value is kept.
        acc[i] = acc[i] > v ? v : acc[i];
    }
}
[[gnu::always_inline]] inline void narrow_body(const double* __restrict acc, float* __restrict out,
                                               size_t m) noexcept {
    for (size_t i = 0; i < m; ++i) out[i] = static_cast<float>(acc[i]);
}
KV_SIMD_VARIANTS(void, load, (double* acc, const float* x, size_t len), (acc, x, len))
KV_SIMD_VARIANTS(void, move_toward, (double* acc, const float* x, double w, size_t len), (acc, x, w, len))
KV_SIMD_VARIANTS(void, hold_max, (double* acc, const float* x, size_t len), (acc, x, len))
KV_SIMD_VARIANTS(void, hold_min, (double* acc, const float* x, size_t len), (acc, x, len))
KV_SIMD_VARIANTS(void, narrow, (const double* acc, float* out, size_t m), (acc, out, m))

}  // namespace

// Returns null for a zero length, a mode above ACC_TRACE_MINHOLD, a size that does not fit or a
// failed allocation. alpha is stored as given and read only in ACC_TRACE_EXP mode.
extern "C" acc_trace_t* acc_trace_create(size_t len, uint32_t mode, double alpha) {
    if (len == 0 || mode > ACC_TRACE_MINHOLD) return nullptr;
    // The snapshot size bounds the trace size, so both are representable from here on.
    if (!snapshot_bytes(len)) return nullptr;
    auto* t = new (std::nothrow) acc_trace_t;
    if (!t) return nullptr;
    if (!t->acc.allocate(len, true)) {
        delete t;
        return nullptr;
    }
    t->len = len;
    t->mode = mode;
    t->alpha = alpha;
    return t;
}

extern "C" void acc_trace_destroy(acc_trace_t* t) { delete t; }

extern "C" void acc_trace_reset(acc_trace_t* t) {
    std::fill_n(t->acc.data(), t->len, 0.0);
    t->count = 0;
}

extern "C" void acc_trace_accumulate(acc_trace_t* t, const float* x, size_t nx) {
    // A frame that is too short is dropped whole and does not count; of a longer one only the
    // first len values are used.
    if (nx < t->len) return;
    double* acc = t->acc.data();
    const size_t len = t->len;
    // The first frame replaces the trace, so the hold modes need no starting extreme. A NaN in it
    // therefore enters, and in the hold modes it stays until a reset.
    if (t->count == 0) {
        load(acc, x, len);
        t->count = 1;
        return;
    }
    // Raised before the switch, since the mean's weight must include this frame.
    t->count += 1;
    switch (t->mode) {
        // The weight 1/count keeps a running mean without storing a sum: after 4 and 8 the value
        // is 4 + 4/2 = 6, and a third frame of 9 gives 6 + 3/3 = 7.
        case ACC_TRACE_MEAN: move_toward(acc, x, 1.0 / static_cast<double>(t->count), len); break;
        case ACC_TRACE_EXP:
            // Copied, not moved with weight 1, because the subtraction can round: from 1e30 toward
            // 1 the step would give 0, not 1.
            if (t->alpha >= 1.0)
                load(acc, x, len);
            else
                move_toward(acc, x, t->alpha, len);
            break;
        case ACC_TRACE_MAXHOLD: hold_max(acc, x, len); break;
        // Only min hold is meant to land here, as creation refuses higher modes.
        default: hold_min(acc, x, len); break;
    }
}

extern "C" size_t acc_trace_value_max_out(const acc_trace_t* t) { return t->len; }

// Returns the number of values written: 0 while no frame has arrived, otherwise the smaller of len
// and out_cap.
extern "C" size_t acc_trace_value(const acc_trace_t* t, size_t /*count*/, float* out, size_t out_cap) {
    if (t->count == 0) return 0;
    const size_t m = std::min(t->len, out_cap);
    narrow(t->acc.data(), out, m);
    return m;
}

// Creation refused each length for which snapshot_bytes is empty, so the optional holds a value
// here.
extern "C" size_t acc_trace_state_bytes(const acc_trace_t* t) { return *snapshot_bytes(t->len); }

// The order of count and trace must match acc_trace_restore_pass, and their size must match
// snapshot_bytes.
extern "C" void acc_trace_get_state(const acc_trace_t* t, void* buf) {
    kv::snapshot::Writer w(buf, acc_trace_state_bytes(t));
    w.header(atrc_magic, atrc_version);
    w.put<std::uint64_t>(t->count);
    w.put_array(std::span<const double>(t->acc.data(), t->len));
}

namespace {

double value_at(const std::uint8_t* bytes, std::size_t i) noexcept {
    double v;
    std::memcpy(&v, bytes + i * sizeof(double), sizeof v);
    return v;
}

// What folding float32 frames leaves in the trace: zeros until the first frame; that frame's
// values (widened) while it is the only one, and for good in the hold modes and when the
// exponential average replaces (alpha >= 1) or freezes (alpha 0) the trace; where the trace
// moves toward each frame by a weight in (0, 1] (the mean, the exponential average with
// 0 < alpha < 1), values within the float32 range of the frames, or a NaN or infinity they
// brought in. A negative alpha extrapolates and bounds nothing.
const char* trace_refusal(const acc_trace_t* t, std::uint64_t count, const std::uint8_t* bytes) noexcept {
    const std::size_t len = t->len;
    if (count == 0) {
        for (std::size_t i = 0; i < len * sizeof(double); ++i)
            if (bytes[i] != 0) return "trace holds values at count 0";
        return nullptr;
    }
    const bool exp = t->mode == ACC_TRACE_EXP;
    const bool frame_values = count == 1 || t->mode == ACC_TRACE_MAXHOLD || t->mode == ACC_TRACE_MINHOLD ||
                              (exp && (t->alpha >= 1.0 || t->alpha == 0.0));
    const bool bounded = t->mode == ACC_TRACE_MEAN || (exp && t->alpha > 0.0 && t->alpha < 1.0);
    for (std::size_t i = 0; i < len; ++i) {
        const double v = value_at(bytes, i);
        if (frame_values && !std::isnan(v) && static_cast<double>(static_cast<float>(v)) != v)
            return "trace value is not a float32 frame value";
        if (bounded && std::isfinite(v) && !std::isfinite(static_cast<float>(v)))
            return "trace value lies beyond the float32 range of its frames";
    }
    return nullptr;
}

}  // namespace

kv::snapshot::Verdict acc_trace_restore_pass(acc_trace_t* t, const void* buf, bool storing) noexcept {
    return kv::snapshot::restore_pass(buf, acc_trace_state_bytes(t), atrc_magic, atrc_version, storing,
                                      [t](kv::snapshot::Restorer& r) {
                                          const std::uint64_t count = r.value<std::uint64_t>();
                                          const std::uint8_t* bytes = r.bytes(t->len * sizeof(double));
                                          r.require(bytes != nullptr);
                                          if (bytes == nullptr) return;
                                          const char* why = trace_refusal(t, count, bytes);
                                          r.require(why == nullptr, why);
                                          if (!r.storing()) return;
                                          t->count = count;
                                          std::memcpy(t->acc.data(), bytes, t->len * sizeof(double));
                                      });
}

extern "C" int32_t acc_trace_set_state(acc_trace_t* t, const void* buf) {
    return kv::snapshot::check_then_store([&](bool storing) { return acc_trace_restore_pass(t, buf, storing); });
}

const char* state_refusal(acc_trace_t* t, const void* buf) noexcept {
    return kv::snapshot::refusal([&](bool storing) { return acc_trace_restore_pass(t, buf, storing); });
}
