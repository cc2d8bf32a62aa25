/* kvaro: averaging power-spectrum estimator.
 *
 * Cuts cf32 or real float32 input into frames of n samples, windows each, zero-pads it to nfft
 * (the next power of two of n * pad), transforms it and folds its power, DC-centred (bin k is
 * (k - nfft/2) * fs / nfft Hz), into a trace accumulator. Queries read the trace in linear power,
 * dBFS and dB/Hz and measure band power, occupied bandwidth, noise floor, SNR and SFDR. */
#ifndef KVARO_PSD_H
#define KVARO_PSD_H

#include "kv_common.h"

KV_BEGIN_DECLS

typedef struct psd_t psd_t;

/* Windows. */
#define PSD_WINDOW_HANN 0u
#define PSD_WINDOW_KAISER 1u
#define PSD_WINDOW_BLACKMAN_HARRIS 2u

/* New estimator, or null for n < 2, fs <= 0, window > 2, full_scale <= 0, mode > 3, a size that
 * cannot be represented, or no memory. bits > 0 sets full_scale to 2^(bits - 1); pad 0 is 1;
 * beta is the Kaiser shape; mode and alpha are those of acc_trace_create. */
KV_EXPORT psd_t* psd_create(size_t n, double fs, uint32_t window, float beta, size_t pad,
                            double full_scale, uint64_t bits, uint32_t mode, double alpha);

/* Releases the estimator; null is a no-op. */
KV_EXPORT void psd_destroy(psd_t* p);

/* Empties the trace (frame count 0). */
KV_EXPORT void psd_reset(psd_t* p);

/* Folds floor(count / n) whole frames of cf32 samples; the remainder is dropped. */
KV_EXPORT void psd_accumulate(psd_t* p, const kv_cf32_t* x, size_t count);

/* As psd_accumulate for real float32 samples. */
KV_EXPORT void psd_accumulate_real(psd_t* p, const float* x, size_t count);

/* Spectrogram rows, without the trace (which stays as it is): the frames of n samples that start
 * every hop samples of x and lie wholly inside its count samples, each windowed and transformed
 * as psd_accumulate does. Each frame adds its two-sided power, every value exactly as
 * psd_power_twosided gives it for that frame alone (float32), in float64 to the row being
 * filled. rows holds rows_cap rows of nfft values, DC-centred: rows[0] is the row being filled,
 * which holds `filled` frames already and is added to; each later row is zeroed before its
 * first frame. A row takes per_row frames, then the next one starts. Folding stops when the
 * frames run out or the last row is full. Returns the frames folded: 0 for hop 0, per_row 0,
 * filled >= per_row, rows_cap 0 or count < n. */
KV_EXPORT size_t psd_accumulate_rows(psd_t* p, const kv_cf32_t* x, size_t count, size_t hop, uint64_t per_row,
                                     uint64_t filled, double* rows, size_t rows_cap);

/* Stored sample formats of psd_accumulate_stored and psd_accumulate_file, converted to cf32
 * exactly as the iq_convert_* function of the same name does. */
#define PSD_STORED_CF32_LE 0u
#define PSD_STORED_CF32_BE 1u
#define PSD_STORED_CI16_LE 2u
#define PSD_STORED_CI16_BE 3u
#define PSD_STORED_CI8 4u
#define PSD_STORED_CU8 5u
#define PSD_STORED_CF64_LE 6u
#define PSD_STORED_CF64_BE 7u
/* Welch lanes over count stored samples of `format` at raw: lane j of the nlanes estimators,
 * each of frame length n = nlanes * hop, folds the frames that start at j * hop + k * n and lie
 * wholly inside the samples, exactly as psd_accumulate(lanes[j], x + j * hop, count - j * hop)
 * with x the converted samples. Each block of samples is converted once into a buffer every
 * lane reads. KV_OK, or KV_EREFUSED (nothing folded) for an unknown format, no lanes, hop 0, a
 * lane of another n, or no memory. */
KV_EXPORT int psd_accumulate_stored(psd_t* const* lanes, size_t nlanes, size_t hop, const void* raw, uint32_t format,
                                    size_t count);
/* The same over count samples read with pread from fd, the first at byte `offset`. *delivered
 * is the samples read (fewer than count when the file ends first; the frames wholly inside
 * them are folded) and *error the errno of a failed read (0 when none). KV_OK, or KV_EREFUSED
 * (nothing read) as above or for fd < 0, a null output pointer or positions past INT64_MAX. */
KV_EXPORT int psd_accumulate_file(psd_t* const* lanes, size_t nlanes, size_t hop, int fd, uint64_t offset,
                                  uint32_t format, uint64_t count, uint64_t* delivered, int* error);
/* Trace outputs. Each writes at most out_cap values and returns the count; 0 before any frame.
 * count is the caller's requested count and is not used. */
/* Linear power, DC-centred, a tone of amplitude A on a bin reads A^2 there. */
KV_EXPORT size_t psd_power_twosided(psd_t* p, size_t count, float* out, size_t out_cap);
/* Folded one-sided power, index i is i * fs / nfft; nfft/2 + 1 values (the last is -fs/2). */
KV_EXPORT size_t psd_power_onesided(psd_t* p, size_t count, float* out, size_t out_cap);
/* dBFS, floored at -200: a tone of amplitude full_scale on a bin reads 0 dBFS. */
KV_EXPORT size_t psd_psd_db(psd_t* p, size_t count, float* out, size_t out_cap);
/* dBFS per Hz: psd_psd_db minus 10 log10(rbw). */
KV_EXPORT size_t psd_psd_dbhz(psd_t* p, size_t count, float* out, size_t out_cap);

/* Integrated power in dBFS of each band given as (lo, hi) Hz pairs in bands[nvals]; a band
 * outside the spectrum or with a NaN edge reads -200. Writes min(nvals/2, out_cap) values. */
KV_EXPORT size_t psd_band_power(psd_t* p, const double* bands, size_t nvals, float* out, size_t out_cap);
/* Sum of the band powers of bands[nvals] in dBFS; -200 before any frame or for nvals < 2. */
KV_EXPORT double psd_total_band_power(psd_t* p, const double* bands, size_t nvals);
/* Bandwidth in Hz holding the central fraction of the total power; 0 before any frame. */
KV_EXPORT double psd_occupied_bw(psd_t* p, double fraction);
/* Median of the dBFS trace; 0 before any frame. */
KV_EXPORT double psd_noise_floor(psd_t* p);
/* Highest dBFS bin in [lo_hz, hi_hz] over the noise floor; 0 for a band outside the spectrum,
 * with a NaN edge, or before any frame. */
KV_EXPORT double psd_snr(psd_t* p, double lo_hz, double hi_hz);
/* Difference of the two highest interpolated peaks above min_db; 0 with fewer than two. */
KV_EXPORT double psd_sfdr(psd_t* p, float min_db);

/* Capacity queries: nfft for the two-sided outputs, nfft/2 + 1 one-sided, 0 for band power
 * (the caller sizes that from the band count). */
KV_EXPORT size_t psd_power_twosided_max_out(const psd_t* p);
KV_EXPORT size_t psd_power_onesided_max_out(const psd_t* p);
KV_EXPORT size_t psd_psd_db_max_out(const psd_t* p);
KV_EXPORT size_t psd_psd_dbhz_max_out(const psd_t* p);
KV_EXPORT size_t psd_band_power_max_out(const psd_t* p);

/* Snapshot "PSD " v1 around the trace's "ATRC" snapshot: 8 * nfft + 40 bytes. */
KV_EXPORT size_t psd_state_bytes(const psd_t* p);
KV_EXPORT void psd_get_state(const psd_t* p, void* buf);
/* 0 when restored, -4 when the snapshot (or its nested trace) is rejected. */
KV_EXPORT int32_t psd_set_state(psd_t* p, const void* buf);

KV_END_DECLS

#endif
