// FFT engine records, shared by the engines and their Python binding. Both shapes hold the
// same parts; only the grid and the plan functions differ.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buffer.hpp"
#include "kvaro/fft.h"
#include "spectral/fft2d_split.hpp"
#include "spectral/pocketfft_internal.hpp"

<<<<<<< HEAD
struct fft_state_t {
    pocketfft_plan_t* plan64;  // cf64 operations
    pocketfft_plan_t* plan32;  // cf32, ci16 and ci8 operations
    std::size_t n;
    std::int32_t sign;
    void* scratch;  // n * 16 bytes, made on the first truncated output
};

struct fft2d_state_t {
    kv::fft::Split2d* split;  // row and column plans of both precisions
    kv::ThreadPool* pool;     // null for one thread
    std::size_t ny;
    std::size_t nx;
    std::int32_t sign;
    void* scratch;  // ny * nx * 16 bytes, made on the first truncated output
};

=======
>>>>>>> main
namespace kv::fft {

using PlanHandle = Handle<pocketfft_plan_t, pocketfft_destroy_plan>;

struct Engine {
    PlanHandle plan64;  // cf64 operations
    PlanHandle plan32;  // cf32 (and, 1-D, ci16 and ci8) operations
    std::int32_t sign = 0;
    Buffer<kv_cf64_t> scratch;  // one grid of the widest sample, made on the first truncated output
};

}  // namespace kv::fft

struct fft_state_t : kv::fft::Engine {
    std::size_t n = 0;
};

struct fft2d_state_t : kv::fft::Engine {
    std::size_t ny = 0;
    std::size_t nx = 0;
};
