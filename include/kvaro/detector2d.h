/* kvaro 2-D correlation detector: the streaming detector of detector.h over the 2-D correlator
 * of corr2d.h. Every ny*nx consecutive samples of the stream form one row-major frame; each
 * dump reports the peak position as (row, col) of the correlation map. The noise range is in
 * flat indices 0 .. ny*nx-1. Samples are kv_cf32_t; counts are complex samples. */
#ifndef KVARO_DETECTOR2D_H
#define KVARO_DETECTOR2D_H

#include "kvaro/detector.h"
#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct detector2d_t detector2d_t;

/* One reported dump. */
typedef struct det_result2d_t {
    uint64_t row;    /* row lag of the first peak, 0 .. ny-1 */
    uint64_t col;    /* column lag of the first peak, 0 .. nx-1 */
    float peak_mag;  /* magnitude at (row, col) */
    float noise_est; /* noise estimate over the noise range */
    float test_stat; /* peak_mag / noise_est, or 0 when noise_est is not positive */
} det_result2d_t;

/* New 2-D detector for ref (ny*nx samples, row-major), native grid, whole map. Null for a zero
 * size, a dwell of 0, any refusal of corr2d_create, or a ring or buffer that cannot be built.
 * nthreads goes to corr2d_create. */
KV_EXPORT detector2d_t* detector2d_create(const kv_cf32_t* ref, size_t ny, size_t nx, uint64_t dwell,
                                          size_t noise_lo, size_t noise_hi, int noise_mode, float threshold,
                                          int nthreads);
/* Releases everything; null is a no-op. */
KV_EXPORT void detector2d_destroy(detector2d_t* d);
/* Discards buffered samples and the dwell in progress and clears the last-correlation flag. */
KV_EXPORT void detector2d_reset(detector2d_t* d);
/* Resets, then replaces the reference: 0, or -1 when the correlator refuses it (content
 * outside row 0 on a row-path detector; the old reference stays). */
KV_EXPORT int32_t detector2d_set_ref(detector2d_t* d, const kv_cf32_t* ref);
/* New gate, applied from the next dump on. */
KV_EXPORT void detector2d_set_threshold(detector2d_t* d, float threshold);
/* As detector_push, with 2-D records. */
KV_EXPORT size_t detector2d_push(detector2d_t* d, const kv_cf32_t* x, size_t x_len, det_result2d_t* results,
                                 size_t max_results);
/* As detector_push_consumed, with 2-D records. */
KV_EXPORT size_t detector2d_push_consumed(detector2d_t* d, const kv_cf32_t* x, size_t x_len,
                                          det_result2d_t* results, size_t max_results, size_t* consumed);
/* Snapshot size ("DET2", version 1, nesting "CR2D"): 80 + 8 ny nx + 8 ring_cap. */
KV_EXPORT size_t detector2d_state_bytes(const detector2d_t* d);
/* Writes the snapshot into buf. */
KV_EXPORT void detector2d_get_state(const detector2d_t* d, void* buf);
/* Restores a snapshot of a detector built the same way: 0, or KV_EREFUSED (-4). */
KV_EXPORT int32_t detector2d_set_state(detector2d_t* d, const void* buf);

KV_END_DECLS

#endif
