// The 2-D transform of the 2-D engines as a row pass and a column pass over the grid, each pass
// split across a thread team. Every row runs the same row plan and every column the same column
// plan whatever the team size, so the bits of a result never depend on the thread count.
#pragma once

#include <cstddef>

#include "kvaro/kv_common.h"

namespace kv {
class ThreadPool;
}

namespace kv::fft {

struct Split2d;

// Plans for ny x nx with `sign`, run on `pool` (borrowed; null runs on the caller). Null when
// a size cannot be represented, memory is exhausted or a plan fails.
Split2d* split2d_create(std::size_t ny, std::size_t nx, int sign, ThreadPool* pool) noexcept;
void split2d_destroy(Split2d* s) noexcept;

// in[ny*nx] -> out[ny*nx]; in may be out. Double precision.
void split2d_execute_cf64(Split2d* s, const kv_cf64_t* in, kv_cf64_t* out) noexcept;
// Single precision on float plans when both sizes qualify for them; otherwise widened to
// double, transformed and rounded back to the nearest float.
void split2d_execute_cf32(Split2d* s, const kv_cf32_t* in, kv_cf32_t* out) noexcept;

}  // namespace kv::fft
