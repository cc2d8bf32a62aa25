// Python types spectral.Corr and spectral.CorrDetector over the 1-D correlator and detector.
#include "pyframe.hpp"

#include <cstring>

#include "kvaro/corr.h"
#include "kvaro/detector.h"
#include "spectral/corr_record.hpp"
#include "spectral/detector_record.hpp"
#include "spectral_corr.hpp"
#include "spectral_correlator.hpp"
#include "spectral_detector.hpp"

namespace {

using kv::py::Array;
using kv::py::live;

// Pairs the correlator's stored reference, n samples long, with the detector record so that
// pickling can rebuild the constructor arguments. The reference is reached through d->correlator,
// so the detector needs a live correlator here. The unnamed first parameter is there for the
// callback signature and is ignored.
PyObject* detector_args(PyObject*, detector_t* d) noexcept {
    return kv::py::detector_args(kv::py::samples_copy(d->correlator->ref.data(), 1, d->correlator->n, false), d, 1);
}

// ---------------------------------------------------------------------------------------
// Corr

int CorrObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // Names, format letters and target pointers must stay in the same order: O for ref, then K, i,
    // K for the optional three. PyArg_ParseTupleAndKeywords scans this list to its null
    // terminator.
    static const char* keywords[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
    PyObject* ref_obj = nullptr;
    // An omitted optional argument leaves its variable untouched, so these initialisers are the
    // real defaults.
    unsigned long long dwell = 1, n_out = 0;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KiK", kv::py::kwlist(keywords), &ref_obj, &dwell,
                                     &nthreads, &n_out))
        return -1;
    // Holding the converted array in a local keeps its data pointer valid until corr_create has
    // returned.
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    // Calling __init__ again on a live object replaces its state. The release waits until parsing
    // and conversion have succeeded, so a bad argument leaves the existing state in place.
    kv::py::release_handle<corr_state_t, corr_destroy>(self);
    corr_state_t* c = corr_create(ref.data<kv_cf32_t>(), ref.size(), dwell, nthreads, n_out);
    return kv::py::finish_init(self, c, PyExc_MemoryError, "corr_create returned NULL");
}

// The defaults quoted here repeat the initialisers in CorrObj_init, so change both together. As an
// example of the lag sign, ref = [1, 0, 0, 0] and x = [0, 0, 1, 0] give c[k] = x[k], so the peak
// sits at lag 2.
constexpr const char kCorr_doc[] =
    KV_SIG("Corr(ref, dwell=1, nthreads=1, n_out=0)")
    "Corr(ref, dwell=1, nthreads=1, n_out=0)\n\n"
    "FFT cross-correlator with coherent integrate-and-dump.\n\n"
    "Each execute(x) takes one frame of n = len(ref) complex64 samples and adds its\n"
    "cross-spectrum against the reference; every dwell-th frame dumps the circular\n"
    "cross-correlation c[k] = sum_p x[(p + k) mod n] * conj(ref[p]), summed over the dwell\n"
    "(lag k is the advance that lines the input up with the reference). With n_out > n the\n"
    "summed cross-spectrum is zero-padded to n_out bins before the inverse FFT, giving the\n"
    "band-limited interpolation of the same correlation on n_out lags at the native scale.\n\n"
    "dwell must be >= 1. nthreads is accepted for compatibility and has no effect.\n"
    "The state snapshot (get_state/set_state) carries the frame count and the accumulator.";

constexpr const char kCorr_reset[] =
    KV_SIG("reset($self, /)") "Zero the accumulator and reset the integration counter to 0.";

constexpr const char kCorr_execute[] =
    KV_SIG("execute($self, /, x, out=None)") "execute(x, out) -> ndarray\n\n"
    "Accumulate one frame (the first n samples of x, zero-filled when shorter). On the dwell-th\n"
    "frame return the n_out-lag correlation (a view of out when given) and restart the dwell;\n"
    "otherwise return None and leave out untouched.";

constexpr const char kCorr_execute_max_out[] =
    KV_SIG("execute_max_out($self, /)") "execute_max_out() -> int\n\nValues per dump: n_out.";

constexpr const char kCorr_n_out[] =
    "Output length (== n unless decoupled).";

constexpr const char kCorr_dwell[] =
    "Integration depth; dump every dwell calls.";

// With dwell=3 this reads 1 and 2 after the first two frames, then 0 after the third, which dumps.
constexpr const char kCorr_count[] =
    "Frames accumulated so far (0 … dwell-1).";

constexpr const char kCorr_n[] =
    "FFT / reference length (samples).";

struct CorrTraits {
    using record = corr_state_t;
    KV_CORR_ENTRY_POINTS(corr);
    // The length is n, not n_out: the reference keeps the frame length even when the output is
    // interpolated to more lags.
    static PyObject* reference(const corr_state_t* c) noexcept {
        return kv::py::samples_copy(c->ref.data(), 1, c->n, false);
    }
    // Constant because the constructor's nthreads has no effect; the record is not consulted.
    static int nthreads(const corr_state_t*) noexcept { return 1; }
    // The parentheses in the format make a one-element tuple, such as (4096,); a bare "K" would
    // give a plain int. The cast matters because variadic arguments are not converted to the type
    // that K reads.
    static PyObject* out_args(const corr_state_t* c) noexcept {
        return Py_BuildValue("(K)", static_cast<unsigned long long>(c->n_out));
    }

    // These are references to the namespace-scope arrays, not copies. CPython's method and getset
    // tables keep only the doc pointer, so the text needs static lifetime.
    static constexpr auto& reset_doc = kCorr_reset;
    static constexpr auto& execute_doc = kCorr_execute;
    static constexpr auto& max_out_doc = kCorr_execute_max_out;
    static constexpr auto& n_out_doc = kCorr_n_out;
    static constexpr auto& dwell_doc = kCorr_dwell;
    static constexpr auto& count_doc = kCorr_count;
};

using CorrBinding = kv::py::CorrBinding<CorrTraits>;

// A null setter makes n read-only. CPython stops at the entry with a null name, so new rows go
// above it.
PyGetSetDef Corr_getset[] = {
    {"n", kv::py::get_field<corr_state_t, &corr_state_t::n>, nullptr, kCorr_n, nullptr},
    KV_CORR_SHARED_GETSET(CorrTraits),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------
// CorrDetector

struct DetectorTraits {
    using record = detector_t;
    static void destroy(detector_t* d) noexcept { detector_destroy(d); }
    static bool valid(const detector_t* d) noexcept { return d->last_corr_valid != 0; }
    // Python views look straight at this storage, so last_corr must not be reallocated while a
    // view may exist; a new dump has to overwrite it in place.
    static kv_cf32_t* buffer(detector_t* d) noexcept { return d->last_corr.data(); }
    // A dump has one lag per frame sample, so n = 1024 gives a view of 1024 complex64 values, or
    // 8192 bytes.
    static size_t length(const detector_t* d) noexcept { return d->n; }
    // Lets the dump buffer outlive the record for views still held in Python. It has to run before
    // destroy(), while the record still exists.
    static kv_cf32_t* detach(detector_t* d) noexcept { return kv::corr::detach_last_corr(d); }
};
using KeptDetector = kv::py::KeptLastCorr<DetectorTraits>;

}  // namespace


namespace {

// The item order is the public result layout that callers unpack, so it must match the push
// docstring. The lag becomes a Python int and the other three become floats.
PyObject* det_tuple(const det_result_t& r) noexcept {
    PyObject* items[4] = {PyLong_FromUnsignedLongLong(r.lag), PyFloat_FromDouble(r.peak_mag),
                          PyFloat_FromDouble(r.noise_est), PyFloat_FromDouble(r.test_stat)};
    return kv::py::tuple_of(items);
}

int CorrDetectorObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold", "nthreads",
                                   nullptr};
    PyObject* ref_obj = nullptr;
    // The noise_hi default is the largest 64-bit value, meaning "to the last lag": with n = 1024
    // it clamps to 1023.
    unsigned long long dwell = 1, noise_lo = 0, noise_hi = 18446744073709551615ULL;
    // After parsing, this borrows the text of the caller's str, so it is used at once and never
    // freed here.
    const char* mode_name = "mean";
    // Parsed as a C float, so a Python 0.1 is held as about 0.10000000149.
    float threshold = 0.0f;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KKKsfi", kv::py::kwlist(keywords), &ref_obj, &dwell,
                                     &noise_lo, &noise_hi, &mode_name, &threshold, &nthreads))
        return -1;
    // Looked up before anything is released, so an unknown name leaves an existing detector
    // intact. Returning -1 from here relies on the lookup having set a Python exception.
    const int mode = kv::py::noise_mode_from_name(mode_name);
    if (mode < 0) return -1;
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    // Goes through KeptDetector rather than release_handle, because last_corr views may still be
    // in use when __init__ runs again.
    KeptDetector::release(self);
    detector_t* d = detector_create(ref.data<kv_cf32_t>(), ref.size(), dwell, noise_lo, noise_hi, mode, threshold,
                                    nthreads);
    return kv::py::finish_init(self, d, PyExc_MemoryError, "detector_create returned NULL");
}

// The default noise range includes the peak, which lowers test_stat. Magnitudes 1, 1, 1, 5 have
// mean 2, giving 2.5; a range that leaves out the peak gives noise 1 and test_stat 5.
constexpr const char kCorrDetector_doc[] =
    KV_SIG("CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode='mean', threshold=0.0, nthreads=1)")
    "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", threshold=0.0, nthreads=1)\n\n"
    "Streaming correlation detector.\n\n"
    "push(x) accepts chunks of any length; samples collect in a mirrored ring buffer and every\n"
    "complete frame of n = len(ref) samples is correlated against the reference in place (see\n"
    "Corr), integrated coherently over dwell frames. On every dump the detector takes the\n"
    "magnitudes, the first peak (lag, peak_mag), a noise estimate over the lags\n"
    "noise_lo..noise_hi inclusive (clamped to the frame and ordered; the default is the whole\n"
    "frame, peak included) by noise_mode \"mean\", \"median\", \"min\" or \"max\", and\n"
    "test_stat = peak_mag / noise_est (0 when the noise is not positive). A dump is reported\n"
    "when threshold is 0 or test_stat > threshold.\n\n"
    "last_corr is a zero-copy view of the most recent dump. The state snapshot carries the\n"
    "correlator, the samples waiting in the ring and the last-dump values.";

constexpr const char kCorrDetector_reset[] =
    KV_SIG("reset($self, /)") "Reset the correlator, ring buffer, and last-corr flag.\n\n"
    "Discards any partial frame, zeroes the accumulator and count; last_corr reads None again.";

// With n = 1000, dwell = 2 and an empty detector, pushing 5000 samples completes five frames and
// two dumps, leaving one frame in the accumulator. At threshold 0 that returns two tuples.
constexpr const char kCorrDetector_push[] =
    KV_SIG("push($self, x, /)") "push(x) -> list[tuple]\n\n"
    "Stream complex64 samples in (any length; a partial frame waits for the next push) and\n"
    "return every detection of the dumps this chunk completes, in order, as tuples\n"
    "(lag, peak_mag, noise_est, test_stat). The list may hold any number of detections.";

constexpr const char kCorrDetector_n[] =
    "Frame / FFT length in complex samples.";

constexpr const char kCorrDetector_dwell[] =
    "Integration depth; dump every dwell calls.";

constexpr const char kCorrDetector_count[] =
    "Frames accumulated so far (0 … dwell-1).";

constexpr const char kCorrDetector_ring_cap[] =
    "Ring buffer capacity in complex samples.";

constexpr const char kCorrDetector_noise_lo[] =
    "Noise bin range lower bound (inclusive).";

constexpr const char kCorrDetector_noise_hi[] =
    "Noise bin range upper bound (inclusive).";

// The comparison is strict: peak 6 over noise 2 gives 3.0, which passes a threshold of 2.5 but not
// 3.0. Noise that is not positive gives test_stat 0, so no positive threshold reports that dump.
constexpr const char kCorrDetector_threshold[] =
    "0 = always fire; >0 = gate on test_stat.";

// A caller who needs a dump beyond the next one must copy the array first.
constexpr const char kCorrDetector_last_corr[] =
    "The correlation vector from the most recent push() that produced a result (None before that).\n\n"
    "A zero-copy complex64 view of the last dump (reported or not), overwritten in place by the\n"
    "next dump. Views stay valid after destroy() and keep showing the last dump.";

// State and pickle rows name the same three state functions, so both use one snapshot format;
// pickling adds detector_args for the constructor. push turns its detections into tuples through
// det_tuple.
PyMethodDef CorrDetectorObj_methods[] = {
    {"reset", kv::py::method_reset<detector_t, detector_reset>, METH_NOARGS, kCorrDetector_reset},
    {"push", kv::py::detector_push<detector_t, det_result_t, detector_push_consumed, det_tuple>, METH_VARARGS, kCorrDetector_push},
    KV_STATE_METHODS(detector_t, detector_state_bytes, detector_get_state, detector_set_state),
    KV_PICKLE_METHODS(detector_t, detector_args, detector_state_bytes, detector_get_state, detector_set_state),
    KV_KEPT_LIFECYCLE_METHODS(KeptDetector),
    {nullptr, nullptr, 0, nullptr},
};

// dwell and count live in the inner correlator, so they use detector_correlator_get with
// corr_state_t members; the other numeric fields are read from the detector itself.
PyGetSetDef CorrDetector_getset[] = {
    {"n", kv::py::detector_get<detector_t, &detector_t::n>, nullptr, kCorrDetector_n, nullptr},
    {"dwell", kv::py::detector_correlator_get<detector_t, &corr_state_t::dwell>, nullptr, kCorrDetector_dwell, nullptr},
    {"count", kv::py::detector_correlator_get<detector_t, &corr_state_t::count>, nullptr, kCorrDetector_count, nullptr},
    {"ring_cap", kv::py::detector_get<detector_t, &detector_t::ring_cap>, nullptr, kCorrDetector_ring_cap, nullptr},
    {"noise_lo", kv::py::detector_get<detector_t, &detector_t::noise_lo>, nullptr, kCorrDetector_noise_lo, nullptr},
    {"noise_hi", kv::py::detector_get<detector_t, &detector_t::noise_hi>, nullptr, kCorrDetector_noise_hi, nullptr},
    {"threshold", kv::py::detector_threshold<detector_t>, nullptr, kCorrDetector_threshold, nullptr},
    {"last_corr", KeptDetector::view, nullptr, kCorrDetector_last_corr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// CPython takes the text before the last dot as __module__, and pickle finds the class by that
// path, so renaming it breaks existing pickles. No method table is passed here, unlike for
// CorrDetector, since CorrBinding is built from CorrTraits.
PyTypeObject CorrObjType = CorrBinding::make_type("spectral.Corr", kCorr_doc, Corr_getset, CorrObj_init);
PyTypeObject CorrDetectorObjType = KeptDetector::make_type("spectral.CorrDetector", kCorrDetector_doc,
                                                           CorrDetectorObj_methods, CorrDetector_getset,
                                                           CorrDetectorObj_init);
