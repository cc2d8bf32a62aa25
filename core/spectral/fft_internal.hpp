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
#include "spectral/pocketfft_internal.hpp"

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
