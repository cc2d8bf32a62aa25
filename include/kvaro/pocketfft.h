/* kvaro FFT plan layer: fixed-length, fixed-direction complex DFT plans, built once and executed
 * any number of times. A negative sign is the forward DFT (exponent -2*pi*i*jk/N); zero or
 * positive is the inverse. Nothing is normalised: forward then inverse returns N times the input.
 *
 * Single-precision and integer input runs on a single-precision plan: in 1-D at every length
 * with no prime factor but 2, 3 and 5, in 2-D when both sizes are such lengths and multiples of
 * 16 (at least 16, at most 2^26); otherwise on the double-precision plan, rounded to float. `in` and `out` may be the same buffer; partly overlapping
 * buffers are not supported. The execute functions allocate nothing and check no length: the
 * buffers hold the plan's number of samples. A plan is not safe for concurrent execution. */
#ifndef KVARO_POCKETFFT_H
#define KVARO_POCKETFFT_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct pocketfft_plan_t pocketfft_plan_t;

/* New 1-D plan of length n, or NULL for n = 0 or when memory is exhausted. */
KV_EXPORT pocketfft_plan_t* pocketfft_plan_1d(size_t n, int sign);
/* New 2-D plan over a row-major ny x nx grid (element (i, j) at i*nx + j), or NULL: the row and
 * column passes the 2-D engines run, on one thread. */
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

/* Stored wisdom. Plans come from kvaro's wisdom when it covers them and from FFTW's estimate
 * otherwise, so creating a plan never measures. The wisdom is read once, at the first plan or
 * query, from the file named by KVARO_FFTW_WISDOM ("off": none) or else fftw-wisdom under
 * $XDG_CACHE_HOME/kvaro or ~/.cache/kvaro, and added to FFTW's wisdom. The same wisdom gives
 * the same plans, and so the same bits, in every process. FFTW's wisdom is one table per
 * process: wisdom that another library in the process loads into the same FFTW, or measures
 * with it, reaches kvaro's plans too and can change the last bits of its results. */
#define POCKETFFT_WISDOM_NONE 0    /* no file stored yet */
#define POCKETFFT_WISDOM_LOADED 1  /* read and accepted */
#define POCKETFFT_WISDOM_OFF 2     /* KVARO_FFTW_WISDOM=off */
#define POCKETFFT_WISDOM_INVALID 3 /* unreadable, not a wisdom file, or refused by this FFTW: ignored */
#define POCKETFFT_MEASURED_DOUBLE 1
#define POCKETFFT_MEASURED_SINGLE 2
#define POCKETFFT_HAS_SINGLE 4 /* the plan has a single-precision plan at all */

/* Measures the plans of a 1-D or 2-D plan record (both precisions where it has them) with
 * FFTW_MEASURE, at most `seconds` each (0: no limit), into kvaro's wisdom. 0, or -4 when no
 * plan could be made. Slow by design: only tuning calls it. */
KV_EXPORT int32_t pocketfft_tune_1d(size_t n, int sign, double seconds);
KV_EXPORT int32_t pocketfft_tune_2d(size_t ny, size_t nx, int sign, double seconds);
/* The same with FFTW_MEASURE (POCKETFFT_EFFORT_MEASURE) or FFTW_PATIENT (a wider search, often
 * ten times as long) for a 1-D length nx (ny = 0) or an ny x nx grid. -4 for another effort. */
#define POCKETFFT_EFFORT_MEASURE 0
#define POCKETFFT_EFFORT_PATIENT 1
KV_EXPORT int32_t pocketfft_tune_effort(size_t ny, size_t nx, int sign, double seconds, int32_t effort);
/* POCKETFFT_MEASURED_* bits of the plans that came from stored or measured wisdom, and
 * POCKETFFT_HAS_SINGLE when the plan has a single-precision plan. */
KV_EXPORT int32_t pocketfft_plan_measured(const pocketfft_plan_t* plan);
/* kvaro's wisdom as a wisdom file: writes min(cap, size) bytes and returns the size. */
KV_EXPORT size_t pocketfft_wisdom_bytes(void* buf, size_t cap);
/* POCKETFFT_WISDOM_* state; the file's path (empty when off or unknown) goes to path[cap]. */
KV_EXPORT int32_t pocketfft_wisdom_status(char* path, size_t cap);

KV_END_DECLS

#endif
