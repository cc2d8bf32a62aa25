// Many rows of one length through one 1-D engine in a single call: frames of a 2-D array at any
// row distance. Every row gives the bits a single call of the engine gives it. Short rows run
// in blocks through one FFTW plan over a block of rows, kept only when it reproduces the single
// plan's bits on a probe at creation (FFTW's vector-loop codelets can order the arithmetic
// differently from its single-transform ones); otherwise, and for long rows, each row runs the
// engine's own plan. Blocks are shared out over the engine's thread team when the call is big
// enough for that to pay; which thread runs a block picks only its scratch, never its result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvaro/kv_common.h"
#include "spectral/pocketfft_internal.hpp"

namespace kv {
class ThreadPool;
}

namespace kv::fft {

struct Batch;

// Block plans and scratch for length n over the engine's two plans (borrowed, as is the pool,
// which may be null). Null when memory is exhausted.
Batch* batch_create(pocketfft_plan_t* plan64, pocketfft_plan_t* plan32, std::size_t n, int sign,
                    ThreadPool* pool) noexcept;
void batch_destroy(Batch* b) noexcept;

// Rows of the block plans (1: every row on the single plan).
std::size_t batch_rows_per_block(const Batch* b, bool single_precision) noexcept;

// `rows` rows of n samples: row r is read at in + r * in_stride and written at out + r *
// out_stride (strides in samples; the input stride may be zero or negative). Each output row is
// then multiplied by `scale` unless it is 1. In and out are the same rows (same start and
// stride) or do not overlap at all.
void batch_execute_cf32(Batch* b, const kv_cf32_t* in, std::ptrdiff_t in_stride, kv_cf32_t* out,
                        std::ptrdiff_t out_stride, std::size_t rows, float scale) noexcept;
void batch_execute_cf64(Batch* b, const kv_cf64_t* in, std::ptrdiff_t in_stride, kv_cf64_t* out,
                        std::ptrdiff_t out_stride, std::size_t rows, double scale) noexcept;

// One full block (batch_rows_per_block(b, true) rows of n) from contiguous `in` into `out`,
// both 16-byte aligned and distinct, on the single-precision block plan; only when there is one.
void batch_run_block_cf32(const Batch* b, const kv_cf32_t* in, kv_cf32_t* out) noexcept;

// Measures the block plans of length n (`how` measure or patient, at most `seconds` each) into
// kvaro's wisdom, in single precision too when `single`, so that engines created afterwards find
// block plans that keep the measured single plan's bits more often. Only tuning calls it.
void batch_measure(std::size_t n, int sign, Planning how, double seconds, bool single) noexcept;

// The most threads a batch of rows of length n can use: their scratch stays within a budget.
unsigned batch_max_threads(std::size_t n, unsigned wanted) noexcept;

}  // namespace kv::fft
