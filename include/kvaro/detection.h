/* kvaro detection: the generalized Marcum Q function and the detection-theory calculators
 * built on it (detection probabilities, thresholds, dwell lengths, look counts, SNRs,
 * Gaussian-approximation and F-ratio variants, smoothing and verification helpers).
 * Amplitude forms take the per-sample amplitude SNR and an envelope threshold in units of
 * the per-component noise deviation; _power forms take power SNR and a threshold on power
 * normalised by the total noise power. Counts are int; -1 means "cannot be reached".
 * All functions are pure and reentrant, allocate nothing and terminate for any input. */
#ifndef KVARO_DETECTION_H
#define KVARO_DETECTION_H

#include "kv_common.h"

KV_BEGIN_DECLS

/* ln|Gamma(x)| (reentrant). */
KV_EXPORT double kv_lgamma(double x);
/* Generalized Marcum Q function Q_M(a, b). NaN arguments, and non-centralities too large for
 * the Poisson series (a^2/2 beyond 2^31), give NaN. */
KV_EXPORT double marcum_q(int M, double a, double b);
/* Envelope threshold with single-look Rayleigh false-alarm probability pfa: sqrt(-2 ln pfa). */
KV_EXPORT double det_threshold(double pfa);
/* Threshold T with marcum_q(n, 0, T) = pfa (bisection). */
KV_EXPORT double det_threshold_noncoherent(int n, double pfa);

/* Detection probability after n coherently integrated samples: Q_1(sqrt(2n) snr, threshold). */
KV_EXPORT double det_pd(int n, double snr, double threshold);
/* Smallest n in 1..max_n reaching pd at pfa, else -1. */
KV_EXPORT int det_dwell(int max_n, double snr, double pd, double pfa);
/* Amplitude SNR at which n samples reach pd at pfa; +inf when pd > 1 (unreachable). */
KV_EXPORT double det_snr(int n, double pd, double pfa);
/* Detection probability of looks envelopes of n samples each: Q_looks(sqrt(2 n looks) snr, T). */
KV_EXPORT double det_pd_noncoherent(int n, int looks, double snr, double threshold);
/* Smallest look count in 1..max_looks reaching pd at pfa, else -1. */
KV_EXPORT int det_n_noncoh(int n, int max_looks, double snr, double pd, double pfa);
/* x with Q(x) = p; 0 outside (0, 1). */
KV_EXPORT double det_q_inv(double p);
/* Gaussian-approximation threshold above the noise mean for a mean shift delta; 0 if invalid. */
KV_EXPORT double det_threshold_gauss(double delta, double pd, double pfa);
/* Gaussian-approximation sample count for shift delta and variance var; -1 if invalid. */
KV_EXPORT int det_dwell_gauss(double delta, double var, double pd, double pfa);
/* Threshold t with P(F > t) = pfa for an F(dof, dof) ratio; 0 if invalid. */
KV_EXPORT double det_threshold_f(int dof, double pfa);
/* Exponential-average coefficient whose noise reduction lifts snr_db to target_db. */
KV_EXPORT double det_ema_alpha(double snr_db, double target_db);
/* Consecutive confirmations k with p^k <= target (1 when already met, INT_MAX when never). */
KV_EXPORT int det_verify_count(double p, double target);
/* Expected looks until n consecutive successes of probability p. */
KV_EXPORT double det_verify_delay(int n, double p);
/* Power threshold with false-alarm probability pfa: -ln pfa. */
KV_EXPORT double det_threshold_power(double pfa);
/* Power form of det_pd: Q_1(sqrt(2 n snr), sqrt(2 threshold)). */
KV_EXPORT double det_pd_power(int n, double snr, double threshold);
/* Power form of det_dwell. */
KV_EXPORT int det_dwell_power(int max_n, double snr, double pd, double pfa);
/* Power SNR at which n samples reach pd at pfa: det_snr squared. */
KV_EXPORT double det_snr_power(int n, double pd, double pfa);

KV_END_DECLS

#endif
