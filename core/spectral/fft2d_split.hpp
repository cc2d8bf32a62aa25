// The 2-D transform of the 2-D engines and of the plan layer's 2-D plans, as a row pass and a
// column pass over the grid, each pass split across a thread team. Rows go in batches of a fixed
// count and columns in blocks of a fixed width, both set by the grid alone; every batch runs the
// same row plan and every block the same column plan whatever the team size or the caller's
// buffers, so the bits of a result never depend on the thread count, alignment or in-place use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvaro/kv_common.h"
#include "spectral/pocketfft_internal.hpp"

namespace kv {
class ThreadPool;
}

namespace kv::fft {

struct Split2d;

// Plans for ny x nx with `sign`, run on `pool` (borrowed; null runs on the caller), made from
// kvaro's wisdom or by estimate (`how` = measure: measured, at most `seconds` each, 0 no limit).
// Null when a size cannot be represented, memory is exhausted or a plan fails.
Split2d* split2d_create(std::size_t ny, std::size_t nx, int sign, ThreadPool* pool,
                        Planning how = Planning::stored, double seconds = 0.0) noexcept;
void split2d_destroy(Split2d* s) noexcept;

// POCKETFFT_MEASURED_* bits of the precisions whose every plan came from wisdom, and
// POCKETFFT_HAS_SINGLE when the grid has float plans.
std::int32_t split2d_measured(const Split2d* s) noexcept;

// in[ny*nx] -> out[ny*nx]; in may be out. Double precision.
void split2d_execute_cf64(Split2d* s, const kv_cf64_t* in, kv_cf64_t* out) noexcept;
// Single precision on float plans when both sizes qualify for them; otherwise widened to
// double, transformed and rounded back to the nearest float.
void split2d_execute_cf32(Split2d* s, const kv_cf32_t* in, kv_cf32_t* out) noexcept;

}  // namespace kv::fft
