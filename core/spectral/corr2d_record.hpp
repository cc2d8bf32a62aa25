// The 2-D correlator record. Opaque to native callers; the 2-D detector and the Python binding
// (same library) read its sizes and counters directly. Members a path does not use stay empty.
#pragma once

#include <cstdint>

#include "kvaro/corr2d.h"
#include "common/snapshot.hpp"
#include "common/thread_pool.hpp"
#include "kvaro/fft.h"
#include "spectral/pocketfft_internal.hpp"
#include "spectral/corr_common.hpp"

struct corr2d_state_t {
    using Buf = kv::Buffer<kv::corr::cf32>;
    fft2d_state_t* forward2d = nullptr;  // full 2-D: ny x nx, sign -1
    fft2d_state_t* inverse2d = nullptr;  // full 2-D: ny_out x nx_out, sign +1
    fft_state_t* row_forward = nullptr;  // row path: nx, sign -1
    fft_state_t* row_inverse = nullptr;  // row path: nx_out, sign +1
    Buf ref;            // the reference as given (n), for rebuilding elsewhere
    Buf ref_spec;       // full 2-D: conj(FFT2(ref))
    Buf row_ref_spec;   // row path: conj(FFT(ref row 0))
    Buf conj_ref_row;   // single lag: conj(ref row 0) in the time domain
    Buf frame_spec;     // spectrum of the current frame (per row on the row path)
    Buf accumulator;    // n bins; single lag uses the first ny
    Buf padded;         // decoupled grid: ny_out x nx_out (full) or ny x nx_out (row path)
    Buf row_padded;     // full 2-D decoupled: ny x nx_out intermediate
    Buf column_in;      // full 2-D decoupled: ny
    Buf column_out;     // full 2-D decoupled: ny_out
    Buf out_scratch;    // n_out, made by the first dump with a short capacity
    // Row path: the rows split across the team, each part staging through its own share.
    kv::Handle<kv::ThreadPool, kv::ThreadPool::destroy> pool;  // null for one thread
    kv::fft::Stages forward_stages, inverse_stages;
    std::int32_t path = 0;  // 1 row path, 0 full 2-D
    std::size_t ny = 0, nx = 0, n = 0;
    std::size_t ny_out = 0, nx_out = 0, n_out = 0;
    std::uint64_t dwell = 0;
    std::uint64_t count = 0;
    std::int32_t col_out = -1;
    int nthreads = 1;  // as given
    // True while the accumulator reads as all zeros without having been cleared (see corr_dwell.hpp).
    bool accumulator_zero = true;

    ~corr2d_state_t() {
        fft2d_destroy(forward2d);
        fft2d_destroy(inverse2d);
        fft_destroy(row_forward);
        fft_destroy(row_inverse);
    }
};

// One pass of corr2d_set_state (checking, or storing): an owner nests it in its own.
kv::snapshot::Verdict corr2d_restore_pass(corr2d_state_t* c, const void* buf, bool storing) noexcept;
// Why corr2d_set_state refuses the snapshot (the rule and its field), or null.
const char* state_refusal(corr2d_state_t* c, const void* buf) noexcept;

namespace kv::corr {

// The scale of every dump: 1/(ny nx) on the full path, 1/nx per row on the row path; a single
// lag is the plain sum.
inline float output_scale(const corr2d_state_t* c) noexcept {
    if (c->path == 0) return 1.0f / static_cast<float>(c->n);
    return c->col_out >= 0 ? 1.0f : 1.0f / static_cast<float>(c->nx);
}

// corr2d_execute, optionally leaving the dump unscaled for the detector's own pass.
std::size_t execute_frame(corr2d_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                          bool scale_output) noexcept;

}  // namespace kv::corr
