// The 1-D correlator record. Opaque to native callers; the detector and the Python binding
// (same library) read its sizes and counters directly.
#pragma once

#include <cstdint>

#include "kvaro/corr.h"
#include "common/snapshot.hpp"
#include "kvaro/fft.h"
#include "spectral/corr_common.hpp"

struct corr_state_t {
    fft_state_t* forward = nullptr;   // length n, sign -1
    fft_state_t* inverse = nullptr;   // length n_out, sign +1
    kv::Buffer<kv::corr::cf32> ref;          // the reference as given, for rebuilding elsewhere
    kv::Buffer<kv::corr::cf32> ref_spec;     // conj(FFT(ref))
    kv::Buffer<kv::corr::cf32> frame_spec;   // FFT of the current frame
    kv::Buffer<kv::corr::cf32> accumulator;  // coherent sum of frame_spec * ref_spec
    kv::Buffer<kv::corr::cf32> padded;       // n_out bins, only when n_out != n
    kv::Buffer<kv::corr::cf32> out_scratch;  // n_out lags, made by the first short dump
    std::size_t n = 0;
    std::size_t n_out = 0;
    std::uint64_t dwell = 0;
    std::uint64_t count = 0;
    // True while the accumulator reads as all zeros without having been cleared: after a dump
    // or a reset the next frame writes its products instead of adding them to zeros (the same
    // values), which saves clearing and re-reading the whole accumulator every dump.
    bool accumulator_zero = true;

    ~corr_state_t() {
        fft_destroy(forward);
        fft_destroy(inverse);
    }
};

namespace kv::corr {

// The scale of every dump: the native 1/n, also on an interpolated grid, so that common lags
// agree. Computed in single precision from n.
inline float output_scale(const corr_state_t* c) noexcept { return 1.0f / static_cast<float>(c->n); }

// corr_execute, optionally leaving the dump unscaled: the detector folds the scaling into its
// own pass over the dump (scaling each value there gives the same bits).
std::size_t execute_frame(corr_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                          bool scale_output) noexcept;

}  // namespace kv::corr

// One pass of corr_set_state (checking, or storing): an owner nests it in its own.
kv::snapshot::Verdict corr_restore_pass(corr_state_t* c, const void* buf, bool storing) noexcept;
// Why corr_set_state refuses the snapshot (the rule and its field), or null.
const char* state_refusal(corr_state_t* c, const void* buf) noexcept;
