/* kvaro ber_meter: marker-based alignment detection and symbol/bit error scoring of received
 * M-PSK symbols (cf32) against a known transmitted sequence of symbol indices 0..m-1.
 * Zero selects the default: target_errors 200, conf 0.99, n_marker 256, lag_span 200,
 * pfa 1e-6. Snapshot: "BERM" version 1, 64 bytes (the six running counters). */
#ifndef KVARO_BER_METER_H
#define KVARO_BER_METER_H

#include "ber.h"

KV_BEGIN_DECLS

/* Alignment record: rx[i] carries truth[i + lag] at rotation phase. Field order is part of
 * the interface. */
typedef struct ber_align_t {
    int32_t lag;
    double phase;          /* absolute residual rotation at the peak, radians */
    double stat;           /* normalised envelope at the peak */
    double threshold;      /* gate for stat at the per-lag false-alarm probability */
    double margin_db;      /* 20 log10(stat / threshold); negative: not detected */
    double runner_db;      /* peak over best runner-up lag energy, dB */
    uint64_t occurrences;  /* marker occurrences combined at the peak */
    uint64_t slips;        /* occurrences rotated by more than half a decision sector */
    int32_t saturated;     /* peak on an edge of the lag search */
    int32_t ok;            /* detected, unambiguous and unsaturated */
} ber_align_t;

typedef struct ber_meter_t ber_meter_t;

/* Meter for m = 2, 4 or 8; null for another m or a conf neither 0 nor inside (0, 1). */
KV_EXPORT ber_meter_t* ber_meter_create(int m, uint64_t target_errors, double conf);
/* Frees the meter and its truth copy; null is ignored. */
KV_EXPORT void ber_meter_destroy(ber_meter_t* meter);
/* Zeroes the running counters; keeps configuration, truth and the last alignment. */
KV_EXPORT void ber_meter_reset(ber_meter_t* meter);
/* Installs a private copy of the truth; -4 (nothing changed) for null, empty, a value >= m
 * or no memory for the copy. */
KV_EXPORT int32_t ber_meter_set_truth(ber_meter_t* meter, const uint8_t* truth, size_t len);

/* Detects the marker truth[t0 + k period ..][0, n_marker) in rx over lags -lag_span..lag_span,
 * gated at the whole-search false-alarm probability pfa. Pure. */
KV_EXPORT ber_align_t ber_align_detect(const kv_cf32_t* rx, size_t rx_len, const uint8_t* truth,
                                       size_t truth_len, int m, size_t t0, size_t n_marker,
                                       size_t period, double pfa, int32_t lag_span);
/* ber_align_detect against the meter's truth and m; the meter is not changed. */
KV_EXPORT ber_align_t ber_meter_detect(const ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len,
                                       size_t t0, size_t n_marker, size_t period, int32_t lag_span,
                                       double pfa);
/* Detects and stores the record and the marker geometry; returns the record's ok. */
KV_EXPORT int32_t ber_meter_align(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t t0,
                                  size_t n_marker, size_t period, int32_t lag_span, double pfa);
/* Installs an alignment obtained elsewhere with its marker geometry (not validated). */
KV_EXPORT void ber_meter_set_align(ber_meter_t* meter, const ber_align_t* align, size_t t0,
                                   size_t n_marker, size_t period);

/* Scores rx[lo, min(hi, rx_len)) with the stored alignment; returns the symbols scored
 * (marker symbols and truth indices outside the truth count as skipped). */
KV_EXPORT size_t ber_meter_score(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t lo,
                                 size_t hi);
/* Symbol error rate, bit error rate, and a rate of counts gathered elsewhere, at the meter's conf. */
KV_EXPORT ber_interval_t ber_meter_ser(const ber_meter_t* meter);
KV_EXPORT ber_interval_t ber_meter_ber(const ber_meter_t* meter);
KV_EXPORT ber_interval_t ber_meter_interval(const ber_meter_t* meter, uint64_t errors, uint64_t symbols);

/* 1 once the symbol errors reach target_errors. */
KV_EXPORT int32_t ber_meter_get_enough(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_errors(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_symbols(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_bit_errors(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_bits(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_skipped(const ber_meter_t* meter);
KV_EXPORT int32_t ber_meter_get_m(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_target_errors(const ber_meter_t* meter);
KV_EXPORT double ber_meter_get_conf(const ber_meter_t* meter);
/* The stored alignment, field by field. */
KV_EXPORT int32_t ber_meter_get_lag(const ber_meter_t* meter);
KV_EXPORT double ber_meter_get_phase(const ber_meter_t* meter);
KV_EXPORT double ber_meter_get_align_stat(const ber_meter_t* meter);
KV_EXPORT double ber_meter_get_align_margin_db(const ber_meter_t* meter);
KV_EXPORT double ber_meter_get_align_runner_db(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_align_occurrences(const ber_meter_t* meter);
KV_EXPORT uint64_t ber_meter_get_align_slips(const ber_meter_t* meter);
KV_EXPORT int32_t ber_meter_get_align_saturated(const ber_meter_t* meter);
KV_EXPORT int32_t ber_meter_get_align_ok(const ber_meter_t* meter);

/* The installed truth: copies min(capacity, length) symbols to out (null allowed with
 * capacity 0) and returns the length, 0 before the first set_truth. */
KV_EXPORT size_t ber_meter_get_truth(const ber_meter_t* meter, uint8_t* out, size_t capacity);
/* The stored alignment record, every field (threshold included). */
KV_EXPORT ber_align_t ber_meter_get_align(const ber_meter_t* meter);
/* The stored marker geometry as held (n_marker 0 on a never-aligned meter); null outputs skipped. */
KV_EXPORT void ber_meter_get_geometry(const ber_meter_t* meter, size_t* t0, size_t* n_marker, size_t* period);
/* Installs an alignment record and geometry verbatim (n_marker 0 stays 0): the inverse of the
 * two getters above, for a copy of a meter. Not validated. */
KV_EXPORT void ber_meter_restore_align(ber_meter_t* meter, const ber_align_t* align, size_t t0,
                                       size_t n_marker, size_t period);
/* Adds src's six running counters to dst's. -4 with nothing changed when either is null, dst
 * is src, m, target_errors or conf differ, or a sum would pass 64 bits; else 0. Truth,
 * alignment and geometry of dst stay. */
KV_EXPORT int32_t ber_meter_merge(ber_meter_t* dst, const ber_meter_t* src);

/* Snapshot of the six running counters: always 64 bytes. set_state returns 0 or -4. */
KV_EXPORT size_t ber_meter_state_bytes(const ber_meter_t* meter);
KV_EXPORT void ber_meter_get_state(const ber_meter_t* meter, void* buf);
KV_EXPORT int32_t ber_meter_set_state(ber_meter_t* meter, const void* buf);

KV_END_DECLS

#endif
