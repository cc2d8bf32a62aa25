/* kvaro ber: coherent M-PSK link theory, lock and settling helpers, self-referenced EVM, and
 * the exact error-rate confidence interval that every rate of the ber library reports.
 * All functions are pure and reentrant. Es/N0 arguments are linear ratios unless the name
 * ends in _db. */
#ifndef KVARO_BER_H
#define KVARO_BER_H

#include "kv_common.h"

KV_BEGIN_DECLS

/* Error rate with its two-sided Gamma/chi-square interval for inverse binomial sampling
 * (run until r errors, N trials fall out). Field order is part of the interface. */
typedef struct ber_interval_t {
    double p_hat;     /* unbiased estimate (r-1)/(N-1); r/N when r = 1 or N = 1 */
    double lo;        /* lower confidence limit */
    double hi;        /* upper confidence limit */
    double rel;       /* relative standard error 1/sqrt(r) */
    double conf;      /* confidence level actually used */
    uint64_t errors;  /* r as passed in */
    uint64_t symbols; /* N as passed in */
} ber_interval_t;

/* Gaussian tail probability Q(x). */
KV_EXPORT double ber_qfunc(double x);
/* Symbol error rate of coherent M-PSK (nearest-neighbour bound) at linear Es/N0. */
KV_EXPORT double ber_theory_ser(int m, double esn0);
/* Bit error rate of coherent Gray-coded M-PSK at linear Es/N0. */
KV_EXPORT double ber_theory_ber(int m, double esn0);
/* Es/N0 in dB, within [-10, 40], at which ber_theory_ser equals ser (bisection). */
KV_EXPORT double ber_esn0_db_for_ser(int m, double ser);
/* EVM in dB of a unit point at a uniformly random rotation sliced to the nearest of m points. */
KV_EXPORT double ber_evm_scatter_floor_db(int m);
/* Symbols to discard while timing and carrier loops (noise bandwidths per symbol) settle. */
KV_EXPORT uint64_t ber_settle_syms(double bn_timing, double bn_carrier);
/* First symbol of the measurement window: budget, raised to any positive lock index. */
KV_EXPORT uint64_t ber_settle_from(uint64_t budget, int32_t timing_lock, int32_t carrier_lock);
/* First index from which a lock flag stays high for sustain symbols with at least min_frac of
 * the rest high; -1 when never (sustain 0 means 200, min_frac <= 0 means 0.9). */
KV_EXPORT int32_t ber_lock_symbol(const uint8_t* flags, size_t n, size_t sustain, double min_frac);
/* Self-referenced EVM in dB of cf32 symbols rx[lo, min(hi, n)); 0.0 for windows under 20. */
KV_EXPORT double ber_evm_db(const kv_cf32_t* rx, size_t n, size_t lo, size_t hi, int m);

/* Rate errors/symbols with its exact interval at conf (outside (0, 1): 0.99). */
KV_EXPORT ber_interval_t ber_confidence(uint64_t errors, uint64_t symbols, double conf);

KV_END_DECLS

#endif
