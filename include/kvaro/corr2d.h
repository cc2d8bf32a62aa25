/* kvaro 2-D correlator: FFT cross-correlation of row-major ny x nx cf32 frames against a fixed
 * reference, integrated coherently over `dwell` frames and then dumped.
 *
 * A dump is the circular map R(i, k) = sum_{p,q} x[(p+i) mod ny][(q+k) mod nx] conj(ref[p][q]),
 * written flat (lag (i, k) at i*nx_out + k). Three paths, chosen at creation:
 *  - full 2-D: 2-D FFTs; ny_out x nx_out > ny x nx interpolates by 2-D zero-padding;
 *  - row path, when the reference has no content outside row 0: ny 1-D FFTs of nx per frame;
 *    only the column direction can be interpolated (nx_out);
 *  - single lag (col_out >= 0, row path, native grid): only lag column col_out, one value per
 *    row, computed directly in the time domain (unscaled, exactly R(i, col_out)).
 * Samples are kv_cf32_t; counts are complex samples. */
#ifndef KVARO_CORR2D_H
#define KVARO_CORR2D_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct corr2d_state_t corr2d_state_t;

/* New 2-D correlator for ref (ny*nx samples, row-major). ny_out / nx_out 0 select the native
 * size; col_out < 0 selects the whole map. Null for a zero size, a dwell of 0, an output size
 * below the native one, a col_out that single-lag mode does not admit (reference content
 * outside row 0, a decoupled grid, col_out >= nx), sizes that cannot be represented, or
 * exhausted memory. nthreads (0 or less: every available core) is the thread count of the 2-D
 * engines on the full 2-D path (see fft2d_create) and of the rows on the row path and in
 * single-lag mode, each row on the same 1-D plans; results do not depend on it. */
KV_EXPORT corr2d_state_t* corr2d_create(const kv_cf32_t* ref, size_t ny, size_t nx, uint64_t dwell, int nthreads,
                                        size_t ny_out, size_t nx_out, int col_out);
/* Releases everything; null is a no-op. */
KV_EXPORT void corr2d_destroy(corr2d_state_t* c);
/* Zeroes the accumulator and the frame count. */
KV_EXPORT void corr2d_reset(corr2d_state_t* c);
/* Replaces the reference (ny*nx samples) and resets: 0, or -1 (nothing changed) when a row-path
 * correlator is given a reference with content outside row 0. */
KV_EXPORT int32_t corr2d_set_ref(corr2d_state_t* c, const kv_cf32_t* ref);
/* Accumulates one frame (the first ny*nx samples of x; a shorter x is zero-filled). On the
 * dwell-th frame writes the leading min(out_cap, n_out) values, restarts the dwell and returns
 * that count; otherwise returns 0 and leaves out untouched. */
KV_EXPORT size_t corr2d_execute(corr2d_state_t* c, const kv_cf32_t* x, size_t x_len, kv_cf32_t* out,
                                size_t out_cap);
/* Values per dump: ny_out * nx_out, or ny in single-lag mode. */
KV_EXPORT size_t corr2d_execute_max_out(const corr2d_state_t* c);
/* Snapshot size ("CR2D", version 1): 24 + 8 ny nx. */
KV_EXPORT size_t corr2d_state_bytes(const corr2d_state_t* c);
/* Writes the snapshot (frame count and accumulator) into buf. */
KV_EXPORT void corr2d_get_state(const corr2d_state_t* c, void* buf);
/* Restores a snapshot of a correlator of the same size: 0, or KV_EREFUSED (-4). */
KV_EXPORT int32_t corr2d_set_state(corr2d_state_t* c, const void* buf);

KV_END_DECLS

#endif
