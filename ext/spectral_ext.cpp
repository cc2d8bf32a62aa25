// kvaro.spectral: module initialisation and the FFT / FFT2D types. The other types of the
// module live in their own binding units and are registered here in the module's order.
#define KV_PYFRAME_MODULE_UNIT
#include "pyframe.hpp"

#include <algorithm>
#include <array>

#include "spectral/fft_internal.hpp"
// Types and module functions of the other spectral binding units are declared here.
#include "spectral_corr.hpp"
#include "spectral_psd.hpp"

using kv::py::Array;
using kv::py::live;

namespace {

// ci16 / ci8: one positional array of interleaved I/Q; an odd trailing value is ignored.
template <class Int, int Typenum, auto Execute>
PyObject* execute_integer(PyObject* self, PyObject* args) noexcept {
    // A destroyed engine is refused here, before the conversion work starts. The pointer is not
    // kept for the transform: it is fetched again once the lock is held.
    fft_state_t* h = live<fft_state_t>(self);
    if (!h) return nullptr;
    PyObject* iq = nullptr;
    if (!PyArg_ParseTuple(args, "O", &iq)) return nullptr;
    // Typenum and Int have to describe the same integer type, because the converted buffer is
    // later read through in.data<Int>() with no further check.
    Array in = Array::from(iq, Typenum);
    if (!in) return nullptr;
    // The lock comes after the conversion, since converting an arbitrary object can run Python
    // code that destroys or re-initialises this engine. The handle is therefore read afresh under
    // the lock, and using the earlier h would risk a freed engine.
    kv::py::Locked<fft_state_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // Two integers make one complex sample, so 7 values give k = 3 and the last value is never
    // passed on.
    const std::size_t k = in.size() / 2;
    const std::size_t n = fft_execute_cf32_max_out(h);
    // Room for the larger of input and transform length: 3 pairs with n = 1024 give 1024 elements,
    // 2048 pairs give 2048. The excess is cut off below by shrink, once the engine has told how
    // many it wrote.
    Array result = Array::empty(static_cast<npy_intp>(std::max(k, n)), NPY_COMPLEX64);
    if (!result) return nullptr;
    // The GIL is dropped only when k + n reaches the threshold, because releasing and retaking it
    // has a fixed cost that a tiny transform would not repay. The lambda touches raw buffers and
    // the handle, no Python objects, as code running without the GIL must.
    const std::size_t written =
        kv::py::without_gil(k + n >= kv::py::kReleaseAbove, [&] { return Execute(h, in.data<Int>(), k, result.data<kv_cf32_t>()); });
    if (!result.shrink(written)) return nullptr;
    return result.release();
}

// The rows of a 2-D array as the many-row engine call reads them: `rows` rows of `cols`
// contiguous samples, `stride` samples apart (zero or negative allowed), and the byte extent
// they lie in.
struct Rows {
    // First sample of row 0, which is not the lowest address when stride is negative. It is a char
    // pointer so that one struct serves both sample types; execute_many casts it back.
    char* data = nullptr;
    // Counted in samples, whereas NumPy strides are in bytes, so extent() has to multiply by the
    // item size again.
    std::ptrdiff_t stride = 0;
    // Either may be zero; extent() then reports an empty range.
    std::size_t rows = 0, cols = 0;

    // A 1-D array is one row.
    static Rows of(PyArrayObject* a) noexcept {
        // Bytes per sample: 8 for complex64, 16 for complex128.
        const npy_intp item = PyArray_ITEMSIZE(a);
        auto* data = static_cast<char*>(PyArray_DATA(a));
        // With a single row the stride is never stepped over, so the row length serves as a
        // harmless value for it.
        if (PyArray_NDIM(a) == 1) return {data, PyArray_DIM(a, 0), 1, static_cast<std::size_t>(PyArray_DIM(a, 0))};
        // The division is exact only because fits() has been checked first. For complex64, a byte
        // stride of 8192 becomes 1024 samples, and -8192, a view with its rows reversed, becomes
        // -1024.
        return {data, PyArray_STRIDE(a, 0) / item, static_cast<std::size_t>(PyArray_DIM(a, 0)),
                static_cast<std::size_t>(PyArray_DIM(a, 1))};
    }
    // Whether a is 1-D or 2-D with contiguous rows that lie a whole number of samples apart.
    static bool fits(PyArrayObject* a) noexcept {
        // Callers run this before of(), which does not check anything itself. An input that fails
        // is copied, while an output that fails is refused, since results written to a copy would
        // not reach the caller's array.
        const npy_intp item = PyArray_ITEMSIZE(a);
        const int nd = PyArray_NDIM(a);
        if ((nd != 1 && nd != 2) || !PyArray_ISALIGNED(a)) return false;
        const int last = nd - 1;
        // The stride along an axis of length 0 or 1 is never used, so it is not compared. A row
        // distance of 20 bytes with 8-byte samples leaves a remainder of 4 and fails, as no whole
        // sample stride could express it.
        return (PyArray_DIM(a, last) <= 1 || PyArray_STRIDE(a, last) == item) &&
               (nd == 1 || PyArray_STRIDE(a, 0) % item == 0);
    }
    // The range is half-open, so two blocks that merely touch do not count as overlapping. Gaps
    // between rows are included, which can report an overlap for interleaved arrays that share no
    // sample; the cost is an extra copy, not a wrong result.
    std::pair<std::uintptr_t, std::uintptr_t> extent(std::size_t item) const noexcept {
        const auto base = reinterpret_cast<std::uintptr_t>(data);
        if (rows == 0 || cols == 0) return {base, base};
        // Signed distance in bytes from the start of the first row to the start of the last. One
        // row gives 0.
        const std::ptrdiff_t span = stride * static_cast<std::ptrdiff_t>(rows - 1) * static_cast<std::ptrdiff_t>(item);
        // With a negative span the last row lies lowest and the first row ends the range. For base
        // 1000, 3 rows of 4 samples of 8 bytes and stride -4, span is -64 and the range is 936 to
        // 1032; with stride 4 it is 1000 to 1096.
        const std::uintptr_t lo = span < 0 ? base + span : base, hi = (span < 0 ? base : base + span) + cols * item;
        return {lo, hi};
    }
};

// execute_many_*(x, out=None, scale=1.0): every row of the 2-D array x (rows of n samples, any
// row distance) transformed, into out (rows, n) or a fresh C-ordered array; returns out.
template <class Sample, int Typenum, auto Execute>
PyObject* execute_many(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // Early refusal of a destroyed engine, as in execute_integer; the handle used for the work is
    // the one read under the lock.
    fft_state_t* h = live<fft_state_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"x", "out", "scale", nullptr};
    PyObject* x = nullptr;
    PyObject* out = Py_None;
    double scale = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Od", kv::py::kwlist(keywords), &x, &out, &scale)) return nullptr;
    // PyArray_FromAny takes over this reference, even when it fails, so the descriptor must not be
    // released here.
    PyArray_Descr* descr = PyArray_DescrFromType(Typenum);
    if (!descr) return nullptr;
    // Contiguity is deliberately absent from the flags: an array that already has the right dtype,
    // alignment and byte order is used where it lies, so strided views of a stream are not copied.
    // Rows::fits decides afterwards whether a copy is needed.
    kv::py::Ref in_ref{PyArray_FromAny(x, descr, 0, 0, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED, nullptr)};
    if (!in_ref) return nullptr;
    auto* in = reinterpret_cast<PyArrayObject*>(in_ref.get());
    const int nd = PyArray_NDIM(in);
    // A scalar arrives with 0 dimensions and is refused here too, which matters because Rows::fits
    // and Rows::of index the last axis.
    if (nd != 1 && nd != 2) {
        PyErr_Format(PyExc_ValueError, "x must be a 2-D array of rows (one transform per row) or one row, got %d dimensions",
                     nd);
        return nullptr;
    }
    // Reached by a transposed array or one with every second column, for example, whose samples
    // are not adjacent within a row. The C-ordered copy has the same shape and contiguous rows.
    // The raw pointer has to be refreshed with it, since replacing in_ref drops the old array.
    if (!Rows::fits(in)) {
        in_ref = kv::py::Ref{PyArray_NewCopy(in, NPY_CORDER)};
        if (!in_ref) return nullptr;
        in = reinterpret_cast<PyArrayObject*>(in_ref.get());
    }
    // Taken after every conversion that may run Python code, so that the engine cannot be swapped
    // between the length check below and the transform.
    kv::py::Locked<fft_state_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    Rows src = Rows::of(in);
    // Checked against the handle read under the lock, because a re-initialisation during the
    // conversion may have changed n. Unlike the single calls, rows are neither zero-filled nor
    // cut: the length must match exactly.
    if (src.cols != h->n) {
        PyErr_Format(PyExc_ValueError, "x has rows of %zu samples; this engine transforms rows of %zu", src.cols,
                     static_cast<std::size_t>(h->n));
        return nullptr;
    }
    kv::py::Ref result;
    if (out == Py_None) {
        npy_intp* dims = PyArray_DIMS(in);
        // Same number of dimensions as x, so a single 1-D row comes back 1-D. The memory is not
        // cleared.
        result = kv::py::Ref{PyArray_EMPTY(nd, dims, Typenum, 0)};
        if (!result) return nullptr;
    } else {
        auto* o = reinterpret_cast<PyArrayObject*>(out);
        // The order of the tests matters: the cast above proves nothing about out, and Rows::fits
        // may read it as an array only after is_ndarray_of has accepted it.
        if (!kv::py::is_ndarray_of(out, Typenum, NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED) || !Rows::fits(o)) {
            PyErr_SetString(PyExc_TypeError,
                            "out must be a writable 1-D or 2-D ndarray of the output dtype whose rows are contiguous");
            return nullptr;
        }
        // The number of dimensions counts as well, so an x of shape (n,) does not go with an out
        // of shape (1, n). Equal shapes also let src.rows stand for both sides in the engine call.
        if (!PyArray_SAMESHAPE(o, in)) {
            PyErr_SetString(PyExc_ValueError, "out must have the shape of x");
            return nullptr;
        }
        // Holds a reference of its own, so that release() at the end can hand one to the caller
        // just as it does for a fresh array.
        result = kv::py::Ref::borrow(out);
    }
    Rows dst = Rows::of(reinterpret_cast<PyArrayObject*>(result.get()));
    // The same rows in place are fine; any other overlap reads from a private copy.
    const auto a = src.extent(sizeof(Sample)), b = dst.extent(sizeof(Sample));
    // Start and stride both have to agree, so that each output row lands exactly on the input row
    // it came from. The same start with another stride would overwrite rows not yet read.
    const bool same = src.data == dst.data && src.stride == dst.stride;
    // Standard test for two half-open ranges: 1000 to 1096 and 1032 to 1128 meet, since 1000 <
    // 1128 and 1032 < 1096. The last condition skips the copy for empty input.
    if (!same && a.first < b.second && b.first < a.second && a.first != a.second) {
        // Replacing in_ref may free the array that in points to, so in must not be used from here
        // on; src is rebuilt from the copy.
        in_ref = kv::py::Ref{PyArray_NewCopy(in, NPY_CORDER)};
        if (!in_ref) return nullptr;
        src = Rows::of(reinterpret_cast<PyArrayObject*>(in_ref.get()));
    }
    using Real = decltype(Sample{}.re);
    // The threshold is compared with the total sample count, so many short rows release the GIL as
    // one long row would. in_ref and result keep both buffers alive meanwhile. The scale is
    // narrowed to the sample's own precision, so the complex64 version applies it as a float.
    kv::py::without_gil(src.rows * src.cols >= kv::py::kReleaseAbove, [&] {
        return Execute(h, reinterpret_cast<const Sample*>(src.data), src.stride, reinterpret_cast<Sample*>(dst.data),
                       dst.stride, src.rows, static_cast<Real>(scale));
    });
    return result.release();
}

// Rebuilds the constructor arguments for KV_PICKLE_STATELESS. Their order and number must follow
// FFTObj_init: n, sign, nthreads. The casts are needed because a variadic call does not convert
// arguments to what K and i expect.
PyObject* fft_args(PyObject*, fft_state_t* h) noexcept {
    return Py_BuildValue("(Kii)", static_cast<unsigned long long>(h->n), static_cast<int>(h->sign), h->nthreads);
}

// As fft_args, with two K values because FFT2DObj_init takes ny and nx before sign.
PyObject* fft2d_args(PyObject*, fft2d_state_t* h) noexcept {
    return Py_BuildValue("(KKii)", static_cast<unsigned long long>(h->ny), static_cast<unsigned long long>(h->nx),
                         static_cast<int>(h->sign), h->nthreads);
}

// Shared by the float methods of both types. In each macro use below the type number has to match
// the sample type next to it: kCf64 with kv_cf64_t, kCf32 with kv_cf32_t.
constexpr int kCf64 = NPY_COMPLEX128;
constexpr int kCf32 = NPY_COMPLEX64;

}  // namespace

// ---------------------------------------------------------------------------------------
// FFT

#define KV_FFT_FLOAT_METHOD(Obj, T, name, Sample, Typenum, core)                                    \
    static PyObject* Obj##_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return kv::py::method_execute_out<T, Sample, Typenum, core, core##_max_out>(self, args, nargs, kwnames); \
    }                                                                                                \
    static PyObject* Obj##_##name##_max_out(PyObject* self, PyObject* none) {                       \
        return kv::py::method_capacity<T, core##_max_out>(self, none);                               \
    }

// Each use defines two functions, the transform and its capacity query. The capacity function's
// name is pasted together from the core's, so fft_execute_cf64 also requires
// fft_execute_cf64_max_out to exist.
KV_FFT_FLOAT_METHOD(FFTObj, fft_state_t, execute_cf64, kv_cf64_t, kCf64, fft_execute_cf64)
KV_FFT_FLOAT_METHOD(FFTObj, fft_state_t, execute_cf32, kv_cf32_t, kCf32, fft_execute_cf32)
KV_FFT_FLOAT_METHOD(FFTObj, fft_state_t, execute_inplace_cf64, kv_cf64_t, kCf64, fft_execute_inplace_cf64)
KV_FFT_FLOAT_METHOD(FFTObj, fft_state_t, execute_inplace_cf32, kv_cf32_t, kCf32, fft_execute_inplace_cf32)

static PyObject* FFTObj_execute_ci16(PyObject* self, PyObject* args) {
    // The element type, the NumPy type number and the engine function are chosen together here;
    // changing one alone would misread the buffer.
    return execute_integer<std::int16_t, NPY_INT16, fft_execute_ci16>(self, args);
}
static PyObject* FFTObj_execute_ci8(PyObject* self, PyObject* args) {
    return execute_integer<std::int8_t, NPY_INT8, fft_execute_ci8>(self, args);
}

// A plain function around the template, with the tuple-and-dict signature that METH_VARARGS |
// METH_KEYWORDS calls.
static PyObject* FFTObj_execute_many_cf32(PyObject* self, PyObject* args, PyObject* kwargs) {
    return execute_many<kv_cf32_t, NPY_COMPLEX64, fft_execute_many_cf32>(self, args, kwargs);
}
static PyObject* FFTObj_execute_many_cf64(PyObject* self, PyObject* args, PyObject* kwargs) {
    return execute_many<kv_cf64_t, NPY_COMPLEX128, fft_execute_many_cf64>(self, args, kwargs);
}

static int FFTObj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"n", "sign", "nthreads", nullptr};
    // The defaults stand here and again in the signature text of kFFT_doc, so the two have to be
    // changed together. The K format writes an unsigned long long, which fixes the type of n.
    unsigned long long n = 1024;
    int sign = -1, nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Kii", kv::py::kwlist(keywords), &n, &sign, &nthreads))
        return -1;
    // Python may call __init__ again on a live object, so the old engine is released before the
    // new one is stored; otherwise it would leak. Parsing comes first, so a call with bad
    // arguments leaves the existing engine in place.
    kv::py::release_handle<fft_state_t, fft_destroy>(self);
    return kv::py::finish_init(self, fft_create(n, sign, nthreads), PyExc_MemoryError,
                               "fft_create returned NULL");
}


// The first line, inside KV_SIG, carries the signature with the same names and defaults as
// FFTObj_init.
constexpr const char kFFT_doc[] =
    KV_SIG("FFT(n=1024, sign=-1, nthreads=1)")
    "FFT(n=1024, sign=-1, nthreads=1)\n"
    "\n"
    "Fixed-length 1-D complex FFT engine. The plans are built once, at construction, and every\n"
    "execute call reuses them. sign -1 selects the forward DFT (exponent -2*pi*i*jk/n); +1, or any\n"
    "value >= 0, the inverse. No transform is normalised: forward then inverse returns n times the\n"
    "input. nthreads (0 or less: every core) threads the many-row calls; single calls run on the\n"
    "caller's thread.\n"
    "\n"
    "Formats: execute_cf64 (complex128), execute_cf32 (complex64), execute_ci16 / execute_ci8\n"
    "(interleaved int16 / int8 I/Q, scaled by 1/32768 and 1/128, giving complex64). The float\n"
    "methods take an optional out= array of exactly the output dtype, writable and C-contiguous,\n"
    "with at least max(len(x), n) elements; the result is then a view of its first n elements.\n"
    "execute_inplace_* copy x into the output area and transform it there. Inputs of any shape are\n"
    "read flat; an input shorter than n is zero-filled.\n"
    "\n"
    "execute_many_cf32 / execute_many_cf64 transform every row of a 2-D array of frames (rows of\n"
    "n samples at any row distance; a 1-D array is one row) in one call, into out= (a writable\n"
    "array of the same shape and\n"
    "the output dtype whose rows are contiguous) or a fresh array, each output row multiplied by\n"
    "scale unless it is 1. Every row gets exactly the bits a single execute call gives it.\n"
    "\n"
    "Use destroy() or a with-block to release the engine early; afterwards every method raises\n"
    "RuntimeError('destroyed').";

constexpr const char kFFT_reset[] =
    KV_SIG("reset($self, /)") "No-op reset (plans are immutable after creation).";

constexpr const char kFFT_execute_cf64[] =
    KV_SIG("execute_cf64($self, /, x, out=None)") "execute_cf64(x, out) -> ndarray";

constexpr const char kFFT_execute_cf64_max_out[] =
    KV_SIG("execute_cf64_max_out($self, /)")
    "execute_cf64_max_out() -> int";

constexpr const char kFFT_execute_cf32[] =
    KV_SIG("execute_cf32($self, /, x, out=None)") "execute_cf32(x, out) -> ndarray";

constexpr const char kFFT_execute_cf32_max_out[] =
    KV_SIG("execute_cf32_max_out($self, /)")
    "execute_cf32_max_out() -> int";

// The slash after iq marks it as positional only, which agrees with the METH_VARARGS entry in the
// table: execute_ci16(iq=x) is not accepted.
constexpr const char kFFT_execute_ci16[] =
    KV_SIG("execute_ci16($self, iq, /)")
    "execute_ci16(iq) -> ndarray";

constexpr const char kFFT_execute_ci8[] =
    KV_SIG("execute_ci8($self, iq, /)")
    "execute_ci8(iq) -> ndarray";

constexpr const char kFFT_execute_inplace_cf64[] =
    KV_SIG("execute_inplace_cf64($self, /, x, out=None)") "execute_inplace_cf64(x, out) -> ndarray";

constexpr const char kFFT_execute_inplace_cf64_max_out[] =
    KV_SIG("execute_inplace_cf64_max_out($self, /)") "execute_inplace_cf64_max_out() -> int";

constexpr const char kFFT_execute_inplace_cf32[] =
    KV_SIG("execute_inplace_cf32($self, /, x, out=None)") "execute_inplace_cf32(x, out) -> ndarray";

constexpr const char kFFT_execute_inplace_cf32_max_out[] =
    KV_SIG("execute_inplace_cf32_max_out($self, /)") "execute_inplace_cf32_max_out() -> int";

// The names x, out and scale and the default 1.0 repeat what execute_many parses, and this text
// does not change by itself when the keyword list does.
constexpr const char kFFT_execute_many_cf32[] =
    KV_SIG("execute_many_cf32($self, /, x, out=None, scale=1.0)") "execute_many_cf32(x, out=None, scale=1.0) -> ndarray";

constexpr const char kFFT_execute_many_cf64[] =
    KV_SIG("execute_many_cf64($self, /, x, out=None, scale=1.0)") "execute_many_cf64(x, out=None, scale=1.0) -> ndarray";

constexpr const char kFFT_n[] =
    "Transform length (samples).";

constexpr const char kFFT_sign[] =
    "-1 forward, +1 inverse.";

// The flags decide how Python calls each function, and kv::py::cfunc hides the real signature from
// the compiler, so a wrong flag would show up only at run time. FASTCALL entries receive an
// argument array with a count, VARARGS entries a tuple. The row of nulls ends the table and must
// stay last.
static PyMethodDef FFTObj_methods[] = {
    {"reset", kv::py::method_reset<fft_state_t, fft_reset>, METH_NOARGS, kFFT_reset},
    {"execute_cf64", kv::py::cfunc(FFTObj_execute_cf64), METH_FASTCALL | METH_KEYWORDS, kFFT_execute_cf64},
    {"execute_cf64_max_out", FFTObj_execute_cf64_max_out, METH_NOARGS, kFFT_execute_cf64_max_out},
    {"execute_cf32", kv::py::cfunc(FFTObj_execute_cf32), METH_FASTCALL | METH_KEYWORDS, kFFT_execute_cf32},
    {"execute_cf32_max_out", FFTObj_execute_cf32_max_out, METH_NOARGS, kFFT_execute_cf32_max_out},
    {"execute_ci16", FFTObj_execute_ci16, METH_VARARGS, kFFT_execute_ci16},
    {"execute_ci8", FFTObj_execute_ci8, METH_VARARGS, kFFT_execute_ci8},
    {"execute_inplace_cf64", kv::py::cfunc(FFTObj_execute_inplace_cf64), METH_FASTCALL | METH_KEYWORDS, kFFT_execute_inplace_cf64},
    {"execute_inplace_cf64_max_out", FFTObj_execute_inplace_cf64_max_out, METH_NOARGS, kFFT_execute_inplace_cf64_max_out},
    {"execute_inplace_cf32", kv::py::cfunc(FFTObj_execute_inplace_cf32), METH_FASTCALL | METH_KEYWORDS, kFFT_execute_inplace_cf32},
    {"execute_inplace_cf32_max_out", FFTObj_execute_inplace_cf32_max_out, METH_NOARGS, kFFT_execute_inplace_cf32_max_out},
    {"execute_many_cf32", kv::py::cfunc(FFTObj_execute_many_cf32), METH_VARARGS | METH_KEYWORDS, kFFT_execute_many_cf32},
    {"execute_many_cf64", kv::py::cfunc(FFTObj_execute_many_cf64), METH_VARARGS | METH_KEYWORDS, kFFT_execute_many_cf64},
    KV_LIFECYCLE_METHODS(fft_state_t, fft_destroy),
    KV_PICKLE_STATELESS(fft_state_t, fft_args),
    {nullptr, nullptr, 0, nullptr}};

// The null setters make both attributes read-only; a different n or sign takes a new engine.
static PyGetSetDef FFT_getset[] = {
    {"n", kv::py::get_field<fft_state_t, &fft_state_t::n>, nullptr, kFFT_n, nullptr},
    {"sign", kv::py::get_field<fft_state_t, &fft_state_t::sign>, nullptr, kFFT_sign, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Ties the tables above to the Python type. The type cannot be used until PyInit_spectral has
// registered it.
static PyTypeObject FFTObjType =
    kv::py::make_type<fft_state_t, fft_destroy>("spectral.FFT", kFFT_doc, FFTObj_methods, FFT_getset, FFTObj_init);

// ---------------------------------------------------------------------------------------
// FFT2D

KV_FFT_FLOAT_METHOD(FFT2DObj, fft2d_state_t, execute_cf64, kv_cf64_t, kCf64, fft2d_execute_cf64)
KV_FFT_FLOAT_METHOD(FFT2DObj, fft2d_state_t, execute_cf32, kv_cf32_t, kCf32, fft2d_execute_cf32)
KV_FFT_FLOAT_METHOD(FFT2DObj, fft2d_state_t, execute_inplace_cf64, kv_cf64_t, kCf64, fft2d_execute_inplace_cf64)
KV_FFT_FLOAT_METHOD(FFT2DObj, fft2d_state_t, execute_inplace_cf32, kv_cf32_t, kCf32, fft2d_execute_inplace_cf32)

static int FFT2DObj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"ny", "nx", "sign", "nthreads", nullptr};
    // The default grid holds 64 * 64 = 4096 samples, and that product takes the place n has in
    // FFT.
    unsigned long long ny = 64, nx = 64;
    int sign = -1, nthreads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|KKii", kv::py::kwlist(keywords), &ny, &nx, &sign,
                                     &nthreads))
        return -1;
    // Same order as in FFTObj_init: parse, release the old engine, then create. Once this line has
    // run the previous plans are gone, even if fft2d_create then fails.
    kv::py::release_handle<fft2d_state_t, fft2d_destroy>(self);
    return kv::py::finish_init(self, fft2d_create(ny, nx, sign, nthreads), PyExc_MemoryError,
                               "fft2d_create returned NULL");
}


constexpr const char kFFT2D_doc[] =
    KV_SIG("FFT2D(ny=64, nx=64, sign=-1, nthreads=1)")
    "FFT2D(ny=64, nx=64, sign=-1, nthreads=1)\n"
    "\n"
    "Fixed-size 2-D complex FFT engine over a row-major ny x nx grid (element (i, j) at flat index\n"
    "i*nx + j). Plans are built once at construction. Data is exchanged as flat sequences of ny*nx\n"
    "samples; an array of shape (ny, nx) may be passed since any shape is read flat, and results\n"
    "are one-dimensional. sign -1 is the forward DFT, +1 the unnormalised inverse. The row and\n"
    "column passes are split across nthreads threads (0 or less: all cores), with results\n"
    "bit-identical for every thread count.\n"
    "\n"
    "Formats: execute_cf64 (complex128) and execute_cf32 (complex64), each with an in-place\n"
    "variant that copies x into the output area first. out= follows the FFT rules with ny*nx in\n"
    "place of n. Use destroy() or a with-block to release the engine early.";

constexpr const char kFFT2D_reset[] =
    KV_SIG("reset($self, /)") "No-op reset (plans are immutable after creation).";

constexpr const char kFFT2D_execute_cf64[] =
    KV_SIG("execute_cf64($self, /, x, out=None)") "execute_cf64(x, out) -> ndarray";

constexpr const char kFFT2D_execute_cf64_max_out[] =
    KV_SIG("execute_cf64_max_out($self, /)")
    "execute_cf64_max_out() -> int";

constexpr const char kFFT2D_execute_cf32[] =
    KV_SIG("execute_cf32($self, /, x, out=None)") "execute_cf32(x, out) -> ndarray";

constexpr const char kFFT2D_execute_cf32_max_out[] =
    KV_SIG("execute_cf32_max_out($self, /)")
    "execute_cf32_max_out() -> int";

constexpr const char kFFT2D_execute_inplace_cf64[] =
    KV_SIG("execute_inplace_cf64($self, /, x, out=None)") "execute_inplace_cf64(x, out) -> ndarray";

constexpr const char kFFT2D_execute_inplace_cf64_max_out[] =
    KV_SIG("execute_inplace_cf64_max_out($self, /)") "execute_inplace_cf64_max_out() -> int";

constexpr const char kFFT2D_execute_inplace_cf32[] =
    KV_SIG("execute_inplace_cf32($self, /, x, out=None)") "execute_inplace_cf32(x, out) -> ndarray";

constexpr const char kFFT2D_execute_inplace_cf32_max_out[] =
    KV_SIG("execute_inplace_cf32_max_out($self, /)") "execute_inplace_cf32_max_out() -> int";

constexpr const char kFFT2D_ny[] =
    "Row count.";

constexpr const char kFFT2D_nx[] =
    "Column count.";

constexpr const char kFFT2D_sign[] =
    "-1 forward, +1 inverse.";

// Float formats only: the integer and many-row methods of FFT have no counterpart here. The same
// rule applies to flags and signatures as in FFTObj_methods.
static PyMethodDef FFT2DObj_methods[] = {
    {"reset", kv::py::method_reset<fft2d_state_t, fft2d_reset>, METH_NOARGS, kFFT2D_reset},
    {"execute_cf64", kv::py::cfunc(FFT2DObj_execute_cf64), METH_FASTCALL | METH_KEYWORDS, kFFT2D_execute_cf64},
    {"execute_cf64_max_out", FFT2DObj_execute_cf64_max_out, METH_NOARGS, kFFT2D_execute_cf64_max_out},
    {"execute_cf32", kv::py::cfunc(FFT2DObj_execute_cf32), METH_FASTCALL | METH_KEYWORDS, kFFT2D_execute_cf32},
    {"execute_cf32_max_out", FFT2DObj_execute_cf32_max_out, METH_NOARGS, kFFT2D_execute_cf32_max_out},
    {"execute_inplace_cf64", kv::py::cfunc(FFT2DObj_execute_inplace_cf64), METH_FASTCALL | METH_KEYWORDS, kFFT2D_execute_inplace_cf64},
    {"execute_inplace_cf64_max_out", FFT2DObj_execute_inplace_cf64_max_out, METH_NOARGS, kFFT2D_execute_inplace_cf64_max_out},
    {"execute_inplace_cf32", kv::py::cfunc(FFT2DObj_execute_inplace_cf32), METH_FASTCALL | METH_KEYWORDS, kFFT2D_execute_inplace_cf32},
    {"execute_inplace_cf32_max_out", FFT2DObj_execute_inplace_cf32_max_out, METH_NOARGS, kFFT2D_execute_inplace_cf32_max_out},
    KV_LIFECYCLE_METHODS(fft2d_state_t, fft2d_destroy),
    KV_PICKLE_STATELESS(fft2d_state_t, fft2d_args),
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef FFT2D_getset[] = {
    {"ny", kv::py::get_field<fft2d_state_t, &fft2d_state_t::ny>, nullptr, kFFT2D_ny, nullptr},
    {"nx", kv::py::get_field<fft2d_state_t, &fft2d_state_t::nx>, nullptr, kFFT2D_nx, nullptr},
    {"sign", kv::py::get_field<fft2d_state_t, &fft2d_state_t::sign>, nullptr, kFFT2D_sign, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The destroy function given here must be the one that pairs with fft2d_create, as in
// FFT2DObj_init and the lifecycle methods.
static PyTypeObject FFT2DObjType = kv::py::make_type<fft2d_state_t, fft2d_destroy>(
    "spectral.FFT2D", kFFT2D_doc, FFT2DObj_methods, FFT2D_getset, FFT2DObj_init);

// ---------------------------------------------------------------------------------------
// Module

constexpr const char kModule_doc[] =
    "kvaro.spectral: spectra, FFTs and correlation for SDR measurement.\n"
    "\n"
    "Fixed-length FFT and FFT2D engines with plans cached at construction (complex128, complex64\n"
    "and interleaved int16 / int8 I/Q), the Corr / Corr2D cross-correlators with coherent\n"
    "integrate-and-dump, the streaming CorrDetector / CorrDetector2D, and the PSD estimators with\n"
    "dBFS, dB/Hz, band-power, SNR and SFDR readings, plus window and spectrum utilities.\n"
    "\n"
    "Example:\n"
    "    >>> import numpy as np\n"
    "    >>> from kvaro.spectral import FFT\n"
    "    >>> spectrum = FFT(n=1024).execute_cf32(np.ones(1024, np.complex64))\n"
    "    >>> bool(abs(spectrum[0].real - 1024) < 1)\n"
    "    True\n";

// The macro supplies its rows without a trailing comma, so the one after it is needed, and the
// null row has to follow it.
static PyMethodDef spectral_module_methods[] = {
    // Module functions, in table order.
    KV_SPECTRAL_PSD_FUNCTIONS,
    {nullptr, nullptr, 0, nullptr}};

// A module size of -1 tells Python that the module keeps its state in globals, which fits the
// static type objects, and that it does not support sub-interpreters.
static PyModuleDef spectral_moduledef = {PyModuleDef_HEAD_INIT, "spectral", kModule_doc, -1,
                                         spectral_module_methods, nullptr, nullptr, nullptr, nullptr};

// Python finds this function by name, so the part after PyInit_ must equal the last component of
// the module's import name.
PyMODINIT_FUNC PyInit_spectral(void) {
    // A new type needs a row here to become visible in Python. The array has no end marker and is
    // passed whole, unlike the method tables.
    static const kv::py::TypeEntry types[] = {
        {&FFTObjType, "FFT"},
        {&FFT2DObjType, "FFT2D"},
        {&CorrObjType, "Corr"},
        {&Corr2DObjType, "Corr2D"},
        {&CorrDetectorObjType, "CorrDetector"},
        {&CorrDetector2DObjType, "CorrDetector2D"},
        {&PSDObjType, "PSD"},
    };
    // A null result is passed straight on, and Python then raises the pending exception from the
    // import statement.
    return kv::py::init_module(&spectral_moduledef, types);
}
