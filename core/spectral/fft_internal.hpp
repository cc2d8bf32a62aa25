// FFT engine records, shared by the engines and their Python binding. Both shapes hold the
// same parts; only the grid and the plan functions differ.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buffer.hpp"
#include "common/thread_pool.hpp"
#include "kvaro/fft.h"
#include "spectral/fft2d_split.hpp"
#include "spectral/fft_batch.hpp"
#include "spectral/pocketfft_internal.hpp"

namespace kv::fft {

using PlanHandle = Handle<pocketfft_plan_t, pocketfft_destroy_plan>;

struct Engine {
    PlanHandle plan64;  // cf64 operations (1-D only)
    PlanHandle plan32;  // cf32, ci16 and ci8 operations (1-D only)
    std::int32_t sign = 0;
    Buffer<kv_cf64_t> scratch;  // one grid of the widest sample, made on the first truncated output
};

}  // namespace kv::fft

// The 1-D engine's team (null for one thread) serves only calls over many rows.
struct fft_state_t : kv::fft::Engine {
    std::size_t n = 0;
    int nthreads = 1;  // as given
    kv::Handle<kv::ThreadPool, kv::ThreadPool::destroy> pool;
    kv::Handle<kv::fft::Batch, kv::fft::batch_destroy> batch;  // uses the pool and the plans; goes first
};

// Many rows through one 1-D engine (see fft_batch.hpp); the same bits per row as
// fft_execute_cf32 / fft_execute_cf64 of that row. Returns rows * n.
std::size_t fft_execute_many_cf32(fft_state_t* s, const kv_cf32_t* in, std::ptrdiff_t in_stride, kv_cf32_t* out,
                                  std::ptrdiff_t out_stride, std::size_t rows, float scale) noexcept;
std::size_t fft_execute_many_cf64(fft_state_t* s, const kv_cf64_t* in, std::ptrdiff_t in_stride, kv_cf64_t* out,
                                  std::ptrdiff_t out_stride, std::size_t rows, double scale) noexcept;

// The 2-D engine runs row and column passes (fft2d_split) rather than the two 2-D plans.
struct fft2d_state_t : kv::fft::Engine {
    std::size_t ny = 0;
    std::size_t nx = 0;
    int nthreads = 1;  // as given
    kv::Handle<kv::ThreadPool, kv::ThreadPool::destroy> pool;           // null for one thread
    kv::Handle<kv::fft::Split2d, kv::fft::split2d_destroy> split;       // uses the pool; goes first
};
