"""ctypes view of the native functions exported by the kvaro.ber library, for tests."""
import ctypes

from conftest import native_library

lib = native_library("ber")

D = ctypes.c_double
I = ctypes.c_int
I32 = ctypes.c_int32
U64 = ctypes.c_uint64
SZ = ctypes.c_size_t
P = ctypes.c_void_p


class BerInterval(ctypes.Structure):
    _fields_ = [("p_hat", D), ("lo", D), ("hi", D), ("rel", D), ("conf", D),
                ("errors", U64), ("symbols", U64)]


class BerAlign(ctypes.Structure):
    _fields_ = [("lag", I32), ("phase", D), ("stat", D), ("threshold", D), ("margin_db", D),
                ("runner_db", D), ("occurrences", U64), ("slips", U64), ("saturated", I32),
                ("ok", I32)]


_SIGNATURES = {
    "kv_lgamma": (D, [D]),
    "marcum_q": (D, [I, D, D]),
    "det_threshold": (D, [D]),
    "det_threshold_noncoherent": (D, [I, D]),
    "ber_confidence": (BerInterval, [U64, U64, D]),
    "ber_qfunc": (D, [D]),
    "ber_settle_syms": (U64, [D, D]),
    "ber_align_detect": (BerAlign, [P, SZ, P, SZ, I, SZ, SZ, SZ, D, I32]),
    "ber_meter_create": (P, [I, U64, D]),
    "ber_meter_destroy": (None, [P]),
    "ber_meter_set_truth": (I32, [P, P, SZ]),
    "ber_meter_align": (I32, [P, P, SZ, SZ, SZ, SZ, I32, D]),
    "ber_meter_detect": (BerAlign, [P, P, SZ, SZ, SZ, SZ, I32, D]),
    "ber_meter_set_align": (None, [P, ctypes.POINTER(BerAlign), SZ, SZ, SZ]),
    "ber_meter_score": (SZ, [P, P, SZ, SZ, SZ]),
    "ber_meter_get_errors": (U64, [P]),
    "ber_meter_get_symbols": (U64, [P]),
    "ber_meter_get_skipped": (U64, [P]),
    "ber_meter_get_bit_errors": (U64, [P]),
    "frame_meter_create": (P, [U64, D]),
    "frame_meter_destroy": (None, [P]),
    "frame_meter_get_target_errors": (U64, [P]),
    "frame_meter_get_conf": (D, [P]),
    "det_pd": (D, [I, D, D]),
    "det_dwell": (I, [I, D, D, D]),
    "det_snr": (D, [I, D, D]),
    "det_pd_noncoherent": (D, [I, I, D, D]),
    "det_n_noncoh": (I, [I, I, D, D, D]),
    "det_q_inv": (D, [D]),
    "det_threshold_gauss": (D, [D, D, D]),
    "det_dwell_gauss": (I, [D, D, D, D]),
    "det_threshold_f": (D, [I, D]),
    "det_ema_alpha": (D, [D, D]),
    "det_verify_count": (I, [D, D]),
    "det_verify_delay": (D, [I, D]),
    "det_threshold_power": (D, [D]),
    "det_pd_power": (D, [I, D, D]),
    "det_dwell_power": (I, [I, D, D, D]),
    "det_snr_power": (D, [I, D, D]),
}

for _name, (_res, _args) in _SIGNATURES.items():
    _fn = getattr(lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args
    globals()[_name] = _fn


def ptr(array):
    """Data pointer of a contiguous NumPy array."""
    return array.ctypes.data_as(P)
