// The integrate-and-dump steps both correlators share, over any record with the members
// accumulator, frame_spec, out_scratch (cf32 buffers), n, n_out, dwell, count and
// accumulator_zero, and their common snapshot: the 16-byte header, the frame count, then the
// n accumulator bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/snapshot.hpp"
#include "kvaro/kv_common.h"
#include "spectral/corr_common.hpp"

namespace kv::corr {

// Snapshot bytes of a correlator before its n accumulator bins.
inline constexpr std::size_t kCorrStateFixedBytes = snapshot::header_bytes + sizeof(std::uint64_t);

// Where the spectrum of the frame's bins [offset, offset + len) goes: the first frame of a
// dwell is transformed straight into the accumulator and multiplied there (one buffer fewer
// in the cache, and no clearing of the accumulator after a dump).
template <class C>
cf32* spectrum_slot(C& c, std::size_t offset) noexcept {
    return (c.accumulator_zero ? c.accumulator.data() : c.frame_spec.data()) + offset;
}

// Folds the spectrum in spectrum_slot(c, offset) into the accumulator, times ref_spec.
// acc = p + 0 on the first frame is bit for bit what acc += p adds into zeros.
template <class C>
void fold_spectrum(C& c, const cf32* ref_spec, std::size_t offset, std::size_t len) noexcept {
    cf32* acc = c.accumulator.data() + offset;
    if (c.accumulator_zero)
        complex_mul_first_in_place(acc, ref_spec, len);
    else
        complex_mac(acc, c.frame_spec.data() + offset, ref_spec, len);
}

// Counts the frame just folded in; true when it completes the dwell.
template <class C>
bool frame_completes_dwell(C& c) noexcept {
    c.accumulator_zero = false;
    return ++c.count == c.dwell;
}

// Starts a new dwell; the accumulator reads as zeros from now on.
template <class C>
void restart_dwell(C& c) noexcept {
    c.accumulator_zero = true;
    c.count = 0;
}

// Where a dump goes: out itself when it holds the whole result, else the lazily made scratch.
template <class C>
cf32* dump_target(C& c, cf32* out, std::size_t out_cap) noexcept {
    if (out_cap >= c.n_out) return out;
    if (!c.out_scratch && !c.out_scratch.allocate(c.n_out, true)) std::abort();
    return c.out_scratch.data();
}

// Ends a dump written to `target`: scales the lags handed out (scale 0: none), copies them to
// out when target is the scratch, and starts the next dwell. Returns the lags written.
template <class C>
std::size_t finish_dump(C& c, cf32* target, cf32* out, std::size_t out_cap, float scale_by) noexcept {
    const std::size_t written = target == out ? c.n_out : out_cap;
    if (scale_by != 0.0f) scale(target, written, scale_by);
    if (target != out && written) std::memcpy(out, target, written * sizeof(cf32));
    restart_dwell(c);
    return written;
}

template <class C>
std::size_t dwell_state_bytes(const C& c) noexcept {
    return kCorrStateFixedBytes + sizeof(cf32) * c.n;  // representable: checked at creation
}

template <class C>
void put_dwell_state(const C& c, void* buf, std::uint32_t magic, std::uint16_t version) noexcept {
    snapshot::Writer w(buf, dwell_state_bytes(c));
    w.header(magic, version);
    w.put<std::uint64_t>(c.count);
    if (c.accumulator_zero) {
        if (std::uint8_t* p = w.nested(c.n * sizeof(cf32))) std::memset(p, 0, c.n * sizeof(cf32));
    } else {
        w.put_array(c.accumulator.span());
    }
}

inline bool all_zero_bytes(const std::uint8_t* p, std::size_t k) noexcept {
    for (std::size_t i = 0; i < k; ++i)
        if (p[i] != 0) return false;
    return true;
}

// One pass of a correlator's restore (checking, or storing): its own set_state runs both, and
// a detector nests it in its own passes. A run keeps count below dwell, starts every dwell
// from an accumulator of zeros (so count 0 holds nothing else), and never writes the bins from
// `used_bins` on (a single-lag correlator sums into its first ny only).
template <class C>
snapshot::Verdict dwell_restore_pass(C& c, const void* buf, std::uint32_t magic, std::uint16_t version, bool storing,
                                     std::size_t used_bins) noexcept {
    auto payload = [&c, used_bins](snapshot::Restorer& r) {
        const std::uint64_t count = r.value<std::uint64_t>();
        const std::uint8_t* bins = r.bytes(c.n * sizeof(cf32));
        r.require(bins != nullptr);
        r.require(count < c.dwell, "count is not below dwell");
        if (bins == nullptr) return;
        const std::size_t quiet = count == 0 ? 0 : used_bins;
        r.require(all_zero_bytes(bins + quiet * sizeof(cf32), (c.n - quiet) * sizeof(cf32)),
                  count == 0 ? "accumulator holds values at count 0"
                             : "accumulator bins outside the lag column hold values");
        if (!r.storing()) return;
        c.count = count;
        std::memcpy(c.accumulator.data(), bins, c.n * sizeof(cf32));
        c.accumulator_zero = count == 0;
    };
    return snapshot::restore_pass(buf, dwell_state_bytes(c), magic, version, storing, payload);
}

}  // namespace kv::corr
