/* kvaro AGC: a log-domain feedback automatic gain control for cf32 samples.
 *
 * An integrator holds the commanded gain in dB, an exponential moving average of output power
 * measures the level, and each loop update moves the gain by a fixed fraction of the error
 * between the target and the measured level. Outputs are clipped per component. */
#ifndef KVARO_AGC_H
#define KVARO_AGC_H

#include "kvaro/kv_common.h"
#include "kvaro/kv_tlm.h"

KV_BEGIN_DECLS

/* Opaque AGC record. */
typedef struct agc_s agc_t;

/* Snapshot size of every AGC. */
#define AGC_STATE_BYTES 120

/* AGC with target power `ref_db` (0 dB = power 1), loop bandwidth `loop_bw` (cycles/sample) and
 * detector coefficient `alpha`; decim 8, clip 120 dB, gain update period 1. Null only when
 * memory runs out (no argument is validated). */
KV_EXPORT agc_t* agc_create(double ref_db, double loop_bw, double alpha);
/* Frees the record (an attached telemetry context is borrowed, not released); null is a no-op. */
KV_EXPORT void agc_destroy(agc_t* agc);
/* Back to the creation state for the current parameters; the telemetry binding is kept. */
KV_EXPORT void agc_reset(agc_t* agc);
/* Block path: n samples from `in` to `out` (which may be the same buffer) in chunks of decim
 * samples, one loop update per chunk and a linear gain ramp across it. */
KV_EXPORT void agc_steps(agc_t* agc, const kv_cf32_t* in, kv_cf32_t* out, uint64_t n);
/* Attaches `ctx` (borrowed; null detaches) and registers "<prefix>.gain_db" and
 * "<prefix>.level_db" (prefix null means "agc") with decimation `decim`. 0, or -4 when the
 * context refuses a probe (the previous binding stays). */
KV_EXPORT int32_t agc_set_telemetry(agc_t* agc, kv_tlm* ctx, const char* prefix, uint32_t decim);
/* 20 log10 of the linear gain applied to the most recent sample, clamped to the float64 range. */
KV_EXPORT double agc_get_applied_gain_db(const agc_t* agc);

/* Snapshot "AGC " version 3: parameters and loop state (not the telemetry binding). */
KV_EXPORT size_t agc_state_bytes(const agc_t* agc);
KV_EXPORT void agc_get_state(const agc_t* agc, void* buf);
/* 0, or -4 when the header does not match. */
KV_EXPORT int32_t agc_set_state(agc_t* agc, const void* buf);

/* Samples a cold AGC needs, fed a constant input `gain_err_db` below the target, before its gain
 * is within `tol_db` of the gain that input requires; 0 for invalid arguments or no settling
 * within floor(16 / loop_bw) + 1 samples. settling_samples is the same function. */
KV_EXPORT size_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);
KV_EXPORT size_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);

KV_END_DECLS

#endif
