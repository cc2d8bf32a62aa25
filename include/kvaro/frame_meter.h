/* kvaro frame_meter: per-frame outcomes of a burst receiver (sync detected, CRC result) with
 * the frame error and sync miss rates and their exact intervals; stops on a fixed number of
 * frame errors. Snapshot: "FRMM" version 1, 48 bytes (the four counters). */
#ifndef KVARO_FRAME_METER_H
#define KVARO_FRAME_METER_H

#include "ber.h"

KV_BEGIN_DECLS

typedef struct frame_meter_t frame_meter_t;

/* Null when conf < 0 or conf >= 1. target_errors 0 selects 200; conf 0 or NaN selects 0.99. */
KV_EXPORT frame_meter_t* frame_meter_create(uint64_t target_errors, double conf);
/* Frees the meter; null is ignored. */
KV_EXPORT void frame_meter_destroy(frame_meter_t* fm);
/* Zeroes the counters; keeps target_errors and conf. Null is ignored. */
KV_EXPORT void frame_meter_reset(frame_meter_t* fm);
/* Records one frame: sync_ok non-zero when the sync word was found; crc 1 pass, 0 fail,
 * negative when the frame carries no CRC. Null is ignored. */
KV_EXPORT void frame_meter_add(frame_meter_t* fm, int32_t sync_ok, int32_t crc);
/* Frame error rate and sync miss rate at the meter's conf. */
KV_EXPORT ber_interval_t frame_meter_fer(const frame_meter_t* fm);
KV_EXPORT ber_interval_t frame_meter_sync_miss(const frame_meter_t* fm);
/* 1 once the frame errors reach target_errors. */
KV_EXPORT int32_t frame_meter_get_enough(const frame_meter_t* fm);
KV_EXPORT uint64_t frame_meter_get_frames(const frame_meter_t* fm);
KV_EXPORT uint64_t frame_meter_get_sync_detected(const frame_meter_t* fm);
KV_EXPORT uint64_t frame_meter_get_crc_passed(const frame_meter_t* fm);
KV_EXPORT uint64_t frame_meter_get_errors(const frame_meter_t* fm);
KV_EXPORT uint64_t frame_meter_get_target_errors(const frame_meter_t* fm);
KV_EXPORT double frame_meter_get_conf(const frame_meter_t* fm);

/* Adds src's four counters to dst's. -4 with nothing changed when either is null, dst is
 * src, target_errors or conf differ, or a sum would pass 64 bits; else 0. */
KV_EXPORT int32_t frame_meter_merge(frame_meter_t* dst, const frame_meter_t* src);

/* Snapshot of the four counters: always 48 bytes. set_state returns 0 or -4. */
KV_EXPORT size_t frame_meter_state_bytes(const frame_meter_t* fm);
KV_EXPORT void frame_meter_get_state(const frame_meter_t* fm, void* buf);
KV_EXPORT int32_t frame_meter_set_state(frame_meter_t* fm, const void* buf);

KV_END_DECLS

#endif
