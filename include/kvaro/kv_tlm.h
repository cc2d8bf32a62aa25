/* kvaro telemetry context: named probes with per-probe decimation publishing 16-byte events
 * into a lock-free single-producer / single-consumer mirrored ring.
 *
 * One producer thread publishes (kv_tlm_emit_checked, or an attached AGC); one consumer thread
 * reads (kv_tlm_read, kv_tlm_avail). Creation, registration, kv_tlm_set_decim, resize and
 * destruction are setup operations that must not overlap with producing or consuming.
 * Every function accepts a null context and then returns its neutral default. */
#ifndef KVARO_KV_TLM_H
#define KVARO_KV_TLM_H

#include "kvaro/kv_common.h"

KV_BEGIN_DECLS

/* Opaque context. */
typedef struct kv_tlm kv_tlm;

/* Most probes a context holds; probe names are at most KV_TLM_NAME_MAX - 1 characters. */
#define KV_TLM_MAX_PROBES 64
#define KV_TLM_NAME_MAX 32

/* One event as it stands in the ring and in kv_tlm_read's destination (16 bytes). */
typedef struct kv_tlm_event_t {
    uint64_t stamp;  /* the context's stamp when the event was written */
    float value;     /* published value rounded to float32 */
    uint16_t probe;  /* probe id */
    uint16_t zero;   /* always 0 */
} kv_tlm_event_t;

/* Counters of a context (all zero for a null context). */
typedef struct kv_tlm_stats_t {
    uint64_t dropped;  /* events refused by a full ring */
    uint64_t emitted;  /* events written, summed over the probes */
    uint64_t capacity; /* ring capacity in events */
    uint64_t probes;   /* registered probes */
} kv_tlm_stats_t;

/* Context with room for `capacity` events (a non-zero power of two, raised to at least one page
 * of events); null for any other capacity, for one whose ring size cannot be represented, or
 * when memory or the mapping fails. */
KV_EXPORT kv_tlm* kv_tlm_create(size_t capacity);
/* Releases the ring and the context; null is a no-op. Attached users must have detached. */
KV_EXPORT void kv_tlm_destroy(kv_tlm* ctx);

/* Registers `name` (fewer than 32 characters) publishing every `decim`-th value and returns its
 * id; an already registered name keeps its id and takes the new decimation. -4 when refused
 * (null arguments, decim 0, name too long, table full). */
KV_EXPORT int32_t kv_tlm_probe(kv_tlm* ctx, const char* name, uint32_t decim);
/* Id of a registered name, or -4. */
KV_EXPORT int32_t kv_tlm_probe_id(const kv_tlm* ctx, const char* name);
/* New decimation for a registered name (restarts its count): 0, or -4. */
KV_EXPORT int32_t kv_tlm_set_decim(kv_tlm* ctx, const char* name, uint32_t decim);
/* Producer only: publishes `value` on probe `id`; a full ring drops the event and counts it.
 * 0, or -4 for an unknown id or a null context. */
KV_EXPORT int32_t kv_tlm_emit_checked(kv_tlm* ctx, uint32_t id, double value);

/* Name of probe `id`, or null for an unknown id. */
KV_EXPORT const char* kv_tlm_probe_name(const kv_tlm* ctx, int32_t id);
/* Number of registered probes. */
KV_EXPORT uint32_t kv_tlm_probe_count(const kv_tlm* ctx);
/* `index` as a probe id when it is below the probe count, else -4. */
KV_EXPORT int32_t kv_tlm_probe_id_at(const kv_tlm* ctx, size_t index);
/* Ring capacity in events. */
KV_EXPORT uint64_t kv_tlm_capacity(const kv_tlm* ctx);
/* Most events `updates` loop updates publishing once on every probe can add: updates x probe
 * count, saturated at UINT64_MAX. */
KV_EXPORT uint64_t kv_tlm_block_bound(const kv_tlm* ctx, uint64_t updates);

/* Consumer side: events waiting to be read. */
KV_EXPORT uint64_t kv_tlm_avail(const kv_tlm* ctx);
/* Capacity query of kv_tlm_read: the same as kv_tlm_avail. */
KV_EXPORT uint64_t kv_tlm_read_max_out(const kv_tlm* ctx);
/* Consumer only: copies up to `max_events` (0 = no limit) and at most `dst_cap` waiting events,
 * oldest first, into `dst` and frees them in the ring. Returns the number copied. */
KV_EXPORT uint64_t kv_tlm_read(kv_tlm* ctx, uint64_t max_events, kv_tlm_event_t* dst,
                               uint64_t dst_cap);
/* Grows the ring to at least `capacity` events (never shrinks). A real growth discards the
 * waiting events and clears the dropped count; probes are kept. 0, or -4 when the new ring
 * cannot be built (the old one stays). */
KV_EXPORT int32_t kv_tlm_resize(kv_tlm* ctx, uint64_t capacity);

/* counts[p] = number of the n events on probe p, for p < k; other probes are ignored. */
KV_EXPORT void kv_tlm_demux_counts(const kv_tlm_event_t* events, uint64_t n, uint64_t* counts,
                                   uint64_t k);
/* Splits n events per probe: the values of probe p go to values[p] and the stamps to
 * stamps[p] (either array, or any entry, may be null), at most caps[p] of them, in order.
 * Probes at or above min(k, 64) are ignored. */
KV_EXPORT void kv_tlm_demux(const kv_tlm_event_t* events, uint64_t n, float* const* values,
                            uint64_t* const* stamps, const uint64_t* caps, uint64_t k);

/* Events dropped by a full ring since creation or the last growth. */
KV_EXPORT uint64_t kv_tlm_dropped(const kv_tlm* ctx);
/* All counters at once (a momentary view while a producer runs). */
KV_EXPORT kv_tlm_stats_t kv_tlm_stats(const kv_tlm* ctx);
/* Events written for probe `id`; 0 for an unknown id. */
KV_EXPORT uint64_t kv_tlm_emitted(const kv_tlm* ctx, int32_t id);

KV_END_DECLS

#endif
