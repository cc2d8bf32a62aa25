/* kvaro: window functions and spectrum utilities (stateless).
 *
 * Complex arrays are kv_cf32_t / kv_cf64_t samples; lengths count complex elements. Spectra are DC-centred: bin k of an N-bin spectrum is frequency (k - N/2)/N
 * cycles per sample. Windows are symmetric (both end samples included). */
#ifndef KVARO_SPECTRUM_H
#define KVARO_SPECTRUM_H

#include "kv_common.h"

KV_BEGIN_DECLS

/* One peak found by find_peaks_f32 (8 bytes, packed into the caller's array). */
typedef struct kv_peak_t {
    float freq_norm; /* interpolated frequency, cycles/sample, DC-centred (DC 0.0, bin 0 -0.5) */
    float peak_db;   /* interpolated level, in the unit of the input trace */
} kv_peak_t;

/* Symmetric Hann window of n samples into w (n = 1 gives 1.0). */
KV_EXPORT void hann_window(float* w, size_t n);

/* Symmetric minimum 4-term Blackman-Harris window of n samples into w. */
KV_EXPORT void blackman_harris_window(float* w, size_t n);

/* Symmetric Kaiser window of n samples with shape beta into w (beta 0 is rectangular). */
KV_EXPORT void kaiser_window(float* w, size_t n, float beta);

/* Equivalent noise bandwidth of any window in bins: n * sum(w^2) / sum(w)^2 (NaN for n = 0). */
KV_EXPORT float kaiser_enbw(const float* w, size_t n);

/* Kaiser beta whose window has a peak sidelobe atten_db below the main lobe (0 for <= 13.26). */
KV_EXPORT double kaiser_beta_for_sidelobe(double atten_db);

/* out[i] = 20 log10(max(|x[i]|, lin_floor)) + offset_db, in float32 throughout. */
KV_EXPORT void magnitude_db_cf32(const kv_cf32_t* x, size_t n, float* out, float lin_floor, float offset_db);

/* As magnitude_db_cf32 with the magnitude and logarithm in float64, the offset added in float32. */
KV_EXPORT void magnitude_db_cf64(const kv_cf64_t* x, size_t n, float* out, double lin_floor, float offset_db);

/* Local maxima of the dB trace db[n] above min_db, parabolically interpolated, highest first.
 * Writes at most n_peaks records to out and returns the count (0 for n < 3 or no memory). */
KV_EXPORT size_t find_peaks_f32(const float* db, size_t n, size_t n_peaks, kv_peak_t* out, float min_db);

/* Bandwidth in Hz holding the central fraction frac of the power pwr[n] (bins of width fs/n).
 * 0 for an empty or non-positive total. */
KV_EXPORT double obw_from_power(const double* pwr, size_t n, double fs, double frac);

/* Median of the trace db[n] (mean of the middle two for even n); 0 for n = 0 or no memory. */
KV_EXPORT double noise_floor_db(const float* db, size_t n);

KV_END_DECLS

#endif
