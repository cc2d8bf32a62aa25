"""The native surface of kvaro's extension modules as ctypes sees it.

Every exported function of the shared libraries is declared here once, as its C prototype
from include/kvaro/*.h, and turned into ctypes signatures by one mapping. kvaro.telemetry and
the tests call the native API only through :func:`library`; the test suite checks these
prototypes and structures against the headers, so a signature cannot be wrong in one place.

Pointers to data are ``c_void_p`` (pass ``array.ctypes.data``, bytes or ``ctypes.byref``),
``const char*`` is ``c_char_p``, and the structures passed by value or by address are the
classes below.
"""

from __future__ import annotations

import ctypes
import importlib
import re
from typing import Any

__all__ = ["Interval", "Align", "TlmStats", "DetResult", "DetResult2D", "DetHit", "library", "prototypes", "ctype_of"]


class Interval(ctypes.Structure):
    """ber_interval_t."""

    _fields_ = [
        ("p_hat", ctypes.c_double),
        ("lo", ctypes.c_double),
        ("hi", ctypes.c_double),
        ("rel", ctypes.c_double),
        ("conf", ctypes.c_double),
        ("errors", ctypes.c_uint64),
        ("symbols", ctypes.c_uint64),
    ]


class Align(ctypes.Structure):
    """ber_align_t."""

    _fields_ = [
        ("lag", ctypes.c_int32),
        ("phase", ctypes.c_double),
        ("stat", ctypes.c_double),
        ("threshold", ctypes.c_double),
        ("margin_db", ctypes.c_double),
        ("runner_db", ctypes.c_double),
        ("occurrences", ctypes.c_uint64),
        ("slips", ctypes.c_uint64),
        ("saturated", ctypes.c_int32),
        ("ok", ctypes.c_int32),
    ]


class TlmStats(ctypes.Structure):
    """kv_tlm_stats_t."""

    _fields_ = [
        ("dropped", ctypes.c_uint64),
        ("emitted", ctypes.c_uint64),
        ("capacity", ctypes.c_uint64),
        ("probes", ctypes.c_uint64),
    ]


class DetResult(ctypes.Structure):
    """det_result_t."""

    _fields_ = [
        ("lag", ctypes.c_uint64),
        ("peak_mag", ctypes.c_float),
        ("noise_est", ctypes.c_float),
        ("test_stat", ctypes.c_float),
    ]


class DetResult2D(ctypes.Structure):
    """det_result2d_t."""

    _fields_ = [
        ("row", ctypes.c_uint64),
        ("col", ctypes.c_uint64),
        ("peak_mag", ctypes.c_float),
        ("noise_est", ctypes.c_float),
        ("test_stat", ctypes.c_float),
    ]


class DetHit(ctypes.Structure):
    """det_hit_t."""

    _fields_ = [
        ("frame", ctypes.c_uint64),
        ("lag", ctypes.c_uint64),
        ("test_stat", ctypes.c_float),
        ("peak_mag", ctypes.c_float),
    ]


STRUCTS: dict[str, type[ctypes.Structure]] = {
    "ber_interval_t": Interval,
    "ber_align_t": Align,
    "kv_tlm_stats_t": TlmStats,
    "det_result_t": DetResult,
    "det_result2d_t": DetResult2D,
    "det_hit_t": DetHit,
}

SCALARS: dict[str, Any] = {
    "void": None,
    "int": ctypes.c_int,
    "float": ctypes.c_float,
    "double": ctypes.c_double,
    "size_t": ctypes.c_size_t,
    "int8_t": ctypes.c_int8,
    "uint8_t": ctypes.c_uint8,
    "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
}

# The prototypes by module, as the headers declare them (parameter names included).
_DECLARATIONS: dict[str, str] = {
    "spectral": """
        // acc_trace.h
        acc_trace_t* acc_trace_create(size_t len, uint32_t mode, double alpha);
        void acc_trace_destroy(acc_trace_t* t);
        void acc_trace_reset(acc_trace_t* t);
        void acc_trace_accumulate(acc_trace_t* t, const float* x, size_t nx);
        size_t acc_trace_value_max_out(const acc_trace_t* t);
        size_t acc_trace_value(const acc_trace_t* t, size_t count, float* out, size_t out_cap);
        size_t acc_trace_state_bytes(const acc_trace_t* t);
        void acc_trace_get_state(const acc_trace_t* t, void* buf);
        int32_t acc_trace_set_state(acc_trace_t* t, const void* buf);
        // corr.h
        corr_state_t* corr_create(const kv_cf32_t* ref, size_t ref_len, uint64_t dwell, int nthreads,
            size_t n_out);
        void corr_destroy(corr_state_t* c);
        void corr_reset(corr_state_t* c);
        void corr_set_ref(corr_state_t* c, const kv_cf32_t* ref);
        size_t corr_execute(corr_state_t* c, const kv_cf32_t* x, size_t x_len, kv_cf32_t* out, size_t out_cap);
        size_t corr_execute_max_out(const corr_state_t* c);
        size_t corr_state_bytes(const corr_state_t* c);
        void corr_get_state(const corr_state_t* c, void* buf);
        int32_t corr_set_state(corr_state_t* c, const void* buf);
        // corr2d.h
        corr2d_state_t* corr2d_create(const kv_cf32_t* ref, size_t ny, size_t nx, uint64_t dwell, int nthreads,
            size_t ny_out, size_t nx_out, int col_out);
        void corr2d_destroy(corr2d_state_t* c);
        void corr2d_reset(corr2d_state_t* c);
        int32_t corr2d_set_ref(corr2d_state_t* c, const kv_cf32_t* ref);
        size_t corr2d_execute(corr2d_state_t* c, const kv_cf32_t* x, size_t x_len, kv_cf32_t* out,
            size_t out_cap);
        size_t corr2d_execute_max_out(const corr2d_state_t* c);
        size_t corr2d_state_bytes(const corr2d_state_t* c);
        void corr2d_get_state(const corr2d_state_t* c, void* buf);
        int32_t corr2d_set_state(corr2d_state_t* c, const void* buf);
        // detector.h
        detector_t* detector_create(const kv_cf32_t* ref, size_t ref_len, uint64_t dwell, size_t noise_lo,
            size_t noise_hi, int noise_mode, float threshold, int nthreads);
        void detector_destroy(detector_t* d);
        void detector_reset(detector_t* d);
        void detector_set_ref(detector_t* d, const kv_cf32_t* ref);
        void detector_set_threshold(detector_t* d, float threshold);
        size_t detector_push(detector_t* d, const kv_cf32_t* x, size_t x_len, det_result_t* results,
            size_t max_results);
        size_t detector_push_consumed(detector_t* d, const kv_cf32_t* x, size_t x_len, det_result_t* results,
            size_t max_results, size_t* consumed);
        size_t detector_scan(detector_t* d, const kv_cf32_t* x, size_t count, size_t hop, size_t kept,
            float threshold, float* noise, float* best, size_t frames_cap, det_hit_t* hits, size_t hits_cap,
            size_t* hit_count);
        size_t detector_state_bytes(const detector_t* d);
        void detector_get_state(const detector_t* d, void* buf);
        int32_t detector_set_state(detector_t* d, const void* buf);
        // detector2d.h
        detector2d_t* detector2d_create(const kv_cf32_t* ref, size_t ny, size_t nx, uint64_t dwell,
            size_t noise_lo, size_t noise_hi, int noise_mode, float threshold, int nthreads);
        void detector2d_destroy(detector2d_t* d);
        void detector2d_reset(detector2d_t* d);
        int32_t detector2d_set_ref(detector2d_t* d, const kv_cf32_t* ref);
        void detector2d_set_threshold(detector2d_t* d, float threshold);
        size_t detector2d_push(detector2d_t* d, const kv_cf32_t* x, size_t x_len, det_result2d_t* results,
            size_t max_results);
        size_t detector2d_push_consumed(detector2d_t* d, const kv_cf32_t* x, size_t x_len,
            det_result2d_t* results, size_t max_results, size_t* consumed);
        size_t detector2d_state_bytes(const detector2d_t* d);
        void detector2d_get_state(const detector2d_t* d, void* buf);
        int32_t detector2d_set_state(detector2d_t* d, const void* buf);
        // fft.h
        fft_state_t* fft_create(size_t n, int sign, int nthreads);
        void fft_destroy(fft_state_t* state);
        void fft_reset(fft_state_t* state);
        size_t fft_execute_cf64(fft_state_t* state, const kv_cf64_t* in, size_t in_count, kv_cf64_t* out,
            size_t out_capacity);
        size_t fft_execute_cf64_max_out(const fft_state_t* state);
        size_t fft_execute_cf32(fft_state_t* state, const kv_cf32_t* in, size_t in_count, kv_cf32_t* out,
            size_t out_capacity);
        size_t fft_execute_cf32_max_out(const fft_state_t* state);
        size_t fft_execute_inplace_cf64(fft_state_t* state, const kv_cf64_t* in, size_t in_count,
            kv_cf64_t* out, size_t out_capacity);
        size_t fft_execute_inplace_cf64_max_out(const fft_state_t* state);
        size_t fft_execute_inplace_cf32(fft_state_t* state, const kv_cf32_t* in, size_t in_count,
            kv_cf32_t* out, size_t out_capacity);
        size_t fft_execute_inplace_cf32_max_out(const fft_state_t* state);
        size_t fft_execute_ci16(fft_state_t* state, const int16_t* iq, size_t in_count, kv_cf32_t* out);
        size_t fft_execute_ci16_max_out(const fft_state_t* state);
        size_t fft_execute_ci8(fft_state_t* state, const int8_t* iq, size_t in_count, kv_cf32_t* out);
        size_t fft_execute_ci8_max_out(const fft_state_t* state);
        fft2d_state_t* fft2d_create(size_t ny, size_t nx, int sign, int nthreads);
        void fft2d_destroy(fft2d_state_t* state);
        void fft2d_reset(fft2d_state_t* state);
        size_t fft2d_execute_cf64(fft2d_state_t* state, const kv_cf64_t* in, size_t in_count, kv_cf64_t* out,
            size_t out_capacity);
        size_t fft2d_execute_cf64_max_out(const fft2d_state_t* state);
        size_t fft2d_execute_cf32(fft2d_state_t* state, const kv_cf32_t* in, size_t in_count, kv_cf32_t* out,
            size_t out_capacity);
        size_t fft2d_execute_cf32_max_out(const fft2d_state_t* state);
        size_t fft2d_execute_inplace_cf64(fft2d_state_t* state, const kv_cf64_t* in, size_t in_count,
            kv_cf64_t* out, size_t out_capacity);
        size_t fft2d_execute_inplace_cf64_max_out(const fft2d_state_t* state);
        size_t fft2d_execute_inplace_cf32(fft2d_state_t* state, const kv_cf32_t* in, size_t in_count,
            kv_cf32_t* out, size_t out_capacity);
        size_t fft2d_execute_inplace_cf32_max_out(const fft2d_state_t* state);
        // pocketfft.h
        pocketfft_plan_t* pocketfft_plan_1d(size_t n, int sign);
        pocketfft_plan_t* pocketfft_plan_2d(size_t ny, size_t nx, int sign);
        void pocketfft_destroy_plan(pocketfft_plan_t* plan);
        int pocketfft_execute_1d(pocketfft_plan_t* plan, const kv_cf64_t* in, kv_cf64_t* out);
        void pocketfft_execute_1d_cf32(pocketfft_plan_t* plan, const kv_cf32_t* in, kv_cf32_t* out);
        void pocketfft_execute_1d_ci16(pocketfft_plan_t* plan, const int16_t* iq, kv_cf32_t* out);
        void pocketfft_execute_1d_ci8(pocketfft_plan_t* plan, const int8_t* iq, kv_cf32_t* out);
        void pocketfft_execute_2d(pocketfft_plan_t* plan, const kv_cf64_t* in, kv_cf64_t* out);
        void pocketfft_execute_2d_cf32(pocketfft_plan_t* plan, const kv_cf32_t* in, kv_cf32_t* out);
        int32_t pocketfft_tune_1d(size_t n, int sign, double seconds);
        int32_t pocketfft_tune_2d(size_t ny, size_t nx, int sign, double seconds);
        int32_t pocketfft_tune_effort(size_t ny, size_t nx, int sign, double seconds, int32_t effort);
        int32_t pocketfft_plan_measured(const pocketfft_plan_t* plan);
        size_t pocketfft_wisdom_bytes(void* buf, size_t cap);
        int32_t pocketfft_wisdom_status(char* path, size_t cap);
        // psd.h
        psd_t* psd_create(size_t n, double fs, uint32_t window, float beta, size_t pad, double full_scale,
            uint64_t bits, uint32_t mode, double alpha);
        void psd_destroy(psd_t* p);
        void psd_reset(psd_t* p);
        void psd_accumulate(psd_t* p, const kv_cf32_t* x, size_t count);
        void psd_accumulate_real(psd_t* p, const float* x, size_t count);
        size_t psd_accumulate_rows(psd_t* p, const kv_cf32_t* x, size_t count, size_t hop, uint64_t per_row,
            uint64_t filled, double* rows, size_t rows_cap);
        int psd_accumulate_stored(psd_t* const* lanes, size_t nlanes, size_t hop, const void* raw, uint32_t format,
            size_t count);
        int psd_accumulate_file(psd_t* const* lanes, size_t nlanes, size_t hop, int fd, uint64_t offset,
            uint32_t format, uint64_t count, uint64_t* delivered, int* error);
        size_t psd_power_twosided(psd_t* p, size_t count, float* out, size_t out_cap);
        size_t psd_power_onesided(psd_t* p, size_t count, float* out, size_t out_cap);
        size_t psd_psd_db(psd_t* p, size_t count, float* out, size_t out_cap);
        size_t psd_psd_dbhz(psd_t* p, size_t count, float* out, size_t out_cap);
        size_t psd_band_power(psd_t* p, const double* bands, size_t nvals, float* out, size_t out_cap);
        double psd_total_band_power(psd_t* p, const double* bands, size_t nvals);
        double psd_occupied_bw(psd_t* p, double fraction);
        double psd_noise_floor(psd_t* p);
        double psd_snr(psd_t* p, double lo_hz, double hi_hz);
        double psd_sfdr(psd_t* p, float min_db);
        size_t psd_power_twosided_max_out(const psd_t* p);
        size_t psd_power_onesided_max_out(const psd_t* p);
        size_t psd_psd_db_max_out(const psd_t* p);
        size_t psd_psd_dbhz_max_out(const psd_t* p);
        size_t psd_band_power_max_out(const psd_t* p);
        size_t psd_state_bytes(const psd_t* p);
        void psd_get_state(const psd_t* p, void* buf);
        int32_t psd_set_state(psd_t* p, const void* buf);
        // spectrum.h
        void hann_window(float* w, size_t n);
        void blackman_harris_window(float* w, size_t n);
        void kaiser_window(float* w, size_t n, float beta);
        float kaiser_enbw(const float* w, size_t n);
        double kaiser_beta_for_sidelobe(double atten_db);
        void magnitude_db_cf32(const kv_cf32_t* x, size_t n, float* out, float lin_floor, float offset_db);
        void magnitude_db_cf64(const kv_cf64_t* x, size_t n, float* out, double lin_floor, float offset_db);
        size_t find_peaks_f32(const float* db, size_t n, size_t n_peaks, kv_peak_t* out, float min_db);
        double obw_from_power(const double* pwr, size_t n, double fs, double frac);
        double noise_floor_db(const float* db, size_t n);
    """,
    "ber": """
        // ber.h
        double ber_qfunc(double x);
        double ber_theory_ser(int m, double esn0);
        double ber_theory_ber(int m, double esn0);
        double ber_esn0_db_for_ser(int m, double ser);
        double ber_evm_scatter_floor_db(int m);
        uint64_t ber_settle_syms(double bn_timing, double bn_carrier);
        uint64_t ber_settle_from(uint64_t budget, int32_t timing_lock, int32_t carrier_lock);
        int32_t ber_lock_symbol(const uint8_t* flags, size_t n, size_t sustain, double min_frac);
        double ber_evm_db(const kv_cf32_t* rx, size_t n, size_t lo, size_t hi, int m);
        ber_interval_t ber_confidence(uint64_t errors, uint64_t symbols, double conf);
        // ber_meter.h
        ber_meter_t* ber_meter_create(int m, uint64_t target_errors, double conf);
        void ber_meter_destroy(ber_meter_t* meter);
        void ber_meter_reset(ber_meter_t* meter);
        int32_t ber_meter_set_truth(ber_meter_t* meter, const uint8_t* truth, size_t len);
        ber_align_t ber_align_detect(const kv_cf32_t* rx, size_t rx_len, const uint8_t* truth, size_t truth_len,
            int m, size_t t0, size_t n_marker, size_t period, double pfa, int32_t lag_span);
        ber_align_t ber_meter_detect(const ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t t0,
            size_t n_marker, size_t period, int32_t lag_span, double pfa);
        int32_t ber_meter_align(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t t0,
            size_t n_marker, size_t period, int32_t lag_span, double pfa);
        void ber_meter_set_align(ber_meter_t* meter, const ber_align_t* align, size_t t0, size_t n_marker,
            size_t period);
        size_t ber_meter_score(ber_meter_t* meter, const kv_cf32_t* rx, size_t rx_len, size_t lo, size_t hi);
        ber_interval_t ber_meter_ser(const ber_meter_t* meter);
        ber_interval_t ber_meter_ber(const ber_meter_t* meter);
        ber_interval_t ber_meter_interval(const ber_meter_t* meter, uint64_t errors, uint64_t symbols);
        int32_t ber_meter_get_enough(const ber_meter_t* meter);
        uint64_t ber_meter_get_errors(const ber_meter_t* meter);
        uint64_t ber_meter_get_symbols(const ber_meter_t* meter);
        uint64_t ber_meter_get_bit_errors(const ber_meter_t* meter);
        uint64_t ber_meter_get_bits(const ber_meter_t* meter);
        uint64_t ber_meter_get_skipped(const ber_meter_t* meter);
        int32_t ber_meter_get_m(const ber_meter_t* meter);
        uint64_t ber_meter_get_target_errors(const ber_meter_t* meter);
        double ber_meter_get_conf(const ber_meter_t* meter);
        int32_t ber_meter_get_lag(const ber_meter_t* meter);
        double ber_meter_get_phase(const ber_meter_t* meter);
        double ber_meter_get_align_stat(const ber_meter_t* meter);
        double ber_meter_get_align_margin_db(const ber_meter_t* meter);
        double ber_meter_get_align_runner_db(const ber_meter_t* meter);
        uint64_t ber_meter_get_align_occurrences(const ber_meter_t* meter);
        uint64_t ber_meter_get_align_slips(const ber_meter_t* meter);
        int32_t ber_meter_get_align_saturated(const ber_meter_t* meter);
        int32_t ber_meter_get_align_ok(const ber_meter_t* meter);
        size_t ber_meter_get_truth(const ber_meter_t* meter, uint8_t* out, size_t capacity);
        ber_align_t ber_meter_get_align(const ber_meter_t* meter);
        void ber_meter_get_geometry(const ber_meter_t* meter, size_t* t0, size_t* n_marker, size_t* period);
        void ber_meter_restore_align(ber_meter_t* meter, const ber_align_t* align, size_t t0, size_t n_marker,
            size_t period);
        int32_t ber_meter_merge(ber_meter_t* dst, const ber_meter_t* src);
        size_t ber_meter_state_bytes(const ber_meter_t* meter);
        void ber_meter_get_state(const ber_meter_t* meter, void* buf);
        int32_t ber_meter_set_state(ber_meter_t* meter, const void* buf);
        // detection.h
        double kv_lgamma(double x);
        double marcum_q(int M, double a, double b);
        double det_threshold(double pfa);
        double det_threshold_noncoherent(int n, double pfa);
        double det_pd(int n, double snr, double threshold);
        int det_dwell(int max_n, double snr, double pd, double pfa);
        double det_snr(int n, double pd, double pfa);
        double det_pd_noncoherent(int n, int looks, double snr, double threshold);
        int det_n_noncoh(int n, int max_looks, double snr, double pd, double pfa);
        double det_q_inv(double p);
        double det_threshold_gauss(double delta, double pd, double pfa);
        int det_dwell_gauss(double delta, double var, double pd, double pfa);
        double det_threshold_f(int dof, double pfa);
        double det_ema_alpha(double snr_db, double target_db);
        int det_verify_count(double p, double target);
        double det_verify_delay(int n, double p);
        double det_threshold_power(double pfa);
        double det_pd_power(int n, double snr, double threshold);
        int det_dwell_power(int max_n, double snr, double pd, double pfa);
        double det_snr_power(int n, double pd, double pfa);
        // frame_meter.h
        frame_meter_t* frame_meter_create(uint64_t target_errors, double conf);
        void frame_meter_destroy(frame_meter_t* fm);
        void frame_meter_reset(frame_meter_t* fm);
        void frame_meter_add(frame_meter_t* fm, int32_t sync_ok, int32_t crc);
        ber_interval_t frame_meter_fer(const frame_meter_t* fm);
        ber_interval_t frame_meter_sync_miss(const frame_meter_t* fm);
        int32_t frame_meter_get_enough(const frame_meter_t* fm);
        uint64_t frame_meter_get_frames(const frame_meter_t* fm);
        uint64_t frame_meter_get_sync_detected(const frame_meter_t* fm);
        uint64_t frame_meter_get_crc_passed(const frame_meter_t* fm);
        uint64_t frame_meter_get_errors(const frame_meter_t* fm);
        uint64_t frame_meter_get_target_errors(const frame_meter_t* fm);
        double frame_meter_get_conf(const frame_meter_t* fm);
        int32_t frame_meter_merge(frame_meter_t* dst, const frame_meter_t* src);
        size_t frame_meter_state_bytes(const frame_meter_t* fm);
        void frame_meter_get_state(const frame_meter_t* fm, void* buf);
        int32_t frame_meter_set_state(frame_meter_t* fm, const void* buf);
    """,
    "agc": """
        // ext/agc_tlm_capsule.hpp (the binding's own export)
        PyObject* kv_tlm_capsule_new(kv_tlm* ctx);
        // agc.h
        agc_t* agc_create(double ref_db, double loop_bw, double alpha);
        void agc_destroy(agc_t* agc);
        void agc_reset(agc_t* agc);
        void agc_steps(agc_t* agc, const kv_cf32_t* in, kv_cf32_t* out, uint64_t n);
        int32_t agc_set_telemetry(agc_t* agc, kv_tlm* ctx, const char* prefix, uint32_t decim);
        double agc_get_applied_gain_db(const agc_t* agc);
        size_t agc_state_bytes(const agc_t* agc);
        void agc_get_state(const agc_t* agc, void* buf);
        int32_t agc_set_state(agc_t* agc, const void* buf);
        size_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);
        size_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);
        // kv_tlm.h
        kv_tlm* kv_tlm_create(size_t capacity);
        void kv_tlm_destroy(kv_tlm* ctx);
        int32_t kv_tlm_probe(kv_tlm* ctx, const char* name, uint32_t decim);
        int32_t kv_tlm_probe_id(const kv_tlm* ctx, const char* name);
        int32_t kv_tlm_set_decim(kv_tlm* ctx, const char* name, uint32_t decim);
        int32_t kv_tlm_emit_checked(kv_tlm* ctx, uint32_t id, double value);
        const char* kv_tlm_probe_name(const kv_tlm* ctx, int32_t id);
        uint32_t kv_tlm_probe_count(const kv_tlm* ctx);
        int32_t kv_tlm_probe_id_at(const kv_tlm* ctx, size_t index);
        uint64_t kv_tlm_capacity(const kv_tlm* ctx);
        uint64_t kv_tlm_block_bound(const kv_tlm* ctx, uint64_t updates);
        uint64_t kv_tlm_avail(const kv_tlm* ctx);
        uint64_t kv_tlm_read_max_out(const kv_tlm* ctx);
        uint64_t kv_tlm_read(kv_tlm* ctx, uint64_t max_events, kv_tlm_event_t* dst, uint64_t dst_cap);
        int32_t kv_tlm_resize(kv_tlm* ctx, uint64_t capacity);
        void kv_tlm_demux_counts(const kv_tlm_event_t* events, uint64_t n, uint64_t* counts, uint64_t k);
        void kv_tlm_demux(const kv_tlm_event_t* events, uint64_t n, float* const* values,
            uint64_t* const* stamps, const uint64_t* caps, uint64_t k);
        uint64_t kv_tlm_dropped(const kv_tlm* ctx);
        kv_tlm_stats_t kv_tlm_stats(const kv_tlm* ctx);
        uint64_t kv_tlm_emitted(const kv_tlm* ctx, int32_t id);
    """,
    "_iq": """
        // iq.h
        int iq_convert_ci16_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ci16_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ci32_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ci32_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ci8(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_cu8(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_cf64_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_cf64_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_cf32_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_cf32_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_rf32_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_rf32_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_rf64_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_rf64_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ri32_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ri32_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ri16_le(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ri16_be(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ri8(const void* in, size_t count, kv_cf32_t* out);
        int iq_convert_ru8(const void* in, size_t count, kv_cf32_t* out);
    """,
}


def ctype_of(c_type: str) -> Any:
    """The ctypes type of a C type written as in the headers ("const kv_cf32_t*", "size_t")."""
    t = " ".join(c_type.replace("*", " * ").split())
    bare = re.sub(r"\bconst\b", "", t)
    stars = bare.count("*")
    base = " ".join(bare.replace("*", " ").split())
    if stars == 0:
        if base in SCALARS:
            return SCALARS[base]
        if base in STRUCTS:
            return STRUCTS[base]
        raise ValueError(f"no ctypes mapping for C type {c_type!r}")
    if stars == 1 and base == "char":
        return ctypes.c_char_p
    if stars == 1 and base == "PyObject":
        return ctypes.py_object
    if stars == 1 and base in STRUCTS:
        return ctypes.POINTER(STRUCTS[base])
    if stars == 1 and base == "size_t":
        return ctypes.POINTER(ctypes.c_size_t)
    return ctypes.c_void_p


def _split_type(param: str) -> str:
    """The type of one declared parameter ("const float* x" -> "const float*")."""
    words = param.replace("*", "* ").split()
    if len(words) > 1 and re.fullmatch(r"\w+", words[-1]) and words[-1] not in SCALARS and words[-1] != "const":
        words = words[:-1]
    return " ".join(words).replace("* ", "*").replace(" *", "*")


def prototypes(module: str) -> dict[str, tuple[str, list[str]]]:
    """name -> (return type, parameter types) of every function kvaro.<module> exports."""
    result: dict[str, tuple[str, list[str]]] = {}
    text = re.sub(r"//[^\n]*", "", _DECLARATIONS[module])
    for decl in filter(None, (" ".join(d.split()) for d in text.split(";"))):
        m = re.fullmatch(r"(.+?)\s*\b(\w+)\s*\((.*)\)", decl)
        if m is None:
            raise ValueError(f"unreadable declaration {decl!r}")
        params = [p.strip() for p in m.group(3).split(",") if p.strip() and p.strip() != "void"]
        result[m.group(2)] = (_split_type(m.group(1)), [_split_type(p) for p in params])
    return result


_libraries: dict[tuple[str, bool], ctypes.CDLL] = {}


def library(module: str, hold_gil: bool = False) -> ctypes.CDLL:
    """The shared library of kvaro.<module> with the signature of every exported function set.

    hold_gil gives a ctypes.PyDLL, which keeps the interpreter lock during each call."""
    key = (module, hold_gil)
    lib: ctypes.CDLL | None = _libraries.get(key)
    if lib is None:
        path = importlib.import_module(f"kvaro.{module}").__file__
        lib = ctypes.PyDLL(path) if hold_gil else ctypes.CDLL(path)
        for name, (restype, argtypes) in prototypes(module).items():
            fn = getattr(lib, name)
            fn.restype = ctype_of(restype)
            fn.argtypes = [ctype_of(t) for t in argtypes]
        _libraries[key] = lib
    return lib
