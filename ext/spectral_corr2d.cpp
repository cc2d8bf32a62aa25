// Python types spectral.Corr2D and spectral.CorrDetector2D over the 2-D correlator and detector.
#include "pyframe.hpp"


#include "kvaro/corr2d.h"
#include "kvaro/detector2d.h"
#include "spectral/corr2d_record.hpp"
#include "spectral/detector_record.hpp"
#include "spectral_corr.hpp"
#include "spectral_correlator.hpp"
#include "spectral_detector.hpp"

namespace {

using kv::py::Array;
using kv::py::live;

// Rebuilds the constructor tuple for pickling. The reference and the thread count are read from
// the correlator inside the detector, which holds them. A failed copy needs no check here, because
// detector_args returns null for a null reference and otherwise takes it over.
PyObject* detector2d_args(PyObject*, detector2d_t* d) noexcept {
    const corr2d_state_t* c = d->correlator;
    return kv::py::detector_args(kv::py::samples_copy(c->ref.data(), c->ny, c->nx, true), d, c->nthreads);
}

// The converted reference and its two extents; false with ValueError `message` otherwise.
bool grid_extents(const Array& ref, const char* message, size_t& ny, size_t& nx) noexcept {
    // This tests the converted array, not the caller's object, so a nested list of equal rows is
    // judged by the shape it converts to. Reading axes 0 and 1 below relies on it.
    if (PyArray_NDIM(ref.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    // Axis 0 is the row count and axis 1 the row length: shape (4, 8) gives ny = 4 and nx = 8,
    // with sample (1, 2) at flat index 1*8 + 2 = 10.
    ny = static_cast<size_t>(PyArray_DIM(ref.get(), 0));
    nx = static_cast<size_t>(PyArray_DIM(ref.get(), 1));
    return true;
}

// ---------------------------------------------------------------------------------------
// Corr2D

int Corr2DObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The order must agree with the format string, with the variables passed to the parser and
    // with the tuple that CorrBinding::args builds for pickling, since that tuple holds the values
    // by position.
    static const char* keywords[] = {"ref", "dwell", "nthreads", "ny_out", "nx_out", "col_out", nullptr};
    PyObject* ref_obj = nullptr;
    // The K format stores an unsigned long long and does no overflow check, so a Python -1 arrives
    // as 2**64-1. The variables must have exactly this type, because the parser writes through
    // their addresses.
    unsigned long long dwell = 1, ny_out = 0, nx_out = 0;
    int nthreads = 1, col_out = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KiKKi", kv::py::kwlist(keywords), &ref_obj, &dwell, &nthreads,
                                     &ny_out, &nx_out, &col_out))
        return -1;
    // The converted array stays in this local until the function returns, which keeps the data
    // pointer given to corr2d_create valid.
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    size_t ny = 0, nx = 0;
    if (!grid_extents(ref, "ref must be a 2-D (ny, nx) array", ny, nx)) return -1;
    // On a second __init__ the old correlator goes only after every argument check has passed, so
    // a bad argument leaves the object usable. A failure in corr2d_create comes too late for that:
    // the old one is already released.
    kv::py::release_handle<corr2d_state_t, corr2d_destroy>(self);
    corr2d_state_t* c =
        corr2d_create(ref.data<kv_cf32_t>(), ny, nx, dwell, nthreads, ny_out, nx_out, col_out);
    // A null handle is reported as MemoryError, whatever made the core refuse.
    return kv::py::finish_init(self, c, PyExc_MemoryError, "corr2d_create returned NULL");
}

// Has its own getter because col_out can be negative. It leaves as a signed long, so -1 reads as
// -1; a cast to unsigned long long would show 18446744073709551615.
PyObject* Corr2D_getprop_col_out(PyObject* self, void*) {
    // The handle is fetched under the instance lock, so a release from another thread cannot free
    // the record between the fetch and the read of the field.
    kv::py::Locked<corr2d_state_t> lock(self);
    corr2d_state_t* c = lock.handle();
    if (!c) return nullptr;
    return kv::py::to_py(static_cast<long>(c->col_out));
}

// The defaults appear twice in this text and must follow those set in Corr2DObj_init. With nx_out
// = 8, lag (2, 3) is at 2*8 + 3 = 19; with nx_out widened to 16 it is at 2*16 + 3 = 35.
constexpr const char kCorr2D_doc[] =
    KV_SIG("Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0, col_out=-1)")
    "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0, col_out=-1)\n\n"
    "2-D FFT cross-correlator with coherent integrate-and-dump.\n\n"
    "ref is a 2-D (ny, nx) complex64 array; frames are row-major grids of ny*nx samples. Every\n"
    "dwell-th execute(x) dumps the circular map R(i, k) = sum_{p,q} x[(p+i)%ny][(q+k)%nx] *\n"
    "conj(ref[p][q]) as a flat row-major array (lag (i, k) at i*nx_out + k).\n\n"
    "When the reference has no content outside row 0, each row is correlated with 1-D FFTs\n"
    "(the row path); only nx_out can then be decoupled. ny_out / nx_out above the native size\n"
    "interpolate the map by zero-padding the cross-spectrum. col_out >= 0 (row path, native\n"
    "grid) produces only lag column col_out, one unscaled value per row, without any FFT.\n"
    "dwell must be >= 1. nthreads threads (0 or less: all cores) share the 2-D transforms of the\n"
    "full 2-D path and the rows of the row path; results are bit-identical for every thread count.";

constexpr const char kCorr2D_reset[] =
    KV_SIG("reset($self, /)") "Zero the accumulator and reset the integration counter to 0.";

// None comes from the NoneIfEmpty setting in CorrBinding::execute: a frame for which the core
// writes no values gives None. With dwell = 3, two calls return None and the third returns the
// map.
constexpr const char kCorr2D_execute[] =
    KV_SIG("execute($self, /, x, out=None)") "execute(x, out) -> ndarray\n\n"
    "Accumulate one row-major frame (the first ny*nx samples of x, zero-filled when shorter). On\n"
    "the dwell-th frame return the flat map of n_out values (a view of out when given) and\n"
    "restart the dwell; otherwise return None and leave out untouched.";

// For a native 4 x 8 grid this is 32 values for the full map, and 4 when a single lag column is
// chosen.
constexpr const char kCorr2D_execute_max_out[] =
    KV_SIG("execute_max_out($self, /)")
    "execute_max_out() -> int\n\nValues per dump: ny_out * nx_out, or ny in single-lag mode.";

constexpr const char kCorr2D_n_out[] =
    "ny_out * nx_out — output element count.";

constexpr const char kCorr2D_dwell[] =
    "Integration depth.";

constexpr const char kCorr2D_count[] =
    "Frames accumulated (0 … dwell-1).";

constexpr const char kCorr2D_ny[] =
    "Row count.";

constexpr const char kCorr2D_nx[] =
    "Column count.";

constexpr const char kCorr2D_ny_out[] =
    "Output rows (== ny unless decoupled).";

constexpr const char kCorr2D_nx_out[] =
    "Output columns (== nx unless decoupled).";

constexpr const char kCorr2D_col_out[] =
    "Output column, or < 0 for the full map.";

// Supplies CorrBinding with what differs between correlator families: the core functions, the
// constructor values and the texts. The method table, execute and the pickling code are generated
// from these members, whose names must therefore stay as they are.
struct Corr2DTraits {
    using record = corr2d_state_t;
    // Expands to constexpr pointers to seven corr2d_ functions, from corr2d_destroy to
    // corr2d_set_state. The last definition in the macro has no semicolon, so the one here closes
    // it.
    KV_CORR_ENTRY_POINTS(corr2d);
    static PyObject* reference(const corr2d_state_t* c) noexcept {
        return kv::py::samples_copy(c->ref.data(), c->ny, c->nx, true);
    }
    // Must return a plain int, since CorrBinding::args passes the result straight to an "i" in
    // Py_BuildValue.
    static int nthreads(const corr2d_state_t* c) noexcept { return c->nthreads; }
    // Gives the tail that CorrBinding::args joins to (ref, dwell, nthreads). A correlator with
    // dwell 8, 2 threads and a full 16 x 32 map yields (ref, 8, 2) + (16, 32, -1).
    static PyObject* out_args(const corr2d_state_t* c) noexcept {
        return Py_BuildValue("(KKi)", static_cast<unsigned long long>(c->ny_out),
                             static_cast<unsigned long long>(c->nx_out), static_cast<int>(c->col_out));
    }

    // References keep the array type and bind to the constants above without copying them.
    static constexpr auto& reset_doc = kCorr2D_reset;
    static constexpr auto& execute_doc = kCorr2D_execute;
    static constexpr auto& max_out_doc = kCorr2D_execute_max_out;
    static constexpr auto& n_out_doc = kCorr2D_n_out;
    static constexpr auto& dwell_doc = kCorr2D_dwell;
    static constexpr auto& count_doc = kCorr2D_count;
};

using Corr2DBinding = kv::py::CorrBinding<Corr2DTraits>;

// Null setters make these attributes read-only. The shared macro adds n_out, dwell and count, and
// the all-null entry ends the table.
PyGetSetDef Corr2D_getset[] = {
    {"ny", kv::py::get_field<corr2d_state_t, &corr2d_state_t::ny>, nullptr, kCorr2D_ny, nullptr},
    {"nx", kv::py::get_field<corr2d_state_t, &corr2d_state_t::nx>, nullptr, kCorr2D_nx, nullptr},
    {"ny_out", kv::py::get_field<corr2d_state_t, &corr2d_state_t::ny_out>, nullptr, kCorr2D_ny_out, nullptr},
    {"nx_out", kv::py::get_field<corr2d_state_t, &corr2d_state_t::nx_out>, nullptr, kCorr2D_nx_out, nullptr},
    KV_CORR_SHARED_GETSET(Corr2DTraits),
    {"col_out", Corr2D_getprop_col_out, nullptr, kCorr2D_col_out, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------
// CorrDetector2D

struct Detector2DTraits {
    using record = detector2d_t;
    // Runs after the keeper's before_destroy has detached the buffer. In the other order, existing
    // last_corr views would point at freed memory.
    static void destroy(detector2d_t* d) noexcept { detector2d_destroy(d); }
    static bool valid(const detector2d_t* d) noexcept { return d->last_corr_valid != 0; }
    // The keeper capsule stores this address at the first view and is reused for later ones, so
    // the buffer must not move while the detector lives.
    static kv_cf32_t* buffer(detector2d_t* d) noexcept { return d->last_corr.data(); }
    static size_t length(const detector2d_t* d) noexcept { return d->n; }
    // The keeper releases the detached buffer with std::free, so it has to come from the matching
    // C allocator, and the detector must no longer own it afterwards.
    static kv_cf32_t* detach(detector2d_t* d) noexcept { return kv::corr::detach_last_corr(d); }
};
using KeptDetector2D = kv::py::KeptLastCorr<Detector2DTraits>;

// Builds one entry of the list push returns. All five items are made before any is checked;
// tuple_of then releases the others if one failed. Their order is the one promised in the push
// text.
PyObject* det2d_tuple(const det_result2d_t& r) noexcept {
    PyObject* items[5] = {PyLong_FromUnsignedLongLong(r.row), PyLong_FromUnsignedLongLong(r.col),
                          PyFloat_FromDouble(r.peak_mag), PyFloat_FromDouble(r.noise_est),
                          PyFloat_FromDouble(r.test_stat)};
    return kv::py::tuple_of(items);
}

int CorrDetector2DObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // Matches the format "O|KKKsfi" and the order in which detector_args packs its values. The
    // threshold is pickled as a double and parsed back as a float, which loses nothing.
    static const char* keywords[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold", "nthreads",
                                   nullptr};
    PyObject* ref_obj = nullptr;
    // The default upper bound is 2**64-1, the largest value the type holds and above any flat
    // index of a map.
    unsigned long long dwell = 1, noise_lo = 0, noise_hi = 18446744073709551615ULL;
    // For a passed name the parser stores a pointer into the caller's string, which stays owned by
    // the arguments and must not be freed here.
    const char* mode_name = "mean";
    float threshold = 0.0f;
    int nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|KKKsfi", kv::py::kwlist(keywords), &ref_obj, &dwell,
                                     &noise_lo, &noise_hi, &mode_name, &threshold, &nthreads))
        return -1;
    // An unknown name gives -1 with ValueError already set, before the reference is converted.
    const int mode = kv::py::noise_mode_from_name(mode_name);
    if (mode < 0) return -1;
    Array ref = Array::from(ref_obj, NPY_COMPLEX64);
    if (!ref) return -1;
    size_t ny = 0, nx = 0;
    if (!grid_extents(ref, "ref must be a 2-D array", ny, nx)) return -1;
    // Has to be the keeper-aware release: a second __init__ may happen while arrays from last_corr
    // are in use, and the old buffer must then pass to the keeper instead of being freed.
    KeptDetector2D::release(self);
    detector2d_t* d = detector2d_create(ref.data<kv_cf32_t>(), ny, nx, dwell, noise_lo, noise_hi, mode, threshold,
                                        nthreads);
    return kv::py::finish_init(self, d, PyExc_MemoryError, "detector2d_create returned NULL");
}

// The comparison is strict: a peak of 12 over a noise estimate of 3 gives test_stat 4, which is
// reported at threshold 3.5 but not at 4.
constexpr const char kCorrDetector2D_doc[] =
    KV_SIG("CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode='mean', threshold=0.0, nthreads=1)")
    "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\", threshold=0.0, nthreads=1)\n\n"
    "Streaming 2-D correlation detector.\n\n"
    "ref is a 2-D (ny, nx) complex64 array. push(x) accepts chunks of any length; every ny*nx\n"
    "consecutive samples form one row-major frame, correlated in place out of a mirrored ring\n"
    "buffer (see Corr2D, native grid, whole map) and integrated over dwell frames. Each dump\n"
    "gives the first peak of the magnitude map as (row, col, peak_mag), a noise estimate over\n"
    "the flat indices noise_lo..noise_hi inclusive by noise_mode \"mean\", \"median\", \"min\" or\n"
    "\"max\", and test_stat = peak_mag / noise_est; it is reported when threshold is 0 or\n"
    "test_stat > threshold. last_corr is a zero-copy flat view of the most recent dump.";

constexpr const char kCorrDetector2D_reset[] =
    KV_SIG("reset($self, /)") "Reset the 2-D correlator, ring buffer, and last-corr flag.\n\n"
    "Discards any partial frame, zeroes the accumulator and count; last_corr reads None again.";

// With ny = 4, nx = 8 and dwell = 2, a first push of 100 samples completes three frames of 32.
// That makes one dump, leaves count at 1 and keeps 4 samples for the next push.
constexpr const char kCorrDetector2D_push[] =
    KV_SIG("push($self, x, /)") "push(x) -> list[tuple]\n\n"
    "Stream complex64 samples in (any length and shape, read flat; every ny*nx samples form one\n"
    "row-major frame) and return every detection of the dumps this chunk completes, in order,\n"
    "as tuples (row, col, peak_mag, noise_est, test_stat).";

constexpr const char kCorrDetector2D_ny[] =
    "Number of rows.";

constexpr const char kCorrDetector2D_nx[] =
    "Number of columns.";

constexpr const char kCorrDetector2D_n[] =
    "ny * nx — total frame length.";

constexpr const char kCorrDetector2D_dwell[] =
    "Integration depth.";

constexpr const char kCorrDetector2D_count[] =
    "Frames accumulated (0 … dwell-1).";

constexpr const char kCorrDetector2D_ring_cap[] =
    "Ring buffer capacity in complex samples.";

constexpr const char kCorrDetector2D_noise_lo[] =
    "Noise bin range lower bound (inclusive).";

// Both ends count, so on a 4 x 8 map the range 0 to 31 covers all 32 values.
constexpr const char kCorrDetector2D_noise_hi[] =
    "Noise bin range upper bound (inclusive).";

constexpr const char kCorrDetector2D_threshold[] =
    "0 = always fire; >0 = gate on test_stat.";

// To keep one dump, a caller must copy the array, since all views share the same memory.
constexpr const char kCorrDetector2D_last_corr[] =
    "The correlation vector from the most recent push() that produced a result (None before that).\n\n"
    "A zero-copy flat complex64 view of the last dumped map (reported or not), overwritten in\n"
    "place by the next dump. Views stay valid after destroy() and keep showing the last dump.";

// The lifecycle entries must be the kept variant, so that destroy() and __exit__ hand the buffer
// over just as __init__ does.
PyMethodDef CorrDetector2DObj_methods[] = {
    {"reset", kv::py::method_reset<detector2d_t, detector2d_reset>, METH_NOARGS, kCorrDetector2D_reset},
    {"push", kv::py::detector_push<detector2d_t, det_result2d_t, detector2d_push_consumed, det2d_tuple>,
     METH_VARARGS, kCorrDetector2D_push},
    KV_KEPT_LIFECYCLE_METHODS(KeptDetector2D),
    KV_STATE_METHODS(detector2d_t, detector2d_state_bytes, detector2d_get_state, detector2d_set_state),
    KV_PICKLE_METHODS(detector2d_t, detector2d_args, detector2d_state_bytes, detector2d_get_state,
                      detector2d_set_state),
    {nullptr, nullptr, 0, nullptr},
};

// dwell and count belong to the inner correlator, hence their different getter. The threshold has
// its own as well: detector_get casts to unsigned long long and would turn 0.5 into 0.
PyGetSetDef CorrDetector2D_getset[] = {
    {"ny", kv::py::detector_get<detector2d_t, &detector2d_t::ny>, nullptr, kCorrDetector2D_ny, nullptr},
    {"nx", kv::py::detector_get<detector2d_t, &detector2d_t::nx>, nullptr, kCorrDetector2D_nx, nullptr},
    {"n", kv::py::detector_get<detector2d_t, &detector2d_t::n>, nullptr, kCorrDetector2D_n, nullptr},
    {"dwell", kv::py::detector_correlator_get<detector2d_t, &corr2d_state_t::dwell>, nullptr, kCorrDetector2D_dwell, nullptr},
    {"count", kv::py::detector_correlator_get<detector2d_t, &corr2d_state_t::count>, nullptr, kCorrDetector2D_count, nullptr},
    {"ring_cap", kv::py::detector_get<detector2d_t, &detector2d_t::ring_cap>, nullptr, kCorrDetector2D_ring_cap, nullptr},
    {"noise_lo", kv::py::detector_get<detector2d_t, &detector2d_t::noise_lo>, nullptr, kCorrDetector2D_noise_lo, nullptr},
    {"noise_hi", kv::py::detector_get<detector2d_t, &detector2d_t::noise_hi>, nullptr, kCorrDetector2D_noise_hi, nullptr},
    {"threshold", kv::py::detector_threshold<detector2d_t>, nullptr, kCorrDetector2D_threshold, nullptr},
    {"last_corr", KeptDetector2D::view, nullptr, kCorrDetector2D_last_corr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Both type objects stand outside the unnamed namespace because the module's init in another unit
// refers to them through spectral_corr.hpp.
PyTypeObject Corr2DObjType = Corr2DBinding::make_type("spectral.Corr2D", kCorr2D_doc, Corr2D_getset, Corr2DObj_init);
// make_type of KeptDetector2D also gives the instance its keeper member, which view and release
// reach through the same Members type.
PyTypeObject CorrDetector2DObjType =
    KeptDetector2D::make_type("spectral.CorrDetector2D", kCorrDetector2D_doc, CorrDetector2DObj_methods,
                              CorrDetector2D_getset, CorrDetector2DObj_init);
