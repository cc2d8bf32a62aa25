/* kvaro correlator: FFT cross-correlation of fixed-length cf32 frames against a fixed
 * reference, integrated coherently over `dwell` frames and then dumped.
 *
 * A dump is the circular cross-correlation c[k] = sum_p x[(p + k) mod n] * conj(ref[p]),
 * summed over the frames of the dwell (lag k = advance that lines the input up with the
 * reference). With n_out > n the summed cross-spectrum is zero-padded before the inverse,
 * giving the band-limited interpolation on n_out lags at the native scale.
 * Samples are kv_cf32_t (interleaved float32 re, im); counts are complex samples. */
#ifndef KVARO_CORR_H
#define KVARO_CORR_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct corr_state_t corr_state_t;

/* New correlator for ref (ref_len samples) dumping every `dwell` frames; n_out 0 selects the
 * native grid of ref_len lags. Null for an empty reference, a dwell of 0, n_out below ref_len,
 * sizes that cannot be represented, or exhausted memory. nthreads has no effect. */
KV_EXPORT corr_state_t* corr_create(const kv_cf32_t* ref, size_t ref_len, uint64_t dwell, int nthreads,
                                    size_t n_out);
/* Releases everything; null is a no-op. */
KV_EXPORT void corr_destroy(corr_state_t* c);
/* Zeroes the accumulator and the frame count. */
KV_EXPORT void corr_reset(corr_state_t* c);
/* Replaces the reference (n samples) and resets; a half-finished dwell is discarded. */
KV_EXPORT void corr_set_ref(corr_state_t* c, const kv_cf32_t* ref);
/* Accumulates one frame of x (the first n samples; a shorter x is zero-filled to n). On the
 * dwell-th frame writes the leading min(out_cap, n_out) lags to out, restarts the dwell and
 * returns that count; otherwise returns 0 and leaves out untouched. */
KV_EXPORT size_t corr_execute(corr_state_t* c, const kv_cf32_t* x, size_t x_len, kv_cf32_t* out, size_t out_cap);
/* The most values one execute writes: n_out. */
KV_EXPORT size_t corr_execute_max_out(const corr_state_t* c);
/* Snapshot size ("CORR", version 1): 24 + 8 n. */
KV_EXPORT size_t corr_state_bytes(const corr_state_t* c);
/* Writes the snapshot (frame count and accumulator) into buf (corr_state_bytes bytes). */
KV_EXPORT void corr_get_state(const corr_state_t* c, void* buf);
/* Restores a snapshot of a correlator of the same size: 0, or KV_EREFUSED (-4) on a header
 * mismatch, with nothing changed. */
KV_EXPORT int32_t corr_set_state(corr_state_t* c, const void* buf);

KV_END_DECLS

#endif
