// Python face of the PSD estimator (spectral.PSD) and of the window and spectrum-utility
// functions of the spectral module.
#include "spectral_psd.hpp"
#include "spectral_frames.hpp"

#include "kvaro/psd.h"
#include "kvaro/spectrum.h"
#include "spectral/acc_trace_record.hpp"
#include "spectral/psd_record.hpp"

#include <algorithm>
#include <cstring>

using kv::py::Array;
using kv::py::live;
using kv::py::SpectralOut;
using kv::py::to_py;

namespace {

// Methods turn Python arguments into C values and arrays, call into the core with them, and turn
// the result into a Python number, array, list or None. PSD methods that take arguments check the
// handle, parse, take the instance lock and then read the handle again before using it. accumulate
// and accumulate_real feed the trace that the measurement methods read back, so the object carries
// state from call to call. The module-level window and spectrum functions keep no state and work
// only from their arguments. The method and getter tables at the end of the PSD section tie the
// class together in PSDObjType.
constexpr const char* kBadWindowTarget = "w must be a writable, C-contiguous ndarray of the output dtype";

// Index of `value` in `names` by exact comparison, or -1.
template <std::size_t N>
int lookup(const char* const (&names)[N], const char* value) noexcept {
    // N is deduced from the array type, so a name added to a table is searched without a change
    // here.
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(names[i], value) == 0) return static_cast<int>(i);
    // Callers must test for a negative result before they cast it to uint32_t, where -1 would
    // become 4294967295.
    return -1;
}

// The position of a name is its window number: PSDObj_init passes it to psd_create, and psd_args
// maps window_kind back through the same table. Reordering the names would change what the numbers
// mean, and a fourth name would also need the % 3 in psd_args changed.
constexpr const char* kWindowNames[] = {"hann", "kaiser", "blackman-harris"};
// The positions are the numbers that the mode getter reports: 0 mean, 1 exp, 2 maxhold, 3 minhold.
// The & 3 in psd_args covers exactly these four entries.
constexpr const char* kModeNames[] = {"mean", "exp", "maxhold", "minhold"};

// ---------------------------------------------------------------------------------------
// PSD

PyObject* psd_args(PyObject*, psd_t* h) noexcept {
    // The tuple has the order of the keywords in PSDObj_init, since it is handed to
    // KV_PICKLE_METHODS as the constructor arguments. beta goes out as a double because a C
    // variadic call passes floating-point values that way, although the constructor parses it as a
    // float. The % 3 and & 3 keep the table indexes in range for any stored number; a mode of 5
    // would give 5 & 3 = 1, "exp".
    return Py_BuildValue("(KdsdKdKsd)", static_cast<unsigned long long>(h->n), h->fs, kWindowNames[h->window_kind % 3],
                         static_cast<double>(h->beta), static_cast<unsigned long long>(h->pad), h->full_scale,
                         static_cast<unsigned long long>(h->bits), kModeNames[h->trace->mode & 3], h->trace->alpha);
}

// Parses and checks everything it can before it touches the object: a bad type or an unknown name
// returns -1 while a handle from an earlier __init__ is still in place. Only then is the old
// handle released and a new one created.
int PSDObj_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The order must agree with the format string, the pointer list behind it and the tuple built
    // by psd_args. The nullptr ends the list for the parser.
    static const char* keywords[] = {"n", "fs", "window", "beta", "pad", "full_scale", "bits", "mode", "alpha", nullptr};
    // These initial values are the defaults, because the parser leaves the variable of an omitted
    // argument alone. kPSD_doc spells them out twice, so a changed default has to be changed there
    // too.
    unsigned long long n = 1024, pad = 1, bits = 0;
    double fs = 1.0, full_scale = 1.0, alpha = 0.1;
    float beta = 0.0f;
    const char* window = "hann";
    const char* mode = "mean";
    // Each format letter fixes the C type that is written: K needs unsigned long long, d double, f
    // float and s a borrowed char pointer. beta is the one f here, so widening it to double would
    // need the letter changed as well. K does no overflow check, so a Python -1 arrives as 2**64 -
    // 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|KdsfKdKsd", kv::py::kwlist(keywords), &n, &fs, &window, &beta, &pad,
                                     &full_scale, &bits, &mode, &alpha))
        return -1;
    // "kaiser" gives 1, for example, while "Hann" gives -1 because the comparison is
    // case-sensitive.
    const int window_index = lookup(kWindowNames, window);
    if (window_index < 0) {
        PyErr_Format(PyExc_ValueError, "window must be one of \"hann\", \"kaiser\", \"blackman-harris\", got '%s'",
                     window);
        return -1;
    }
    const int mode_index = lookup(kModeNames, mode);
    if (mode_index < 0) {
        PyErr_Format(PyExc_ValueError, "mode must be one of \"mean\", \"exp\", \"maxhold\", \"minhold\", got '%s'",
                     mode);
        return -1;
    }
    // Python allows __init__ to run again on a living object, and without this release the earlier
    // psd_t would be lost.
    kv::py::release_handle<psd_t, psd_destroy>(self);
    // The numeric arguments are not checked here; psd_create judges them and answers NULL for
    // those it does not accept.
    psd_t* h = psd_create(n, fs, static_cast<uint32_t>(window_index), beta, pad, full_scale, bits,
                          static_cast<uint32_t>(mode_index), alpha);
    // NULL does not say whether a number was refused or memory ran out, so both reach Python as
    // MemoryError, as the class documentation states.
    return kv::py::finish_init(self, h, PyExc_MemoryError, "psd_create returned NULL");
}

// Converts x to complex64 and folds its whole frames into the trace. Nothing is carried over
// between calls: with n = 1024, one call with 2500 samples folds 2 frames and drops 452, while
// calls of 600 samples each fold none. A caller that streams must therefore join its samples into
// multiples of n first.
PyObject* PSDObj_accumulate(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"x", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kv::py::kwlist(keywords), &obj)) return nullptr;
    // The conversion comes before the lock because it can run Python code of the object passed in,
    // for instance its __array__ method.
    Array x = Array::from(obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    // The pointer from live() may be out of date by now, since parsing and conversion can run
    // other Python code. From here on only the handle obtained under the lock may be used.
    if (!(h = lock.handle())) return nullptr;
    // The interpreter lock is dropped only for inputs of at least kReleaseAbove samples. The
    // lambda must not touch Python objects; x holds the sample memory and the instance lock covers
    // the handle until the call returns.
    kv::py::without_gil(x.size() >= kv::py::kReleaseAbove, [&] { psd_accumulate(h, x.data<kv_cf32_t>(), x.size()); });
    Py_RETURN_NONE;
}

// Takes the same path as accumulate, but the samples are read as float32 and go to the core's
// real-input function. Both feed the same trace.
PyObject* PSDObj_accumulate_real(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"x", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kv::py::kwlist(keywords), &obj)) return nullptr;
    // The element type requested here must match the data<float>() below, since the core reads the
    // buffer through that pointer.
    Array x = Array::from(obj, NPY_FLOAT32);
    if (!x) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // The lock taken above stays in force while the interpreter lock is released, and x outlives
    // the call.
    kv::py::without_gil(x.size() >= kv::py::kReleaseAbove, [&] { psd_accumulate_real(h, x.data<float>(), x.size()); });
    Py_RETURN_NONE;
}

// accumulate_rows(frames, rows, filled=0, per_row=1) -> int: the frames folded.
PyObject* PSDObj_accumulate_rows(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"frames", "rows", "filled", "per_row", nullptr};
    PyObject* frames_obj = nullptr;
    PyObject* rows_obj = nullptr;
    unsigned long long filled = 0, per_row = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|KK", kv::py::kwlist(keywords), &frames_obj, &rows_obj, &filled,
                                     &per_row))
        return nullptr;
    // filled counts frames already in rows[0], so it must leave room for at least one more. With
    // per_row 4 the values 0 to 3 pass and 4 is refused. A Python -1 arrives as 2**64 - 1 through
    // the K format and is caught by the same test.
    if (per_row == 0 || filled >= per_row) {
        PyErr_Format(PyExc_ValueError, "need per_row >= 1 and 0 <= filled < per_row, got filled %llu, per_row %llu",
                     filled, per_row);
        return nullptr;
    }
    kv::py::Frames frames;
    // Frame length is checked against the n seen before the lock, so this result is provisional.
    if (!kv::py::frames_from(frames_obj, h->n, frames)) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // The handle now held need not have the n that frames_from was given, so the frames are
    // checked again before the core reads n samples from each.
    if (!kv::py::frames_still_fit(frames, h->n)) return nullptr;
    // The cast alone reads nothing. The fields are used only after is_ndarray_of has accepted the
    // object, which the order of the || tests below ensures.
    auto* rows = reinterpret_cast<PyArrayObject*>(rows_obj);
    // The array must already have the right type and layout, because sums are added in place and a
    // converted copy would leave the caller's array unchanged. The dimension count is tested
    // before PyArray_DIM(rows, 1), which would not exist for a 1-D array.
    if (!kv::py::is_ndarray_of(rows_obj, NPY_FLOAT64, kv::py::kWritableCarray) || PyArray_NDIM(rows) != 2 ||
        static_cast<size_t>(PyArray_DIM(rows, 1)) != h->nfft) {
        PyErr_Format(PyExc_TypeError, "rows must be a writable, C-contiguous float64 ndarray of shape (rows, %zu)",
                     h->nfft);
        return nullptr;
    }
    const size_t rows_cap = static_cast<size_t>(PyArray_DIM(rows, 0));
    auto* sums = static_cast<double*>(PyArray_DATA(rows));
    // The core writes sums while it still reads frames, so the two memory ranges must not overlap.
    // The length is in bytes: 4 rows with an nfft of 1024 cover 4 * 1024 * 8 = 32768.
    if (!frames.separate(sums, rows_cap * h->nfft * sizeof(double))) return nullptr;
    // No Python object is touched in the lambda; the dimensions and data pointers were read out
    // beforehand.
    const size_t folded = kv::py::without_gil(frames.count() >= kv::py::kReleaseAbove, [&] {
        return psd_accumulate_rows(h, frames.data, frames.count(), frames.hop, per_row, filled, sums, rows_cap);
    });
    // The count can be smaller than the number of frames given. With per_row 4, filled 1 and two
    // rows there is room for 3 + 4 = 7, so 10 frames return 7 and the caller has to pass the other
    // 3 again with new rows.
    return to_py(static_cast<unsigned long long>(folded));
}

// The four trace outputs: count(=1), out(=None); None before the first frame.
template <size_t (*Output)(psd_t*, size_t, float*, size_t), size_t (*MaxOut)(const psd_t*)>
PyObject* trace_output(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"count", "out", nullptr};
    // n parses into a signed Py_ssize_t, so a negative count arrives as such and is brought to 0
    // below instead of wrapping to a huge size.
    Py_ssize_t count = 1;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nO", kv::py::kwlist(keywords), &count, &out)) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    // MaxOut and Output both use this handle, so the size asked for and the values written belong
    // to the same trace length.
    if (!(h = lock.handle())) return nullptr;
    // A negative count asks for nothing beyond the full trace.
    const size_t requested = count > 0 ? static_cast<size_t>(count) : 0;
    SpectralOut result;
    // The capacity is never below the full trace. With an nfft of 1024, count 1 asks for 1024
    // floats and count 5000 for 5000. An out array given by the caller goes through the same
    // preparation.
    if (!result.prepare(out, NPY_FLOAT32, std::max(requested, MaxOut(h)))) return nullptr;
    // The core is told the real capacity, and the number it writes decides the result: 0 means no
    // frame was folded yet and becomes None.
    const size_t written = Output(h, requested, result.data<float>(), result.capacity());
    return result.finish(written, /*none_if_empty=*/true);
}

// Reads bands as a run of float64 values taken in (lo, hi) pairs and writes one float32 level for
// each pair. The size passed to the core counts values and not pairs, so three bands are passed as
// 6.
PyObject* PSDObj_band_power(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"bands", "out", nullptr};
    PyObject* obj = nullptr;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O", kv::py::kwlist(keywords), &obj, &out)) return nullptr;
    Array bands = Array::from(obj, NPY_FLOAT64);
    if (!bands) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // Sized from the band values (the capacity query is 0), one dB value per band is written.
    SpectralOut result;
    // Room for one float per band value is twice what the pairs need: 3 bands give 6 values and a
    // capacity of 6. The overlap test against bands must follow prepare, since only then is the
    // output memory known, and it must precede the core call, which reads bands while writing
    // levels.
    if (!result.prepare(out, NPY_FLOAT32, std::max(bands.size(), psd_band_power_max_out(h))) ||
        !result.separate(bands))
        return nullptr;
    const size_t written = psd_band_power(h, bands.data<double>(), bands.size(), result.data<float>(), result.capacity());
    // An empty result stays an empty array here, unlike the trace outputs, which turn it into
    // None.
    return result.finish(written, /*none_if_empty=*/false);
}

// Uses the same band layout as band_power but returns one float, so it needs no output array and
// no overlap test.
PyObject* PSDObj_total_band_power(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"bands", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kv::py::kwlist(keywords), &obj)) return nullptr;
    Array bands = Array::from(obj, NPY_FLOAT64);
    if (!bands) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    return to_py(psd_total_band_power(h, bands.data<double>(), bands.size()));
}

// fraction has no default and is passed on unchecked; the 0.0 only initialises the variable, as a
// missing argument already fails in the parser.
PyObject* PSDObj_occupied_bw(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"fraction", nullptr};
    double fraction = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d", kv::py::kwlist(keywords), &fraction)) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    return to_py(psd_occupied_bw(h, fraction));
}

// There are no arguments to parse, so nothing can run between checking and using the handle, and
// the early live() test of the other methods is not needed.
PyObject* PSDObj_noise_floor(PyObject* self, PyObject*) {
    kv::py::Locked<psd_t> lock(self);
    psd_t* h = lock.handle();
    if (!h) return nullptr;
    return to_py(psd_noise_floor(h));
}

// Both band edges are required and are passed on in the order lo, hi, in Hz, without being swapped
// or checked here.
PyObject* PSDObj_snr(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"lo_hz", "hi_hz", nullptr};
    double lo = 0.0, hi = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd", kv::py::kwlist(keywords), &lo, &hi)) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    return to_py(psd_snr(h, lo, hi));
}

// min_db is parsed with f into a float, the type the variable has. As documented, peaks at -10 and
// -72 dBFS give 62, while a lone peak above min_db gives 0.
PyObject* PSDObj_sfdr(PyObject* self, PyObject* args, PyObject* kwds) {
    psd_t* h = live<psd_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"min_db", nullptr};
    float min_db = 0.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "f", kv::py::kwlist(keywords), &min_db)) return nullptr;
    kv::py::Locked<psd_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    return to_py(psd_sfdr(h, min_db));
}

// Getters read the record and its trace directly; the core has no accessor functions.
#define KV_PSD_KW(name, fn, doc) {name, kv::py::cfunc(fn), METH_VARARGS | METH_KEYWORDS, doc}
// The core function is a template argument of method_capacity, so each entry gets its own wrapper
// at compile time and needs no handwritten method.
#define KV_PSD_QUERY(name, fn, doc) {name, kv::py::method_capacity<psd_t, fn>, METH_NOARGS, doc}

// The signature stands both in KV_SIG and in the text, and both must follow the keywords and
// defaults of PSDObj_init. As a worked case, n = 1000 with pad = 2 gives 2000 and so an nfft of
// 2048; at fs = 48000 index 1024 is then 0 Hz and index 0 is -24000 Hz.
constexpr const char kPSD_doc[] =
    KV_SIG("PSD(n=1024, fs=1.0, window='hann', beta=0.0, pad=1, full_scale=1.0, bits=0, mode='mean', alpha=0.1)")
    "Create an averaging PSD estimator.\n"
    "\n"
    "PSD(n=1024, fs=1.0, window=\"hann\", beta=0.0, pad=1, full_scale=1.0, bits=0, mode=\"mean\", alpha=0.1)\n"
    "\n"
    "Cuts the input into frames of n samples, windows each frame (\"hann\", \"kaiser\" with shape beta, or\n"
    "\"blackman-harris\"), zero-pads it to nfft, the next power of two of n * pad, and folds its power\n"
    "spectrum into a trace by mode: \"mean\" (running average), \"exp\" (exponential average with alpha),\n"
    "\"maxhold\" or \"minhold\". Samples left over after the last whole frame of a call are dropped.\n"
    "\n"
    "Spectra are DC-centred: index k is frequency (k - nfft/2) * fs / nfft. A complex tone of amplitude\n"
    "full_scale on a bin reads 0 dBFS (bits > 0 sets full_scale to 2**(bits - 1)). band_power integrates\n"
    "the trace so that white noise of variance full_scale**2 reads 0 dBFS over the whole spectrum.\n"
    "\n"
    "Measurements: psd_db, psd_dbhz, power_twosided, power_onesided, band_power, total_band_power,\n"
    "occupied_bw, noise_floor (median), snr and sfdr. get_state()/set_state() save and restore the trace\n"
    "and its frame count.\n"
    "\n"
    "Raises ValueError for an unknown window or mode and MemoryError for invalid numbers (n < 2, fs <= 0,\n"
    "full_scale <= 0, sizes too large) or exhausted memory.";

constexpr const char kPSD_reset[] =
    KV_SIG("reset($self, /)") "reset() -> None\n\nEmpty the trace (count 0).";

constexpr const char kPSD_noise_floor[] =
    KV_SIG("noise_floor($self, /)")
    "noise_floor() -> float\n\nMedian of the dBFS trace.";

constexpr const char kPSD_n[] =
    "Frame (window) length.";

constexpr const char kPSD_nfft[] =
    "Transform length: the next power of two of n * pad.";

constexpr const char kPSD_fs[] =
    "Sample rate, Hz.";

// With bits = 16 this reads 2**15 = 32768, whatever full_scale was passed to the constructor.
constexpr const char kPSD_full_scale[] =
    "Amplitude that reads 0 dBFS.";

constexpr const char kPSD_bits[] =
    "ADC depth given at construction (0 if none).";

constexpr const char kPSD_enbw[] =
    "Equivalent noise bandwidth of the window, bins.";

// KV_PSD_KW is a macro, so the trace_output entries stand in parentheses: without them the comma
// between the two template arguments would split one macro argument into two. The all-null entry
// ends the table for Python and must stay last.
PyMethodDef PSDObj_methods[] = {
    KV_PSD_KW("accumulate", PSDObj_accumulate,
              KV_SIG("accumulate($self, /, x)")
              "accumulate(x) -> None\n\nFold floor(len(x) / n) frames of complex64 samples into the trace; "
              "the remaining samples are dropped."),
    KV_PSD_KW("accumulate_real", PSDObj_accumulate_real,
              KV_SIG("accumulate_real($self, /, x)")
              "accumulate_real(x) -> None\n\nAs accumulate for real float32 samples."),
    KV_PSD_KW("accumulate_rows", PSDObj_accumulate_rows,
              KV_SIG("accumulate_rows($self, /, frames, rows, filled=0, per_row=1)")
              "accumulate_rows(frames, rows, filled=0, per_row=1) -> int\n\n"
              "Spectrogram rows in one call, the trace left as it is. frames is a 2-D complex64 array,\n"
              "one frame of n samples per row (overlapping rows of a strided view of one stream are\n"
              "read in place); each is windowed and transformed as accumulate does, and its\n"
              "power_twosided values (float32, as for that frame alone) are added in float64 to a row\n"
              "of rows, a writable C-contiguous float64 array of shape (r, nfft). rows[0] holds\n"
              "`filled` frames already and is added to; after per_row frames the next row starts,\n"
              "zeroed first. Stops when the frames run out or rows[-1] is full; returns the frames\n"
              "folded."),
    {"reset", kv::py::method_reset<psd_t, psd_reset>, METH_NOARGS, kPSD_reset},
    KV_PSD_KW("psd_db", (trace_output<psd_psd_db, psd_psd_db_max_out>),
              KV_SIG("psd_db($self, /, count=1, out=None)")
              "psd_db(count=1, out=None) -> ndarray | None\n\nTrace in dBFS, DC-centred, floored at -200 dB; "
              "None before the first frame."),
    KV_PSD_QUERY("psd_db_max_out", psd_psd_db_max_out,
        KV_SIG("psd_db_max_out($self, /)")
        "psd_db_max_out() -> int\n\nnfft."),
    KV_PSD_KW("psd_dbhz", (trace_output<psd_psd_dbhz, psd_psd_dbhz_max_out>),
              KV_SIG("psd_dbhz($self, /, count=1, out=None)")
              "psd_dbhz(count=1, out=None) -> ndarray | None\n\nTrace in dBFS/Hz: psd_db minus 10 log10(rbw)."),
    KV_PSD_QUERY("psd_dbhz_max_out", psd_psd_dbhz_max_out,
        KV_SIG("psd_dbhz_max_out($self, /)")
        "psd_dbhz_max_out() -> int\n\nnfft."),
    KV_PSD_KW("power_twosided", (trace_output<psd_power_twosided, psd_power_twosided_max_out>),
              KV_SIG("power_twosided($self, /, count=1, out=None)")
              "power_twosided(count=1, out=None) -> ndarray | None\n\nLinear power, DC-centred: a tone of "
              "amplitude A on a bin reads A**2 there."),
    KV_PSD_QUERY("power_twosided_max_out", psd_power_twosided_max_out,
        KV_SIG("power_twosided_max_out($self, /)")
        "power_twosided_max_out() -> int\n\nnfft."),
    KV_PSD_KW("power_onesided", (trace_output<psd_power_onesided, psd_power_onesided_max_out>),
              KV_SIG("power_onesided($self, /, count=1, out=None)")
              "power_onesided(count=1, out=None) -> ndarray | None\n\nLinear power folded onto DC .. fs/2 "
              "(index i is i * fs / nfft; the last value is the -fs/2 bin)."),
    KV_PSD_QUERY("power_onesided_max_out", psd_power_onesided_max_out,
                 KV_SIG("power_onesided_max_out($self, /)") "power_onesided_max_out() -> int\n\nnfft / 2 + 1."),
    KV_PSD_KW("band_power", PSDObj_band_power,
              KV_SIG("band_power($self, /, bands, out=None)")
              "band_power(bands, out=None) -> ndarray\n\nIntegrated power in dBFS of each (lo, hi) Hz pair in "
              "bands; -200 for a band outside the spectrum. Empty before the first frame."),
    KV_PSD_QUERY("band_power_max_out", psd_band_power_max_out,
                 KV_SIG("band_power_max_out($self, /)")
                 "band_power_max_out() -> int\n\n0: the output is sized from the number of band values."),
    KV_PSD_KW("total_band_power", PSDObj_total_band_power,
              KV_SIG("total_band_power($self, /, bands)")
              "total_band_power(bands) -> float\n\nSum of the band powers in dBFS; -200 before the first frame."),
    KV_PSD_KW("occupied_bw", PSDObj_occupied_bw,
              KV_SIG("occupied_bw($self, /, fraction)")
              "occupied_bw(fraction) -> float\n\nBandwidth in Hz holding the central fraction of the power."),
    {"noise_floor", PSDObj_noise_floor, METH_NOARGS, kPSD_noise_floor},
    KV_PSD_KW("snr", PSDObj_snr,
              KV_SIG("snr($self, /, lo_hz, hi_hz)")
              "snr(lo_hz, hi_hz) -> float\n\nHighest dBFS bin of the band over the noise floor, in dB."),
    KV_PSD_KW("sfdr", PSDObj_sfdr,
              KV_SIG("sfdr($self, /, min_db)")
              "sfdr(min_db) -> float\n\nLevel difference of the two highest peaks above min_db; 0 with fewer "
              "than two."),
    KV_STATE_METHODS(psd_t, psd_state_bytes, psd_get_state, psd_set_state),
    KV_PICKLE_METHODS(psd_t, psd_args, psd_state_bytes, psd_get_state, psd_set_state),
    KV_LIFECYCLE_METHODS(psd_t, psd_destroy),
    {nullptr, nullptr, 0, nullptr},
};

// Each setter slot is nullptr, which makes the attributes read-only. rbw divides by n and not by
// nfft, so a larger pad gives more bins but the same resolution: with an enbw of 1.5, fs = 1000
// and n = 1000 it is 1.5 Hz for any pad. count and mode live in the trace record and are reached
// through h->trace.
PyGetSetDef PSD_getset[] = {
    {"n", kv::py::get_field<psd_t, &psd_t::n>, nullptr, kPSD_n, nullptr},
    {"nfft", kv::py::get_field<psd_t, &psd_t::nfft>, nullptr, kPSD_nfft, nullptr},
    {"fs", kv::py::get_field<psd_t, &psd_t::fs>, nullptr, kPSD_fs, nullptr},
    {"full_scale", kv::py::get_field<psd_t, &psd_t::full_scale>, nullptr, kPSD_full_scale, nullptr},
    {"bits", kv::py::get_field<psd_t, &psd_t::bits>, nullptr, kPSD_bits, nullptr},
    {"enbw", kv::py::get_field<psd_t, &psd_t::enbw>, nullptr, kPSD_enbw, nullptr},
    {"rbw", kv::py::get_with<psd_t, [](const psd_t* h) { return h->enbw * h->fs / static_cast<double>(h->n); }>,
     nullptr, "Resolution bandwidth enbw * fs / n, Hz.", nullptr},
    {"count", kv::py::get_with<psd_t, [](const psd_t* h) { return h->trace->count; }>, nullptr,
     "Frames folded in since creation, reset or restore.", nullptr},
    {"mode", kv::py::get_with<psd_t, [](const psd_t* h) { return static_cast<long>(h->trace->mode); }>, nullptr,
     "Averaging mode: 0 mean, 1 exp, 2 maxhold, 3 minhold.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------
// Module functions

template <void (*Fill)(float*, size_t)>
PyObject* fill_window(PyObject* args, PyObject* kwds) {
    // Fill is fixed at compile time, so windows without a shape parameter share this body; the
    // Kaiser window needs beta and has its own binder.
    static const char* keywords[] = {"w", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kv::py::kwlist(keywords), &obj)) return nullptr;
    // The target has to be float32 already. Converting another type would fill a temporary copy
    // and leave the caller's array as it was.
    PyArrayObject* w = kv::py::fill_target(obj, NPY_FLOAT32, kBadWindowTarget);
    if (!w) return nullptr;
    // PyArray_SIZE is the number of elements and not of bytes, which is what the window functions
    // take as length.
    Fill(static_cast<float*>(PyArray_DATA(w)), static_cast<size_t>(PyArray_SIZE(w)));
    Py_RETURN_NONE;
}

// A float32 reading of `obj` for the functions that take a dB trace or a window.
Array parse_f32(PyObject* args, PyObject* kwds, const char* keyword) {
    // This list is not static, unlike the others, because the keyword differs between callers ("w"
    // or "db") and a static list would keep the first one.
    const char* keywords[] = {keyword, nullptr};
    PyObject* obj = nullptr;
    // The empty Array tells the caller to return nullptr; the parser has already set the Python
    // exception.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kv::py::kwlist(keywords), &obj)) return Array();
    return Array::from(obj, NPY_FLOAT32);
}

}  // namespace

// The destroy function, documentation and tables are bound here, so the type must come after all
// of them. It stands outside the unnamed namespace because the header declares it for other source
// files.
PyTypeObject PSDObjType = kv::py::make_type<psd_t, psd_destroy>("spectral.PSD", kPSD_doc, PSDObj_methods,
                                                                 PSD_getset, PSDObj_init);

// w is only read, so any input that converts to float32 will do, in contrast to the window
// fillers.
PyObject* _bind_kaiser_enbw(PyObject*, PyObject* args, PyObject* kwds) {
    Array w = parse_f32(args, kwds, "w");
    if (!w) return nullptr;
    return to_py(kaiser_enbw(w.data<float>(), w.size()));
}

// Follows the steps of fill_window with beta as an extra required argument. w is filled in place
// and the function returns None.
PyObject* _bind_kaiser_window(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"w", "beta", nullptr};
    PyObject* obj = nullptr;
    float beta = 0.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Of", kv::py::kwlist(keywords), &obj, &beta)) return nullptr;
    PyArrayObject* w = kv::py::fill_target(obj, NPY_FLOAT32, kBadWindowTarget);
    if (!w) return nullptr;
    kaiser_window(static_cast<float*>(PyArray_DATA(w)), static_cast<size_t>(PyArray_SIZE(w)), beta);
    Py_RETURN_NONE;
}

// Maps one number to another, so a caller can pass the result straight on as beta to kaiser_window
// or to PSD.
PyObject* _bind_kaiser_beta_for_sidelobe(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"atten_db", nullptr};
    double atten = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d", kv::py::kwlist(keywords), &atten)) return nullptr;
    return to_py(kaiser_beta_for_sidelobe(atten));
}

PyObject* _bind_hann_window(PyObject*, PyObject* args, PyObject* kwds) { return fill_window<hann_window>(args, kwds); }

PyObject* _bind_blackman_harris_window(PyObject*, PyObject* args, PyObject* kwds) {
    return fill_window<blackman_harris_window>(args, kwds);
}

namespace {

// Floor, InType, E and Magnitude must describe the same precision, and the caller's format string
// must match Floor: f for float, d for double. A d with a float lin_floor would make the parser
// write 8 bytes into a 4-byte variable.
template <class Floor, int InType, class E, void (*Magnitude)(const E*, size_t, float*, Floor, float)>
PyObject* magnitude_db(PyObject* args, PyObject* kwds, const char* format) {
    static const char* keywords[] = {"x", "lin_floor", "offset_db", nullptr};
    PyObject* obj = nullptr;
    Floor lin_floor{};
    float offset_db = 0.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, kv::py::kwlist(keywords), &obj, &lin_floor, &offset_db)) return nullptr;
    Array x = Array::from(obj, InType);
    if (!x) return nullptr;
    // The result is a new array with one float32 for each input element, for complex128 input too.
    Array out = Array::empty(static_cast<npy_intp>(x.size()), NPY_FLOAT32);
    if (!out) return nullptr;
    // The floor keeps the logarithm away from zero: for x = 0, lin_floor = 1e-5 and offset_db = 10
    // the result is -100 + 10 = -90.
    Magnitude(x.data<E>(), x.size(), out.data<float>(), lin_floor, offset_db);
    // Ownership passes to the caller; on the early returns above the Array objects clean up after
    // themselves.
    return out.release();
}

}  // namespace

PyObject* _bind_magnitude_db_cf32(PyObject*, PyObject* args, PyObject* kwds) {
    // Off reads the object and then two floats, matching the float floor of this instance.
    return magnitude_db<float, NPY_COMPLEX64, kv_cf32_t, magnitude_db_cf32>(args, kwds, "Off");
}

PyObject* _bind_magnitude_db_cf64(PyObject*, PyObject* args, PyObject* kwds) {
    // Odf reads lin_floor as a double, while offset_db stays a float in both variants.
    return magnitude_db<double, NPY_COMPLEX128, kv_cf64_t, magnitude_db_cf64>(args, kwds, "Odf");
}

PyObject* _bind_find_peaks_f32(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"db", "n_peaks", "min_db", nullptr};
    PyObject* obj = nullptr;
    unsigned long long n_peaks = 0;
    float min_db = 0.0f;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OKf", kv::py::kwlist(keywords), &obj, &n_peaks, &min_db)) return nullptr;
    Array db = Array::from(obj, NPY_FLOAT32);
    if (!db) return nullptr;
    // The core never finds more than n/2 + 1 peaks, so no larger reservation is ever needed
    // (and an n_peaks near 2**64 cannot overflow it).
    const size_t reserve = static_cast<size_t>(std::min<unsigned long long>(n_peaks, db.size() / 2 + 1));
    // For 1024 trace values a request of 5 reserves 5 entries and a request of 2**64 - 1 reserves
    // 513. A reserve of 0 still allocates one entry, but the core is told 0.
    kv_peak_t* peaks = PyMem_New(kv_peak_t, reserve > 0 ? reserve : 1);
    if (!peaks) return PyErr_NoMemory();
    const size_t found = find_peaks_f32(db.data<float>(), db.size(), reserve, peaks, min_db);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(found));
    // The list test covers a failed PyList_New: the loop is skipped, the peaks are still freed
    // below and nullptr is returned with the error set.
    for (size_t i = 0; list && i < found; ++i) {
        PyObject* item = Py_BuildValue("(dd)", static_cast<double>(peaks[i].freq_norm),
                                       static_cast<double>(peaks[i].peak_db));
        if (!item) {
            // Clearing sets list to nullptr as well, so the shared exit below frees the peaks and
            // reports the failure. Slots not filled yet are NULL, which list deallocation accepts.
            Py_CLEAR(list);
            break;
        }
        // PyList_SET_ITEM takes over the reference to item, so there must be no decref here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    PyMem_Free(peaks);
    return list;
}

// pwr is linear power and is read as float64, not as the dB trace that the peak and noise
// functions take. Four bins at fs = 1000 are each 250 Hz wide.
PyObject* _bind_obw_from_power(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"pwr", "fs", "frac", nullptr};
    PyObject* obj = nullptr;
    double fs = 0.0, frac = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Odd", kv::py::kwlist(keywords), &obj, &fs, &frac)) return nullptr;
    Array pwr = Array::from(obj, NPY_FLOAT64);
    if (!pwr) return nullptr;
    return to_py(obw_from_power(pwr.data<double>(), pwr.size(), fs, frac));
}

PyObject* _bind_noise_floor_db(PyObject*, PyObject* args, PyObject* kwds) {
    Array db = parse_f32(args, kwds, "db");
    if (!db) return nullptr;
    return to_py(noise_floor_db(db.data<float>(), db.size()));
}

// A const array at namespace scope is local to its source file unless it was declared extern
// before; the declarations in spectral_psd.hpp do that for these texts. As a worked case, four
// ones give 4 * 4 / 4**2 = 1 bin.
const char kv_doc_kaiser_enbw[] =
    KV_SIG("kaiser_enbw($module, /, w)")
    "kaiser_enbw(w) -> float\n\nEquivalent noise bandwidth of any window in bins: len(w) * sum(w**2) / "
    "sum(w)**2, summed in float64 over w read as float32.";
const char kv_doc_kaiser_window[] =
    KV_SIG("kaiser_window($module, /, w, beta)")
    "kaiser_window(w, beta) -> None\n\nFill the float32 array w in place with the symmetric Kaiser window of "
    "shape beta (beta 0 gives ones).";
const char kv_doc_kaiser_beta_for_sidelobe[] =
    KV_SIG("kaiser_beta_for_sidelobe($module, /, atten_db)")
    "kaiser_beta_for_sidelobe(atten_db) -> float\n\nKaiser beta whose window has its peak sidelobe atten_db "
    "below the main lobe; 0.0 for atten_db <= 13.26.";
const char kv_doc_hann_window[] =
    KV_SIG("hann_window($module, /, w)")
    "hann_window(w) -> None\n\nFill the float32 array w in place with the symmetric Hann window.";
const char kv_doc_blackman_harris_window[] =
    KV_SIG("blackman_harris_window($module, /, w)")
    "blackman_harris_window(w) -> None\n\nFill the float32 array w in place with the symmetric minimum "
    "4-term Blackman-Harris window.";
// For x = 3+4j, a lin_floor below 5 and an offset of 0 the magnitude is 5 and the result about
// 13.98 dB.
const char kv_doc_magnitude_db_cf32[] =
    KV_SIG("magnitude_db_cf32($module, /, x, lin_floor, offset_db)")
    "magnitude_db_cf32(x, lin_floor, offset_db) -> ndarray\n\n20*log10(max(|x|, lin_floor)) + offset_db per "
    "complex64 element, as a new float32 array (float32 arithmetic).";
const char kv_doc_magnitude_db_cf64[] =
    KV_SIG("magnitude_db_cf64($module, /, x, lin_floor, offset_db)")
    "magnitude_db_cf64(x, lin_floor, offset_db) -> ndarray\n\nAs magnitude_db_cf32 for complex128 input, "
    "with the magnitude and logarithm in float64.";
const char kv_doc_find_peaks_f32[] =
    KV_SIG("find_peaks_f32($module, /, db, n_peaks, min_db)")
    "find_peaks_f32(db, n_peaks, min_db) -> list[tuple[float, float]]\n\nUp to n_peaks local maxima of the "
    "DC-centred dB trace above min_db as (freq_norm, peak_db), parabolically interpolated, highest first.";
const char kv_doc_obw_from_power[] =
    KV_SIG("obw_from_power($module, /, pwr, fs, frac)")
    "obw_from_power(pwr, fs, frac) -> float\n\nBandwidth in Hz holding the central fraction frac of the linear "
    "power pwr (bins of width fs / len(pwr)); 0.0 for no power.";
// The values -90, -80, -70 and -60 give (-80 + -70) / 2 = -75.
const char kv_doc_noise_floor_db[] =
    KV_SIG("noise_floor_db($module, /, db)")
    "noise_floor_db(db) -> float\n\nMedian of the dB trace (mean of the two middle values for an even "
    "length); 0.0 for an empty trace.";
