/* kvaro FFT plan layer: fixed-length, fixed-direction complex DFT plans, built once and executed
 * any number of times. A negative sign is the forward DFT (exponent -2*pi*i*jk/N); zero or
 * positive is the inverse. Nothing is normalised: forward then inverse returns N times the input.
 *
 * Single-precision and integer input runs on a single-precision SIMD plan when the length
 * qualifies (a multiple of 16, at least 16, no prime factor but 2, 3 and 5, at most 2^26) and on
 * the double-precision plan otherwise. `in` and `out` may be the same buffer; partly overlapping
 * buffers are not supported. The execute functions allocate nothing and check no length: the
 * buffers hold the plan's number of samples. A plan is not safe for concurrent execution. */
#ifndef KVARO_POCKETFFT_H
#define KVARO_POCKETFFT_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct pocketfft_plan_t pocketfft_plan_t;

/* New 1-D plan of length n, or NULL for n = 0 or when memory is exhausted. */
KV_EXPORT pocketfft_plan_t* pocketfft_plan_1d(size_t n, int sign);
/* New 2-D plan over a row-major ny x nx grid (element (i, j) at i*nx + j), or NULL. */
KV_EXPORT pocketfft_plan_t* pocketfft_plan_2d(size_t ny, size_t nx, int sign);
/* Releases a plan; NULL is a no-op. */
KV_EXPORT void pocketfft_destroy_plan(pocketfft_plan_t* plan);

/* cf64 in[n] -> out[n] in double precision. Returns 0 (success). */
KV_EXPORT int pocketfft_execute_1d(pocketfft_plan_t* plan, const kv_cf64_t* in, kv_cf64_t* out);
/* cf32 in[n] -> out[n]. */
KV_EXPORT void pocketfft_execute_1d_cf32(pocketfft_plan_t* plan, const kv_cf32_t* in, kv_cf32_t* out);
/* Interleaved int16 I/Q iq[2n], each value scaled by 2^-15, -> cf32 out[n]. */
KV_EXPORT void pocketfft_execute_1d_ci16(pocketfft_plan_t* plan, const int16_t* iq, kv_cf32_t* out);
/* Interleaved int8 I/Q iq[2n], each value scaled by 2^-7, -> cf32 out[n]. */
KV_EXPORT void pocketfft_execute_1d_ci8(pocketfft_plan_t* plan, const int8_t* iq, kv_cf32_t* out);
/* cf64 in[ny*nx] -> out[ny*nx]: 2-D DFT in double precision. */
KV_EXPORT void pocketfft_execute_2d(pocketfft_plan_t* plan, const kv_cf64_t* in, kv_cf64_t* out);
/* cf32 in[ny*nx] -> out[ny*nx]: 2-D DFT. */
KV_EXPORT void pocketfft_execute_2d_cf32(pocketfft_plan_t* plan, const kv_cf32_t* in, kv_cf32_t* out);

KV_END_DECLS

#endif
