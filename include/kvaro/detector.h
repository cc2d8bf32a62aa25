/* kvaro correlation detector: a streaming detector over the correlator of corr.h.
 *
 * Chunks of any length are collected in a mirrored ring; every complete frame of n samples is
 * correlated straight out of the ring. On every dump the detector takes the magnitudes, the
 * first peak, a noise estimate over the lags noise_lo..noise_hi (mean, median, min or max)
 * and the test statistic peak / noise, and reports the dump when it passes the threshold.
 * Samples are kv_cf32_t (interleaved float32 re, im); counts are complex samples. */
#ifndef KVARO_DETECTOR_H
#define KVARO_DETECTOR_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

typedef struct detector_t detector_t;

/* One reported dump. */
typedef struct det_result_t {
    uint64_t lag;    /* index of the first peak magnitude, 0 .. n-1 */
    float peak_mag;  /* magnitude at lag */
    float noise_est; /* noise estimate over the noise range */
    float test_stat; /* peak_mag / noise_est, or 0 when noise_est is not positive */
} det_result_t;

/* One lag of a scanned frame whose magnitude / noise passed the scan's threshold. */
typedef struct det_hit_t {
    uint64_t frame;  /* frame index in the scan */
    uint64_t lag;    /* lag of that frame's correlation, 0 .. kept-1 */
    float test_stat; /* magnitude / the frame's noise estimate, 0 when that is not positive */
    float peak_mag;  /* magnitude of the correlation at lag */
} det_hit_t;

/* Noise estimators over the noise range. */
#define KV_NOISE_MEAN 0
#define KV_NOISE_MEDIAN 1
#define KV_NOISE_MIN 2
#define KV_NOISE_MAX 3

/* New detector for ref (ref_len samples). The noise range is clamped to the frame and
 * ordered (noise_hi = UINT64_MAX with noise_lo 0 selects the whole frame). threshold 0 (either
 * sign) reports every dump, otherwise dumps with test_stat > threshold. Null for an empty
 * reference, a dwell of 0, a ring or buffer that cannot be built. nthreads has no effect. */
KV_EXPORT detector_t* detector_create(const kv_cf32_t* ref, size_t ref_len, uint64_t dwell, size_t noise_lo,
                                      size_t noise_hi, int noise_mode, float threshold, int nthreads);
/* Releases everything; null is a no-op. */
KV_EXPORT void detector_destroy(detector_t* d);
/* Discards buffered samples and the dwell in progress and clears the last-correlation flag. */
KV_EXPORT void detector_reset(detector_t* d);
/* Resets, then replaces the reference (n samples). */
KV_EXPORT void detector_set_ref(detector_t* d, const kv_cf32_t* ref);
/* New gate, applied from the next dump on. */
KV_EXPORT void detector_set_threshold(detector_t* d, float threshold);
/* Streams x in and writes up to max_results detections. Stops early once max_results records
 * exist: samples of x not yet taken in are then not consumed, so callers that must see every
 * detection use detector_push_consumed. An empty x or max_results 0 returns 0 at once. */
KV_EXPORT size_t detector_push(detector_t* d, const kv_cf32_t* x, size_t x_len, det_result_t* results,
                               size_t max_results);
/* As detector_push, and stores in *consumed (if not null) how many samples of x it took in,
 * so the caller can continue with x + *consumed. It also drains complete frames still held in
 * the ring from an earlier stop, even for an empty x. When it returns fewer than max_results
 * records, all of x was taken in and every complete frame was processed. */
KV_EXPORT size_t detector_push_consumed(detector_t* d, const kv_cf32_t* x, size_t x_len, det_result_t* results,
                                        size_t max_results, size_t* consumed);
/* Scans overlapping frames for a detector of dwell 1: the frames of n samples that start every
 * hop samples of x and lie wholly inside its count samples, each correlated straight from x and
 * evaluated as a dump (the last dump and the last correlation follow each one; the ring and the
 * samples it holds are left alone). For frame f, noise[f] is its noise estimate and best[f] the
 * largest magnitude / noise (single precision) over its lags 0 .. kept-1: NaN when one of
 * those magnitudes is NaN, 0 when the noise is not positive (every statistic is then 0). Each
 * of those lags whose statistic exceeds threshold is a hit, written to hits in order, and
 * *hit_count (if not null) tells how many. Scanning stops after frames_cap frames, or before a
 * frame whose hits might not fit: fewer than min(kept, n) slots left. Returns the frames
 * scanned; 0 for another dwell, hop 0, frames_cap 0 or count < n. */
KV_EXPORT size_t detector_scan(detector_t* d, const kv_cf32_t* x, size_t count, size_t hop, size_t kept,
                               float threshold, float* noise, float* best, size_t frames_cap, det_hit_t* hits,
                               size_t hits_cap, size_t* hit_count);
/* Snapshot size ("DET1", version 1, nesting "CORR"): 72 + 8 n + 8 ring_cap. */
KV_EXPORT size_t detector_state_bytes(const detector_t* d);
/* Writes the snapshot (correlator, unconsumed ring samples, last-dump values) into buf. */
KV_EXPORT void detector_get_state(const detector_t* d, void* buf);
/* Restores a snapshot of a detector built the same way: 0, or KV_EREFUSED (-4). A snapshot
 * whose ring fill exceeds ring_cap is refused after its correlator part was restored. */
KV_EXPORT int32_t detector_set_state(detector_t* d, const void* buf);

KV_END_DECLS

#endif
