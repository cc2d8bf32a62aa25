/* kvaro FFT engines: reusable fixed-size transform objects, 1-D (fft_*) and 2-D (fft2d_*) over a
 * row-major ny x nx grid. All planning happens at creation; execution only moves data and runs the
 * plans. Sign as in pocketfft.h: negative forward, zero or positive the unnormalised inverse.
 *
 * Capacity convention: the float operations take (state, in, in_count, out, out_capacity) and
 * return the number of complex samples written. The full result has *_max_out(state) samples; a
 * smaller capacity yields its leading part. Counts are complex samples. An input shorter than the
 * transform (in_count < N) is zero-filled to N; no operation reads past in_count samples.
 * An engine is not safe for concurrent calls; distinct engines are independent. */
#ifndef KVARO_FFT_H
#define KVARO_FFT_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct fft_state_t fft_state_t;
typedef struct fft2d_state_t fft2d_state_t;

/* New 1-D engine of length n, or NULL (n = 0, a size that cannot be represented, no memory).
 * nthreads is accepted for interface compatibility and ignored. */
KV_EXPORT fft_state_t* fft_create(size_t n, int sign, int nthreads);
/* Releases an engine; NULL is a no-op. */
KV_EXPORT void fft_destroy(fft_state_t* state);
/* No-op: an engine carries no evolving state. */
KV_EXPORT void fft_reset(fft_state_t* state);

/* cf64 -> cf64, out of place. */
KV_EXPORT size_t fft_execute_cf64(fft_state_t* state, const kv_cf64_t* in, size_t in_count,
                                  kv_cf64_t* out, size_t out_capacity);
KV_EXPORT size_t fft_execute_cf64_max_out(const fft_state_t* state);
/* cf32 -> cf32, out of place. */
KV_EXPORT size_t fft_execute_cf32(fft_state_t* state, const kv_cf32_t* in, size_t in_count,
                                  kv_cf32_t* out, size_t out_capacity);
KV_EXPORT size_t fft_execute_cf32_max_out(const fft_state_t* state);
/* Copies min(in_count, n) samples into the output area, then transforms it in place. */
KV_EXPORT size_t fft_execute_inplace_cf64(fft_state_t* state, const kv_cf64_t* in, size_t in_count,
                                          kv_cf64_t* out, size_t out_capacity);
KV_EXPORT size_t fft_execute_inplace_cf64_max_out(const fft_state_t* state);
KV_EXPORT size_t fft_execute_inplace_cf32(fft_state_t* state, const kv_cf32_t* in, size_t in_count,
                                          kv_cf32_t* out, size_t out_capacity);
KV_EXPORT size_t fft_execute_inplace_cf32_max_out(const fft_state_t* state);
/* Interleaved int16 I/Q (in_count complex samples, each value / 32768) -> cf32 out[n]; returns n. */
KV_EXPORT size_t fft_execute_ci16(fft_state_t* state, const int16_t* iq, size_t in_count, kv_cf32_t* out);
KV_EXPORT size_t fft_execute_ci16_max_out(const fft_state_t* state);
/* Interleaved int8 I/Q (in_count complex samples, each value / 128) -> cf32 out[n]; returns n. */
KV_EXPORT size_t fft_execute_ci8(fft_state_t* state, const int8_t* iq, size_t in_count, kv_cf32_t* out);
KV_EXPORT size_t fft_execute_ci8_max_out(const fft_state_t* state);

/* New 2-D engine over ny x nx, or NULL (a zero size, ny*nx not representable, no memory, no
 * threads). The transform runs as a row pass then a column pass, each split across nthreads
 * threads (0 or less: every available core) that the engine starts here and joins at destroy.
 * Rows go in batches of a fixed count and columns in blocks of a fixed width, both set by the
 * grid alone, each on the same plan whatever the thread count or the buffers' alignment, so
 * results are bit-identical for every nthreads. One engine still serves one call at a time. */
KV_EXPORT fft2d_state_t* fft2d_create(size_t ny, size_t nx, int sign, int nthreads);
KV_EXPORT void fft2d_destroy(fft2d_state_t* state);
KV_EXPORT void fft2d_reset(fft2d_state_t* state);

/* The 2-D operations mirror the 1-D ones; N = ny*nx. */
KV_EXPORT size_t fft2d_execute_cf64(fft2d_state_t* state, const kv_cf64_t* in, size_t in_count,
                                    kv_cf64_t* out, size_t out_capacity);
KV_EXPORT size_t fft2d_execute_cf64_max_out(const fft2d_state_t* state);
KV_EXPORT size_t fft2d_execute_cf32(fft2d_state_t* state, const kv_cf32_t* in, size_t in_count,
                                    kv_cf32_t* out, size_t out_capacity);
KV_EXPORT size_t fft2d_execute_cf32_max_out(const fft2d_state_t* state);
KV_EXPORT size_t fft2d_execute_inplace_cf64(fft2d_state_t* state, const kv_cf64_t* in, size_t in_count,
                                            kv_cf64_t* out, size_t out_capacity);
KV_EXPORT size_t fft2d_execute_inplace_cf64_max_out(const fft2d_state_t* state);
KV_EXPORT size_t fft2d_execute_inplace_cf32(fft2d_state_t* state, const kv_cf32_t* in, size_t in_count,
                                            kv_cf32_t* out, size_t out_capacity);
KV_EXPORT size_t fft2d_execute_inplace_cf32_max_out(const fft2d_state_t* state);

KV_END_DECLS

#endif
