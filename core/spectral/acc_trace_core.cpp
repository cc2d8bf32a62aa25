// Trace accumulator: mean, exponential average, max hold and min hold of equal-length frames.
#include "kvaro/acc_trace.h"
#include "spectral/acc_trace_record.hpp"
#include "common/checked_size.hpp"
#include "common/snapshot.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

namespace {

constexpr std::uint32_t atrc_magic = kv::snapshot::magic("ATRC");
constexpr std::uint16_t atrc_version = 1;

// Header, count, then the trace: (len + 3) * 8 bytes, or nullopt if that does not fit.
std::optional<std::size_t> snapshot_bytes(std::size_t len) noexcept {
    const auto words = kv::checked_add(len, 3);
    if (!words) return std::nullopt;
    return kv::checked_bytes<double>(*words);
}

}  // namespace

extern "C" acc_trace_t* acc_trace_create(size_t len, uint32_t mode, double alpha) {
    if (len == 0 || mode > ACC_TRACE_MINHOLD) return nullptr;
    // The snapshot size bounds the trace size, so both are representable from here on.
    if (!snapshot_bytes(len)) return nullptr;
    auto* t = new (std::nothrow) acc_trace_t;
    if (!t) return nullptr;
    t->acc.reset(static_cast<double*>(std::calloc(len, sizeof(double))));
    if (!t->acc) {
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
    std::fill_n(t->acc.get(), t->len, 0.0);
    t->count = 0;
}

extern "C" void acc_trace_accumulate(acc_trace_t* t, const float* x, size_t nx) {
    if (nx < t->len) return;
    double* acc = t->acc.get();
    const size_t len = t->len;
    if (t->count == 0) {
        for (size_t i = 0; i < len; ++i) acc[i] = x[i];
        t->count = 1;
        return;
    }
    t->count += 1;
    switch (t->mode) {
        case ACC_TRACE_MEAN: {
            const double w = 1.0 / static_cast<double>(t->count);
            for (size_t i = 0; i < len; ++i) acc[i] = acc[i] + (static_cast<double>(x[i]) - acc[i]) * w;
            break;
        }
        case ACC_TRACE_EXP: {
            const double a = t->alpha;
            if (a >= 1.0) {
                for (size_t i = 0; i < len; ++i) acc[i] = x[i];
            } else {
                for (size_t i = 0; i < len; ++i) acc[i] = acc[i] + (static_cast<double>(x[i]) - acc[i]) * a;
            }
            break;
        }
        case ACC_TRACE_MAXHOLD:
            // Written as a compare, not fmax: a NaN frame value never enters, a NaN trace value stays.
            for (size_t i = 0; i < len; ++i) {
                const double v = x[i];
                acc[i] = acc[i] < v ? v : acc[i];
            }
            break;
        default:
            for (size_t i = 0; i < len; ++i) {
                const double v = x[i];
                acc[i] = acc[i] > v ? v : acc[i];
            }
            break;
    }
}

extern "C" size_t acc_trace_value_max_out(const acc_trace_t* t) { return t->len; }

extern "C" size_t acc_trace_value(const acc_trace_t* t, size_t /*count*/, float* out, size_t out_cap) {
    if (t->count == 0) return 0;
    const size_t m = std::min(t->len, out_cap);
    const double* acc = t->acc.get();
    for (size_t i = 0; i < m; ++i) out[i] = static_cast<float>(acc[i]);
    return m;
}

extern "C" size_t acc_trace_state_bytes(const acc_trace_t* t) { return *snapshot_bytes(t->len); }

extern "C" void acc_trace_get_state(const acc_trace_t* t, void* buf) {
    kv::snapshot::Writer w(buf, acc_trace_state_bytes(t));
    w.header(atrc_magic, atrc_version);
    w.put<std::uint64_t>(t->count);
    w.put_array(std::span<const double>(t->acc.get(), t->len));
}

bool acc_trace_restore_pass(acc_trace_t* t, const void* buf, bool storing) noexcept {
    return kv::snapshot::restore_pass(buf, acc_trace_state_bytes(t), atrc_magic, atrc_version, storing,
                                      [t](kv::snapshot::Restorer& r) {
                                          r.field(t->count);
                                          r.array(std::span<double>(t->acc.get(), t->len));
                                      });
}

extern "C" int32_t acc_trace_set_state(acc_trace_t* t, const void* buf) {
    return kv::snapshot::check_then_store([&](bool storing) { return acc_trace_restore_pass(t, buf, storing); });
}
