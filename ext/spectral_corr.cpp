// Python types spectral.Corr and spectral.CorrDetector over the 1-D correlator and detector.
#include "pyframe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvaro/corr.h"
#include "kvaro/detector.h"
#include "spectral/corr_record.hpp"
#include "spectral/detector_record.hpp"
#include "spectral_corr.hpp"
#include "spectral_correlator.hpp"
#include "spectral_detector.hpp"
#include "spectral_frames.hpp"

namespace {

using kv::py::Array;
using kv::py::live;

// Turns two core records, a correlator that sums frames against a reference and a streaming
// detector built around one, into Python types. Each init converts its arguments first, then
// releases any earlier record, creates the new one and installs it. Shared templates supply most
// of the methods, steered by the two traits structs, while the batch scan is written out here: it
// locks the detector, lets the core fill a small slab of hits per call, gathers them in a growing
// buffer and copies them into numpy arrays. The last-correlation buffer can outlive its detector,
// so detector releases go through KeptDetector.
PyObject* detector_args(PyObject*, detector_t* d) noexcept {
    // The reference is copied out of the inner correlator, and the shared helper takes over that
    // new array or returns null if the copy failed. The thread count is not read from the record;
    // a pickled detector is rebuilt with 1.
    return kv::py::detector_args(kv::py::samples_copy(d->correlator->ref.data(), 1, d->correlator->n, false), d, 1);
}

// ---------------------------------------------------------------------------------------
// Corr

int CorrObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The names stand in the order of the format string and of the addresses passed to the parser,
    // so a new argument must go into the same place in each. The null entry ends the list.
    static const char* keywords[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
    PyObject* ref_obj = nullptr;
    // The parser leaves the variables of omitted optional arguments untouched, so the defaults
    // must be set here before the call.
    unsigned long long dwell = 1, n_out = 0;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KiK", kv::py::kwlist(keywords), &ref_obj, &dwell,
                                     &nthreads, &n_out))
        return -1;
    // Converting comes before the release below, so a reference that cannot become complex64
    // raises an error and leaves an already initialised object as it was.
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    // A second __init__ on the same object gets here with a record still installed; it is given up
    // before the new one is created.
    kv::py::release_handle<corr_state_t, corr_destroy>(self);
    corr_state_t* c = corr_create(ref.data<kv_cf32_t>(), ref.size(), dwell, nthreads, n_out);
    return kv::py::finish_init(self, c, PyExc_MemoryError, "corr_create returned NULL");
}

// The defaults shown in the signature and text repeat the initial values in CorrObj_init; change
// them together.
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

constexpr const char kCorr_count[] =
    "Frames accumulated so far (0 … dwell-1).";

constexpr const char kCorr_n[] =
    "FFT / reference length (samples).";

struct CorrTraits {
    using record = corr_state_t;
    // Defines destroy, reset, execute, max_out and the three state functions from the corr_
    // prefix, which CorrBinding then uses to fill its method table.
    KV_CORR_ENTRY_POINTS(corr);
    // Gives CorrBinding::args the first constructor argument as a new array; args stops with null
    // if this fails.
    static PyObject* reference(const corr_state_t* c) noexcept {
        return kv::py::samples_copy(c->ref.data(), 1, c->n, false);
    }
    // Constant, whatever the constructor was given: the record is not consulted, so a pickled
    // correlator is rebuilt with nthreads=1.
    static int nthreads(const corr_state_t*) noexcept { return 1; }
    // CorrBinding::args appends this to (ref, dwell, nthreads). The parentheses in the format
    // matter: a bare "K" would build an int, which cannot be concatenated to a tuple.
    static PyObject* out_args(const corr_state_t* c) noexcept {
        return Py_BuildValue("(K)", static_cast<unsigned long long>(c->n_out));
    }

    static constexpr auto& reset_doc = kCorr_reset;
    static constexpr auto& execute_doc = kCorr_execute;
    static constexpr auto& max_out_doc = kCorr_execute_max_out;
    static constexpr auto& n_out_doc = kCorr_n_out;
    static constexpr auto& dwell_doc = kCorr_dwell;
    static constexpr auto& count_doc = kCorr_count;
};

using CorrBinding = kv::py::CorrBinding<CorrTraits>;

// Only n is listed by hand; the macro adds n_out, dwell and count. The null setters make the
// attributes read-only, and the row of nulls ends the table.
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
    // While this is false, last_corr reads None and no keeper is made.
    static bool valid(const detector_t* d) noexcept { return d->last_corr_valid != 0; }
    // The record is not const here because the numpy view laid over this buffer is writeable.
    static kv_cf32_t* buffer(detector_t* d) noexcept { return d->last_corr.data(); }
    // One lag per frame sample, so this is also the element count of the last_corr view.
    static size_t length(const detector_t* d) noexcept { return d->n; }
    // Passes ownership of the buffer to the caller, to be freed with std::free. It runs just
    // before the detector is destroyed, and only if a keeper exists to receive the buffer.
    static kv_cf32_t* detach(detector_t* d) noexcept { return kv::corr::detach_last_corr(d); }
};
using KeptDetector = kv::py::KeptLastCorr<DetectorTraits>;

}  // namespace


namespace {

PyObject* det_tuple(const det_result_t& r) noexcept {
    // Any of these calls may return null. The array is filled without checks because tuple_of
    // tests the four items together and releases the others if one is missing.
    PyObject* items[4] = {PyLong_FromUnsignedLongLong(r.lag), PyFloat_FromDouble(r.peak_mag),
                          PyFloat_FromDouble(r.noise_est), PyFloat_FromDouble(r.test_stat)};
    return kv::py::tuple_of(items);
}

int CorrDetectorObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold", "nthreads",
                                   nullptr};
    PyObject* ref_obj = nullptr;
    // The upper default is the largest 64-bit value, meaning no upper limit: the range is clamped
    // to the frame, so with n = 1024 it ends at lag 1023.
    unsigned long long dwell = 1, noise_lo = 0, noise_hi = 18446744073709551615ULL;
    const char* mode_name = "mean";
    // Must stay a float, since the "f" in the format string writes exactly that type through the
    // pointer.
    float threshold = 0.0f;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KKKsfi", kv::py::kwlist(keywords), &ref_obj, &dwell,
                                     &noise_lo, &noise_hi, &mode_name, &threshold, &nthreads))
        return -1;
    // Turns the name into the core's mode number. A negative result means ValueError is already
    // set, so init just returns.
    const int mode = kv::py::noise_mode_from_name(mode_name);
    if (mode < 0) return -1;
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    // Goes through KeptDetector rather than the plain release, so that last_corr views taken
    // before a second __init__ keep their buffer. It follows the argument checks, so a bad name or
    // reference leaves the old detector in place.
    KeptDetector::release(self);
    detector_t* d = detector_create(ref.data<kv_cf32_t>(), ref.size(), dwell, noise_lo, noise_hi, mode, threshold,
                                    nthreads);
    return kv::py::finish_init(self, d, PyExc_MemoryError, "detector_create returned NULL");
}

// The hits of a scan, gathered over its core calls (the allocator needs no interpreter lock).
class Hits {
public:
    Hits() = default;
    // The destructor frees data_, so a copied object would free the same block twice.
    Hits(const Hits&) = delete;
    Hits& operator=(const Hits&) = delete;
    // The raw allocator family may be called without the interpreter lock, which append relies on.
    // Freeing null, when nothing was ever appended, does nothing.
    ~Hits() { PyMem_RawFree(data_); }

    // Appends `m` hits whose frame indices count from `first`; false when memory runs out.
    bool append(const det_hit_t* h, std::size_t m, std::size_t first) noexcept {
        // Capacity starts at 64 and doubles until the new hits fit: with 60 held and 10 more, 70
        // exceeds 64 and it becomes 128. An empty batch on an empty object allocates nothing.
        if (size_ + m > cap_) {
            std::size_t cap = cap_ ? cap_ : 64;
            while (cap < size_ + m) cap *= 2;
            // The result goes into a separate pointer because a failed realloc leaves the old
            // block alive; data_ still owns it and the destructor frees it. The bytes are moved
            // raw, so det_hit_t must stay trivially copyable.
            auto* grown = static_cast<det_hit_t*>(PyMem_RawRealloc(data_, cap * sizeof(det_hit_t)));
            if (!grown) return false;
            data_ = grown;
            cap_ = cap;
        }
        for (std::size_t i = 0; i < m; ++i) {
            data_[size_ + i] = h[i];
            // The core counts frames from the start of each call. A hit in frame 2 of a call that
            // began at row 30 is stored as frame 32.
            data_[size_ + i].frame += first;
        }
        size_ += m;
        return true;
    }
    const det_hit_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    det_hit_t* data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// (noise, best, at, stat, peak) from the frames' values and the hits.
PyObject* scan_result(Array& noise, Array& best, const Hits& hits) noexcept {
    const auto m = static_cast<npy_intp>(hits.size());
    npy_intp dims[2] = {m, 2};
    // One (frame, lag) row per hit; without hits the array has shape (0, 2). Its contents start
    // uninitialised, and the loop below writes both columns of every row.
    kv::py::Ref at_obj(PyArray_EMPTY(2, dims, NPY_INT64, 0));
    Array stat = Array::empty(m, NPY_FLOAT32), peak = Array::empty(m, NPY_FLOAT32);
    // On failure the arrays that were made are released by their owners, and numpy has already set
    // the error.
    if (!at_obj || !stat || !peak) return nullptr;
    auto* where = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(at_obj.get())));
    for (npy_intp i = 0; i < m; ++i) {
        const det_hit_t& h = hits.data()[i];
        where[2 * i] = static_cast<std::int64_t>(h.frame);
        where[2 * i + 1] = static_cast<std::int64_t>(h.lag);
        stat.data<float>()[i] = h.test_stat;
        peak.data<float>()[i] = h.peak_mag;
    }
    // "N" takes over each reference instead of adding one, hence the release() calls. The caller's
    // noise and best are given up here too.
    return Py_BuildValue("(NNNNN)", noise.release(), best.release(), at_obj.release(), stat.release(), peak.release());
}

PyObject* CorrDetectorObj_scan(PyObject* self, PyObject* args, PyObject* kwds) {
    detector_t* d = live<detector_t>(self);
    if (!d) return nullptr;
    static const char* keywords[] = {"frames", "kept", "threshold", nullptr};
    PyObject* frames_obj = nullptr;
    Py_ssize_t kept = 0;
    double threshold = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ond", kv::py::kwlist(keywords), &frames_obj, &kept, &threshold))
        return nullptr;
    // Checked before the cast to an unsigned size below, where a negative count would turn into a
    // huge one.
    if (kept < 0) return PyErr_Format(PyExc_ValueError, "kept must be >= 0, got %zd", kept);
    kv::py::Frames frames;
    // Needs d->n for the row length, but runs before the lock is taken, so its result is
    // provisional until the check below.
    if (!kv::py::frames_from(frames_obj, d->n, frames)) return nullptr;
    kv::py::Locked<detector_t> lock(self);
    // Converting the arguments can run Python code that destroys or re-initialises this detector.
    // The handle is therefore fetched again under the lock, and the frames are checked against the
    // length it has now.
    if (!(d = lock.handle()) || !kv::py::frames_still_fit(frames, d->n)) return nullptr;
    if (d->correlator->dwell != 1)
        return PyErr_Format(PyExc_ValueError, "scan needs a detector of dwell 1 (every frame its own dump), got %llu",
                            static_cast<unsigned long long>(d->correlator->dwell));
    // Lags beyond the frame do not exist, so with n = 1024 a kept of 5000 becomes 1024.
    const std::size_t k = frames.rows, keep = std::min(static_cast<std::size_t>(kept), d->n);
    // As numpy compares float32 statistics with a Python float: in single precision.
    const auto gate = static_cast<float>(threshold);
    // One value per frame, written straight into these arrays by the core. With no frames they are
    // empty and the scan loop does not run.
    Array noise = Array::empty(static_cast<npy_intp>(k), NPY_FLOAT32);
    Array best = Array::empty(static_cast<npy_intp>(k), NPY_FLOAT32);
    if (!noise || !best) return nullptr;
    // Room for every hit of two frames per core call; a call stops before a frame that might
    // not fit, and the next one goes on from there.
    const std::size_t slab_cap = std::max<std::size_t>(2 * keep, 64);
    // Sized as max(2 * keep, 64): keep = 1024 gives 2048 hits, keep = 10 gives 64. PyMem_Malloc
    // needs the interpreter lock, so the slab is allocated before the lock may be dropped and
    // freed after it is held again.
    auto* slab = static_cast<det_hit_t*>(PyMem_Malloc(slab_cap * sizeof(det_hit_t)));
    if (!slab) return PyErr_NoMemory();
    Hits hits;
    // The interpreter lock is dropped only for inputs of at least kReleaseAbove samples. The body
    // must not create Python objects or set errors, so it reports failure through its result.
    const bool ok = kv::py::without_gil(frames.count() >= kv::py::kReleaseAbove, [&] {
        for (std::size_t done = 0; done < k;) {
            std::size_t m = 0;
            // Returns how many frames were handled, possibly fewer than asked. With k = 100 and 60
            // handled, the next call starts 60 * hop samples further on, writes noise and best
            // from index 60 and asks for 40 frames.
            const std::size_t got =
                detector_scan(d, frames.data + done * frames.hop, frames.count() - done * frames.hop, frames.hop, keep,
                              gate, noise.data<float>() + done, best.data<float>() + done, k - done, slab, slab_cap, &m);
            // Must come before done advances, because done is still the row at which this call's
            // frame numbers begin.
            if (!hits.append(slab, m, done)) return false;
            done += got;
        }
        return true;
    });
    // Freed before ok is tested, so success and failure both release it.
    PyMem_Free(slab);
    if (!ok) return PyErr_NoMemory();
    return scan_result(noise, best, hits);
}

// The signature and text repeat the defaults set in CorrDetectorObj_init and have to change with
// them.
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

constexpr const char kCorrDetector_push[] =
    KV_SIG("push($self, x, /)") "push(x) -> list[tuple]\n\n"
    "Stream complex64 samples in (any length; a partial frame waits for the next push) and\n"
    "return every detection of the dumps this chunk completes, in order, as tuples\n"
    "(lag, peak_mag, noise_est, test_stat). The list may hold any number of detections.";

constexpr const char kCorrDetector_scan[] =
    KV_SIG("scan($self, /, frames, kept, threshold)")
    "scan(frames, kept, threshold) -> tuple[ndarray, ndarray, ndarray, ndarray, ndarray]\n\n"
    "Correlate many frames in one call, each on its own (dwell 1 only), and gate every lag.\n"
    "frames is a 2-D complex64 array, one frame of n samples per row; overlapping rows of a\n"
    "strided view of one stream are read in place. Each frame is a dump as in push (last_corr\n"
    "and the last dump follow it; samples waiting in the ring stay there). Over each frame's\n"
    "lags 0 .. kept-1, stat = magnitude / the frame's noise estimate in single precision (0 when\n"
    "the noise is not positive). Returns (noise, best, at, stat, peak): per frame the noise\n"
    "estimate and the largest stat (NaN when a magnitude is NaN), both float32; and for every\n"
    "lag whose stat exceeds threshold (compared in single precision), in order, its (frame,\n"
    "lag) as a row of the int64 array at, its stat and its magnitude (float32).";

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

constexpr const char kCorrDetector_threshold[] =
    "0 = always fire; >0 = gate on test_stat.";

constexpr const char kCorrDetector_last_corr[] =
    "The correlation vector from the most recent push() that produced a result (None before that).\n\n"
    "A zero-copy complex64 view of the last dump (reported or not), overwritten in place by the\n"
    "next dump. Views stay valid after destroy() and keep showing the last dump.";

// Pickling pairs detector_args, which supplies the constructor arguments, with the same state
// functions that get_state and set_state use. The lifecycle entries are the keeper-aware ones, so
// destroy() hands over a buffer that views still show.
PyMethodDef CorrDetectorObj_methods[] = {
    {"reset", kv::py::method_reset<detector_t, detector_reset>, METH_NOARGS, kCorrDetector_reset},
    {"push", kv::py::detector_push<detector_t, det_result_t, detector_push_consumed, det_tuple>, METH_VARARGS, kCorrDetector_push},
    {"scan", kv::py::cfunc(CorrDetectorObj_scan), METH_VARARGS | METH_KEYWORDS, kCorrDetector_scan},
    KV_STATE_METHODS(detector_t, detector_state_bytes, detector_get_state, detector_set_state),
    KV_PICKLE_METHODS(detector_t, detector_args, detector_state_bytes, detector_get_state, detector_set_state),
    KV_KEPT_LIFECYCLE_METHODS(KeptDetector),
    {nullptr, nullptr, 0, nullptr},
};

// dwell and count are read from the correlator inside the detector, the other numbers from the
// detector itself. threshold has its own getter because detector_get casts to an unsigned integer,
// which would show 0.5 as 0.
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

// No method table is passed, since CorrBinding adds its own.
PyTypeObject CorrObjType = CorrBinding::make_type("spectral.Corr", kCorr_doc, Corr_getset, CorrObj_init);
// Here the method table is passed in, and KeptDetector adds the keeper member to the instance,
// which view() and release() depend on.
PyTypeObject CorrDetectorObjType = KeptDetector::make_type("spectral.CorrDetector", kCorrDetector_doc,
                                                           CorrDetectorObj_methods, CorrDetector_getset,
                                                           CorrDetectorObj_init);
