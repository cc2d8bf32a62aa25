/* kvaro: trace accumulator. Reduces equal-length real frames (power spectra, say) to one trace
 * by running mean, exponential average, maximum hold or minimum hold, kept in float64. */
#ifndef KVARO_ACC_TRACE_H
#define KVARO_ACC_TRACE_H

#include "kv_common.h"

KV_BEGIN_DECLS

typedef struct acc_trace_t acc_trace_t;

/* Reduction modes. */
#define ACC_TRACE_MEAN 0u
#define ACC_TRACE_EXP 1u
#define ACC_TRACE_MAXHOLD 2u
#define ACC_TRACE_MINHOLD 3u

/* New empty accumulator of len bins; null for len 0, mode > 3 or no memory. alpha is the
 * smoothing factor of the exp mode (alpha >= 1 makes every frame replace the trace). */
KV_EXPORT acc_trace_t* acc_trace_create(size_t len, uint32_t mode, double alpha);

/* Releases the accumulator; null is a no-op. */
KV_EXPORT void acc_trace_destroy(acc_trace_t* t);

/* Back to empty: trace zeroed, frame count 0. */
KV_EXPORT void acc_trace_reset(acc_trace_t* t);

/* Folds the first len values of x[nx] into the trace; a frame shorter than len is ignored.
 * The first frame after creation or reset initialises the trace in every mode. */
KV_EXPORT void acc_trace_accumulate(acc_trace_t* t, const float* x, size_t nx);

/* Capacity query of acc_trace_value: len. */
KV_EXPORT size_t acc_trace_value_max_out(const acc_trace_t* t);

/* Writes min(len, out_cap) trace values as float32 and returns the count; 0 before any frame.
 * count is accepted for symmetry with the PSD outputs and has no effect. */
KV_EXPORT size_t acc_trace_value(const acc_trace_t* t, size_t count, float* out, size_t out_cap);

/* Snapshot "ATRC" v1: frame count and trace, (len + 3) * 8 bytes. */
KV_EXPORT size_t acc_trace_state_bytes(const acc_trace_t* t);
KV_EXPORT void acc_trace_get_state(const acc_trace_t* t, void* buf);
/* 0 when restored, -4 when the snapshot is rejected (the accumulator is then unchanged). */
KV_EXPORT int32_t acc_trace_set_state(acc_trace_t* t, const void* buf);

KV_END_DECLS

#endif
